#include "platform/screen_picture.hpp"

#include <cstring>

#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

class ScreenPictureTest : public X11Test {};

// Xvfb runs no compositing manager; one runs once the selection of this screen has an owner.
TEST_F(ScreenPictureTest, ACompositingManagerRunsWhileItsSelectionHasAnOwner) {
  auto running = compositing_manager_running(conn());
  ASSERT_TRUE(running) << running.error().display_text();
  EXPECT_FALSE(*running);

  const auto owner = create_window({0, 0, 1, 1});
  xcb_set_selection_owner(c(), owner, conn().atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
  sync();
  running = compositing_manager_running(conn());
  ASSERT_TRUE(running) << running.error().display_text();
  EXPECT_TRUE(*running);
}

// What the screen shows: the pattern of a mapped window, cut to the area asked for, opaque.
TEST_F(ScreenPictureTest, ReadsWhatTheScreenShowsInAnArea) {
  const DisplayCoordinates r{100, 120, 320, 240};
  const auto w = create_window(r);
  map_and_wait(w);
  draw_pattern(w, r.width, r.height);
  sync();
  auto picture = read_screen_area(conn(), {r.x + 10, r.y + 20, 64, 32});
  ASSERT_TRUE(picture) << picture.error().display_text();
  EXPECT_EQ(picture->width, 64);
  EXPECT_EQ(picture->height, 32);
  ASSERT_EQ(picture->pixels.size(), 64u * 32u * 4u);
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 31}, {63, 31}, {17, 9}}) {
    std::uint32_t p = 0;
    std::memcpy(&p, picture->pixels.data() + (static_cast<std::size_t>(y) * 64 + x) * 4, 4);
    EXPECT_EQ(p, pattern_pixel(x + 10, y + 20)) << x << "," << y;
  }
  EXPECT_FALSE(read_screen_area(conn(), {0, 0, 0, 10}));
}

}  // namespace
}  // namespace tessaly::platform::testing
