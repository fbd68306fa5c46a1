#include "canvas/region_blur.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "canvas/band_runner.hpp"
#include "canvas/blur.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas {
namespace {

// The side of the tiles in which the pixels near a region's sides are blurred anew.
constexpr std::int32_t kTile = 128;

// Pixel (x, y) of rows of `stride` pixels from `first`.
template <class P>
P* pixel_in(P* first, std::size_t stride, std::int32_t x, std::int32_t y) {
  return first + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x);
}

const Pixel* pixel_at(const Image& image, std::int32_t x, std::int32_t y) {
  return pixel_in(image.pixels().data(), static_cast<std::size_t>(image.width()), x, y);
}

}  // namespace

RegionBlur::Rows RegionBlur::blur(const Image& image, const IRect& region, float sigma) {
  reused_ = false;
  taken_ = {};
  same_ = {};
  if (region.is_empty() || region.intersect(image.bounds()) != region) return {};
  if (image.width() != width_ || image.height() != height_) {
    width_ = image.width();
    height_ = image.height();
    const auto n = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    blurred_ = std::vector<Pixel>(n);
    source_ = std::vector<Pixel>(n);
    region_ = {};
    source_region_ = {};
  }
  const std::int32_t w = region.width(), h = region.height();
  const float s = std::min(sigma, detail::sigma_cap(w, h));
  // The last blur is written over in place: until this one is whole, none is held.
  const IRect last = region_;
  const bool kept = !source_region_.is_empty() && source_region_ == last;
  region_ = {};
  source_region_ = {};
  if (kept && s == sigma_ && blur_is_local(s, s)) {
    // Beyond the reach of both regions' sides, a pixel of either blur is the picture's own blur there.
    const std::int32_t reach = blur_reach(s);
    const auto inner = last.outset(-reach).intersect(region.outset(-reach));
    // Less than half the region in common: blurring it whole costs little more than the comparison.
    if (inner && !inner->is_empty() && 2 * detail::area_of(*inner) >= detail::area_of(region)) {
      reused_ = blur_from_last(image, region, *inner, s, reach);
      if (reused_) {
        taken_ = *inner;
        same_ = inner->outset(reach);
      }
    }
  }
  const auto stride = static_cast<std::size_t>(width_);
  Pixel* const at = pixel_in(blurred_.data(), stride, region.left, region.top);
  if (!reused_) {
    gaussian_blur(pixel_at(image, region.left, region.top), static_cast<std::size_t>(image.width()), at, stride, w, h,
                  s, s, TileMode::Clamp);
  }
  region_ = region;
  sigma_ = s;
  return {at, stride};
}

bool RegionBlur::blur_from_last(const Image& image, const IRect& region, const IRect& inner, float sigma,
                                std::int32_t reach) {
  // The picture's pixels that the common part's blur reads, against those kept. A picture that changed
  // mostly shows it at once, in the first row.
  const IRect read = inner.outset(reach);
  const auto row_bytes = static_cast<std::size_t>(read.width()) * sizeof(Pixel);
  const auto stride = static_cast<std::size_t>(width_);
  const auto same_row = [&](std::int32_t y) {
    return std::memcmp(pixel_at(image, read.left, y), pixel_in(source_.data(), stride, read.left, y), row_bytes) == 0;
  };
  if (!same_row(read.top)) return false;
  std::atomic<bool> differs{false};
  const auto compare = [&] {
    run_in_bands(read.top, read.bottom, {.per_row = 2 * read.width() * kScanPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) {
                     if (differs.load(std::memory_order_relaxed)) return;
                     if (!same_row(y)) {
                       differs.store(true, std::memory_order_relaxed);
                       return;
                     }
                   }
                 });
  };
  // The rest, the pixels near either region's sides, in tiles blurred at once: each from the picture
  // within reach of it, cut at the region's sides, where the whole blur clamps the picture too.
  std::vector<IRect> tiles;
  for (const IRect& rest : region.around(inner)) {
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
        std::memcpy(pixel_in(blurred_.data(), stride, keep.left, y),
                    pixel_in(out.data(), static_cast<std::size_t>(from.width()), keep.left - from.left, y - from.top),
                    static_cast<std::size_t>(keep.width()) * sizeof(Pixel));
      }
    });
  };
  // The tiles write only pixels beyond the common part: both at once, the tiles in vain should a later row
  // differ (the whole region is blurred anew then).
  run_both(compare, blur_tiles);
  return !differs.load();
}

void RegionBlur::keep_source(const Image& image) {
  // A blur on a smaller copy reads far beyond its reach: nothing of it serves again.
  if (region_.is_empty() || !blur_is_local(sigma_, sigma_) || image.width() != width_ || image.height() != height_) {
    return;
  }
  // Where the last call found the picture the same as kept, the copy is the picture's already.
  const auto stride = static_cast<std::size_t>(width_);
  const auto copy = [&](const IRect& part) {
    if (part.is_empty()) return;
    const auto row_bytes = static_cast<std::size_t>(part.width()) * sizeof(Pixel);
    run_in_bands(part.top, part.bottom, {.per_row = part.width() * kScanPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) {
                     std::memcpy(pixel_in(source_.data(), stride, part.left, y), pixel_at(image, part.left, y),
                                 row_bytes);
                   }
                 });
  };
  const auto same = same_.intersect(region_);
  if (!same) {
    copy(region_);
  } else {
    for (const IRect& part : region_.around(*same)) copy(part);
  }
  source_region_ = region_;
}

}  // namespace tessaly::canvas
