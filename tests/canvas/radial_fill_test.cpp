// Radial gradient fills worked out by the canvas itself give the very bytes Cairo gives for the same
// gradient, both as bare gradient pixels and blended onto a picture by a fill; and so do fills of a
// rectangle with a picture, whose wholly covered pixels the canvas blends itself.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/radial_fill.hpp"
#include "canvas/probe.hpp"
#include "canvas/surface.hpp"

namespace tessaly::canvas {
namespace {

using detail::CairoPatternPtr;
using detail::CairoPtr;
using detail::CairoSurfacePtr;
using detail::RadialFill;

// A random radial gradient of the kind glitch panels and similar fills use: a corner or point as centre,
// a radius of a few pixels or up to `max_radius`, two to six stops (repeated positions, stops short of
// the ends, translucent and clear colours among them unless `opaque`; all of one colour if `one_colour`).
Shader random_gradient(std::mt19937& rng, float max_centre, float max_radius, bool opaque = false,
                       bool one_colour = false) {
  std::uniform_real_distribution<float> unit(0, 1);
  const int stops = std::uniform_int_distribution<int>(2, 6)(rng);
  std::vector<Color4f> colors;
  std::vector<float> positions;
  float at = unit(rng) < 0.5f ? 0 : unit(rng) * 0.4f;
  for (int i = 0; i < stops; ++i) {
    const auto byte = [&] { return static_cast<std::uint32_t>(std::uniform_int_distribution<int>(0, 255)(rng)); };
    const std::uint32_t alpha = unit(rng) < 0.3f ? 255u : (unit(rng) < 0.2f ? 0u : byte());
    if (unit(rng) < 0.2f) {
      colors.push_back({unit(rng), unit(rng), unit(rng), opaque ? 1 : unit(rng)});  // not on the 1/255 grid
    } else {
      colors.push_back(Color4f::from_argb(((opaque ? 255u : alpha) << 24) | (byte() << 16) | (byte() << 8) | byte()));
    }
    if (one_colour) colors.back() = colors.front();
    positions.push_back(std::min(at, 1.0f));
    if (unit(rng) > 0.15f) at += unit(rng) * 0.5f;  // else the next stop repeats this position
  }
  const Point centre{unit(rng) * max_centre, unit(rng) * max_centre};
  const float radius = unit(rng) < 0.1f ? unit(rng) * 4 : 2 + unit(rng) * (max_radius - 2);
  return *Shader::radial_gradient(centre, radius, colors, positions);
}

std::vector<Pixel> noise(std::mt19937& rng, std::size_t n) {
  std::vector<Pixel> out(n);
  for (Pixel& p : out) {
    // Premultiplied: no colour above its alpha.
    const auto a = static_cast<std::uint8_t>(rng() % 256);
    const auto channel = [&] { return static_cast<std::uint8_t>(a == 0 ? 0 : rng() % (a + 1u)); };
    p = make_pixel(a, channel(), channel(), channel());
  }
  return out;
}

CairoSurfacePtr wrap(std::vector<Pixel>& pixels, int w, int h) {
  return CairoSurfacePtr(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                             CAIRO_FORMAT_ARGB32, w, h, w * 4));
}

// The gradient's pixels over a box of `w` × `h` at the origin, moved by (tx, ty), as Cairo paints them
// and as `fill` works them out: the same bytes.
void expect_cairos_pixels(const Shader& shader, const RadialFill& fill, int tx, int ty, int w, int h) {
  std::vector<Pixel> expected(static_cast<std::size_t>(w * h), 0);
  {
    CairoSurfacePtr surface = wrap(expected, w, h);
    CairoPtr cr(cairo_create(surface.get()));
    cairo_translate(cr.get(), tx, ty);
    const CairoPatternPtr pattern = detail::make_pattern(shader);
    cairo_set_source(cr.get(), pattern.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
    cairo_surface_flush(surface.get());
  }
  const IRect box{0, 0, w, h};
  ASSERT_TRUE(fill.covers(box));
  std::vector<Pixel> actual(static_cast<std::size_t>(w * h), 0);
  fill.fill(box, actual.data(), static_cast<std::size_t>(w));
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "pixel (" << i % w << ", " << i / w << ")";
  }
}

// Where the gradients lie: centres up to `max_centre` in user space, moved by `min_shift` to `max_shift`
// whole pixels onto the device.
struct Spread {
  const char* name;
  float max_centre;
  int min_shift, max_shift;
  float max_radius;
};

// Random gradients over a box wider than a vector, with a ragged end.
void expect_cairos_gradient_pixels(const Spread& spread) {
  SCOPED_TRACE(spread.name);
  constexpr int kW = 93, kH = 80;
  std::mt19937 rng(11);
  const auto shift = [&] {
    return spread.min_shift + static_cast<int>(rng() % static_cast<unsigned>(spread.max_shift - spread.min_shift + 1));
  };
  int made = 0;
  for (int round = 0; round < 400; ++round) {
    const Shader shader = random_gradient(rng, spread.max_centre, spread.max_radius);
    const int tx = shift(), ty = shift();
    const std::optional<RadialFill> fill = RadialFill::make(*shader.as_gradient(), tx, ty);
    if (!fill) continue;
    ++made;
    ASSERT_NO_FATAL_FAILURE(expect_cairos_pixels(shader, *fill, tx, ty, kW, kH)) << "round " << round;
  }
  // Most random gradients are drawn our way; the rest (clear stops, a tiny circle) by Cairo.
  EXPECT_GT(made, 300);
}

// On every instruction set the vector form is built for.
TEST(RadialFillTest, GivesCairosGradientPixels) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    test::ForcedTarget forced(target);
    // Near the centre the vector form works the pixels out; beyond 1024 pixels from it, or with circles
    // whose squared radius outgrows a double's whole numbers, the scalar form does.
    for (const Spread& spread : {Spread{"near", 120, -20, 20, 402}, Spread{"far and wide", 3000, -3000, -1000, 15000}})
      expect_cairos_gradient_pixels(spread);
  }
}

// Stops all of one colour (on the 1/255 grid and off it, opaque, translucent and nearly clear), about
// centres near and far and with radii up to well beyond Cairo's range: each pixel the colour Cairo gives.
TEST(RadialFillTest, OneColourGivesCairosPixelsWhereverTheCircleLies) {
  constexpr int kW = 93, kH = 80;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(0, 1);
  int made = 0;
  for (int round = 0; round < 200; ++round) {
    const Color4f one = round % 3 == 0 ? Color4f{unit(rng), unit(rng), unit(rng), unit(rng)}
                                       : Color4f::from_argb(static_cast<std::uint32_t>(rng()));
    const auto stops = static_cast<std::size_t>(2 + round % 3);
    std::vector<float> positions;
    for (std::size_t i = 0; i < stops; ++i) positions.push_back(static_cast<float>(i) / static_cast<float>(stops));
    const float far = round % 2 == 0 ? 100.0f : 40000.0f;
    const Point centre{(unit(rng) - 0.5f) * far, (unit(rng) - 0.5f) * far};
    const float radius = 1 + unit(rng) * (round % 2 == 0 ? 200.0f : 100000.0f);
    const Shader shader = *Shader::radial_gradient(centre, radius, std::vector<Color4f>(stops, one), positions);
    const int tx = static_cast<int>(rng() % 41) - 20, ty = static_cast<int>(rng() % 41) - 20;
    const std::optional<RadialFill> fill = RadialFill::make(*shader.as_gradient(), tx, ty);
    if (!fill) continue;
    ++made;
    ASSERT_NO_FATAL_FAILURE(expect_cairos_pixels(shader, *fill, tx, ty, kW, kH)) << "round " << round;
  }
  // Only clear colours are left to Cairo.
  EXPECT_GT(made, 180);
}

TEST(RadialFillTest, LeavesToCairoWhatItTreatsAnotherWay) {
  const std::vector<Color4f> two = {Color4f::from_argb(0xFF102030), Color4f::from_argb(0x80405060)};
  const std::vector<float> ends = {0, 1};
  struct Case {
    const char* name;
    Point centre;
    float radius;
    std::vector<Color4f> colors;
    bool made;
  } cases[] = {
      {"plain", {10, 10}, 50, two, true},
      {"one colour throughout", {10, 10}, 50, {two[0], two[0]}, true},
      {"one colour, beyond Cairo's range", {20000, 10}, 90000, {two[1], two[1]}, true},
      {"clear throughout", {10, 10}, 50, {Color4f::from_argb(0x00FF0000), Color4f::from_argb(0x0000FF00)}, false},
      {"no radius", {10, 10}, 0, two, false},
      {"centre beyond Cairo's range", {20000, 10}, 50, two, false},
      {"radius beyond Cairo's range", {10, 10}, 20000, two, false},
  };
  for (const Case& c : cases) {
    const Shader shader = *Shader::radial_gradient(c.centre, c.radius, c.colors, ends);
    EXPECT_EQ(RadialFill::make(*shader.as_gradient(), 0, 0).has_value(), c.made) << c.name;
  }
  const Shader linear = *Shader::linear_gradient({0, 0}, {10, 0}, two, ends);
  EXPECT_FALSE(RadialFill::make(*linear.as_gradient(), 0, 0).has_value());
  const Shader plain = *Shader::radial_gradient({10, 10}, 50, two, ends);
  const RadialFill fill = *RadialFill::make(*plain.as_gradient(), 0, 0);
  EXPECT_TRUE(fill.covers({-100, -100, 100, 100}));
  EXPECT_FALSE(fill.covers({0, 0, 20000, 10}));
}

// `rect` filled with `shader` over `background` (kW × kH) under a whole-pixel translation, directly or in a
// layer of its own, by Cairo with the shader's own pattern and by the canvas: the same bytes.
void expect_fill_as_cairos(const Shader& shader, Rect rect, bool anti_alias, float tx, float ty,
                           const std::vector<Pixel>& background, bool in_layer, int round) {
  constexpr int kW = 160, kH = 120;
  std::vector<Pixel> expected = background;
  {
    CairoSurfacePtr surface = wrap(expected, kW, kH);
    CairoPtr cr(cairo_create(surface.get()));
    if (in_layer) cairo_push_group(cr.get());
    cairo_translate(cr.get(), tx, ty);
    const CairoPatternPtr pattern = detail::make_pattern(shader);
    cairo_set_source(cr.get(), pattern.get());
    cairo_set_antialias(cr.get(), anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    // The corners as they are (a width in floats could round the far edge).
    cairo_move_to(cr.get(), rect.left, rect.top);
    cairo_line_to(cr.get(), rect.right, rect.top);
    cairo_line_to(cr.get(), rect.right, rect.bottom);
    cairo_line_to(cr.get(), rect.left, rect.bottom);
    cairo_close_path(cr.get());
    cairo_fill(cr.get());
    if (in_layer) {
      cairo_pop_group_to_source(cr.get());
      cairo_paint(cr.get());
    }
    cairo_surface_flush(surface.get());
  }
  std::vector<Pixel> actual = background;
  {
    Surface surface = *Surface::wrap(actual.data(), kW, kH, kW);
    Paint paint;
    paint.shader = shader;
    paint.anti_alias = anti_alias;
    const std::int32_t depth = surface.canvas().save_count();
    if (in_layer) surface.canvas().save_layer();
    surface.canvas().translate(tx, ty);
    surface.canvas().draw_rect(rect, paint);
    surface.canvas().restore_to_count(depth);
    surface.flush();
  }
  for (int i = 0; i < kW * kH; ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "round " << round << ", pixel (" << i % kW << ", " << i / kW << ")";
  }
}

// A random rectangle over and around a frame of 160 × 120, on whole pixels every fourth round.
Rect random_rect(std::mt19937& rng, int round) {
  std::uniform_real_distribution<float> coord(-20, 170);
  Rect rect{coord(rng), coord(rng), coord(rng), coord(rng)};
  if (round % 4 == 0)
    rect = {std::floor(rect.left), std::floor(rect.top), std::floor(rect.right), std::floor(rect.bottom)};
  return rect.sorted();
}

float random_shift(std::mt19937& rng) { return static_cast<float>(static_cast<int>(rng() % 21) - 10); }

// A random rectangle filled with `shader` over a random picture, smoothed but every third round, under a
// random whole-pixel translation: Cairo's bytes.
void expect_random_fill_as_cairos(std::mt19937& rng, const Shader& shader, bool in_layer, int round) {
  const std::vector<Pixel> background = noise(rng, 160 * 120);
  const Rect rect = random_rect(rng, round);
  const float tx = random_shift(rng), ty = random_shift(rng);
  expect_fill_as_cairos(shader, rect, round % 3 != 0, tx, ty, background, in_layer, round);
}

// Fills of random rectangles (whole and fractional, with and without anti-aliasing, under a whole-pixel
// translation, opaque or not, of one colour or more) over a random picture.
TEST(RadialFillTest, FillsBlendAsCairosGradientFills) {
  std::mt19937 rng(5);
  for (int round = 0; round < 600; ++round) {
    expect_random_fill_as_cairos(rng, random_gradient(rng, 150, 402, round % 2 == 1, round % 3 == 2), false, round);
    if (HasFatalFailure()) return;
  }
}

// The same with a translucent picture, moved by whole pixels, clear or with its edges going on beyond it,
// drawn directly or in a layer.
TEST(RadialFillTest, PictureFillsBlendAsCairosFills) {
  std::mt19937 rng(6);
  for (int round = 0; round < 300; ++round) {
    const int w = 1 + static_cast<int>(rng() % 180), h = 1 + static_cast<int>(rng() % 140);
    const Image picture = Image::from_pixels(w, h, noise(rng, static_cast<std::size_t>(w * h)));
    const TileMode tile = round % 2 == 0 ? TileMode::Decal : TileMode::Clamp;
    const float dx = random_shift(rng) * 3, dy = random_shift(rng) * 3;
    const Shader shader = *Shader::image(picture, tile, tile, FilterMode::Nearest, Matrix::translate(dx, dy));
    expect_random_fill_as_cairos(rng, shader, round % 5 == 4, round);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tessaly::canvas
