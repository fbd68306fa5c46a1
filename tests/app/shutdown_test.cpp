// The ordered shutdown in an application of its own, with doubles for the two tasks and time driven by
// a manual clock. The shutdown runs on a thread of the test, which waits for its named log lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/shutdown.hpp"
#include "core/channel.hpp"
#include "log_channel.hpp"
#include "manual_task.hpp"
#include "shell_harness.hpp"
#include "test_services.hpp"

namespace tessaly::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManualTask;

// Holds the test's ends of everything the shutdown touches. It must outlive the run, because the
// server's stop function captures this object; the tests declare it before the ShutdownRun, whose
// destructor joins first.
struct Fixture {
  ManualTask display, api;
  // The sender goes into the instance record; the receiver stays here, so a test can read what the
  // shutdown sent to the display process.
  std::pair<display_process::MessageSender, display_process::MessageReceiver> messages =
      core::unbounded_channel<display_process::DisplayProcessMessage>();
  int stops = 0;     // stop requests to the server
  std::mutex mutex;  // guards sent and stops

  // Without an instance the record keeps its instance field unset, and the shutdown then has no
  // display task to wait for.
  void manage(const shell::AppHandle& app, bool with_instance, bool restart = false) {
    AppRecord shared;
    if (with_instance) {
      shared.instances_state.instance = Instance{.sender = messages.first,
                                                 .task = display.handle(),
                                                 .display_name = "LEFT",
                                                 .id = 0,
                                                 .display_kind = DisplayKind::Monitor,
                                                 .status = InstanceStatus::running};
    }
    // A stop request is merely counted and does not end the api task. Each test decides
    // separately, through the ManualTask, whether the server returns or hangs.
    auto api_server = std::make_shared<ApiServer>(ApiServer{[this] {
                                                              std::lock_guard lock(mutex);
                                                              ++stops;
                                                            },
                                                            api.handle(), nullptr});
    auto state = std::make_shared<AppState>(std::make_shared<const AppServices>(testing::test_services()),
                                            std::make_shared<LockedAppRecord>(std::move(shared)), api_server,
                                            std::nullopt, nullptr);
    state->restart_elevated = restart;
    ASSERT_TRUE(app.set_program_state(std::move(state)));
  }
};

// Runs the shutdown on a thread of its own; `join` waits for its end.
class ShutdownRun {
 public:
  // The options are copied into the thread, but the clock in them is a pointer, so the clock must
  // be declared before the run and outlive it.
  ShutdownRun(const shell::AppHandle& app, ShutdownOptions options) {
    auto [tx, rx] = core::oneshot_channel<bool>();
    done_.emplace(std::move(rx));
    // The lambda is mutable because sending consumes the sender, which has to be moved from the
    // capture.
    thread_ = std::thread([app, options, tx = std::move(tx)]() mutable {
      ordered_shutdown(app, options);
      (void)std::move(tx).send(true);
    });
  }
  // Covers a test that leaves early on a failed ASSERT: destroying a std::thread that is still
  // joinable would terminate the process.
  ~ShutdownRun() { join(); }
  // std::thread has no join with a time limit, so the message sent after ordered_shutdown stands
  // in for one. The result is false when 30 seconds pass without it. After a successful join a
  // further call returns true at once, so the destructor may follow an explicit join.
  bool join() {
    if (!thread_.joinable()) return true;
    const bool ended = done_->recv_for(std::chrono::seconds(30)).has_value();
    if (ended)
      thread_.join();
    else
      thread_.detach();
    return ended;
  }

 private:
  // Optional because the receiver is created together with its sender in the constructor's body.
  std::optional<core::OneshotReceiver<bool>> done_;
  std::thread thread_;
};

// For the runs that ask for no restart: a launch fails the test.
void no_launch(const std::vector<std::string>& argv) {
  // A non-fatal failure, so the shutdown thread carries on to its end and the test can still join
  // it.
  ADD_FAILURE() << "launched " << fmt::format("{}", fmt::join(argv, " ")) << " without a restart asked for";
}

shell::testing::HarnessOptions harness() {
  shell::testing::HarnessOptions options;
  options.assets = shell::testing::test_page_assets();
  return options;
}

// Neither task double is ever finished here, so the waits can end by the clock alone.
TEST(Shutdown, HungTasksEndTogetherWhenTheClockPassesOneDeadline) {
  shell::testing::run_app(harness(), [](const shell::AppHandle& app, shell::testing::Page&) {
    Fixture f;
    f.manage(app, true);
    auto [events_tx, events_rx] = core::unbounded_channel<nlohmann::json>();
    // Passes the page event's payload to a channel, where the test can wait for it after the
    // shutdown has ended.
    app.listen("set_instances_state", [tx = events_tx](const nlohmann::json& p, const auto&) { (void)tx.send(p); });
    testing::LogChannel log;
    core::ManualClock clock;
    ShutdownRun run(app, {.clock = &clock, .timeout = std::chrono::seconds(10), .launch = no_launch});
    // Both waits are announced before the clock moves, which shows that the shutdown does not sit
    // out the first wait before starting on the second.
    EXPECT_THAT(log.until("Waiting for API server task to return"),
                ElementsAre("Received exit event", "Synchronizing instances state with frontend",
                            "Waiting for display process task to return", "Waiting for API server task to return"));
    // 9 + 1 = 10 seconds is exactly the timeout, and no advance follows. Had each task its own 10
    // seconds one after the other, the second timeout line would never come.
    clock.advance(std::chrono::seconds(9));
    clock.advance(std::chrono::seconds(1));
    EXPECT_THAT(log.until("API server task did not return in a reasonable time; ignoring task"),
                ElementsAre("Display process task did not return in a reasonable time; ignoring task",
                            "API server task did not return in a reasonable time; ignoring task"));
    EXPECT_TRUE(run.join());
    auto event = events_rx.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(event);
    // The fixture stored the instance as running, so the shutdown changes the status before it
    // tells the page.
    EXPECT_EQ((*event)["instance"]["status"], "stopping");
    {
      std::lock_guard lock(f.mutex);
      EXPECT_EQ(f.stops, 1);
    }
    EXPECT_EQ(app.program_state(), nullptr) << "the state is taken out of the framework";
    // No waiting is needed: the run has been joined, so whatever it sent is already in the queue.
    auto sent = f.messages.second.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<display_process::message::Return>(*sent));
    EXPECT_FALSE(f.messages.second.try_recv()) << "one message only";
  });
}

// The clock never moves here, so each wait must end through its task: the display task by a panic,
// the server by a normal return.
TEST(Shutdown, APanickedTaskIsLoggedAndTheShutdownGoesOn) {
  shell::testing::run_app(harness(), [](const shell::AppHandle& app, shell::testing::Page&) {
    Fixture f;
    f.manage(app, true);
    testing::LogChannel log;
    core::ManualClock clock;
    ShutdownRun run(app, {.clock = &clock, .timeout = std::chrono::seconds(10), .launch = no_launch});
    (void)log.until("Waiting for API server task to return");
    f.display.panic();
    EXPECT_THAT(log.until("Display process task panicked: ", true).back(), HasSubstr("boom"));
    f.api.finish();
    EXPECT_THAT(log.until("API server task returned"), ElementsAre("API server task returned"));
    EXPECT_TRUE(run.join());
  });
}

// The missing display line in the log shows that the wait is skipped, not just ended early.
TEST(Shutdown, WithoutAnInstanceOnlyTheServerIsAwaitedAndTheRestartFollowsTheWaits) {
  shell::testing::run_app(harness(), [](const shell::AppHandle& app, shell::testing::Page&) {
    Fixture f;
    f.manage(app, false, true);
    testing::LogChannel log;
    core::ManualClock clock;
    auto [launch_tx, launch_rx] = core::unbounded_channel<std::vector<std::string>>();
    ShutdownRun run(app, {.clock = &clock,
                          .timeout = std::chrono::seconds(10),
                          .launch = [tx = launch_tx](const std::vector<std::string>& argv) { (void)tx.send(argv); }});
    EXPECT_THAT(log.until("Waiting for API server task to return"),
                ElementsAre("Received exit event", "Synchronizing instances state with frontend",
                            "Waiting for API server task to return"));
    // Empty means that the channel is still open with nothing in it. The check stands before
    // finish() because the launch may come at any moment after that.
    EXPECT_TRUE(launch_rx.try_recv().error().kind == core::RecvError::Kind::Empty) << "launched before the wait";
    f.api.finish();
    EXPECT_THAT(log.until("Restarting app as elevated"),
                ElementsAre("API server task returned", "Restarting app as elevated"));
    auto argv = launch_rx.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(argv);
    // Fatal on a short list, since the elements are indexed right below. What stands between env
    // and the program's path is not checked.
    ASSERT_GE(argv->size(), 3u);
    EXPECT_EQ((*argv)[0], "pkexec");
    EXPECT_EQ((*argv)[1], "env");
    EXPECT_EQ(argv->back(), std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_TRUE(run.join());
  });
}

// A missing pkexec used to skip the elevated restart without a word.
TEST(Shutdown, AProgramThatCannotStartIsLoggedAsAnError) {
  const core::log::ScopedCapture capture(core::log::Level::Error);
  // The events are read straight after this call, so the failure to start has to be logged before
  // it returns.
  spawn_detached({"tessaly-test-no-such-program", "argument"});
  std::vector<std::string> errors;
  // Filtered by the program's name, so an unrelated error caught by the capture does not upset the
  // exact comparison.
  for (const auto& event : capture.events()) {
    if (event.message.find("tessaly-test-no-such-program") != std::string::npos) errors.push_back(event.message);
  }
  EXPECT_THAT(errors, ElementsAre("Failed to start `tessaly-test-no-such-program`: No such file or directory"));
}

}  // namespace
}  // namespace tessaly::app
