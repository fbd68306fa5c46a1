/*
 * Checks how detections from overlapping sections of one frame become a single list. The first
 * tests give two neighbouring strips to merge_section_detections, which compares boxes in the area
 * both strips cover and joins a matching pair into one detection; the returned strip spans both
 * inputs and can itself be merged again. The last test goes through merge_frame_detections, which
 * reduces a whole grid of sections to one list. Expected values follow from the pixel geometry, so
 * changing a section or a box means working out its overlap again.
 */
#include "inference/section_merge.hpp"

#include <gtest/gtest.h>

namespace tessaly::inference {
namespace {

using config::ContentKind;

Detection det(float x, float y, float w, float h, float score, ContentKind kind = ContentKind::FemaleBreast) {
  return make_detection(Rect{x, y, w, h}, score, kind);
}

// The two sections share columns 820 to 1100, and together they span 0 to 1920. A box reaching
// into that band is a candidate for merging; one wholly outside it passes through.
const InferenceSection kLeft{0, 0, 1100, 1080};
const InferenceSection kRight{820, 0, 1100, 1080};

TEST(SectionMerge, MergesAPairInTheOverlapIntoTheirBoundingBox) {
  Strip a{{det(900, 100, 250, 200, 0.8f)}, kLeft};
  Strip b{{det(950, 100, 200, 200, 0.6f, ContentKind::FemaleBreastCovered)}, kRight};
  const Strip out = merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.5f);
  ASSERT_EQ(out.detections.size(), 1u);
  // Clipping serves the comparison only: the joined box still reaches column 1150, past the left
  // section's edge at 1100, because it bounds the full boxes.
  EXPECT_EQ(out.detections[0].rect, (Rect{900, 100, 250, 200}));
  EXPECT_FLOAT_EQ(out.detections[0].score, 0.8f);
  EXPECT_EQ(out.detections[0].content_kind, ContentKind::FemaleBreast);
  EXPECT_EQ(out.rect, (InferenceSection{0, 0, 1920, 1080}));
}

TEST(SectionMerge, ThresholdIsInclusiveAndGroupsMustMatch) {
  // Clipped boxes (900,100,200,200) and (950,100,150,200): IoU 0.75.
  auto run = [](float threshold, ContentKind kind_b) {
    // The strips are built anew on each call because the merge takes them by move.
    Strip a{{det(900, 100, 250, 200, 0.8f)}, kLeft};
    Strip b{{det(950, 100, 200, 200, 0.6f, kind_b)}, kRight};
    return merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, threshold).detections.size();
  };
  EXPECT_EQ(run(0.75f, ContentKind::FemaleBreast), 1u);
  // The full boxes would give 200 / 250 = 0.8 and still merge here; two results show that the
  // clipped 0.75 is what meets the threshold.
  EXPECT_EQ(run(0.7501f, ContentKind::FemaleBreast), 2u);
  EXPECT_EQ(run(0.5f, ContentKind::FemaleGenitalsCovered), 2u);
}

TEST(SectionMerge, EqualScoresKeepTheFirstStripsKindAndTheHigherScoreWins) {
  Strip a{{det(900, 100, 250, 200, 0.6f)}, kLeft};
  Strip b{{det(950, 100, 200, 200, 0.6f, ContentKind::FemaleBreastCovered)}, kRight};
  auto out = merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.5f);
  EXPECT_EQ(out.detections[0].content_kind, ContentKind::FemaleBreast);

  // Both strips were moved from above, so they get fresh values before they are used again.
  a = Strip{{det(900, 100, 250, 200, 0.6f)}, kLeft};
  b = Strip{{det(950, 100, 200, 200, 0.61f, ContentKind::FemaleBreastCovered)}, kRight};
  out = merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.5f);
  EXPECT_EQ(out.detections[0].content_kind, ContentKind::FemaleBreastCovered);
  EXPECT_FLOAT_EQ(out.detections[0].score, 0.61f);
}

TEST(SectionMerge, OrderAndPassThrough) {
  Strip a{{det(10, 10, 50, 50, 0.9f), det(900, 100, 250, 200, 0.8f), det(1000, 600, 50, 50, 0.5f, ContentKind::Foot)},
          kLeft};
  Strip b{{det(950, 100, 200, 200, 0.6f), det(1500, 10, 50, 50, 0.7f), det(850, 800, 30, 30, 0.4f, ContentKind::Eye)},
          kRight};
  const Strip out = merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.5f);
  // Six detections go in and one pair merges, which leaves five.
  ASSERT_EQ(out.detections.size(), 5u);
  // A's far detections, B's far detections, one per overlap candidate of A, then B's unmatched ones.
  EXPECT_FLOAT_EQ(out.detections[0].rect.x, 10.0f);
  EXPECT_FLOAT_EQ(out.detections[1].rect.x, 1500.0f);
  EXPECT_EQ(out.detections[2].rect, (Rect{900, 100, 250, 200}));
  EXPECT_EQ(out.detections[3].content_kind, ContentKind::Foot);
  EXPECT_EQ(out.detections[4].content_kind, ContentKind::Eye);
}

TEST(SectionMerge, AnOverlapPartnerIsTakenOnlyOnce) {
  // Clipped at column 1100, B's box has IoU 0.75 with the first box and 150 / 195, about 0.77,
  // with the second, so both qualify. It also lies inside both, so joining it changes neither
  // rectangle.
  Strip a{{det(900, 100, 250, 200, 0.8f), det(905, 100, 250, 200, 0.7f)}, kLeft};
  Strip b{{det(950, 100, 200, 200, 0.6f)}, kRight};
  const Strip out = merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.5f);
  ASSERT_EQ(out.detections.size(), 2u);
  EXPECT_EQ(out.detections[0].rect, (Rect{900, 100, 250, 200}));
  EXPECT_EQ(out.detections[1].rect, (Rect{905, 100, 250, 200}));
}

TEST(SectionMerge, TouchingBoxesNeverMergeEvenAtThresholdZero) {
  Strip a{{det(900, 100, 100, 100, 0.8f)}, kLeft};
  Strip b{{det(1000, 100, 100, 100, 0.6f)}, kRight};
  // Box A ends at column 1000, where B starts, so the IoU is 0. An inclusive threshold of 0 would
  // accept that, hence the need for a real intersection.
  EXPECT_EQ(merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.0f).detections.size(), 2u);
  a = Strip{{det(900, 100, 100, 100, 0.8f)}, kLeft};
  // One shared column is enough: 100 / 19900 is about 0.005, above 0.
  b = Strip{{det(999, 100, 100, 100, 0.6f)}, kRight};
  EXPECT_EQ(merge_section_detections(std::move(a), std::move(b), MergeAxis::Horizontal, 0.0f).detections.size(), 1u);
}

TEST(SectionMerge, VerticalMergeUsesRows) {
  // The strips share rows 486 to 594. Clipped there, the boxes are 94 and 74 rows high, giving 74
  // / 94, about 0.79.
  Strip top{{det(100, 500, 200, 100, 0.8f)}, InferenceSection{0, 0, 1920, 594}};
  Strip bottom{{det(100, 520, 200, 120, 0.9f)}, InferenceSection{0, 486, 1920, 594}};
  const Strip out = merge_section_detections(std::move(top), std::move(bottom), MergeAxis::Vertical, 0.5f);
  ASSERT_EQ(out.detections.size(), 1u);
  EXPECT_EQ(out.detections[0].rect, (Rect{100, 500, 200, 140}));
  EXPECT_FLOAT_EQ(out.detections[0].score, 0.9f);
  EXPECT_EQ(out.rect, (InferenceSection{0, 0, 1920, 1080}));
}

TEST(MergeFrameDetections, SingleSectionPassesThroughAndGridsFoldRowsThenColumns) {
  std::vector<std::vector<Detection>> one{{det(1, 2, 3, 4, 0.5f), det(100, 2, 3, 4, 0.5f)}};
  const InferenceSection whole{0, 0, 200, 100};
  auto out = merge_frame_detections(one, std::span(&whole, 1), 1, 0.5f);
  // The input is compared after the call, so the merge has to leave the caller's lists intact.
  EXPECT_EQ(out, one[0]);

  // A 2 × 2 grid with one object in the middle, seen by all four sections.
  const std::vector<InferenceSection> grid{
      {0, 0, 1056, 594}, {864, 0, 1056, 594}, {0, 486, 1056, 594}, {864, 486, 1056, 594}};
  // The box lies wholly within the shared columns 864 to 1056 and rows 486 to 594, so clipping
  // removes nothing and each comparison gives IoU 1. The highest of the four scores, 0.9,
  // survives.
  std::vector<std::vector<Detection>> slots{{det(900, 500, 100, 80, 0.9f)},
                                            {det(900, 500, 100, 80, 0.8f)},
                                            {det(900, 500, 100, 80, 0.7f)},
                                            {det(900, 500, 100, 80, 0.6f)}};
  out = merge_frame_detections(slots, grid, 2, 0.5f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rect, (Rect{900, 500, 100, 80}));
  EXPECT_FLOAT_EQ(out[0].score, 0.9f);

  // Fewer lists than sections, and a column count of 0, are taken in their stride.
  slots = {{det(10, 10, 5, 5, 0.9f)}, {det(1800, 10, 5, 5, 0.9f)}};
  // The boxes are far apart and cannot merge, so a count of two means neither list was lost.
  EXPECT_EQ(merge_frame_detections(slots, grid, 0, 0.5f).size(), 2u);
}

}  // namespace
}  // namespace tessaly::inference
