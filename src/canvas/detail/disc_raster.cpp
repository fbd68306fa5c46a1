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
  std::int32_t left = 0, right = 0;  // and the columns
};

std::int32_t clamped_index(double v, std::int32_t lo, std::int32_t hi) {
  return static_cast<std::int32_t>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

// One disc's pixels on one row: [begin, end) get coverage, [full_begin, full_end) are wholly covered.
struct DiscRow {
  std::int32_t begin = 0, end = 0, full_begin = 0, full_end = 0;
  double dy = 0;
};

// A disc's row as a band's row draws it: which parts are drawn, and the pieces of its middle left to
// fill (`pieces` from `first_piece`, each a [from, to) pair).
struct CulledRow {
  std::uint32_t disc = 0;
  DiscRow row;
  bool left_rim = true, right_rim = true;
  std::uint32_t first_piece = 0, piece_count = 0;
};

// A row's pixels that a later opaque disc fills whole: sorted runs [from, to), apart and not touching.
class CoveredRuns {
 public:
  explicit CoveredRuns(std::vector<std::pair<std::int32_t, std::int32_t>>& runs) : runs_(runs) { runs_.clear(); }

  // Whether every pixel of [from, to) is covered (an empty run is).
  bool covers(std::int32_t from, std::int32_t to) const {
    if (from >= to) return true;
    const auto it = first_ending_after(from);
    return it != runs_.end() && it->first <= from && it->second >= to;
  }

  void add(std::int32_t from, std::int32_t to) {
    if (from >= to) return;
    // The runs that touch or overlap [from, to) are merged into it.
    auto first = std::lower_bound(runs_.begin(), runs_.end(), from,
                                  [](const auto& run, std::int32_t x) { return run.second < x; });
    auto last = first;
    while (last != runs_.end() && last->first <= to) {
      from = std::min(from, last->first);
      to = std::max(to, last->second);
      ++last;
    }
    if (first == last) {
      runs_.insert(first, {from, to});
      return;
    }
    *first = {from, to};
    runs_.erase(first + 1, last);
  }

  // Appends to `out` the pieces of [from, to) not covered.
  void append_uncovered(std::int32_t from, std::int32_t to,
                        std::vector<std::pair<std::int32_t, std::int32_t>>& out) const {
    for (auto it = first_ending_after(from); it != runs_.end() && it->first < to && from < to; ++it) {
      if (it->first > from) out.emplace_back(from, it->first);
      from = std::max(from, it->second);
    }
    if (from < to) out.emplace_back(from, to);
  }

 private:
  std::vector<std::pair<std::int32_t, std::int32_t>>::const_iterator first_ending_after(std::int32_t x) const {
    return std::upper_bound(runs_.begin(), runs_.end(), x,
                            [](std::int32_t v, const auto& run) { return v < run.second; });
  }

  std::vector<std::pair<std::int32_t, std::int32_t>>& runs_;
};

// A disc on a row, with its columns: most discs of a heap are found hidden from these alone. `reach_left`
// and `reach_right`: the columns of it and the row's discs before it, all hidden once those are covered.
struct OnRow {
  std::uint32_t disc = 0;
  std::int32_t left = 0, right = 0;
  std::int32_t reach_left = 0, reach_right = 0;
};

// The band's lists for culling, lent to it by the caller. `starts` and `on_rows`: the discs on each row of
// the band, in drawing order, row k's from on_rows[starts[k]] to on_rows[starts[k + 1]].
struct CullLists {
  std::vector<std::uint32_t>* starts = nullptr;
  std::vector<OnRow>* on_rows = nullptr;
  std::vector<CulledRow>* rows = nullptr;
  std::vector<std::pair<std::int32_t, std::int32_t>>* reach = nullptr;
  std::vector<std::pair<std::int32_t, std::int32_t>>* covered = nullptr;
  std::vector<std::pair<std::int32_t, std::int32_t>>* pieces = nullptr;
};

constexpr double kRimOnlyRadius = 4;

// The inner radius of a disc's wholly covered middle; 0 for none. A small disc's few wholly covered pixels
// go with its rim, whose coverage is whole there well within float's error: a vector over the row costs
// less than the bounds of its middle.
double inner_radius(const DeviceDisc& disc) {
  return disc.area_scale < 1 || disc.r < kRimOnlyRadius ? 0 : disc.r - 0.5;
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

void fill_pixels(Pixel* out, std::int32_t n, Pixel solid) {
  const hn::ScalableTag<std::uint32_t> du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(du));
  const auto v = hn::Set(du, solid);
  std::int32_t x = 0;
  for (; x + lanes <= n; x += lanes) hn::StoreU(v, du, out + x);
  for (; x < n; ++x) out[x] = solid;
}

// The disc's pixels on row y; false when it has none there.
HWY_INLINE bool disc_row(const DeviceDisc& disc, const IRect& region, std::int32_t y, DiscRow& out) {
  const double outer = disc.r + 0.5;
  const double inner = inner_radius(disc);
  const double dy = static_cast<double>(y) + 0.5 - disc.y;
  const double outer_sq = outer * outer - dy * dy;
  if (!(outer_sq > 0)) return false;
  // The pixels whose centres lie within the rim grown by half a pixel: the others have no coverage.
  const double half = std::sqrt(outer_sq);
  out.begin = clamped_index(std::ceil(disc.x - half - 0.5), region.left, region.right);
  out.end = clamped_index(std::floor(disc.x + half - 0.5) + 1, out.begin, region.right);
  // Those at least half a pixel inside the rim are wholly covered.
  out.full_begin = out.full_end = out.end;
  const double inner_sq = inner * inner - dy * dy;
  if (inner > 0 && inner_sq > 0) {
    const double full = std::sqrt(inner_sq);
    out.full_begin = clamped_index(std::ceil(disc.x - full - 0.5), out.begin, out.end);
    out.full_end = clamped_index(std::floor(disc.x + full - 0.5) + 1, out.full_begin, out.end);
  }
  out.dy = dy;
  return true;
}

// The disc's middle pixels [from, to) of a row, wholly covered.
template <BlendMode M>
HWY_INLINE void fill_middle(const DeviceDisc& disc, bool opaque_over, Pixel* row, std::int32_t from, std::int32_t to) {
  if (opaque_over) {
    fill_pixels(row + from, to - from, disc.solid);
  } else {
    for (std::int32_t x = from; x < to; ++x) row[x] = rows_pixel<M>(disc.color, row[x], 255);
  }
}

// One row of the disc: its rims where asked and the `c.piece_count` pieces of its middle at `pieces`.
template <BlendMode M>
HWY_INLINE void draw_disc_row(const DeviceDisc& disc, const Target& target, const IRect& region, std::int32_t y,
                              const CulledRow& c, const std::pair<std::int32_t, std::int32_t>* pieces) {
  const DiscRow& r = c.row;
  const bool opaque_over = M == BlendMode::SrcOver && disc.color.a >= 1;
  const auto outer_f = static_cast<float>(disc.r + 0.5);
  const auto dy_sq = static_cast<float>(r.dy * r.dy);
  Pixel* row = target.at(r.begin, y) - r.begin;
  // The left rim's last vector may run on over the middle, filled after (or, where culled, by a later
  // disc); either rim's past the disc's last pixel, which its coverage does not reach (within float's
  // error for a radius below kSpillRadius).
  const bool spills = disc.r < kSpillRadius;
  const std::int32_t past_end = spills ? region.right : r.end;
  if (c.left_rim) {
    rim_pixels<M>(disc, outer_f, dy_sq, opaque_over, row, r.begin, r.full_begin,
                  r.full_begin == r.end ? past_end : r.full_end);
  }
  for (std::uint32_t i = 0; i < c.piece_count; ++i)
    fill_middle<M>(disc, opaque_over, row, pieces[i].first, pieces[i].second);
  if (c.right_rim)
    rim_pixels<M>(disc, outer_f, dy_sq, opaque_over, row, std::max(r.full_end, r.begin), r.end, past_end);
}

// The disc's rows from y0 to y1 (within the region) blended into the target.
template <BlendMode M>
void draw_disc_rows(const DeviceDisc& disc, const Target& target, const IRect& region, std::int32_t y0,
                    std::int32_t y1) {
  CulledRow c;
  c.piece_count = 1;
  for (std::int32_t y = std::max(y0, disc.top); y < std::min(y1, disc.bottom); ++y) {
    if (!disc_row(disc, region, y, c.row)) continue;
    const std::pair<std::int32_t, std::int32_t> middle{c.row.full_begin, c.row.full_end};
    draw_disc_row<M>(disc, target, region, y, c, &middle);
  }
}

// How many times over the discs' boxes would paint the band before culling pays for its lists.
constexpr double kCullDepth = 4;

// Whether the discs `order` names heap up over rows y0 to y1, each pixel under many of them.
bool heaped(const DeviceDisc* device, const std::uint32_t* order, std::size_t count, const IRect& region,
            std::int32_t y0, std::int32_t y1) {
  const double width = region.width();
  const double budget = kCullDepth * width * (y1 - y0);
  double painted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const DeviceDisc& d = device[order[i]];
    painted += std::min(2 * d.r + 2, width) * (std::min(y1, d.bottom) - std::max(y0, d.top));
    if (painted > budget) return true;
  }
  return false;
}

// Rows y0 to y1 of the discs `order` names, a row at a time, leaving out what a later opaque disc's middle
// fills whole on that row anyway: those pixels end as that disc's colour whatever lies under it.
void draw_culled_rows(const DeviceDisc* device, const std::uint32_t* order, std::size_t count, const Target& target,
                      const IRect& region, std::int32_t y0, std::int32_t y1, const CullLists& lists) {
  std::vector<CulledRow>& rows = *lists.rows;
  std::vector<std::pair<std::int32_t, std::int32_t>>& pieces = *lists.pieces;
  // Each row's discs listed once, so that a row visits only the discs on it.
  std::vector<std::uint32_t>& starts = *lists.starts;
  std::vector<OnRow>& on_rows = *lists.on_rows;
  starts.assign(static_cast<std::size_t>(y1 - y0) + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const DeviceDisc& d = device[order[i]];
    for (std::int32_t y = std::max(y0, d.top); y < std::min(y1, d.bottom); ++y)
      ++starts[static_cast<std::size_t>(y - y0) + 1];
  }
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  on_rows.resize(starts.back());
  std::vector<std::pair<std::int32_t, std::int32_t>>& reach = *lists.reach;
  reach.assign(static_cast<std::size_t>(y1 - y0), {region.right, region.left});
  for (std::size_t i = 0; i < count; ++i) {
    const DeviceDisc& d = device[order[i]];
    for (std::int32_t y = std::max(y0, d.top); y < std::min(y1, d.bottom); ++y) {
      auto& [left, right] = reach[static_cast<std::size_t>(y - y0)];
      left = std::min(left, d.left);
      right = std::max(right, d.right);
      on_rows[starts[static_cast<std::size_t>(y - y0)]++] = {order[i], d.left, d.right, left, right};
    }
  }
  // Each start moved on to the next row's: row k's discs now end at starts[k]. From the last disc back,
  // each disc's row against the middles of the discs after it, until they cover every disc left.
  for (std::int32_t y = y0; y < y1; ++y) {
    rows.clear();
    pieces.clear();
    CoveredRuns covered(*lists.covered);
    const auto k = static_cast<std::size_t>(y - y0);
    for (std::uint32_t at = starts[k]; at-- > (k == 0 ? 0 : starts[k - 1]);) {
      if (covered.covers(on_rows[at].reach_left, on_rows[at].reach_right)) break;
      // The disc's columns hold its row's pixels.
      if (covered.covers(on_rows[at].left, on_rows[at].right)) continue;
      CulledRow c;
      c.disc = on_rows[at].disc;
      const DiscRow& r = c.row;
      if (!disc_row(device[c.disc], region, y, c.row) || covered.covers(r.begin, r.end)) continue;
      c.left_rim = !covered.covers(r.begin, r.full_begin);
      c.right_rim = !covered.covers(std::max(r.full_end, r.begin), r.end);
      c.first_piece = static_cast<std::uint32_t>(pieces.size());
      covered.append_uncovered(r.full_begin, r.full_end, pieces);
      c.piece_count = static_cast<std::uint32_t>(pieces.size()) - c.first_piece;
      if (device[c.disc].color.a >= 1) covered.add(r.full_begin, r.full_end);
      rows.push_back(c);
    }
    for (std::size_t i = rows.size(); i-- > 0;) {
      const CulledRow& c = rows[i];
      draw_disc_row<BlendMode::SrcOver>(device[c.disc], target, region, y, c, pieces.data() + c.first_piece);
    }
  }
}

}  // namespace

// The discs `order` names, in turn, over rows y0 to y1 of the region.
void DrawDiscBand(const DeviceDisc* device, const std::uint32_t* order, std::size_t count, BlendMode mode,
                  const Target& target, const IRect& region, std::int32_t y0, std::int32_t y1, const CullLists& lists) {
  if (mode == BlendMode::SrcOver) {
    if (heaped(device, order, count, region, y0, y1)) {
      draw_culled_rows(device, order, count, target, region, y0, y1, lists);
      return;
    }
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
  ScratchBuffer<std::uint32_t> starts;
  ScratchBuffer<OnRow> on_rows;
  ScratchBuffer<CulledRow> rows;
  ScratchBuffer<std::pair<std::int32_t, std::int32_t>> reach, covered, pieces;
  const CullLists lists{&starts.vector(), &on_rows.vector(), &rows.vector(),
                        &reach.vector(),  &covered.vector(), &pieces.vector()};
  HWY_DYNAMIC_DISPATCH(DrawDiscBand)(device.data(), order.data(), order.size(), mode, target, region, y0, y1, lists);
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
  std::vector<std::uint8_t> hidden;   // per disc of `device`
  std::vector<std::uint64_t> filled;  // a bit per cell of the region's grid, a row of words per row of cells
};

// A batch of fewer discs is drawn without looking for the hidden ones.
constexpr std::size_t kHidingDiscs = 64;

// Marks in `work.hidden` the discs of a batch drawn over by the batch's own later opaque discs wherever
// they could touch a pixel: every pixel of such a disc's box lies in a cell of a coarse grid within the
// middle of a later opaque disc, which that disc fills whole, so the pixel ends as its colour whatever lay
// under it. A heap of discs is mostly such discs; leaving them out spares the bands their rows. Each row of
// cells is a row of bits, so that a wide box is looked at a word at a time.
void mark_hidden_discs(const IRect& region, DiscBands& work) {
  constexpr std::int32_t kCell = 8;
  const std::vector<DeviceDisc>& device = work.device;
  work.hidden.assign(device.size(), 0);
  const std::int32_t columns = (region.width() + kCell - 1) / kCell, rows = (region.height() + kCell - 1) / kCell;
  const auto words = static_cast<std::size_t>((columns + 63) / 64);
  work.filled.assign(words * static_cast<std::size_t>(rows), 0);
  const auto cell_of = [&](std::int32_t v, std::int32_t origin) { return (v - origin) / kCell; };
  // Calls `word(w, bits)` for the words of cell row `cy` that columns [x0, x1] reach, with their bits.
  const auto for_words = [&](std::int32_t cy, std::int32_t x0, std::int32_t x1, const auto& word) {
    std::uint64_t* row = work.filled.data() + static_cast<std::size_t>(cy) * words;
    for (std::int32_t w = x0 / 64; w <= x1 / 64; ++w) {
      const std::int32_t from = std::max(x0, w * 64) - w * 64, to = std::min(x1, w * 64 + 63) - w * 64;
      const std::uint64_t bits =
          (to == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to + 1)) - 1) & ~((std::uint64_t{1} << from) - 1);
      if (!word(row[w], bits)) return false;
    }
    return true;
  };
  for (std::size_t i = device.size(); i-- > 0;) {
    const DeviceDisc& d = device[i];
    const std::int32_t x0 = cell_of(d.left, region.left), x1 = cell_of(d.right - 1, region.left);
    const std::int32_t y0 = cell_of(d.top, region.top), y1 = cell_of(d.bottom - 1, region.top);
    bool under = true;
    for (std::int32_t cy = y0; cy <= y1 && under; ++cy)
      under = for_words(cy, x0, x1, [](std::uint64_t w, std::uint64_t bits) { return (w & bits) == bits; });
    if (under) {
      work.hidden[i] = 1;
      continue;
    }
    const double inner = inner_radius(d);
    if (d.color.a < 1 || inner <= 0) continue;
    // The pixels whose centres lie within the square inside the middle, a hair inside it: the middle's
    // own rows hold them whole.
    const double half = inner * 0.70710678 - 0.01;
    if (!(half > 0)) continue;
    // Within the region, or just past it when the square lies beyond it (a disc of any size and place).
    const auto first = [&](double c, std::int32_t lo, std::int32_t hi) {
      return clamped_index(std::ceil(c - half - 0.5), lo, hi);
    };
    const auto last = [&](double c, std::int32_t lo, std::int32_t hi) {
      return clamped_index(std::floor(c + half - 0.5), lo - 1, hi - 1);
    };
    const std::int32_t px0 = first(d.x, region.left, region.right), px1 = last(d.x, region.left, region.right);
    const std::int32_t py0 = first(d.y, region.top, region.bottom), py1 = last(d.y, region.top, region.bottom);
    if (px0 > px1 || py0 > py1) continue;
    // The cells every pixel of which (within the region) lies in [px0, px1] × [py0, py1]: a cell cut short
    // by the region's side counts when the square reaches that side.
    const auto inside = [](std::int32_t p0, std::int32_t p1, std::int32_t origin, std::int32_t end) {
      const std::int32_t from = (p0 - origin + kCell - 1) / kCell;
      const std::int32_t past = p1 + 1 >= end ? (end - origin + kCell - 1) / kCell : (p1 + 1 - origin) / kCell;
      return std::pair{from, past - 1};
    };
    const auto [cx0, cx1] = inside(px0, px1, region.left, region.right);
    const auto [cy0, cy1] = inside(py0, py1, region.top, region.bottom);
    if (cx0 > cx1) continue;
    for (std::int32_t cy = cy0; cy <= cy1; ++cy) {
      for_words(cy, cx0, cx1, [](std::uint64_t& w, std::uint64_t bits) {
        w |= bits;
        return true;
      });
    }
  }
}

// `d` in device pixels under `ctm`, into `dd`; false when it reaches no pixel of `region`.
bool device_disc(const Disc& d, const Matrix& ctm, const IRect& region, DeviceDisc& dd) {
  dd = {};
  dd.x = static_cast<double>(ctm.sx) * d.x + ctm.tx;
  dd.y = static_cast<double>(ctm.sy) * d.y + ctm.ty;
  dd.r = static_cast<double>(ctm.sx) * d.radius;
  if (!std::isfinite(dd.x) || !std::isfinite(dd.y) || !(dd.r > 0) || !std::isfinite(dd.r)) return false;
  const double reach = dd.r + 1;
  const IRect box{clamped_index(std::floor(dd.x - reach), region.left, region.right),
                  clamped_index(std::floor(dd.y - reach), region.top, region.bottom),
                  clamped_index(std::ceil(dd.x + reach), region.left, region.right),
                  clamped_index(std::ceil(dd.y + reach), region.top, region.bottom)};
  if (box.is_empty()) return false;
  dd.top = box.top;
  dd.bottom = box.bottom;
  dd.left = box.left;
  dd.right = box.right;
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
  return true;
}

// Draws one batch, band by band on the pool, and widens `touched` by the pixels it reaches.
void rasterize_disc_batch(std::span<const Disc> discs, const DiscRaster& raster, DiscBands& work,
                          std::optional<IRect>& touched) {
  const Matrix& ctm = raster.ctm;
  const IRect& region = raster.region;
  std::vector<DeviceDisc>& device = work.device;
  std::vector<std::vector<std::uint32_t>>& bands = work.bands;
  // Each disc in device pixels, worked out on the pool; those that reach no pixel of the region are then
  // left out, in order.
  device.resize(discs.size());
  ScratchBuffer<std::uint8_t> reaches(discs.size(), ScratchBuffer<std::uint8_t>::ForOverwrite{});
  constexpr std::size_t kBlock = 64;  // discs a step of the cut
  run_in_bands(0, static_cast<std::int32_t>((discs.size() + kBlock - 1) / kBlock),
               {.per_row = kBlock * kShadePixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t first, std::int32_t last) {
                 const std::size_t end = std::min(static_cast<std::size_t>(last) * kBlock, discs.size());
                 for (std::size_t i = static_cast<std::size_t>(first) * kBlock; i < end; ++i) {
                   reaches[i] = device_disc(discs[i], ctm, region, device[i]);
                 }
               });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < discs.size(); ++i) {
    if (!reaches[i]) continue;
    const DeviceDisc& dd = device[i];
    const IRect box{dd.left, dd.top, dd.right, dd.bottom};
    touched = touched ? IRect{std::min(touched->left, box.left), std::min(touched->top, box.top),
                              std::max(touched->right, box.right), std::max(touched->bottom, box.bottom)}
                      : box;
    if (kept != i) device[kept] = dd;
    ++kept;
  }
  device.resize(kept);
  // Over a few discs the grid costs more than their rows.
  const bool hiding = raster.mode == BlendMode::SrcOver && device.size() >= kHidingDiscs;
  if (hiding) mark_hidden_discs(region, work);
  const Bands cut = cut_bands(region.top, region.bottom,
                              {.per_row = region.width() * kBlendPixel, .per_band = 0, .rows_together = 1});
  const auto band_count = static_cast<std::size_t>(cut.count());
  if (bands.size() < band_count) bands.resize(band_count);
  for (std::size_t b = 0; b < band_count; ++b) bands[b].clear();
  // The bands this batch reaches: the others are not visited.
  std::size_t first_band = band_count, last_band = 0;
  for (std::size_t i = 0; i < device.size(); ++i) {
    if (hiding && work.hidden[i]) continue;
    const auto top_band = static_cast<std::size_t>(cut.band_of(device[i].top));
    const auto bottom_band = static_cast<std::size_t>(cut.band_of(device[i].bottom - 1));
    for (std::size_t b = top_band; b <= bottom_band; ++b) bands[b].push_back(static_cast<std::uint32_t>(i));
    first_band = std::min(first_band, top_band);
    last_band = std::max(last_band, bottom_band);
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

bool leave_out_hidden_discs(std::vector<Disc>& discs, const Matrix& ctm, const IRect& region) {
  if (ctm.sx != ctm.sy || !(ctm.sx > 0) || ctm.kx != 0 || ctm.ky != 0) return false;
  if (region.is_empty()) {
    discs.clear();
    return true;
  }
  // Lent rather than kept: this runs on any thread, beside a draw that holds the thread's kept bands.
  DiscBands work;
  work.device = Scratch<DeviceDisc>::take_for_overwrite(discs.size());
  const ScratchGuard<DeviceDisc> device_back(work.device);
  work.hidden = Scratch<std::uint8_t>::take_for_overwrite(0);
  const ScratchGuard<std::uint8_t> hidden_back(work.hidden);
  work.filled = Scratch<std::uint64_t>::take_for_overwrite(0);
  const ScratchGuard<std::uint64_t> filled_back(work.filled);
  ScratchBuffer<std::uint32_t> origin(discs.size(), ScratchBuffer<std::uint32_t>::ForOverwrite{});
  std::size_t reaching = 0;
  for (std::size_t i = 0; i < discs.size(); ++i) {
    if (!device_disc(discs[i], ctm, region, work.device[reaching])) continue;
    origin[reaching++] = static_cast<std::uint32_t>(i);
  }
  work.device.resize(reaching);
  const bool hiding = reaching >= kHidingDiscs;
  if (hiding) mark_hidden_discs(region, work);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < reaching; ++k) {
    if (hiding && work.hidden[k]) continue;
    discs[kept++] = discs[origin[k]];
  }
  discs.resize(kept);
  return true;
}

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
