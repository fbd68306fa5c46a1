// Instance creation by a click on the shown selectors over test windows, through the real bridge on the
// two-monitor screen: the window search, its scaling and the monitor taken (see instance_creation_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/display_choice.hpp"
#include "app/elevation_prompt.hpp"
#include "app/instance_creation.hpp"
#include "app/services.hpp"
#include "core/channel.hpp"
#include "env_guard.hpp"
#include "log_channel.hpp"
#include "page_support.hpp"
#include "recorded_instances.hpp"
#include "shell_harness.hpp"
#include "state/default_state.hpp"
#include "x11_test_support.hpp"

#include <xcb/shape.h>

#include "instance_creation_fixture.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::call;
using testing::drain_main;
using ::testing::ElementsAre;
using testing::InstanceCreation;
using testing::instances_events;
using testing::manage_state;

// Clicks on the shown selectors over test windows on the right monitor, away from the harness's window.
class PointPicking : public InstanceCreation {
 protected:
  static constexpr platform::DisplayCoordinates kTarget{2000, 100, 600, 400};

  // A titled window whose process id does not exist: the privilege query fails, which root may ignore.
  xcb_window_t titled(const platform::DisplayCoordinates& r, std::string_view title) {
    const auto w = create_window(r);
    set_cardinals(w, "_NET_WM_PID", {0x7ffffff0u});
    set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    map_and_wait(w);
    return w;
  }

  void make_click_through(xcb_window_t w) {
    xcb_shape_rectangles(c(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0, nullptr);
    sync();
  }

  // Starts a creation of `kind`, shows its selectors over both monitors and clicks (x, y) on them. Returns
  // the lines from the search's first line up to `last_line`; the creation has ended, and an instance
  // was made for `display` or for nothing. A click where no window lies ends nothing: the page is told,
  // the selectors stay, and the creation is cancelled here.
  std::vector<std::string> pick(const shell::AppHandle& app, const shell::testing::Page& page, std::string_view kind,
                                std::int32_t x, std::int32_t y, std::string_view last_line,
                                const std::optional<Display>& display) {
    testing::LogChannel log;
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", kind}})["ok"], true);
    events_ = instances_events(page, events_ + 1).size();
    drain_main(app);
    for (const auto* label : {"display_selector_0", "display_selector_1"}) {
      auto window = app.get_window(label);
      EXPECT_TRUE(window) << label;
      if (!window) return {};
      auto xid = window->xid();
      EXPECT_TRUE(xid);
      if (!xid) return {};
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c(), *xid, XCB_CW_EVENT_MASK, &mask);
      sync();
      EXPECT_TRUE(window->show());
      EXPECT_TRUE(wait_event(XCB_MAP_NOTIFY, *xid)) << label;
    }
    const bool nothing_there = !display && last_line.starts_with("No display of kind");
    EXPECT_EQ(call(page, "select_display_at_point_for_instance_creation", {{"point", {{"x", x}, {"y", y}}}}),
              (Json{{"ok", true}, {"value", !nothing_there}}));
    auto lines = log.until(last_line);
    // The selectors' destruction is logged on the main thread whenever their close takes effect.
    std::erase(lines, "Window destroyed");
    const auto first = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& line) { return line.starts_with("Selecting display"); });
    EXPECT_NE(first, lines.end());
    auto last = instances_events(page, events_ + 1).back();
    events_ += 1;
    if (nothing_there) {
      EXPECT_EQ(last["instanceCreation"]["displayKind"], kind);
      drain_main(app);
      EXPECT_TRUE(app.get_window("display_selector_0"));
      EXPECT_EQ(call(page, "stop_instance_creation", nullptr)["ok"], true);
      last = instances_events(page, events_ + 1).back();
      events_ += 1;
    }
    EXPECT_EQ(last["instanceCreation"], nullptr);
    if (display) {
      const Json instance = last.value("instance", Json());
      EXPECT_EQ(instance.is_object() ? instance.value("status", Json()) : instance, "starting");
      std::lock_guard lock(instances_.mutex);
      EXPECT_THAT(instances_.displays, ElementsAre(*display));
      instances_.displays.clear();
    } else {
      EXPECT_EQ(last["instance"], nullptr);
    }
    app_state(app).value()->record->lock()->instances_state.instance.reset();
    // The selectors' close requests were queued before the search.
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0"));
    return first == lines.end() ? lines : std::vector<std::string>(first, lines.end());
  }

  testing::RecordedInstances instances_;
  std::size_t events_ = 0;
};

std::string selecting(std::int32_t x, std::int32_t y, std::string_view kind = "Window") {
  return fmt::format("Selecting display of kind `{}` at point `{}x{}`", kind, x, y);
}
std::string selected(std::string_view title) {
  return fmt::format("Selected window display with title `{}` from exe with path `-` and product name `-`", title);
}
constexpr std::string_view kNoExe =
    "Failed to get path for exe from selected window display: Failed to read the executable of process 2147483632: "
    "No such file or directory (0x00000002)";

// Edges, windows passed over and the desktops, each row with the exact lines of its search.
TEST_F(PointPicking, PointTable) {
  const xcb_window_t target = titled(kTarget, "target");
  make_click_through(titled({2000, 100, 100, 100}, "through"));
  set_cardinals(titled({2100, 100, 100, 100}, "elsewhere"), "_NET_WM_DESKTOP", {1});
  const xcb_window_t everywhere = titled({2200, 100, 100, 100}, "everywhere");
  set_cardinals(everywhere, "_NET_WM_DESKTOP", {0xffffffffu});
  const xcb_window_t unreadable = titled({2300, 100, 100, 100}, "unreadable");
  const xcb_window_t untitled = create_window({2400, 100, 100, 100});
  set_cardinals(untitled, "_NET_WM_PID", {0x7ffffff0u});
  map_and_wait(untitled);
  set_cardinals(root(), "_NET_CURRENT_DESKTOP", {0});
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app, instances_.services());
    struct Case {
      std::string name;
      std::int32_t x, y;
      std::vector<std::string> lines;  // after "Selecting display …", up to the last one the search writes
      std::optional<Display> display;
      std::function<void()> prepare = [] {};
    };
    const auto nothing = [](std::int32_t x, std::int32_t y) {
      return fmt::format("No display of kind `Window` found at point `{}x{}`", x, y);
    };
    // What choosing the target writes (its process does not exist).
    const std::vector<std::string> on_target = {std::string(kNoExe), selected("target")};
    const std::vector<Case> cases = {
        {"a window under the selectors", 2500, 300, on_target, Display::window(XWindow{target})},
        // The right and bottom edges belong to the window; the next pixel does not.
        {"the bottom right edge", 2600, 500, on_target, Display::window(XWindow{target})},
        {"one right of the edge", 2601, 500, {nothing(2601, 500)}, std::nullopt},
        {"one below the edge", 2600, 501, {nothing(2600, 501)}, std::nullopt},
        {"the top left corner", 2000, 100, on_target, Display::window(XWindow{target})},
        {"a click-through window over it", 2050, 150, on_target, Display::window(XWindow{target})},
        {"a window of another desktop over it", 2150, 150, on_target, Display::window(XWindow{target})},
        {"a window on every desktop",
         2250,
         150,
         {std::string(kNoExe), selected("everywhere")},
         Display::window(XWindow{everywhere})},
        {"an unreadable desktop counts as this one",
         2350,
         150,
         {fmt::format("Failed to determine if window {:#x} is on the current virtual desktop: "
                      "`_NET_WM_DESKTOP` of {:#x} is not one 32-bit CARDINAL: type STRING, format 8, 1 bytes "
                      "(0x00000000). Proceeding as if it was",
                      unreadable, unreadable),
          std::string(kNoExe), selected("unreadable")},
         Display::window(XWindow{unreadable}),
         [&] { set_text(unreadable, conn().atom("_NET_WM_DESKTOP"), XCB_ATOM_STRING, "0"); }},
        {"a window without a title",
         2450,
         150,
         {fmt::format("Failed to get title for selected window display: The window {:#x} has no title (0x00000000)",
                      untitled),
          std::string(kNoExe), selected("-")},
         Display::window(XWindow{untitled})},
        {"nothing at the point",
         3830,
         1070,
         {nothing(3830, 1070)},
         std::nullopt,
         [&] { xcb_delete_property(c(), unreadable, conn().atom("_NET_WM_DESKTOP")); }},
    };
    for (const auto& row : cases) {
      row.prepare();
      sync();
      auto expected = row.lines;
      expected.insert(expected.begin(), selecting(row.x, row.y));
      EXPECT_EQ(pick(app, page, "Window", row.x, row.y, row.lines.back(), row.display), expected) << row.name;
    }
  });
}

// The monitor there, or the nearest one outside every monitor.
TEST_F(PointPicking, MonitorAtThePoint) {
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app, instances_.services());
    struct Case {
      std::string name;
      std::int32_t x, y;
      xcb_atom_t monitor;
      std::string monitor_name;  // the left one's output's connector; the right one has no output
    };
    const std::vector<Case> cases = {
        {"the left monitor's last column", 1919, 500, left_, "screen"},
        {"the right monitor's first column", 1920, 500, right_, "RIGHT"},
        {"left of every monitor", -500, 5000, left_, "screen"},
        {"right of every monitor", 5000, -20, right_, "RIGHT"},
    };
    for (const auto& row : cases) {
      const auto line = fmt::format("Selected monitor display with name `{}`", row.monitor_name);
      EXPECT_EQ(pick(app, page, "Monitor", row.x, row.y, line, Display::monitor(RandrMonitor{row.monitor})),
                (std::vector<std::string>{selecting(row.x, row.y, "Monitor"), line}))
          << row.name;
    }
  });
}

// The page's points are GDK logical pixels: the window search runs at twice them, the lines show them as
// received. Set before the toolkit starts, as a user's environment would.
TEST_F(PointPicking, GdkScaleTwoScalesTheWindowSearchOnly) {
  tessaly::testing::EnvGuard env;
  env.set("GDK_SCALE", "2");
  const xcb_window_t target = titled(kTarget, "target");
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app, instances_.services());
    EXPECT_EQ(pick(app, page, "Window", 1250, 150, selected("target"), Display::window(XWindow{target})),
              (std::vector<std::string>{selecting(1250, 150), std::string(kNoExe), selected("target")}));
    // Unscaled, this point would be inside the target; scaled, it is off the screen.
    EXPECT_EQ(
        pick(app, page, "Window", 2500, 300, "No display of kind `Window` found at point `2500x300`", std::nullopt),
        (std::vector<std::string>{selecting(2500, 300), "No display of kind `Window` found at point `2500x300`"}));
    // The monitor search keeps the point: scaled, it would be on the right monitor.
    EXPECT_EQ(
        pick(app, page, "Monitor", 1250, 150, "Selected monitor display with name `screen`",
             Display::monitor(RandrMonitor{left_})),
        (std::vector<std::string>{selecting(1250, 150, "Monitor"), "Selected monitor display with name `screen`"}));
  });
}

// A desktop's scaling without GDK_SCALE: the settings manager's factor, which GDK applies to every window.
TEST_F(PointPicking, ASettingsManagersScaleTwoScalesTheWindowSearch) {
  tessaly::testing::EnvGuard env;
  env.set("GDK_SCALE", nullptr);
  set_xsetting("Gdk/WindowScalingFactor", 2);
  const xcb_window_t target = titled(kTarget, "target");
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app, instances_.services());
    testing::LogChannel log;
    EXPECT_EQ(pick(app, page, "Window", 1250, 150, selected("target"), Display::window(XWindow{target})),
              (std::vector<std::string>{selecting(1250, 150), std::string(kNoExe), selected("target")}));
    // The selectors are placed by the same scale: the right monitor's corner is 960 logical pixels in.
    constexpr std::string_view kSecond =
        "Creating display selector window with label `display_selector_1` at position `1920x0` with scale factor "
        "`2`";
    EXPECT_EQ(log.until(kSecond).back(), kSecond);
  });
}

}  // namespace
}  // namespace tessaly::app
