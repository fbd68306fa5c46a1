// How a colour meets a pixel: every blend formula of the canvas, each written once, from which both its
// scalar and its vector forms are made. No include guard, and no namespace of its own: it is included
// inside a namespace `formula` twice over, by canvas/blend.hpp for the scalar forms (a channel is a float,
// a pixel's channels a 32-bit word) and by canvas/pixel_vectors-inl.hpp for the vector forms, once per
// instruction set (a channel is a vector of floats, one lane a pixel). A template written outside an
// instruction set's pass could not call that set's operations, hence the text included rather than shared.
//
// The includer declares first, for its channel type V, colour type C (r, g, b, a of V) and word type U:
//   V inverse(V v)                 1 − v
//   C min_one(const C& c)          each channel min(v, 1), a NaN kept
//   C transparent_like(const C&)   all channels 0
//   U splat(U like, uint32 k)      k in every lane
//   U shift_right<k>(U x), U shift_left<k>(U x)   each lane shifted by k bits
//   U min_255(U x)                 each lane min(x, 255)
// and colours must add, subtract and scale by a channel (c * v). Each formula does its operations in the
// order written, each a plain IEEE or whole-number operation (the vector passes are compiled without fused
// multiply-adds), so every form gives the same bits.

// ---- Premultiplied colours in floats, 0 to 1 ----------------------------------------------------------------

// The Porter–Duff blend of source `s` with destination `d`.
template <BlendMode M, class C>
[[gnu::always_inline]] inline C blend(const C& s, const C& d) {
  if constexpr (M == BlendMode::Clear) {
    return transparent_like(s);
  } else if constexpr (M == BlendMode::Src) {
    return s;
  } else if constexpr (M == BlendMode::Dst) {
    return d;
  } else if constexpr (M == BlendMode::SrcOver) {
    return s + d * inverse(s.a);
  } else if constexpr (M == BlendMode::DstOver) {
    return d + s * inverse(d.a);
  } else if constexpr (M == BlendMode::SrcIn) {
    return s * d.a;
  } else if constexpr (M == BlendMode::DstIn) {
    return d * s.a;
  } else if constexpr (M == BlendMode::SrcOut) {
    return s * inverse(d.a);
  } else if constexpr (M == BlendMode::DstOut) {
    return d * inverse(s.a);
  } else {
    static_assert(M == BlendMode::Plus);
    return min_one(s + d);
  }
}

// A blend's result `b` through coverage `c` (0 to 1) over the old pixel `d`: d + (b − d) × c.
template <class C, class V>
[[gnu::always_inline]] inline C through_coverage(const C& d, const C& b, V c) {
  return d + (b - d) * c;
}

// Plus through coverage `c`: the coverage scales the source, d + s × c.
template <class C, class V>
[[gnu::always_inline]] inline C plus_through_coverage(const C& s, const C& d, V c) {
  return d + s * c;
}

// The shading language's mix: x × (1 − t) + y × t.
template <class T, class V>
[[gnu::always_inline]] inline T mix(const T& x, const T& y, V t) {
  return x * inverse(t) + y * t;
}

// An unpremultiplied colour over premultiplied `under`, as the cell effects lay their grid: the colour
// scaled by its alpha (its alpha too) plus what it leaves of the pixel, c × c.a + under × (1 − c.a).
template <class C>
[[gnu::always_inline]] inline C straight_over(const C& c, const C& under) {
  return c * c.a + under * inverse(c.a);
}

// ---- Premultiplied 8-bit channels in whole numbers ----------------------------------------------------------

// Two channels (bits 0–7 and 16–23 of each word) of an opaque source over those of `d` (or of any source
// under Src) through coverage `c` (0 to 255), each (s × c + d × (255 − c)) ÷ 255 rounded to the nearest:
// `s_rb` and `s_ag` are the source's red-blue and alpha-green pairs (`s & 0x00FF00FF`, `(s >> 8) & 0x00FF00FF`).
template <class U>
[[gnu::always_inline]] inline U opaque_through_coverage(U s_rb, U s_ag, U d, U c) {
  const U low = splat(d, 0x00FF00FFu), high = splat(d, 0xFF00FF00u), rounding = splat(d, 0x00800080u);
  const U ic = splat(d, 255u) - c;
  U rb = s_rb * c + (d & low) * ic + rounding;
  rb = shift_right<8>(rb + (shift_right<8>(rb) & low)) & low;
  U ag = s_ag * c + (shift_right<8>(d) & low) * ic + rounding;
  ag = (ag + (shift_right<8>(ag) & low)) & high;
  return rb | ag;
}

// x × a ÷ 255 for a channel x and a factor a (each 0 to 255), rounded to the nearest as Cairo's compositor
// rounds it: t = x × a + 128, then (t + t ÷ 256) ÷ 256. In lanes of 16 bits or more.
template <class U>
[[gnu::always_inline]] inline U cairo_mul_div_255(U x, U a) {
  const U t = x * a + splat(x, 0x80u);
  return shift_right<8>(t + shift_right<8>(t));
}

// One channel of source over as Cairo blends premultiplied pixels: s + d × keep ÷ 255 (keep is 255 − the
// source's alpha), rounded by cairo_mul_div_255 and saturating at 255.
template <class U>
[[gnu::always_inline]] inline U cairo_over_channel(U s, U d, U keep) {
  return min_255(s + cairo_mul_div_255(d, keep));
}

// Two channels (bits 0–7 and 16–23) times a (0 to 255) over 255, each rounded as Cairo's compositor rounds
// an opaque colour's coverage (halves down).
template <class U>
[[gnu::always_inline]] inline U cairo_mul_two(U x, U a) {
  const U low = splat(x, 0x00FF00FFu);
  const U t = (x & low) * a + splat(x, 0x007F007Fu);
  return shift_right<8>(t + (shift_right<8>(t) & low)) & low;
}

// Two channels added, each saturating at 255.
template <class U>
[[gnu::always_inline]] inline U cairo_add_two(U x, U y) {
  const U low = splat(x, 0x00FF00FFu);
  U t = x + y;
  t = t | (splat(x, 0x01000100u) - (shift_right<8>(t) & low));
  return t & low;
}

// An opaque pixel `s` over `d` through coverage a (0 to 255) as Cairo blends an opaque colour's fill or
// stroke: s × a + d × (255 − a), each product rounded on its own.
template <class U>
[[gnu::always_inline]] inline U cairo_opaque_through_coverage(U s, U a, U d) {
  const U ia = splat(a, 255u) - a;
  return cairo_add_two(cairo_mul_two(s, a), cairo_mul_two(d, ia)) |
         shift_left<8>(cairo_add_two(cairo_mul_two(shift_right<8>(s), a), cairo_mul_two(shift_right<8>(d), ia)));
}
