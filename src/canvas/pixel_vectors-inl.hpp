// The pixel kernels' parts in vector form, compiled once per instruction set: a source that includes
// hwy/foreach_target.h includes this file after it (no include guard of the usual kind: Highway's toggle
// lets each target's pass see it again).
//
// Every operation here is a plain IEEE operation in the order the scalar forms use (no fused
// multiply-add, no approximate reciprocal), so each instruction set gives the scalar form's bits, except
// where a function says otherwise.

#if defined(TESSALY_CANVAS_PIXEL_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TESSALY_CANVAS_PIXEL_VECTORS_INL_H_
#undef TESSALY_CANVAS_PIXEL_VECTORS_INL_H_
#else
#define TESSALY_CANVAS_PIXEL_VECTORS_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

#include "canvas/color.hpp"
#include "canvas/pixel_kernel.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;
using MF = hn::Mask<DF>;

// A premultiplied colour per lane (the vector Float4).
struct Rgba {
  VF r, g, b, a;
};

HWY_INLINE Rgba operator+(const Rgba& x, const Rgba& y) {
  return {hn::Add(x.r, y.r), hn::Add(x.g, y.g), hn::Add(x.b, y.b), hn::Add(x.a, y.a)};
}
HWY_INLINE Rgba operator-(const Rgba& x, const Rgba& y) {
  return {hn::Sub(x.r, y.r), hn::Sub(x.g, y.g), hn::Sub(x.b, y.b), hn::Sub(x.a, y.a)};
}
HWY_INLINE Rgba operator*(const Rgba& c, VF s) {
  return {hn::Mul(c.r, s), hn::Mul(c.g, s), hn::Mul(c.b, s), hn::Mul(c.a, s)};
}

// A colour in every lane.
HWY_INLINE Rgba broadcast(DF df, const Float4& c) {
  return {hn::Set(df, c.r), hn::Set(df, c.g), hn::Set(df, c.b), hn::Set(df, c.a)};
}

// The blend formulas in vector form (see canvas/blend.hpp for the scalar ones).
namespace formula {

template <class V>
HWY_INLINE V inverse(V v) {
  return hn::Sub(hn::Set(hn::DFromV<V>(), 1.0f), v);
}
// std::min(v, 1) lane by lane: a NaN stays.
HWY_INLINE VF min_one(VF v) {
  const VF one = hn::Set(DF(), 1.0f);
  return hn::IfThenElse(hn::Lt(one, v), one, v);
}
HWY_INLINE Rgba min_one(const Rgba& c) { return {min_one(c.r), min_one(c.g), min_one(c.b), min_one(c.a)}; }
HWY_INLINE Rgba transparent_like(const Rgba&) {
  const DF df;
  return {hn::Zero(df), hn::Zero(df), hn::Zero(df), hn::Zero(df)};
}
template <class V>
HWY_INLINE V splat(V, std::uint32_t k) {
  return hn::Set(hn::DFromV<V>(), static_cast<hn::TFromV<V>>(k));
}
template <int kBits, class V>
HWY_INLINE V shift_right(V x) {
  return hn::ShiftRight<kBits>(x);
}
template <int kBits, class V>
HWY_INLINE V shift_left(V x) {
  return hn::ShiftLeft<kBits>(x);
}
template <class V>
HWY_INLINE V min_255(V x) {
  return hn::Min(x, splat(x, 255u));
}

#include "canvas/blend_formulas-inl.hpp"  // IWYU pragma: export

}  // namespace formula

HWY_INLINE VF channel(DF df, VU p, int shift) {
  const DU du;
  const DI di;
  const VU byte = hn::And(hn::ShiftRightSame(p, shift), hn::Set(du, 0xFFu));
  return hn::Mul(hn::ConvertTo(df, hn::BitCast(di, byte)), hn::Set(df, 1.0f / 255.0f));
}

// pixel_to_float4 per lane.
HWY_INLINE Rgba unpack(DF df, VU p) {
  return {channel(df, p, 16), channel(df, p, 8), channel(df, p, 0), channel(df, p, 24)};
}

// unit_to_byte per lane: a NaN becomes 0, as the comparisons of the scalar form make it.
HWY_INLINE VU to_byte(DF df, VF v) {
  const DI di;
  const DU du;
  const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f);
  v = hn::IfThenElse(hn::Gt(v, zero), v, zero);
  v = hn::IfThenElse(hn::Lt(v, one), v, one);
  return hn::BitCast(du, hn::ConvertTo(di, hn::Add(hn::Mul(v, hn::Set(df, 255.0f)), hn::Set(df, 0.5f))));
}

// float4_to_pixel per lane.
HWY_INLINE VU pack(DF df, const Rgba& c) {
  return hn::Or(hn::Or(hn::ShiftLeft<24>(to_byte(df, c.a)), hn::ShiftLeft<16>(to_byte(df, c.r))),
                hn::Or(hn::ShiftLeft<8>(to_byte(df, c.g)), to_byte(df, c.b)));
}

HWY_INLINE VF fract(DF, VF x) { return hn::Sub(x, hn::Floor(x)); }

// The scalar clamp01: comparisons, so a NaN gives 0.
HWY_INLINE VF clamp01(DF df, VF x) {
  const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f);
  x = hn::IfThenElse(hn::Gt(x, zero), x, zero);
  return hn::IfThenElse(hn::Lt(x, one), x, one);
}

HWY_INLINE VF luminance(DF df, const Rgba& c) {
  return hn::Add(hn::Add(hn::Mul(hn::Set(df, 0.299f), c.r), hn::Mul(hn::Set(df, 0.587f), c.g)),
                 hn::Mul(hn::Set(df, 0.114f), c.b));
}

HWY_INLINE Rgba mix(DF, const Rgba& x, const Rgba& y, VF t) { return formula::mix(x, y, t); }

// sin() for the effects' hash fract(sin(a) · 43758.5453): the hash magnifies the sine's last bits 43758
// times, so every instruction set must compute the same ones. Mul and Add only (no fused form that some
// sets have and others lack): a Cody-Waite reduction by π in four parts (exact for |a| below about
// 200000, a frame's coordinates times the hash's factors) and an odd polynomial on [-π/2, π/2], within
// 4 ulp of sin there.
HWY_INLINE VF hash_sin(DF df, VF a) {
  const DI di;
  const VF q = hn::Round(hn::Mul(a, hn::Set(df, 0.318309886183790671538f)));
  VF r = hn::Sub(a, hn::Mul(q, hn::Set(df, 3.140625f)));
  r = hn::Sub(r, hn::Mul(q, hn::Set(df, 0.0009670257568359375f)));
  r = hn::Sub(r, hn::Mul(q, hn::Set(df, 6.2771141529083251953e-07f)));
  r = hn::Sub(r, hn::Mul(q, hn::Set(df, 1.2154201256553420762e-10f)));
  // An odd multiple of π flips the sign.
  const VI odd = hn::And(hn::ConvertTo(di, q), hn::Set(di, 1));
  r = hn::IfThenElse(hn::RebindMask(df, hn::Eq(odd, hn::Set(di, 1))), hn::Neg(r), r);
  const VF s = hn::Mul(r, r);
  VF u = hn::Set(df, 2.6083159809786593541503e-06f);
  u = hn::Add(hn::Mul(u, s), hn::Set(df, -0.0001981069071916863322258f));
  u = hn::Add(hn::Mul(u, s), hn::Set(df, 0.00833307858556509017944336f));
  u = hn::Add(hn::Mul(u, s), hn::Set(df, -0.166666597127914428710938f));
  return hn::Add(hn::Mul(s, hn::Mul(u, r)), r);
}

// fract(sin(a) · 43758.5453123).
HWY_INLINE VF hash(DF df, VF a) { return fract(df, hn::Mul(hash_sin(df, a), hn::Set(df, 43758.5453123f))); }

// The local point of device pixel centres (x + 0.5, y + 0.5), x a lane of `xs`, as Matrix::map computes it.
struct Points {
  VF x, y;
};
HWY_INLINE Points map_points(DF df, const Matrix& m, VI xs, float py) {
  const VF px = hn::Add(hn::ConvertTo(df, xs), hn::Set(df, 0.5f));
  const VF y = hn::Set(df, py);
  return {hn::Add(hn::Add(hn::Mul(hn::Set(df, m.sx), px), hn::Mul(hn::Set(df, m.kx), y)), hn::Set(df, m.tx)),
          hn::Add(hn::Add(hn::Mul(hn::Set(df, m.ky), px), hn::Mul(hn::Set(df, m.sy), y)), hn::Set(df, m.ty))};
}
// x = x0 + lane.
HWY_INLINE Points map_points(DF df, const Matrix& m, std::int32_t x0, float py) {
  return map_points(df, m, hn::Iota(DI(), x0), py);
}

// ChildSampler's index per lane: -1 where a Decal picture shows nothing.
HWY_INLINE VI tile_index(DF df, VF v, std::int32_t n, TileMode tile) {
  const DI di;
  VF f = hn::Floor(v);
  f = hn::IfThenElse(hn::Gt(f, hn::Set(df, -1.0e9f)), f, hn::Set(df, -1.0e9f));
  f = hn::IfThenElse(hn::Lt(f, hn::Set(df, 1.0e9f)), f, hn::Set(df, 1.0e9f));
  const VI i = hn::ConvertTo(di, f);
  const auto inside = hn::And(hn::Gt(i, hn::Set(di, -1)), hn::Lt(i, hn::Set(di, n)));
  if (hn::AllTrue(di, inside)) return i;
  switch (tile) {
    case TileMode::Clamp:
      return hn::Min(hn::Max(i, hn::Zero(di)), hn::Set(di, n - 1));
    case TileMode::Decal:
      return hn::IfThenElse(inside, i, hn::Set(di, -1));
    case TileMode::Repeat:
    case TileMode::Mirror:
      break;
  }
  // Rare: the scalar arithmetic lane by lane.
  HWY_ALIGN std::int32_t lanes[hn::MaxLanes(di)];
  hn::Store(i, di, lanes);
  for (std::size_t k = 0; k < hn::Lanes(di); ++k) {
    std::int32_t j = lanes[k];
    if (j >= 0 && j < n) continue;
    if (tile == TileMode::Repeat) {
      j %= n;
      lanes[k] = j < 0 ? j + n : j;
    } else {
      const std::int32_t period = 2 * n;
      j %= period;
      if (j < 0) j += period;
      lanes[k] = j < n ? j : period - 1 - j;
    }
  }
  return hn::Load(di, lanes);
}

// ChildSampler's pixel per lane (transparent where a Decal picture shows nothing).
HWY_INLINE VU sample(DF df, const ChildView& image, VF x, VF y) {
  const DI di;
  const DU du;
  if (!image.identity) {
    const Matrix& m = image.to_picture;
    const VF px = hn::Add(hn::Add(hn::Mul(hn::Set(df, m.sx), x), hn::Mul(hn::Set(df, m.kx), y)), hn::Set(df, m.tx));
    const VF py = hn::Add(hn::Add(hn::Mul(hn::Set(df, m.ky), x), hn::Mul(hn::Set(df, m.sy), y)), hn::Set(df, m.ty));
    x = px;
    y = py;
  }
  const VI ix = tile_index(df, x, image.width, image.tile_x);
  const VI iy = tile_index(df, y, image.height, image.tile_y);
  const auto valid = hn::And(hn::Gt(ix, hn::Set(di, -1)), hn::Gt(iy, hn::Set(di, -1)));
  const VI index = hn::IfThenElseZero(valid, hn::Add(hn::Mul(iy, hn::Set(di, image.width)), ix));
  return hn::IfThenElseZero(hn::RebindMask(du, valid), hn::GatherIndex(du, image.pixels, index));
}

// Stores the first `n` lanes (n at most one vector).
HWY_INLINE void store_first(DU du, VU v, Pixel* out, std::size_t n) {
  if (n == hn::Lanes(du)) {
    hn::StoreU(v, du, out);
    return;
  }
  HWY_ALIGN Pixel lanes[hn::MaxLanes(du)];
  hn::Store(v, du, lanes);
  for (std::size_t k = 0; k < n; ++k) out[k] = lanes[k];
}

// Loads `n` pixels (n at most one vector), zero beyond.
HWY_INLINE VU load_first(DU du, const Pixel* in, std::size_t n) {
  if (n == hn::Lanes(du)) return hn::LoadU(du, in);
  HWY_ALIGN Pixel lanes[hn::MaxLanes(du)] = {};
  for (std::size_t k = 0; k < n; ++k) lanes[k] = in[k];
  return hn::Load(du, lanes);
}

}  // namespace tessaly::canvas::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // TESSALY_CANVAS_PIXEL_VECTORS_INL_H_
