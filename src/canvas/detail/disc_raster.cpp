// The disc batches of draw_discs and draw_disc_batches, rasterised in bands of rows. A band's rows are
// compiled once per instruction set: the rims' coverage a vector of pixels at a time, and the opaque
// colour blended through it in whole numbers. Every set gives the same pixels (no multiply-adds fused,
// see CMakeLists.txt).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/detail/disc_raster.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <hwy/highway.h>

#include "canvas/band_runner.hpp"
#include "canvas/canvas.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/pixel_vectors-inl.hpp"
#include "canvas/scratch.hpp"

#ifndef TESSALY_CANVAS_DISC_RASTER_ONCE
#define TESSALY_CANVAS_DISC_RASTER_ONCE
namespace tessaly::canvas::detail {
namespace {

// A disc in device pixels, ready for its rows.
struct DeviceDisc {
  double x = 0, y = 0, r = 0;
  // Below 1 for a disc smaller than a pixel: its area.
  float area_scale = 1;
  Float4 color;  // premultiplied
  Pixel solid = 0;
  std::int32_t top = 0, bottom = 0;  // the rows it touches within the region
};

std::int32_t clamped_index(double v, std::int32_t lo, std::int32_t hi) {
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace
}  // namespace tessaly::canvas::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::detail::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// Pixels x0 to x1 of a row on the disc's rim, a vector at a time: each one's coverage worked out as one
// pixel's would be (the offset from the centre in double, then float), and the colour blended through it.
// An opaque colour goes over every lane, as a coverage of none leaves the pixel as it was; its last
// vector may reach on up to `spill`, over pixels it leaves as they were or that are drawn over after.
template <BlendMode M>
HWY_INLINE void rim_pixels(const DeviceDisc& disc, float outer, float dy_sq, bool opaque_over, Pixel* row,
                           std::int32_t x0, std::int32_t x1, std::int32_t spill) {
  // Rims are a few pixels across: wider vectors would mostly go unused.
  const hn::CappedTag<double, 4> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(dd));
  const auto centre = hn::Set(dd, disc.x), half = hn::Set(dd, 0.5);
  const auto v_outer = hn::Set(df, outer), v_dy_sq = hn::Set(df, dy_sq), v_scale = hn::Set(df, disc.area_scale);
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f), v255 = hn::Set(df, 255.0f), v_half = hn::Set(df, 0.5f);
  const auto solid = hn::Set(du, disc.solid), low = hn::Set(du, 0x00FF00FFu);
  const auto solid_rb = hn::And(solid, low), solid_ag = hn::And(hn::ShiftRight<8>(solid), low);
  std::array<std::uint32_t, 8> buf{};
  for (std::int32_t x = x0; x < x1; x += lanes) {
    const auto n = static_cast<std::size_t>(std::min(lanes, x1 - x));
    const auto dx = hn::DemoteTo(df, hn::Sub(hn::Add(hn::Iota(dd, static_cast<double>(x)), half), centre));
    auto depth = hn::Sub(v_outer, hn::Sqrt(hn::Add(hn::Mul(dx, dx), v_dy_sq)));
    depth = hn::Min(hn::Max(depth, zero), one);
    const auto c = hn::BitCast(du, hn::ConvertTo(di, hn::Add(hn::Mul(hn::Mul(depth, v_scale), v255), v_half)));
    if (opaque_over) {
      const bool whole = x + lanes <= std::max(x1, spill);
      if (!whole) std::memcpy(buf.data(), row + x, n * sizeof(Pixel));
      const auto d = hn::LoadU(du, whole ? row + x : buf.data());
      const auto out = canvas::HWY_NAMESPACE::formula::opaque_through_coverage(solid_rb, solid_ag, d, c);
      if (whole) {
        hn::StoreU(out, du, row + x);
      } else {
        hn::StoreU(out, du, buf.data());
        std::memcpy(row + x, buf.data(), n * sizeof(Pixel));
      }
    } else {
      hn::StoreU(c, du, buf.data());
      Pixel* at = row + x;
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != 0) at[i] = rows_pixel<M>(disc.color, at[i], static_cast<std::uint8_t>(buf[i]));
      }
    }
  }
}

// A radius below which a pixel past the rim grown by half a pixel still gets no coverage in float.
constexpr double kSpillRadius = 1024;
constexpr double kRimOnlyRadius = 4;

void fill_pixels(Pixel* out, std::int32_t n, Pixel solid) {
  const hn::ScalableTag<std::uint32_t> du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(du));
  const auto v = hn::Set(du, solid);
  std::int32_t x = 0;
  for (; x + lanes <= n; x += lanes) hn::StoreU(v, du, out + x);
  for (; x < n; ++x) out[x] = solid;
}

// The disc's rows from y0 to y1 (within the region) blended into the target.
template <BlendMode M>
void draw_disc_rows(const DeviceDisc& disc, const Target& target, const IRect& region, std::int32_t y0,
                    std::int32_t y1) {
  const double outer = disc.r + 0.5;
  // A small disc's few wholly covered pixels go with its rim, whose coverage is whole there well within
  // float's error: a vector over the row costs less than the bounds of its middle.
  const double inner = disc.area_scale < 1 || disc.r < kRimOnlyRadius ? 0 : disc.r - 0.5;
  const bool opaque_over = M == BlendMode::SrcOver && disc.color.a >= 1;
  const auto outer_f = static_cast<float>(outer);
  for (std::int32_t y = std::max(y0, disc.top); y < std::min(y1, disc.bottom); ++y) {
    const double dy = static_cast<double>(y) + 0.5 - disc.y;
    const double outer_sq = outer * outer - dy * dy;
    if (!(outer_sq > 0)) continue;
    // The pixels whose centres lie within the rim grown by half a pixel: the others have no coverage.
    const double half = std::sqrt(outer_sq);
    const std::int32_t begin = clamped_index(std::ceil(disc.x - half - 0.5), region.left, region.right);
    const std::int32_t end = clamped_index(std::floor(disc.x + half - 0.5) + 1, begin, region.right);
    // Those at least half a pixel inside the rim are wholly covered.
    std::int32_t full_begin = end, full_end = end;
    const double inner_sq = inner * inner - dy * dy;
    if (inner > 0 && inner_sq > 0) {
      const double full = std::sqrt(inner_sq);
      full_begin = clamped_index(std::ceil(disc.x - full - 0.5), begin, end);
      full_end = clamped_index(std::floor(disc.x + full - 0.5) + 1, full_begin, end);
    }
    const auto dy_sq = static_cast<float>(dy * dy);
    Pixel* row = target.at(begin, y) - begin;
    // The left rim's last vector may run on over the middle, filled after; either rim's past the disc's
    // last pixel, which its coverage does not reach (within float's error for a radius below kSpillRadius).
    const bool spills = disc.r < kSpillRadius;
    const std::int32_t past_end = spills ? region.right : end;
    rim_pixels<M>(disc, outer_f, dy_sq, opaque_over, row, begin, full_begin, full_begin == end ? past_end : full_end);
    if (opaque_over) {
      fill_pixels(row + full_begin, full_end - full_begin, disc.solid);
    } else {
      for (std::int32_t x = full_begin; x < full_end; ++x) row[x] = rows_pixel<M>(disc.color, row[x], 255);
    }
    rim_pixels<M>(disc, outer_f, dy_sq, opaque_over, row, std::max(full_end, begin), end, past_end);
  }
}

}  // namespace

// The discs `order` names, in turn, over rows y0 to y1 of the region.
void DrawDiscBand(const DeviceDisc* device, const std::uint32_t* order, std::size_t count, BlendMode mode,
                  const Target& target, const IRect& region, std::int32_t y0, std::int32_t y1) {
  if (mode == BlendMode::SrcOver) {
    for (std::size_t i = 0; i < count; ++i)
      draw_disc_rows<BlendMode::SrcOver>(device[order[i]], target, region, y0, y1);
  } else {
    for (std::size_t i = 0; i < count; ++i) draw_disc_rows<BlendMode::DstOut>(device[order[i]], target, region, y0, y1);
  }
}

}  // namespace tessaly::canvas::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas::detail {
namespace {

HWY_EXPORT(DrawDiscBand);

void draw_disc_band(const std::vector<DeviceDisc>& device, const std::vector<std::uint32_t>& order, BlendMode mode,
                    const Target& target, const IRect& region, std::int32_t y0, std::int32_t y1) {
  HWY_DYNAMIC_DISPATCH(DrawDiscBand)(device.data(), order.data(), order.size(), mode, target, region, y0, y1);
}

}  // namespace
}  // namespace tessaly::canvas::detail

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

namespace {

// Where a batch of discs is rasterised.
struct DiscRaster {
  Matrix ctm;
  Target target;
  IRect region;
  BlendMode mode = BlendMode::SrcOver;
};

// Each disc of a batch in device pixels, and the discs of each band of rows in drawing order. The region's
// rows are cut as a blend over its whole width: a batch of one area spans few rows, and its dense middle
// must still spread over the pool.
struct DiscBands {
  std::vector<DeviceDisc> device;
  std::vector<std::vector<std::uint32_t>> bands;
};

// Draws one batch, band by band on the pool, and widens `touched` by the pixels it reaches.
void rasterize_disc_batch(std::span<const Disc> discs, const DiscRaster& raster, DiscBands& work,
                          std::optional<IRect>& touched) {
  const Matrix& ctm = raster.ctm;
  const IRect& region = raster.region;
  std::vector<DeviceDisc>& device = work.device;
  std::vector<std::vector<std::uint32_t>>& bands = work.bands;
  device.clear();
  const Bands cut = cut_bands(region.top, region.bottom,
                              {.per_row = region.width() * kBlendPixel, .per_band = 0, .rows_together = 1});
  const auto band_count = static_cast<std::size_t>(cut.count());
  if (bands.size() < band_count) bands.resize(band_count);
  for (std::size_t b = 0; b < band_count; ++b) bands[b].clear();
  // The bands this batch reaches: the others are not visited.
  std::size_t first_band = band_count, last_band = 0;
  for (const Disc& d : discs) {
    DeviceDisc dd;
    dd.x = static_cast<double>(ctm.sx) * d.x + ctm.tx;
    dd.y = static_cast<double>(ctm.sy) * d.y + ctm.ty;
    dd.r = static_cast<double>(ctm.sx) * d.radius;
    if (!std::isfinite(dd.x) || !std::isfinite(dd.y) || !(dd.r > 0) || !std::isfinite(dd.r)) continue;
    const double reach = dd.r + 1;
    const IRect box{clamped_index(std::floor(dd.x - reach), region.left, region.right),
                    clamped_index(std::floor(dd.y - reach), region.top, region.bottom),
                    clamped_index(std::ceil(dd.x + reach), region.left, region.right),
                    clamped_index(std::ceil(dd.y + reach), region.top, region.bottom)};
    if (box.is_empty()) continue;
    dd.top = box.top;
    dd.bottom = box.bottom;
    // A coverage ramp one pixel wide across the rim adds a twelfth of π to the area: the rim is drawn that
    // much further in. A disc below half a pixel ramps from its centre, scaled down to its area.
    if (dd.r >= 0.5) {
      dd.r = std::sqrt(dd.r * dd.r - 1.0 / 12);
    } else {
      dd.area_scale = static_cast<float>(3 * dd.r * dd.r / ((dd.r + 0.5) * (dd.r + 0.5) * (dd.r + 0.5)));
    }
    const Color4f c{std::clamp(d.color.r, 0.0f, 1.0f), std::clamp(d.color.g, 0.0f, 1.0f),
                    std::clamp(d.color.b, 0.0f, 1.0f), std::clamp(d.color.a, 0.0f, 1.0f)};
    dd.color = premultiply(c);
    dd.solid = float4_to_pixel(dd.color);
    const auto index = static_cast<std::uint32_t>(device.size());
    device.push_back(dd);
    const auto top_band = static_cast<std::size_t>(cut.band_of(box.top));
    const auto bottom_band = static_cast<std::size_t>(cut.band_of(box.bottom - 1));
    for (std::size_t b = top_band; b <= bottom_band; ++b) bands[b].push_back(index);
    first_band = std::min(first_band, top_band);
    last_band = std::max(last_band, bottom_band);
    touched = touched ? IRect{std::min(touched->left, box.left), std::min(touched->top, box.top),
                              std::max(touched->right, box.right), std::max(touched->bottom, box.bottom)}
                      : box;
  }
  if (first_band > last_band) return;
  const auto first = static_cast<std::int32_t>(first_band);
  const Bands reached{cut.top_of(first), cut.bottom_of(static_cast<std::int32_t>(last_band)), cut.rows};
  run_bands(reached, [&](std::int32_t k, std::int32_t y0, std::int32_t y1) {
    draw_disc_band(device, bands[static_cast<std::size_t>(first + k)], raster.mode, raster.target, region, y0, y1);
  });
}

// A batch list grown beyond this many discs is let go after the draw rather than kept for the next.
constexpr std::size_t kKeptDiscs = 1 << 18;

template <class T>
void let_go_if_large(std::vector<T>& v, std::size_t bound) {
  if (v.capacity() > bound) std::vector<T>().swap(v);
}

}  // namespace

bool Canvas::rasterize_discs(std::span<const Disc> discs, const Paint& paint) {
  bool given = false;
  return rasterize_disc_batches(paint, [&](std::span<const Disc>& batch) {
    if (given) return false;
    given = true;
    batch = discs;
    return true;
  });
}

bool Canvas::rasterize_disc_batches(const Paint& paint, const std::function<bool(std::span<const Disc>&)>& next) {
  if (!paint.anti_alias || paint.style != PaintStyle::Fill || paint.shader || paint.mask_filter || paint.image_filter ||
      paint.blender || (paint.blend_mode != BlendMode::SrcOver && paint.blend_mode != BlendMode::DstOut) ||
      !fast_path_open(FastPathTarget::CurrentTarget)) {
    return false;
  }
  // Round discs stay round only under equal scales.
  const Matrix ctm = total_matrix();
  if (ctm.sx != ctm.sy || !(ctm.sx > 0)) return false;

  // Set up at the first disc: a draw of none changes nothing.
  bool prepared = false;
  std::optional<DiscRaster> raster;
  const auto prepare = [&] {
    prepared = true;
    before_change();
    cairo_t* cr = context_->cr.get();
    const Target target = current_target(cr);
    const auto clip = clip_extents(cr);
    if (!clip) return;
    const auto visible = clip->intersect(target.bounds);
    if (!visible || visible->is_empty()) return;
    raster = DiscRaster{ctm, target, *visible, paint.blend_mode};
  };

  // The band lists kept for the calling thread in the bound memory between draws (the bands' workers read
  // them through the reference): the lists' own capacities are what is kept, which a lent buffer of lists
  // would not keep.
  DiscBands own_work;
  DiscBands& work = kept_or(own_work);
  std::optional<IRect> touched;
  const auto mark_touched = [&] {
    if (touched) {
      cairo_surface_mark_dirty_rectangle(raster->target.surface, touched->left + raster->target.ox,
                                         touched->top + raster->target.oy, touched->width(), touched->height());
    }
  };
  // One batch is drawn while the next is made; the bands of a batch are drawn only once the batch
  // before is wholly drawn, so every pixel gets its discs in order. Isolated: waiting here must not pick
  // up work from outside that could wait for this draw.
  run_isolated([&] {
    PoolTasks drawing;
    bool pending = false;
    const auto finish = [&] {
      if (!pending) return;
      pending = false;
      drawing.wait();
    };
    try {
      std::span<const Disc> batch;
      while (next(batch)) {
        if (batch.empty()) {
          // The batch being drawn may be the one the call after this one refills.
          finish();
          continue;
        }
        if (!prepared) prepare();
        if (!raster) continue;
        finish();
        drawing.run([&, batch] { rasterize_disc_batch(batch, *raster, work, touched); });
        pending = true;
      }
      finish();
    } catch (...) {
      // The batch being drawn reads what is about to go: it is let finish first.
      if (pending) {
        pending = false;
        try {
          drawing.wait();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the first error is the one that goes on
        }
      }
      mark_touched();
      throw;
    }
  });
  let_go_if_large(work.device, kKeptDiscs);
  mark_touched();
  return true;
}

void Canvas::draw_disc_batches(const Paint& paint, const std::function<bool(std::vector<Disc>&)>& next) {
  // Two lists: one being drawn while the other is filled, lent for the draw.
  ScratchBuffer<Disc> first, second;
  first.keep_at_most(kKeptDiscs);
  second.keep_at_most(kKeptDiscs);
  const std::array<std::vector<Disc>*, 2> lists{&first.vector(), &second.vector()};
  std::size_t turn = 0;
  const bool rasterised = rasterize_disc_batches(paint, [&](std::span<const Disc>& batch) {
    // An empty batch is passed over here, so that the one being drawn meanwhile need not be waited for.
    std::vector<Disc>& list = *lists[turn];
    turn ^= 1;
    for (list.clear(); next(list); list.clear()) {
      if (!list.empty()) {
        batch = list;
        return true;
      }
    }
    return false;
  });
  if (rasterised) return;
  for (std::vector<Disc>& list = *lists[0]; list.clear(), next(list);) draw_discs(list, paint);
}

}  // namespace tessaly::canvas
#endif  // HWY_ONCE
