// The blur's change-of-scale rows, compiled once per instruction set (see blur_rows.hpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/detail/blur_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>

#include <hwy/highway.h>

#include "canvas/detail/blur_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;

// The first `m` of `n`-lane values at `in`, zero beyond (m at most one vector).
template <class D, class T>
HWY_INLINE hn::Vec<D> load_some(D d, const T* in, std::size_t m) {
  if (m == hn::Lanes(d)) return hn::LoadU(d, in);
  HWY_ALIGN T lanes[hn::MaxLanes(d)] = {};
  std::copy(in, in + m, lanes);
  return hn::Load(d, lanes);
}

template <class D, class T>
HWY_INLINE void store_some(D d, hn::Vec<D> v, T* out, std::size_t m) {
  if (m == hn::Lanes(d)) {
    hn::StoreU(v, d, out);
    return;
  }
  HWY_ALIGN T lanes[hn::MaxLanes(d)];
  hn::Store(v, d, lanes);
  std::copy(lanes, lanes + m, out);
}

// Byte `shift / 8` of each pixel as a float 0..255.
HWY_INLINE VF byte_of(DF df, VU p, int shift) {
  const DU du;
  return hn::ConvertTo(df, hn::BitCast(DI(), hn::And(hn::ShiftRightSame(p, shift), hn::Set(du, 0xFFu))));
}

// a + (b − a) · t.
HWY_INLINE VF lerp(VF a, VF b, VF t) { return hn::Add(a, hn::Mul(hn::Sub(b, a), t)); }

// The blur's rounding of a channel value: v + 0.5 clamped to 0..255, truncated.
HWY_INLINE VI round_byte(DF df, VF v) {
  v = hn::Add(v, hn::Set(df, 0.5f));
  v = hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 255.0f));
  return hn::ConvertTo(DI(), v);
}

void SumByteRows(const std::uint8_t* const* rows, std::size_t count, std::size_t n, std::uint16_t* sums) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t lanes = hn::Lanes(d16);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    auto acc = hn::Zero(d16);
    for (std::size_t k = 0; k < count; ++k) acc = hn::Add(acc, hn::PromoteTo(d16, hn::LoadU(d8, rows[k] + i)));
    hn::StoreU(acc, d16, sums + i);
  }
  for (; i < n; ++i) {
    std::uint16_t acc = 0;
    for (std::size_t k = 0; k < count; ++k) acc = static_cast<std::uint16_t>(acc + rows[k][i]);
    sums[i] = acc;
  }
}

// Both taps' indices and the weight of lanes x.. x + m.
struct Tap {
  VI i0, i1;
  VF t;
};
HWY_INLINE Tap load_tap(DF df, const ScaleTaps& taps, std::size_t x, std::size_t m) {
  const DI di;
  return {load_some(di, taps.i0 + x, m), load_some(di, taps.i1 + x, m), load_some(df, taps.t + x, m)};
}

void WidenPixelRow(const Pixel* small, const ScaleTaps& taps, float* wide, std::size_t plane) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t x = 0; x < taps.n; x += lanes) {
    const std::size_t m = std::min(lanes, taps.n - x);
    const Tap tap = load_tap(df, taps, x, m);
    const VU p0 = hn::GatherIndex(du, small, tap.i0);
    const VU p1 = hn::GatherIndex(du, small, tap.i1);
    for (int c = 0; c < 4; ++c) {
      const VF v = lerp(byte_of(df, p0, 8 * c), byte_of(df, p1, 8 * c), tap.t);
      store_some(df, v, wide + static_cast<std::size_t>(c) * plane + x, m);
    }
  }
}

void WidenAlphaRow(const float* small, const ScaleTaps& taps, float* wide) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t x = 0; x < taps.n; x += lanes) {
    const std::size_t m = std::min(lanes, taps.n - x);
    const Tap tap = load_tap(df, taps, x, m);
    const VF v = lerp(hn::GatherIndex(df, small, tap.i0), hn::GatherIndex(df, small, tap.i1), tap.t);
    store_some(df, v, wide + x, m);
  }
}

void LerpPixelRow(const float* top, const float* bottom, std::size_t plane, float t, Pixel* out, std::size_t n) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  const VF tv = hn::Set(df, t);
  for (std::size_t x = 0; x < n; x += lanes) {
    const std::size_t m = std::min(lanes, n - x);
    VI ch[4];
    for (int c = 0; c < 4; ++c) {
      const std::size_t at = static_cast<std::size_t>(c) * plane + x;
      ch[c] = round_byte(df, lerp(load_some(df, top + at, m), load_some(df, bottom + at, m), tv));
    }
    // Rounding must not leave a colour above alpha.
    const VI a = ch[3];
    const VI p = hn::Or(hn::Or(hn::ShiftLeft<24>(a), hn::ShiftLeft<16>(hn::Min(ch[2], a))),
                        hn::Or(hn::ShiftLeft<8>(hn::Min(ch[1], a)), hn::Min(ch[0], a)));
    store_some(du, hn::BitCast(du, p), out + x, m);
  }
}

void LerpAlphaRow(const float* top, const float* bottom, float t, std::uint8_t* out, std::size_t n) {
  const DF df;
  const hn::Rebind<std::uint8_t, DI> d8;
  const std::size_t lanes = hn::Lanes(df);
  const VF tv = hn::Set(df, t);
  for (std::size_t x = 0; x < n; x += lanes) {
    const std::size_t m = std::min(lanes, n - x);
    const VI v = round_byte(df, lerp(load_some(df, top + x, m), load_some(df, bottom + x, m), tv));
    store_some(d8, hn::DemoteTo(d8, v), out + x, m);
  }
}

}  // namespace tessaly::canvas::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas::detail {

HWY_EXPORT(SumByteRows);
HWY_EXPORT(WidenPixelRow);
HWY_EXPORT(WidenAlphaRow);
HWY_EXPORT(LerpPixelRow);
HWY_EXPORT(LerpAlphaRow);

void sum_byte_rows(const std::uint8_t* const* rows, std::size_t count, std::size_t n, std::uint16_t* sums) {
  HWY_DYNAMIC_DISPATCH(SumByteRows)(rows, count, n, sums);
}

void widen_pixel_row(const Pixel* small, const ScaleTaps& taps, float* wide, std::size_t plane) {
  HWY_DYNAMIC_DISPATCH(WidenPixelRow)(small, taps, wide, plane);
}

void widen_alpha_row(const float* small, const ScaleTaps& taps, float* wide) {
  HWY_DYNAMIC_DISPATCH(WidenAlphaRow)(small, taps, wide);
}

void lerp_pixel_row(const float* top, const float* bottom, std::size_t plane, float t, Pixel* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LerpPixelRow)(top, bottom, plane, t, out, n);
}

void lerp_alpha_row(const float* top, const float* bottom, float t, std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LerpAlphaRow)(top, bottom, t, out, n);
}

}  // namespace tessaly::canvas::detail
#endif
