/*
 * Checks how overlapping detections are merged into one box per object, starting with the two
 * helpers the merge depends on: content groups and intersection over union (IoU). The fusion cases
 * then pin down the threshold, the choice between clusters, the order of the output and which
 * scores are dropped. Boxes are given as x, y, width and height, with expected values that can be
 * worked out by hand.
 */
#include "inference/wbf.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tessaly::inference {
namespace {

using config::ContentKind;

Detection det(float x, float y, float w, float h, float score, ContentKind kind = ContentKind::FemaleBreast) {
  return make_detection(Rect{x, y, w, h}, score, kind);
}

TEST(ContentGroup, VariantsShareAGroupAndDistinctPartsDoNot) {
  EXPECT_EQ(content_group_of(ContentKind::FemaleBreast), content_group_of(ContentKind::FemaleBreastCovered));
  EXPECT_NE(content_group_of(ContentKind::FemaleBreast), content_group_of(ContentKind::MaleBreast));
  EXPECT_EQ(content_group_of(ContentKind::FemaleFace), 0u);
  EXPECT_EQ(content_group_of(ContentKind::MaleFace), 0u);
  // Walks the kinds numbered 0 to 25; group 1 has to stay empty, although the faces above share
  // group 0.
  for (std::uint8_t k = 0; k < 26; ++k) EXPECT_NE(content_group_of(static_cast<ContentKind>(k)), 1u);
}

TEST(IntersectionOverUnion, Cases) {
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {2, 0, 10, 10}), 80.0f / 120.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({2, 0, 10, 10}, {0, 0, 10, 10}), 80.0f / 120.0f);
  EXPECT_EQ(intersection_over_union({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0f);  // touching
  EXPECT_EQ(intersection_over_union({0, 0, 10, 10}, {20, 20, 5, 5}), 0.0f);
  // Two empty boxes have a union of zero, so a plain division would give NaN instead of 0.
  EXPECT_EQ(intersection_over_union({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0f);
}

TEST(WeightedBoxesFusion, EmptyAndSingle) {
  EXPECT_TRUE(weighted_boxes_fusion({}, 0.5f).empty());
  const Detection d = det(1, 2, 3, 4, 0.7f);
  auto out = weighted_boxes_fusion({d}, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  // The lone box must survive the trip through weighted corners unchanged.
  EXPECT_EQ(out[0], d);
}

TEST(WeightedBoxesFusion, FusesByWeightedCornersKeepingTheBestScoreAndKind) {
  auto out =
      weighted_boxes_fusion({det(2, 0, 10, 10, 0.3f, ContentKind::FemaleBreastCovered), det(0, 0, 10, 10, 0.9f)}, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  // Left edge: (2 × 0.3 + 0 × 0.9) / 1.2 = 0.5; right edge: (12 × 0.3 + 10 × 0.9) / 1.2 = 10.5,
  // hence the width of 10.
  EXPECT_FLOAT_EQ(out[0].rect.x, 0.5f);
  EXPECT_FLOAT_EQ(out[0].rect.y, 0.0f);
  EXPECT_FLOAT_EQ(out[0].rect.width, 10.0f);
  EXPECT_FLOAT_EQ(out[0].rect.height, 10.0f);
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);
  // The kind comes from the box scored 0.9, though the covered variant stands first in the input.
  EXPECT_EQ(out[0].content_kind, ContentKind::FemaleBreast);
  EXPECT_FALSE(out[0].track_id.has_value());
}

TEST(WeightedBoxesFusion, ThresholdIsStrict) {
  // IoU of these two is exactly 0.5.
  const Detection a = det(0, 0, 10, 10, 0.9f);
  const Detection b = det(0, 0, 10, 5, 0.8f);
  // Guards the premise: 50 shared of 100 in the union.
  ASSERT_FLOAT_EQ(intersection_over_union(a.rect, b.rect), 0.5f);
  EXPECT_EQ(weighted_boxes_fusion({a, b}, 0.5f).size(), 2u);
  EXPECT_EQ(weighted_boxes_fusion({a, b}, 0.49f).size(), 1u);
}

TEST(WeightedBoxesFusion, NeverFusesAcrossContentGroups) {
  // The rectangles are identical (IoU 1) and the threshold is low, so only the group can keep them
  // apart.
  auto out = weighted_boxes_fusion({det(0, 0, 10, 10, 0.9f), det(0, 0, 10, 10, 0.8f, ContentKind::MaleBreast)}, 0.1f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].content_kind, ContentKind::FemaleBreast);
  EXPECT_EQ(out[1].content_kind, ContentKind::MaleBreast);
}

TEST(WeightedBoxesFusion, JoinsTheClusterItOverlapsMostAndTheLaterOneOnATie) {
  // Two clusters at x = 0 and x = 8; a box at x = 5 overlaps both above the threshold, the second more.
  auto out = weighted_boxes_fusion({det(0, 0, 10, 10, 0.9f), det(8, 0, 10, 10, 0.8f), det(5, 0, 10, 10, 0.5f)}, 0.3f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].rect.x, 0.0f);
  // The IoU is 50/150 with the first cluster and 70/130 with the second; the winner's left edge
  // moves to 8.9 / 1.3, about 6.85.
  EXPECT_FLOAT_EQ(out[1].rect.x, (0.8f * 8 + 0.5f * 5) / 1.3f);

  // Equidistant from both clusters: the later cluster takes it.
  out = weighted_boxes_fusion({det(0, 0, 10, 10, 0.9f), det(8, 0, 10, 10, 0.8f), det(4, 0, 10, 10, 0.5f)}, 0.3f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0].rect.x, 0.0f);
  // Both IoUs are 60/140, about 0.43.
  EXPECT_FLOAT_EQ(out[1].rect.x, (0.8f * 8 + 0.5f * 4) / 1.3f);
}

TEST(WeightedBoxesFusion, OrdersByScoreAcrossGroupsAndDropsScoresOfZeroOrBelow) {
  auto out = weighted_boxes_fusion(
      {det(0, 0, 5, 5, 0.2f, ContentKind::Foot), det(50, 0, 5, 5, 0.7f), det(100, 0, 5, 5, 0.0f),
       det(150, 0, 5, 5, -1.0f), det(200, 0, 5, 5, std::nanf("")), det(250, 0, 5, 5, 0.4f, ContentKind::Eye)},
      0.5f);
  // Zero, negative and NaN scores are gone; as weights they could make the fused corners NaN,
  // which the last check would catch.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0].score, 0.7f);
  EXPECT_FLOAT_EQ(out[1].score, 0.4f);
  EXPECT_FLOAT_EQ(out[2].score, 0.2f);
  for (const Detection& d : out) EXPECT_TRUE(std::isfinite(d.rect.x));
}

}  // namespace
}  // namespace tessaly::inference
