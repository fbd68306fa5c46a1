/*
 * Pins down the geometry that compute_inference_sections returns for a frame: the column and row
 * counts, and each section's x, y, width and height, listed row by row. Fixed mode is checked
 * against requested counts, adaptive mode against the counts whose sections come closest to
 * square. The other cases cover truncated origins, zero counts and an empty frame, which still
 * yields one section.
 */
#include "inference/sections.hpp"

#include <gtest/gtest.h>

namespace tessaly::inference {
namespace {

using config::SectioningMode;

TEST(ComputeInferenceSections, FixedGridOverlapsAndEndsAtTheFrameEdges) {
  const FrameSections s = compute_inference_sections(1920, 1080, SectioningMode::Fixed, 2, 2, 0.1f);
  EXPECT_EQ(s.columns, 2u);
  EXPECT_EQ(s.rows, 2u);
  // Each section is half the frame times 1.1, so 1056 by 594. The second origins are 1920 - 1056 =
  // 864 and 1080 - 594 = 486.
  const std::vector<InferenceSection> expected{
      {0, 0, 1056, 594}, {864, 0, 1056, 594}, {0, 486, 1056, 594}, {864, 486, 1056, 594}};
  EXPECT_EQ(s.sections, expected);
}

TEST(ComputeInferenceSections, AdaptiveChoosesTheSquarestCount) {
  struct Case {
    std::uint32_t w, h;
    float overlap;
    std::uint32_t columns, rows;
    std::vector<InferenceSection> sections;
  };
  const Case cases[] = {
      {1920, 1080, 0.1f, 2, 1, {{0, 0, 1056, 1080}, {864, 0, 1056, 1080}}},
      {1080, 1920, 0.1f, 1, 2, {{0, 0, 1080, 1056}, {0, 864, 1080, 1056}}},
      {1000, 1000, 0.25f, 1, 1, {{0, 0, 1000, 1000}}},
      // Overlap 0: one section deviates by ln 1.5, two by ln(4 / 3).
      {1500, 1000, 0.0f, 2, 1, {{0, 0, 750, 1000}, {750, 0, 750, 1000}}},
      // a = 4 / 3 and overlap 0.125: one section and two sections deviate exactly alike; ties take two.
      {1200, 900, 0.125f, 2, 1, {{0, 0, 675, 900}, {525, 0, 675, 900}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const FrameSections s = compute_inference_sections(c.w, c.h, SectioningMode::Adaptive, 4, 4, c.overlap);
    EXPECT_EQ(s.columns, c.columns);
    EXPECT_EQ(s.rows, c.rows);
    EXPECT_EQ(s.sections, c.sections);
  }
}

TEST(ComputeInferenceSections, TruncatedOriginsLeaveTheLastColumnUncovered) {
  const FrameSections s = compute_inference_sections(1000, 10, SectioningMode::Fixed, 3, 1, 0.0f);
  // 1000 / 3 truncates to a width of 333 and the last origin to 666, so coverage stops at 999.
  const std::vector<InferenceSection> expected{{0, 0, 333, 10}, {333, 0, 333, 10}, {666, 0, 333, 10}};
  EXPECT_EQ(s.sections, expected);
}

TEST(ComputeInferenceSections, ZeroCountsCountAsOneAndEmptyFramesGetOneEmptySection) {
  FrameSections s = compute_inference_sections(640, 480, SectioningMode::Fixed, 0, 0, 0.1f);
  EXPECT_EQ(s.columns, 1u);
  EXPECT_EQ(s.rows, 1u);
  // With one section there is no neighbour to overlap: the width stays 640 instead of growing to
  // 704.
  EXPECT_EQ(s.sections, (std::vector<InferenceSection>{{0, 0, 640, 480}}));
  s = compute_inference_sections(640, 480, SectioningMode::Fixed, 2, 0, 0.0f);
  EXPECT_EQ(s.sections, (std::vector<InferenceSection>{{0, 0, 320, 480}, {320, 0, 320, 480}}));
  s = compute_inference_sections(0, 480, SectioningMode::Adaptive, 1, 1, 0.1f);
  EXPECT_EQ(s.sections, (std::vector<InferenceSection>{{0, 0, 0, 480}}));
}

}  // namespace
}  // namespace tessaly::inference
