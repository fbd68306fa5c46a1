// Shrunk pictures resampled by the canvas itself give the very bytes Cairo gives for the same picture
// under its smooth filter, both as bare pixels and drawn onto a picture through a clip.

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/scaled_picture.hpp"
#include "canvas/probe.hpp"
#include "canvas/surface.hpp"

namespace tessaly::canvas {
namespace {

using detail::CairoPatternPtr;
using detail::CairoPtr;
using detail::CairoSurfacePtr;
using detail::ScaledPicture;

constexpr int kScaledW = 160, kScaledH = 120;

std::vector<Pixel> scaled_noise(std::mt19937& rng, std::size_t n) {
  std::vector<Pixel> out(n);
  for (Pixel& p : out) {
    // Premultiplied, opaque in places as a sticker is.
    const auto a = static_cast<std::uint8_t>(rng() % 3 == 0 ? 255 : rng() % 256);
    const auto channel = [&] { return static_cast<std::uint8_t>(a == 0 ? 0 : rng() % (a + 1u)); };
    p = make_pixel(a, channel(), channel(), channel());
  }
  return out;
}

CairoSurfacePtr scaled_cairo_surface(std::vector<Pixel>& pixels) {
  return CairoSurfacePtr(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                             CAIRO_FORMAT_ARGB32, kScaledW, kScaledH, kScaledW * 4));
}

// A picture drawn into `dst` (whole pixels) through `clip`, as draw_image_rect draws it.
struct ScaledDraw {
  Image picture;
  IRect dst;
  IRect clip;

  Shader shader() const {
    const Rect src = picture.bounds().to_rect();
    const Rect d = dst.to_rect();
    const Matrix local = Matrix::translate(d.left, d.top) *
                         Matrix::scale(d.width() / src.width(), d.height() / src.height()) *
                         Matrix::translate(-src.left, -src.top);
    return *Shader::image(picture, TileMode::Clamp, TileMode::Clamp, FilterMode::Cubic, local);
  }
  // What Cairo samples: the clip within the destination and the target.
  std::optional<IRect> area() const {
    const std::optional<IRect> a = dst.intersect(clip);
    return a ? a->intersect({0, 0, kScaledW, kScaledH}) : std::nullopt;
  }
  // The draw as Cairo makes it with the picture's own pattern, onto `pixels`.
  void by_cairo(std::vector<Pixel>& pixels, cairo_operator_t op) const {
    CairoSurfacePtr surface = scaled_cairo_surface(pixels);
    CairoPtr cr(cairo_create(surface.get()));
    for (const IRect& r : {clip, dst}) {
      cairo_rectangle(cr.get(), r.left, r.top, r.width(), r.height());
      cairo_clip(cr.get());
    }
    const CairoPatternPtr pattern = detail::make_pattern(shader());
    cairo_set_source(cr.get(), pattern.get());
    cairo_set_operator(cr.get(), op);
    cairo_paint(cr.get());
    cairo_surface_flush(surface.get());
  }
};

// Pictures of several shapes shrunk by 3/4 down to a twentieth (past the filter's widest) or enlarged a
// little, each axis on its own, to destinations that reach past the target's edges, through clips inside
// and across them.
ScaledDraw random_scaled_draw(std::mt19937& rng) {
  static const std::vector<std::pair<int, int>> sizes = {{256, 256}, {97, 203}, {31, 17}, {300, 200}};
  const auto [pw, ph] = sizes[rng() % sizes.size()];
  std::uniform_real_distribution<double> spread(0.04, 1.1);
  // Now and then exactly a half or three quarters, where Cairo's choice of filter turns.
  const auto scale = [&] {
    const unsigned pick = rng() % 8;
    return pick == 0 ? 0.5 : pick == 1 ? 0.75 : spread(rng);
  };
  const double sx = scale();
  const double sy = rng() % 2 == 0 ? sx : scale();
  const int dw = std::max(1, static_cast<int>(pw * sx)), dh = std::max(1, static_cast<int>(ph * sy));
  const auto place = [&](int size, int room) {
    return static_cast<int>(rng() % static_cast<unsigned>(room + size)) - size / 2;
  };
  const IRect dst = IRect::from_xywh(place(dw, kScaledW), place(dh, kScaledH), dw, dh);
  IRect clip{0, 0, kScaledW, kScaledH};
  if (rng() % 2 == 0) {
    const int l = place(40, kScaledW), t = place(40, kScaledH);
    clip = {l, t, l + 1 + static_cast<int>(rng() % 90), t + 1 + static_cast<int>(rng() % 70)};
  }
  return {Image::from_pixels(pw, ph, scaled_noise(rng, static_cast<std::size_t>(pw) * ph)), dst, clip};
}

// On every instruction set the vector form is built for.
TEST(ScaledPictureTest, GivesCairosResampledPixels) {
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    test::ForcedTarget forced(target);
    std::mt19937 rng(3);
    int made = 0, drawn = 0;
    for (int round = 0; round < 120; ++round) {
      const ScaledDraw draw = random_scaled_draw(rng);
      const std::optional<IRect> area = draw.area();
      if (!area || area->is_empty()) continue;
      ++drawn;
      const Shader shader = draw.shader();
      const std::optional<ScaledPicture> scaled =
          ScaledPicture::make(*shader.as_image(), detail::to_cairo(*shader.as_image()->local_matrix.invert()), *area);
      if (!scaled) continue;
      ++made;
      std::vector<Pixel> expected(kScaledW * kScaledH, 0);
      draw.by_cairo(expected, CAIRO_OPERATOR_SOURCE);
      const auto w = static_cast<std::size_t>(area->width());
      std::vector<Pixel> actual(w * static_cast<std::size_t>(area->height()), 0);
      scaled->fill(actual.data(), w);
      for (int y = area->top; y < area->bottom; ++y) {
        for (int x = area->left; x < area->right; ++x) {
          ASSERT_EQ(actual[static_cast<std::size_t>(y - area->top) * w + static_cast<std::size_t>(x - area->left)],
                    expected[static_cast<std::size_t>(y) * kScaledW + static_cast<std::size_t>(x)])
              << "round " << round << ", pixel (" << x << ", " << y << ")";
        }
      }
    }
    // Most draws shrink by more than 3/4, which is ours; the rest Cairo samples bilinearly.
    EXPECT_GT(made, drawn / 2);
  }
}

TEST(ScaledPictureTest, LeavesToCairoWhatItSamplesAnotherWay) {
  const Image picture = Image::from_pixels(256, 256, std::vector<Pixel>(256u * 256u, make_pixel(255, 30, 200, 90)));
  const IRect whole{0, 0, 400, 400};
  struct Case {
    const char* name;
    Matrix local;
    TileMode tile;
    FilterMode filter;
    bool made;
  } cases[] = {
      {"shrunk to 180 pixels", Matrix::translate(10, 20) * Matrix::scale(180.0f / 256, 180.0f / 256), TileMode::Clamp,
       FilterMode::Cubic, true},
      {"shrunk on one axis only", Matrix::translate(10, 20) * Matrix::scale(0.3f, 1.5f), TileMode::Clamp,
       FilterMode::Cubic, true},
      {"enlarged", Matrix::translate(10, 20) * Matrix::scale(1.5f, 1.5f), TileMode::Clamp, FilterMode::Cubic, false},
      {"shrunk by 3/4 or less", Matrix::translate(10, 20) * Matrix::scale(0.8f, 0.8f), TileMode::Clamp,
       FilterMode::Cubic, false},
      {"halved on whole pixels", Matrix::translate(10, 20) * Matrix::scale(0.5f, 0.5f), TileMode::Clamp,
       FilterMode::Cubic, false},
      {"halved between pixels", Matrix::translate(10.25f, 20) * Matrix::scale(0.5f, 0.5f), TileMode::Clamp,
       FilterMode::Cubic, true},
      {"turned", Matrix::translate(200, 20) * Matrix::rotate_deg(30) * Matrix::scale(0.3f, 0.3f), TileMode::Clamp,
       FilterMode::Cubic, false},
      {"tiled", Matrix::scale(0.3f, 0.3f), TileMode::Repeat, FilterMode::Cubic, false},
      {"linear filter", Matrix::scale(0.3f, 0.3f), TileMode::Clamp, FilterMode::Linear, false},
  };
  for (const Case& c : cases) {
    const Shader shader = *Shader::image(picture, c.tile, c.tile, c.filter, c.local);
    const ImageShader& image = *shader.as_image();
    EXPECT_EQ(ScaledPicture::make(image, detail::to_cairo(*image.local_matrix.invert()), whole).has_value(), c.made)
        << c.name;
  }
}

// Pictures drawn by the canvas (over a picture, through a clip, drawn over or cut out) against the same
// draws made by Cairo with the picture's own pattern.
TEST(ScaledPictureTest, DrawsBlendAsCairosDraws) {
  std::mt19937 rng(8);
  for (int round = 0; round < 150; ++round) {
    const ScaledDraw draw = random_scaled_draw(rng);
    const bool cut_out = round % 3 == 0;
    const std::vector<Pixel> background = scaled_noise(rng, kScaledW * kScaledH);
    std::vector<Pixel> expected = background;
    draw.by_cairo(expected, cut_out ? CAIRO_OPERATOR_DEST_OUT : CAIRO_OPERATOR_OVER);
    std::vector<Pixel> actual = background;
    {
      Surface surface = *Surface::wrap(actual.data(), kScaledW, kScaledH, kScaledW);
      Paint paint;
      paint.blend_mode = cut_out ? BlendMode::DstOut : BlendMode::SrcOver;
      surface.canvas().clip_rect(draw.clip.to_rect());
      surface.canvas().draw_image_rect(draw.picture, draw.picture.bounds().to_rect(), draw.dst.to_rect(),
                                       FilterMode::Cubic, &paint);
      surface.flush();
    }
    for (int i = 0; i < kScaledW * kScaledH; ++i) {
      ASSERT_EQ(actual[i], expected[i]) << "round " << round << ", pixel (" << i % kScaledW << ", " << i / kScaledW
                                        << ")";
    }
  }
}

}  // namespace
}  // namespace tessaly::canvas
