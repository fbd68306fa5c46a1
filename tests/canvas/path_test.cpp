// Paths: shapes, SVG path data, transforms and the union of contours.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canvas/canvas.hpp"
#include "canvas/path.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

constexpr std::string_view kHeart =
    "M12,24l-1.7-1.7C4.1,16.2,0,12.1,0,7.2C0,3.2,2.9,0,6.6,0c2.1,0,4.1,1.1,5.4,2.7C13.3,1.1,15.3,0,17.4,0C21.1,0,24,3."
    "2,"
    "24,7.2c0,4.9-4.1,9-10.3,15.1L12,24z";

// The area a path fills, by counting covered pixel centres on a fine grid.
double filled_area(const Path& path, float step = 0.25f) {
  auto surface = Surface::make(256, 256);
  Paint p;
  p.color = Color4f::white();
  surface->canvas().scale(1 / step, 1 / step);
  surface->canvas().draw_path(path, p);
  double count = 0;
  for (std::int32_t y = 0; y < 256; ++y) {
    for (std::int32_t x = 0; x < 256; ++x) count += pixel_a(surface->pixel(x, y)) / 255.0;
  }
  return count * step * step;
}

TEST(PathTest, ShapesAndTheirBounds) {
  Path p;
  p.add_rect({1, 2, 5, 7});
  EXPECT_EQ(p.bounds(), (Rect{1, 2, 5, 7}));
  EXPECT_EQ(p.contour_count(), 1u);
  p.add_circle(10, 10, 3);
  EXPECT_EQ(p.bounds(), (Rect{1, 2, 13, 13}));
  EXPECT_EQ(p.contour_count(), 2u);
  Path none;
  none.add_circle(0, 0, 0).add_circle(0, 0, -1).add_round_rect({0, 0, 4, 4}, -1, 2);
  EXPECT_TRUE(none.is_empty()) << "a non-positive radius adds nothing";
  Path square;
  square.add_round_rect({0, 0, 4, 4}, 0, 0);
  EXPECT_EQ(square.verbs().size(), 5u) << "a zero radius is a plain rectangle";
}

// Only one contour of four corners with sides along the axes is a plain rectangle.
TEST(PathTest, PlainRectIsAnAxisAlignedRectangleAlone) {
  const Rect r{1.5f, 2, 10, 7.25f};
  EXPECT_EQ(Path().add_rect(r).plain_rect(), r);
  EXPECT_EQ(Path().add_rect(r, PathDirection::CounterClockwise).plain_rect(), r);
  const Path turned = Path().move_to(5, 0).line_to(10, 5).line_to(5, 10).line_to(0, 5).close();
  const Path extra_corner = Path().move_to(1, 1).line_to(5, 1).line_to(9, 1).line_to(9, 4).line_to(1, 4).close();
  for (const Path& other : {turned, extra_corner, Path().add_rect(r).add_rect(r.offset(20, 0)),
                            Path().add_round_rect(r, 2, 2), Path().add_oval(r), Path()}) {
    EXPECT_FALSE(other.plain_rect()) << other.verbs().size() << " verbs";
  }
}

TEST(PathTest, ContoursAddedOneByOneGiveThePathAgain) {
  Path path;
  path.add_rect({1, 2, 5, 7});
  path.move_to(10, 10).quad_to(14, 8, 16, 12).cubic_to(17, 14, 20, 20, 12, 18).close();
  path.line_to(30, 40);  // after a close: a contour of its own from the last one's start
  path.add_circle(50, 50, 3);
  const std::vector<Path::Contour> contours = path.contours();
  ASSERT_EQ(contours.size(), path.contour_count());
  ASSERT_EQ(contours.size(), 4u);
  EXPECT_EQ(contours[0].bounds(), (Rect{1, 2, 5, 7}));
  EXPECT_EQ(contours[1].bounds(), (Rect{10, 8, 20, 20}));
  EXPECT_EQ(contours[2].bounds(), (Rect{10, 10, 30, 40}));
  Path again;
  for (const Path::Contour& c : contours) again.add_contour(c);
  EXPECT_EQ(again, path);
  EXPECT_TRUE(Path().contours().empty());
}

TEST(PathTest, RoundRectRadiiShrinkToFit) {
  Path a, b;
  a.add_round_rect({0, 0, 20, 10}, 30, 30);
  b.add_oval({0, 0, 20, 10});
  EXPECT_NEAR(filled_area(a), 20 * 10 - (10 * 10 - std::numbers::pi * 25), 2.0) << "radii 5: a stadium";
  EXPECT_NEAR(filled_area(b), std::numbers::pi * 10 * 5, 1.5);
}

TEST(PathTest, TransformAndOffsetMoveEveryPoint) {
  Path p;
  p.add_rect({0, 0, 2, 1});
  p.transform(Matrix::rotate_deg(90));
  EXPECT_EQ(p.bounds(), (Rect{-1, 0, 0, 2}));
  p.offset(10, 20);
  EXPECT_EQ(p.bounds(), (Rect{9, 20, 10, 22}));
  Path q;
  q.add_path(p, 1, 1);
  EXPECT_EQ(q.bounds(), (Rect{10, 21, 11, 23}));
}

TEST(PathTest, SvgHeartFitsItsBox) {
  const auto heart = Path::from_svg(kHeart);
  ASSERT_TRUE(heart);
  const Rect b = heart->bounds();
  EXPECT_NEAR(b.left, 0, 1e-4);
  EXPECT_NEAR(b.top, 0, 1e-4);
  EXPECT_NEAR(b.right, 24, 1e-4);
  EXPECT_NEAR(b.bottom, 24, 1e-4);
  EXPECT_EQ(heart->contour_count(), 1u);
  // The point at the bottom centre, the dip at the top centre.
  auto surface = Surface::make(24, 24);
  Paint p;
  surface->canvas().draw_path(*heart, p);
  EXPECT_EQ(pixel_a(surface->pixel(12, 22)), 255);
  EXPECT_EQ(pixel_a(surface->pixel(12, 1)), 0);
  EXPECT_EQ(pixel_a(surface->pixel(6, 4)), 255);
  EXPECT_EQ(pixel_a(surface->pixel(1, 20)), 0);
}

TEST(PathTest, SvgCommandsAndNumberForms) {
  struct Case {
    std::string_view text;
    Rect bounds;
  };
  const Case cases[] = {
      {"M1 2 L3 4", {1, 2, 3, 4}},
      {"m1,2 3,4", {1, 2, 4, 6}},  // extra pairs after a move are lines
      {"M0 0H5V-3h-1v1z", {0, -3, 5, 0}},
      {"M.5.5l1e1-2E-1", {0.5f, 0.3f, 10.5f, 0.5f}},
      {"M0 0Q5 10 10 0T20 0", {0, -10, 20, 10}},
      {"M0 0C0 10 10 10 10 0S20 -10 20 0", {0, -10, 20, 10}},
      {"M0 0A5 5 0 0 1 10 0", {0, -5.000001f, 10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Path::from_svg(c.text);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->bounds().left, c.bounds.left, 1e-3);
    EXPECT_NEAR(p->bounds().top, c.bounds.top, 1.5);  // curve control points lie beyond the curve
    EXPECT_NEAR(p->bounds().right, c.bounds.right, 1e-3);
  }
  const std::pair<std::string_view, std::size_t> bad[] = {
      {"L1 2", 1}, {"M1", 2}, {"M1 2 X3 4", 6}, {"M1 2 L", 6}, {"M 1 2 A 5 5 0 2 1 3 3", 14}};
  for (const auto& [text, at] : bad) {
    const auto p = Path::from_svg(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), fmt::format("SVG path data cannot be read at byte {}", at)) << text;
  }
  EXPECT_TRUE(Path::from_svg("")) << "no commands: an empty path";
}

TEST(PathTest, SimplifyUnitesOverlappingContours) {
  Path p;
  p.add_rect({0, 0, 20, 20}).add_rect({10, 10, 30, 30});
  const auto s = p.simplify();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->contour_count(), 1u);
  EXPECT_NEAR(filled_area(*s), 20 * 20 * 2 - 10 * 10, 0.5);
  // Its edges cross nowhere, so a stroke along it traces only the outer outline.
  Path apart;
  apart.add_rect({0, 0, 5, 5}).add_rect({10, 0, 15, 5});
  EXPECT_EQ(apart.simplify()->contour_count(), 2u);
}

TEST(PathTest, SimplifyFollowsTheFillRule) {
  // An inner square drawn the other way round is a hole under nonzero winding.
  Path donut;
  donut.add_rect({0, 0, 30, 30}).add_rect({10, 10, 20, 20}, PathDirection::CounterClockwise);
  auto s = donut.simplify();
  ASSERT_TRUE(s);
  EXPECT_NEAR(filled_area(*s), 900 - 100, 0.5);
  s->set_fill_type(FillType::EvenOdd);
  EXPECT_NEAR(filled_area(*s), 900 - 100, 0.5) << "outer rings and holes suit both rules";
  // The same direction twice: nonzero fills the inner square, even-odd cuts it out.
  Path twice;
  twice.add_rect({0, 0, 30, 30}).add_rect({10, 10, 20, 20});
  EXPECT_NEAR(filled_area(*twice.simplify()), 900, 0.5);
  twice.set_fill_type(FillType::EvenOdd);
  EXPECT_NEAR(filled_area(*twice.simplify()), 800, 0.5);
}

TEST(PathTest, SimplifyKeepsAnIslandInsideAHole) {
  Path p;
  p.add_rect({0, 0, 50, 50}).add_rect({10, 10, 40, 40}, PathDirection::CounterClockwise).add_rect({20, 20, 30, 30});
  auto s = p.simplify();
  ASSERT_TRUE(s);
  EXPECT_NEAR(filled_area(*s), 2500 - 900 + 100, 0.5);
  auto again = s->simplify();
  ASSERT_TRUE(again);
  EXPECT_NEAR(filled_area(*again), 2500 - 900 + 100, 0.5) << "simplifying twice changes nothing";
}

TEST(PathTest, SimplifyOfCurvesAndHearts) {
  Path p;
  p.add_circle(20, 20, 10).add_circle(30, 20, 10);
  auto heart = Path::from_svg(kHeart);
  p.add_path(*heart, 5, 25);
  auto s = p.simplify();
  ASSERT_TRUE(s);
  // Curves become chords within 0.05 units: a little area goes.
  EXPECT_NEAR(filled_area(*s), filled_area(p), 3.0);
  Path bad;
  bad.move_to(0, 0).line_to(std::nanf(""), 1).line_to(1, 1).close();
  EXPECT_FALSE(bad.simplify());
  EXPECT_TRUE(Path().simplify()->is_empty());
}

TEST(PathTest, SimplifyResolvesASelfCrossingContour) {
  // A bow tie: two triangles meeting at a point.
  Path p;
  p.move_to(0, 0).line_to(20, 20).line_to(20, 0).line_to(0, 20).close();
  auto s = p.simplify();
  ASSERT_TRUE(s);
  EXPECT_NEAR(filled_area(*s), 200, 1.0);
}

// The contours of a path as point lists, in a fixed order.
std::vector<std::vector<Point>> contour_points(const Path& path) {
  std::vector<std::vector<Point>> out;
  for (const Path::Contour& c : path.contours()) out.emplace_back(c.points.begin(), c.points.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const Point& p, const Point& q) {
      return std::pair(p.x, p.y) < std::pair(q.x, q.y);
    });
  });
  return out;
}

TEST(PathTest, SimplifyGivesContoursThatMeetNothingAsTheScanlineDoes) {
  // Convex contours apart are laid out without the scanline; each contour drawn twice makes every one meet
  // another, so that the scanline unites them all. Both must give the same points, in the same order round
  // each contour: a border stroked along them then has the same pixels either way.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  for (int round = 0; round < 40; ++round) {
    Path apart;
    for (int i = 0; i < 8; ++i) {
      const float left = static_cast<float>(i % 4) * 250 + u(rng) * 20, top = static_cast<float>(i / 4) * 300;
      const Rect r{left, top + u(rng) * 20, left + 5 + u(rng) * 220, top + 25 + u(rng) * 250};
      const auto direction = u(rng) < 0.5f ? PathDirection::Clockwise : PathDirection::CounterClockwise;
      switch ((round + i) % 4) {
        case 0:
          apart.add_round_rect(r, u(rng) * 200, u(rng) * 200, direction);
          break;
        case 1:
          apart.add_oval(r, direction);
          break;
        case 2:
          apart.add_rect(r, direction);
          break;
        default:  // a heart: not convex, so the scanline's
          apart.add_path(*Path::from_svg(kHeart), r.left, r.top);
          break;
      }
    }
    // And two that overlap, and a five-pointed star drawn in one stroke (apart, turning one way only, but
    // crossing itself: the union is its outline of ten corners).
    apart.add_circle(500, 900, 60).add_circle(560, 900, 60);
    for (int k = 0; k < 5; ++k) {
      const double a = k * 4 * std::numbers::pi / 5;
      const auto x = static_cast<float>(1100 + 60 * std::sin(a)), y = static_cast<float>(100 - 60 * std::cos(a));
      if (k == 0) {
        apart.move_to(x, y);
      } else {
        apart.line_to(x, y);
      }
    }
    apart.close();
    // Two squares that share a side: one rectangle.
    apart.add_rect({1200, 300, 1250, 350}).add_rect({1250, 300, 1300, 350});
    Path twice = apart;
    twice.add_path(apart);
    const auto fast = apart.simplify();
    const auto scanned = twice.simplify();
    ASSERT_TRUE(fast && scanned);
    EXPECT_EQ(fast->contour_count(), 8u + 1u + 1u + 1u);
    ASSERT_EQ(contour_points(*fast), contour_points(*scanned)) << "round " << round;
  }
}

}  // namespace
}  // namespace tessaly::canvas
