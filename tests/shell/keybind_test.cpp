// The global hot keys on a live display, pressed through XTest. Each case waits for the actions it
// expects on a channel; where a case shows that something did not fire, a later key bound to another
// action is pressed and awaited, and the events of one connection arrive in order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xtest.h>

#include <string>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/keybind_manager.hpp"
#include "shell/keybind_recording.hpp"
#include "x11_test_support.hpp"

namespace tessaly::shell {
namespace {

using ::testing::ElementsAre;

// X key codes of the test server's evdev key map.
constexpr std::uint8_t kCtrlL = 37, kF7 = 73, kF8 = 74, kF9 = 75, kF10 = 76, kF11 = 95, kF12 = 96;

config::Keybind key(std::int32_t code, bool ctrl = false) {
  config::Keybind k;
  k.key.code = code;
  k.modifiers.ctrl = ctrl;
  return k;
}

class Keybinds : public platform::testing::X11Test {
 protected:
  KeybindActions actions() {
    return {[tx = tx_] { (void)tx.send("exit"); }, [tx = tx_] { (void)tx.send("folder"); },
            [tx = tx_] { (void)tx.send("screenshot"); }};
  }
  void press(std::uint8_t keycode) { fake(XCB_KEY_PRESS, keycode); }
  void release(std::uint8_t keycode) { fake(XCB_KEY_RELEASE, keycode); }
  void tap(std::uint8_t keycode) {
    press(keycode);
    release(keycode);
  }
  std::string next() {
    auto name = rx_.recv_for(std::chrono::seconds(10));
    return name ? *name : "<none>";
  }
  // Whether another client may grab `keycode` (with no modifiers) right now.
  bool grabbable(std::uint8_t keycode) {
    auto grabbed = conn().check(
        xcb_grab_key_checked(c(), 0, root(), 0, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), "GrabKey");
    if (grabbed) xcb_ungrab_key(c(), keycode, root(), 0);
    sync();
    return grabbed.has_value();
  }

  // Waits for a DEBUG line of the hook or recording thread (a named event, not a probe that could race
  // their grabs).
  void wait_for_line(std::string_view line) {
    core::log::set_max_level(core::log::Level::Trace);
    for (;;) {
      auto next = lines_.second.recv_for(std::chrono::seconds(10));
      ASSERT_TRUE(next) << "no line " << line;
      if (*next == line) return;
    }
  }
  void forget_lines() {
    while (lines_.second.try_recv()) {
    }
  }

  core::log::ScopedCapture capture_{core::log::Level::Info};
  // The managers' owner; no loop runs: the manager only keeps its flag there.
  AppHandle app_{std::make_shared<detail::AppCore>()};

 private:
  class LineSink final : public core::log::Sink {
   public:
    explicit LineSink(core::Sender<std::string> tx) : tx_(std::move(tx)) {}
    void write(const core::log::Event& event) override { (void)tx_.send(event.message); }

   private:
    core::Sender<std::string> tx_;
  };
  std::pair<core::Sender<std::string>, core::Receiver<std::string>> lines_ = core::unbounded_channel<std::string>();
  core::log::ScopedSink sink_{std::make_shared<LineSink>(lines_.first)};

  void fake(std::uint8_t type, std::uint8_t keycode) {
    xcb_test_fake_input(c(), type, keycode, XCB_CURRENT_TIME, root(), 0, 0, 0);
    sync();
  }

  std::pair<core::Sender<std::string>, core::Receiver<std::string>> channel_ = core::unbounded_channel<std::string>();
  core::Sender<std::string> tx_ = channel_.first;
  core::Receiver<std::string>& rx_ = channel_.second;
};

TEST_F(Keybinds, AHeldCombinationRunsItsActionOnce) {
  auto guard = start_keybind_manager(app_, {key(0x58, true), key(0x41), key(0x57)}, actions());
  ASSERT_TRUE(guard) << guard.error().display_text();
  // The server repeats a press of a held key only while auto-repeat is on.
  const std::uint32_t on = XCB_AUTO_REPEAT_MODE_ON;
  xcb_change_keyboard_control(c(), XCB_KB_AUTO_REPEAT_MODE, &on);
  press(kCtrlL);
  press(kF12);
  press(kF12);  // held: the server repeats the press without a release
  release(kF12);
  release(kCtrlL);
  tap(kF11);
  EXPECT_EQ(next(), "exit");
  EXPECT_EQ(next(), "screenshot");
  // F12 without Ctrl is not the combination.
  tap(kF12);
  tap(kF7);
  EXPECT_EQ(next(), "folder");
}

TEST_F(Keybinds, OneCombinationOnTwoActionsWarnsOnceAndTheOtherFires) {
  auto guard = start_keybind_manager(app_, {key(0x44), key(0), key(0x44)}, actions());
  ASSERT_TRUE(guard) << guard.error().display_text();
  std::vector<std::string> warnings;
  for (const auto& e : capture_.events())
    if (e.level == core::log::Level::Warn) warnings.push_back(e.message);
  // Ids are grabbed in id order: exit (0) holds F10, screenshot (2) is refused.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::MatchesRegex(R"(RegisterHotKey failed for id 2: .* \(0x0000000A\))"));
  tap(kF10);
  EXPECT_EQ(next(), "exit");
}

TEST_F(Keybinds, KeyZeroAndUnknownCodes) {
  config::Keybind zero_with_modifiers = key(0, true);
  auto guard = start_keybind_manager(app_, {zero_with_modifiers, key(0x54), key(0)}, actions());
  ASSERT_TRUE(guard) << guard.error().display_text();
  EXPECT_THAT(capture_.messages(),
              ElementsAre("Starting keybind manager", "scan_code 0x54 has no virtual-key mapping, skipping hotkey"));
}

TEST_F(Keybinds, RebindingGrabsTheNewKeysAndReleasesTheOld) {
  auto guard = start_keybind_manager(app_, {key(0x41), key(0x42), key(0x57)}, actions());
  ASSERT_TRUE(guard) << guard.error().display_text();
  EXPECT_FALSE(grabbable(kF11));
  core::log::set_max_level(core::log::Level::Trace);
  guard->replace_keybinds({key(0x43), key(0x41), key(0x3F)});  // exit F9, folder F7, screenshot F5
  wait_for_line("Hot keys registered again");
  EXPECT_TRUE(grabbable(kF11));
  tap(kF11);  // the old screenshot key: no longer ours
  tap(kF8);   // the old folder key
  tap(kF7);
  EXPECT_EQ(next(), "folder");
  tap(kF9);
  EXPECT_EQ(next(), "exit");
}

// Each rebuild numbers the bindings from 0 again, so ids stay small however often the page sends them.
TEST_F(Keybinds, ARebuildGivesIdsFromZeroAgain) {
  auto guard = start_keybind_manager(app_, {key(0x41), key(0x42), key(0x57)}, actions());
  ASSERT_TRUE(guard) << guard.error().display_text();
  core::log::set_max_level(core::log::Level::Trace);
  for (int i = 0; i < 2; ++i) {
    guard->replace_keybinds({key(0x44), key(0), key(0x44)});  // exit and screenshot both on F10
    wait_for_line("Hot keys registered again");
  }
  std::vector<std::string> warnings;
  for (const auto& e : capture_.events())
    if (e.level == core::log::Level::Warn) warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& warning : warnings)
    EXPECT_THAT(warning, ::testing::StartsWith("RegisterHotKey failed for id 2: ")) << "screenshot is id 2 again";
  tap(kF10);
  EXPECT_EQ(next(), "exit");
}

TEST_F(Keybinds, ASecondStartFailsWhileAGuardLivesAndReleasingFreesTheKeys) {
  {
    auto guard = start_keybind_manager(app_, {key(0x58), key(0), key(0)}, actions());
    ASSERT_TRUE(guard);
    auto second = start_keybind_manager(app_, {key(0x58), key(0), key(0)}, actions());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display_text(),
              "The keybind manager cannot be started until the guard from the previous start has been dropped");
    EXPECT_FALSE(grabbable(kF12));
  }
  EXPECT_TRUE(grabbable(kF12));
  EXPECT_THAT(capture_.messages(), ::testing::Contains("Dropping keybind manager guard"));
  auto again = start_keybind_manager(app_, {key(0x58), key(0), key(0)}, actions());
  ASSERT_TRUE(again) << again.error().display_text();
  tap(kF12);
  EXPECT_EQ(next(), "exit");
}

constexpr std::uint8_t kShiftL = 50, kEscape = 9, kUp = 111, kA = 38;

class Recording : public Keybinds {
 protected:
  KeybindRecorded recorder() {
    return [tx = payloads_.first](std::string payload) { (void)tx.send(std::move(payload)); };
  }
  std::string next_payload() {
    auto payload = payloads_.second.recv_for(std::chrono::seconds(10));
    return payload ? *payload : "<none>";
  }
  // The grab is made on the recording thread; presses before it would reach nobody.
  void wait_for_grab() { wait_for_line("Keybind recording hook installed"); }

  KeybindRecorder hook_;

 private:
  std::pair<core::Sender<std::string>, core::Receiver<std::string>> payloads_ = core::unbounded_channel<std::string>();
};

TEST_F(Recording, ModifiersThenAKeyGiveTheBinding) {
  hook_.start(recorder());
  wait_for_grab();
  press(kCtrlL);
  press(kShiftL);
  press(kF12);
  release(kF12);
  release(kShiftL);
  release(kCtrlL);
  EXPECT_EQ(next_payload(), R"({"modifiers":{"ctrl":true,"meta":false,"alt":false,"shift":true},"key":88})");
}

TEST_F(Recording, EscapeGivesNullAndAnExtendedKeyItsE0Code) {
  hook_.start(recorder());
  wait_for_grab();
  tap(kEscape);
  EXPECT_EQ(next_payload(), "null");
  hook_.start(recorder());
  wait_for_grab();
  // A modifier pressed and released before the key does not count.
  tap(kCtrlL);
  tap(kUp);
  EXPECT_EQ(next_payload(), R"({"modifiers":{"ctrl":false,"meta":false,"alt":false,"shift":false},"key":57416})");
}

// Releasing the recorder ends its recording and waits for the thread, which lets go of the keyboard.
TEST_F(Recording, ReleasingTheRecorderEndsTheRecordingAndFreesTheKeyboard) {
  {
    KeybindRecorder own;
    own.start(recorder());
    wait_for_grab();
    EXPECT_FALSE(keyboard_grabbable());
  }
  // The ungrab and this client's grab come over two connections: the server may take them in either
  // order, so the grab is tried until it succeeds (the bound only guards against a hang).
  bool freed = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !freed && std::chrono::steady_clock::now() < deadline;)
    freed = keyboard_grabbable();
  EXPECT_TRUE(freed);
}

// The page stops a recording as soon as its field loses the focus, which may be before the recording's
// thread has begun: that recording ends too, without taking the keyboard.
TEST_F(Recording, AStopRightAfterTheStartEndsThatRecording) {
  core::log::set_max_level(core::log::Level::Trace);
  hook_.start(recorder());
  hook_.stop();
  wait_for_line("Keybind recording ended");
  // Its ungrab (or its closed connection) and this client's grab may reach the server in either order.
  bool free = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !free && std::chrono::steady_clock::now() < deadline;)
    free = keyboard_grabbable();
  EXPECT_TRUE(free);
}

TEST_F(Recording, StartStopStartStillRecords) {
  hook_.start(recorder());
  hook_.stop();
  hook_.start(recorder());
  forget_lines();
  wait_for_grab();
  tap(kA);
  EXPECT_EQ(next_payload(), R"({"modifiers":{"ctrl":false,"meta":false,"alt":false,"shift":false},"key":30})");
  hook_.stop();  // after the end: nothing
}

}  // namespace
}  // namespace tessaly::shell
