// Recording a hot key in the program's own window (see page_smoke_test.cpp): the Keybinds page's field
// clicked or entered, the keys pressed through XTest while the program holds the keyboard, the binding read
// back from data.bin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

// The keyboard grabs made on the root window, seen from a connection of its own: the server tells every
// client that selected focus changes on the root that the focus moved to it for a grab (mode Grab) and
// back (mode Ungrab). Only the program's recording grabs the keyboard there.
class RootGrabs {
 public:
  RootGrabs() {
    auto c = platform::Connection::open();
    if (!c) {
      ADD_FAILURE() << c.error().display_text();
      return;
    }
    conn_.emplace(std::move(*c));
    const std::uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    EXPECT_TRUE(
        conn_->check(xcb_change_window_attributes_checked(conn_->get(), conn_->root(), XCB_CW_EVENT_MASK, &mask),
                     "ChangeWindowAttributes"));
  }

  // The counts of what has arrived so far.
  std::size_t grabs() {
    take();
    return grabs_;
  }
  std::size_t releases() {
    take();
    return releases_;
  }

  // Reads the focus changes until `done` holds for the counts, or the bound passes.
  bool wait(const std::function<bool(std::size_t grabs, std::size_t releases)>& done) {
    if (!conn_) return false;
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      take();
      if (done(grabs_, releases_)) return true;
      if (Clock::now() >= deadline ||
          platform::wait_for_events(*conn_, nullptr, deadline) == platform::WaitOutcome::TimedOut)
        return done(grabs_, releases_);
    }
  }

 private:
  void take() {
    if (!conn_) return;
    while (auto e = conn_->poll_event()) {
      const auto type = e->response_type & 0x7f;
      if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) continue;
      const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(e.get());
      if (focus->event != conn_->root()) continue;
      if (type == XCB_FOCUS_IN && focus->mode == XCB_NOTIFY_MODE_GRAB) ++grabs_;
      if (type == XCB_FOCUS_OUT && focus->mode == XCB_NOTIFY_MODE_UNGRAB) ++releases_;
    }
  }

  std::optional<platform::Connection> conn_;
  std::size_t grabs_ = 0;
  std::size_t releases_ = 0;
};

constexpr xcb_keysym_t kF7 = 0xffc4;

// A click on the Screenshot field records the next combination pressed: one grab of the keyboard, held
// against other programs until Ctrl+Shift+K is pressed, which is stored. The field is then the focus, so a
// later key (F7) is not recorded; Enter there records again, and Escape ends that recording and keeps the
// binding.
TEST_F(PageSmoke, AClickedKeybindFieldRecordsTheNextCombinationOnce) {
  save_state();
  if (HasFatalFailure()) return;
  const auto before = saved_state();
  ASSERT_TRUE(before);
  const config::Keybind old_binding = before->keybinds_config.screenshot;
  config::Keybind ctrl_shift_k;
  ctrl_shift_k.modifiers.ctrl = true;
  ctrl_shift_k.modifiers.shift = true;
  ctrl_shift_k.key.code = 0x25;
  ASSERT_NE(old_binding, ctrl_shift_k);

  RootGrabs watch;
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(open_page("Keybinds"));
  // A window manager gives the clicked window the keyboard; none runs on this server, so the test does.
  ASSERT_TRUE(focus_main_window());

  const auto is_field = [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_TOGGLE_BUTTON && n.name == "Screenshot";
  };
  ASSERT_TRUE(wait_for("the Screenshot field", is_field));
  // A click that took is never made again: the field then shows itself pressed.
  ASSERT_TRUE(click_until<bool>(
      "the Screenshot field", node_named(ATSPI_ROLE_TOGGLE_BUTTON, "Screenshot"),
      [&](std::string& seen) -> std::optional<bool> {
        const auto field = node_named(ATSPI_ROLE_TOGGLE_BUTTON, "Screenshot")(accessible_nodes("tessaly"));
        seen = field ? (field->pressed ? "pressed" : "not pressed") : "no field";
        if (field && field->pressed) return true;
        return std::nullopt;
      },
      kToggleStep));
  ASSERT_TRUE(watch.wait([](std::size_t grabs, std::size_t) { return grabs >= 1; }))
      << "the program never grabbed the keyboard";
  // Meanwhile the keyboard is the program's.
  EXPECT_FALSE(keyboard_grabbable());

  press_chord({kControl, kShift, 'k'});
  const auto stored = wait_for_state(
      "Ctrl+Shift+K", [&](const config::PersistentState& s) { return s.keybinds_config.screenshot == ctrl_shift_k; });
  ASSERT_TRUE(stored) << "the keyboard was grabbed " << watch.grabs() << " times and let go " << watch.releases()
                      << " times";
  ASSERT_TRUE(watch.wait([](std::size_t, std::size_t releases) { return releases >= 1; }))
      << "the keyboard was never let go; grabbed " << watch.grabs() << " times";
  ASSERT_TRUE(
      wait_for("the Screenshot field idle", [&](const AccessibleNode& n) { return is_field(n) && !n.pressed; }));
  EXPECT_EQ(watch.grabs(), 1u) << "one click, one recording";

  press_chord({kF7});
  press_chord({kReturn});
  ASSERT_TRUE(wait_for("the Screenshot field recording again",
                       [&](const AccessibleNode& n) { return is_field(n) && n.pressed; }));
  ASSERT_TRUE(watch.wait([](std::size_t grabs, std::size_t) { return grabs >= 2; }))
      << "grabbed " << watch.grabs() << " times";
  press_chord({kEscape});
  ASSERT_TRUE(watch.wait([](std::size_t, std::size_t releases) { return releases >= 2; }))
      << "let go " << watch.releases() << " times";
  ASSERT_TRUE(wait_for("the Screenshot field idle after Escape",
                       [&](const AccessibleNode& n) { return is_field(n) && !n.pressed; }));
  EXPECT_EQ(watch.grabs(), 2u);
  const auto after = saved_state();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->keybinds_config.screenshot, ctrl_shift_k) << "F7 or Escape changed the binding";

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
}

}  // namespace
}  // namespace tessaly::app::testing
