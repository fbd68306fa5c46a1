#pragma once

// What the censor painters' tests share: one font registry with the embedded fallback font, and a small
// frame: a surface holding the frame, the snapshot the painters read, one rectangular area and the step
// record that hands them to a painter.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/font_registry.hpp"
#include "canvas/path.hpp"
#include "canvas/probe.hpp"
#include "canvas/surface.hpp"
#include "censoring/effect_step.hpp"

namespace tessaly::censoring::test {

using canvas::test::at;
using canvas::test::near;
using canvas::test::Rgba;

inline const canvas::FontRegistry& test_fonts() {
  static const auto registry = canvas::FontRegistry::with_default_typeface();
  if (!registry) ADD_FAILURE() << registry.error().message();
  return *registry;
}

inline canvas::Image flat_image(std::int32_t w, std::int32_t h, std::uint32_t argb) {
  return canvas::Image::from_pixels(
      w, h, std::vector<canvas::Pixel>(static_cast<std::size_t>(w) * h, canvas::argb_to_pixel(argb)));
}

// `f(x, y)` gives each pixel's 0xAARRGGBB.
template <class F>
canvas::Image image_of(std::int32_t w, std::int32_t h, F&& f) {
  std::vector<canvas::Pixel> px(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) px[static_cast<std::size_t>(y) * w + x] = canvas::argb_to_pixel(f(x, y));
  }
  return canvas::Image::from_pixels(w, h, std::move(px));
}

struct Frame {
  canvas::Surface surface;
  canvas::Image image;
  canvas::Paint paint;
  canvas::Path outline;
  canvas::Rect bounds;

  // The surface starts as the image; the area is `area` (none: an empty outline).
  explicit Frame(canvas::Image picture, canvas::Rect area = {})
      : surface(canvas::test::make_surface(picture.width(), picture.height())),
        image(std::move(picture)),
        bounds(area) {
    surface.canvas().draw_image(image, 0, 0);
    if (!area.is_empty()) outline.add_rect(area);
    paint.anti_alias = true;
  }

  EffectStep step(config::CensorSelectionMode mode = config::CensorSelectionMode::Regular, float feather = 0,
                  float scale = 1) {
    if (feather > 0) paint.mask_filter = canvas::MaskFilter::blur(feather, false);
    return EffectStep{surface.canvas(), image, paint, mode, &outline, bounds, scale, feather};
  }
  Rgba at(std::int32_t x, std::int32_t y) { return canvas::test::at(surface, x, y); }
};

}  // namespace tessaly::censoring::test
