#include "display_process/surface.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "canvas/paint.hpp"

namespace tessaly::display_process {
namespace {

std::uint32_t at(const FrameSurface& s, std::uint32_t x, std::uint32_t y) {
  std::uint32_t v;
  std::memcpy(&v, s.bytes().data() + y * s.stride() + x * 4, 4);
  return v;
}

TEST(FrameSurface, ZeroSizeIsAPlatformError) {
  for (auto [w, h] : {std::pair{0u, 10u}, std::pair{10u, 0u}}) {
    auto s = FrameSurface::create(w, h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::Windows);
  }
}

TEST(FrameSurface, CopyIsClippedToFrameAndSurfaceTheRestOpaqueBlack) {
  // A 4x3 frame whose pixel (x, y) holds 0xff000000 | y << 8 | x.
  std::vector<std::uint32_t> frame(4 * 3);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) frame[y * 4 + x] = 0xff000000u | (y << 8) | x;
  const auto* src = reinterpret_cast<const std::uint8_t*>(frame.data());
  struct Case {
    const char* name;
    std::int32_t left, top;
    std::uint32_t x, y, expected;
  };
  // A 3x3 surface copied from (left, top): the frame's right and bottom edges fall inside it.
  const Case cases[] = {
      {"inside", 1, 1, 0, 0, 0xff000101u},
      {"past the right edge", 2, 0, 2, 0, 0xff000000u},
      {"last frame column", 2, 0, 1, 0, 0xff000003u},
      {"past the bottom", 0, 1, 0, 2, 0xff000000u},
      {"negative origin", -1, 0, 0, 0, 0xff000000u},
      {"negative origin, shifted", -1, 0, 1, 1, 0xff000100u},
      {"fully outside", 10, 10, 1, 1, 0xff000000u},
  };
  for (const auto& c : cases) {
    auto s = FrameSurface::create(3, 3);
    ASSERT_TRUE(s);
    std::memset(s->bytes().data(), 0x55, s->bytes().size());  // anything left unwritten shows
    s->copy_from(src, 4, 3, 16, c.left, c.top);
    EXPECT_EQ(at(*s, c.x, c.y), c.expected) << c.name;
  }
}

TEST(FrameSurface, DrawingThroughTheGuardReachesThePixels) {
  auto s = FrameSurface::create(8, 8);
  ASSERT_TRUE(s);
  std::vector<std::uint32_t> red(64, 0xffff0000u);
  s->copy_from(reinterpret_cast<const std::uint8_t*>(red.data()), 8, 8, 32, 0, 0);
  {
    OpenSurfaceCanvasInterface open(*s);
    // The canvas sees the copied pixels, not a stale cache.
    EXPECT_EQ(open.canvas_surface().pixel(3, 3), 0xffff0000u);
    canvas::Paint paint;
    paint.set_argb(0xff0000ffu);
    open.canvas_surface().canvas().draw_rect(canvas::Rect::from_ltrb(0, 0, 4, 8), paint);
  }
  EXPECT_EQ(at(*s, 1, 1), 0xff0000ffu);
  EXPECT_EQ(at(*s, 6, 1), 0xffff0000u);
  EXPECT_EQ(s->frame_view().pixels.data(), s->bytes().data());
}

// A surface over pixels it does not own (a presenter's buffer) paints into them in place, and keeps them
// when it goes; pixels too few or not aligned for the pixel kernels are refused.
TEST(FrameSurface, AWrappedSurfacePaintsInPlaceAndRefusesUnfitPixels) {
  alignas(64) std::array<std::uint8_t, 8 * 8 * 4 + 64> memory{};
  const std::span<std::uint8_t> pixels(memory.data(), 8 * 8 * 4);
  {
    auto s = FrameSurface::wrap(pixels, 8, 8);
    ASSERT_TRUE(s) << s.error().display_text();
    EXPECT_EQ(s->bytes().data(), memory.data());
    std::vector<std::uint32_t> red(64, 0xffff0000u);
    s->copy_from(reinterpret_cast<const std::uint8_t*>(red.data()), 8, 8, 32, 0, 0);
    OpenSurfaceCanvasInterface open(*s);
    canvas::Paint paint;
    paint.set_argb(0xff0000ffu);
    open.canvas_surface().canvas().draw_rect(canvas::Rect::from_ltrb(0, 0, 4, 8), paint);
  }
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::memcpy(&left, memory.data() + (1 * 8 + 1) * 4, 4);
  std::memcpy(&right, memory.data() + (1 * 8 + 6) * 4, 4);
  EXPECT_EQ(left, 0xff0000ffu);
  EXPECT_EQ(right, 0xffff0000u);  // still there after the surface went

  struct Case {
    const char* name;
    std::span<std::uint8_t> pixels;
    std::uint32_t width, height;
  };
  const Case unfit[] = {
      {"too few bytes", pixels.first(8 * 8 * 4 - 1), 8, 8},
      {"not aligned", std::span<std::uint8_t>(memory.data() + 4, 8 * 8 * 4), 8, 8},
      {"no pixels", pixels, 0, 8},
  };
  for (const auto& c : unfit) EXPECT_FALSE(FrameSurface::wrap(c.pixels, c.width, c.height)) << c.name;
}

}  // namespace
}  // namespace tessaly::display_process
