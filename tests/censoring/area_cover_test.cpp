/*
 * Checks the two steps that spare drawing areas nobody will see. opaque_middle gives a rectangle
 * that an area is sure to cover fully, or nothing, and the first test proves it by drawing the
 * softened shape and reading the pixels back. shown_windows goes on from there: given areas in
 * drawing order and how far each one reaches, it returns for each the part of the frame that later
 * areas leave showing, or nothing if they hide it. The second test pins those windows, whose inner
 * edges fall on cells of 16 pixels.
 */
#include "censoring/area_cover.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/probe.hpp"
#include "censoring/area_outlines.hpp"

namespace tessaly::censoring {
namespace {

using canvas::IRect;
using canvas::Rect;
using config::CensorAreaShape;

// The same rectangle serves as outline and as bounds, and the member list stays empty.
CensorArea area_at(const Rect& r) { return CensorArea{{}, r, r}; }

// Every pixel an opaque middle holds is covered fully by the area's effect as the painter draws it (the
// shape, anti-aliased, softened by the feathering's mask blur, Src): what an earlier area drew there is
// gone whatever it was.
TEST(AreaCoverTest, TheOpaqueMiddleIsCoveredFullyByTheSoftenedShape) {
  // The fractional coordinates make the shapes' edges cut through pixels, so a middle rounded the
  // wrong way would take in partly covered ones.
  const struct {
    const char* name;
    CensorAreaShape shape;
    Rect rect;
    float radius;
  } shapes[] = {
      {"rectangle", CensorAreaShape::Rectangle, {40.3f, 30.6f, 760.2f, 530.7f}, 0},
      {"rounded", CensorAreaShape::Rectangle, {40.3f, 30.6f, 760.2f, 530.7f}, 60},
      {"ellipse", CensorAreaShape::Ellipse, {40.3f, 30.6f, 760.2f, 530.7f}, 0},
      {"circle", CensorAreaShape::Circle, {100.5f, 60.5f, 600.5f, 500.5f}, 0},
  };
  // Exact kernels, box passes, and blurs worked on a smaller copy of the coverage.
  for (const float feather : {0.0f, 1.5f, 6.0f, 24.0f, 40.0f}) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(std::string(s.name) + " feathered " + std::to_string(feather));
      const auto middle = opaque_middle(s.rect, s.shape, s.radius, feather);
      ASSERT_TRUE(middle) << "an area this large keeps a middle";
      auto surface = canvas::test::make_surface(800, 560);
      canvas::Path path;
      add_area_shape_to_path(path, s.rect, s.shape, s.radius);
      canvas::Paint paint;
      paint.anti_alias = true;
      paint.blend_mode = canvas::BlendMode::Src;
      if (feather > 0) paint.mask_filter = canvas::MaskFilter::blur(feather, false);
      surface.canvas().draw_path(path, paint);
      int checked = 0, short_of_full = 0;
      // Only pixels lying wholly inside the middle are read: a middle from 60.2 to 90.7 gives
      // pixels 61 to 89.
      for (auto y = static_cast<std::int32_t>(std::ceil(middle->top)); y < std::floor(middle->bottom); ++y) {
        for (auto x = static_cast<std::int32_t>(std::ceil(middle->left)); x < std::floor(middle->right); ++x) {
          ++checked;
          if (canvas::test::at(surface, x, y).a != 255) ++short_of_full;
        }
      }
      // Guards against a tiny middle, which would leave too few pixels to prove anything.
      EXPECT_GT(checked, 1000);
      EXPECT_EQ(short_of_full, 0);
    }
  }
  // No middle is sure for a heart, a turned area, or one its softened edge reaches across.
  EXPECT_FALSE(opaque_middle(Rect{0, 0, 400, 400}, CensorAreaShape::Heart, 0, 0));
  EXPECT_FALSE(opaque_middle(RotatedRect{200, 200, 300, 100, 30}, CensorAreaShape::Rectangle, 0, 0));
  // The centre is 50 from each side, less than the feathering of 60.
  EXPECT_FALSE(opaque_middle(Rect{0, 0, 100, 100}, CensorAreaShape::Rectangle, 0, 60));
  EXPECT_FALSE(opaque_middle(Rect{0, 0, NAN, 100}, CensorAreaShape::Rectangle, 0, 0));
}

TEST(AreaCoverTest, EachAreaIsDrawnOnlyWhereTheAreasAfterItLeaveTheFrameShowing) {
  const IRect frame{0, 0, 640, 360};
  const auto windows = [&](const std::vector<Rect>& rects, const std::vector<std::optional<Rect>>& extents,
                           CensorAreaShape shape = CensorAreaShape::Rectangle) {
    std::vector<CensorArea> areas;
    for (const Rect& r : rects) areas.push_back(area_at(r));
    return shown_windows(areas, extents, shape, 0, 0, frame);
  };
  // An absent extent means the area may draw anywhere in the frame, so nothing but the areas after
  // it can shrink its window.
  const std::vector<std::optional<Rect>> anywhere(3);
  {
    SCOPED_TRACE("an area under a later one that covers the whole frame");
    const auto shown = windows({{100, 100, 200, 200}, {-10, -10, 650, 370}, {300, 100, 400, 200}}, anywhere);
    EXPECT_FALSE(shown[0]);
    EXPECT_EQ(shown[1], frame);
    EXPECT_EQ(shown[2], frame) << "the last area shows wherever it draws";
  }
  {
    SCOPED_TRACE("areas side by side, each reaching only its own place");
    const std::vector<Rect> rects{{0, -10, 400, 370}, {200, -10, 600, 370}, {400, -10, 650, 370}};
    std::vector<std::optional<Rect>> extents;
    for (const Rect& r : rects) extents.push_back(r.outset(4, 4));
    const auto shown = windows(rects, extents);
    // The first shows left of the second's middle, in whole cells of 16 pixels around it.
    ASSERT_TRUE(shown[0]);
    // The first area reaches x = 404, but the second covers everything from about 200 on. The cell
    // from 192 to 208 is only partly hidden and has to stay; the upper limit of 224 allows one
    // cell more.
    EXPECT_EQ(shown[0]->left, 0);
    EXPECT_GE(shown[0]->right, 201);
    EXPECT_LE(shown[0]->right, 224);
    EXPECT_EQ(shown[0]->top, 0);
    EXPECT_EQ(shown[0]->bottom, 360);
    ASSERT_TRUE(shown[1]);
    EXPECT_LE(shown[1]->left, 196);
    EXPECT_GE(shown[1]->right, 401);
    EXPECT_LE(shown[1]->right, 416);
    // The third extent starts at 396, inside the cell from 384 to 400, so the window opens at 384;
    // its right side, 654, is cut to the frame's 640.
    EXPECT_EQ(shown[2], (IRect{384, 0, 640, 360}));
  }
  {
    SCOPED_TRACE("a heart hides nothing under it; an extent that is no number reaches anywhere");
    const auto hearts =
        windows({{100, 100, 200, 200}, {-10, -10, 650, 370}}, {std::nullopt, std::nullopt}, CensorAreaShape::Heart);
    EXPECT_EQ(hearts[0], frame);
    const auto unknown = windows({{100, 100, 200, 200}, {300, -10, 650, 370}}, {Rect{NAN, 0, 10, 10}, std::nullopt});
    // The later area starts at 300, so the cell from 288 to 304 still shows in part and the window
    // ends at 304.
    EXPECT_EQ(unknown[0], (IRect{0, 0, 304, 360}));
  }
}

}  // namespace
}  // namespace tessaly::censoring
