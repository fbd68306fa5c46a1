// Snapshots share the surface's pixels until the surface changes, and neither side ever sees the other's
// later changes.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/canvas.hpp"
#include "canvas/path.hpp"
#include "canvas/surface.hpp"
#include "probe.hpp"

namespace tessaly::canvas {
namespace {

using test::at;
using test::make_surface;
using test::Rgba;

constexpr Rgba kRed{255, 0, 0, 255};

struct Change {
  std::string name;
  // Changes the surface after a snapshot; `snapshot` is that picture, which some changes draw from.
  std::function<void(Surface&, const Image& snapshot)> change;
};

// Every way of writing to a surface, or of leaving it in a state a new context cannot take over.
std::vector<Change> changes() {
  auto green = [] {
    Paint p;
    p.color = {0, 1, 0, 1};
    return p;
  };
  return {
      {"clear",
       [](Surface& s, const Image&) {
         s.canvas().clear({0, 1, 0, 1});
       }},
      {"anti-aliased circle", [&](Surface& s, const Image&) { s.canvas().draw_circle(4, 4, 3, green()); }},
      {"plus blend (own compositing)",
       [&](Surface& s, const Image&) {
         Paint p = green();
         p.blend_mode = BlendMode::Plus;
         s.canvas().draw_rect({0.5f, 0.5f, 7.5f, 7.5f}, p);
       }},
      {"its own snapshot drawn back shifted",
       [](Surface& s, const Image& snapshot) {
         Paint p;
         p.blend_mode = BlendMode::Src;
         s.canvas().draw_image(snapshot, 1, 0, FilterMode::Nearest, &p);
         s.canvas().draw_color({0, 1, 0, 1}, BlendMode::Plus);
       }},
      {"layer",
       [&](Surface& s, const Image&) {
         s.canvas().save_layer();
         s.canvas().draw_paint(green());
         s.canvas().restore();
       }},
      {"save then draw",
       [&](Surface& s, const Image&) {
         s.canvas().save();
         s.canvas().draw_paint(green());
         s.canvas().restore();
       }},
      {"shaped clip then draw",
       [&](Surface& s, const Image&) {
         Path circle;
         circle.add_circle(4, 4, 3);
         s.canvas().clip_path(circle);
         s.canvas().draw_paint(green());
       }},
  };
}

TEST(SnapshotTest, ChangesAfterASnapshotLeaveItAsItWas) {
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.name);
    Surface s = make_surface(8, 8);
    s.canvas().clear({1, 0, 0, 1});
    const Image first = s.snapshot();
    const Image again = s.snapshot();
    EXPECT_TRUE(first.same_pixels(again)) << "nothing changed in between: no copy";
    c.change(s, first);
    // The same change without a snapshot: the move to new pixels must lose no state on the way.
    Surface reference = make_surface(8, 8);
    reference.canvas().clear({1, 0, 0, 1});
    c.change(reference, Image::from_pixels(8, 8, std::vector<Pixel>(64, first.pixel(0, 0))));
    for (std::int32_t y = 0; y < 8; ++y) {
      for (std::int32_t x = 0; x < 8; ++x) ASSERT_EQ(at(s, x, y), at(reference, x, y)) << x << ", " << y;
    }
    const Image after = s.snapshot();
    EXPECT_FALSE(after.same_pixels(first));
    EXPECT_NE(at(s, 4, 4), kRed) << "the change reached the surface";
    for (std::int32_t y = 0; y < 8; ++y) {
      for (std::int32_t x = 0; x < 8; ++x) ASSERT_EQ(test::rgba(first.pixel(x, y)), kRed) << x << ", " << y;
    }
    // A second round: the later snapshot keeps its pixels too.
    const Pixel shown = after.pixel(4, 4);
    s.canvas().clear({0, 0, 1, 1});
    EXPECT_EQ(after.pixel(4, 4), shown);
    EXPECT_EQ(at(s, 4, 4), (Rgba{0, 0, 255, 255}));
  }
}

// The first change after a snapshot moves the surface to new pixels; its transform and clip go with it.
TEST(SnapshotTest, TransformAndClipCarryOverToTheCopy) {
  Surface s = make_surface(16, 16);
  s.canvas().translate(4, 4);
  s.canvas().clip_rect({0, 0, 8, 8});
  const Image blank = s.snapshot();
  s.canvas().draw_paint([] {
    Paint p;
    p.color = {1, 0, 0, 1};
    return p;
  }());
  EXPECT_EQ(at(s, 4, 4), kRed);
  EXPECT_EQ(at(s, 11, 11), kRed);
  EXPECT_EQ(at(s, 3, 3), (Rgba{})) << "outside the clip";
  EXPECT_EQ(at(s, 12, 12), (Rgba{})) << "outside the clip";
  EXPECT_EQ(test::rgba(blank.pixel(4, 4)), (Rgba{}));
}

// A snapshot outlives its surface, and pixels owned by someone else are copied at once.
TEST(SnapshotTest, OutlivesItsSurfaceAndCopiesWrappedPixels) {
  Image kept;
  {
    Surface s = make_surface(4, 4);
    s.canvas().clear({1, 0, 0, 1});
    kept = s.snapshot();
  }
  EXPECT_EQ(test::rgba(kept.pixel(3, 3)), kRed);

  std::vector<Pixel> pixels(16, make_pixel(255, 255, 0, 0));
  auto wrapped = Surface::wrap(pixels.data(), 4, 4, 4);
  ASSERT_TRUE(wrapped);
  const Image copy = wrapped->snapshot();
  pixels[5] = make_pixel(255, 0, 0, 255);
  EXPECT_EQ(test::rgba(copy.pixel(1, 1)), kRed);
}

}  // namespace
}  // namespace tessaly::canvas
