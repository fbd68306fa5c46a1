// Instance creation through the real bridge on the two-monitor screen: the selector windows, their
// cancellation by a destroyed window, and a failed build. Files go to a temporary XDG home.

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
using ::testing::Contains;
using testing::drain_main;
using ::testing::ElementsAre;
using testing::InstanceCreation;
using testing::instances_events;
using testing::manage_state;
using ::testing::StartsWith;

// Follows one creation from its start to its end by a destroyed window, counting the events on the
// way: one for the start, none for the refused second request, one for each selector destroyed.
TEST_F(InstanceCreation, OneHiddenSelectorPerMonitorAtItsCorner) {
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app);
    testing::LogChannel log;
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Window"}}), (Json{{"ok", true}, {"value", nullptr}}));
    // Waits for the second selector's line and looks for the first among the lines up to it, so
    // the order of creation is checked too.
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
    // The windows are built on the main thread, so its queue is run through before they are looked
    // up.
    drain_main(app);
    for (const auto* label : {"display_selector_0", "display_selector_1"}) {
      auto window = app.get_window(label);
      ASSERT_TRUE(window) << label;
      // A failed query counts as visible and fails the check.
      EXPECT_FALSE(window->is_visible().value_or(true)) << label << " waits for its page to show it";
    }

    // A second creation while this one is pending changes nothing and emits nothing.
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Monitor"}})["ok"], true);
    // The newline in the prefix means that the message is only the first line of a longer entry.
    EXPECT_THAT(log.until("An instance creation must not exist", true).back(),
                StartsWith("An instance creation must not exist\n"));
    EXPECT_EQ(shared->lock()->instances_state.instance_creation->display_selector_windows_labels.size(), 2u);

    // The user destroys one selector: the other closes and the creation ends.
    ASSERT_TRUE(app.get_window("display_selector_1")->close());
    // Index 0 is the start seen above, 1 and 2 are the two destructions. Had the refused request
    // emitted, index 1 would still hold a creation.
    const auto after = instances_events(page, 3);
    EXPECT_EQ(after.at(1)["instanceCreation"], nullptr);
    EXPECT_EQ(after.at(2)["instanceCreation"], nullptr) << "the second destruction emits the unchanged state";
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0"));
    EXPECT_FALSE(app.get_window("display_selector_1"));
  });
}

// The label of the second selector is taken beforehand, so the first build succeeds and the second
// fails, which leaves one selector to clean up.
TEST_F(InstanceCreation, ATakenLabelFailsTheSecondBuildAndClosesTheFirst) {
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app);
    shell::WindowBuilder squatter;
    squatter.label = "display_selector_1";
    squatter.visible = false;
    ASSERT_TRUE(app.build_window(std::move(squatter)));
    testing::LogChannel log;
    // The page gets ok although the build fails; it learns the outcome from the events.
    EXPECT_EQ(call(page, "new_instance", {{"displayKind", "Monitor"}}), (Json{{"ok", true}, {"value", nullptr}}));
    // The failed build's guard emits once, the closed first selector's destruction once more.
    const auto events = instances_events(page, 2);
    // Already null in the first event, so the page is never told of labels whose windows could not
    // all be built.
    EXPECT_EQ(events.at(0)["instanceCreation"], nullptr);
    EXPECT_EQ(events.at(1)["instanceCreation"], nullptr);
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0")) << "a selector without a creation must not stay";
    EXPECT_TRUE(app.get_window("display_selector_1")) << "the window that held the label is not ours to close";
    EXPECT_FALSE(shared->lock()->instances_state.instance_creation);
  });
}

// A selector not built yet when the click arrives (the main thread is held meanwhile): the handle query
// fails, its report names the window, and every selector still closes once built.
TEST_F(InstanceCreation, ASelectorNotBuiltYetFailsTheChoiceAndStillCloses) {
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page&) {
    testing::PageHome home("creation");
    auto shared = manage_state(app);
    testing::LogChannel log;
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false, release = false;
    // The callback uses this function's locals by reference, so it must be released before they go
    // out of scope.
    ASSERT_TRUE(app.run_on_main([&] {
      std::unique_lock lock(mutex);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
    {
      // Goes on only once the main thread is inside the callback; otherwise a selector might be
      // built before the click.
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return holding; });
    }
    // Both calls run on this thread and must return while the main thread is held. If either
    // waited for it, the release below would never be reached.
    new_instance(app, DisplayKind::Window);
    select_display_at_point(app, 10, 10);
    {
      std::lock_guard lock(mutex);
      release = true;
      cv.notify_all();
    }
    const auto lines = log.until("Framework error", true);
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("The window `display_selector_0` is not built yet"));
    // The failed choice has still ended the creation.
    EXPECT_FALSE(shared->lock()->instances_state.instance_creation);
    // The second pass gets behind work that the first one queued in its turn, so the lookups come
    // after both the builds and the closes.
    drain_main(app);
    drain_main(app);
    EXPECT_FALSE(app.get_window("display_selector_0"));
    EXPECT_FALSE(app.get_window("display_selector_1"));
  });
}

// One monitor: a window is still chosen on a selector, a monitor is taken at once.
TEST_F(InstanceCreation, OneMonitor) {
  // Done before the app starts, with `sync` to have the server handle it first, so the creation
  // finds only the left monitor.
  xcb_randr_delete_monitor(c(), root(), right_);
  sync();
  // Declared outside the run, so it outlives the app that uses its services.
  testing::RecordedInstances instances;
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app, instances.services());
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
    // Three events come from the window creation above: start, stop and destruction. Exactly one
    // more may follow, with the instance already starting, so the monitor creation is never
    // announced as pending.
    const auto events = instances_events(page, 4);
    ASSERT_EQ(events.size(), 4u);
    const auto last = events.back();
    EXPECT_EQ(last["instanceCreation"], nullptr);
    EXPECT_EQ(last["instance"]["status"], "starting");
    {
      // The record of displays is shared with the services, so it is read under its mutex.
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
  // The prompt disables the main window while it is open, and closing it with false must undo that
  // without asking for an elevated restart.
  routed_.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("creation");
    auto shared = manage_state(app);
    new_elevation_prompt_task(app);
    drain_main(app);
    ASSERT_TRUE(app.get_window("elevation_prompt"));
    // Here and after the close, the fallback is the value that fails the check, so a query that
    // cannot be answered does not pass.
    EXPECT_FALSE(app.get_window("main")->is_enabled().value_or(true));
    EXPECT_EQ(call(page, "close_elevation_prompt", {{"result", false}}), (Json{{"ok", true}, {"value", nullptr}}));
    drain_main(app);
    EXPECT_FALSE(app.get_window("elevation_prompt"));
    EXPECT_TRUE(app.get_window("main")->is_enabled().value_or(false));
    EXPECT_FALSE(app_state(app).value()->restart_elevated);
    EXPECT_EQ(call(page, "get_instances_state", nullptr)["ok"], true) << "the program still answers";
  });
}

}  // namespace
}  // namespace tessaly::app
