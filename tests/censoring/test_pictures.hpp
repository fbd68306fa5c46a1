#pragma once

// Pictures the effects' tests shade: every pixel differs, so a sample from the wrong pixel shows.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/image.hpp"

namespace tessaly::canvas::test {

// Premultiplied, every channel and the alpha varying, so a sample from the wrong pixel or a wrong mean
// shows.
inline Image textured_image(std::int32_t w, std::int32_t h) {
  std::vector<Pixel> px(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      const int a = 96 + (x * 7 + y * 3) % 160;
      px[static_cast<std::size_t>(y) * w + x] = make_pixel(
          static_cast<std::uint8_t>(a), static_cast<std::uint8_t>((x * 13 + y * 5) % (a + 1)),
          static_cast<std::uint8_t>((x * 3 + y * 11) % (a + 1)), static_cast<std::uint8_t>((x * y) % (a + 1)));
    }
  }
  return Image::from_pixels(w, h, std::move(px));
}

// Red is 4 × x and green 4 × y of the picture pixel, so every pixel differs.
inline Image coordinate_image(std::int32_t w, std::int32_t h) {
  std::vector<Pixel> px(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      px[static_cast<std::size_t>(y) * w + x] =
          make_pixel(255, static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 4), 0);
    }
  }
  return Image::from_pixels(w, h, std::move(px));
}

}  // namespace tessaly::canvas::test
