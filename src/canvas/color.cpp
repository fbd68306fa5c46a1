/*
 * Converts pixels between premultiplied and unpremultiplied form in integers, rounding each colour
 * channel to nearest.
 */
#include "canvas/color.hpp"

namespace tessaly::canvas {

std::uint32_t pixel_to_argb(Pixel p) {
  const std::uint32_t a = pixel_a(p);
  if (a == 0) return 0;
  // A channel above alpha would exceed 255 and spill into the next byte, hence the cap.
  auto un = [a](std::uint32_t c) { return std::min<std::uint32_t>((c * 255 + a / 2) / a, 255); };
  return (a << 24) | (un(pixel_r(p)) << 16) | (un(pixel_g(p)) << 8) | un(pixel_b(p));
}

Pixel argb_to_pixel(std::uint32_t argb) {
  const std::uint32_t a = argb >> 24;
  auto pm = [a](std::uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (pm((argb >> 16) & 0xFF) << 16) | (pm((argb >> 8) & 0xFF) << 8) | pm(argb & 0xFF);
}

}  // namespace tessaly::canvas
