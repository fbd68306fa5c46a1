// The compositing rows, compiled once per instruction set (see pixel_rows.hpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/pixel_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>

#include <hwy/highway.h>

#include "canvas/pixel_rows.hpp"
#include "canvas/pixel_vectors-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::HWY_NAMESPACE {

HWY_INLINE Rgba scale(const Rgba& c, VF s) {
  return {hn::Mul(c.r, s), hn::Mul(c.g, s), hn::Mul(c.b, s), hn::Mul(c.a, s)};
}
HWY_INLINE Rgba add(const Rgba& x, const Rgba& y) {
  return {hn::Add(x.r, y.r), hn::Add(x.g, y.g), hn::Add(x.b, y.b), hn::Add(x.a, y.a)};
}
HWY_INLINE Rgba sub(const Rgba& x, const Rgba& y) {
  return {hn::Sub(x.r, y.r), hn::Sub(x.g, y.g), hn::Sub(x.b, y.b), hn::Sub(x.a, y.a)};
}
// std::min(v, 1): a NaN stays.
HWY_INLINE VF min_one(DF df, VF v) { return hn::IfThenElse(hn::Lt(hn::Set(df, 1.0f), v), hn::Set(df, 1.0f), v); }

// The blend of color.hpp, lane by lane.
template <BlendMode M>
HWY_INLINE Rgba blend(DF df, const Rgba& s, const Rgba& d) {
  const VF one = hn::Set(df, 1.0f);
  if constexpr (M == BlendMode::Clear) {
    return {hn::Zero(df), hn::Zero(df), hn::Zero(df), hn::Zero(df)};
  } else if constexpr (M == BlendMode::Src) {
    return s;
  } else if constexpr (M == BlendMode::Dst) {
    return d;
  } else if constexpr (M == BlendMode::SrcOver) {
    return add(s, scale(d, hn::Sub(one, s.a)));
  } else if constexpr (M == BlendMode::DstOver) {
    return add(d, scale(s, hn::Sub(one, d.a)));
  } else if constexpr (M == BlendMode::SrcIn) {
    return scale(s, d.a);
  } else if constexpr (M == BlendMode::DstIn) {
    return scale(d, s.a);
  } else if constexpr (M == BlendMode::SrcOut) {
    return scale(s, hn::Sub(one, d.a));
  } else if constexpr (M == BlendMode::DstOut) {
    return scale(d, hn::Sub(one, s.a));
  } else {
    static_assert(M == BlendMode::Plus);
    return {min_one(df, hn::Add(s.r, d.r)), min_one(df, hn::Add(s.g, d.g)), min_one(df, hn::Add(s.b, d.b)),
            min_one(df, hn::Add(s.a, d.a))};
  }
}

// `n` coverage bytes (at most one vector) as lanes.
HWY_INLINE VU load_coverage(DU du, const std::uint8_t* coverage, std::size_t n) {
  const hn::Rebind<std::uint8_t, DU> d8;
  if (n == hn::Lanes(du)) return hn::PromoteTo(du, hn::LoadU(d8, coverage));
  HWY_ALIGN std::uint8_t lanes[hn::MaxLanes(d8)] = {};
  for (std::size_t k = 0; k < n; ++k) lanes[k] = coverage[k];
  return hn::PromoteTo(du, hn::Load(d8, lanes));
}

// Where coverage is full the result, where it is none the old pixel, between them `partial()`.
template <class Partial>
HWY_INLINE VU through_coverage(DF df, VU cov, VU result, VU old, Partial partial) {
  const DU du;
  const auto full = hn::Eq(cov, hn::Set(du, 255u));
  if (hn::AllTrue(du, full)) return result;
  const auto none = hn::Eq(cov, hn::Zero(du));
  if (hn::AllTrue(du, none)) return old;
  const DI di;
  const VF c = hn::Div(hn::ConvertTo(df, hn::BitCast(di, cov)), hn::Set(df, 255.0f));
  return hn::IfThenElse(full, result, hn::IfThenElse(none, old, pack(df, partial(c))));
}

template <BlendMode M>
void blend_row_of(const BlendRowArgs& a) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  const Rgba color = {hn::Set(df, a.color.r), hn::Set(df, a.color.g), hn::Set(df, a.color.b), hn::Set(df, a.color.a)};
  const VF src_scale = hn::Set(df, a.src_scale);
  const bool scaled = a.src_scale != 1.0f;
  for (std::size_t i = 0; i < a.n; i += lanes) {
    const std::size_t m = std::min(lanes, a.n - i);
    const VU old = load_first(du, a.dst + i, m);
    const Rgba d = unpack(df, old);
    Rgba s = color;
    if (a.src) {
      s = unpack(df, load_first(du, a.src + i, m));
      if (scaled) s = scale(s, src_scale);
    }
    const Rgba b = blend<M>(df, s, d);
    VU result = pack(df, b);
    if (a.coverage) {
      result = through_coverage(df, load_coverage(du, a.coverage + i, m), result, old, [&](VF c) {
        // Plus takes coverage as source alpha; the others blend the result with the old pixel.
        if constexpr (M == BlendMode::Plus) return add(d, scale(s, c));
        return add(d, scale(sub(b, d), c));
      });
    }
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
    const VU result = through_coverage(df, load_coverage(du, coverage + i, m), b, old, [&](VF c) {
      const Rgba d = unpack(df, old);
      return add(d, scale(sub(unpack(df, b), d), c));
    });
    store_first(du, result, out + i, m);
  }
}

// Two channels of each pixel at a time in 16-bit lanes, as the scalar rule rounds them.
void OverRow(const Pixel* src, Pixel* row, std::size_t n) {
#if HWY_TARGET == HWY_SCALAR
  // One lane holds no two channels.
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t keep = 255 - (src[x] >> 24);
    Pixel out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const std::uint32_t t = ((row[x] >> shift) & 0xFF) * keep + 0x80;
      out |= std::min<std::uint32_t>(((src[x] >> shift) & 0xFF) + (((t >> 8) + t) >> 8), 255) << shift;
    }
    row[x] = out;
  }
#else
  const DU du;
  const hn::Repartition<std::uint16_t, DU> d16;
  const hn::Repartition<std::uint8_t, DU> d8;
  const std::size_t lanes = hn::Lanes(du);
  const VU low = hn::Set(du, 0x00FF00FFu);
  const auto half = hn::Set(d16, 0x80);
  for (std::size_t i = 0; i < n; i += lanes) {
    const std::size_t m = std::min(lanes, n - i);
    const VU s = load_first(du, src + i, m);
    const VU d = load_first(du, row + i, m);
    const VU keep = hn::Sub(hn::Set(du, 255u), hn::ShiftRight<24>(s));
    const auto k = hn::BitCast(d16, hn::Or(keep, hn::ShiftLeft<16>(keep)));
    const auto scaled = [&](VU two) {
      const auto t = hn::Add(hn::Mul(hn::BitCast(d16, two), k), half);
      return hn::BitCast(du, hn::ShiftRight<8>(hn::Add(t, hn::ShiftRight<8>(t))));
    };
    const VU rb = scaled(hn::And(d, low));
    const VU ag = scaled(hn::And(hn::ShiftRight<8>(d), low));
    const VU kept = hn::Or(rb, hn::ShiftLeft<8>(ag));
    const VU out = hn::BitCast(du, hn::SaturatedAdd(hn::BitCast(d8, s), hn::BitCast(d8, kept)));
    store_first(du, out, row + i, m);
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
