// Censor area outlines: aligned and rotated areas, simple areas, shapes and painting into areas.

#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/surface.hpp"
#include "censoring/area_outlines.hpp"

namespace tessaly::censoring {
namespace {

using config::CensorAreaConfig;
using config::CensorAreaJoiningConfig;
using config::CensorAreaShape;

Detection det(std::uint32_t id, Box box, std::uint32_t kind = 0) {
  Detection d;
  d.id = id;
  d.box = box;
  d.content_kind = kind;
  return d;
}

// The values follow the struct's order: shape, size, corner rounding, feathering. The defaults
// give an area of the box's own size with sharp corners and a hard edge.
CensorAreaConfig area_config(CensorAreaShape shape, float size = 1.0f, float rounding = 0, float feathering = 0) {
  return {shape, size, rounding, feathering};
}

// The circle row: sides 100 and 50 have a mean of 75, and around the centre (150, 125) that gives
// 112.5 to 187.5 and 87.5 to 162.5. Here halves go up on every edge, to 113, 188, 88 and 163, so
// the square keeps its side of 75, unlike the first row, where edges go outward. With feathering
// 10 the rectangle grows by 12 on each side and the bounds by 36; in the other rows both are
// equal.
TEST(AlignedAreaTest, Table) {
  struct Case {
    const char* name;
    Box box;
    CensorAreaConfig area;
    bool stroke;
    float stroke_size;
    canvas::Rect rect;
    Box bounds;
  };
  const Case cases[] = {
      {"edges rounded outward",
       {10.4f, 20.6f, 50.5f, 80.2f},
       area_config(CensorAreaShape::Rectangle),
       false,
       0,
       {10, 20, 51, 81},
       {10, 20, 51, 81}},
      {"size 1.2",
       {100, 100, 200, 150},
       area_config(CensorAreaShape::Ellipse, 1.2f),
       false,
       0,
       {90, 95, 210, 155},
       {90, 95, 210, 155}},
      {"circle squares to the mean side",
       {100, 100, 200, 150},
       area_config(CensorAreaShape::Circle),
       false,
       0,
       {113, 88, 188, 163},
       {113, 88, 188, 163}},
      {"heart squares too",
       {100, 100, 200, 150},
       area_config(CensorAreaShape::Heart),
       false,
       0,
       {113, 88, 188, 163},
       {113, 88, 188, 163}},
      {"stroke of size 0",
       {100, 100, 200, 150},
       area_config(CensorAreaShape::Rectangle),
       true,
       0,
       {100, 100, 200, 150},
       {100, 100, 200, 150}},
      {"thin stroke widens by one",
       {100, 100, 200, 150},
       area_config(CensorAreaShape::Rectangle),
       true,
       0.1f,
       {99, 99, 201, 151},
       {99, 99, 201, 151}},
      {"feathering 10",
       {100, 100, 200, 150},
       area_config(CensorAreaShape::Rectangle, 1, 0, 10),
       false,
       0,
       {88, 88, 212, 162},
       {64, 64, 236, 186}},
  };
  for (const Case& c : cases) {
    const CensorArea a = aligned_censor_area({det(1, c.box)}, c.box, c.area, c.stroke, c.stroke_size, 1.0f);
    // The outline is a variant; std::get throws if the area came out rotated, which fails the
    // test.
    EXPECT_EQ(std::get<canvas::Rect>(a.rect), c.rect) << c.name;
    EXPECT_EQ(a.bounds, c.bounds) << c.name;
  }
}

// A detection's box mapped back from the model's input rarely falls on whole pixels: every edge goes
// outward, so that the pixels the box touches are all covered.
TEST(ScaleBoxBySizeTest, RoundsEveryEdgeOutward) {
  // Growing by a tenth turns the height of 50 into 55 around 125, so 97.5 to 152.5 becomes 97 to
  // 153. Halving a side of 9 gives 4.5 around 4.5, so 2.25 to 6.75 becomes 2 to 7.
  struct Case {
    const char* name;
    Box box;
    float size;
    Box scaled;
  };
  const Case cases[] = {
      {"whole pixels stay", {100, 100, 200, 150}, 1.0f, {100, 100, 200, 150}},
      {"halves go outward", {202.5f, 150.5f, 302.5f, 250.5f}, 1.0f, {202, 150, 303, 251}},
      {"near fractions go outward", {99.6f, 99.9f, 200.1f, 150.4f}, 1.0f, {99, 99, 201, 151}},
      {"negative edges go down", {-0.5f, -1.5f, 10.2f, 10}, 1.0f, {-1, -2, 11, 10}},
      {"grown by a tenth", {100, 100, 200, 150}, 1.1f, {95, 97, 205, 153}},
      {"shrunk by half", {0, 0, 9, 9}, 0.5f, {2, 2, 7, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_box_by_size(c.box, c.size), c.scaled) << c.name;

  // The default bar's area (a rectangle of size 1, no stroke, no feathering) and a simple area cover the
  // same whole pixels.
  const Box detected{202.5f, 150.4f, 302.5f, 250.6f};
  const CensorArea bar =
      aligned_censor_area({det(1, detected)}, detected, area_config(CensorAreaShape::Rectangle), false, 0, 1.0f);
  EXPECT_EQ(std::get<canvas::Rect>(bar.rect), (canvas::Rect{202, 150, 303, 251}));
  EXPECT_EQ(build_simple_censor_areas(1.0f, std::nullopt, {det(1, detected)})[0].box, (Box{202, 150, 303, 251}));
}

// The two boxes overlap, yet without a joining config they stay two areas, in the order of the
// detections.
TEST(BuildCensorAreasTest, OneAreaPerDetectionWithoutJoining) {
  const auto areas = build_censor_areas(area_config(CensorAreaShape::Rectangle), std::nullopt, false, 0,
                                        {det(1, {0, 0, 10, 10}), det(2, {5, 5, 15, 15})}, 1000, 1000, 1.0f);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[1].members.front().id, 2u);
}

TEST(BuildCensorAreasTest, JoinedGroupCoversTheUnionOrTurnsWithIt) {
  const CensorAreaJoiningConfig joined{false, false, 5.0f};
  // Two boxes of side 10 with a gap of 10 between them: the joining value of 5 is enough to make
  // them one group.
  const std::vector<Detection> row = {det(1, {0, 0, 10, 10}), det(2, {20, 0, 30, 10})};
  auto aligned = build_censor_areas(area_config(CensorAreaShape::Rectangle), joined, false, 0, row, 1000, 1000, 1.0f);
  ASSERT_EQ(aligned.size(), 1u);
  EXPECT_EQ(std::get<canvas::Rect>(aligned[0].rect), (canvas::Rect{0, 0, 30, 10}));
  EXPECT_EQ(aligned[0].members.size(), 2u);

  const CensorAreaJoiningConfig rotate{true, false, 5.0f};
  auto flat = build_censor_areas(area_config(CensorAreaShape::Rectangle), rotate, false, 0, row, 1000, 1000, 1.0f);
  // With rotation on, a joined group holds a RotatedRect even when its angle is 0, so code that
  // reads the variant cannot take a level group for an aligned one. The fields are centre, width,
  // height and angle.
  EXPECT_EQ(std::get<RotatedRect>(flat[0].rect), (RotatedRect{15, 5, 30, 10, 0}));
  EXPECT_EQ(flat[0].bounds, (Box{0, 0, 30, 10}));

  const std::vector<Detection> column = {det(1, {0, 0, 10, 10}), det(2, {0, 20, 10, 30})};
  auto upright =
      build_censor_areas(area_config(CensorAreaShape::Rectangle), rotate, false, 0, column, 1000, 1000, 1.0f);
  // Width is measured along the group's axis: the column is 30 long and 10 across, turned by π/2
  // radians. The bounds are those of the turned shape, so they are 10 wide and 30 high again.
  EXPECT_EQ(std::get<RotatedRect>(upright[0].rect), (RotatedRect{5, 15, 30, 10, 1.5707964f}))
      << "width and height swap";
  EXPECT_EQ(upright[0].bounds, (Box{0, 0, 10, 30}));

  // A joined group of one detection is never turned.
  auto single = build_censor_areas(area_config(CensorAreaShape::Rectangle), rotate, false, 0, {det(1, {0, 0, 10, 10})},
                                   1000, 1000, 1.0f);
  // One box gives no direction to turn to, so the variant falls back to the aligned rectangle
  // although rotation is on.
  EXPECT_TRUE(std::holds_alternative<canvas::Rect>(single[0].rect));
}

TEST(BuildCensorAreasTest, RotatedFitFollowsASlantedRow) {
  const CensorAreaJoiningConfig rotate{true, false, 1.0f};
  // The centres (10, 10), (25, 25) and (40, 40) lie on one diagonal, so the fit has to give an
  // angle of π/4 and the centre (25, 25).
  const std::vector<Detection> slant = {det(1, {0, 0, 20, 20}), det(2, {15, 15, 35, 35}), det(3, {30, 30, 50, 50})};
  for (CensorAreaShape shape : {CensorAreaShape::Rectangle, CensorAreaShape::Heart, CensorAreaShape::Circle}) {
    auto areas = build_censor_areas(area_config(shape), rotate, false, 0, slant, 1000, 1000, 1.0f);
    ASSERT_EQ(areas.size(), 1u);
    const auto& r = std::get<RotatedRect>(areas[0].rect);
    EXPECT_NEAR(r.angle, std::numbers::pi / 4, 1e-5);
    EXPECT_NEAR(r.center_x, 25, 1e-3);
    EXPECT_NEAR(r.center_y, 25, 1e-3);
    // Along the row: from the first circle's far end to the last one's, 30·√2 + 20.
    const float along = 30.0f * std::numbers::sqrt2_v<float> + 20.0f;
    // Along the row the length is 42.43 between the outer centres plus a radius of 10 at both
    // ends, about 62.43; across it stays 20. The heart alone is made square, as the aligned heart
    // is; the circle is not, although it squares when aligned.
    if (shape == CensorAreaShape::Heart) {
      EXPECT_EQ(r.width, r.height) << "a heart is square";
    } else {
      EXPECT_NEAR(r.width, along, 1e-3);
      EXPECT_NEAR(r.height, 20, 1e-3) << "circles turned with the row are ellipses, not squares";
    }
  }
}

TEST(BuildSimpleCensorAreasTest, ScaledBoxesAloneOrJoined) {
  const std::vector<Detection> d = {det(1, {0, 0, 10, 10}), det(2, {8, 0, 18, 10}), det(3, {100, 100, 120, 110})};
  auto alone = build_simple_censor_areas(1.2f, std::nullopt, d);
  ASSERT_EQ(alone.size(), 3u);
  // The box of 20 × 10 around (110, 105) becomes 24 × 12, which gives 98 to 122 and 99 to 111.
  EXPECT_EQ(alone[2].box, (Box{98, 99, 122, 111}));
  // At a joining value of 0 boxes still join when they overlap: the first two share x from 8 to
  // 10, while the third is far off and stays alone.
  auto joined = build_simple_censor_areas(1.0f, config::CensorSimpleAreaJoiningConfig{false, 0}, d);
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].box, (Box{0, 0, 18, 10}));
  EXPECT_EQ(joined[0].members.size(), 2u);
  // In a joined group front() is therefore not the detection the group grew from; here it is
  // number 2.
  EXPECT_EQ(joined[0].members.back().id, 1u) << "the seed comes last";
}

// Draws the path filled (not anti-aliased) and counts covered pixels.
std::vector<bool> coverage(const canvas::Path& path, std::int32_t w, std::int32_t h) {
  auto s = canvas::Surface::make(w, h);
  canvas::Paint p;
  s->canvas().draw_path(path, p);
  // One flag per pixel, row by row, so two results of the same size can be compared pixel for
  // pixel.
  std::vector<bool> out;
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) out.push_back(canvas::pixel_a(s->pixel(x, y)) != 0);
  }
  return out;
}

TEST(AreaShapeTest, ShapesIntoThePath) {
  canvas::Path line;
  // A line drawn into an aligned rectangle leaves the path empty without an error; the same shape
  // works below with a rotated one.
  add_area_shape_to_path(line, canvas::Rect{0, 0, 10, 10}, CensorAreaShape::Line, 0);
  EXPECT_TRUE(line.is_empty()) << "line areas are always rotated";
  canvas::Path negative;
  add_area_shape_to_path(negative, canvas::Rect{0, 0, 10, 10}, CensorAreaShape::Rectangle, -1);
  EXPECT_TRUE(negative.is_empty()) << "a negative corner radius adds nothing";
  canvas::Path circle;
  add_area_shape_to_path(circle, canvas::Rect{0, 0, 20, 10}, CensorAreaShape::Circle, 0);
  // The radius is 10 around (10, 5), so the circle runs from -5 to 15 and leaves the rectangle it
  // was given at the top and bottom.
  EXPECT_EQ(circle.bounds(), (canvas::Rect{0, -5, 20, 15})) << "radius is half the larger side";
  canvas::Path heart;
  add_area_shape_to_path(heart, canvas::Rect{10, 10, 58, 34}, CensorAreaShape::Heart, 0);
  EXPECT_NEAR(heart.bounds().right, 58, 1e-3);
  EXPECT_NEAR(heart.bounds().bottom, 34, 1e-3);
  // A quarter turn of a 40 × 10 rectangle about its centre.
  canvas::Path turned;
  // After the quarter turn the width of 40 lies along y, 50 ± 20, and the height of 10 along x, 50
  // ± 5.
  add_area_shape_to_path(turned, RotatedRect{50, 50, 40, 10, std::numbers::pi_v<float> / 2}, CensorAreaShape::Line, 0);
  const canvas::Rect b = turned.bounds();
  EXPECT_NEAR(b.left, 45, 1e-3);
  EXPECT_NEAR(b.top, 30, 1e-3);
  EXPECT_NEAR(b.right, 55, 1e-3);
  EXPECT_NEAR(b.bottom, 70, 1e-3);
}

TEST(AreaShapeTest, RotatedAtAngleZeroCoversTheAlignedPixels) {
  for (CensorAreaShape shape : {CensorAreaShape::Rectangle, CensorAreaShape::Ellipse, CensorAreaShape::Heart}) {
    canvas::Path aligned, rotated;
    add_area_shape_to_path(aligned, canvas::Rect{10, 12, 50, 40}, shape, 4);
    // Centre (30, 26) with size 40 × 28 is the aligned rectangle from (10, 12) to (50, 40). Filled
    // pixels are compared rather than paths, because the two overloads need not build the same
    // segments.
    add_area_shape_to_path(rotated, RotatedRect{30, 26, 40, 28, 0}, shape, 4);
    EXPECT_EQ(coverage(aligned, 64, 64), coverage(rotated, 64, 64)) << static_cast<int>(shape);
  }
}

// The picture of the effect, in one opaque colour that differs from border, shadow and blank
// canvas, so each probed pixel tells which of them drew it. The cast comes before the
// multiplication, so the pixel count is worked out in size_t.
canvas::Image red_frame(std::int32_t w, std::int32_t h) {
  return canvas::Image::from_pixels(
      w, h, std::vector<canvas::Pixel>(static_cast<std::size_t>(w) * h, canvas::argb_to_pixel(0xFFFF0000)));
}

TEST(PaintClipAreasTest, BorderAndShadowStayInside) {
  const std::vector<CensorArea> areas = {{{}, canvas::Rect{10, 10, 54, 54}, {10, 10, 54, 54}}};
  auto s = canvas::Surface::make(64, 64);
  canvas::Paint paint;
  // The border lies wholly inside the area: from the left edge at 10 a width of 5 takes pixels 10
  // to 14, and 15 is the first to show the effect. Row 32 is far from the top and bottom borders.
  const config::CensorStrokeConfig stroke{5.0f, config::Color(0xFF0000FF)};
  ASSERT_TRUE(paint_clip_areas(areas, area_config(CensorAreaShape::Rectangle), stroke, std::nullopt, red_frame(64, 64),
                               s->canvas(), paint, 1.0f));
  EXPECT_EQ(s->pixel(5, 32), 0u) << "outside the area";
  EXPECT_EQ(s->pixel(10, 32), canvas::argb_to_pixel(0xFF0000FF)) << "border";
  EXPECT_EQ(s->pixel(14, 32), canvas::argb_to_pixel(0xFF0000FF)) << "border, 5 pixels wide";
  EXPECT_EQ(s->pixel(15, 32), canvas::argb_to_pixel(0xFFFF0000)) << "effect";

  auto t = canvas::Surface::make(64, 64);
  // With the last three values at 0 the shadow is a hard band of pure colour: pixels 10 to 13 are
  // black and 14 shows the effect.
  const config::CensorShadowConfig shadow{4.0f, config::Color(0xFF000000), 0, 0, 0};
  ASSERT_TRUE(paint_clip_areas(areas, area_config(CensorAreaShape::Rectangle), std::nullopt, shadow, red_frame(64, 64),
                               t->canvas(), paint, 1.0f));
  EXPECT_EQ(t->pixel(11, 32), canvas::argb_to_pixel(0xFF000000)) << "shadow";
  EXPECT_EQ(t->pixel(13, 32), canvas::argb_to_pixel(0xFF000000)) << "shadow, 4 pixels wide";
  EXPECT_EQ(t->pixel(14, 32), canvas::argb_to_pixel(0xFFFF0000)) << "effect";
  EXPECT_EQ(t->pixel(5, 32), 0u);
}

TEST(PaintClipAreasTest, FeatheringSoftensTheEdgeAndNoAreasDrawNothing) {
  auto s = canvas::Surface::make(64, 64);
  canvas::Paint paint;
  // An empty list is a success, not an error, and leaves the canvas transparent.
  ASSERT_TRUE(paint_clip_areas({}, area_config(CensorAreaShape::Rectangle), std::nullopt, std::nullopt,
                               red_frame(64, 64), s->canvas(), paint, 1.0f));
  EXPECT_EQ(s->pixel(32, 32), 0u);
  // The bounds are wider than the rectangle, which gives the softened edge room on every side.
  const std::vector<CensorArea> areas = {{{}, canvas::Rect{16, 16, 48, 48}, {0, 0, 64, 64}}};
  ASSERT_TRUE(paint_clip_areas(areas, area_config(CensorAreaShape::Rectangle, 1, 0, 3), std::nullopt, std::nullopt,
                               red_frame(64, 64), s->canvas(), paint, 1.0f));
  EXPECT_EQ(canvas::pixel_a(s->pixel(32, 32)), 255);
  // Pixel 16 is the first inside the edge, where a blurred step is near half strength; the wide
  // range avoids tying the test to one blur method. Pixel 13 has its centre 2.5 outside the edge
  // and must still be tinted.
  const int edge = canvas::pixel_a(s->pixel(16, 32));
  EXPECT_GT(edge, 60);
  EXPECT_LT(edge, 200);
  EXPECT_GT(canvas::pixel_a(s->pixel(13, 32)), 0) << "the soft edge reaches outside";
}

TEST(PaintClipAreasTest, AnEmptyEffectPictureIsAnError) {
  auto s = canvas::Surface::make(8, 8);
  canvas::Paint paint;
  // One area is given, since an empty list already succeeds without drawing, as the test above
  // shows.
  const std::vector<CensorArea> areas = {{{}, canvas::Rect{0, 0, 4, 4}, {0, 0, 4, 4}}};
  // The failure comes back as a result with a message, so a caller has to check it to learn that
  // nothing was censored.
  auto result = paint_clip_areas(areas, area_config(CensorAreaShape::Rectangle), std::nullopt, std::nullopt,
                                 canvas::Image(), s->canvas(), paint, 1.0f);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to create image shader");
}

}  // namespace
}  // namespace tessaly::censoring
