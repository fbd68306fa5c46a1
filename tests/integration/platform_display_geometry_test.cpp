/*
 * Checks display geometry queries against X server state that the tests set up themselves. The
 * first test rewrites one root property step by step and reads the DPI by three routes after each
 * step. The second nests a client window in a frame, then queries the window and its monitor.
 */
#include "core/display.hpp"
#include "platform/monitors.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

class DisplayGeometryQuery : public X11Test {
 protected:
  std::uint32_t dpi(const Display& display) {
    auto g = query_display_geometry(conn(), display);
    EXPECT_TRUE(g) << g.error().display_text();
    // No step expects 0, so a failed query fails the caller's comparison too.
    return g ? g->dpi : 0;
  }
};

TEST_F(DisplayGeometryQuery, TheKeptDpiFollowsEveryChangeOfTheResourceManagerProperty) {
  const auto w = create_window({100, 100, 50, 50});
  map_and_wait(w);
  const auto monitor = Display::monitor(RandrMonitor{left_});
  const auto window = Display::window(XWindow{w});
  struct Step {
    const char* name;
    std::optional<std::string> resources;  // absent: the property is deleted
    std::uint32_t expected;
  };
  // Order matters: each step is judged against what the one before left on the same connection.
  // The second keeps the text's length, so a length check alone would miss it; deletion must fall
  // back to 96.
  const Step steps[] = {
      {"set", "Xft.dpi:\t144\n", 144},
      {"the same length, another value", "Xft.dpi:\t120\n", 120},
      {"unchanged", "Xft.dpi:\t120\n", 120},
      {"deleted", std::nullopt, 96},
      {"set again", "Xft.antialias:\t1\nXft.dpi:\t144\n", 144},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.resources)
      set_text(root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, *s.resources);
    else
      delete_property(root(), "RESOURCE_MANAGER");
    EXPECT_EQ(dpi(monitor), s.expected);
    EXPECT_EQ(dpi(window), s.expected);
    EXPECT_EQ(screen_dpi(conn()), s.expected);
  }
}

TEST_F(DisplayGeometryQuery, AWindowInsideAFrameHasTheFramesBoundsAndTheActiveFrameCanBeFullScreen) {
  // What a reparenting window manager makes: the client inside a frame two levels down.
  const auto frame = create_window({1920, 0, 1920, 1080});
  const auto inner = create_window({0, 0, 1920, 1080}, 0xff000000, frame);
  const auto client = create_window({0, 30, 1920, 1050}, 0xff000000, inner);
  xcb_map_window(c(), client);
  xcb_map_window(c(), inner);
  map_and_wait(frame);
  auto g = query_display_geometry(conn(), Display::window(XWindow{client}));
  ASSERT_TRUE(g) << g.error().display_text();
  // The client itself starts at y 30; only the outer frame covers the whole monitor.
  EXPECT_EQ(g->coordinates, kRightMonitor);
  EXPECT_EQ(g->refresh_rate, 60u);

  set_cardinals(root(), "_NET_WORKAREA", {0, 0, 3840, 1040});
  set_cardinals(root(), "_NET_ACTIVE_WINDOW", {client}, XCB_ATOM_WINDOW);
  g = query_display_geometry(conn(), Display::monitor(RandrMonitor{right_}));
  ASSERT_TRUE(g) << g.error().display_text();
  // The work area alone would give height 1040; a full-screen active window gives 1080 - 2 = 1078.
  EXPECT_EQ(g->work_coordinates, (DisplayCoordinates{1920, 0, 1920, 1078}));
}

}  // namespace
}  // namespace tessaly::platform::testing
