// A frame's detections: labelled by content kind, then turned into the drawing code's records.

#include "censoring/frame_detections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/panic.hpp"

namespace tessaly::censoring {
namespace {

// Checks the way from a frame's parallel columns (boxes, content kinds, scores, track ids) to
// labelled detections and on to the drawing record. The shared label table is laid out so that a
// kind number is also its position, which is how the labelling tests pick what they expect. The
// conversion test makes labels of its own, so it doesn't depend on that table. The last test goes
// the other way and appends detections to one frame, then reads the columns back by position.
ContentKindLabel label(std::string code, std::uint32_t kind, std::uint8_t exposed, std::uint8_t explicit_) {
  ContentKindLabel l;
  l.code = std::move(code);
  l.singular_name = l.code + " one";
  l.content_kind = kind;
  l.group = kind / 2;
  l.exposed = exposed;
  l.explicit_ = explicit_;
  return l;
}

// Indexed by content kind: covered tummy, exposed buttocks, exposed female breast (explicit).
const std::vector<ContentKindLabel> kLabels = {label("TUMMY_COVERED", 0, 0, 0), label("BUTTOCKS", 1, 1, 0),
                                               label("FEMALE_BREAST", 2, 1, 1)};

// Kinds 2, 0, 2 are neither sorted nor unique, so a result grouped by kind or stripped of repeats
// fails here. Track ids 0 and 0xFFFFFFFF hold both ends of the 32-bit range.
TEST(LabelDetectionsTest, EachDetectionGetsItsKindsLabelInInputOrder) {
  const FrameDetections frame{.boxes = {{1, 2, 3, 4}, {10, 20, 30, 40}, {5, 6, 7, 8}},
                              .content_kinds = {2, 0, 2},
                              .scores = {0.9f, 0.25f, 0.5f},
                              .track_ids = {7, 0, 0xFFFFFFFFu}};
  const auto labeled = label_detections(frame, kLabels);
  // Has to stop the test on a mismatch: the loop below runs to the result's size and would read
  // past the three expected entries if it were longer.
  ASSERT_EQ(labeled.size(), 3u);
  struct Expected {
    std::string code;
    Box box;
    float score;
    std::uint32_t track_id;
  };
  const Expected expected[] = {{"FEMALE_BREAST", {1, 2, 3, 4}, 0.9f, 7},
                               {"TUMMY_COVERED", {10, 20, 30, 40}, 0.25f, 0},
                               {"FEMALE_BREAST", {5, 6, 7, 8}, 0.5f, 0xFFFFFFFFu}};
  for (std::size_t i = 0; i < labeled.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(labeled[i].label.code, expected[i].code);
    EXPECT_EQ(labeled[i].label.singular_name, expected[i].code + " one");
    EXPECT_EQ(labeled[i].box, expected[i].box);
    EXPECT_EQ(labeled[i].score, expected[i].score);
    EXPECT_EQ(labeled[i].track_id, expected[i].track_id);
  }
  // A frame without detections is valid input and gives an empty list, not a panic.
  EXPECT_TRUE(label_detections(FrameDetections{}, kLabels).empty());
}

TEST(LabelDetectionsTest, BrokenInputsArePanicsNeverOutOfBoundReads) {
  const FrameDetections good{
      .boxes = {{0, 0, 1, 1}, {0, 0, 2, 2}}, .content_kinds = {0, 1}, .scores = {0.5f, 0.5f}, .track_ids = {1, 2}};
  struct Case {
    const char* name;
    FrameDetections frame;
    std::vector<ContentKindLabel> labels;
  };
  // Each case copies the good frame and breaks one thing, so a missing panic points at the one
  // check that failed.
  std::vector<Case> cases;
  cases.push_back({"kind equal to the label count", good, kLabels});
  // Three labels make 0 to 2 the valid kinds; 3 is the first one past the end, where an off-by-one
  // in the bound would show.
  cases.back().frame.content_kinds[1] = 3;
  cases.push_back({"no labels at all", good, {}});
  // Each of the four columns is cut short in a case of its own, because comparing only some of the
  // lengths would leave the others open to reads past their end.
  cases.push_back({"a content kind short", good, kLabels});
  cases.back().frame.content_kinds.pop_back();
  cases.push_back({"a score short", good, kLabels});
  cases.back().frame.scores.pop_back();
  cases.push_back({"a track id short", good, kLabels});
  cases.back().frame.track_ids.pop_back();
  cases.push_back({"a box short", good, kLabels});
  cases.back().frame.boxes.pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW((void)label_detections(c.frame, c.labels), Panic);
  }
  // The untouched frame still labels, which shows that the panics come from the changes and not
  // from the frame they started from.
  EXPECT_EQ(label_detections(good, kLabels).size(), 2u);
}

TEST(ToDetectionTest, LabelsKindAndFlagsBecomeTheDrawingRecord) {
  struct Case {
    const char* name;
    ContentKindLabel label;
    bool flag;
    bool marked;
  };
  // The flag follows the exposed byte and the mark follows the explicit byte, each by being
  // non-zero. The last case uses 2 and 128, which a comparison with 1 or a test of the lowest bit
  // would both miss.
  const Case cases[] = {
      {"covered", label("TUMMY_COVERED", 1, 0, 0), false, false},
      {"exposed", label("BUTTOCKS", 2, 1, 0), true, false},
      {"exposed and explicit", label("ANUS", 19, 1, 1), true, true},
      {"any set byte counts", label("ODD", 25, 2, 128), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LabeledDetection labeled{.label = c.label, .box = {3, 4, 50, 60}, .score = 0.75f, .track_id = 42};
    const Detection d = to_detection(labeled);
    EXPECT_EQ(d, (Detection{.box = {3, 4, 50, 60},
                            .content_kind = c.label.content_kind,
                            .class_index = c.label.content_kind,
                            .flag = c.flag,
                            .marked = c.marked,
                            .score = 0.75f,
                            .id = 42}));
  }
}

// The inference's (x, y, width, height) kept inside a 100 × 50 frame, at least a pixel from the far edges.
TEST(PushFrameDetectionTest, BoxesAreKeptInsideTheFrameAndTrackIdsCutTo32Bits) {
  // Corners are clamped after the size is added: x -8 with width 20 ends at 12, so the box runs
  // from 0 to 12 and not from 0 to 20. A box wholly outside still keeps one pixel: x 150 becomes
  // 99 to 100, and x -30 with width 5 becomes 0 to 1. A missing track id is stored as 0.
  const struct {
    const char* name;
    float x, y, w, h;
    std::optional<std::uint64_t> track_id;
    Box box;
    std::uint32_t stored_id;
  } cases[] = {
      {"inside", 10, 5, 20, 10, 7, {10, 5, 30, 15}, 7},
      {"over the left and top edges", -8, -3, 20, 10, std::nullopt, {0, 0, 12, 7}, 0},
      {"over the right and bottom edges", 90, 45, 30, 30, 1, {90, 45, 100, 50}, 1},
      {"wholly beyond the far corner", 150, 80, 5, 5, 2, {99, 49, 100, 50}, 2},
      {"wholly before the near corner", -30, -30, 5, 5, 3, {0, 0, 1, 1}, 3},
      {"a track id beyond 32 bits keeps its low bits", 0, 0, 1, 1, 0x1'0000'0005ull, {0, 0, 1, 1}, 5},
  };
  FrameDetections d;
  // All cases go into the same frame, so each call must append one entry to every column for the
  // reads by index below to line up.
  for (const auto& c : cases) push_frame_detection(d, c.x, c.y, c.w, c.h, 4, 0.5f, c.track_id, 100, 50);
  ASSERT_EQ(d.boxes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(d.boxes[i], cases[i].box);
    EXPECT_EQ(d.track_ids[i], cases[i].stored_id);
    EXPECT_EQ(d.content_kinds[i], 4u);
    EXPECT_EQ(d.scores[i], 0.5f);
  }
}

}  // namespace
}  // namespace tessaly::censoring
