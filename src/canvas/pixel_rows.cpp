// The compositing rows, compiled once per instruction set (see pixel_rows.hpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/pixel_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <hwy/highway.h>

#include "canvas/blend.hpp"
#include "canvas/pixel_rows.hpp"
#include "canvas/pixel_vectors-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::HWY_NAMESPACE {

// `n` coverage bytes (at most one vector) as lanes.
HWY_INLINE VU load_coverage(DU du, const std::uint8_t* coverage, std::size_t n) {
  const hn::Rebind<std::uint8_t, DU> d8;
  if (n == hn::Lanes(du)) return hn::PromoteTo(du, hn::LoadU(d8, coverage));
  HWY_ALIGN std::uint8_t lanes[hn::MaxLanes(d8)] = {};
  for (std::size_t k = 0; k < n; ++k) lanes[k] = coverage[k];
  return hn::PromoteTo(du, hn::Load(d8, lanes));
}

// Where coverage is full `full()`, where it is none the old pixel, between them `partial()` of the coverage
// as 0 to 1. Each is worked out only where some lane takes it.
template <class Full, class Partial>
HWY_INLINE VU by_coverage(DF df, VU cov, VU old, Full full, Partial partial) {
  const DU du;
  const auto is_full = hn::Eq(cov, hn::Set(du, 255u));
  if (hn::AllTrue(du, is_full)) return full();
  const auto none = hn::Eq(cov, hn::Zero(du));
  if (hn::AllTrue(du, none)) return old;
  const DI di;
  const VF c = hn::Div(hn::ConvertTo(df, hn::BitCast(di, cov)), hn::Set(df, 255.0f));
  VU result = pack(df, partial(c));
  if (!hn::AllFalse(du, is_full)) result = hn::IfThenElse(is_full, full(), result);
  return hn::IfThenElse(none, old, result);
}

// An opaque colour whose channels are whole bytes (as every colour of the settings is) as a pixel; nullopt
// for any other. Within a ten-thousandth of a byte, far below what could move a lerp's rounding.
HWY_INLINE std::optional<Pixel> opaque_byte_colour(const Float4& c) {
  if (c.a != 1.0f) return std::nullopt;
  Pixel p = 0xFF000000u;
  for (const auto& [channel, shift] : {std::pair{c.r, 16}, std::pair{c.g, 8}, std::pair{c.b, 0}}) {
    const float v = channel * 255.0f;
    if (!(v >= 0.0f && v <= 255.0f)) return std::nullopt;
    const float whole = std::round(v);
    if (std::fabs(v - whole) > 1e-4f) return std::nullopt;
    p |= static_cast<Pixel>(whole) << shift;
  }
  return p;
}

template <BlendMode M>
void blend_row_of(const BlendRowArgs& a) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  const Rgba color = {hn::Set(df, a.color.r), hn::Set(df, a.color.g), hn::Set(df, a.color.b), hn::Set(df, a.color.a)};
  const VF src_scale = hn::Set(df, a.src_scale);
  const bool scaled = a.src_scale != 1.0f;
  // Source, and source over an opaque source, are the lerp (s × c + d × (255 − c)) ÷ 255 of each channel.
  // Its exact value is never a whole number and a half, and float error stays far below that gap, so whole
  // numbers rounded to the nearest give the float arithmetic's very pixels at a fraction of its work.
  constexpr bool kLerps = M == BlendMode::Src || M == BlendMode::SrcOver;
  const std::optional<Pixel> solid = kLerps && !a.src ? opaque_byte_colour(a.color) : std::nullopt;
  const VU low = hn::Set(du, 0x00FF00FFu);
  const VU solid_rb = hn::Set(du, solid.value_or(0) & 0x00FF00FFu),
           solid_ag = hn::Set(du, (solid.value_or(0) >> 8) & 0x00FF00FFu);
  for (std::size_t i = 0; i < a.n; i += lanes) {
    const std::size_t m = std::min(lanes, a.n - i);
    const VU old = load_first(du, a.dst + i, m);
    const VU cov = a.coverage ? load_coverage(du, a.coverage + i, m) : hn::Set(du, 255u);
    const VU src = a.src ? load_first(du, a.src + i, m) : hn::Zero(du);
    // The pixels stay as they are where nothing is covered, whatever the source, and under a source that
    // is clear everywhere drawn over them (the unpacked pixel packs back to itself).
    if ((a.coverage && hn::AllTrue(du, hn::Eq(cov, hn::Zero(du)))) ||
        (M == BlendMode::SrcOver && a.src && hn::AllTrue(du, hn::Eq(src, hn::Zero(du))))) {
      if (a.out != a.dst) store_first(du, old, a.out + i, m);
      continue;
    }
    if constexpr (kLerps) {
      if (solid) {
        store_first(du, formula::opaque_through_coverage(solid_rb, solid_ag, old, cov), a.out + i, m);
        continue;
      }
      if (a.src && !scaled &&
          (M == BlendMode::Src || hn::AllTrue(du, hn::Eq(hn::ShiftRight<24>(src), hn::Set(du, 255u))))) {
        store_first(du,
                    formula::opaque_through_coverage(hn::And(src, low), hn::And(hn::ShiftRight<8>(src), low), old, cov),
                    a.out + i, m);
        continue;
      }
    }
    const Rgba d = unpack(df, old);
    Rgba s = color;
    if (a.src) {
      s = unpack(df, src);
      if (scaled) s = s * src_scale;
    }
    const Rgba b = formula::blend<M>(s, d);
    const VU result = by_coverage(
        df, cov, old, [&] { return pack(df, b); },
        [&](VF c) {
          // Plus takes coverage as source alpha; the others blend the result with the old pixel.
          if constexpr (M == BlendMode::Plus) return formula::plus_through_coverage(s, d, c);
          return formula::through_coverage(d, b, c);
        });
    store_first(du, result, a.out + i, m);
  }
}

void BlendRow(BlendMode mode, const BlendRowArgs& a) {
  switch (mode) {
    case BlendMode::Clear:
      return blend_row_of<BlendMode::Clear>(a);
    case BlendMode::Src:
      return blend_row_of<BlendMode::Src>(a);
    case BlendMode::Dst:
      return blend_row_of<BlendMode::Dst>(a);
    case BlendMode::SrcOver:
      return blend_row_of<BlendMode::SrcOver>(a);
    case BlendMode::DstOver:
      return blend_row_of<BlendMode::DstOver>(a);
    case BlendMode::SrcIn:
      return blend_row_of<BlendMode::SrcIn>(a);
    case BlendMode::DstIn:
      return blend_row_of<BlendMode::DstIn>(a);
    case BlendMode::SrcOut:
      return blend_row_of<BlendMode::SrcOut>(a);
    case BlendMode::DstOut:
      return blend_row_of<BlendMode::DstOut>(a);
    case BlendMode::Plus:
      return blend_row_of<BlendMode::Plus>(a);
  }
}

void CoverRow(const std::uint8_t* coverage, const Pixel* dst, const Pixel* blended, Pixel* out, std::size_t n) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t i = 0; i < n; i += lanes) {
    const std::size_t m = std::min(lanes, n - i);
    const VU b = load_first(du, blended + i, m);
    const VU old = load_first(du, dst + i, m);
    const VU result = by_coverage(
        df, load_coverage(du, coverage + i, m), old, [&] { return b; },
        [&](VF c) { return formula::through_coverage(unpack(df, old), unpack(df, b), c); });
    store_first(du, result, out + i, m);
  }
}

// Cairo's source over, channel by channel: one channel a 16-bit lane.
void OverRow(const Pixel* src, Pixel* row, std::size_t n) {
#if HWY_TARGET == HWY_SCALAR
  // One lane holds no two channels: the scalar form, a channel at a time.
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t keep = 255 - (src[x] >> 24);
    Pixel out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      out |= canvas::formula::cairo_over_channel((src[x] >> shift) & 0xFF, (row[x] >> shift) & 0xFF, keep) << shift;
    }
    row[x] = out;
  }
#else
  const DU du;
  const hn::Repartition<std::uint16_t, DU> d16;
  const std::size_t lanes = hn::Lanes(du);
  const VU low = hn::Set(du, 0x00FF00FFu);
  for (std::size_t i = 0; i < n; i += lanes) {
    const std::size_t m = std::min(lanes, n - i);
    const VU s = load_first(du, src + i, m);
    const VU d = load_first(du, row + i, m);
    const VU keep = hn::Sub(hn::Set(du, 255u), hn::ShiftRight<24>(s));
    const auto k = hn::BitCast(d16, hn::Or(keep, hn::ShiftLeft<16>(keep)));
    // The red-blue and alpha-green pairs, each channel in a lane of its own.
    const auto over = [&](VU s_two, VU d_two) {
      return hn::BitCast(du, formula::cairo_over_channel(hn::BitCast(d16, s_two), hn::BitCast(d16, d_two), k));
    };
    const VU rb = over(hn::And(s, low), hn::And(d, low));
    const VU ag = over(hn::And(hn::ShiftRight<8>(s), low), hn::And(hn::ShiftRight<8>(d), low));
    store_first(du, hn::Or(rb, hn::ShiftLeft<8>(ag)), row + i, m);
  }
#endif
}

}  // namespace tessaly::canvas::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas {

HWY_EXPORT(BlendRow);
HWY_EXPORT(CoverRow);
HWY_EXPORT(OverRow);

void blend_row(BlendMode mode, const BlendRowArgs& row) { HWY_DYNAMIC_DISPATCH(BlendRow)(mode, row); }

void cover_row(const std::uint8_t* coverage, const Pixel* dst, const Pixel* blended, Pixel* out, std::size_t n) {
  if (!coverage) {
    if (out != blended) std::copy(blended, blended + n, out);
    return;
  }
  HWY_DYNAMIC_DISPATCH(CoverRow)(coverage, dst, blended, out, n);
}

void over_row(const Pixel* src, Pixel* row, std::size_t n) { HWY_DYNAMIC_DISPATCH(OverRow)(src, row, n); }

}  // namespace tessaly::canvas
#endif
