#pragma once

// Internal to the canvas library: the pixels of a padded radial gradient from its centre (radius 0 to r)
// worked out by our own code, bit for bit as Cairo's image backend works them out, so that a fill can
// take them as a picture instead of having Cairo shade every pixel of it.
//
// Cairo hands the gradient to pixman in 16.16 fixed point, with its stop colours as 16-bit values, and
// pixman finds each pixel centre's parameter with exact integer arithmetic and a double square root,
// then its colour with single-precision interpolation. The same steps, in the same order and precision,
// give the same bytes; outside the range where they stay exact (see `make`) the gradient is left to Cairo.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas::detail {

class RadialFill {
 public:
  // The gradient under a device transform that moves user space by (tx, ty) whole pixels; nullopt for one
  // Cairo treats another way (clear stops, a degenerate circle, a huge one of more than one colour) or that
  // is not radial.
  static std::optional<RadialFill> make(const GradientShader& g, std::int32_t tx, std::int32_t ty);

  // Whether every pixel of `box` (device pixels) is within the range where the arithmetic stays exact.
  bool covers(const IRect& box) const;
  // The premultiplied pixels of `box`, row by row `stride` pixels apart. `box` must be covered.
  void fill(const IRect& box, Pixel* out, std::size_t stride) const;
  // The one pixel of stops that are all the same, which every pixel takes; nullopt for any other.
  std::optional<Pixel> constant() const { return constant_; }

  // One interval between stops and its colour as a function of the parameter.
  struct Segment {
    std::int64_t left = 0;  // [left, right) in 16.16
    std::int64_t right = 0;
    float a_s = 0, a_b = 0, r_s = 0, r_b = 0, g_s = 0, g_b = 0, b_s = 0, b_b = 0;
  };
  // What the rows are worked out from.
  struct Params {
    std::int64_t cx = 0;  // centre in user space, 16.16
    std::int64_t cy = 0;
    double r = 0;       // the radius, 16.16
    double r2 = 0;      // its square, rounded as pixman rounds it
    double inv_r2 = 0;  // 65536 ÷ r2
    std::int32_t tx = 0;
    std::int32_t ty = 0;
    std::vector<std::int32_t> stop_x;  // 16.16, ascending
    std::vector<Segment> segments;     // stop_x.size() + 1: before the first stop, between, after the last
  };

 private:
  RadialFill() = default;
  // Whether `box` is where the vector form's doubles and 32-bit parameters hold pixman's values exactly.
  bool vector_exact(const IRect& box) const;

  Params p_;
  std::optional<Pixel> constant_;  // the one colour of stops that are all the same
};

}  // namespace tessaly::canvas::detail
