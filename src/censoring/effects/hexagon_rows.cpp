// The hexagon pixelation's row forms, compiled once per instruction set (see hexagon_rows.hpp). The
// arithmetic is the scalar effect's, operation for operation, so every set gives its bits.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "censoring/effects/hexagon_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

#include "canvas/pixel_vectors-inl.hpp"
#include "censoring/effects/effect_vectors-inl.hpp"
#include "censoring/effects/hexagon_rows.hpp"
#include "censoring/effects/shading.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::effects::HWY_NAMESPACE {

using cv::MF;

// The scalar max_num / min_num: a NaN operand b gives a.
HWY_INLINE VF max_num(VF a, VF b) { return hn::IfThenElse(hn::Or(hn::Gt(a, b), hn::Ne(b, b)), a, b); }
HWY_INLINE VF min_num(VF a, VF b) { return hn::IfThenElse(hn::Or(hn::Lt(a, b), hn::Ne(b, b)), a, b); }

// The centres of hexagons (q, r): (size × 3/2 × q, size × (√3/2 × q + √3 × r)).
HWY_INLINE cv::Points centres(DF df, float size, VF q, VF r) {
  return {hn::Mul(hn::Set(df, size * 3.0f / 2.0f), q),
          hn::Mul(hn::Set(df, size), hn::Add(hn::Mul(hn::Set(df, kSqrt3 / 2.0f), q), hn::Mul(hn::Set(df, kSqrt3), r)))};
}

// The position in the table of hexagons (q, r), kept inside it.
HWY_INLINE VI table_index(DF df, const HexagonTable& t, VF q, VF r) {
  const VF k = hn::Add(r, hn::Floor(hn::Mul(q, hn::Set(df, 0.5f))));
  VF at = hn::Add(hn::Mul(hn::Sub(k, hn::Set(df, static_cast<float>(t.k0))), hn::Set(df, static_cast<float>(t.stride))),
                  hn::Sub(q, hn::Set(df, static_cast<float>(t.q0))));
  const VF last = hn::Set(df, static_cast<float>(t.rows * t.stride - 1));
  at = hn::IfThenElse(hn::Gt(at, hn::Zero(df)), at, hn::Zero(df));
  at = hn::IfThenElse(hn::Lt(at, last), at, last);
  return hn::ConvertTo(DI(), at);
}

// Reads a table plane at per-lane positions. A vector of pixels mostly lies in at most three hexagons
// (those of its first, middle and last pixel), and so do the neighbours its edges mix in: then three
// broadcast values stand in for a gather, which costs several times more on some cores.
class TableReads {
 public:
  // `index`: the positions of the pixels' own hexagons.
  TableReads(DF df, VI index) : index_(index) {
    const DI di;
    HWY_ALIGN std::int32_t at[hn::MaxLanes(di)];
    hn::Store(index, di, at);
    first_ = at[0];
    middle_ = at[hn::Lanes(di) / 2];
    last_ = at[hn::Lanes(di) - 1];
    is_first_ = hn::RebindMask(df, hn::Eq(index, hn::Set(di, first_)));
    is_middle_ = hn::RebindMask(df, hn::Eq(index, hn::Set(di, middle_)));
    few_ =
        hn::AllTrue(df, hn::Or(hn::Or(is_first_, is_middle_), hn::RebindMask(df, hn::Eq(index, hn::Set(di, last_)))));
  }

  // The plane at the pixels' own hexagons.
  VF own(DF df, const float* plane) const {
    if (few_) return pick(df, plane, is_first_, is_middle_);
    return hn::GatherIndex(df, plane, index_);
  }

  // The plane at other positions, where the lanes of `used` read.
  VF other(DF df, const float* plane, VI index, MF used) const {
    const DI di;
    const auto is_first = hn::RebindMask(df, hn::Eq(index, hn::Set(di, first_)));
    const auto is_middle = hn::RebindMask(df, hn::Eq(index, hn::Set(di, middle_)));
    const auto is_last = hn::RebindMask(df, hn::Eq(index, hn::Set(di, last_)));
    if (hn::AllTrue(df, hn::Or(hn::Not(used), hn::Or(hn::Or(is_first, is_middle), is_last)))) {
      return pick(df, plane, is_first, is_middle);
    }
    return hn::GatherIndex(df, plane, index);
  }

 private:
  VF pick(DF df, const float* plane, MF is_first, MF is_middle) const {
    return hn::IfThenElse(is_first, hn::Set(df, plane[first_]),
                          hn::IfThenElse(is_middle, hn::Set(df, plane[middle_]), hn::Set(df, plane[last_])));
  }

  VI index_;
  std::int32_t first_ = 0;
  std::int32_t middle_ = 0;
  std::int32_t last_ = 0;
  MF is_first_;
  MF is_middle_;
  bool few_ = false;
};

void HexagonTableRow(const HexagonParams& p, const HexagonTable& t, std::int32_t row) {
  const DF df;
  const DI di;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const VF k = hn::Set(df, static_cast<float>(t.k0 + row));
  const std::size_t base = static_cast<std::size_t>(row) * static_cast<std::size_t>(t.stride);
  // Whole vectors: the stride holds them.
  for (std::int32_t i = 0; i < t.columns; i += lanes) {
    const VF q = hn::ConvertTo(df, hn::Iota(di, t.q0 + i));
    const VF r = hn::Sub(k, hn::Floor(hn::Mul(q, hn::Set(df, 0.5f))));
    const cv::Points c = centres(df, p.size, q, r);
    const VU centre = cv::sample(df, p.image, c.x, c.y);
    Rgba color;
    if (p.accurate_sampling) {
      // The scalar loops, each lane one hexagon: the same samples added in the same order.
      const float s = p.sample_size;
      const float step = effects::max_num(1.0f, s / 10.0f);
      const float half = s / 2.0f;
      Rgba sum = {hn::Zero(df), hn::Zero(df), hn::Zero(df), hn::Zero(df)};
      for (int a = 0; a < 10; ++a) {
        const float dx = -half + static_cast<float>(a) * step;
        if (!(dx < half)) break;
        const VF x = hn::Add(c.x, hn::Set(df, dx));
        for (int b = 0; b < 10; ++b) {
          const float dy = -half + static_cast<float>(b) * step;
          if (!(dy < half)) break;
          const Rgba v = cv::unpack(df, cv::sample(df, p.image, x, hn::Add(c.y, hn::Set(df, dy))));
          sum = {hn::Add(sum.r, v.r), hn::Add(sum.g, v.g), hn::Add(sum.b, v.b), hn::Add(sum.a, v.a)};
        }
      }
      const float n = s / step;
      const VF scale = hn::Set(df, 1.0f / (n * n));
      color = {hn::Mul(sum.r, scale), hn::Mul(sum.g, scale), hn::Mul(sum.b, scale), hn::Mul(sum.a, scale)};
    } else {
      color = cv::unpack(df, centre);
    }
    if (p.grayscale) {
      const VF l = cv::luminance(df, color);
      color = {l, l, l, color.a};
    }
    if (p.color_precision > 0) {
      const VF precision = hn::Set(df, p.color_precision);
      auto round_to = [&](VF v) {
        return hn::Mul(hn::Floor(hn::Add(hn::Div(v, precision), hn::Set(df, 0.5f))), precision);
      };
      color = {round_to(color.r), round_to(color.g), round_to(color.b), color.a};
    }
    const std::size_t at = base + static_cast<std::size_t>(i);
    hn::StoreU(color.r, df, t.r + at);
    hn::StoreU(color.g, df, t.g + at);
    hn::StoreU(color.b, df, t.b + at);
    hn::StoreU(color.a, df, t.a + at);
    hn::StoreU(hn::BitCast(df, cv::pack(df, color)), df, t.cell + at);
    hn::StoreU(hn::BitCast(df, centre), df, t.centre + at);
  }
}

// The neighbour hexagon (as an offset of q and r) across the nearest edge from offset (dx, dy) to the
// centre. The six sectors of atan2(dy, dx) + π start at 0, π/3, …; each boundary is the half-line where
// dy = 0 or √3·dx = ±dy, so the sector follows from the sign of dy and of t1 = √3·dx − dy and
// t2 = √3·dx + dy. Lanes within 1e-4 of a boundary (relative to |dx| + |dy|, far above the rounding of
// either form) take the angle itself.
HWY_INLINE void neighbours(DF df, VF dx, VF dy, MF edge, VF& nx, VF& ny) {
  const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f), minus = hn::Set(df, -1.0f);
  const VF sqrt3_dx = hn::Mul(hn::Set(df, kSqrt3), dx);
  const VF t1 = hn::Sub(sqrt3_dx, dy), t2 = hn::Add(sqrt3_dx, dy);
  // Below (dy < 0): angle in [0, π): (−1, 0), (0, −1), (1, −1); above: [π, 2π]: (1, 0), (0, 1), (−1, 1).
  const auto t1_pos = hn::Gt(t1, zero), t2_pos = hn::Gt(t2, zero);
  const VF nx_above = hn::IfThenElse(t1_pos, one, hn::IfThenElse(t2_pos, zero, minus));
  const VF ny_above = hn::IfThenElse(t1_pos, zero, one);
  const VF nx_below = hn::IfThenElse(t2_pos, one, hn::IfThenElse(t1_pos, zero, minus));
  const VF ny_below = hn::IfThenElse(hn::Or(t2_pos, t1_pos), minus, zero);
  const auto above = hn::Ge(dy, zero);
  nx = hn::IfThenElse(above, nx_above, nx_below);
  ny = hn::IfThenElse(above, ny_above, ny_below);

  const VF margin = hn::Mul(hn::Add(hn::Abs(dx), hn::Abs(dy)), hn::Set(df, 1e-4f));
  const auto near = hn::And(
      edge, hn::Or(hn::Le(hn::Abs(dy), margin), hn::Or(hn::Le(hn::Abs(t1), margin), hn::Le(hn::Abs(t2), margin))));
  if (hn::AllFalse(df, near)) return;
  HWY_ALIGN float ldx[hn::MaxLanes(df)], ldy[hn::MaxLanes(df)], lnx[hn::MaxLanes(df)], lny[hn::MaxLanes(df)],
      lnear[hn::MaxLanes(df)];
  hn::Store(dx, df, ldx);
  hn::Store(dy, df, ldy);
  hn::Store(nx, df, lnx);
  hn::Store(ny, df, lny);
  hn::Store(hn::IfThenElseZero(near, one), df, lnear);
  for (std::size_t i = 0; i < hn::Lanes(df); ++i) {
    if (lnear[i] != 0) hexagon_neighbour_by_angle(ldx[i], ldy[i], lnx[i], lny[i]);
  }
  nx = hn::Load(df, lnx);
  ny = hn::Load(df, lny);
}

// The pixels at local points `at`, each by itself.
class HexagonPixels {
 public:
  HexagonPixels(const HexagonParams& p, const HexagonTable& t) : p_(p), t_(t) {}

  VU operator()(const cv::Points& at) const {
    const DF df;
    const DU du;
    const float s = p_.size;
    const VF size = hn::Set(df, s);
    const VF half = hn::Set(df, 0.5f), one = hn::Set(df, 1.0f), zero = hn::Zero(df);
    // Axial coordinates, rounded as cube coordinates: the component furthest from its rounding is made
    // from the other two.
    const VF q = hn::Div(hn::Mul(hn::Set(df, 2.0f / 3.0f), at.x), size);
    const VF r =
        hn::Div(hn::Sub(hn::Mul(hn::Set(df, kSqrt3 / 3.0f), at.y), hn::Mul(hn::Set(df, 1.0f / 3.0f), at.x)), size);
    const VF cy = hn::Sub(hn::Neg(q), r);
    const VF rx = hn::Floor(hn::Add(q, half)), ry = hn::Floor(hn::Add(cy, half)), rz = hn::Floor(hn::Add(r, half));
    const VF ddx = hn::Abs(hn::Sub(rx, q)), ddy = hn::Abs(hn::Sub(ry, cy)), ddz = hn::Abs(hn::Sub(rz, r));
    const auto fix_x = hn::And(hn::Gt(ddx, ddy), hn::Gt(ddx, ddz));
    const auto fix_z = hn::Not(hn::Or(fix_x, hn::Gt(ddy, ddz)));
    const VF hx = hn::IfThenElse(fix_x, hn::Sub(hn::Neg(ry), rz), rx);
    const VF hy = hn::IfThenElse(fix_z, hn::Sub(hn::Neg(rx), ry), rz);

    const cv::Points c = centres(df, s, hx, hy);
    const VF dx = hn::Sub(at.x, c.x), dy = hn::Sub(at.y, c.y);
    const VF ax = hn::Abs(dx), ay = hn::Abs(dy);
    const VF dist = hn::Abs(hn::Sub(max_num(hn::Add(hn::Mul(hn::Set(df, kSqrt3 / 2.0f), ax), hn::Mul(half, ay)), ay),
                                    hn::Set(df, s * kSqrt3 / 2.0f)));

    const TableReads read(df, table_index(df, t_, hx, hy));
    VU px = hn::BitCast(du, read.own(df, t_.cell));
    const bool grid = p_.grid_width > 0;
    const auto edge = hn::Lt(dist, grid ? hn::Set(df, p_.grid_width / 2.0f) : half);
    if (hn::AllFalse(df, edge)) return px;
    // A colour that is the sample at the centre as it is turns back into the same pixel.
    const bool color_is_pixel = !p_.accurate_sampling && !p_.grayscale && !(p_.color_precision > 0);
    const Rgba color = color_is_pixel
                           ? cv::unpack(df, px)
                           : Rgba{read.own(df, t_.r), read.own(df, t_.g), read.own(df, t_.b), read.own(df, t_.a)};
    Rgba mixed;
    if (grid) {
      // The grid over the picture's own pixel, faded into the cell over the grid's last half pixel.
      const Rgba under = cv::unpack(df, cv::sample(df, p_.image, at.x, at.y));
      const Rgba over = cv::formula::straight_over(cv::broadcast(df, p_.grid_color), under);
      const VF blend = max_num(zero, hn::Sub(dist, hn::Set(df, p_.grid_width / 2.0f - 0.5f)));
      mixed = cv::mix(df, over, color, blend);
    } else {
      // Anti-aliasing: the sample at the centre of the neighbour across the edge.
      VF nx, ny;
      neighbours(df, dx, dy, edge, nx, ny);
      const VI across = table_index(df, t_, hn::Add(hx, nx), hn::Add(hy, ny));
      const Rgba other = cv::unpack(df, hn::BitCast(du, read.other(df, t_.centre, across, edge)));
      mixed = cv::mix(df, other, color, min_num(one, hn::Add(dist, half)));
    }
    return hn::IfThenElse(hn::RebindMask(du, edge), cv::pack(df, mixed), px);
  }

 private:
  const HexagonParams& p_;
  const HexagonTable& t_;
};

void HexagonRow(const HexagonParams& p, const HexagonTable& t, const Matrix& to_local, std::int32_t x0, std::int32_t y,
                std::int32_t n, Pixel* out) {
  const DF df;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const HexagonPixels pixels(p, t);
  const float py = static_cast<float>(y) + 0.5f;
  for (std::int32_t i = 0; i < n; i += lanes) {
    const VU px = pixels(cv::map_points(df, to_local, x0 + i, py));
    cv::store_first(du, px, out + i, static_cast<std::size_t>(std::min(lanes, n - i)));
  }
}

// The runs take their colours; the pixels between them, gathered a vector at a time wherever they lie in
// the row, go through the arithmetic.
void HexagonRowBetweenRuns(const HexagonParams& p, const HexagonTable& t, const Matrix& to_local, std::int32_t x0,
                           std::int32_t y, std::int32_t n, Pixel* out, const HexagonRun* runs, std::size_t run_count) {
  const DF df;
  const DI di;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const HexagonPixels pixels(p, t);
  const float py = static_cast<float>(y) + 0.5f;
  // Room for a vector of pixels gathered and one more stored after them.
  HWY_ALIGN std::int32_t xs[2 * hn::MaxLanes(di)];
  HWY_ALIGN Pixel got[hn::MaxLanes(du)];
  std::int32_t gathered = 0;
  auto shade = [&](std::int32_t count) {
    // Spare lanes repeat the last pixel; only the gathered ones are stored.
    for (std::int32_t k = count; k < lanes; ++k) xs[k] = xs[count - 1];
    hn::Store(pixels(cv::map_points(df, to_local, hn::Load(di, xs), py)), du, got);
    for (std::int32_t k = 0; k < count; ++k) out[xs[k] - x0] = got[k];
  };
  auto gather = [&](std::int32_t from, std::int32_t to) {
    while (from < to) {
      const std::int32_t took = std::min(to - from, lanes);
      hn::StoreU(hn::Iota(di, from), di, xs + gathered);
      gathered += took;
      from += took;
      if (gathered >= lanes) {
        shade(lanes);
        gathered -= lanes;
        hn::Store(hn::LoadU(di, xs + lanes), di, xs);
      }
    }
  };
  // A run is set in whole vectors while they stay in the row. What one sets past the run's end is set again:
  // those pixels are gathered after it, or lie in a later run.
  auto fill = [&](const HexagonRun& run) {
    const VU color = hn::Set(du, run.color);
    for (std::int32_t x = run.first; x <= run.last; x += lanes) {
      if (x + lanes > x0 + n) {
        std::fill(out + (x - x0), out + (run.last + 1 - x0), run.color);
        return;
      }
      hn::StoreU(color, du, out + (x - x0));
    }
  };
  std::int32_t x = x0;
  for (std::size_t i = 0; i < run_count; ++i) {
    gather(x, runs[i].first);
    fill(runs[i]);
    x = runs[i].last + 1;
  }
  gather(x, x0 + n);
  if (gathered > 0) shade(gathered);
}

void HexagonRunBounds(const double* centres, std::int32_t n, const double* reach, std::int32_t left, std::int32_t right,
                      std::int32_t* first, std::int32_t* last) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<std::int32_t, decltype(dd)> di32;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(dd));
  // Lanes alternate between the kinds of column, from an even column or (one lane) from either.
  HWY_ALIGN double from_even[hn::MaxLanes(dd)], from_odd[hn::MaxLanes(dd)];
  for (std::int32_t k = 0; k < lanes; ++k) {
    from_even[k] = reach[k & 1];
    from_odd[k] = reach[(k + 1) & 1];
  }
  const auto even = hn::Load(dd, from_even), odd = hn::Load(dd, from_odd);
  const auto low = hn::Set(dd, left), high = hn::Set(dd, right);
  const auto one = hn::Set(dd, 1.0);
  for (std::int32_t i = 0; i < n; i += lanes) {
    const auto c = hn::LoadU(dd, centres + i);
    const auto r = (i & 1) != 0 ? odd : even;
    // Kept within [left - 1, right], so that no reach leaves the integers.
    const auto from = hn::Min(high, hn::Max(low, hn::Ceil(hn::Max(hn::Sub(c, r), hn::Sub(low, one)))));
    const auto to = hn::Max(hn::Sub(low, one), hn::Min(hn::Sub(high, one), hn::Floor(hn::Min(hn::Add(c, r), high))));
    hn::StoreU(hn::DemoteTo(di32, from), di32, first + i);
    hn::StoreU(hn::DemoteTo(di32, to), di32, last + i);
  }
}

}  // namespace tessaly::censoring::effects::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::censoring::effects {

HWY_EXPORT(HexagonTableRow);
HWY_EXPORT(HexagonRow);
HWY_EXPORT(HexagonRowBetweenRuns);
HWY_EXPORT(HexagonRunBounds);

void hexagon_run_bounds(const double* centres, std::int32_t n, const double* reach, std::int32_t left,
                        std::int32_t right, std::int32_t* first, std::int32_t* last) {
  HWY_DYNAMIC_DISPATCH(HexagonRunBounds)(centres, n, reach, left, right, first, last);
}

void hexagon_table_row(const HexagonParams& params, const HexagonTable& table, std::int32_t row) {
  HWY_DYNAMIC_DISPATCH(HexagonTableRow)(params, table, row);
}

void hexagon_row(const HexagonParams& params, const HexagonTable& table, const canvas::Matrix& to_local,
                 std::int32_t x0, std::int32_t y, std::int32_t n, canvas::Pixel* out, const HexagonRun* runs,
                 std::size_t run_count) {
  if (run_count == 0) {
    HWY_DYNAMIC_DISPATCH(HexagonRow)(params, table, to_local, x0, y, n, out);
  } else {
    HWY_DYNAMIC_DISPATCH(HexagonRowBetweenRuns)(params, table, to_local, x0, y, n, out, runs, run_count);
  }
}

}  // namespace tessaly::censoring::effects
#endif
