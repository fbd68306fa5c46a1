/*
 * Tests how window events of one target become log records, messages to the display process and
 * changes of the instance status. Events are handed straight to a context's handle on the test's
 * thread; a recorder collects the messages, while the test host holds the status and counts how
 * often its state was opened. A context remembers earlier events, such as a hide or a maximise, so
 * the order of events within a case decides the outcome. The last tests cover the channel-backed
 * messages and the ways registration can fail.
 */
#include "display_process/window_event_hooks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "test_app_hooks.hpp"

namespace tessaly::display_process {
namespace {

using platform::WindowEvent;
using platform::WindowEventKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the hooks sent, by name.
class RecordingMessages final : public WindowEventMessages {
 public:
  bool is_closed() const override { return closed; }
  void send_recreate_capture_provider() const override { record("RecreateCaptureProvider"); }
  void send_display_invalidated() const override { record("DisplayInvalidated"); }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> sent() const {
    std::lock_guard lock(lock_);
    return sent_;
  }
  // Set by a test to make is_closed report that the receiving display process is gone.
  std::atomic<bool> closed{false};

 private:
  // Const because the interface's send methods are const, which is why the lock and the list are
  // mutable.
  void record(std::string name) const {
    std::lock_guard lock(lock_);
    sent_.push_back(std::move(name));
  }
  mutable std::mutex lock_;
  mutable std::vector<std::string> sent_;
};

constexpr XWindow kTarget{0x400001};
constexpr XWindow kOther{0x400007};

// Defaults to an invisible target window. The visible flag is separate from the kind, so a test
// can build a Hidden event for a window that is still visible.
WindowEvent ev(WindowEventKind kind, bool visible = false, XWindow window = kTarget) {
  return {kind, window, {}, visible};
}

TEST(WindowEventHooks, HandlersFollowVisibilityPlacementAndDestruction) {
  constexpr auto running = InstanceStatus::running;
  // The defaults say that the instance stays running and its state is not opened, so a case that
  // leaves them out also checks that its events do not touch the status.
  struct Case {
    const char* name;
    std::vector<WindowEvent> events;
    std::vector<std::string> logs;
    std::vector<std::string> sent;
    std::optional<InstanceStatus> status_before = running;
    std::optional<InstanceStatus> status_after = running;
    int syncs = 0;
  };
  const char* kHidden = "Window hidden";
  const char* kShownRecreate = "Window shown; requesting capture provider recreation";
  const char* kShownSkip =
      "Window shown but it was not previously hidden; skipping requesting capture provider recreation";
  const char* kMaximized = "Window maximized";
  const char* kRestored = "Window restored from being maximized; requesting capture provider recreation";
  const char* kDestroyed = "Window destroyed; requesting display process task exit";
  // Repeats are treated differently by kind. Two hides log twice, yet one show clears the flag and
  // sends once. A second Maximized or Unmaximized in the same state is silent, so the six events
  // of the maximise case leave two records and one message. In the invisible show case, four
  // events leave three records: the hide, the first visible show, which recreates, and the second,
  // which skips.
  const Case cases[] = {
      {"events of other windows do nothing",
       {ev(WindowEventKind::Hidden, false, kOther), ev(WindowEventKind::Destroyed, false, kOther)},
       {},
       {}},
      {"top-level events are not the target's", {ev(WindowEventKind::TopLevelDestroyed)}, {}, {}},
      {"hide while still visible, then show: not previously hidden, nothing sent",
       {ev(WindowEventKind::Hidden, true), ev(WindowEventKind::Shown, true)},
       {kShownSkip},
       {}},
      {"two hides then one show: one recreation",
       {ev(WindowEventKind::Hidden), ev(WindowEventKind::Hidden), ev(WindowEventKind::Shown, true)},
       {kHidden, kHidden, kShownRecreate},
       {"RecreateCaptureProvider"}},
      {"a show that finds the window invisible keeps the hidden flag",
       {ev(WindowEventKind::Hidden), ev(WindowEventKind::Shown, false), ev(WindowEventKind::Shown, true),
        ev(WindowEventKind::Shown, true)},
       {kHidden, kShownRecreate, kShownSkip},
       {"RecreateCaptureProvider"}},
      {"maximise, moves, restore: one recreation",
       {ev(WindowEventKind::Maximized), ev(WindowEventKind::MovedOrResized), ev(WindowEventKind::Maximized),
        ev(WindowEventKind::MovedOrResized), ev(WindowEventKind::Unmaximized), ev(WindowEventKind::Unmaximized)},
       {kMaximized, kRestored},
       {"RecreateCaptureProvider"}},
      {"minimised while maximised, then back to maximised: only the leaving sends",
       {ev(WindowEventKind::Maximized), ev(WindowEventKind::Unmaximized), ev(WindowEventKind::Maximized)},
       {kMaximized, kRestored, kMaximized},
       {"RecreateCaptureProvider"}},
      {"leaving a placement never entered sends nothing", {ev(WindowEventKind::Unmaximized)}, {}, {}},
      {"destroyed while starting: stopping, and each destroy repeats it",
       {ev(WindowEventKind::Destroyed), ev(WindowEventKind::Destroyed)},
       {kDestroyed, kDestroyed},
       {"DisplayInvalidated", "DisplayInvalidated"},
       InstanceStatus::starting,
       InstanceStatus::stopping,
       2},
      {"destroyed in error: stopping too",
       {ev(WindowEventKind::Destroyed)},
       {kDestroyed},
       {"DisplayInvalidated"},
       InstanceStatus::error,
       InstanceStatus::stopping,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host, recorder and context are new for each case, because the sync count, the sent list and
    // the remembered hidden and maximised states would otherwise leak into the next one.
    auto app = std::make_shared<testing::TestAppHooks>();
    app->set_instance(c.status_before);
    auto messages = std::make_shared<RecordingMessages>();
    DisplayWinEventHookContext context(app, messages, kTarget);
    core::log::ScopedCapture logs(core::log::Level::Info);
    for (const auto& e : c.events) context.handle(e);
    EXPECT_EQ(logs.messages(), c.logs);
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.target, "tessaly_lib::display_process");
      // Fatal, because the lines below index the span without a further check.
      ASSERT_EQ(e.spans.size(), 1u);
      EXPECT_EQ(e.spans[0].name, "display_win_event_hook");
      // Field 1 is the window; field 0, the event name, is covered by the next test.
      EXPECT_EQ(e.spans[0].fields[1], (core::log::Field{"window", "XWindow(0x400001)"}));
    }
    EXPECT_EQ(messages->sent(), c.sent);
    EXPECT_EQ(app->status(), c.status_after);
    // Only a destroy of the target opens the instances state, once per event, so two destroys give
    // 2 and shows or placements give 0.
    EXPECT_EQ(app->syncs(), c.syncs);
  }
}

TEST(WindowEventHooks, TheSpanNamesTheXEventBehindEachKind) {
  // The order counts, since one context handles all the events: Unmaximized leaves a record only
  // after Maximized. Shown comes without an earlier hide, but still leaves its skip record, so
  // each event yields exactly one.
  const std::pair<WindowEvent, std::string> cases[] = {
      {ev(WindowEventKind::Shown, true), "MapNotify or PropertyNotify"},
      {ev(WindowEventKind::Hidden), "UnmapNotify or PropertyNotify"},
      {ev(WindowEventKind::Maximized), "PropertyNotify"},
      {ev(WindowEventKind::Unmaximized), "PropertyNotify"},
      {ev(WindowEventKind::Destroyed), "DestroyNotify"},
  };
  auto app = std::make_shared<testing::TestAppHooks>();
  DisplayWinEventHookContext context(app, std::make_shared<RecordingMessages>(), kTarget);
  core::log::ScopedCapture logs(core::log::Level::Info);
  for (const auto& [event, name] : cases) context.handle(event);
  const auto events = logs.events();
  // Records are paired with cases by index, so a missing or extra record has to stop the test
  // here.
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i].spans[0].fields[0], (core::log::Field{"event", cases[i].second})) << events[i].message;
}

TEST(WindowEventHooks, ADestroyWithoutInstanceIsAnErrorAfterTheSpanAndStillSyncs) {
  auto app = std::make_shared<testing::TestAppHooks>();
  // The host starts with a running instance, so it has to be removed explicitly.
  app->set_instance(std::nullopt);
  auto messages = std::make_shared<RecordingMessages>();
  DisplayWinEventHookContext context(app, messages, kTarget);
  core::log::ScopedCapture logs(core::log::Level::Info);
  context.handle(ev(WindowEventKind::Destroyed));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, core::log::Level::Error);
  EXPECT_THAT(events[1].message, ::testing::StartsWith("An instance must exist\n"));
  EXPECT_THAT(events[1].message, ::testing::HasSubstr("With backtrace:"));
  // No span on the error: it is logged once the handler's span has closed.
  EXPECT_THAT(events[1].spans, IsEmpty());
  EXPECT_THAT(messages->sent(), IsEmpty());
  // The host counts the sync after the callback whatever the callback did, so the count rises even
  // though there was no instance to change.
  EXPECT_EQ(app->syncs(), 1);
}

TEST(WindowEventHooks, AHandlerWhoseDisplayProcessIsGoneDoesNothing) {
  // A late event of an ended instance must not mark the next instance stopping.
  auto app = std::make_shared<testing::TestAppHooks>();
  auto messages = std::make_shared<RecordingMessages>();
  DisplayWinEventHookContext context(app, messages, kTarget);
  // Handled while the messages are still open, so the context remembers a hide. Without the closed
  // check, the Shown below would then ask for a recreation.
  context.handle(ev(WindowEventKind::Hidden));
  messages->closed = true;
  // Starts after the hide, whose own record is therefore not caught, and at Trace so that even the
  // lowest level would show.
  core::log::ScopedCapture logs(core::log::Level::Trace);
  for (const auto kind :
       {WindowEventKind::Shown, WindowEventKind::Maximized, WindowEventKind::Unmaximized, WindowEventKind::Destroyed})
    context.handle(ev(kind, true));
  EXPECT_THAT(logs.messages(), IsEmpty());
  EXPECT_THAT(messages->sent(), IsEmpty());
  EXPECT_EQ(app->status(), InstanceStatus::running);
  EXPECT_EQ(app->syncs(), 0);
}

TEST(WindowEventHooks, ChannelMessagesGoToTheChannelAndSeeItClose) {
  auto [tx, rx] = core::unbounded_channel<int>();
  // The two callables build the messages: the first serves the recreation request and the second
  // the invalidation, so 3 and then 5 arrive in sending order.
  ChannelWindowEventMessages<int> messages(
      tx, [] { return 3; }, [] { return 5; });
  messages.send_recreate_capture_provider();
  messages.send_display_invalidated();
  EXPECT_EQ(rx.try_recv(), core::RecvResult<int>(3));
  EXPECT_EQ(rx.try_recv(), core::RecvResult<int>(5));
  EXPECT_FALSE(messages.is_closed());
  { auto gone = std::move(rx); }
  // Destroying the receiver is what closes the channel, and the sending side sees it without
  // having to send first.
  EXPECT_TRUE(messages.is_closed());
  messages.send_display_invalidated();  // dropped
}

TEST(WindowEventHooks, RegistrationFailsWithTheFrameworksErrorOrWhenTheTaskIsDropped) {
  auto app = std::make_shared<testing::TestAppHooks>();
  // With its queue gone, the host refuses tasks from other threads with a framework error, which
  // registration has to pass on.
  app->quit();
  auto refused = register_display_win_event_hooks(app, std::make_shared<RecordingMessages>(), kTarget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Framework);

  // A main thread that takes the task and drops it unrun.
  struct DroppingHooks final : AppHooks {
    // Reports success, yet the task is destroyed on return together with all it captured.
    // Registration therefore cannot learn of the loss from this result, only from the answer that
    // never comes.
    Result<void> run_on_main(std::function<void()> task) const override {
      auto dropped = std::move(task);
      return {};
    }
    void with_instances_state(const std::function<void(InstanceSlot&)>&) const override {}
  };
  auto dropped = register_display_win_event_hooks(std::make_shared<DroppingHooks>(),
                                                  std::make_shared<RecordingMessages>(), kTarget);
  ASSERT_FALSE(dropped);
  // A different kind from the refusal above: the task was accepted, but waiting for its result
  // failed.
  EXPECT_EQ(dropped.error().kind(), Error::Kind::ChannelRecv);
}

}  // namespace
}  // namespace tessaly::display_process
