// The radial gradient rows (see radial_fill.hpp): a scalar form for any covered box, and a vector form,
// compiled once per instruction set, for the boxes where it gives the scalar form's bits.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/detail/radial_fill.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include <hwy/highway.h>

#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/radial_fill.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// The parameters of `lanes` pixel centres of a row, as `parameter` below works them out: the squared
// distance from the centre is below 2^53 (so a double holds it as the integer pixman has), and the
// parameter fits 32 bits (so converting it to float rounds as converting pixman's 64-bit integer does).
template <class DD>
HWY_INLINE hn::Vec<hn::Rebind<std::int32_t, DD>> parameters(DD dd, hn::Vec<DD> vx, hn::Vec<DD> vy2, hn::Vec<DD> r2,
                                                            hn::Vec<DD> inv_r2) {
  const hn::Rebind<std::int32_t, decltype(dd)> di;
  const auto c = hn::Add(hn::Mul(vx, vx), vy2);
  return hn::DemoteTo(di, hn::Mul(hn::Sqrt(hn::Mul(c, r2)), inv_r2));
}

// The colours of the pixels whose parameters are `t`, stored to `out` (`n` of them, at most a vector).
template <class DF>
HWY_INLINE void colour_pixels(DF df, const RadialFill::Params& p, hn::Vec<hn::RebindToSigned<DF>> t, Pixel* out,
                              std::size_t n) {
  const hn::RebindToSigned<DF> di;
  const hn::RebindToUnsigned<DF> du;
  const std::size_t lanes = hn::Lanes(df);
  const std::size_t stops = p.stop_x.size();
  // The walker: the segment is the number of stops at or below t. Stops ascend, so once no lane has
  // reached one none reaches the next; where every lane has, its segment's values replace the last.
  const RadialFill::Segment& s0 = p.segments[0];
  auto a_s = hn::Set(df, s0.a_s), a_b = hn::Set(df, s0.a_b), r_s = hn::Set(df, s0.r_s), r_b = hn::Set(df, s0.r_b);
  auto g_s = hn::Set(df, s0.g_s), g_b = hn::Set(df, s0.g_b), b_s = hn::Set(df, s0.b_s), b_b = hn::Set(df, s0.b_b);
  for (std::size_t k = 0; k < stops; ++k) {
    const auto at = hn::RebindMask(df, hn::Not(hn::Lt(t, hn::Set(di, p.stop_x[k]))));
    if (hn::AllFalse(df, at)) break;
    const RadialFill::Segment& s = p.segments[k + 1];
    if (hn::AllTrue(df, at)) {
      a_s = hn::Set(df, s.a_s), a_b = hn::Set(df, s.a_b), r_s = hn::Set(df, s.r_s), r_b = hn::Set(df, s.r_b);
      g_s = hn::Set(df, s.g_s), g_b = hn::Set(df, s.g_b), b_s = hn::Set(df, s.b_s), b_b = hn::Set(df, s.b_b);
      continue;
    }
    a_s = hn::IfThenElse(at, hn::Set(df, s.a_s), a_s);
    a_b = hn::IfThenElse(at, hn::Set(df, s.a_b), a_b);
    r_s = hn::IfThenElse(at, hn::Set(df, s.r_s), r_s);
    r_b = hn::IfThenElse(at, hn::Set(df, s.r_b), r_b);
    g_s = hn::IfThenElse(at, hn::Set(df, s.g_s), g_s);
    g_b = hn::IfThenElse(at, hn::Set(df, s.g_b), g_b);
    b_s = hn::IfThenElse(at, hn::Set(df, s.b_s), b_s);
    b_b = hn::IfThenElse(at, hn::Set(df, s.b_b), b_b);
  }
  const auto yf = hn::Mul(hn::ConvertTo(df, t), hn::Set(df, 1.0f / 65536.0f));
  const auto fa = hn::Mul(hn::Set(df, 255.0f), hn::Add(hn::Mul(a_s, yf), a_b));
  const auto fr = hn::Mul(fa, hn::Add(hn::Mul(r_s, yf), r_b));
  const auto fg = hn::Mul(fa, hn::Add(hn::Mul(g_s, yf), g_b));
  const auto fb = hn::Mul(fa, hn::Add(hn::Mul(b_s, yf), b_b));
  const auto half = hn::Set(df, 0.5f);
  const auto byte_mask = hn::Set(du, 0xFFu);
  const auto byte = [&](decltype(fa) v) {
    return hn::And(hn::BitCast(du, hn::ConvertTo(di, hn::Add(v, half))), byte_mask);
  };
  auto px = hn::Or(hn::Or(hn::ShiftLeft<24>(byte(fa)), hn::ShiftLeft<16>(byte(fr))),
                   hn::Or(hn::ShiftLeft<8>(byte(fg)), byte(fb)));
  if (n == lanes) {
    hn::StoreU(px, du, out);
  } else {
    HWY_ALIGN Pixel tail[hn::MaxLanes(du)];
    hn::Store(px, du, tail);
    std::memcpy(out, tail, n * sizeof(Pixel));
  }
}

// Rows of `box` with every step of the scalar form lane by lane. Where a float vector holds two double
// vectors' lanes, two are worked out at once and coloured together.
void RadialRows(const RadialFill::Params& p, const IRect& box, Pixel* out, std::size_t stride) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const std::size_t lanes = hn::Lanes(dd);
  const std::size_t w = static_cast<std::size_t>(box.width());

  const auto r2 = hn::Set(dd, p.r2), inv_r2 = hn::Set(dd, p.inv_r2);
  const auto step = hn::Set(dd, static_cast<double>(lanes) * 65536.0);
  const auto lane_offsets = hn::Mul(hn::Iota(dd, 0), hn::Set(dd, 65536.0));

  for (std::int32_t y = box.top; y < box.bottom; ++y) {
    Pixel* row = out + static_cast<std::size_t>(y - box.top) * stride;
    const std::int64_t vy = (static_cast<std::int64_t>(y) - p.ty) * 65536 + 32768 - p.cy;
    const auto vy2 = hn::Set(dd, static_cast<double>(vy * vy));
    const std::int64_t vx0 = (static_cast<std::int64_t>(box.left) - p.tx) * 65536 + 32768 - p.cx;
    auto vx = hn::Add(hn::Set(dd, static_cast<double>(vx0)), lane_offsets);
    std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::Twice<decltype(df)> df2;
    const hn::RebindToSigned<decltype(df2)> di2;
    for (; i + 2 * lanes <= w; i += 2 * lanes) {
      const auto lo = parameters(dd, vx, vy2, r2, inv_r2);
      vx = hn::Add(vx, step);
      const auto hi = parameters(dd, vx, vy2, r2, inv_r2);
      vx = hn::Add(vx, step);
      colour_pixels(df2, p, hn::Combine(di2, hi, lo), row + i, 2 * lanes);
    }
#endif
    for (; i < w; i += lanes, vx = hn::Add(vx, step)) {
      colour_pixels(df, p, parameters(dd, vx, vy2, r2, inv_r2), row + i, std::min(lanes, w - i));
    }
  }
}

}  // namespace tessaly::canvas::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas::detail {

HWY_EXPORT(RadialRows);

namespace {

constexpr std::int64_t kOne = 65536;  // 1.0 in 16.16
// Beyond this Cairo scales the gradient down before pixman sees it; pixel and centre coordinates within
// it also keep pixman's 32-bit fixed-point differences and 64-bit squares from overflowing.
constexpr double kMaxCoordinate = 16000;

// Cairo's double to 16.16: rounded to the nearest 1/65536 (ties to even), the low 32 bits kept.
std::int32_t fixed_16_16(double d) {
  const double shifted = d + 103079215104.0;  // 1.5 × 2^36
  const auto bits = std::bit_cast<std::uint64_t>(shifted);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

struct Stop {
  std::int32_t x = 0;
  std::uint16_t a = 0, r = 0, g = 0, b = 0;
};

// pixman's gradient walker set up for the interval [left, right) between two stop colours (padded ends
// have INT32_MIN or INT32_MAX as their outer edge and take one colour).
RadialFill::Segment segment(std::int64_t left_x, const Stop& left_c, std::int64_t right_x, const Stop& right_c) {
  const float la = static_cast<float>(left_c.a) * (1.0f / 257.0f);
  const float lr = static_cast<float>(left_c.r) * (1.0f / 257.0f);
  const float lg = static_cast<float>(left_c.g) * (1.0f / 257.0f);
  const float lb = static_cast<float>(left_c.b) * (1.0f / 257.0f);
  const float ra = static_cast<float>(right_c.a) * (1.0f / 257.0f);
  const float rr = static_cast<float>(right_c.r) * (1.0f / 257.0f);
  const float rg = static_cast<float>(right_c.g) * (1.0f / 257.0f);
  const float rb = static_cast<float>(right_c.b) * (1.0f / 257.0f);
  const float lx = static_cast<float>(left_x) * (1.0f / 65536.0f);
  const float rx = static_cast<float>(right_x) * (1.0f / 65536.0f);
  RadialFill::Segment s;
  s.left = left_x;
  s.right = right_x;
  const float width = rx - lx;
  if ((-FLT_MIN < width && width < FLT_MIN) || left_x == INT32_MIN || right_x == INT32_MAX) {
    s.a_b = (la + ra) / 510.0f;
    s.r_b = (lr + rr) / 510.0f;
    s.g_b = (lg + rg) / 510.0f;
    s.b_b = (lb + rb) / 510.0f;
  } else {
    const float w_rec = 1.0f / width;
    s.a_b = (la * rx - ra * lx) * w_rec * (1.0f / 255.0f);
    s.r_b = (lr * rx - rr * lx) * w_rec * (1.0f / 255.0f);
    s.g_b = (lg * rx - rg * lx) * w_rec * (1.0f / 255.0f);
    s.b_b = (lb * rx - rb * lx) * w_rec * (1.0f / 255.0f);
    s.a_s = (ra - la) * w_rec * (1.0f / 255.0f);
    s.r_s = (rr - lr) * w_rec * (1.0f / 255.0f);
    s.g_s = (rg - lg) * w_rec * (1.0f / 255.0f);
    s.b_s = (rb - lb) * w_rec * (1.0f / 255.0f);
  }
  return s;
}

// The walker's colour at parameter x (16.16) within segment s.
inline Pixel segment_pixel(const RadialFill::Segment& s, std::int64_t x) {
  const float y = static_cast<float>(x) * (1.0f / 65536.0f);
  const float a = 255.0f * (s.a_s * y + s.a_b);
  const float r = a * (s.r_s * y + s.r_b);
  const float g = a * (s.g_s * y + s.g_b);
  const float b = a * (s.b_s * y + s.b_b);
  const auto byte = [](float v) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(v + 0.5f)); };
  return ((byte(a) << 24) & 0xff000000u) | ((byte(r) << 16) & 0x00ff0000u) | ((byte(g) << 8) & 0x0000ff00u) |
         (byte(b) & 0x000000ffu);
}

// The parameter pixman finds for a pixel centre at squared distance `c` from the centre (16.16 units).
// Its quadratic with b = 0 (concentric circles, inner radius 0) and a = −r² has the roots
// ±√(c·r²)·65536 ÷ −r²; pixman takes the first whose t·r is at least −0, which is the negative root
// only when both are 0. So t = √(c·r²)·65536 ÷ r², every sign flip on the way exact.
inline std::int64_t parameter(const RadialFill::Params& p, double c) {
  return static_cast<std::int64_t>(std::sqrt(c * p.r2) * p.inv_r2);
}

// The scalar form, pixel by pixel as pixman steps along a row.
void scalar_rows(const RadialFill::Params& p, const IRect& box, Pixel* out, std::size_t stride) {
  const std::size_t w = static_cast<std::size_t>(std::max(box.width(), 0));
  for (std::int32_t y = box.top; y < box.bottom; ++y) {
    Pixel* row = out + static_cast<std::size_t>(y - box.top) * stride;
    // Pixel centres relative to the centre, in 16.16.
    const std::int64_t vy = (static_cast<std::int64_t>(y) - p.ty) * kOne + kOne / 2 - p.cy;
    const std::int64_t vy2 = vy * vy;
    std::int64_t vx = (static_cast<std::int64_t>(box.left) - p.tx) * kOne + kOne / 2 - p.cx;
    std::size_t seg = p.segments.size();  // none yet
    for (std::size_t i = 0; i < w; ++i, vx += kOne) {
      const std::int64_t t = parameter(p, static_cast<double>(vx * vx + vy2));
      if (seg == p.segments.size() || t < p.segments[seg].left || t >= p.segments[seg].right) {
        seg = static_cast<std::size_t>(std::upper_bound(p.stop_x.begin(), p.stop_x.end(), t) - p.stop_x.begin());
      }
      row[i] = segment_pixel(p.segments[seg], t);
    }
  }
}

}  // namespace

std::optional<RadialFill> RadialFill::make(const GradientShader& g, std::int32_t tx, std::int32_t ty) {
  if (g.kind != GradientShader::Kind::Radial || g.tile != TileMode::Clamp || g.colors.size() < 2 ||
      g.colors.size() != g.positions.size()) {
    return std::nullopt;
  }
  const double cx = g.p0.x, cy = g.p0.y, radius = g.radius;
  // A tiny circle is clear to Cairo.
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(radius) || !(radius >= 1.0 / 256)) {
    return std::nullopt;
  }
  std::vector<Stop> stops;
  bool all_clear = true, all_same = true;
  for (std::size_t i = 0; i < g.colors.size(); ++i) {
    const Color4f& c = g.colors[i];
    if (!std::isfinite(c.r) || !std::isfinite(c.g) || !std::isfinite(c.b) || !std::isfinite(c.a) ||
        !std::isfinite(g.positions[i])) {
      return std::nullopt;
    }
    const auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
    Stop s;
    s.x = fixed_16_16(unit(g.positions[i]));
    s.a = cairo_color_short(unit(c.a));
    s.r = cairo_color_short(unit(c.r));
    s.g = cairo_color_short(unit(c.g));
    s.b = cairo_color_short(unit(c.b));
    if (i > 0 && s.x < stops.back().x) return std::nullopt;  // Cairo would sort them
    if (s.a > 0x100) all_clear = false;
    if (i > 0 && (s.a != stops[0].a || s.r != stops[0].r || s.g != stops[0].g || s.b != stops[0].b)) all_same = false;
    stops.push_back(s);
  }
  if (all_clear) return std::nullopt;
  RadialFill f;
  Params& p = f.p_;
  const std::size_t n = stops.size();
  p.segments.push_back(segment(INT32_MIN, stops[0], stops[0].x, stops[0]));
  for (std::size_t i = 1; i < n; ++i) p.segments.push_back(segment(stops[i - 1].x, stops[i - 1], stops[i].x, stops[i]));
  p.segments.push_back(segment(stops[n - 1].x, stops[n - 1], INT32_MAX, stops[n - 1]));
  // One colour throughout, which each interval between stops works out alike (no slope, the same
  // rounding): every pixel has it, wherever the circle lies.
  if (all_same) {
    const Pixel one = segment_pixel(p.segments.front(), 0);
    const bool alike = std::all_of(p.segments.begin(), p.segments.end(),
                                   [&](const Segment& s) { return segment_pixel(s, s.left) == one; });
    if (!alike) return std::nullopt;
    f.constant_ = one;
    return f;
  }
  // A large circle Cairo scales down.
  if (std::fabs(cx) > kMaxCoordinate || std::fabs(cy) > kMaxCoordinate || radius > kMaxCoordinate) return std::nullopt;

  p.cx = fixed_16_16(cx);
  p.cy = fixed_16_16(cy);
  const std::int64_t r = fixed_16_16(radius);
  if (r <= 0) return std::nullopt;
  // pixman's circles: from (c, 0) to (c, r); its quadratic's leading coefficient is −r², squared in 64
  // bits and then rounded to a double.
  p.r2 = static_cast<double>(r * r);
  p.inv_r2 = 1. * kOne / p.r2;
  p.r = static_cast<double>(r);
  p.tx = tx;
  p.ty = ty;
  for (const Stop& s : stops) p.stop_x.push_back(s.x);
  return f;
}

bool RadialFill::covers(const IRect& box) const {
  if (constant_) return true;
  const auto within = [](std::int64_t v) { return v >= -kMaxCoordinate && v + 1 <= kMaxCoordinate; };
  return within(static_cast<std::int64_t>(box.left) - p_.tx) &&
         within(static_cast<std::int64_t>(box.right) - p_.tx - 1) &&
         within(static_cast<std::int64_t>(box.top) - p_.ty) &&
         within(static_cast<std::int64_t>(box.bottom) - p_.ty - 1);
}

bool RadialFill::vector_exact(const IRect& box) const {
  // Distances below 2^26 in 16.16 (1024 pixels) keep the squared distance below 2^53; a radius of a
  // pixel or more then keeps the parameter (65536 × distance ÷ radius) below 2^31.
  constexpr std::int64_t kReach = std::int64_t{1} << 26;
  const auto near = [](std::int64_t v) { return v > -kReach && v < kReach; };
  const std::int64_t x0 = (static_cast<std::int64_t>(box.left) - p_.tx) * kOne + kOne / 2 - p_.cx;
  const std::int64_t x1 = (static_cast<std::int64_t>(box.right - 1) - p_.tx) * kOne + kOne / 2 - p_.cx;
  const std::int64_t y0 = (static_cast<std::int64_t>(box.top) - p_.ty) * kOne + kOne / 2 - p_.cy;
  const std::int64_t y1 = (static_cast<std::int64_t>(box.bottom - 1) - p_.ty) * kOne + kOne / 2 - p_.cy;
  return p_.r >= kOne && near(x0) && near(x1) && near(y0) && near(y1);
}

void RadialFill::fill(const IRect& box, Pixel* out, std::size_t stride) const {
  if (box.is_empty()) return;
  if (constant_) {
    for (std::int32_t y = 0; y < box.height(); ++y) {
      Pixel* row = out + static_cast<std::size_t>(y) * stride;
      std::fill(row, row + box.width(), *constant_);
    }
  } else if (vector_exact(box)) {
    HWY_DYNAMIC_DISPATCH(RadialRows)(p_, box, out, stride);
  } else {
    scalar_rows(p_, box, out, stride);
  }
}

}  // namespace tessaly::canvas::detail
#endif  // HWY_ONCE
