/*
 * Tests the window attribute monitor against a fake desktop that writes down attribute calls, so
 * what was set and what was set back can be compared as lists of strings. A test fills the
 * service's windows, starts a monitor and holds the returned guard; letting that guard go is what
 * brings the calls that set windows back. Window events reach the monitor through the handler it
 * registers with the fake, which fire calls directly on the test's thread. Draining the recorded
 * calls between steps keeps the effects of start, events and release apart.
 */
#include "display_process/window_attributes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tessaly::display_process {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A desktop of windows by id; every attribute call is written down as "0x10 3 on".
class FakeService final : public WindowAttributeService {
 public:
  // The order of the members matters, because the tests fill them by position: {true, true, false,
  // "x"} is an existing tool window that is not our own, with class x.
  struct Window {
    bool exists = true;
    bool tool = false;
    bool own = false;
    std::optional<std::string> window_class;
  };

  Result<std::vector<XWindow>> top_level_windows() override {
    if (fail_enumeration) return std::unexpected(Error::whatever("enumeration failed"));
    std::vector<XWindow> out;
    // The map yields ids in ascending order, and the expected call lists rely on it: 0x10 comes
    // before 0x30.
    for (const auto& [id, w] : windows)
      if (w.exists) out.push_back(XWindow{id});
    return out;
  }
  // contains is asked first because operator[] would add a missing id as a default window, and a
  // default window exists.
  bool window_exists(XWindow w) override { return windows.contains(w.id) && windows[w.id].exists; }
  bool is_tool_window(XWindow w) override { return windows[w.id].tool; }
  bool is_own_window(XWindow w) override { return windows[w.id].own; }
  std::optional<std::string> window_class(XWindow w) override { return windows[w.id].window_class; }
  Result<void> set_attribute(XWindow w, WindowAttribute a, bool on) override {
    // Written down before the refusal below, so a refused call still shows up in calls.
    calls.push_back(fmt::format("{:#x} {} {}", w.id, static_cast<int>(a), on ? "on" : "off"));
    if (failing.contains(w.id)) return std::unexpected(Error::whatever("refused"));
    return {};
  }
  // Keeps one handler at a time. The watch refers back to this service, so the service must
  // outlive it; destroying the watch clears the handler, which is how the tests see that watching
  // has ended.
  Result<std::unique_ptr<TopLevelWatch>> watch_top_levels(std::function<void(const TopLevelEvent&)> h) override {
    handler = std::move(h);
    return std::unique_ptr<TopLevelWatch>(std::make_unique<Watch>(*this));
  }

  // What the watch's thread would do.
  void fire(TopLevelEventKind kind, std::uint32_t id) {
    // A fatal assertion returns from fire only, not from the test that called it. It also keeps an
    // empty std::function from being called, which would throw.
    ASSERT_TRUE(handler) << "nothing watches";
    handler({kind, XWindow{id}});
  }
  // Hands the calls over and leaves an empty list, so the next look sees only what came later.
  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

  std::map<std::uint32_t, Window> windows;
  std::vector<std::string> calls;
  // Ids whose attribute calls are refused, both when switching on and when switching off.
  std::set<std::uint32_t> failing;
  bool fail_enumeration = false;
  std::function<void(const TopLevelEvent&)> handler;

 private:
  struct Watch final : TopLevelWatch {
    explicit Watch(FakeService& s) : service(s) {}
    ~Watch() override { service.handler = nullptr; }
    FakeService& service;
  };
};

constexpr config::InstancesConfig kBoth{true, true};
// The first flag alone gives a window attribute 3; with both flags it gets 3 and then 7.
constexpr config::InstancesConfig kTransitionsOnly{true, false};

class WindowAttributes : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so windows, calls and refusals do not carry
  // over from one test to another.
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
};

TEST_F(WindowAttributes, AWindowInstanceTreatsItsWindowAloneAndSetsItBackWhenReleased) {
  service_->windows = {{0x10, {}}, {0x20, {}}};
  {
    // The explicit list limits the monitor to 0x10: 0x20 exists as well but gets no call. Passing
    // std::nullopt instead covers the enumerated windows.
    auto guard = start_dwm_attribute_monitor(service_, kBoth, std::vector{XWindow{0x10}});
    ASSERT_TRUE(guard) << guard.error().display_text();
    EXPECT_THAT(service_->take_calls(), ElementsAre("0x10 3 on", "0x10 7 on"));
  }
  EXPECT_THAT(service_->take_calls(), ElementsAre("0x10 3 off", "0x10 7 off"));
  EXPECT_FALSE(service_->handler);  // the watch ended with the monitor
}

TEST_F(WindowAttributes, WhatIsTreatedAndWhatIsSetBack) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, FakeService::Window> windows;
    config::InstancesConfig config;
    std::vector<std::string> at_start;
    std::vector<std::string> at_release;
  };
  const Case cases[] = {
      {"a window instance whose window closed before the start",
       {{0x10, {false, false, false, std::nullopt}}},
       kBoth,
       {},
       {}},
      {"tool windows are left alone",
       {{0x10, {}}, {0x11, {true, true, false, std::nullopt}}},
       kTransitionsOnly,
       {"0x10 3 on"},
       {"0x10 3 off"}},
      {"both settings off: no call either way", {{0x10, {}}, {0x11, {}}}, {false, false}, {}, {}},
  };
  // The cases share one service. The inner block ends the monitor before at_release is compared,
  // and so also makes room for the next case's start, which would be refused while a monitor is
  // running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->windows = c.windows;
    {
      auto guard = start_dwm_attribute_monitor(service_, c.config, std::nullopt);
      ASSERT_TRUE(guard);
      EXPECT_EQ(service_->take_calls(), c.at_start);
    }
    EXPECT_EQ(service_->take_calls(), c.at_release);
  }
}

TEST_F(WindowAttributes, AShownShellWindowReappliesOnceAndADestroyedOneIsForgotten) {
  service_->windows = {{0x10, {}}, {0x30, {}}};
  auto guard = start_dwm_attribute_monitor(service_, kTransitionsOnly, std::nullopt);
  ASSERT_TRUE(guard);
  // Drops the calls made by the start, so each case below sees only those its own event caused.
  service_->take_calls();
  struct Case {
    const char* name;
    TopLevelEventKind kind;
    FakeService::Window window;
    bool reapplies;
  };
  // The second case shows that a class matches when it merely contains a watched text. The case of
  // our own window differs from the first only in the own flag, so that flag alone accounts for
  // the silence.
  const Case cases[] = {
      {"a thumbnail shown", TopLevelEventKind::Shown, {true, true, false, "TaskListThumbnailWnd"}, true},
      {"a class containing a watched text, created",
       TopLevelEventKind::Created,
       {true, true, false, "xTaskSwitcherWndy"},
       true},
      {"another class", TopLevelEventKind::Shown, {true, false, false, "Navigator"}, false},
      {"no class", TopLevelEventKind::Shown, {true, false, false, std::nullopt}, false},
      {"one of our own windows", TopLevelEventKind::Shown, {true, true, true, "TaskListThumbnailWnd"}, false},
      {"a thumbnail destroyed", TopLevelEventKind::Destroyed, {true, true, false, "TaskListThumbnailWnd"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the window behind the same id before the event is fired, so the handler
    // finds the new class and flags when it asks the service.
    service_->windows[0x50] = c.window;
    core::log::ScopedCapture logs(core::log::Level::Debug);
    service_->fire(c.kind, 0x50);
    if (c.reapplies) {
      EXPECT_THAT(service_->take_calls(), ElementsAre("0x10 3 on", "0x30 3 on"));  // the shell window is a tool
      EXPECT_THAT(logs.messages(),
                  ElementsAre(fmt::format("Window with class `{}` shown, reapplying window attributes to all windows",
                                          *c.window.window_class)));
    } else {
      EXPECT_THAT(service_->take_calls(), IsEmpty());
      EXPECT_THAT(logs.messages(), IsEmpty());
    }
  }
  // A destroy event forgets the window: its id, reused by a new window, is not set back.
  service_->fire(TopLevelEventKind::Destroyed, 0x30);
  { auto released = std::move(*guard); }
  // 0x30 still exists in the fake, so it is the destroy event and not the existence check that
  // keeps it out of this list.
  EXPECT_THAT(service_->take_calls(), ElementsAre("0x10 3 off"));
}

TEST_F(WindowAttributes, RestoringSkipsAWindowThatNoLongerExists) {
  service_->windows = {{0x10, {}}, {0x30, {}}};
  {
    auto guard = start_dwm_attribute_monitor(service_, kBoth, std::nullopt);
    ASSERT_TRUE(guard);
    service_->take_calls();
    // No event is fired, so the monitor still counts 0x30 as treated; only asking window_exists at
    // release can leave it out.
    service_->windows[0x30].exists = false;  // gone without an event reaching us
  }
  EXPECT_THAT(service_->take_calls(), ElementsAre("0x10 3 off", "0x10 7 off"));
}

TEST_F(WindowAttributes, AnUpdateSetsEverythingBackThenAppliesTheNewSettings) {
  service_->windows = {{0x10, {}}};
  auto guard = start_dwm_attribute_monitor(service_, kBoth, std::nullopt);
  ASSERT_TRUE(guard);
  service_->take_calls();
  ASSERT_TRUE(guard->update(kTransitionsOnly));
  // Both attributes go off under the old settings before 3 comes on again, so 7 does not linger
  // once its setting is off.
  EXPECT_THAT(service_->take_calls(), ElementsAre("0x10 3 off", "0x10 7 off", "0x10 3 on"));
  service_->fail_enumeration = true;
  // The enumeration's own error comes back from update unchanged.
  auto failed = guard->update(kBoth);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display_text(), "enumeration failed");
}

TEST_F(WindowAttributes, OneMonitorAtATime) {
  service_->windows = {{0x10, {}}};
  auto first = start_dwm_attribute_monitor(service_, kBoth, std::nullopt);
  ASSERT_TRUE(first);
  auto second = start_dwm_attribute_monitor(service_, kBoth, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display_text(),
            "The window attribute monitor cannot be started until the guard from the previous start has been dropped");
  // A moved guard stops the monitor once, when the last owner goes.
  auto moved = std::move(*first);
  { auto gone = std::move(*first); }
  // Destroying the emptied guard must not stop the monitor: it now belongs to moved, so another
  // start is still refused.
  EXPECT_FALSE(start_dwm_attribute_monitor(service_, kBoth, std::nullopt));
  { auto gone = std::move(moved); }
  // The returned guard is a temporary, so this monitor ends with the statement.
  EXPECT_TRUE(start_dwm_attribute_monitor(service_, kBoth, std::nullopt));
  EXPECT_TRUE(first->update(kBoth));  // moved from: nothing runs, nothing to do
}

TEST_F(WindowAttributes, AFailedEnumerationFailsTheStartAndLeavesNothingRunning) {
  service_->windows = {{0x10, {}}};
  service_->fail_enumeration = true;
  auto guard = start_dwm_attribute_monitor(service_, kBoth, std::nullopt);
  ASSERT_FALSE(guard);
  // An empty handler means that no watch outlived the failed start.
  EXPECT_FALSE(service_->handler);
  service_->fail_enumeration = false;
  // The failed start must also give up its claim to be the one running monitor, or this start
  // would be refused.
  EXPECT_TRUE(start_dwm_attribute_monitor(service_, kBoth, std::nullopt));
}

TEST_F(WindowAttributes, ARefusedAttributeIsADebugRecordAndTheWindowIsStillSetBack) {
  service_->windows = {{0x10, {}}};
  service_->failing = {0x10};
  // Declared outside the block so that it also catches the records written when the guard is
  // released.
  core::log::ScopedCapture logs(core::log::Level::Debug);
  {
    auto guard = start_dwm_attribute_monitor(service_, kBoth, std::nullopt);
    // A refused attribute does not fail the start; it only leaves a record.
    ASSERT_TRUE(guard);
  }
  // Two refusals on applying and two on restoring: a window whose attributes were refused still
  // counts as treated, and the second attribute is tried after the first fails.
  EXPECT_THAT(logs.messages(), ElementsAre("Starting window attribute monitor",
                                           "Failed to set transitions disabled for window 0x10: Err(refused)",
                                           "Failed to set iconic representation for window 0x10: Err(refused)",
                                           "Failed to restore transitions for window 0x10: Err(refused)",
                                           "Failed to restore iconic representation for window 0x10: Err(refused)"));
  for (const auto& e : logs.events()) EXPECT_EQ(e.target, "tessaly_lib::window_attribute");
}

}  // namespace
}  // namespace tessaly::display_process
