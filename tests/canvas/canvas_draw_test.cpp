// Pixel probes of the canvas: blend modes, clips, layers, strokes, gradients and picture shaders.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/canvas.hpp"
#include "canvas/detail/cairo_draw.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/font_registry.hpp"
#include "canvas/surface.hpp"
#include "core/log.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::at;
using test::make_surface;
using test::near;
using test::Rgba;

constexpr Color4f kHalfBlue{0, 0, 1, 0.5f};   // premultiplied (0, 0, 128, 128)
constexpr Color4f kHalfGreen{0, 1, 0, 0.5f};  // premultiplied (0, 128, 0, 128)
// These are the bytes a clear with kHalfBlue leaves: 0.5 × 255 is 127.5, stored as 128. The probe
// outside the shape is held to them with no tolerance, so a change to kHalfBlue has to be matched
// here.
constexpr Rgba kDst{0, 0, 128, 128};

struct BlendCase {
  const char* name;
  BlendMode mode;
  Rgba expected;  // half green drawn over half blue, full coverage
};

// The blend cases come from the Modes suite below. Each one runs the whole test body once, and its
// name field becomes the test's suffix, so names must be unique and made of letters, digits or
// underscores.
class BlendModeTest : public ::testing::TestWithParam<BlendCase> {};

// Every mode acts only where the shape covers, scaled by the coverage, and leaves the rest alone.
// "In" modes are the ones that go wrong when a library applies them to the whole clip.
TEST_P(BlendModeTest, BlendsUnderTheShapeOnly) {
  const BlendCase& c = GetParam();
  // The same half green arrives once as a plain colour and once through a picture, and both must
  // give the same numbers. A mode handled correctly for one kind of source only fails under the
  // trace of the other.
  for (bool via_shader : {false, true}) {
    SCOPED_TRACE(via_shader ? "picture shader source" : "colour source");
    Surface s = make_surface();
    s.canvas().clear(kHalfBlue);
    Paint paint;
    paint.anti_alias = true;
    paint.blend_mode = c.mode;
    if (via_shader) {
      // The picture is as large as the drawn rectangle's reach or larger, so every covered pixel
      // reads a real picture pixel and neither the tile mode nor the filter can affect the result.
      std::vector<Pixel> px(64 * 64, color_to_pixel(kHalfGreen));
      paint.shader = Shader::image(Image::from_pixels(64, 64, std::move(px)), TileMode::Clamp, TileMode::Clamp,
                                   FilterMode::Nearest)
                         .value();
      // The picture already carries the half alpha. An opaque paint keeps it from being scaled a
      // second time, which would leave a quarter instead of a half.
      paint.color = Color4f::white();
    } else {
      paint.color = kHalfGreen;
    }
    // The right edge at 10.5 cuts pixel column 10 in half, so one draw gives all three probes: x =
    // 5 fully covered, x = 10 half covered, x = 20 untouched.
    s.canvas().draw_rect({0, 0, 10.5f, 64}, paint);
    EXPECT_TRUE(near(at(s, 5, 5), c.expected, 2));
    // Coverage interpolates between the old pixel and the blended one, so at one half the result
    // is their mean. For SrcIn that is green (0 + 64) / 2 = 32, blue (128 + 0) / 2 = 64 and alpha
    // (128 + 64) / 2 = 96. An engine that scales the source by the coverage before blending gives
    // different numbers for Src and SrcIn.
    const Rgba half{(kDst.r + c.expected.r) / 2, (kDst.g + c.expected.g) / 2, (kDst.b + c.expected.b) / 2,
                    (kDst.a + c.expected.a) / 2};
    EXPECT_TRUE(near(at(s, 10, 5), half, 3)) << "half-covered edge pixel";
    EXPECT_TRUE(near(at(s, 20, 5), kDst, 0)) << "outside the shape";
  }
}

// The expected values follow from both alphas being one half. SrcOver keeps half of the blue, 128
// → 64, and its alpha is 0.5 + 0.5 × 0.5 = 0.75, or 191. DstOut halves the blue and its alpha to
// 64, SrcIn halves the green to 64, and Plus adds the alphas, 128 + 128, and stops at 255.
INSTANTIATE_TEST_SUITE_P(Modes, BlendModeTest,
                         ::testing::Values(BlendCase{"Src", BlendMode::Src, {0, 128, 0, 128}},
                                           BlendCase{"SrcOver", BlendMode::SrcOver, {0, 128, 64, 191}},
                                           BlendCase{"DstOver", BlendMode::DstOver, {0, 64, 128, 191}},
                                           BlendCase{"DstOut", BlendMode::DstOut, {0, 0, 64, 64}},
                                           BlendCase{"SrcIn", BlendMode::SrcIn, {0, 64, 0, 64}},
                                           BlendCase{"Plus", BlendMode::Plus, {0, 128, 128, 255}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CanvasTest, ClearAndDrawColorCoverTheClip) {
  Surface s = make_surface(8, 8);
  s.canvas().clear({1, 0, 0, 1});
  EXPECT_EQ(at(s, 7, 7), (Rgba{255, 0, 0, 255}));
  // Clearing has to replace the pixels. Were the transparent colour blended over them instead, the
  // red from the first clear would stay.
  s.canvas().clear(Color4f::transparent());
  EXPECT_EQ(at(s, 3, 3), (Rgba{0, 0, 0, 0}));
}

// The clip's edges are half-open: 16 to 48 takes in pixels 16 to 47. The probes sit on both sides
// of each boundary, so an error of one pixel shows.
TEST(CanvasTest, ClipRectIntersectKeepsDrawingInside) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.save();
  // The clip is set after the save, so the restore takes it away again. The red drawn afterwards
  // reaches (0, 0) for that reason alone.
  c.clip_rect({16, 16, 48, 48});
  c.draw_color({1, 1, 1, 1});
  c.restore();
  EXPECT_EQ(at(s, 16, 16), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(s, 47, 47), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(s, 15, 20), (Rgba{}));
  EXPECT_EQ(at(s, 48, 20), (Rgba{}));
  // After the restore the clip is gone.
  c.draw_color({1, 0, 0, 1}, BlendMode::Src);
  EXPECT_EQ(at(s, 0, 0), (Rgba{255, 0, 0, 255}));
}

// The clip ends at 20.5, so column 20 is half inside and white drawn through it comes out with
// alpha near 0.5 × 255. The tolerance of 3 leaves room for rounding of the coverage.
TEST(CanvasTest, AntiAliasedClipBlendsItsEdge) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.clip_rect({0, 0, 20.5f, 64}, ClipOp::Intersect, true);
  c.draw_color({1, 1, 1, 1});
  EXPECT_EQ(at(s, 19, 5).a, 255);
  EXPECT_NEAR(at(s, 20, 5).a, 128, 3);
  EXPECT_EQ(at(s, 21, 5).a, 0);
}

TEST(CanvasTest, DifferenceClipCutsOutOverlappingShapes) {
  // Two overlapping circles: a cut-out by the even-odd rule alone would let their overlap through.
  Surface s = make_surface();
  Canvas& c = s.canvas();
  Path holes;
  // The centres are 16 apart and each radius is 12, so the circles share the strip from x = 28 to
  // x = 36. The probe at x = 32 lies in both, where an even-odd count of two would read as outside
  // the holes.
  holes.add_circle(24, 32, 12).add_circle(40, 32, 12);
  c.clip_path(holes, ClipOp::Difference, true);
  c.draw_color({1, 1, 1, 1});
  EXPECT_EQ(at(s, 24, 32).a, 0);
  EXPECT_EQ(at(s, 32, 32).a, 0) << "the overlap stays cut out";
  EXPECT_EQ(at(s, 40, 32).a, 0);
  EXPECT_EQ(at(s, 2, 2).a, 255);
  EXPECT_EQ(at(s, 32, 60).a, 255);
  // The anti-aliased rim is partly kept.
  const int rim = at(s, 24, 20).a;
  // The first circle's top touches y = 20 and has fallen to only about 20.04 at x = 25. Pixel (24,
  // 20) is therefore nearly all cut out, with a sliver left, and its alpha is small but must not
  // be zero.
  EXPECT_GT(rim, 0);
  EXPECT_LT(rim, 255);
}

TEST(CanvasTest, IntersectWithAnInverseFillKeepsTheOutside) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  Path p;
  p.add_rect({16, 16, 48, 48});
  // The inverse fill turns the rectangle inside out, so intersecting with it leaves the same
  // region as a Difference clip with the plain rectangle would.
  p.set_fill_type(FillType::InverseWinding);
  c.clip_path(p, ClipOp::Intersect);
  c.draw_color({1, 1, 1, 1});
  EXPECT_EQ(at(s, 32, 32).a, 0);
  EXPECT_EQ(at(s, 8, 32).a, 255);
}

TEST(CanvasTest, TransformsMoveAndTurnDrawing) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  Paint white;
  white.color = Color4f::white();
  c.save();
  // The order matters: moving first and turning second makes the turn happen about (32, 32). The
  // bar then covers x from 30 to 34 and y from 32 to 52, which holds (32, 45) and misses (45, 32).
  c.translate(32, 32);
  c.rotate(90);
  // A bar along +x becomes a bar along +y after the quarter turn.
  c.draw_rect({0, -2, 20, 2}, white);
  c.restore();
  EXPECT_EQ(at(s, 32, 45).a, 255);
  EXPECT_EQ(at(s, 45, 32).a, 0);
  // The restore has to bring back the matrix as well as the clip, with nothing left over from the
  // translate and the rotate.
  EXPECT_EQ(c.total_matrix(), Matrix::identity());
}

TEST(CanvasTest, LayerBlendsWithItsPaintAlphaOnRestore) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.clear(Color4f::white());
  Paint half;
  half.color = {1, 1, 1, 0.5f};
  // The paint is kept for the restore, where its alpha scales the whole layer once. Red at one
  // half over white gives 255 for red and 255 × 0.5, or about 128, for green and blue.
  c.save_layer(std::nullopt, &half);
  Paint red;
  red.color = {1, 0, 0, 1};
  c.draw_rect({0, 0, 32, 64}, red);
  // Inside the layer nothing has reached the surface yet.
  EXPECT_EQ(at(s, 10, 10), (Rgba{255, 255, 255, 255}));
  c.restore();
  EXPECT_TRUE(near(at(s, 10, 10), {255, 128, 128, 255}, 2));
  // The rectangle covers x below 32, so the layer is empty here. Compositing empty pixels with
  // SrcOver must leave the white exactly as it was.
  EXPECT_EQ(at(s, 40, 10), (Rgba{255, 255, 255, 255}));
}

// A draw_color fills everything it can reach, so the layer's bounds are the one thing that stops
// the green from arriving at (20, 20).
TEST(CanvasTest, LayerBoundsLimitWhatTheLayerShows) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.save_layer(Rect{0, 0, 16, 16});
  c.draw_color({0, 1, 0, 1});
  c.restore();
  EXPECT_EQ(at(s, 8, 8), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(s, 20, 20), (Rgba{}));
}

// The feathered-effect pattern: a layer holding the soft outline's coverage, the effect drawn into it
// with SrcIn, the layer drawn over the frame.
TEST(CanvasTest, SrcInInsideALayerKeepsTheOutlineCoverage) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.clear({0, 0, 1, 1});
  // The layer starts empty, and SrcIn depends on that. Drawn straight onto the opaque blue frame,
  // the effect would find full coverage everywhere and turn the whole surface red.
  c.save_layer();
  Paint coverage;
  coverage.blend_mode = BlendMode::Src;
  coverage.anti_alias = true;
  c.draw_rect({16, 16, 48, 48}, coverage);
  Paint effect;
  effect.blend_mode = BlendMode::SrcIn;
  effect.color = {1, 0, 0, 1};
  // The paint covers the whole layer, but SrcIn multiplies it by the alpha already there: 1 inside
  // the rectangle gives red, 0 outside gives nothing. The restore then lays the result over the
  // blue, which shows through where the layer is empty.
  c.draw_paint(effect);
  c.restore();
  EXPECT_EQ(at(s, 32, 32), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(s, 4, 4), (Rgba{0, 0, 255, 255}));
}

// A layer whose own paint is SrcIn: what the layer holds appears only where the one beneath it has
// coverage.
TEST(CanvasTest, SrcInLayerPaintMasksByTheLayerBeneath) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.save_layer();
  Paint shape;
  shape.blend_mode = BlendMode::Src;
  c.draw_rect({0, 0, 32, 64}, shape);
  Paint src_in;
  src_in.blend_mode = BlendMode::SrcIn;
  // SrcIn takes effect when this inner layer is restored, with the outer layer as its destination.
  // The first restore masks the green by the black shape, and the second puts the masked result on
  // the surface. The inner bounds end at y = 32, so the shape below that is not touched by the
  // masking.
  c.save_layer(Rect{0, 0, 64, 32}, &src_in);
  c.draw_color({0, 1, 0, 1});
  c.restore();
  c.restore();
  EXPECT_EQ(at(s, 10, 10), (Rgba{0, 255, 0, 255})) << "inside both";
  EXPECT_EQ(at(s, 10, 50), (Rgba{0, 0, 0, 255})) << "outside the inner layer's bounds: the outline stays";
  EXPECT_EQ(at(s, 50, 10), (Rgba{})) << "outside the outline";
}

// Takes the source's green and alpha, the destination's red and blue.
class GreenFromSource final : public BlenderKernel {
 public:
  // The two inputs go to different channels, so swapped arguments or a fallback to an ordinary
  // blend mode would show in the result.
  Float4 blend(Float4 s, Float4 d) const override { return {d.r, s.g, d.b, s.a}; }
};

// Red and blue must come from the surface, 0.2 × 255 = 51 and 0.6 × 255 = 153, and green from the
// white layer, 255. Both alphas are 1, so premultiplied and plain colour values are the same here.
TEST(CanvasTest, LayerWithABlenderUsesIt) {
  Surface s = make_surface(8, 8);
  Canvas& c = s.canvas();
  c.clear({0.2f, 0.4f, 0.6f, 1});
  Paint layer_paint;
  layer_paint.blender = std::make_shared<GreenFromSource>();
  c.save_layer(std::nullopt, &layer_paint);
  c.draw_color({1, 1, 1, 1});
  c.restore();
  EXPECT_TRUE(near(at(s, 3, 3), {51, 255, 153, 255}, 1));
}

TEST(CanvasTest, RestoreWithoutSaveDoesNothingAndRestoreToCountUnwinds) {
  Surface s = make_surface(8, 8);
  Canvas& c = s.canvas();
  // There is no matching save, so the call must leave the count at 0 rather than bring it below.
  c.restore();
  EXPECT_EQ(c.save_count(), 0);
  // The returned value is the count from before this save, 0 here. Handing it to restore_to_count
  // therefore undoes this save too, along with the layer and the save opened after it.
  const auto depth = c.save();
  c.translate(3, 3);
  c.save_layer();
  c.save();
  // A layer counts as one level just like a plain save, so save, save_layer and save make three.
  EXPECT_EQ(c.save_count(), 3);
  c.restore_to_count(depth);
  EXPECT_EQ(c.save_count(), 0);
  EXPECT_EQ(c.total_matrix(), Matrix::identity());
}

// A pen 4 wide reaches 2 to each side of the outline, so the left edge at x = 16 is drawn from 14
// to 18. Pixels 15 and 17 are inside that band; 12 and 32 are outside it.
TEST(CanvasTest, StrokeDrawsTheOutlineOnly) {
  Surface s = make_surface();
  Paint stroke;
  stroke.style = PaintStyle::Stroke;
  stroke.stroke_width = 4;
  stroke.color = Color4f::white();
  s.canvas().draw_rect({16, 16, 48, 48}, stroke);
  EXPECT_EQ(at(s, 15, 32).a, 255);  // half the pen outside the edge
  EXPECT_EQ(at(s, 17, 32).a, 255);  // half inside
  EXPECT_EQ(at(s, 32, 32).a, 0);
  EXPECT_EQ(at(s, 12, 32).a, 0);
}

// The stroke's inner half lies over the fill, from x = 16 to x = 18. Drawn as two separate draws,
// pixel 17 would reach 0.5 + 0.5 × 0.5 = 0.75, about 191, instead of 128, so fill and stroke have
// to be joined into one coverage first.
TEST(CanvasTest, StrokeAndFillCoversOnceEvenWhenTranslucent) {
  Surface s = make_surface();
  Paint p;
  p.style = PaintStyle::StrokeAndFill;
  p.stroke_width = 4;
  p.color = {1, 1, 1, 0.5f};
  s.canvas().draw_rect({16, 16, 48, 48}, p);
  EXPECT_NEAR(at(s, 32, 32).a, 128, 1);
  EXPECT_NEAR(at(s, 17, 32).a, 128, 1) << "stroke over fill is not blended twice";
  EXPECT_NEAR(at(s, 15, 32).a, 128, 1);
}

// An inverse fill has no outer edge of its own; the clip supplies it. The three probes lie inside
// the path, between the path and the clip, and beyond the clip.
TEST(CanvasTest, InverseFillPaintsOutsideThePathWithinTheClip) {
  Surface s = make_surface();
  Canvas& c = s.canvas();
  c.clip_rect({8, 8, 56, 56});
  Path p;
  p.add_rect({24, 24, 40, 40});
  p.set_fill_type(FillType::InverseWinding);
  Paint white;
  white.color = Color4f::white();
  c.draw_path(p, white);
  EXPECT_EQ(at(s, 32, 32).a, 0);
  EXPECT_EQ(at(s, 12, 12).a, 255);
  EXPECT_EQ(at(s, 4, 4).a, 0) << "outside the clip";
}

// Colours are taken at pixel centres, so the ends are not quite pure. Pixel 0 lies at 0.5 / 64 =
// 0.008, giving red 253 and blue 2; pixel 32 lies at 32.5 / 64 = 0.508, giving about 126 and 129.
TEST(CanvasTest, LinearGradientRunsBetweenItsPoints) {
  Surface s = make_surface(64, 4);
  const std::array<Color4f, 2> colors = {Color4f{1, 0, 0, 1}, Color4f{0, 0, 1, 1}};
  Paint p;
  p.shader = Shader::linear_gradient({0, 0}, {64, 0}, colors, {}).value();
  ASSERT_TRUE(p.shader);
  s.canvas().draw_paint(p);
  EXPECT_TRUE(near(at(s, 0, 1), {253, 0, 2, 255}, 3));
  EXPECT_TRUE(near(at(s, 63, 1), {2, 0, 253, 255}, 3));
  EXPECT_TRUE(near(at(s, 32, 1), {126, 0, 129, 255}, 3));
}

TEST(CanvasTest, LinearGradientStopPositionsAndClampBeyondTheEnds) {
  Surface s = make_surface(64, 4);
  const std::array<Color4f, 3> colors = {Color4f{1, 0, 0, 1}, Color4f{0, 1, 0, 1}, Color4f{0, 0, 1, 1}};
  const std::array<float, 3> positions = {0.0f, 0.25f, 1.0f};
  Paint p;
  p.shader = Shader::linear_gradient({16, 0}, {48, 0}, colors, positions).value();
  s.canvas().draw_paint(p);
  EXPECT_TRUE(near(at(s, 2, 1), {255, 0, 0, 255}, 1)) << "before the start: first colour";
  // The gradient is 32 long, so the stop at 0.25 falls at x = 16 + 8 = 24. The pixel's centre at
  // 24.5 is already 2% of the way to blue, about green 250 and blue 5, which the tolerance of 10
  // allows for.
  EXPECT_TRUE(near(at(s, 24, 1), {0, 255, 0, 255}, 10)) << "a quarter along: second colour";
  EXPECT_TRUE(near(at(s, 60, 1), {0, 0, 255, 255}, 1)) << "after the end: last colour";
}

TEST(CanvasTest, GradientFactoriesRejectBadStops) {
  const std::array<Color4f, 2> colors = {Color4f{1, 0, 0, 1}, Color4f{0, 0, 1, 1}};
  const std::array<float, 1> one = {0.5f};
  // A factory that wrongly accepts its input yields the text "made", so the comparison fails with
  // a readable message instead of reading an error that is not there.
  auto reason = [](const Result<Shader, GeneralError>& made) {
    return made ? std::string("made") : made.error().message();
  };
  EXPECT_EQ(reason(Shader::linear_gradient({0, 0}, {1, 0}, std::span<const Color4f>(), {})),
            "A gradient needs at least one colour");
  // Positions are either left out altogether, as in the calls with an empty list, or given one per
  // colour.
  EXPECT_EQ(reason(Shader::linear_gradient({0, 0}, {1, 0}, colors, one)), "A gradient has 1 positions for 2 colours");
  EXPECT_EQ(reason(Shader::radial_gradient({0, 0}, -1, colors, {})),
            "A radial gradient has centre (0, 0) and radius -1");
}

TEST(CanvasTest, RadialGradientFromCentreToRadius) {
  Surface s = make_surface();
  const std::array<Color4f, 2> colors = {Color4f::white(), Color4f::black()};
  Paint p;
  p.shader = Shader::radial_gradient({32, 32}, 32, colors, {}).value();
  s.canvas().draw_paint(p);
  EXPECT_GT(at(s, 32, 32).r, 245);
  EXPECT_LT(at(s, 63, 32).r, 10);
  EXPECT_NEAR(at(s, 48, 32).r, 128, 8);
}

TEST(CanvasTest, PictureShaderClampsOrRepeatsBeyondThePicture) {
  // 2 × 1: red, green.
  const Image image = Image::from_pixels(2, 1, {argb_to_pixel(0xFFFF0000), argb_to_pixel(0xFF00FF00)});
  for (TileMode tile : {TileMode::Clamp, TileMode::Repeat}) {
    Surface s = make_surface(8, 2);
    Paint p;
    p.shader = Shader::image(image, tile, tile, FilterMode::Nearest).value();
    s.canvas().draw_paint(p);
    EXPECT_EQ(at(s, 0, 1), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(at(s, 1, 1), (Rgba{0, 255, 0, 255}));
    // Column 6 tells the modes apart: clamping holds it at the last picture column, green, while
    // repeating maps it to 6 mod 2 = 0, red.
    if (tile == TileMode::Clamp) {
      EXPECT_EQ(at(s, 6, 1), (Rgba{0, 255, 0, 255})) << "clamp continues the edge";
    } else {
      EXPECT_EQ(at(s, 6, 1), (Rgba{255, 0, 0, 255})) << "repeat starts again";
    }
  }
}

// A picture on whole pixels that the draw reaches past: every filter gives the picture's own pixels, its edge
// pixels going on beyond it, whether Cairo draws it or the canvas blends it (an inverse fill, through its
// own rows).
TEST(CanvasTest, PictureOnWholePixelsClampsPastItsEdgesUnderEveryFilter) {
  // 3 × 2, one pixel translucent.
  const std::vector<Pixel> pixels = {argb_to_pixel(0xFFFF0000), argb_to_pixel(0xFF00FF00), argb_to_pixel(0xFF0000FF),
                                     argb_to_pixel(0xFFFFFF00), argb_to_pixel(0x80400000), argb_to_pixel(0xFF00FFFF)};
  const Image image = Image::from_pixels(3, 2, pixels);
  for (FilterMode filter : {FilterMode::Nearest, FilterMode::Linear, FilterMode::Cubic}) {
    for (bool per_pixel : {false, true}) {
      SCOPED_TRACE(testing::Message() << "filter " << static_cast<int>(filter)
                                      << (per_pixel ? ", blended" : ", Cairo"));
      Surface s = make_surface(12, 9);
      Paint p;
      // The move is by whole pixels, so every sample falls on the centre of a picture pixel.
      // Linear and cubic weights then reduce to that one pixel, which is why the comparison below
      // can be exact.
      p.shader = Shader::image(image, TileMode::Clamp, TileMode::Clamp, filter, Matrix::translate(5, 4)).value();
      Path shape;
      if (per_pixel) {
        // The rectangle lies entirely off the surface, so its inverse fill covers every pixel. It
        // paints the same area as the plain rectangle of the other case but takes the other route.
        shape.add_rect({-20, -20, -10, -10});
        shape.set_fill_type(FillType::InverseWinding);
      } else {
        shape.add_rect({0, 0, 12, 9});
      }
      s.canvas().draw_path(shape, p);
      for (std::int32_t y = 0; y < 9; ++y) {
        for (std::int32_t x = 0; x < 12; ++x) {
          // The surface position is moved back by (5, 4) and held to the picture's 3 × 2 pixels.
          // Surface pixel (0, 0) gives row 0, column 0, index 0; pixel (11, 8) gives row 1, column
          // 2, index 5.
          const Pixel want = pixels[static_cast<std::size_t>(std::clamp(y - 4, 0, 1) * 3 + std::clamp(x - 5, 0, 2))];
          ASSERT_EQ(at(s, x, y), test::rgba(want)) << x << ", " << y;
        }
      }
    }
  }
}

TEST(CanvasTest, DrawImageRectScalesAndOffsets) {
  const Image image = Image::from_pixels(2, 1, {argb_to_pixel(0xFFFF0000), argb_to_pixel(0xFF00FF00)});
  Surface s = make_surface(16, 16);
  // The picture is stretched four times each way, so red fills x from 4 to 8 and green x from 8 to
  // 12. The target's right edge is exclusive: column 12 stays empty.
  s.canvas().draw_image_rect(image, {0, 0, 2, 1}, {4, 4, 12, 8});
  EXPECT_EQ(at(s, 5, 5), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(s, 11, 7), (Rgba{0, 255, 0, 255}));
  EXPECT_EQ(at(s, 3, 5), (Rgba{}));
  EXPECT_EQ(at(s, 12, 5), (Rgba{}));
  Paint half;
  half.color = {0, 0, 0, 0.5f};  // only the alpha of a paint reaches a picture
  s.canvas().draw_image(image, 0, 0, FilterMode::Nearest, &half);
  EXPECT_TRUE(near(at(s, 0, 0), {128, 0, 0, 128}, 1));
}

// Fills worked out pixel by pixel from their position (gradients, a resampled picture, pixel-aligned
// strokes) come out the same drawn in bands of rows as drawn at once, with the bands covering the clip's
// rows once each; with a save open the draw runs once over all rows.
TEST(CanvasTest, DrawingInBandsGivesTheSamePixels) {
  std::vector<Pixel> picture_pixels;
  // The colour values stay at or below 127, 100 and 40, under the smaller alpha of 128, so each
  // pixel is a valid premultiplied one whichever alpha it gets.
  for (std::uint32_t i = 0; i < 37u * 23u; ++i)
    picture_pixels.push_back(make_pixel(static_cast<std::uint8_t>(i % 3 == 0 ? 128 : 255),
                                        static_cast<std::uint8_t>(i * 7 % 128), static_cast<std::uint8_t>(i % 101),
                                        40));
  const Image picture = Image::from_pixels(37, 23, std::move(picture_pixels));
  const std::array<Color4f, 2> stops = {Color4f::from_argb(0xFF2040FF), Color4f::from_argb(0x8020FF40)};
  const std::array<float, 2> at_stops = {0, 1};
  // Every call builds its own Paint and otherwise just reads what it captures, so several bands
  // can run it at the same time. Anything added here that writes to shared state would need a
  // lock.
  const auto draw = [&](Canvas& canvas) {
    Paint paint;
    paint.anti_alias = true;
    paint.shader = *Shader::radial_gradient({10, 20}, 150, stops, at_stops);
    canvas.draw_rect({10, 20, 130, 190}, paint);
    paint.shader = *Shader::linear_gradient({-20, 50}, {150, 50}, stops, at_stops);
    canvas.draw_rect({-20, 50, 150, 230}, paint);
    paint.style = PaintStyle::Stroke;
    paint.stroke_width = 2;
    // A pen 2 wide about y = 121 covers rows 120 and 121 exactly, which makes this a pixel-aligned
    // stroke. It is still painted with the linear gradient set above.
    canvas.draw_path(Path().move_to(11, 121).line_to(119, 121), paint);
    // The paint still holds the gradient and the stroke style; without the reset they would be
    // handed on to the picture draw.
    paint.reset();
    canvas.draw_image_rect(picture, {0, 0, 37, 23}, {30, 60, 101, 181}, FilterMode::Cubic, &paint);
  };
  for (const bool clipped : {false, true}) {
    Surface once = make_surface(128, 200);
    Surface banded = make_surface(128, 200);
    for (Surface* s : {&once, &banded}) {
      s->canvas().clear(Color4f::from_argb(0xFF102030));
      if (clipped) s->canvas().clip_rect({0, 33, 120, 170});
    }
    draw(once.canvas());
    std::vector<std::pair<std::int32_t, std::int32_t>> rows;
    // The callback may run on several threads at once, so the list of rows is guarded by a mutex.
    // The drawing stays outside the lock, or the bands would wait for each other and no longer run
    // side by side.
    banded.canvas().draw_in_bands([&](Canvas& band, std::int32_t top, std::int32_t bottom) {
      draw(band);
      static std::mutex m;
      const std::lock_guard lock(m);
      rows.emplace_back(top, bottom);
    });
    // Bands finish in no fixed order, so the list is sorted by top row before the neighbours are
    // compared.
    std::sort(rows.begin(), rows.end());
    // With a single band the two surfaces would be drawn in the same way and their agreement would
    // prove nothing.
    ASSERT_GT(rows.size(), 1u) << clipped;
    EXPECT_EQ(rows.front().first, clipped ? 33 : 0);
    EXPECT_EQ(rows.back().second, clipped ? 170 : 200);
    // Each band must begin where the one before ends. A gap would leave rows undrawn, and an
    // overlap would blend the translucent gradient stop over the same rows twice.
    for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(rows[k].first, rows[k - 1].second) << k;
    const Image a = once.snapshot(), b = banded.snapshot();
    ASSERT_TRUE(std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin())) << "clipped " << clipped;
  }

  Surface saved = make_surface(64, 64);
  saved.canvas().save();
  int calls = 0;
  saved.canvas().draw_in_bands([&](Canvas& band, std::int32_t top, std::int32_t bottom) {
    ++calls;
    EXPECT_EQ(&band, &saved.canvas());
    EXPECT_EQ(top, 0);
    EXPECT_EQ(bottom, 64);
  });
  EXPECT_EQ(calls, 1);
}

// A large shape filled with a picture, which Cairo draws in bands of rows at once, gives the pixels of one
// Cairo fill of the whole shape: letters (as a caption's automatic colour shows the frame) and a curved
// shape with a hole, each also under a save with a clip and a move. A scaled picture (whose filtered
// sampling Cairo rounds apart by band) and a colour are drawn whole, and give Cairo's pixels too.
TEST(CanvasTest, LargeFillsDrawnInBandsGiveCairosPixels) {
  constexpr std::int32_t kW = 600, kH = 420;
  std::vector<Pixel> backdrop, inverted;
  for (std::uint32_t i = 0; i < kW * kH; ++i) {
    const std::uint32_t x = i % kW, y = i / kW;
    // The sums are cut to a byte, so the values wrap round: x = 100, y = 20 gives 520, stored as
    // 8. Neighbouring pixels differ, so a sample taken one pixel off changes the result.
    const auto r = static_cast<std::uint8_t>(x * 5 + y), g = static_cast<std::uint8_t>(y * 3),
               b = static_cast<std::uint8_t>((x ^ y) & 0xFF);
    backdrop.push_back(make_pixel(255, r, g, b));
    inverted.push_back(make_pixel(255, static_cast<std::uint8_t>(255 - g), b, r));
  }
  const Image picture = Image::from_pixels(kW, kH, std::move(inverted));
  const auto registry = FontRegistry::with_default_typeface();
  ASSERT_TRUE(registry);
  const Font font(registry->fallback_typeface(), 300);
  const Path letters = font.text_path("Wgm", 10, 330);
  Path hole_shape = Path().move_to(30, 20).cubic_to(700, -100, 500, 500, 40, 400).close();
  hole_shape.add_circle(250, 210, 90);
  // The circle lies inside the curved outline, so points in it are enclosed twice, and even-odd
  // counts them as outside. That makes the hole.
  hole_shape.set_fill_type(FillType::EvenOdd);

  Paint picture_fill;
  picture_fill.anti_alias = true;
  picture_fill.shader = *Shader::image(picture, TileMode::Clamp, TileMode::Clamp, FilterMode::Linear);
  Paint scaled_picture = picture_fill;
  scaled_picture.shader =
      *Shader::image(picture, TileMode::Clamp, TileMode::Clamp, FilterMode::Linear, Matrix::scale(1.25f, 0.9f));
  Paint translucent;
  translucent.anti_alias = true;
  translucent.color = Color4f{0.1f, 0.3f, 0.2f, 0.6f};
  const Matrix moved = Matrix::translate(5, -3);
  struct Case {
    const char* name;
    // The path and the paint are held by reference, so they must be locals that outlive the table
    // of cases, as those above are.
    const Path& path;
    const Paint& paint;
    std::optional<Matrix> saved;  // under a save with a clip of whole pixels and this matrix
  };
  const Case cases[] = {
      {"letters", letters, picture_fill, std::nullopt},
      {"letters, saved and moved", letters, picture_fill, moved},
      {"letters, picture scaled", letters, scaled_picture, moved},
      {"curved", hole_shape, picture_fill, std::nullopt},
      {"curved, saved and moved", hole_shape, picture_fill, moved},
      {"curved, a colour", hole_shape, translucent, moved},
  };
  for (const Case& c : cases) {
    // Both buffers start as the same backdrop. The canvas draws into one and plain Cairo into the
    // other, so any difference left comes from the drawing.
    std::vector<Pixel> drawn = backdrop, expected = backdrop;
    // The surface uses the vector's own memory, so the vector must neither be resized nor go away
    // while the surface lives. The last argument is the row distance in pixels, whereas Cairo
    // further down takes bytes, kW * 4.
    auto surface = Surface::wrap(drawn.data(), kW, kH, kW);
    ASSERT_TRUE(surface);
    Canvas& canvas = surface->canvas();
    const Matrix ctm = c.saved.value_or(Matrix());
    const IRect clip = c.saved ? IRect{7, 11, 590, 409} : IRect{0, 0, kW, kH};
    if (c.saved) {
      canvas.save();
      canvas.clip_rect(clip.to_rect());
      canvas.concat(ctm);
    }
    canvas.draw_path(c.path, c.paint);
    if (c.saved) canvas.restore();
    // The pixels are read straight from the vector afterwards, so drawing still pending in the
    // surface has to be written out first.
    surface->flush();

    detail::CairoSurfacePtr target(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(expected.data()), CAIRO_FORMAT_ARGB32, kW, kH, kW * 4));
    detail::CairoPtr cr(cairo_create(target.get()));
    // The clip is set while Cairo's matrix is still the identity, matching the canvas above, where
    // clip_rect comes before concat. Set after the matrix, it would be moved by (5, -3) along with
    // the shape.
    cairo_rectangle(cr.get(), clip.left, clip.top, clip.width(), clip.height());
    cairo_clip(cr.get());
    const cairo_matrix_t m = detail::to_cairo(ctm);
    cairo_set_matrix(cr.get(), &m);
    detail::draw_on_cairo(cr.get(), &c.path, c.paint, ctm, true);
    cairo_surface_flush(target.get());

    std::size_t differ = 0;
    // Differing pixels are counted rather than stopping at the first, so a failure shows whether a
    // few edge pixels or whole areas are wrong.
    for (std::size_t i = 0; i < drawn.size(); ++i) differ += drawn[i] != expected[i] ? 1 : 0;
    EXPECT_EQ(differ, 0u) << c.name;
    // Two engines that both draw nothing would agree as well, so the result must also differ from
    // the backdrop.
    EXPECT_NE(drawn, backdrop) << c.name;
  }
}

// Translucent pictures resampled into rectangles, some overlapping, come out the same drawn apart on the
// pool as drawn one after the other here, also under a clip; with a save open every draw runs here in order.
TEST(CanvasTest, DrawingApartGivesTheSamePixels) {
  std::vector<Pixel> picture_pixels;
  for (std::uint32_t i = 0; i < 41u * 29u; ++i) {
    // Alpha is 0 for every fifth pixel, 90 for the other multiples of three and 255 for the rest.
    // Taking the colours modulo a + 1 keeps them at or below alpha: with a = 0 they become 0, with
    // a = 90 they end at 90.
    const auto a = static_cast<std::uint8_t>(i % 5 == 0 ? 0 : i % 3 == 0 ? 90 : 255);
    picture_pixels.push_back(make_pixel(a, static_cast<std::uint8_t>(i * 7 % (a + 1u)),
                                        static_cast<std::uint8_t>(i % (a + 1u)), static_cast<std::uint8_t>(a / 2)));
  }
  const Image picture = Image::from_pixels(41, 29, std::move(picture_pixels));
  // The second overlaps the first, the fourth the third; the last reaches past the target.
  const std::vector<Rect> reach = {{3, 4, 60, 50},     {40, 30, 101, 93}, {110, 5, 150, 41},
                                   {130, 20, 190, 70}, {5, 120, 70, 200}, {150, 150, 260, 230}};
  const auto draw = [&](Canvas& canvas, std::size_t i) {
    canvas.draw_image_rect(picture, {0, 0, 41, 29}, reach[i], FilterMode::Cubic);
  };
  for (const bool clipped : {false, true}) {
    Surface once = make_surface(200, 210);
    Surface apart = make_surface(200, 210);
    for (Surface* s : {&once, &apart}) {
      s->canvas().clear(Color4f::from_argb(0xFF102030));
      if (clipped) s->canvas().clip_rect({0, 10, 180, 170});
    }
    // Laying one translucent picture over another depends on the order. This loop fixes it by
    // index, and the overlapping pairs drawn apart have to come out in that same order.
    for (std::size_t i = 0; i < reach.size(); ++i) draw(once.canvas(), i);
    // The counter is atomic because the parts may add to it from several threads at once.
    std::atomic<int> elsewhere = 0;
    apart.canvas().draw_apart(reach, [&](Canvas& part, std::size_t i) {
      if (&part != &apart.canvas()) ++elsewhere;
      draw(part, i);
    });
    // Every one of the six draws must have been given a canvas other than the surface's own. Had
    // they fallen back to it, the comparison below would set one serial run against another.
    EXPECT_EQ(elsewhere.load(), static_cast<int>(reach.size())) << "clipped " << clipped;
    const Image a = once.snapshot(), b = apart.snapshot();
    ASSERT_TRUE(std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin())) << "clipped " << clipped;
  }

  Surface saved = make_surface(64, 64);
  saved.canvas().save();
  // A plain vector without a lock is enough here, because with a save open the callbacks run on
  // the calling thread, one after the other.
  std::vector<std::size_t> order;
  saved.canvas().draw_apart(reach, [&](Canvas& part, std::size_t i) {
    EXPECT_EQ(&part, &saved.canvas());
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// A kept draw blends its pixels on again over whatever is there now, giving what drawing anew gives; it
// draws anew when its rectangle, the matrix or the clip changes.
TEST(CanvasTest, KeptDrawGivesTheSamePixelsAsDrawing) {
  std::vector<Pixel> picture_pixels;
  for (std::uint32_t i = 0; i < 37u * 23u; ++i) {
    const auto a = static_cast<std::uint8_t>(i % 4 == 0 ? 0 : i % 3 == 0 ? 70 : 255);
    picture_pixels.push_back(make_pixel(a, static_cast<std::uint8_t>(i * 5 % (a + 1u)),
                                        static_cast<std::uint8_t>(i * 3 % (a + 1u)), static_cast<std::uint8_t>(a / 3)));
  }
  const Image picture = Image::from_pixels(37, 23, std::move(picture_pixels));
  const auto background = [](std::uint32_t seed) {
    std::vector<Pixel> px;
    for (std::uint32_t y = 0; y < 90; ++y)
      for (std::uint32_t x = 0; x < 120; ++x)
        px.push_back(make_pixel(static_cast<std::uint8_t>((x * y + seed) % 256), static_cast<std::uint8_t>(x + seed),
                                static_cast<std::uint8_t>(y * 2 + seed), static_cast<std::uint8_t>(seed)));
    return Image::from_pixels(120, 90, std::move(px));
  };
  // The kept draw lives outside the loop while both surfaces are made anew in each step, so
  // whatever is reused between steps is held here and not in a surface.
  KeptDraw kept;
  int draws = 0;
  // The field draws_after is the running total of callback runs. The first step draws; the next
  // two match it and stay at 1. Step four moves the left edge, step five shifts the matrix and
  // step six adds the clip, each adding one. Step seven takes a new rectangle and drops the shift,
  // giving 5, and step eight repeats it and stays at 5.
  struct Step {
    Rect reach;
    float shift;
    bool clipped;
    int draws_after;
  } steps[] = {{{7, 9, 71, 80}, 0, false, 1},    {{7, 9, 71, 80}, 0, false, 1},   {{7, 9, 71, 80}, 0, false, 1},
               {{8, 9, 71, 80}, 0, false, 2},    {{8, 9, 71, 80}, 3, false, 3},   {{8, 9, 71, 80}, 3, true, 4},
               {{60, 40, 140, 100}, 0, true, 5}, {{60, 40, 140, 100}, 0, true, 5}};
  std::uint32_t seed = 0;
  for (const Step& step : steps) {
    // Each step gets a different background. Had the kept draw stored finished surface pixels
    // instead of what to blend on, its second use would bring back the old background and fail the
    // comparison.
    seed += 37;
    const Image under = background(seed);
    Surface direct = make_surface(120, 90);
    Surface reused = make_surface(120, 90);
    for (Surface* s : {&direct, &reused}) {
      // The background goes on before the clip and the shift, so it fills the whole surface in the
      // same place in every step.
      s->canvas().draw_image(under, 0, 0);
      if (step.clipped) s->canvas().clip_rect({0, 20, 100, 90});
      s->canvas().translate(step.shift, 0);
    }
    const auto draw = [&](Canvas& c) { c.draw_image_rect(picture, {0, 0, 37, 23}, step.reach, FilterMode::Cubic); };
    draw(direct.canvas());
    // The same picture address is passed in each step, so the redraws counted here come from the
    // rectangle, the matrix and the clip alone.
    reused.canvas().draw_kept(kept, &picture, step.reach, [&](Canvas& c) {
      ++draws;
      draw(c);
    });
    EXPECT_EQ(draws, step.draws_after) << "seed " << seed;
    const Image a = direct.snapshot(), b = reused.snapshot();
    ASSERT_TRUE(std::equal(a.pixels().begin(), a.pixels().end(), b.pixels().begin())) << "seed " << seed;
  }
}

TEST(CanvasTest, ReadPixelsConvertsFormats) {
  Surface s = make_surface(4, 4);
  s.canvas().clear({1, 0, 0, 0.5f});
  std::vector<std::uint8_t> out(4 * 4 * 4);
  // The 16 is the row distance in bytes, 4 pixels of 4 bytes. Half-transparent red reads back as
  // 255 with alpha 128 when not premultiplied, and as 128 in the premultiplied formats.
  ASSERT_TRUE(s.read_pixels(PixelFormat::Rgba8888Unpremul, out, 16, 0, 0, 4, 4));
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[3], 128);
  ASSERT_TRUE(s.read_pixels(PixelFormat::Rgba8888Premul, out, 16, 0, 0, 4, 4));
  EXPECT_EQ(out[0], 128);
  ASSERT_TRUE(s.read_pixels(PixelFormat::Bgra8888Premul, out, 16, 0, 0, 4, 4));
  // In the Bgra order red is the third byte, so it is found at index 2 instead of 0.
  EXPECT_EQ(out[2], 128);
  EXPECT_EQ(out[3], 128);
  // Starting at column 1 and asking for 4 columns would end at column 5 of a surface 4 wide. The
  // request is refused as a whole.
  EXPECT_FALSE(s.read_pixels(PixelFormat::Bgra8888Premul, out, 16, 1, 0, 4, 4)) << "outside the surface";
  // The block needs 4 rows of 16 bytes, 64 in all, so a buffer of 10 bytes has to be refused
  // before anything is written past its end.
  EXPECT_FALSE(s.read_pixels(PixelFormat::Bgra8888Premul, std::span(out).first(10), 16, 0, 0, 4, 4));
}

TEST(CanvasTest, SnapshotIsACopy) {
  Surface s = make_surface(4, 4);
  s.canvas().clear({1, 0, 0, 1});
  // If the snapshot shared the surface's memory, the second clear would turn it green too.
  const Image before = s.snapshot();
  s.canvas().clear({0, 1, 0, 1});
  EXPECT_EQ(test::rgba(before.pixel(1, 1)), (Rgba{255, 0, 0, 255}));
  EXPECT_EQ(at(s, 1, 1), (Rgba{0, 255, 0, 255}));
}

TEST(CanvasTest, SurfacesRefuseBadSizes) {
  auto reason = [](const Result<Surface, GeneralError>& made) {
    return made ? std::string("made") : made.error().message();
  };
  EXPECT_EQ(reason(Surface::make(0, 10)), "A surface of 0 × 10 pixels is not possible (each side 1 to 32768)");
  EXPECT_EQ(reason(Surface::make(10, -1)), "A surface of 10 × -1 pixels is not possible (each side 1 to 32768)");
  EXPECT_EQ(reason(Surface::make(1 << 20, 10)),
            "A surface of 1048576 × 10 pixels is not possible (each side 1 to 32768)");
  std::vector<Pixel> pixels(16);
  // Rows 3 pixels apart could not hold 4 pixels each without running into the next row, so the
  // distance must be at least the width.
  EXPECT_EQ(reason(Surface::wrap(pixels.data(), 4, 4, 3)), "A surface 4 pixels wide cannot have rows 3 pixels apart");
  EXPECT_EQ(reason(Surface::wrap(nullptr, 4, 4, 4)), "A surface was asked to wrap no pixels");
  auto wrapped = Surface::wrap(pixels.data(), 4, 4, 4);
  ASSERT_TRUE(wrapped);
  wrapped->canvas().clear({0, 0, 1, 1});
  // Index 15 is the last of the 4 × 4 pixels, so the clear must have reached the far corner of the
  // caller's buffer.
  EXPECT_EQ(pixels[15], argb_to_pixel(0xFF0000FF)) << "a wrapped surface draws into the caller's pixels";
}

// A picture drawn into a rectangle whose scale overflows cannot be drawn: nothing is drawn and the
// reason is logged.
TEST(CanvasTest, PictureThatCannotBeShadedIsLeftOutWithItsReasonLogged) {
  Surface s = make_surface(8, 8);
  const Image picture = Image::from_pixels(4, 4, std::vector<Pixel>(16, argb_to_pixel(0xFFFF0000)));
  core::log::ScopedCapture capture(core::log::Level::Warn);
  // The horizontal scale is 8 / 1e-38 = 8e38, beyond the largest float of about 3.4e38. It becomes
  // infinite, and a matrix holding it has no inverse. The capture has to be in place before this
  // call to catch the message.
  s.canvas().draw_image_rect(picture, {0, 0, 1e-38f, 4}, {0, 0, 8, 8});
  EXPECT_EQ(at(s, 4, 4), (Rgba{}));
  const std::vector<std::string> messages = capture.messages();
  // This is an assertion that stops the test, since the next line reads the first message and
  // would run past an empty list.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Drawing a picture was left out: A picture shader's matrix cannot be inverted");
}

// Shapes, pens and blurs far beyond any surface: drawn as what the surface can show of them, never
// handed to Cairo out of its range.
TEST(CanvasTest, ShapesAndPensBeyondCairosRangeCoverWhatTheSurfaceShows) {
  struct Case {
    const char* name;
    std::function<void(Canvas&, Paint&)> draw;
  } cases[] = {
      {"a circle of radius 1e12", [](Canvas& c, Paint& p) { c.draw_circle(16, 16, 1e12f, p); }},
      {"a circle of radius 1e30 far off centre", [](Canvas& c, Paint& p) { c.draw_circle(1e29f, -1e29f, 1e30f, p); }},
      {"a rectangle to 1e30",
       [](Canvas& c, Paint& p) {
         // The sides are 2e30 apart, still within a float's range of about 3.4e38, so the width
         // stays finite.
         c.draw_rect({-1e30f, -1e30f, 1e30f, 1e30f}, p);
       }},
      {"a pen 1e30 wide around a dot",
       [](Canvas& c, Paint& p) {
         // The pen reaches 5e29 to each side of an outline just 2 pixels across. Its inner halves
         // meet and cover the middle as well, so no hole is left around (16, 16).
         p.style = PaintStyle::Stroke;
         p.stroke_width = 1e30f;
         c.draw_rect({15, 15, 17, 17}, p);
       }},
      {"a clip to 1e30",
       [](Canvas& c, Paint& p) {
         c.save();
         // A clip this large must leave all of the surface open; one that overflowed into an empty
         // area would let none of the paint through.
         c.clip_rect({-1e30f, -1e30f, 1e30f, 1e30f});
         c.draw_paint(p);
         c.restore();
       }},
  };
  for (const Case& c : cases) {
    Surface s = make_surface(32, 32);
    Paint paint;
    paint.anti_alias = true;
    paint.color = Color4f::from_argb(0xFFFF0000);
    c.draw(s.canvas(), paint);
    // The four corners and a point near the middle stand for the whole surface: each of these
    // shapes reaches far past all of them, so any pixel that is not full red means the shape was
    // cut or lost.
    for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {16, 16}, {0, 31}, {31, 31}})
      EXPECT_EQ(at(s, x, y), (Rgba{255, 0, 0, 255})) << c.name << " at " << x << ", " << y;
  }
}

// A blur wider than the surface's diagonal blurs as one that wide: the same pixels, whatever the sigma.
TEST(CanvasTest, BlursBeyondTheDiagonalBlurAsTheDiagonal) {
  auto feathered = [](float sigma, bool picture) {
    Surface s = make_surface(40, 30);
    s.canvas().clear(Color4f::from_argb(0xFF0000FF));
    Paint paint;
    paint.anti_alias = true;
    paint.color = Color4f::from_argb(0xFFFF0000);
    if (picture) {
      // A picture blurred as the blur censor blurs it, through a rectangle of the surface.
      const Image stripes = Image::from_pixels(40, 30, [] {
        std::vector<Pixel> px(40 * 30);
        // The remainder i % 40 is the column, so the left 20 columns are white and the right 20
        // black. That gives the blur an edge to smooth.
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = argb_to_pixel(i % 40 < 20 ? 0xFFFFFFFF : 0xFF000000);
        return px;
      }());
      paint.image_filter = ImageFilter::blur(sigma, sigma, TileMode::Repeat);
      s.canvas().draw_image_rect(stripes, {5, 5, 35, 25}, {5, 5, 35, 25}, FilterMode::Nearest, &paint);
    } else {
      paint.mask_filter = MaskFilter::blur(sigma, false);
      s.canvas().draw_rect({10, 10, 30, 20}, paint);
    }
    const Image picture_of_surface = s.snapshot();
    // The pixels are copied into a vector because the snapshot ends with this call, and because
    // two vectors can be compared directly.
    return std::vector<Pixel>(picture_of_surface.pixels().begin(), picture_of_surface.pixels().end());
  };
  // √(40² + 30²) = √2500 = 50, so this value has to change along with the surface size in the
  // lambda above.
  const float diagonal = 50;  // of 40 × 30
  for (const bool picture : {false, true}) {
    SCOPED_TRACE(picture ? "picture blur" : "mask blur");
    const auto at_diagonal = feathered(diagonal, picture);
    // Without this check, a blur that ignored its sigma would pass the two equalities below.
    EXPECT_NE(feathered(diagonal / 2, picture), at_diagonal) << "a narrower blur differs";
    EXPECT_EQ(feathered(1e6f, picture), at_diagonal);
    EXPECT_EQ(feathered(1e30f, picture), at_diagonal);
  }
}

}  // namespace
}  // namespace tessaly::canvas
