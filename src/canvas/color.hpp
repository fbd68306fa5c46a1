#pragma once

// Colours of the drawing layer. Pixels are 32-bit BGRA premultiplied (0xAARRGGBB as a native
// little-endian word, what Cairo's ARGB32 holds); paints carry unpremultiplied float colours.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessaly::canvas {

// A premultiplied pixel: alpha in bits 24-31, then red, green, blue.
using Pixel = std::uint32_t;

// Unpremultiplied colour, components 0..1.
struct Color4f {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 1;

  // From 0xAARRGGBB.
  static constexpr Color4f from_argb(std::uint32_t argb) {
    return {static_cast<float>((argb >> 16) & 0xFF) / 255.0f, static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(argb & 0xFF) / 255.0f, static_cast<float>(argb >> 24) / 255.0f};
  }
  static constexpr Color4f transparent() { return {0, 0, 0, 0}; }
  static constexpr Color4f black() { return {0, 0, 0, 1}; }
  static constexpr Color4f white() { return {1, 1, 1, 1}; }

  friend bool operator==(const Color4f&, const Color4f&) = default;
};

// A premultiplied colour in floats, the working form of kernels and blends.
struct Float4 {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;

  friend Float4 operator+(Float4 x, Float4 y) { return {x.r + y.r, x.g + y.g, x.b + y.b, x.a + y.a}; }
  friend Float4 operator-(Float4 x, Float4 y) { return {x.r - y.r, x.g - y.g, x.b - y.b, x.a - y.a}; }
  friend Float4 operator*(Float4 x, float s) { return {x.r * s, x.g * s, x.b * s, x.a * s}; }
  Float4& operator+=(Float4 y) { return *this = *this + y; }
};

inline constexpr std::uint8_t pixel_a(Pixel p) { return static_cast<std::uint8_t>(p >> 24); }
inline constexpr std::uint8_t pixel_r(Pixel p) { return static_cast<std::uint8_t>(p >> 16); }
inline constexpr std::uint8_t pixel_g(Pixel p) { return static_cast<std::uint8_t>(p >> 8); }
inline constexpr std::uint8_t pixel_b(Pixel p) { return static_cast<std::uint8_t>(p); }
inline constexpr Pixel make_pixel(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (static_cast<Pixel>(a) << 24) | (static_cast<Pixel>(r) << 16) | (static_cast<Pixel>(g) << 8) | b;
}

inline Float4 pixel_to_float4(Pixel p) {
  constexpr float k = 1.0f / 255.0f;
  return {static_cast<float>(pixel_r(p)) * k, static_cast<float>(pixel_g(p)) * k, static_cast<float>(pixel_b(p)) * k,
          static_cast<float>(pixel_a(p)) * k};
}

// Clamps each channel to 0..1 (a NaN becomes 0) and rounds to 8 bits.
inline std::uint8_t unit_to_byte(float v) {
  // Comparisons rather than fmin/fmax, which are library calls on the baseline instruction set.
  v = v > 0.0f ? v : 0.0f;
  v = v < 1.0f ? v : 1.0f;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}
inline Pixel float4_to_pixel(Float4 c) {
  return make_pixel(unit_to_byte(c.a), unit_to_byte(c.r), unit_to_byte(c.g), unit_to_byte(c.b));
}

inline Float4 premultiply(Color4f c) { return {c.r * c.a, c.g * c.a, c.b * c.a, c.a}; }
inline Pixel color_to_pixel(Color4f c) { return float4_to_pixel(premultiply(c)); }

// The unpremultiplied 0xAARRGGBB of a pixel (rounded), for probes and edges of the program.
std::uint32_t pixel_to_argb(Pixel p);
// The premultiplied pixel of an unpremultiplied 0xAARRGGBB.
Pixel argb_to_pixel(std::uint32_t argb);

// How a source is combined with what is already there. Each mode acts only where the drawn shape
// covers the destination, inside the clip: its coverage blends the result with the old pixel, except
// for Plus, which adds the source scaled by the coverage.
enum class BlendMode : std::uint8_t {
  Clear,
  Src,
  Dst,
  SrcOver,
  DstOver,
  SrcIn,
  DstIn,
  SrcOut,
  DstOut,
  Plus,
};

}  // namespace tessaly::canvas
