#include "canvas/region_blur.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include <tbb/parallel_invoke.h>

#include "canvas/band_runner.hpp"
#include "canvas/blur.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas {
namespace {

// The side of the tiles in which the pixels near a region's sides are blurred anew.
constexpr std::int32_t kTile = 128;

const Pixel* pixel_at(const Image& image, std::int32_t x, std::int32_t y) {
  return image.pixels().data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) +
         static_cast<std::size_t>(x);
}

// Pixel (x, y) of a buffer laid out over `over`, a row of over.width() pixels after another.
template <class P>
P* in_buffer(P* buffer, const IRect& over, std::int32_t x, std::int32_t y) {
  return buffer + static_cast<std::size_t>(y - over.top) * static_cast<std::size_t>(over.width()) +
         static_cast<std::size_t>(x - over.left);
}

// Sizes a buffer for the pixels of `r`; one far larger goes first, so that a small region does not hold a
// large one's memory.
void size_for(std::vector<Pixel>& buffer, const IRect& r) {
  const auto n = static_cast<std::size_t>(detail::area_of(r));
  if (buffer.capacity() / 2 > n) buffer = {};
  buffer.resize(n);
}

}  // namespace

std::span<const Pixel> RegionBlur::blur(const Image& image, const IRect& region, float sigma) {
  reused_ = false;
  taken_ = {};
  if (region.is_empty() || region.intersect(image.bounds()) != region) return {};
  const std::int32_t w = region.width(), h = region.height();
  const float s = std::min(sigma, detail::sigma_cap(w, h));
  size_for(next_, region);
  if (!source_region_.is_empty() && source_region_ == region_ && s == sigma_ && blur_is_local(s, s)) {
    // Beyond the reach of both regions' sides, a pixel of either blur is the picture's own blur there.
    const std::int32_t reach = blur_reach(s);
    const auto inner = region_.outset(-reach).intersect(region.outset(-reach));
    // Less than half the region in common: blurring it whole costs little more than the comparison.
    if (inner && !inner->is_empty() && 2 * detail::area_of(*inner) >= detail::area_of(region)) {
      reused_ = blur_from_last(image, region, *inner, s, reach);
      if (reused_) taken_ = *inner;
    }
  }
  if (!reused_) {
    gaussian_blur(pixel_at(image, region.left, region.top), static_cast<std::size_t>(image.width()), next_.data(),
                  static_cast<std::size_t>(w), w, h, s, s, TileMode::Clamp);
  }
  std::swap(blurred_, next_);
  region_ = region;
  sigma_ = s;
  source_region_ = {};
  return blurred_;
}

bool RegionBlur::blur_from_last(const Image& image, const IRect& region, const IRect& inner, float sigma,
                                std::int32_t reach) {
  // The picture's pixels that the common part's blur reads, against those kept; the common part's blurred
  // rows copied on the way. A picture that changed mostly shows it at once, in the first row.
  const IRect read = inner.outset(reach);
  const auto row_bytes = static_cast<std::size_t>(read.width()) * sizeof(Pixel);
  const auto inner_bytes = static_cast<std::size_t>(inner.width()) * sizeof(Pixel);
  const auto same_row = [&](std::int32_t y) {
    return std::memcmp(pixel_at(image, read.left, y), in_buffer(source_.data(), region_, read.left, y), row_bytes) == 0;
  };
  if (!same_row(read.top)) return false;
  std::atomic<bool> differs{false};
  const auto compare_and_copy = [&] {
    run_in_bands(read.top, read.bottom, {.per_row = 3 * read.width() * kScanPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) {
                     if (differs.load(std::memory_order_relaxed)) return;
                     if (!same_row(y)) {
                       differs.store(true, std::memory_order_relaxed);
                       return;
                     }
                     if (y >= inner.top && y < inner.bottom) {
                       std::memcpy(in_buffer(next_.data(), region, inner.left, y),
                                   in_buffer(blurred_.data(), region_, inner.left, y), inner_bytes);
                     }
                   }
                 });
  };
  // The rest, the pixels near either region's sides, in tiles blurred at once: each from the picture
  // within reach of it, cut at the region's sides, where the whole blur clamps the picture too.
  std::vector<IRect> tiles;
  for (const IRect& rest : {IRect{region.left, region.top, region.right, inner.top},
                            IRect{region.left, inner.bottom, region.right, region.bottom},
                            IRect{region.left, inner.top, inner.left, inner.bottom},
                            IRect{inner.right, inner.top, region.right, inner.bottom}}) {
    for (std::int32_t y = rest.top; y < rest.bottom; y += kTile) {
      for (std::int32_t x = rest.left; x < rest.right; x += kTile)
        tiles.push_back({x, y, std::min(x + kTile, rest.right), std::min(y + kTile, rest.bottom)});
    }
  }
  const auto blur_tiles = [&] {
    run_parts(tiles.size(), [&](std::size_t i) {
      const IRect& keep = tiles[i];
      const IRect from = keep.outset(reach).intersect(region).value_or(keep);
      ScratchBuffer<Pixel> out(static_cast<std::size_t>(detail::area_of(from)), ScratchBuffer<Pixel>::ForOverwrite{});
      gaussian_blur(pixel_at(image, from.left, from.top), static_cast<std::size_t>(image.width()), out.data(),
                    static_cast<std::size_t>(from.width()), from.width(), from.height(), sigma, sigma, TileMode::Clamp);
      for (std::int32_t y = keep.top; y < keep.bottom; ++y) {
        std::memcpy(in_buffer(next_.data(), region, keep.left, y), in_buffer(out.data(), from, keep.left, y),
                    static_cast<std::size_t>(keep.width()) * sizeof(Pixel));
      }
    });
  };
  // The tiles write only pixels beyond the common part: both at once, the tiles in vain should a later row
  // differ.
  tbb::parallel_invoke(compare_and_copy, blur_tiles);
  return !differs.load();
}

void RegionBlur::keep_source(const Image& image) {
  // A blur on a smaller copy reads far beyond its reach: nothing of it serves again.
  if (region_.is_empty() || !blur_is_local(sigma_, sigma_)) return;
  size_for(source_, region_);
  const auto row_bytes = static_cast<std::size_t>(region_.width()) * sizeof(Pixel);
  run_in_bands(
      region_.top, region_.bottom, {.per_row = region_.width() * kScanPixel, .per_band = 0, .rows_together = 1},
      [&](std::int32_t top, std::int32_t bottom) {
        for (std::int32_t y = top; y < bottom; ++y)
          std::memcpy(in_buffer(source_.data(), region_, region_.left, y), pixel_at(image, region_.left, y), row_bytes);
      });
  source_region_ = region_;
}

}  // namespace tessaly::canvas
