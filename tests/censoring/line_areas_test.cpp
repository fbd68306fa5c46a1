// Line areas: partitions, the line fit, the cover search and the bars it makes.

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/line_areas.hpp"

namespace tessaly::censoring {
namespace {

constexpr float kW = 1000, kH = 1000;

DetectionGroup group(std::uint32_t id, Box box, std::uint32_t kind = 0) {
  Detection d;
  d.id = id;
  d.box = box;
  d.content_kind = kind;
  return {{d}, box};
}

// A 40 × 40 box around a centre.
DetectionGroup at(std::uint32_t id, float cx, float cy, std::uint32_t kind = 0, float half = 20) {
  return group(id, {cx - half, cy - half, cx + half, cy + half}, kind);
}

std::vector<CensorArea> bars(std::vector<DetectionGroup> groups, float size = 1.0f, float feathering = 0,
                             float width = kW, float height = kH) {
  return build_line_areas(std::move(groups), size, feathering, false, 0, 1.0f, width, height);
}

std::vector<std::uint32_t> member_ids(const CensorArea& a) {
  std::vector<std::uint32_t> out;
  for (const Detection& d : a.members) out.push_back(d.id);
  return out;
}

const RotatedRect& rotated(const CensorArea& a) { return std::get<RotatedRect>(a.rect); }

TEST(IntegerPartitionsTest, Table) {
  using P = std::vector<std::vector<std::uint32_t>>;
  EXPECT_EQ(integer_partitions(4, 2), (P{{1, 3}, {2, 2}}));
  EXPECT_EQ(integer_partitions(5, 3), (P{{1, 1, 3}, {1, 2, 2}}));
  EXPECT_EQ(integer_partitions(6, 2), (P{{1, 5}, {2, 4}, {3, 3}}));
  EXPECT_EQ(integer_partitions(3, 1), (P{{3}}));
  EXPECT_EQ(integer_partitions(3, 3), (P{{1, 1, 1}}));
  EXPECT_EQ(integer_partitions(0, 1), P{});
  EXPECT_EQ(integer_partitions(2, 3), P{});
}

TEST(FitLineTest, Table) {
  struct Case {
    std::vector<float> xs, ys;
    float px, py, slope;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {{0, 10, 20}, {5, 5, 5}, 0, 5, 0},
      {{0, 1, 2}, {0, 2, 4}, 0, 0, 2},  // fitted along y, slope still dy/dx
      {{0, 2, 4}, {0, 1, 2}, 0, 0, 0.5f},
      {{3}, {4}, 3, 4, 0},           // one point: no spread
      {{5, 5}, {0, 10}, 5, 0, inf},  // vertical
      // A bent row spreads more along y: x is fitted on y, the point taken at the first sample's y.
      {{0, 10, 20}, {0, 12, 20}, -0.526316f, 0, 1.013333f},
  };
  for (const Case& c : cases) {
    const FittedLine f = fit_line(c.xs, c.ys);
    EXPECT_NEAR(f.px, c.px, 1e-4);
    EXPECT_NEAR(f.py, c.py, 1e-4);
    if (std::isinf(c.slope)) {
      EXPECT_TRUE(std::isinf(f.slope));
    } else {
      EXPECT_NEAR(f.slope, c.slope, 1e-5);
    }
  }
}

TEST(LineAreasTest, NoGroupsNoAreas) { EXPECT_TRUE(bars({}).empty()); }

TEST(LineAreasTest, LoneGroupGetsAHorizontalBarAcrossTheSurface) {
  const auto areas = bars({group(1, {100, 100, 200, 150})});
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(rotated(areas[0]), (RotatedRect{500, 125, 1050, 50, 0}));
  EXPECT_EQ(areas[0].bounds, (Box{-25, 100, 1025, 150}));
  EXPECT_EQ(member_ids(areas[0]), (std::vector<std::uint32_t>{1}));
}

TEST(LineAreasTest, SizeAndFeatheringWidenTheBar) {
  const auto sized = bars({group(1, {100, 100, 200, 150})}, 1.2f);
  EXPECT_EQ(rotated(sized[0]).height, 60) << "10 % of the height more on each side";
  const auto feathered = bars({group(1, {100, 100, 200, 150})}, 1.0f, 10);
  // Margin 25 + 3.6·10, thickness 50 + 2.4·10, bounds 2.4·10 further out.
  EXPECT_EQ(rotated(feathered[0]), (RotatedRect{500, 125, 1122, 74, 0}));
  EXPECT_EQ(feathered[0].bounds, (Box{-85, 64, 1085, 186}));
  for (float f : {0.0f, -5.0f})
    EXPECT_EQ(bars({group(1, {100, 100, 200, 150})}, 1.0f, f)[0].bounds, (Box{-25, 100, 1025, 150}));
}

TEST(LineAreasTest, TwoGroupsShareOneBar) {
  // Side by side at one height: horizontal, as thick as the taller box.
  auto side = bars({group(1, {100, 100, 200, 150}), group(2, {300, 90, 400, 160})});
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(rotated(side[0]), (RotatedRect{500, 125, 1070, 70, 0}));
  EXPECT_EQ(member_ids(side[0]), (std::vector<std::uint32_t>{1, 2}));
  // One above the other: vertical, as thick as the wider box.
  auto stacked = bars({group(1, {100, 100, 200, 150}), group(2, {120, 300, 180, 400})});
  ASSERT_EQ(stacked.size(), 1u);
  const RotatedRect r = rotated(stacked[0]);
  EXPECT_NEAR(r.center_x, 150, 1e-3);
  EXPECT_NEAR(r.center_y, 500, 1e-3);
  EXPECT_NEAR(r.width, 1100, 1e-3);
  EXPECT_NEAR(r.height, 100, 1e-3);
  EXPECT_NEAR(r.angle, std::numbers::pi / 2, 1e-6);
  EXPECT_EQ(stacked[0].bounds, (Box{100, -50, 200, 1050}));
  // At a slant: through both centres, as thick as twice the farther ellipse point from the line.
  auto slant = bars({at(1, 100, 100), at(2, 400, 400)});
  ASSERT_EQ(slant.size(), 1u);
  EXPECT_NEAR(rotated(slant[0]).angle, std::numbers::pi / 4, 1e-5);
  EXPECT_NEAR(rotated(slant[0]).height, 40, 0.01) << "circles of radius 20 across a 45° line";
}

TEST(LineAreasTest, ThreeInARowShareOneBar) {
  auto areas = bars({at(1, 100, 100), at(2, 300, 300), at(3, 500, 500)});
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(member_ids(areas[0]).size(), 3u);
  EXPECT_NEAR(rotated(areas[0]).angle, std::numbers::pi / 4, 1e-5);
  EXPECT_NEAR(rotated(areas[0]).height, 40, 0.01);
}

// A fitted line that is exactly vertical takes the vertical axis case instead of giving no number.
TEST(LineAreasTest, ThreeInAColumnMakeAVerticalBar) {
  auto areas = bars({at(1, 300, 100), at(2, 300, 300), at(3, 300, 500)});
  ASSERT_EQ(areas.size(), 1u);
  const RotatedRect r = rotated(areas[0]);
  EXPECT_NEAR(r.center_x, 300, 1e-3);
  EXPECT_NEAR(r.height, 40, 1e-3);
  EXPECT_NEAR(r.angle, std::numbers::pi / 2, 1e-6);
  EXPECT_TRUE(areas[0].bounds.is_finite());
  EXPECT_EQ(areas[0].bounds.left, 280);
  EXPECT_EQ(areas[0].bounds.right, 320);
}

TEST(LineAreasTest, ThreeOffALinePairTheClosestAndParallelTheRest) {
  auto areas = bars({at(1, 100, 100), at(2, 300, 100), at(3, 200, 400)});
  ASSERT_EQ(areas.size(), 2u);
  // Lone groups come first.
  EXPECT_EQ(member_ids(areas[0]), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(rotated(areas[0]).angle, 0) << "parallel to the pair's horizontal bar";
  EXPECT_EQ(rotated(areas[0]).height, 40);
  EXPECT_EQ(member_ids(areas[1]), (std::vector<std::uint32_t>{1, 2}));
}

TEST(LineAreasTest, FourOffALineMakeTwoPairBars) {
  auto areas = bars({at(1, 100, 100), at(2, 500, 100), at(3, 100, 500), at(4, 500, 500)});
  ASSERT_EQ(areas.size(), 2u);
  // Equal totals for the two pairings by rows and by columns: the first in search order wins.
  EXPECT_EQ(member_ids(areas[0]), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(member_ids(areas[1]), (std::vector<std::uint32_t>{1, 2}));
}

TEST(LineAreasTest, KindsNeverShareABarButLoneGroupsFollowTheNearestBarOfAnyKind) {
  auto areas = bars({at(1, 100, 100, 0), at(2, 400, 400, 0), at(3, 150, 500, 4)});
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(member_ids(areas[0]), (std::vector<std::uint32_t>{3}));
  EXPECT_NEAR(rotated(areas[0]).angle, std::numbers::pi / 4, 1e-5);
  // Across a 45° bar an ellipse inscribed in a 40 × 40 box spans 40.
  EXPECT_NEAR(rotated(areas[0]).height, 40, 0.01);
}

// Groups with equal boxes are told apart by position: covers that need one of them on its own exist.
TEST(LineAreasTest, EqualBoxesStaySeparateGroups) {
  auto areas = bars({at(1, 100, 100, 0, 5), at(2, 100, 100, 0, 5), at(3, 100, 100, 0, 5), at(4, 600, 300, 0, 200)});
  std::size_t covered = 0;
  for (const CensorArea& a : areas) covered += a.members.size();
  EXPECT_EQ(covered, 4u);
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(member_ids(areas[0]), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(member_ids(areas[1]), (std::vector<std::uint32_t>{1, 2}));
}

// Without any cover (a surface of no size makes every pair score endless) each group still gets a bar.
TEST(LineAreasTest, NoCoverStillCensorsEveryGroup) {
  auto areas = bars({at(1, 100, 100), at(2, 300, 120), at(3, 200, 400)}, 1.0f, 0, 0, 0);
  ASSERT_EQ(areas.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(member_ids(areas[i]), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(i + 1)}));
}

// Beyond the search bound every group gets its own bar at once.
TEST(LineAreasTest, ManyGroupsOfOneKindGetABarEach) {
  std::vector<DetectionGroup> groups;
  for (std::uint32_t i = 0; i < 20; ++i)
    groups.push_back(at(i, 40.0f + 45.0f * static_cast<float>(i), 100 + 37.0f * static_cast<float>(i % 5)));
  auto areas = bars(std::move(groups));
  ASSERT_EQ(areas.size(), 20u);
  for (const CensorArea& a : areas) EXPECT_EQ(rotated(a).angle, 0);
}

TEST(LineAreasTest, StrokeWidensTheBar) {
  auto areas = build_line_areas({group(1, {100, 100, 200, 150})}, 1.0f, 0, true, 2.4f, 1.0f, kW, kH);
  // 2 × round(2.4) = 4 added to the thickness, and to the margin on each end.
  EXPECT_EQ(rotated(areas[0]), (RotatedRect{500, 125, 1058, 54, 0}));
  EXPECT_EQ(stroke_width_for(true, 0, 1), 0);
  EXPECT_EQ(stroke_width_for(false, 3, 1), 0);
  EXPECT_EQ(stroke_width_for(true, 0.1f, 1), 2) << "at least one pixel a side";
  EXPECT_EQ(stroke_width_for(true, std::nanf(""), 1), 2) << "a size that is no number still strokes";
}

TEST(CoverAreasWithLinesTest, CostIsTheMeanScoreAndEmptyWhenImpossible) {
  const std::vector<DetectionGroup> all = {at(1, 100, 100), at(2, 400, 500)};
  const LineCover pair = cover_areas_with_lines(kW, kH, 0, 0.0f, {0, 1}, all, {2});
  ASSERT_EQ(pair.lines.size(), 1u);
  EXPECT_NEAR(pair.cost, (500.0f / std::hypot(kW, kH) + 2.0f) / 2.0f, 1e-6);
  const LineCover alone = cover_areas_with_lines(kW, kH, 0, 0.0f, {0, 1}, all, {1, 1});
  ASSERT_EQ(alone.lines.size(), 2u);
  // The total divided by the last part's size.
  EXPECT_NEAR(alone.cost, 6.0f, 1e-6);
  const LineCover none = cover_areas_with_lines(kW, kH, 0, 0.0f, {0, 1}, all, {3});
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(std::isinf(none.cost));
}

}  // namespace
}  // namespace tessaly::censoring
