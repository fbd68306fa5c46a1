/*
 * Runs the X11 window attribute service and the attribute monitor against windows created on the
 * test's own X connection. The fixture fetches one service before each test and adds helpers that
 * set the class and override-redirect. xcb queues requests, so the tests call sync() or poll with
 * eventually() before they rely on what the server knows. One test queries the service directly,
 * the other hands it to the monitor and follows that through captured log messages.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.hpp"
#include "display_process/window_attributes.hpp"
#include "x11_test_support.hpp"

namespace tessaly::display_process {
namespace {

using ::testing::Contains;

class WindowAttributesX11 : public platform::testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    auto service = x11_window_attribute_service();
    ASSERT_TRUE(service) << service.error().display_text();
    service_ = *service;
  }
  void set_class(xcb_window_t w, std::string_view instance_and_class) {
    set_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, instance_and_class);
  }
  void set_override_redirect(xcb_window_t w) {
    const std::uint32_t on = 1;
    xcb_change_window_attributes(c(), w, XCB_CW_OVERRIDE_REDIRECT, &on);
  }

  std::shared_ptr<WindowAttributeService> service_;
};

TEST_F(WindowAttributesX11, ToolWindowsClassesAndOwnWindowsAsTheDesktopDescribesThem) {
  struct Case {
    const char* name;
    std::optional<std::string> type;  // _NET_WM_WINDOW_TYPE
    bool override_redirect;
    bool tool;
  };
  const Case cases[] = {
      {"untyped", std::nullopt, false, false},
      {"normal", "_NET_WM_WINDOW_TYPE_NORMAL", false, false},
      {"dialog", "_NET_WM_WINDOW_TYPE_DIALOG", false, false},
      {"dock", "_NET_WM_WINDOW_TYPE_DOCK", false, true},
      {"tooltip", "_NET_WM_WINDOW_TYPE_TOOLTIP", false, true},
      {"override-redirect", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = create_window({0, 0, 10, 10});
    if (c.type) set_cardinals(w, "_NET_WM_WINDOW_TYPE", {conn().atom(*c.type)}, XCB_ATOM_ATOM);
    // Override-redirect alone makes the last case a tool window: it has no type property, just
    // like "untyped", which is none.
    if (c.override_redirect) set_override_redirect(w);
    sync();
    EXPECT_EQ(service_->is_tool_window(XWindow{w}), c.tool);
  }

  // The class part of WM_CLASS; a frame without one has its client's.
  const auto frame = create_window({0, 0, 100, 100});
  const auto client = create_window({0, 20, 100, 80}, 0xff000000, frame);
  // The explicit length keeps the embedded NULs: 9 letters, a NUL, 9 letters and a NUL make 20
  // bytes. Built from the bare literal, the view would end after the instance part and carry no
  // class.
  set_class(client, std::string_view("navigator\0Navigator\0", 20));
  EXPECT_EQ(service_->window_class(XWindow{client}), "Navigator");
  EXPECT_EQ(service_->window_class(XWindow{frame}), "Navigator");
  EXPECT_EQ(service_->window_class(XWindow{create_window({0, 0, 5, 5})}), std::nullopt);

  // This process created the window, yet it counts as its own only once _NET_WM_PID holds the
  // process id.
  EXPECT_FALSE(service_->is_own_window(XWindow{client}));
  set_cardinals(client, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
  EXPECT_TRUE(service_->is_own_window(XWindow{client}));

  const auto tops = service_->top_level_windows();
  ASSERT_TRUE(tops);
  EXPECT_THAT(*tops, Contains(XWindow{frame}));
  EXPECT_TRUE(service_->window_exists(XWindow{frame}));
  xcb_destroy_window(c(), frame);
  sync();
  EXPECT_FALSE(service_->window_exists(XWindow{frame}));
}

TEST_F(WindowAttributesX11, AThumbnailMappedOnTheDesktopMakesTheMonitorApplyAgain) {
  const auto window = create_window({100, 100, 300, 200});
  map_and_wait(window);
  // Created before the monitor starts, so that only its map is seen (a creation seen after the class was
  // set would count once more).
  const auto thumbnail = create_window({0, 0, 200, 120});
  core::log::ScopedCapture logs(core::log::Level::Debug);
  auto guard = start_dwm_attribute_monitor(service_, {true, true}, std::nullopt);
  ASSERT_TRUE(guard) << guard.error().display_text();

  // Class and override-redirect go out before the map. The server handles one connection's
  // requests in order, so both are in place when the monitor learns of the map.
  set_override_redirect(thumbnail);
  set_class(thumbnail, std::string_view("thumb\0TaskListThumbnailWnd\0", 27));
  xcb_map_window(c(), thumbnail);
  const std::string reapplied =
      "Window with class `TaskListThumbnailWnd` shown, reapplying window attributes to all windows";
  ASSERT_TRUE(eventually([&] {
    const auto m = logs.messages();
    return std::find(m.begin(), m.end(), reapplied) != m.end();
  }));
  { auto released = std::move(*guard); }
  // Read again after the guard has been destroyed in its own scope, so that a second reapplication
  // logged up to then would raise the count to 2.
  const auto m = logs.messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), reapplied), 1);
  EXPECT_EQ(m.front(), "Starting window attribute monitor");
}

}  // namespace
}  // namespace tessaly::display_process
