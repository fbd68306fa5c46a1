// A pixel kernel drawn through a shape is shaded only where the shape covers something, and gives the
// same pixels as the picture it reproduces drawn the same way.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/canvas.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::make_surface;

// Draws each case twice with the same path, clip and paint, once through a kernel that reads a
// gradient picture and once through that picture's own image shader, and requires equal pixels.
// The kernel also adds up the area it is asked to shade in a counter the test holds, and the
// second test puts a bound on that sum. kSize is the side of both picture and surface, so without
// a transform each surface pixel reads the picture pixel at its own position.
constexpr std::int32_t kSize = 256;

Image gradient() {
  std::vector<Pixel> px(static_cast<std::size_t>(kSize) * kSize);
  for (std::int32_t y = 0; y < kSize; ++y) {
    for (std::int32_t x = 0; x < kSize; ++x) {
      // The colour encodes the position, so a read from the wrong place shows: (3, 5) gives red 3,
      // green 5, blue 6. With kSize at 256 the casts to a byte lose nothing.
      px[static_cast<std::size_t>(y) * kSize + x] =
          make_pixel(255, static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y));
    }
  }
  return Image::from_pixels(kSize, kSize, std::move(px));
}

// The picture again, read at each local point, counting the pixels it shades.
class PictureKernel final : public ShaderKernel {
 public:
  PictureKernel(Image image, std::shared_ptr<std::atomic<std::int64_t>> shaded)
      : image_(std::move(image)), shaded_(std::move(shaded)) {}
  // `out` starts at the region's top left corner, not the surface's, and stride counts pixels: for
  // a region at left 10, top 20 with stride 30, pixel (12, 21) goes to index 1 * 30 + 2 = 32. The
  // count grows by the region's whole area, covered or not, and is atomic so that calls on several
  // threads can add to it.
  void shade(const Matrix& to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    for (std::int32_t y = region.top; y < region.bottom; ++y) {
      for (std::int32_t x = region.left; x < region.right; ++x) {
        // Sampled at the pixel's centre, then floored: x = 7 maps to 7.5 under the identity and
        // reads column 7. This and the clamp below match the Nearest filter and Clamp tiling of
        // the image shader it is compared with.
        const Point p = to_local.map({static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f});
        const auto px = std::clamp(static_cast<std::int32_t>(std::floor(p.x)), 0, kSize - 1);
        const auto py = std::clamp(static_cast<std::int32_t>(std::floor(p.y)), 0, kSize - 1);
        out[static_cast<std::size_t>(y - region.top) * stride + static_cast<std::size_t>(x - region.left)] =
            image_.pixels()[static_cast<std::size_t>(py) * kSize + static_cast<std::size_t>(px)];
      }
    }
    *shaded_ += static_cast<std::int64_t>(region.width()) * region.height();
  }

 private:
  Image image_;
  std::shared_ptr<std::atomic<std::int64_t>> shaded_;
};

class HalfMix final : public BlenderKernel {
 public:
  Float4 blend(Float4 src, Float4 dst) const override { return src * 0.5f + dst * 0.5f; }
};

// The defaults describe a plain opaque SrcOver fill, so a case names only what it changes.
// Designated initialisers must follow the order of these members.
struct PartsCase {
  std::string name;
  Path path;
  BlendMode mode = BlendMode::SrcOver;
  float alpha = 1;
  float mask_blur = 0;
  bool blender = false;
  std::optional<Rect> oval_clip = std::nullopt;
};

Path two_squares() {
  Path p;
  // The fractional edges here and below leave partly covered pixels: column 10 is half covered.
  p.add_rect({10.5f, 20, 40, 50});
  p.add_rect({200, 180.25f, 230, 210});
  return p;
}

std::vector<PartsCase> cases() {
  std::vector<PartsCase> out;
  out.push_back({.name = "squares far apart", .path = two_squares(), .mask_blur = 1});
  Path ovals;
  ovals.add_oval({5, 5, 60, 90});
  ovals.add_oval({66, 30, 120, 70});  // a gap narrower than a run's
  ovals.add_oval({150, 100.5f, 250, 250});
  out.push_back({.name = "ovals, translucent Src", .path = ovals, .mode = BlendMode::Src, .alpha = 0.5f});
  out.push_back({.name = "ovals under a mask blur", .path = ovals, .mask_blur = 4});
  out.push_back({.name = "squares with a blender", .path = two_squares(), .blender = true});
  Path inverse = two_squares();
  // The inverse fill covers all but the squares, so here the shape reaches the surface's edges.
  inverse.set_fill_type(FillType::InverseWinding);
  out.push_back({.name = "outside the squares", .path = inverse, .mode = BlendMode::DstOut});
  out.push_back({.name = "ovals in an oval clip", .path = ovals, .mask_blur = 2, .oval_clip = Rect{20, 20, 240, 200}});
  return out;
}

// Draws the case on a surface holding a dark picture, with `shader` as the source.
Surface draw_case(const PartsCase& c, const Shader& shader) {
  Surface surface = make_surface(kSize, kSize);
  // A translucent backdrop that isn't black makes modes and blenders that read the destination
  // show in the result.
  surface.canvas().clear({0.1f, 0.2f, 0.3f, 0.8f});
  Canvas& canvas = surface.canvas();
  canvas.save();
  if (c.oval_clip) {
    Path clip;
    clip.add_oval(*c.oval_clip);
    canvas.clip_path(clip, ClipOp::Intersect, true);
  }
  Paint paint;
  paint.anti_alias = true;
  paint.shader = shader;
  paint.blend_mode = c.mode;
  paint.color.a = c.alpha;
  if (c.mask_blur > 0) paint.mask_filter = MaskFilter::blur(c.mask_blur);
  if (c.blender) paint.blender = std::make_shared<HalfMix>();
  canvas.draw_path(c.path, paint);
  canvas.restore();
  return surface;
}

TEST(KernelPartsTest, AKernelThroughAShapeGivesThePixelsOfItsPicture) {
  const Image image = gradient();
  for (const PartsCase& c : cases()) {
    SCOPED_TRACE(c.name);
    auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
    Surface by_kernel = draw_case(c, Shader::kernel(std::make_shared<PictureKernel>(image, counted)));
    Surface by_picture = draw_case(c, *Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest));
    // Without this, a kernel that was never called could go unnoticed.
    ASSERT_GT(counted->load(), 0);
    std::int32_t differing = 0;
    for (std::int32_t y = 0; y < kSize; ++y) {
      // Counting gives one failure per case instead of up to 65,536.
      for (std::int32_t x = 0; x < kSize; ++x) differing += by_kernel.pixel(x, y) != by_picture.pixel(x, y) ? 1 : 0;
    }
    EXPECT_EQ(differing, 0);
  }
}

TEST(KernelPartsTest, ShapesFarApartAreShadedWithoutTheSpaceBetweenThem) {
  auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
  const PartsCase c{.name = "squares", .path = two_squares()};
  Surface surface = draw_case(c, Shader::kernel(std::make_shared<PictureKernel>(gradient(), counted)));
  // Two squares of about 30 × 30, grown by a band's rows and the anti-aliasing at most; their hull is
  // about 220 × 190.
  EXPECT_LE(counted->load(), 2 * 34 * 48);
  EXPECT_EQ(test::at(surface, 120, 120), test::at(surface, 0, 255));  // between them: untouched
}

}  // namespace
}  // namespace tessaly::canvas
