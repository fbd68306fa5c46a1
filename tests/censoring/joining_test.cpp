// Area joining: reach boxes and the order of joined groups.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/joining.hpp"

namespace tessaly::censoring {
namespace {

// Detections are named by their id; their kinds are 0 unless given.
Detection det(std::uint32_t id, Box box, std::uint32_t kind = 0) {
  Detection d;
  d.id = id;
  d.box = box;
  d.content_kind = kind;
  return d;
}

std::vector<std::vector<std::uint32_t>> ids(const std::vector<std::vector<Detection>>& groups) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const Detection& d : g) out.back().push_back(d.id);
  }
  return out;
}

TEST(ReachBoxTest, Table) {
  struct Case {
    Box box;
    float size;
    float leniency;
    Box expected;
  };
  const Case cases[] = {
      {{10, 10, 20, 30}, 1.0f, 0.0f, {10, 10, 20, 30}},
      {{10.4f, 10.6f, 20.5f, 29.5f}, 1.0f, 0.0f, {10, 11, 21, 30}},  // halves away from zero
      {{0, 0, 100, 50}, 1.2f, 0.0f, {-10, -5, 110, 55}},
      // margin = (h + w) / 4 × leniency from the unscaled sides
      {{0, 0, 100, 60}, 1.0f, 1.0f, {-40, -40, 140, 100}},
      {{0, 0, 100, 60}, 1.2f, 0.5f, {-30, -26, 130, 86}},
  };
  for (const Case& c : cases) EXPECT_EQ(reach_box(c.box, c.size, c.leniency), c.expected);
}

TEST(ReachBoxTest, TouchingNeedsStrictOverlap) {
  EXPECT_TRUE(reach_boxes_touch({0, 0, 10, 10}, {9, 9, 20, 20}));
  EXPECT_FALSE(reach_boxes_touch({0, 0, 10, 10}, {10, 0, 20, 10})) << "a shared edge";
  EXPECT_FALSE(reach_boxes_touch({0, 0, 10, 10}, {0, 10, 10, 20}));
  // min and max pass over a NaN edge: the other box's edge stands in for it.
  EXPECT_TRUE(reach_boxes_touch({0, 0, std::nanf(""), 10}, {5, 5, 20, 20}));
  EXPECT_FALSE(reach_boxes_touch({0, 0, std::nanf(""), 10}, {5, 10, 20, 20}));
}

TEST(JoinDetectionsTest, GroupsAndTheirOrder) {
  struct Case {
    std::string name;
    std::vector<Detection> detections;
    float leniency;
    bool same_content_only;
    std::vector<std::vector<std::uint32_t>> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0, false, {}},
      {"overlap by a pixel", {det(1, {0, 0, 10, 10}), det(2, {9, 0, 19, 10})}, 0, false, {{2, 1}}},
      {"side by side", {det(1, {0, 0, 10, 10}), det(2, {10, 0, 20, 10})}, 0, false, {{1}, {2}}},
      {"leniency bridges the gap", {det(1, {0, 0, 10, 10}), det(2, {14, 0, 24, 10})}, 0.5f, false, {{2, 1}}},
      // B touches A, C touches B only: the seed's neighbour, then what it reaches, the seed last.
      {"chain", {det(1, {0, 0, 10, 10}), det(2, {8, 0, 18, 10}), det(3, {16, 0, 26, 10})}, 0, false, {{2, 3, 1}}},
      // B and C both touch A: direct neighbours from the last position backwards.
      {"two neighbours",
       {det(1, {0, 0, 20, 20}), det(2, {15, 0, 25, 10}), det(3, {0, 15, 10, 25})},
       0,
       false,
       {{3, 2, 1}}},
      // Then what the direct neighbours reach, the lowest-positioned neighbour's finds first.
      {"through several neighbours",
       {det(1, {10, 10, 20, 20}), det(2, {0, 10, 11, 20}), det(3, {19, 10, 30, 20}), det(4, {-10, 10, 1, 20}),
        det(5, {29, 10, 40, 20})},
       0,
       false,
       {{3, 2, 4, 5, 1}}},
      {"same content only", {det(1, {0, 0, 10, 10}, 0), det(2, {5, 5, 15, 15}, 4)}, 0, true, {{1}, {2}}},
      {"other kinds join without the option",
       {det(1, {0, 0, 10, 10}, 0), det(2, {5, 5, 15, 15}, 4)},
       0,
       false,
       {{2, 1}}},
      {"a chain through another kind",
       {det(1, {0, 0, 10, 10}, 0), det(2, {8, 0, 18, 10}, 4), det(3, {16, 0, 26, 10}, 0)},
       0,
       false,
       {{2, 3, 1}}},
      {"same kind only breaks that chain",
       {det(1, {0, 0, 10, 10}, 0), det(2, {8, 0, 18, 10}, 4), det(3, {16, 0, 26, 10}, 0)},
       0,
       true,
       {{1}, {2}, {3}}},
      {"seeds in input order",
       {det(1, {0, 0, 5, 5}), det(2, {100, 100, 110, 110}), det(3, {3, 3, 8, 8})},
       0,
       false,
       {{3, 1}, {2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(join_detections(1.0f, c.leniency, c.same_content_only, c.detections)), c.expected) << c.name;
  }
}

TEST(JoinDetectionsTest, SizeGrowsTheReach) {
  const std::vector<Detection> d = {det(1, {0, 0, 10, 10}), det(2, {11, 0, 21, 10})};
  EXPECT_EQ(join_detections(1.0f, 0, false, d).size(), 2u);
  EXPECT_EQ(join_detections(1.4f, 0, false, d).size(), 1u);
}

TEST(JoinDetectionsTest, LargeLeniencyJoinsFarApart) {
  // Leniency 50 (5000 %): margins of 250 on boxes of 10 × 10.
  const std::vector<Detection> d = {det(1, {0, 0, 10, 10}), det(2, {500, 0, 510, 10}), det(3, {1000, 0, 1010, 10})};
  EXPECT_EQ(ids(join_detections(1.0f, 50, false, d)), (std::vector<std::vector<std::uint32_t>>{{2, 3, 1}}));
}

}  // namespace
}  // namespace tessaly::censoring
