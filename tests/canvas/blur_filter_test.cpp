// Gaussian blur, mask filters and image filters.

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/blur.hpp"
#include "canvas/canvas.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::at;
using test::make_surface;
using test::near;
using test::Rgba;

// A blurred band keeps its mass and gains the Gaussian's variance, for the exact kernel and for the
// box passes alike.
TEST(GaussianBlurTest, BandKeepsMassAndGainsTheGaussianVariance) {
  constexpr std::int32_t n = 241, band = 21;
  for (float sigma : {1.0f, 1.5f, 3.0f, 6.0f, 12.5f}) {
    SCOPED_TRACE(sigma);
    std::vector<std::uint8_t> line(n, 0);
    for (std::int32_t x = n / 2 - band / 2; x <= n / 2 + band / 2; ++x) line[static_cast<std::size_t>(x)] = 255;
    gaussian_blur(line.data(), n, 1, n, sigma, 0, TileMode::Decal);
    double mass = 0, second = 0;
    for (std::int32_t x = 0; x < n; ++x) {
      mass += line[static_cast<std::size_t>(x)];
      second += line[static_cast<std::size_t>(x)] * std::pow(x - n / 2, 2);
    }
    EXPECT_NEAR(mass, 255.0 * band, 255.0 * band * 0.01);
    const double measured = std::sqrt(second / mass - (band * band - 1) / 12.0);
    EXPECT_NEAR(measured, sigma, sigma * 0.06 + 0.1);
    for (std::int32_t d = 1; d < 40; ++d) {
      ASSERT_EQ(line[static_cast<std::size_t>(n / 2 - d)], line[static_cast<std::size_t>(n / 2 + d)]) << d;
    }
  }
}

// Large blurs work at a reduced resolution; the whole still spreads like the Gaussian on both axes.
TEST(GaussianBlurTest, LargeSquareBlurSpreadsLikeTheGaussian) {
  constexpr std::int32_t n = 301, side = 21;
  for (float sigma : {7.0f, 13.0f, 29.0f}) {
    SCOPED_TRACE(sigma);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(n) * n, 0);
    for (std::int32_t y = n / 2 - side / 2; y <= n / 2 + side / 2; ++y) {
      for (std::int32_t x = n / 2 - side / 2; x <= n / 2 + side / 2; ++x)
        image[static_cast<std::size_t>(y) * n + x] = 255;
    }
    gaussian_blur(image.data(), n, n, n, sigma, sigma, TileMode::Decal);
    double mass = 0, sx = 0, sy = 0;
    for (std::int32_t y = 0; y < n; ++y) {
      for (std::int32_t x = 0; x < n; ++x) {
        const double v = image[static_cast<std::size_t>(y) * n + x];
        mass += v;
        sx += v * (x - n / 2) * (x - n / 2);
        sy += v * (y - n / 2) * (y - n / 2);
      }
    }
    EXPECT_NEAR(mass, 255.0 * side * side, 255.0 * side * side * 0.03);
    const double box = (side * side - 1) / 12.0;
    EXPECT_NEAR(std::sqrt(sx / mass - box), sigma, sigma * 0.06);
    EXPECT_NEAR(std::sqrt(sy / mass - box), sigma, sigma * 0.06);
  }
}

TEST(GaussianBlurTest, FlatPictureStaysFlatWhenClampedOrRepeated) {
  for (TileMode tile : {TileMode::Clamp, TileMode::Repeat, TileMode::Mirror}) {
    std::vector<Pixel> px(32 * 16, argb_to_pixel(0xFF336699));
    gaussian_blur(px.data(), 32, 16, 32, 5, 5, tile);
    for (Pixel p : px) ASSERT_EQ(p, argb_to_pixel(0xFF336699));
  }
  std::vector<Pixel> px(64 * 64, argb_to_pixel(0xFF336699));
  gaussian_blur(px.data(), 64, 64, 64, 3, 3, TileMode::Decal);
  EXPECT_LT(pixel_a(px[0]), 100) << "decal fades towards transparent edges";
  EXPECT_EQ(px[32 * 64 + 32], argb_to_pixel(0xFF336699)) << "far from the edges nothing changes";
}

TEST(GaussianBlurTest, NoSigmaLeavesPixelsAlone) {
  std::vector<Pixel> px = {argb_to_pixel(0xFFFF0000), argb_to_pixel(0xFF0000FF)};
  gaussian_blur(px.data(), 2, 1, 2, 0, std::nanf(""), TileMode::Decal);
  EXPECT_EQ(px[0], argb_to_pixel(0xFFFF0000));
  EXPECT_EQ(blur_reach(0), 0);
  EXPECT_GT(blur_reach(10), 20);
}

TEST(MaskFilterTest, BlurSoftensTheEdgeBothWays) {
  Surface s = make_surface();
  Paint p;
  p.color = Color4f::white();
  p.mask_filter = MaskFilter::blur(3);
  s.canvas().draw_rect({16, 16, 48, 48}, p);
  EXPECT_EQ(at(s, 32, 32).a, 255);
  EXPECT_NEAR(at(s, 16, 32).a, 140, 20) << "just inside the edge: a little over half";
  EXPECT_NEAR(at(s, 15, 32).a, 115, 20) << "just outside: a little under half";
  EXPECT_EQ(at(s, 2, 32).a, 0);
  EXPECT_EQ(at(s, 16, 32).a, at(s, 47, 32).a) << "symmetric";
}

TEST(MaskFilterTest, SigmaFollowsTheTransformUnlessTold) {
  auto edge = [](bool respect) {
    Surface s = make_surface();
    Paint p;
    p.color = Color4f::white();
    p.mask_filter = MaskFilter::blur(2, respect);
    s.canvas().scale(2, 2);
    s.canvas().draw_rect({8, 8, 24, 24}, p);
    return at(s, 12, 32).a;  // four pixels outside the scaled edge
  };
  EXPECT_GT(edge(true), edge(false));
  EXPECT_FALSE(MaskFilter::blur(0));
  EXPECT_FALSE(MaskFilter::blur(std::nanf("")));
}

// The inner-shadow shape: an inverse fill, blurred, inside a clip.
TEST(MaskFilterTest, BlurredInverseFillShadowsInwards) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  Path area;
  area.add_rect({8, 8, 56, 56});
  c.clip_path(area, ClipOp::Intersect, true);
  Path inner;
  inner.add_rect({16, 16, 48, 48});
  inner.set_fill_type(FillType::InverseWinding);
  Paint shadow;
  shadow.color = Color4f::black();
  shadow.anti_alias = true;
  shadow.mask_filter = MaskFilter::blur(2);
  c.draw_path(inner, shadow);
  EXPECT_EQ(at(s, 10, 32).a, 255) << "well outside the inner rect";
  EXPECT_EQ(at(s, 32, 32).a, 0) << "deep inside";
  const int rim = at(s, 17, 32).a;
  EXPECT_GT(rim, 40);
  EXPECT_LT(rim, 200);
  EXPECT_EQ(at(s, 4, 4).a, 0) << "clip";
}

Image half_black_half_white(std::int32_t w, std::int32_t h) {
  std::vector<Pixel> px(static_cast<std::size_t>(w) * h);
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x)
      px[static_cast<std::size_t>(y) * w + x] = argb_to_pixel(x < w / 2 ? 0xFF000000 : 0xFFFFFFFF);
  }
  return Image::from_pixels(w, h, std::move(px));
}

TEST(ImageFilterTest, BlurTileModeDecidesWhatLiesBeyondTheInput) {
  const Image image = half_black_half_white(64, 64);
  auto left_edge = [&](TileMode tile) {
    Surface s = make_surface();
    Paint p;
    p.blend_mode = BlendMode::Src;
    p.image_filter = ImageFilter::blur(4, 4, tile);
    s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
    return at(s, 0, 32);
  };
  EXPECT_EQ(left_edge(TileMode::Clamp), (Rgba{0, 0, 0, 255})) << "black continues";
  const Rgba repeat = left_edge(TileMode::Repeat);
  EXPECT_GT(repeat.r, 40) << "white wraps in from the right side";
  EXPECT_EQ(repeat.a, 255);
  EXPECT_LT(left_edge(TileMode::Decal).a, 200) << "transparency leaks in";
}

TEST(ImageFilterTest, BlurredDrawRespectsTheClip) {
  const Image image = half_black_half_white(64, 64);
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.clear({1, 0, 0, 1});
  Path circle;
  circle.add_circle(32, 32, 16);
  c.clip_path(circle, ClipOp::Intersect, true);
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.image_filter = ImageFilter::blur(3, 3, TileMode::Repeat);
  c.draw_image_rect(image, {0, 0, 64, 64}, {0, 0, 64, 64}, FilterMode::Nearest, &p);
  EXPECT_EQ(at(s, 2, 2), (Rgba{255, 0, 0, 255})) << "outside the clip";
  const Rgba mid = at(s, 32, 32);
  EXPECT_GT(mid.r, 60);
  EXPECT_LT(mid.r, 200);
  EXPECT_EQ(mid.r, mid.g) << "grey across the blurred boundary";
}

TEST(ImageFilterTest, ColorMatrixAfterBlurMakesGrey) {
  const ColorMatrix gray = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                            0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};
  std::vector<Pixel> red(16 * 16, argb_to_pixel(0xFFFF0000));
  const Image image = Image::from_pixels(16, 16, std::move(red));
  Surface s = make_surface(16, 16);
  Paint p;
  p.image_filter = ImageFilter::color_matrix(gray, ImageFilter::blur(2, 2, TileMode::Repeat));
  s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
  EXPECT_TRUE(near(at(s, 8, 8), {54, 54, 54, 255}, 1));
}

TEST(ImageFilterTest, ColorMatrixKeepsAlphaAndWorksUnpremultiplied) {
  const ColorMatrix gray = {0.21f, 0.72f, 0.0722f, 0, 0, 0.21f, 0.72f, 0.0722f, 0, 0,
                            0.21f, 0.72f, 0.0722f, 0, 0, 0,     0,     0,       1, 0};
  const Image image = Image::from_pixels(1, 1, {argb_to_pixel(0x80FF0000)});
  Surface s = make_surface(1, 1);
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.image_filter = ImageFilter::color_matrix(gray);
  s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &p);
  EXPECT_TRUE(near(at(s, 0, 0), {27, 27, 27, 128}, 1));
}

TEST(ImageFilterTest, ImageSourceCropsScalesAndBlurs) {
  // The triangle censor's seed picture: a region of the frame moved to the origin, then blurred.
  std::vector<Pixel> px(32 * 32, argb_to_pixel(0xFF000000));
  for (std::int32_t y = 8; y < 16; ++y) {
    for (std::int32_t x = 8; x < 16; ++x) px[static_cast<std::size_t>(y) * 32 + x] = argb_to_pixel(0xFFFFFFFF);
  }
  const Image frame = Image::from_pixels(32, 32, std::move(px));
  Surface aux = make_surface(8, 8);
  Paint p;
  p.image_filter = ImageFilter::image(frame, {8, 8, 16, 16}, {0, 0, 8, 8}, FilterMode::Nearest);
  ASSERT_TRUE(p.image_filter);
  aux.canvas().draw_paint(p);
  EXPECT_EQ(at(aux, 0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(aux, 7, 7), (Rgba{255, 255, 255, 255}));
  Surface blurred = make_surface(8, 8);
  Paint q;
  q.image_filter = ImageFilter::blur(1, 1, TileMode::Clamp,
                                     ImageFilter::image(frame, {4, 4, 12, 12}, {0, 0, 8, 8}, FilterMode::Nearest));
  blurred.canvas().draw_paint(q);
  EXPECT_EQ(at(blurred, 0, 0).r, 0);
  EXPECT_EQ(at(blurred, 7, 7).r, 255);
  EXPECT_GT(at(blurred, 4, 6).r, 0);
  EXPECT_LT(at(blurred, 4, 6).r, 255);
  EXPECT_FALSE(ImageFilter::image(Image(), {0, 0, 1, 1}, {0, 0, 1, 1}, FilterMode::Nearest));
  EXPECT_FALSE(ImageFilter::blur(-1, 1, TileMode::Clamp));
}

}  // namespace
}  // namespace tessaly::canvas
