// The page's instance commands through the real bridge: reading the instances state, stopping the
// instance (its wait on the task, bounded by the test's clock) and ending an instance creation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "command_fixture.hpp"
#include "log_channel.hpp"
#include "shell_harness.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Fixture = testing::CommandFixture;
using testing::call;
using testing::events_named;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With no instance in the state, both commands still answer ok: the missing instance shows up only
// in the log, and the page is sent the state as it was.
TEST(InstancesCommands, StateAndStop) {
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture&) {
    // The value is JSON text inside the reply, so this comparison also fixes its key order and
    // spacing; an event carries the same state as an object.
    EXPECT_EQ(call(page, "get_instances_state", nullptr),
              (Json{{"ok", true}, {"value", R"({"instanceCreation":null,"instance":null})"}}));
    EXPECT_EQ(events_named(page, "set_instances_state"), Json::array()) << "reading emits nothing";

    testing::LogChannel log;
    EXPECT_EQ(call(page, "stop_instance", {{"id", 5}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_THAT(log.until("An instance must exist", true).back(), StartsWith("An instance must exist"));
    // Maps every event the page has had by then, so a one-element array also shows that the read
    // above sent none.
    auto emitted = page.run("return (await eventCount(1)).map(e => e.payload);");
    ASSERT_TRUE(emitted);
    EXPECT_EQ(*emitted, Json::parse(R"([{"instanceCreation":null,"instance":null}])")) << "the unchanged state, once";
  });
}

// Each case leaves the stop command pending, checks the state in the middle of the wait, then lets
// `end` finish it in its own way: the task returns, the clock passes the limit, or the task
// panics.
TEST(InstancesCommands, StopWaitsForTheTaskTimesOutOnTheClockAndReportsAPanic) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, core::ManualClock&)> end;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"returns", [](Fixture& f, core::ManualClock&) { f.display.finish(); }, "Display process task returned"},
      {"times out", [](Fixture&, core::ManualClock& c) { c.advance(std::chrono::seconds(10)); },
       "Display process task did not return in a reasonable time"},
      {"panics", [](Fixture& f, core::ManualClock&) { f.display.panic(); }, "Display process task panicked: "},
  };
  for (const auto& c : cases) {
    // A new app for each case, so the ten seconds put on one case's clock do not carry over into
    // the next.
    testing::RoutedApp routed;
    testing::run_commands(routed, true, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture& f) {
      testing::LogChannel log;
      // Keeps the promise in `window.stopped` and returns null at once. Awaiting it here would
      // hang, since only `c.end` below lets the command finish.
      ASSERT_TRUE(page.run("window.stopped = call('stop_instance', {id: 9}); return null;"));
      (void)log.until("Waiting for display process task to return");
      auto sent = f.sent();
      ASSERT_TRUE(sent) << c.name;
      EXPECT_TRUE(std::holds_alternative<display_process::message::Return>(*sent));
      // Holds only during the wait, so it has to be read before `c.end`.
      EXPECT_EQ(f.shared->lock()->instances_state.instance->status, InstanceStatus::stopping);
      c.end(f, routed.clock);
      EXPECT_THAT(log.until(c.line, true).back(), StartsWith(c.line)) << c.name;
      // All three endings resolve to null: a time-out or a panic is logged and not passed to the
      // page. A script that fails gives "<failed>" and so cannot pass for null.
      EXPECT_EQ(page.run("return await window.stopped;").value_or("<failed>"), Json(nullptr)) << c.name;
    });
  }
}

TEST(InstancesCommands, StopInstanceCreationClosesTheWindowsFoundAndEndsTheCreation) {
  testing::run_commands(false, [&](const shell::AppHandle& app, shell::testing::Page& page, Fixture& f) {
    // Only the first of the two labels gets a window; the second stands for a selector already
    // gone, which must not keep the creation from ending.
    shell::WindowBuilder builder;
    builder.label = "display_selector_0";
    ASSERT_TRUE(shell::testing::open_window(app, builder));
    {
      auto locked = f.shared->lock();
      // Written straight into the state, with the lock let go at the end of the block because the
      // command has to change the same record.
      locked->instances_state.instance_creation =
          InstanceCreation{DisplayKind::Monitor, {"display_selector_0", "display_selector_1"}};
    }
    testing::LogChannel log;
    EXPECT_EQ(call(page, "stop_instance_creation", nullptr), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_THAT(log.until("No display selector window found with label `display_selector_1`", true).back(),
                HasSubstr("might have been destroyed"));
    EXPECT_FALSE(f.shared->lock()->instances_state.instance_creation);
    // The close was queued before this round trip through the main loop.
    auto [tx, rx] = core::unbounded_channel<bool>();
    ASSERT_TRUE(app.run_on_main([&app, tx = tx] { (void)tx.send(app.get_window("display_selector_0").has_value()); }));
    // A time-out yields true, the same as a window still open, so silence from the main loop fails
    // the check.
    EXPECT_EQ(rx.recv_for(std::chrono::seconds(30)).value_or(true), false) << "the selector window was closed";
    auto events = page.run("return window.events.filter(e => e.name === 'set_instances_state').map(e => e.payload);");
    ASSERT_TRUE(events);
    EXPECT_EQ(events->back(), Json::parse(R"({"instanceCreation":null,"instance":null})"));

    // With no creation: logged, answered, the unchanged state emitted.
    EXPECT_EQ(call(page, "stop_instance_creation", nullptr)["ok"], true);
    EXPECT_THAT(log.until("An instance creation must exist", true).back(),
                StartsWith("An instance creation must exist"));
  });
}

}  // namespace
}  // namespace tessaly::app
