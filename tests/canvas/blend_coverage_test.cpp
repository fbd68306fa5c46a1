// How each blend mode treats partial coverage, on both compositing paths: Cairo's operators and the
// canvas's own per-pixel compositing. Most modes interpolate, d + (B(s, d) − d)·c; Plus adds the
// covered source, d + c·s, clamped.

#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/canvas.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::at;
using test::make_surface;
using test::near;
using test::Rgba;

// Premultiplied source and destination, chosen so that Plus clamps and every mode gives its own result.
constexpr Rgba kSrc{64, 128, 0, 160};
constexpr Rgba kDst{0, 96, 160, 192};

Pixel pixel_of(const Rgba& c) {
  return make_pixel(static_cast<std::uint8_t>(c.a), static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                    static_cast<std::uint8_t>(c.b));
}

// A constant colour as a pixel kernel: Cairo cannot draw it, so the draw goes through the canvas's
// own compositing with the same coverage as a colour draw.
class ConstantKernel final : public ShaderKernel {
 public:
  explicit ConstantKernel(Pixel p) : p_(p) {}
  void shade(const Matrix&, const IRect& region, Pixel* out, std::size_t stride) const override {
    for (std::int32_t y = 0; y < region.height(); ++y) {
      for (std::int32_t x = 0; x < region.width(); ++x) out[static_cast<std::size_t>(y) * stride + x] = p_;
    }
  }

 private:
  Pixel p_;
};

struct CoverageCase {
  const char* name;
  BlendMode mode;
  Rgba full;  // coverage 1
  Rgba half;  // coverage 0.5
};

class BlendCoverageTest : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(BlendCoverageTest, FollowsThePorterDuffCoverageRule) {
  const CoverageCase& c = GetParam();
  for (bool own_compositing : {false, true}) {
    SCOPED_TRACE(own_compositing ? "own compositing" : "Cairo operator");
    std::vector<Pixel> pixels(16 * 4, pixel_of(kDst));
    auto wrapped = Surface::wrap(pixels.data(), 16, 4, 16);
    ASSERT_TRUE(wrapped);
    Surface& s = *wrapped;
    Paint paint;
    paint.anti_alias = true;
    paint.blend_mode = c.mode;
    if (own_compositing) {
      paint.color = Color4f::white();
      paint.shader = Shader::kernel(std::make_shared<ConstantKernel>(pixel_of(kSrc)));
    } else {
      paint.color = Color4f::from_argb(pixel_to_argb(pixel_of(kSrc)));
    }
    // Pixels 0..9 fully covered, pixel 10 half, pixels 11.. not at all.
    s.canvas().draw_rect({0, 0, 10.5f, 4}, paint);
    EXPECT_TRUE(near(at(s, 5, 1), c.full, 1)) << "full coverage";
    EXPECT_TRUE(near(at(s, 10, 1), c.half, 1)) << "half coverage";
    EXPECT_EQ(at(s, 12, 1), kDst) << "no coverage";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BlendCoverageTest,
    ::testing::Values(CoverageCase{"Clear", BlendMode::Clear, {0, 0, 0, 0}, {0, 48, 80, 96}},
                      CoverageCase{"Src", BlendMode::Src, {64, 128, 0, 160}, {32, 112, 80, 176}},
                      CoverageCase{"Dst", BlendMode::Dst, kDst, kDst},
                      CoverageCase{"SrcOver", BlendMode::SrcOver, {64, 164, 60, 232}, {32, 130, 110, 212}},
                      CoverageCase{"DstOver", BlendMode::DstOver, {16, 128, 160, 232}, {8, 112, 160, 212}},
                      CoverageCase{"SrcIn", BlendMode::SrcIn, {48, 96, 0, 120}, {24, 96, 80, 156}},
                      CoverageCase{"DstIn", BlendMode::DstIn, {0, 60, 100, 120}, {0, 78, 130, 156}},
                      CoverageCase{"SrcOut", BlendMode::SrcOut, {16, 32, 0, 40}, {8, 64, 80, 116}},
                      CoverageCase{"DstOut", BlendMode::DstOut, {0, 36, 60, 72}, {0, 66, 110, 132}},
                      // The interpolated rule would give alpha 224 at half coverage.
                      CoverageCase{"Plus", BlendMode::Plus, {64, 224, 160, 255}, {32, 160, 160, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

// A bar of type Paint cuts the soft outline out of the frame (DstOut) and adds the frame back through
// the same soft outline (Plus): d·(1 − c) + c·frame gives the frame again at every coverage.
TEST(BlendCoverageTest, PaintBarUnderAMaskBlurRestoresTheFrame) {
  constexpr std::int32_t kSide = 32;
  std::vector<Pixel> px(static_cast<std::size_t>(kSide) * kSide);
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) {
      px[static_cast<std::size_t>(y) * kSide + x] =
          make_pixel(255, static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8), 200);
    }
  }
  const Image frame = Image::from_pixels(kSide, kSide, std::move(px));
  Surface s = make_surface(kSide, kSide);
  Canvas& c = s.canvas();
  c.draw_image(frame, 0, 0);

  const Rect bar{8, 8, 24, 24};
  Paint cut;
  cut.anti_alias = true;
  cut.blend_mode = BlendMode::DstOut;
  cut.mask_filter = MaskFilter::blur(3);
  c.draw_rect(bar, cut);
  Paint restore = cut;
  restore.blend_mode = BlendMode::Plus;
  restore.color = Color4f::white();
  restore.shader = Shader::image(frame, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest).value();
  c.draw_rect(bar, restore);

  int differing = 0;
  for (std::int32_t y = 0; y < kSide; ++y) {
    for (std::int32_t x = 0; x < kSide; ++x) {
      if (!near(at(s, x, y), test::rgba(frame.pixel(x, y)), 1)) {
        if (differing++ == 0) ADD_FAILURE() << "first at (" << x << ", " << y << "): " << test::to_string(at(s, x, y));
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace tessaly::canvas
