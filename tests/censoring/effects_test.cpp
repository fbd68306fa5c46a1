// The eight censor effects as pixel kernels, probed on small pictures.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "canvas/probe.hpp"
#include "canvas/region_blur.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/surface.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/effects/shading.hpp"
#include "censoring/test_pictures.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring::effects {
namespace {

using namespace canvas;

using tessaly::testing::rows_of;
using test::at;
using test::coordinate_image;
using test::ForcedTarget;
using test::make_surface;
using test::near;
using test::Rgba;
using test::rgba;
using test::textured_image;

// The cast comes before the multiplication, so the pixel count is computed in size_t and not in 32
// bits.
Image flat_image(std::int32_t w, std::int32_t h, Pixel p) {
  return Image::from_pixels(w, h, std::vector<Pixel>(static_cast<std::size_t>(w) * h, p));
}

// Clamping repeats the border pixels, so effects that look at neighbours get defined values at the
// picture's rim. A failed shader is not handled here, so pass a valid image.
Shader child_of(const Image& image) {
  return *Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Linear);
}

// Draws the effect over the whole surface with blend mode Src.
template <class Uniforms>
Surface run(const ShaderEffect<Uniforms>& effect, const Uniforms& uniforms, const Image& image) {
  // The surface has the picture's size and no transform, so a surface pixel and the picture pixel
  // under it share their coordinates.
  Surface s = make_surface(image.width(), image.height());
  const std::array<Shader, 1> children = {child_of(image)};
  auto shader = effect.make_shader(uniforms, children);
  // EXPECT is used because ASSERT cannot return from a function that yields a value. After a
  // failure the drawing goes on without the effect's shader and the test is already marked as
  // failed.
  EXPECT_TRUE(shader);
  Paint p;
  // Src replaces the destination, alpha included, so the tests read the effect's own output and
  // not a blend with the empty surface.
  p.blend_mode = BlendMode::Src;
  if (shader) p.shader = *shader;
  s.canvas().draw_paint(p);
  return s;
}

// Mosaic and hexagon share this uniform block. Passing 0 for grid leaves the grid out, and tests
// that compare colours exactly also pass 0 for precision.
CellUniforms cell_uniforms(float size, float precision, float grid, std::array<float, 4> grid_color, bool accurate,
                           bool gray) {
  return {.pixel_size = size,
          .color_precision = precision,
          .grid_width = grid,
          .grid_color = {grid_color[0], grid_color[1], grid_color[2], grid_color[3]},
          .accurate_sampling = accurate,
          .grayscale = gray};
}

TEST(RuntimeEffectTest, DescriptorsNameThemselvesAndTheirChild) {
  EXPECT_EQ(mosaic_pixel_effect().name(), "mosaic_pixel_effect");
  EXPECT_EQ(mosaic_pixel_effect().child_name(), "image");
  EXPECT_EQ(hexagon_pixel_effect().child_name(), "image");
  // The two edge effects call their child "img" where the cell effects call it "image", so code
  // that binds by name has to ask the descriptor.
  EXPECT_EQ(sobel_effect().child_name(), "img");
  EXPECT_EQ(edge_threshold_effect().child_name(), "img");
  EXPECT_EQ(green_channel_blend_effect().name(), "green_channel_blend_effect");
}

TEST(RuntimeEffectTest, MakingAShaderRefusesAnythingButOnePictureAsItsChild) {
  const Image image = flat_image(4, 4, argb_to_pixel(0xFF808080));
  const std::array<Shader, 1> child = {child_of(image)};
  const std::array<Shader, 2> two = {child_of(image), child_of(image)};
  const std::array<Color4f, 2> colors = {Color4f::white(), Color4f::black()};
  // A gradient is a valid shader without a picture behind it, which separates the check on the
  // child's kind from the check on the number of children.
  const std::array<Shader, 1> gradient = {*Shader::linear_gradient({0, 0}, {1, 0}, colors, {})};
  EXPECT_FALSE(sobel_effect().make_shader({}, {})) << "no child";
  EXPECT_FALSE(sobel_effect().make_shader({}, two)) << "two children";
  const auto not_a_picture = sobel_effect().make_shader({}, gradient);
  ASSERT_FALSE(not_a_picture);
  // The message carries the effect's name, so a failure can be traced to the effect that refused
  // its child.
  EXPECT_EQ(error_chain_text(not_a_picture.error()), "The effect sobel_effect takes one picture shader as its child");
  // The same empty uniforms succeed with one picture, so the refusals above are due to the
  // children alone.
  EXPECT_TRUE(sobel_effect().make_shader({}, child));
}

TEST(MosaicEffectTest, EveryPixelOfACellTakesTheCellCentre) {
  const Image image = coordinate_image(40, 40);
  // With cells of 10, the cell over columns 20 to 29 and rows 10 to 19 has its centre at 20 + 5
  // and 10 + 5, hence the expected pixel (25, 15).
  Surface s = run(mosaic_pixel_effect(), cell_uniforms(10, 0, 0, {0, 0, 0, 0}, false, false), image);
  for (std::int32_t y = 10; y < 20; ++y) {
    for (std::int32_t x = 20; x < 30; ++x) ASSERT_EQ(s.pixel(x, y), image.pixel(25, 15)) << x << "," << y;
  }
  EXPECT_EQ(s.pixel(0, 0), image.pixel(5, 5));
}

TEST(MosaicEffectTest, GridCoversTheLastColumnsAndRowsOfEachCell) {
  const Image image = flat_image(20, 20, argb_to_pixel(0xFF0000FF));
  // Half-transparent white grid of width 2 over blue.
  Surface s = run(mosaic_pixel_effect(), cell_uniforms(10, 0, 2, {1, 1, 1, 0.5f}, false, false), image);
  // grid × grid alpha + blue × (1 − grid alpha): (0.5, 0.5, 0.5 + 0.5, 0.25 + 0.5).
  const Rgba grid{128, 128, 255, 191};
  const Rgba cell{0, 0, 255, 255};
  // A grid of 2 in a cell of 10 leaves columns 0 to 7 to the cell and gives it 8 and 9. Plain
  // cells must match exactly; grid pixels get a tolerance of 1, since half of 255 is 127.5 and may
  // round either way.
  EXPECT_TRUE(near(at(s, 7, 3), cell, 0));
  EXPECT_TRUE(near(at(s, 8, 3), grid, 1)) << "second to last column";
  EXPECT_TRUE(near(at(s, 9, 3), grid, 1)) << "last column";
  EXPECT_TRUE(near(at(s, 3, 9), grid, 1)) << "last row";
  EXPECT_TRUE(near(at(s, 10, 3), cell, 0)) << "next cell starts clean";
}

TEST(MosaicEffectTest, AccurateSamplingAveragesTenByTen) {
  // Red is 8 × x: the cell 0..15 samples columns 0, 1, 3, 4, 6, 7, 9, 10, 12 and 13 (steps of 1.5 from
  // -7.5 around the centre 7.5), whose mean is 6.5, so red = 52. Dividing by anything but 100 shows.
  std::vector<Pixel> px(30 * 30);
  // The largest red is 29 × 8 = 232, so the ramp fits a byte and does not wrap, which keeps the
  // mean of the samples meaningful.
  for (std::int32_t y = 0; y < 30; ++y) {
    for (std::int32_t x = 0; x < 30; ++x)
      px[static_cast<std::size_t>(y) * 30 + x] = make_pixel(255, static_cast<std::uint8_t>(x * 8), 0, 0);
  }
  const Image image = Image::from_pixels(30, 30, std::move(px));
  Surface s = run(mosaic_pixel_effect(), cell_uniforms(15, 0, 0, {0, 0, 0, 0}, true, false), image);
  EXPECT_TRUE(near(at(s, 3, 3), {52, 0, 0, 255}, 0));
  // The last pixel of the cell must equal the one near its start: the average belongs to the cell
  // and does not slide with the pixel.
  EXPECT_TRUE(near(at(s, 14, 14), {52, 0, 0, 255}, 0));
  // Grayscale uses the 0.299/0.587/0.114 luminance.
  Surface g = run(mosaic_pixel_effect(), cell_uniforms(15, 0, 0, {0, 0, 0, 0}, true, true), image);
  // The averaged red of 52 gives 0.299 × 52 = 15.5, which becomes 16 in all three channels.
  EXPECT_TRUE(near(at(g, 3, 3), {16, 16, 16, 255}, 0));
}

TEST(MosaicEffectTest, ColorPrecisionRoundsToItsMultiples) {
  // 0.3 becomes 0.25 and 0.4 becomes 0.5; alpha is left alone.
  const Image image = flat_image(10, 10, make_pixel(255, 77, 102, 0));
  // 77 / 255 is 0.302, or 1.2 steps of 0.25, which rounds to one step: 63.75, stored as 64. 102 /
  // 255 is 0.4, or 1.6 steps, which rounds to two: 127.5, stored as 128.
  Surface s = run(mosaic_pixel_effect(), cell_uniforms(10, 0.25f, 0, {0, 0, 0, 0}, false, false), image);
  EXPECT_TRUE(near(at(s, 4, 4), {64, 128, 0, 255}, 0));
}

TEST(HexagonEffectTest, FlatPictureStaysFlatAndCellsShareAColour) {
  const Image flat = flat_image(40, 40, argb_to_pixel(0xFF336699));
  // Accurate sampling averages many equal colours here, so any wrong divisor or missed weight
  // would shift the flat colour. The tolerance of 1 covers the rounding of the sum.
  Surface s = run(hexagon_pixel_effect(), cell_uniforms(8, 0, 0, {0, 0, 0, 0}, true, false), flat);
  for (std::int32_t y = 0; y < 40; y += 3) {
    for (std::int32_t x = 0; x < 40; x += 3) ASSERT_TRUE(near(at(s, x, y), test::rgba(argb_to_pixel(0xFF336699)), 1));
  }
  // The hexagon at the origin (side 8): points near its centre share the centre's sample.
  const Image image = coordinate_image(40, 40);
  Surface h = run(hexagon_pixel_effect(), cell_uniforms(8, 0, 0, {0, 0, 0, 0}, false, false), image);
  // The centre of this hexagon is the picture's corner (0, 0), and its flat edges are 8 × 0.866 =
  // 6.93 away, so both probed points lie well inside it.
  EXPECT_EQ(h.pixel(1, 1), image.pixel(0, 0));
  EXPECT_EQ(h.pixel(3, 2), image.pixel(0, 0));
  // The next hexagon to the right along the flat axis has its centre at (12, 6.93).
  EXPECT_EQ(h.pixel(12, 7), image.pixel(12, 6));
}

TEST(HexagonEffectTest, GridDrawsAlongTheEdges) {
  const Image image = flat_image(40, 40, argb_to_pixel(0xFF000000));
  Surface s = run(hexagon_pixel_effect(), cell_uniforms(10, 0, 3, {1, 1, 1, 1}, false, false), image);
  // The hexagon at the origin has its right corner at (10, 0) and its top edge at y = ±8.66.
  EXPECT_EQ(at(s, 1, 1).r, 0) << "centre";
  // Pixel (2, 8) has its centre at (2.5, 8.5), just 0.16 from the top edge at 8.66. That is within
  // half the grid width of 1.5 and deep enough to be pure grid colour.
  EXPECT_EQ(at(s, 2, 8).r, 255) << "on the edge";
}

TEST(SobelEffectTest, FlatPictureHasNoEdges) {
  const Image flat = flat_image(8, 8, make_pixel(128, 64, 64, 64));
  Surface plain = run(sobel_effect(), SobelUniforms{.inverted_color = false}, flat);
  // Equal neighbours cancel in both gradients, so the colour is 0 while the alpha of 128 passes
  // through.
  EXPECT_TRUE(near(at(plain, 4, 4), {0, 0, 0, 128}, 0));
  Surface inverted = run(sobel_effect(), SobelUniforms{.inverted_color = true}, flat);
  EXPECT_TRUE(near(at(inverted, 4, 4), {255, 255, 255, 128}, 0)) << "white with the picture's alpha";
}

TEST(SobelEffectTest, EdgeBetweenBlackAndWhite) {
  const Image image = [] {
    std::vector<Pixel> px(8 * 8);
    // Columns 0 to 3 are black and 4 to 7 white in each row, so the one edge runs between columns
    // 3 and 4 and there is no vertical gradient.
    for (std::int32_t i = 0; i < 64; ++i)
      px[static_cast<std::size_t>(i)] = argb_to_pixel(i % 8 < 4 ? 0xFF000000 : 0xFFFFFFFF);
    return Image::from_pixels(8, 8, std::move(px));
  }();
  Surface s = run(sobel_effect(), SobelUniforms{.inverted_color = false}, image);
  // Column 3 sees black in column 2 and white in column 4; the weights 1 + 2 + 1 give 4, which is
  // cut to full red. Column 1 sees black on both sides and yields 0.
  EXPECT_EQ(at(s, 3, 4).r, 255) << "magnitude 4 saturates";
  EXPECT_EQ(at(s, 1, 4).r, 0);
}

TEST(EdgeThresholdEffectTest, FlatPictureIsWhiteAndEdgesBlack) {
  Surface flat = run(edge_threshold_effect(), EdgeThresholdUniforms{.threshold = 0.01f},
                     flat_image(8, 8, argb_to_pixel(0xFF123456)));
  // The diagonal visits all eight rows and columns, the border ones included, where neighbours
  // come from clamping.
  for (std::int32_t x = 0; x < 8; ++x) ASSERT_EQ(at(flat, x, x), (Rgba{255, 255, 255, 255}));
  const Image image = [] {
    std::vector<Pixel> px(8 * 8);
    for (std::int32_t i = 0; i < 64; ++i)
      px[static_cast<std::size_t>(i)] = argb_to_pixel(i % 8 < 4 ? 0xFF000000 : 0xFFFFFFFF);
    return Image::from_pixels(8, 8, std::move(px));
  }();
  // The threshold of 1 lies between the magnitude of 4 beside the edge and the 0 in the flat part,
  // so the two probes must fall on opposite sides of it.
  Surface edges = run(edge_threshold_effect(), EdgeThresholdUniforms{.threshold = 1.0f}, image);
  EXPECT_EQ(at(edges, 4, 4), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(at(edges, 0, 4), (Rgba{255, 255, 255, 255}));
}

// The edge points found row by row are the pixels the effect shades black: thresholds that mark nothing,
// everything (0, and NaN, which no magnitude is below) or some; pictures one pixel wide or high, where the
// clamp supplies every neighbour; a picture high enough to be cut into bands; translucent pixels.
TEST(EdgeThresholdEffectTest, EdgePointsAreThePixelsTheEffectMarks) {
  struct Case {
    const char* name;
    Image image;
    float threshold;
  } cases[] = {
      {"one pixel", textured_image(1, 1), 0.0f},
      {"one row", textured_image(37, 1), 0.05f},
      {"one column", textured_image(1, 29), 0.05f},
      {"textured, some edges", textured_image(61, 47), 0.3f},
      {"textured, zero threshold", textured_image(61, 47), 0.0f},
      {"textured, NaN threshold", textured_image(61, 47), std::nanf("")},
      {"textured, above every magnitude", textured_image(61, 47), 100.0f},
      {"tall ramp", coordinate_image(19, 211), 0.02f},
  };
  for (const Case& c : cases) {
    Surface marked = run(edge_threshold_effect(), EdgeThresholdUniforms{.threshold = c.threshold}, c.image);
    // The points are gathered row by row and left to right. The comparison is between vectors, so
    // threshold_edge_points has to return the same order and not just the same set.
    std::vector<IntPoint> expected;
    for (std::int32_t y = 0; y < c.image.height(); ++y) {
      for (std::int32_t x = 0; x < c.image.width(); ++x) {
        if (at(marked, x, y).r == 0) expected.push_back({x, y});
      }
    }
    // No stride is passed, so the function takes the rows as lying directly one after another.
    const std::vector<IntPoint> got =
        threshold_edge_points(c.image.pixels().data(), c.image.width(), c.image.height(), c.threshold);
    EXPECT_EQ(got, expected) << c.name;
  }
  // Not all or nothing: the comparison above shows the rows where an edge begins and ends.
  const Image some = textured_image(61, 47);
  const std::size_t found = threshold_edge_points(some.pixels().data(), 61, 47, 0.3f).size();
  EXPECT_GT(found, 0u);
  // The picture has 61 × 47 = 2867 pixels; fewer points than that means some pixels stayed
  // unmarked.
  EXPECT_LT(found, std::size_t{61 * 47});
}

// Frame after frame, RegionEdges finds in a region's blur what threshold_edge_points finds there, whether
// the blur took the last region's pixels (the region moved or grew over a still picture) or not (the
// picture changed under both, another threshold, another picture size).
TEST(EdgeThresholdEffectTest, RegionEdgesFindTheEdgesOfEachBlur) {
  struct Step {
    const char* name;
    IRect region;
    float threshold;
    std::int32_t picture_width;
    bool change;  // the picture changes under the last region and this one
  } steps[] = {
      {"first", {40, 30, 240, 170}, 0.2f, 300, false},
      {"moved", {43, 30, 243, 170}, 0.2f, 300, false},
      {"moved and grown", {41, 26, 247, 173}, 0.2f, 300, false},
      {"shrunk", {50, 35, 230, 160}, 0.2f, 300, false},
      {"another threshold", {51, 35, 231, 160}, 0.1f, 300, false},
      {"moved again", {49, 37, 229, 162}, 0.1f, 300, false},
      {"the picture changed", {49, 37, 229, 162}, 0.1f, 300, true},
      {"moved after the change", {52, 36, 232, 161}, 0.1f, 300, false},
      {"a wider picture, the region grown into it", {52, 36, 312, 161}, 0.1f, 320, false},
      {"moved on it", {55, 38, 315, 163}, 0.1f, 320, false},
      {"at its corner", {0, 0, 180, 120}, 0.1f, 320, false},
  };
  constexpr std::int32_t kHeight = 200;
  const Image texture = textured_image(320, kHeight);
  // The blur and the edge finder live across all the steps, because what they carry over from one
  // region to the next is what is being tested. The order of the steps therefore matters.
  RegionBlur blur;
  RegionEdges edges;
  std::uint8_t shift = 0;
  int taken = 0;
  for (const Step& s : steps) {
    // The shift is kept after the step that sets it, so later steps see the changed picture as a
    // still one and reuse becomes possible again.
    if (s.change) shift += 40;
    // The texture is 320 wide and cropped to the step's width, so going from 300 to 320 adds 20
    // columns and leaves the others as they were.
    std::vector<Pixel> px(static_cast<std::size_t>(s.picture_width) * kHeight);
    for (std::int32_t y = 0; y < kHeight; ++y) {
      for (std::int32_t x = 0; x < s.picture_width; ++x) {
        const Pixel p = texture.pixel(x, y);
        // Green is capped at the alpha, as colours are stored multiplied by it. With alpha 100, a
        // green of 80 + 40 becomes 100 and not 120.
        px[static_cast<std::size_t>(y) * s.picture_width + x] =
            make_pixel(pixel_a(p), pixel_r(p), static_cast<std::uint8_t>(std::min<int>(pixel_g(p) + shift, pixel_a(p))),
                       pixel_b(p));
      }
    }
    // A new Image is made at each step even when its pixels are the same, so the reuse counted
    // below cannot depend on receiving the same object.
    const Image picture = Image::from_pixels(s.picture_width, kHeight, std::move(px));
    const RegionBlur::Rows blurred = blur.blur(picture, s.region, 2);
    ASSERT_FALSE(blurred.empty()) << s.name;
    // A non-empty taken rectangle means that this blur reused pixels of the last one. The count
    // shows at the end that the reuse path really ran.
    taken += blur.taken().is_empty() ? 0 : 1;
    // The blurred rows may lie further apart than the region is wide. They are packed here because
    // threshold_edge_points takes no stride, whereas RegionEdges is given the stride itself.
    const std::vector<Pixel> rows = rows_of(blurred.pixels, blurred.stride, s.region.width(), s.region.height());
    const std::vector<IntPoint> expected =
        threshold_edge_points(rows.data(), s.region.width(), s.region.height(), s.threshold);
    // The finder is told which part the blur took over, so it must be called after that step's
    // blur and with the same region. The expected points come from a fresh search that carries
    // nothing over.
    EXPECT_EQ(
        edges.points(blurred.pixels, blurred.stride, s.region, blur.taken(), s.threshold, s.picture_width, kHeight),
        expected)
        << s.name;
    // With few or no edges, a finder that returned stale or missing points could go unnoticed.
    EXPECT_GT(expected.size(), 100u) << s.name;
    // This comes last, once the blur's result and its taken rectangle have been read; the next
    // step's blur is the first that can draw on it.
    blur.keep_source(picture);
  }
  // The moves over a still picture took the last blur's pixels, and the edges with them.
  EXPECT_GE(taken, 6);
}

TEST(DiffusionBlurEffectTest, SigmaZeroKeepsThePicture) {
  const Image image = coordinate_image(16, 16);
  // With sigma 0 the scatter has no width, so each pixel samples its own centre and linear
  // filtering has to return it unchanged.
  Surface s = run(diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 0, .grayscale = false}, image);
  for (std::int32_t y = 0; y < 16; ++y) {
    for (std::int32_t x = 0; x < 16; ++x) ASSERT_EQ(s.pixel(x, y), image.pixel(x, y));
  }
}

TEST(DiffusionBlurEffectTest, ScattersWithinSigmaAndGraysToOpaque) {
  const Image image = coordinate_image(32, 32);
  Surface s = run(diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 3, .grayscale = false}, image);
  int moved = 0;
  // A margin of 4 exceeds the largest shift of 3, so no probed sample reaches the border, where
  // clamping would hide how far it went.
  for (std::int32_t y = 4; y < 28; ++y) {
    for (std::int32_t x = 4; x < 28; ++x) {
      const Rgba c = at(s, x, y);
      // Each pixel comes from within 3 pixels (the red and green channels encode the source position).
      ASSERT_LE(std::abs(c.r / 4 - x), 3);
      ASSERT_LE(std::abs(c.g / 4 - y), 3);
      moved += s.pixel(x, y) != image.pixel(x, y);
    }
  }
  // 24 × 24 = 576 pixels are probed. Asking for more than 200 moved ones proves that the effect
  // scatters, while leaving room for shifts that land on the same pixel.
  EXPECT_GT(moved, 200);
  // The picture is flat, so scattering cannot change the result and the grey conversion is tested
  // alone.
  const Image translucent = flat_image(8, 8, make_pixel(128, 100, 50, 0));
  Surface g = run(diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 2, .grayscale = true}, translucent);
  // 29.9 + 29.35 + 0.5 = 59.75, cut to 59. The colour stays at that value although the alpha rises
  // from 128 to 255.
  const int l = static_cast<int>((0.299f * 100 + 0.587f * 50) + 0.5f);
  EXPECT_TRUE(near(at(g, 4, 4), {l, l, l, 255}, 1)) << "grayscale sets alpha to 1";
}

TEST(NoiseEffectTest, SeedDrivesTheNoiseAndAlphaIsKept) {
  const Image image = flat_image(16, 16, make_pixel(200, 100, 120, 140));
  // Picture and remaining settings are fixed here, so two results can differ through seed, amount
  // or the mono switch alone.
  auto noise = [&](float seed, float amount, bool mono) {
    return run(noise_effect(), NoiseUniforms{.seed = seed, .amount = amount, .monochromatic = mono}, image);
  };
  Surface a = noise(0.25f, 1, false), b = noise(0.25f, 1, false), c = noise(0.75f, 1, false);
  int same = 0, differs = 0;
  // Clearing the lowest bit of x and y gives the top left pixel of a block: (5, 7) is compared
  // with (4, 6).
  for (std::int32_t y = 0; y < 16; ++y) {
    for (std::int32_t x = 0; x < 16; ++x) {
      same += a.pixel(x, y) == b.pixel(x, y);
      differs += a.pixel(x, y) != c.pixel(x, y);
      ASSERT_EQ(pixel_a(a.pixel(x, y)), 200);
      // The noise works on 2 × 2 blocks.
      ASSERT_EQ(a.pixel(x, y), a.pixel(x & ~1, y & ~1));
    }
  }
  // All 16 × 16 pixels must repeat for an equal seed, whereas for another seed a single different
  // pixel is enough.
  EXPECT_EQ(same, 256);
  EXPECT_GT(differs, 0);
  // Monochromatic noise over a grey picture stays grey.
  const Image grey = flat_image(16, 16, make_pixel(255, 90, 90, 90));
  Surface mono = run(noise_effect(), NoiseUniforms{.seed = 0.5f, .amount = 0.5f, .monochromatic = true}, grey);
  int changed = 0;
  for (std::int32_t y = 0; y < 16; ++y) {
    for (std::int32_t x = 0; x < 16; ++x) {
      const Rgba m = at(mono, x, y);
      ASSERT_EQ(m.r, m.g);
      ASSERT_EQ(m.g, m.b);
      // Red stands for all three channels, since the lines above have just required them to be
      // equal.
      changed += m.r != 90;
    }
  }
  EXPECT_GT(changed, 0);
}

TEST(ChannelBlendEffectTest, MixOneChannelAndTakeSourceAlpha) {
  Surface s = make_surface(4, 4);
  // In bytes the background is 51, 102, 153. Three different values let a mixed-up channel show.
  s.canvas().clear({0.2f, 0.4f, 0.6f, 1});
  Paint p;
  p.color = {1, 0, 0, 1};
  p.blender = red_channel_blend_effect().make_blender({.intensity = 0.5f});
  s.canvas().draw_rect({0, 0, 2, 4}, p);
  // Red is halfway between 0.2 and 1, so 0.6 or 153. Green and blue keep the background's values
  // although the source has 0 in both.
  EXPECT_TRUE(near(at(s, 0, 0), {153, 102, 153, 255}, 1));
  EXPECT_TRUE(near(at(s, 3, 0), {51, 102, 153, 255}, 0)) << "outside the shape";
  Paint g;
  g.color = {0, 1, 0, 1};
  g.blender = green_channel_blend_effect().make_blender({.intensity = 0});
  // The source is full green over the whole surface, so any weight above 0 would lift the 102 at
  // (3, 0), a pixel the red rectangle did not touch.
  s.canvas().draw_paint(g);
  EXPECT_TRUE(near(at(s, 3, 0), {51, 102, 153, 255}, 0)) << "intensity 0 keeps the destination";
}

TEST(RuntimeEffectTest, EffectsShadeOnlyInsideTheDrawnShapeAndClip) {
  const Image image = flat_image(32, 32, argb_to_pixel(0xFFFFFFFF));
  Surface s = make_surface(32, 32);
  Canvas& c = s.canvas();
  // Blue marks the pixels the effect left alone, as the effect's own output over this picture is
  // white.
  c.clear({0, 0, 1, 1});
  const std::array<Shader, 1> children = {child_of(image)};
  Paint p;
  p.shader = mosaic_pixel_effect().make_shader(cell_uniforms(4, 0, 0, {0, 0, 0, 0}, false, false), children).value();
  Path circle;
  circle.add_circle(16, 16, 8);
  // The circle covers rows 8 to 23 and the clip ends at row 16. Of the three probes, (16, 12) is
  // in both, (16, 20) in the circle but clipped, and (2, 2) in the clip but outside the circle.
  c.clip_rect({0, 0, 32, 16});
  c.draw_path(circle, p);
  EXPECT_EQ(at(s, 16, 12), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(s, 16, 20), (Rgba{0, 0, 255, 255})) << "clipped";
  EXPECT_EQ(at(s, 2, 2), (Rgba{0, 0, 255, 255})) << "outside the circle";
}

// The hexagon effect as it was first written, pixel by pixel with nothing cached: the row form must give
// its pixels exactly, on every instruction set.
struct HexagonReference {
  ChildSampler image;
  float s, precision, grid;
  Float4 grid_color;
  bool accurate, gray;

  // Calls the effects' own cell_color, so what this reference spells out independently is the
  // hexagon geometry and the mixing at the edges. A mistake inside cell_color itself would not
  // necessarily show up as a difference.
  Float4 cell_color(float px, float py, float size) const {
    return effects::cell_color(image, px, py, size, accurate, gray, precision);
  }

  // Turns hexagon coordinates into the local centre point. Columns are 1.5 sides apart and each
  // column is shifted by half a hexagon: with s = 10, (1, -1) lies at (15, -8.66).
  Point center(float hx, float hy) const { return {s * 3.0f / 2.0f * hx, s * (kSqrt3 / 2.0f * hx + kSqrt3 * hy)}; }

  Pixel pixel(float x, float y) const {
    // The inverse of center(), with fractions kept. For s = 10 the point (60, 69.28) gives q = 40
    // / 10 = 4 and r = (40 - 20) / 10 = 2.
    const float q = (2.0f / 3.0f * x) / s;
    const float r = (kSqrt3 / 3.0f * y - 1.0f / 3.0f * x) / s;
    // A third coordinate is added so that the three sum to 0. This makes rounding to the nearest
    // hexagon symmetric in all directions.
    const float cx = q, cy = -q - r, cz = r;
    float rx = ffloor(cx + 0.5f), ry = ffloor(cy + 0.5f), rz = ffloor(cz + 0.5f);
    const float ddx = std::fabs(rx - cx), ddy = std::fabs(ry - cy), ddz = std::fabs(rz - cz);
    // Rounding each coordinate alone can break the zero sum, so the one with the largest error is
    // recomputed from the others. For q = r = 0.4 the rounded values are 0, -1, 0; the errors 0.4,
    // 0.2, 0.4 tie, which reaches the last branch and sets rz to 1.
    if (ddx > ddy && ddx > ddz) {
      rx = -ry - rz;
    } else if (ddy > ddz) {
      ry = -rx - rz;
    } else {
      rz = -rx - ry;
    }
    const Point c = center(rx, rz);
    // The cell's sampling size is the corner-to-corner width of two sides, rounded to a whole
    // number: a side of 7.3 gives 14.6, hence 15.
    const Float4 color = cell_color(c.x, c.y, ffloor(s * 2.0f + 0.5f));
    const float ax = std::fabs(x - c.x), ay = std::fabs(y - c.y);
    // Distance to the nearest edge line, using the symmetry of the hexagon to look at one quarter.
    // With s = 10 and an offset of (6, 1), the larger projection is 5.70 and the edge lies at
    // 8.66, so dist is 2.96.
    const float dist = std::fabs(max_num(kSqrt3 / 2.0f * ax + 0.5f * ay, ay) - s * kSqrt3 / 2.0f);
    if (grid > 0) {
      if (dist < grid / 2.0f) {
        // The grid is laid over the picture at this very point, not over the cell's colour, so
        // detail shows through a translucent grid.
        const Float4 g = grid_color * grid_color.a + image(x, y) * (1.0f - grid_color.a);
        // The inner part of the line is pure grid and its last half pixel fades towards the cell.
        // For a grid of 3, dist up to 1 gives weight 0 to the cell, and 1.4 gives 0.4.
        return float4_to_pixel(mix(g, color, max_num(0.0f, dist - (grid / 2.0f - 0.5f))));
      }
    } else if (dist < 0.5f) {
      // Without a grid, the half pixel on either side of an edge is smoothed. At dist 0 both
      // hexagons weigh one half, and at 0.5 the own colour has full weight, so there is no jump
      // where the smoothing ends.
      float nx = 0, ny = 0;
      hexagon_neighbour_by_angle(x - c.x, y - c.y, nx, ny);
      const Point n = center(rx + nx, rz + ny);
      // The neighbour contributes one sample at its centre, even with accurate sampling on, when
      // the own colour is an average. A faster form has to keep this difference to match.
      return float4_to_pixel(mix(image(n.x, n.y), color, min_num(1.0f, dist + 0.5f)));
    }
    return float4_to_pixel(color);
  }
};

struct HexagonCase {
  std::string name;
  float size, precision, grid;
  std::array<float, 4> grid_color;
  bool accurate, gray;
  Matrix device_to_local;
  // The region is in device pixels and may be larger than the picture or start away from the
  // origin; device_to_local maps its pixel centres to the effect's points.
  IRect region;
  Matrix child_matrix;  // the picture's own transform
  TileMode tile = TileMode::Clamp;
};

// The kernel over the case's region under its transform, and the reference at the same local points.
struct HexagonRun {
  std::vector<Pixel> got, expected;
};

HexagonRun run_hexagon(const HexagonCase& k, const Image& image) {
  const Shader child = *Shader::image(image, k.tile, k.tile, FilterMode::Linear, k.child_matrix);
  const std::array<Shader, 1> children = {child};
  const CellUniforms u = cell_uniforms(k.size, k.precision, k.grid, k.grid_color, k.accurate, k.gray);
  const Shader shader = hexagon_pixel_effect().make_shader(u, children).value();
  HexagonRun run;
  run.got.resize(static_cast<std::size_t>(k.region.width()) * k.region.height());
  // The kernel is called directly, without a canvas, so no clipping or blending touches the
  // result. The stride is the region's width in pixels, which packs the rows as the index in
  // same_pixels expects.
  shader.as_kernel()->shade(k.device_to_local, k.region, run.got.data(), static_cast<std::size_t>(k.region.width()));
  const auto& [r, g, b, a] = k.grid_color;
  const HexagonReference ref{
      ChildSampler(*child.as_image()), k.size, k.precision, k.grid, Float4{r, g, b, a}, k.accurate, k.gray};
  // The reference walks the region in the order in which the kernel's rows are stored, so equal
  // indices in got and expected mean the same pixel.
  for (std::int32_t y = k.region.top; y < k.region.bottom; ++y) {
    for (std::int32_t x = k.region.left; x < k.region.right; ++x) {
      // Pixels are evaluated at their centres, hence the half added before the transform and not
      // after it, where scaling would make it wrong.
      const Point p = k.device_to_local.map({static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f});
      run.expected.push_back(ref.pixel(p.x, p.y));
    }
  }
  return run;
}

// Fails at the first pixel that differs from the reference.
::testing::AssertionResult same_pixels(const HexagonCase& k, const HexagonRun& run) {
  for (std::size_t i = 0; i < run.got.size(); ++i) {
    if (run.got[i] != run.expected[i]) {
      // The index is turned back into a device position. In a region 55 wide starting at (3, 2),
      // index 57 is column 3 + 2 and row 2 + 1, so pixel (5, 3).
      const auto w = static_cast<std::size_t>(k.region.width());
      return ::testing::AssertionFailure()
             << k.name << ": pixel " << k.region.left + i % w << ", " << k.region.top + i / w << " is "
             << to_string(rgba(run.got[i])) << ", was " << to_string(rgba(run.expected[i]));
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(HexagonEffectTest, RowFormGivesTheReferencePixelsOnEveryInstructionSet) {
  // Neither 61 nor 47 is a multiple of a vector length, so rows end in a partial vector and the
  // leftover path is run as well.
  const Image image = textured_image(61, 47);
  const Matrix none;
  const IRect frame = image.bounds();
  const std::array<float, 4> no_grid = {0, 0, 0, 0};
  const std::array<float, 4> grid_color = {0.2f, 0.9f, 0.4f, 0.6f};
  const std::vector<HexagonCase> cases = {
      {"quick", 7.3f, 0, 0, no_grid, false, false, none, frame, none},
      {"accurate", 7.3f, 0, 0, no_grid, true, false, none, frame, none},
      {"accurate, grayscale, precision", 6.2f, 0.1f, 0, no_grid, true, true, none, frame, none},
      {"quick, precision", 4.6f, 0.25f, 0, no_grid, false, false, none, frame, none},
      {"grid", 9, 0, 2.5f, grid_color, false, false, none, frame, none},
      {"grid, accurate", 5.5f, 0, 1, grid_color, true, false, none, frame, none},
      {"the program's smallest hexagons", 1.2408f, 0, 0, no_grid, true, false, none, frame, none},
      {"one hexagon larger than the frame", 80, 0, 0, no_grid, true, false, none, frame, none},
      // Hexagons wide enough that whole vectors of every instruction set lie inside them.
      {"large hexagons, mirrored", 23, 0, 0, no_grid, false, false, Matrix{-1.1f, 0, 0, 0.9f, 70, -5}, frame, none},
      {"large hexagons, grid", 25, 0, 3, grid_color, true, false, Matrix::translate(4.5f, -7), frame, none},
      // Local points left of and above the picture: its clamped edge pixels.
      {"offset past the frame's edges", 6.7f, 0, 0, no_grid, true, false, Matrix::translate(-13.25f, -9.5f),
       IRect{3, 2, 58, 45}, none},
      {"scaled and mirrored", 5.1f, 0, 0, no_grid, false, false, Matrix{-0.8f, 0, 0, 1.3f, 60, -2}, frame, none},
      {"grid, scaled", 6, 0, 1.5f, grid_color, true, false, Matrix::scale(0.7f, 0.9f), frame, none},
      {"transformed picture", 5.7f, 0, 0, no_grid, true, false, none, frame, Matrix{1.5f, 0, 0, 1.25f, -4.5f, 3}},
      {"transformed, repeated picture, grid", 4.3f, 0, 2, grid_color, false, false, none, frame,
       Matrix{0.75f, 0, 0, 0.5f, 7, -2}, TileMode::Repeat},
      {"decal picture", 6.3f, 0, 0, no_grid, true, false, Matrix::translate(-20, -15), frame, none, TileMode::Decal},
      // More hexagons than one table holds: the region goes in bands.
      {"tiny hexagons in bands", 0.3f, 0, 0, no_grid, false, false, none, IRect{0, 0, 240, 200}, none},
      // Turned canvases go pixel by pixel.
      {"rotated canvas", 6.1f, 0, 0, no_grid, true, false, Matrix::rotate_deg(17, 30, 20), frame, none},
  };
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  // With an empty list the loop below would not run and the test would pass without comparing a
  // single pixel.
  ASSERT_FALSE(targets.empty());
  for (const std::int64_t target : targets) {
    ForcedTarget forced(target);
    for (const HexagonCase& k : cases) {
      const HexagonRun run = run_hexagon(k, image);
      EXPECT_TRUE(same_pixels(k, run)) << "on " << hwy::TargetName(target);
    }
  }
}

// Points at a hexagon's corners, where the sectors of its edge's neighbours meet: on each boundary
// angle exactly (as near as floats get) and on either side of it, in and beyond the hair where the row
// form asks the angle itself.
TEST(HexagonEffectTest, EdgeNeighbourSectorsMatchAtTheirBoundaries) {
  const Image image = textured_image(140, 130);
  // A side of 10 puts the corners exactly 10 from the centre, along the multiples of 60 degrees.
  const float s = 10;
  // The hexagon (4, 2) has its centre at (60, 69.28).
  const Point c = {s * 1.5f * 4, s * (kSqrt3 / 2.0f * 4 + kSqrt3 * 2)};
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  // Counts corner and radius pairs whose two sides give different reference pixels: 6 corners × 2
  // radii = 12, which the last check demands in full.
  int sides_differ = 0;
  for (int corner = 0; corner < 6; ++corner) {
    for (const double offset : {0.0, 2e-7, -2e-7, 5e-5, -5e-5, 3e-3, -3e-3}) {
      // Along a corner's direction the edge distance is 0.866 times the gap to the corner, so
      // about 0.17 and 0.39 here. Both are below 0.5, where the neighbour is mixed in and its
      // choice becomes visible.
      for (const double radius : {s - 0.2, s - 0.45}) {
        const double angle = corner * std::numbers::pi / 3 + offset;
        const auto x = static_cast<float>(c.x + radius * std::cos(angle));
        const auto y = static_cast<float>(c.y + radius * std::sin(angle));
        // The region is one pixel whose centre is (0.5, 0.5); translating by x - 0.5 and y - 0.5
        // places that centre on the chosen point.
        const HexagonCase k{fmt::format("corner {} offset {} radius {}", corner, offset, radius),
                            s,
                            0,
                            0,
                            {0, 0, 0, 0},
                            false,
                            false,
                            Matrix::translate(x - 0.5f, y - 0.5f),
                            IRect{0, 0, 1, 1},
                            Matrix{}};
        for (const std::int64_t target : targets) {
          ForcedTarget forced(target);
          const HexagonRun run = run_hexagon(k, image);
          ASSERT_TRUE(same_pixels(k, run)) << "on " << hwy::TargetName(target);
          // Run once per corner and radius: the outcome concerns the reference alone, which is the
          // same for any instruction set.
          if (offset == 3e-3 && target == targets[0]) {
            // Turning back by 6e-3 from an offset of 3e-3 lands at -3e-3, the mirrored point just
            // across the same corner.
            const HexagonCase other{k.name,
                                    s,
                                    0,
                                    0,
                                    {0, 0, 0, 0},
                                    false,
                                    false,
                                    Matrix::translate(static_cast<float>(c.x + radius * std::cos(angle - 6e-3)) - 0.5f,
                                                      static_cast<float>(c.y + radius * std::sin(angle - 6e-3)) - 0.5f),
                                    IRect{0, 0, 1, 1},
                                    Matrix{}};
            sides_differ += run_hexagon(other, image).expected != run.expected;
          }
        }
      }
    }
  }
  // The two sides of a corner mix in different neighbours: a wrong sector shows in the pixels.
  EXPECT_EQ(sides_differ, 12);
}

// Hides the differing uniform types behind one function type, so that all effects fit into one
// list of cases. The uniforms are copied but the effect is held by reference, so it must outlive
// the returned function.
template <class Uniforms>
std::function<Shader(std::span<const Shader>)> maker(const ShaderEffect<Uniforms>& effect, Uniforms uniforms) {
  return
      [&effect, uniforms](std::span<const Shader> children) { return effect.make_shader(uniforms, children).value(); };
}

TEST(EffectTargetsTest, EveryInstructionSetShadesTheSamePixels) {
  const Image image = textured_image(61, 47);
  struct Case {
    std::string name;
    // The effect's shader over the given children, with the case's uniforms.
    std::function<Shader(std::span<const Shader>)> make;
    // The canvas's transform: whole-pixel offsets take the noise's per-block road, others its per-pixel one.
    std::function<void(Canvas&)> transform;
  };
  const auto none = [](Canvas&) {};
  const std::vector<Case> cases = {
      {"diffusion", maker(diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 6, .grayscale = false}), none},
      {"diffusion grayscale", maker(diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 3, .grayscale = true}),
       none},
      {"diffusion rotated", maker(diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 4, .grayscale = false}),
       [](Canvas& c) { c.rotate(17, 30, 20); }},
      {"noise", maker(noise_effect(), NoiseUniforms{.seed = 0.37f, .amount = 0.3f, .monochromatic = false}), none},
      {"noise monochromatic",
       maker(noise_effect(), NoiseUniforms{.seed = 0.61f, .amount = 0.1f, .monochromatic = true}), none},
      {"noise odd offset", maker(noise_effect(), NoiseUniforms{.seed = 0.2f, .amount = 0.5f, .monochromatic = false}),
       [](Canvas& c) { c.translate(-3, 5); }},
      {"noise scaled", maker(noise_effect(), NoiseUniforms{.seed = 0.9f, .amount = 0.2f, .monochromatic = false}),
       [](Canvas& c) { c.scale(1.3f, 0.7f); }},
      {"sobel", maker(sobel_effect(), SobelUniforms{.inverted_color = false}), none},
      {"sobel inverted, offset", maker(sobel_effect(), SobelUniforms{.inverted_color = true}),
       [](Canvas& c) { c.translate(2, -1); }},
      {"edge threshold", maker(edge_threshold_effect(), EdgeThresholdUniforms{.threshold = 0.3f}), none},
  };
  // Draws one case on whichever instruction set is forced at the time of the call. The shader is
  // made anew here, inside that scope, and the transform is set before painting so that it applies
  // to the effect.
  auto shade = [&](const Case& k) {
    Surface s = make_surface(image.width(), image.height());
    k.transform(s.canvas());
    const std::array<Shader, 1> children = {child_of(image)};
    Paint p;
    p.blend_mode = BlendMode::Src;
    p.shader = k.make(children);
    s.canvas().draw_paint(p);
    std::vector<Pixel> out;
    for (std::int32_t y = 0; y < s.height(); ++y) {
      for (std::int32_t x = 0; x < s.width(); ++x) out.push_back(s.pixel(x, y));
    }
    return out;
  };

  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  // Holds one picture per case, filled during the first target's turn; the later targets are
  // measured against these.
  std::vector<std::vector<Pixel>> first;
  for (const std::int64_t target : targets) {
    ForcedTarget forced(target);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::vector<Pixel> got = shade(cases[i]);
      // True just in the first target's turn, when case i has no entry yet. It relies on the cases
      // running in the same order for each target.
      if (first.size() <= i) {
        first.push_back(got);
        // Not a blank or an unchanged picture: the comparison below would prove nothing.
        EXPECT_NE(got, std::vector<Pixel>(image.pixels().begin(), image.pixels().end())) << cases[i].name;
        continue;
      }
      // A difference of 1 per channel is accepted between instruction sets here, unlike in the
      // hexagon tests, which demand identical pixels. The pixels lie row by row, so j % 61 and j /
      // 61 in the message give column and row.
      for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_TRUE(near(rgba(got[j]), rgba(first[i][j]), 1))
            << cases[i].name << " on " << hwy::TargetName(target) << " against " << hwy::TargetName(targets[0])
            << " at pixel " << j % 61 << ", " << j / 61;
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::censoring::effects
