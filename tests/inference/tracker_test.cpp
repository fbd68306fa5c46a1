#include "inference/tracker.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "inference/linear_assignment.hpp"

namespace tessaly::inference {
namespace {

using config::ContentKind;

TEST(LinearAssignment, FindsTheCheapestMatchingWithinTheLimit) {
  // Greedy would pair row 0 with column 0 (0.1) and leave row 1 with 0.9; the optimum crosses.
  const std::vector<double> cost{0.1, 0.2,  //
                                 0.15, 0.9};
  Assignment a = linear_assignment(cost, 2, 2, 0.5);
  EXPECT_EQ(a.matches, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 0}}));
  EXPECT_TRUE(a.unmatched_rows.empty());

  // Costs above the limit never match, whatever that does to the rest.
  a = linear_assignment(cost, 2, 2, 0.12);
  EXPECT_EQ(a.matches, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  EXPECT_EQ(a.unmatched_rows, std::vector<std::size_t>{1});
  EXPECT_EQ(a.unmatched_columns, std::vector<std::size_t>{1});
}

TEST(LinearAssignment, RectangularEmptyAndUnusableInputs) {
  const double inf = std::numeric_limits<double>::infinity();
  Assignment a = linear_assignment({0.3, 0.1, inf}, 1, 3, 0.8);
  EXPECT_EQ(a.matches, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
  EXPECT_EQ(a.unmatched_columns, (std::vector<std::size_t>{0, 2}));

  a = linear_assignment({}, 0, 2, 0.8);
  EXPECT_EQ(a.unmatched_columns, (std::vector<std::size_t>{0, 1}));
  a = linear_assignment({0.0, std::nan("")}, 2, 1, 0.8);
  EXPECT_EQ(a.matches, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  a = linear_assignment({0.0}, 1, 1, std::nan(""));
  EXPECT_TRUE(a.matches.empty());
}

Detection det(float x, float y, float score, ContentKind kind = ContentKind::FemaleBreast, float size = 50) {
  return make_detection(Rect{x, y, size, size}, score, kind);
}

TrackerParams params() {
  // lowScoreThreshold 0.25, highScoreThreshold 0.3, IouThreshold 0.2, memoryDuration 1000 ms
  return TrackerParams{0.25f, 0.3f, 1.0f - 0.2f, 1.0};
}

std::vector<Detection> step(ByteTracker& t, std::vector<Detection> dets, double time) {
  auto r = t.update(dets, time);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<Detection>{});
}

TEST(ByteTracker, FollowsAMovingObjectUnderOneId) {
  ByteTracker t(params());
  auto out = step(t, {det(100, 100, 0.9f)}, 0.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[0].rect, (Rect{100, 100, 50, 50}));
  EXPECT_EQ(out[0].content_group, content_group_of(ContentKind::FemaleBreast));
  for (int i = 1; i <= 10; ++i) {
    out = step(t, {det(100.0f + 5.0f * i, 100, 0.9f)}, 0.1 * i);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].track_id, 1u);
    EXPECT_NEAR(out[0].rect.x, 100.0f + 5.0f * i, 5.0f);
  }
}

// An object that jumps and then holds still (a window resized or scrolled on a still screen) is scanned
// once at its new place: what comes out of that one update already covers where it was seen, whichever way
// it went, and it keeps its track.
TEST(ByteTracker, AJumpIsCoveredWhereTheObjectWasSeenWithinOneUpdate) {
  const std::pair<float, float> jumps[] = {{20, 0}, {-20, 0}, {0, 20}, {0, -20}, {15, -15}};
  for (const auto& [dx, dy] : jumps) {
    SCOPED_TRACE(testing::Message() << dx << ", " << dy);
    ByteTracker t(params());
    step(t, {det(100, 100, 0.9f)}, 0.0);
    step(t, {det(100, 100, 0.9f)}, 0.1);
    const auto out = step(t, {det(100 + dx, 100 + dy, 0.9f)}, 0.2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].track_id, 1u);
    const Rect& r = out[0].rect;
    EXPECT_LE(r.x, 100 + dx);
    EXPECT_LE(r.y, 100 + dy);
    EXPECT_GE(r.x + r.width, 150 + dx);
    EXPECT_GE(r.y + r.height, 150 + dy);
  }
}

TEST(ByteTracker, LowScoresKeepATrackButNeverStartOne) {
  ByteTracker t(params());
  step(t, {det(100, 100, 0.9f)}, 0.0);
  // 0.2 is below the track threshold: only the second pass can match it, to an existing track.
  auto out = step(t, {det(102, 100, 0.2f), det(400, 400, 0.2f), det(700, 100, 0.28f)}, 0.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.2f);
  EXPECT_EQ(t.id_counter(), 1u);  // 0.28 passes the track threshold but not the new-track one
}

TEST(ByteTracker, TakesTheLatestScoreAndKindButKeepsTheGroup) {
  ByteTracker t(params());
  step(t, {det(100, 100, 0.9f)}, 0.0);
  auto out = step(
      t, {det(101, 100, 0.6f, ContentKind::FemaleBreastCovered), det(101, 100, 0.9f, ContentKind::MaleBreast)}, 0.1);
  ASSERT_EQ(out.size(), 2u);  // the male breast, same place, another group: a new track
  EXPECT_EQ(out[0].track_id, 1u);
  EXPECT_EQ(out[0].content_kind, ContentKind::FemaleBreastCovered);
  EXPECT_FLOAT_EQ(out[0].score, 0.6f);
  EXPECT_EQ(out[1].track_id, 2u);
}

TEST(ByteTracker, RemembersLostObjectsForTheirLifetime) {
  ByteTracker t(params());
  step(t, {det(100, 100, 0.9f)}, 0.0);
  EXPECT_TRUE(step(t, {}, 0.5).empty());  // lost, not shown
  auto out = step(t, {det(100, 100, 0.9f)}, 0.9);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);

  EXPECT_TRUE(step(t, {}, 1.0).empty());
  EXPECT_TRUE(step(t, {}, 2.0).empty());  // 1.1 s unseen: dropped
  out = step(t, {det(100, 100, 0.9f)}, 2.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 2u);
}

TEST(ByteTracker, TracksUnseenForLongerThanTheirLifetimeNeverMatchAgain) {
  // No update ran during the gap, so the stale track is still held when the object reappears.
  struct Case {
    const char* name;
    std::vector<double> unmatched_at;  // updates without the object between first and last sight
    double seen_again_at;
    std::uint64_t expected_id;
  };
  const Case cases[] = {
      {"followed, then a long gap", {}, 3.0, 2},
      {"lost, then a long gap", {0.5}, 3.0, 2},
      {"followed, gap within the lifetime", {}, 1.0, 1},
      {"lost, gap within the lifetime", {0.5}, 1.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteTracker t(params());
    step(t, {det(100, 100, 0.9f)}, 0.0);
    for (double time : c.unmatched_at) EXPECT_TRUE(step(t, {}, time).empty());
    const auto out = step(t, {det(100, 100, 0.9f)}, c.seen_again_at);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].track_id, c.expected_id);
    EXPECT_EQ(t.tracked_count(), 1u);
    EXPECT_EQ(t.lost_count(), 0u);
  }
}

TEST(ByteTracker, MatchThresholdLimitsTheIouDistance) {
  // IouThreshold 0.5: a shift to IoU 1/3 is too far to be the same object.
  TrackerParams p = params();
  p.match_threshold = 0.5f;
  ByteTracker t(p);
  step(t, {det(0, 0, 0.9f)}, 0.0);
  auto out = step(t, {det(25, 0, 0.9f)}, 0.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 2u);

  ByteTracker loose(params());
  step(loose, {det(0, 0, 0.9f)}, 0.0);
  out = step(loose, {det(25, 0, 0.9f)}, 0.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].track_id, 1u);
}

TEST(ByteTracker, LeavesOutBoxesItCannotFollowAndRefusesABadClock) {
  ByteTracker t(params());
  auto out = step(t,
                  {make_detection(Rect{0, 0, 0, 10}, 0.9f, ContentKind::Foot),
                   make_detection(Rect{0, 0, 10, -5}, 0.9f, ContentKind::Foot),
                   make_detection(Rect{std::nanf(""), 0, 10, 10}, 0.9f, ContentKind::Foot), det(10, 10, 0.9f)},
                  0.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(t.update({}, std::nan("")).has_value());
  const auto r = t.update({}, std::numeric_limits<double>::infinity());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::ByteTrack);
}

}  // namespace
}  // namespace tessaly::inference
