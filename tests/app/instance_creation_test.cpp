// Instance creation through the real bridge on the two-monitor screen: the selector windows, their
// cancellation by a destroyed window, and a failed build. Files go to a temporary XDG home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/elevation_prompt.hpp"
#include "app/services.hpp"
#include "core/channel.hpp"
#include "log_channel.hpp"
#include "shell_harness.hpp"
#include "state/default_state.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct TempHome {
  fs::path root;
  TempHome() {
    root = fs::temp_directory_path() / ("tessaly-creation-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "config");
    fs::create_directories(root / "data");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  ~TempHome() { fs::remove_all(root); }
};

std::shared_ptr<LockedAppState> manage_state(const shell::AppHandle& app) {
  auto defaults = state::default_persistent_state();
  EXPECT_TRUE(defaults);
  SharedAppState record;
  record.persistent_state = state::persistent_state_from_defaults(std::move(*defaults));
  auto shared = std::make_shared<LockedAppState>(std::move(record));
  EXPECT_TRUE(app.manage(AppState(shared, nullptr, std::nullopt, nullptr)));
  return shared;
}

Json call(const shell::testing::Page& page, std::string_view cmd, const Json& args) {
  auto result =
      page.run(fmt::format("try {{ return {{ok: true, value: await call({}, {})}}; }} catch (e) {{ return {{ok: false, "
                           "error: e.message}}; }}",
                           Json(cmd).dump(), args.dump()));
  if (!result) return Json{{"ok", false}, {"error", "<script failed>"}};
  return *result;
}

// The payloads of `set_instances_state` once the page has had at least `count` of them.
Json instances_events(const shell::testing::Page& page, std::size_t count) {
  auto events =
      page.run(fmt::format("const mine = () => window.events.filter(e => e.name === 'set_instances_state');"
                           " while (mine().length < {}) await window.eventCount(window.events.length + 1);"
                           " return mine().map(e => e.payload);",
                           count));
  return events ? *events : Json::array();
}

// Returns once the main thread has run everything queued before it (window builds and closes included).
void drain_main(const shell::AppHandle& app) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  ASSERT_TRUE(app.run_on_main([&] {
    std::lock_guard lock(mutex);
    ran = true;
    cv.notify_all();
  }));
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return ran; });
}

shell::testing::HarnessOptions harness(std::shared_ptr<std::optional<shell::AppHandle>> cell,
                                       const core::Clock& clock) {
  shell::testing::HarnessOptions options;
  options.assets = shell::testing::test_page_assets();
  options.config.product_name = "Tessaly";
  options.router = make_page_router([cell] { return *cell; }, clock, "http://127.0.0.1:1");
  return options;
}

class InstanceCreation : public platform::testing::X11Test {
 protected:
  std::shared_ptr<std::optional<shell::AppHandle>> cell_ = std::make_shared<std::optional<shell::AppHandle>>();
  core::ManualClock clock_;
};

TEST_F(InstanceCreation, OneHiddenSelectorPerMonitorAtItsCorner) {
  shell::testing::run_app(harness(cell_, clock_), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    TempHome home;
    auto shared = manage_state(app);
    *cell_ = app;
    testing::LogChannel log;
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Window"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_THAT(
        log.until("Creating display selector window with label `display_selector_1` at position `1920x0` with scale "
                  "factor `1`"),
        Contains("Creating display selector window with label `display_selector_0` at position `0x0` with scale "
                 "factor `1`"));
    const auto payload = instances_events(page, 1).at(0);
    EXPECT_EQ(payload["instanceCreation"],
              (Json{{"displayKind", "Window"},
                    {"displaySelectorWindowsLabels", {"display_selector_0", "display_selector_1"}}}));
    EXPECT_EQ(payload["instance"], nullptr);
    drain_main(app);
    for (const auto* label : {"display_selector_0", "display_selector_1"}) {
      auto window = app.get_window(label);
      ASSERT_TRUE(window) << label;
      EXPECT_FALSE(window->is_visible().value_or(true)) << label << " waits for its page to show it";
    }

    // A second creation while this one is pending changes nothing and emits nothing.
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Monitor"}})["ok"], true);
    EXPECT_THAT(log.until("An instance creation must not exist", true).back(),
                StartsWith("An instance creation must not exist\n"));
    EXPECT_EQ(shared->lock()->instances_state.instance_creation->display_selector_windows_labels.size(), 2u);

    // The user destroys one selector: the other closes and the creation ends.
    ASSERT_TRUE(app.get_window("display_selector_1")->close());
    const auto after = instances_events(page, 3);
    EXPECT_EQ(after.at(1)["instanceCreation"], nullptr);
    EXPECT_EQ(after.at(2)["instanceCreation"], nullptr) << "the second destruction emits the unchanged state";
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0"));
    EXPECT_FALSE(app.get_window("display_selector_1"));
  });
}

TEST_F(InstanceCreation, ATakenLabelFailsTheSecondBuildAndClosesTheFirst) {
  shell::testing::run_app(harness(cell_, clock_), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    TempHome home;
    auto shared = manage_state(app);
    *cell_ = app;
    shell::WindowBuilder squatter;
    squatter.label = "display_selector_1";
    squatter.visible = false;
    ASSERT_TRUE(app.build_window(std::move(squatter)));
    testing::LogChannel log;
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Monitor"}}), (Json{{"ok", true}, {"value", nullptr}}));
    // The failed build's guard emits once, the closed first selector's destruction once more.
    const auto events = instances_events(page, 2);
    EXPECT_EQ(events.at(0)["instanceCreation"], nullptr);
    EXPECT_EQ(events.at(1)["instanceCreation"], nullptr);
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0")) << "a selector without a creation must not stay";
    EXPECT_TRUE(app.get_window("display_selector_1")) << "the window that held the label is not ours to close";
    EXPECT_FALSE(shared->lock()->instances_state.instance_creation);
  });
}

// An instance double: records the display it was made for, its task never ends.
struct RecordedInstances {
  std::mutex mutex;
  std::vector<Display> displays;  // mutex
  std::shared_ptr<core::detail::TaskState<void>> task = std::make_shared<core::detail::TaskState<void>>();

  void install() {
    app_services().create_instance = [this](const shell::AppHandle&, const config::PersistentState&, double,
                                            const Display& display) -> Result<Instance> {
      std::lock_guard lock(mutex);
      displays.push_back(display);
      return Instance{.sender = core::unbounded_channel<display_process::DisplayProcessMessage>().first,
                      .task = core::JoinHandle<void>(task),
                      .display_name = "test",
                      .id = 0,
                      .display_kind = display.kind(),
                      .status = InstanceStatus::starting};
    };
  }
  ~RecordedInstances() {
    app_services().create_instance = nullptr;
    task->complete(core::JoinResult<void>());
  }
};

// A click on a shown selector over a test window: the selectors are passed over and the window under them
// is chosen; a click where there is no window ends the creation without an instance.
TEST_F(InstanceCreation, PointTable) {
  const xcb_window_t target = create_window({100, 100, 300, 200});
  // A process id that does not exist: the privilege query fails, which root may ignore.
  set_cardinals(target, "_NET_WM_PID", {0x7ffffff0u});
  set_text(target, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "target");
  map_and_wait(target);
  RecordedInstances instances;
  instances.install();
  shell::testing::run_app(harness(cell_, clock_), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    TempHome home;
    auto shared = manage_state(app);
    *cell_ = app;
    struct Case {
      std::string name;
      Json point;
      std::string last_line;
      std::optional<Display> display;
    };
    const std::vector<Case> cases = {
        {"nothing at the point",
         {{"x", 3830}, {"y", 1070}},
         "No display of kind `Window` found at point `3830x1070`",
         std::nullopt},
        {"a window under the selectors",
         {{"x", 250}, {"y", 150}},
         "Selected window display with title `target` from exe with path `-` and product name `-`",
         Display::window(XWindow{target})},
    };
    // Above the harness's window, which was mapped after it.
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
    std::size_t events = 0;
    for (const auto& row : cases) {
      testing::LogChannel log;
      ASSERT_EQ(call(page, "new_instance", {{"displayKind", "Window"}})["ok"], true);
      events = instances_events(page, events + 1).size();
      drain_main(app);
      // Show the selectors and wait until the server has mapped them: they now cover both monitors.
      for (const auto* label : {"display_selector_0", "display_selector_1"}) {
        auto window = app.get_window(label);
        ASSERT_TRUE(window);
        auto xid = window->xid();
        ASSERT_TRUE(xid);
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c(), *xid, XCB_CW_EVENT_MASK, &mask);
        sync();
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(wait_event(XCB_MAP_NOTIFY, *xid)) << label;
      }
      EXPECT_EQ(call(page, "select_display_at_point_for_instance_creation", {{"point", row.point}}),
                (Json{{"ok", true}, {"value", nullptr}}))
          << row.name;
      const auto lines = log.until(row.last_line);
      EXPECT_EQ(lines.back(), row.last_line) << row.name;
      const auto last = instances_events(page, events + 1).back();
      events += 1;
      EXPECT_EQ(last["instanceCreation"], nullptr) << row.name;
      if (row.display) {
        EXPECT_EQ(last["instance"]["status"], "starting") << row.name;
        std::lock_guard lock(instances.mutex);
        EXPECT_THAT(instances.displays, ElementsAre(*row.display)) << row.name;
      } else {
        EXPECT_EQ(last["instance"], nullptr) << row.name;
      }
      // The selectors' close requests were queued before the search.
      drain_main(app);
      EXPECT_FALSE(app.get_window("display_selector_0")) << row.name;
    }
    {
      auto locked = shared->lock();
      locked->instances_state.instance.reset();
    }
  });
}

// One monitor: a window is still chosen on a selector, a monitor is taken at once.
TEST_F(InstanceCreation, OneMonitor) {
  xcb_randr_delete_monitor(c(), root(), right_);
  sync();
  RecordedInstances instances;
  instances.install();
  shell::testing::run_app(harness(cell_, clock_), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    TempHome home;
    auto shared = manage_state(app);
    *cell_ = app;
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Window"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(instances_events(page, 1).at(0)["instanceCreation"],
              (Json{{"displayKind", "Window"}, {"displaySelectorWindowsLabels", {"display_selector_0"}}}));
    EXPECT_EQ(call(page, "stop_instance_creation", nullptr)["ok"], true);
    // The stop emits once, the selector's destruction once more.
    instances_events(page, 3);

    testing::LogChannel log;
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Monitor"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(log.until("Single monitor detected, skipping monitor selection").back(),
              "Single monitor detected, skipping monitor selection");
    const auto events = instances_events(page, 4);
    ASSERT_EQ(events.size(), 4u);
    const auto last = events.back();
    EXPECT_EQ(last["instanceCreation"], nullptr);
    EXPECT_EQ(last["instance"]["status"], "starting");
    {
      std::lock_guard lock(instances.mutex);
      EXPECT_THAT(instances.displays, ElementsAre(Display::monitor(RandrMonitor{left_})));
    }
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0")) << "no selector for a single monitor";
    shared->lock()->instances_state.instance.reset();
  });
}

// A declined prompt gives the main window its input back and the program goes on.
TEST_F(InstanceCreation, DeclinedElevationPromptKeepsRunning) {
  shell::testing::run_app(harness(cell_, clock_), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    TempHome home;
    auto shared = manage_state(app);
    *cell_ = app;
    new_elevation_prompt_task(app);
    drain_main(app);
    ASSERT_TRUE(app.get_window("elevation_prompt"));
    EXPECT_FALSE(app.get_window("main")->is_enabled().value_or(true));
    EXPECT_EQ(call(page, "close_elevation_prompt", {{"result", false}}), (Json{{"ok", true}, {"value", nullptr}}));
    drain_main(app);
    EXPECT_FALSE(app.get_window("elevation_prompt"));
    EXPECT_TRUE(app.get_window("main")->is_enabled().value_or(false));
    EXPECT_FALSE(managed_app_state(app)->restart_elevated);
    EXPECT_EQ(call(page, "get_instances_state", nullptr)["ok"], true) << "the program still answers";
  });
}

}  // namespace
}  // namespace tessaly::app
