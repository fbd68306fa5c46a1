#include "platform/monitors.hpp"

#include "core/display.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

class Monitors : public X11Test {
 protected:
  DisplayGeometry geometry(xcb_atom_t monitor) {
    auto g = query_display_geometry(conn(), Display::monitor(RandrMonitor{monitor}));
    EXPECT_TRUE(g) << g.error().display_text();
    return g ? *g : DisplayGeometry{};
  }
};

TEST_F(Monitors, ListingMatchesTheMonitorsSetUp) {
  auto monitors = enumerate_monitors(conn());
  ASSERT_TRUE(monitors) << monitors.error().display_text();
  // LEFT replaced the output's automatic monitor; the server lists the primary first.
  const std::vector<MonitorEntry> expected = {
      {"LEFT", "screen", RandrMonitor{left_}, 1920, 1080, true},
      {"RIGHT", std::nullopt, RandrMonitor{right_}, 1920, 1080, false},
  };
  EXPECT_EQ(*monitors, expected);

  auto infos = monitor_infos(conn());
  ASSERT_TRUE(infos);
  EXPECT_EQ((*infos)[1].rect, kRightMonitor);
  auto adapter = display_adapter_name(conn(), (*infos)[0]);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(*adapter, "X11");  // the virtual server has no providers
}

TEST_F(Monitors, MonitorAtAPointIsTheOneContainingItElseTheNearest) {
  struct Case {
    std::int32_t x, y;
    xcb_atom_t expected;
  };
  for (const auto& [x, y, expected] : {Case{0, 0, left_}, Case{1919, 1079, left_}, Case{1920, 0, right_},
                                       Case{-500, 300, left_}, Case{5000, 2000, right_}, Case{2500, -40, right_}}) {
    auto m = monitor_from_point(conn(), x, y);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name_atom, expected) << x << "," << y;
  }
}

TEST_F(Monitors, GeometryWithoutDesktopPropertiesIsTheWholeMonitorAt60HzAnd96Dpi) {
  const auto g = geometry(right_);
  EXPECT_EQ(g.coordinates, kRightMonitor);
  EXPECT_EQ(g.work_coordinates, kRightMonitor);
  EXPECT_EQ(g.refresh_rate, 60u);  // the virtual output's mode has no timing, and RIGHT has no output
  EXPECT_EQ(g.dpi, 96u);
  EXPECT_EQ(geometry(left_).refresh_rate, 60u);
}

TEST_F(Monitors, WorkAreaComesFromGtkWorkareasThenNetWorkarea) {
  // A panel along the top of the whole screen.
  set_cardinals(root(), "_NET_WORKAREA", {0, 40, 3840, 1040});
  EXPECT_EQ(geometry(left_).work_coordinates, (DisplayCoordinates{0, 40, 1920, 1040}));
  EXPECT_EQ(geometry(right_).work_coordinates, (DisplayCoordinates{1920, 40, 1920, 1040}));

  // Per-monitor areas of the current desktop win: a dock on the right monitor's bottom edge.
  set_cardinals(root(), "_NET_CURRENT_DESKTOP", {1});
  set_cardinals(root(), "_GTK_WORKAREAS_D1", {0, 40, 1920, 1040, 1920, 0, 1920, 1000});
  EXPECT_EQ(geometry(left_).work_coordinates, (DisplayCoordinates{0, 40, 1920, 1040}));
  EXPECT_EQ(geometry(right_).work_coordinates, (DisplayCoordinates{1920, 0, 1920, 1000}));

  // Another desktop's per-monitor areas do not count: back to _NET_WORKAREA's entry of desktop 1.
  set_cardinals(root(), "_NET_WORKAREA", {0, 40, 3840, 1040, 0, 0, 3800, 1080});
  delete_property(root(), "_GTK_WORKAREAS_D1");
  set_cardinals(root(), "_GTK_WORKAREAS_D0", {1920, 500, 1920, 500});
  EXPECT_EQ(geometry(right_).work_coordinates, (DisplayCoordinates{1920, 0, 1880, 1080}));
}

TEST_F(Monitors, AFullScreenActiveWindowMakesTheOverlayCoverTheMonitorByThePanelEdgeRule) {
  set_cardinals(root(), "_NET_WORKAREA", {0, 0, 3840, 1040});  // panel at the bottom
  const auto full = create_window(kRightMonitor);
  map_and_wait(full);
  set_cardinals(root(), "_NET_ACTIVE_WINDOW", {full}, XCB_ATOM_WINDOW);
  // Kept 2 pixels off the bottom edge, where the panel sits.
  EXPECT_EQ(geometry(right_).work_coordinates, (DisplayCoordinates{1920, 0, 1920, 1078}));
  // On the other monitor the active window is not in front.
  EXPECT_EQ(geometry(left_).work_coordinates, (DisplayCoordinates{0, 0, 1920, 1040}));

  // A window in the full-screen state counts too, even when it does not cover the monitor.
  const auto small = create_window({100, 100, 300, 200});
  map_and_wait(small);
  set_cardinals(small, "_NET_WM_STATE", {conn().atom("_NET_WM_STATE_FULLSCREEN")}, XCB_ATOM_ATOM);
  set_cardinals(root(), "_NET_ACTIVE_WINDOW", {small}, XCB_ATOM_WINDOW);
  EXPECT_EQ(geometry(left_).work_coordinates, (DisplayCoordinates{0, 0, 1920, 1078}));

  // An active window that is hidden (or gone) is not in front.
  xcb_unmap_window(c(), small);
  ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, small));
  EXPECT_EQ(geometry(left_).work_coordinates, (DisplayCoordinates{0, 0, 1920, 1040}));
  set_cardinals(root(), "_NET_ACTIVE_WINDOW", {0x7fffff}, XCB_ATOM_WINDOW);
  EXPECT_EQ(geometry(left_).work_coordinates, (DisplayCoordinates{0, 0, 1920, 1040}));
}

TEST_F(Monitors, DpiComesFromXftDpi) {
  set_text(root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, "Xft.antialias:\t1\nXft.dpi:\t144\n");
  EXPECT_EQ(geometry(left_).dpi, 144u);
  set_text(root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, "Xft.dpi:\tnonsense\n");
  EXPECT_EQ(geometry(left_).dpi, 96u);
}

TEST_F(Monitors, WindowGeometryIsItsFrameBoundsTwiceAtItsMonitorsRate) {
  const auto w = create_window({2000, 100, 640, 480});
  map_and_wait(w);
  auto g = query_display_geometry(conn(), Display::window(XWindow{w}));
  ASSERT_TRUE(g) << g.error().display_text();
  EXPECT_EQ(g->coordinates, (DisplayCoordinates{2000, 100, 640, 480}));
  EXPECT_EQ(g->work_coordinates, g->coordinates);
  EXPECT_EQ(g->refresh_rate, 60u);

  // Client-side shadows are not part of the frame.
  set_cardinals(w, "_GTK_FRAME_EXTENTS", {10, 20, 5, 15});
  g = query_display_geometry(conn(), Display::window(XWindow{w}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->coordinates, (DisplayCoordinates{2010, 105, 610, 460}));
}

TEST_F(Monitors, VanishedDisplaysGiveWindowsErrors) {
  const auto w = create_window({10, 10, 50, 50});
  xcb_destroy_window(c(), w);
  sync();
  auto g = query_display_geometry(conn(), Display::window(XWindow{w}));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), Error::Kind::Windows);

  xcb_randr_delete_monitor(c(), root(), right_);
  sync();
  g = query_display_geometry(conn(), Display::monitor(RandrMonitor{right_}));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), Error::Kind::Windows);
  auto monitors = enumerate_monitors(conn());
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->size(), 1u);
}

}  // namespace
}  // namespace tessaly::platform::testing
