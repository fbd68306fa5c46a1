// Hot keys changed by the page through the real bridge: after `set_state` with new bindings the new keys
// fire under XTest and the old ones no longer do; a recording the page starts sends the next key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xtest.h>

#include "app/state_update.hpp"
#include "codec/json/record_writer.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "page_support.hpp"
#include "shell/keybind_manager.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app {
namespace {

using Json = nlohmann::json;

// X key codes of the test server's evdev key map, and the set-1 scan codes of the same keys.
constexpr std::uint8_t kF6 = 72, kF8 = 74, kF9 = 75, kF10 = 76, kF11 = 95;
constexpr std::int32_t kScanF6 = 0x40, kScanF8 = 0x42, kScanF9 = 0x43, kScanF10 = 0x44, kScanF11 = 0x57;

config::KeybindsConfig bindings(std::int32_t exit, std::int32_t folder, std::int32_t screenshot) {
  config::KeybindsConfig k;
  k.exit.key.code = exit;
  k.open_screenshots_folder.key.code = folder;
  k.screenshot.key.code = screenshot;
  return k;
}

Json keybinds_json(const config::KeybindsConfig& k) {
  return {{"exit", Json::parse(codec::json::write_keybind_json(k.exit))},
          {"openScreenshotsFolder", Json::parse(codec::json::write_keybind_json(k.open_screenshots_folder))},
          {"screenshot", Json::parse(codec::json::write_keybind_json(k.screenshot))}};
}

class LineSink final : public core::log::Sink {
 public:
  explicit LineSink(core::Sender<std::string> tx) : tx_(std::move(tx)) {}
  void write(const core::log::Event& event) override { (void)tx_.send(event.message); }

 private:
  core::Sender<std::string> tx_;
};

class BridgeKeybinds : public platform::testing::X11Test {
 protected:
  void tap(std::uint8_t keycode) {
    for (const std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE})
      xcb_test_fake_input(c(), type, keycode, XCB_CURRENT_TIME, root(), 0, 0, 0);
    sync();
  }
  std::string next_action() {
    auto name = actions_.second.recv_for(std::chrono::seconds(10));
    return name ? *name : "<none>";
  }
  shell::KeybindActions actions() {
    auto tx = actions_.first;
    return {[tx] { (void)tx.send("exit"); }, [tx] { (void)tx.send("folder"); }, [tx] { (void)tx.send("screenshot"); }};
  }
  // The hook thread's DEBUG line once it holds the new grabs: a named event, not a probe of them.
  bool wait_for_line(std::string_view line) {
    for (;;) {
      auto next = lines_.second.recv_for(std::chrono::seconds(30));
      if (!next) return false;
      if (*next == line) return true;
    }
  }

  std::pair<core::Sender<std::string>, core::Receiver<std::string>> actions_ = core::unbounded_channel<std::string>();
  std::pair<core::Sender<std::string>, core::Receiver<std::string>> lines_ = core::unbounded_channel<std::string>();
  core::log::ScopedSink sink_{std::make_shared<LineSink>(lines_.first)};
};

TEST_F(BridgeKeybinds, ANewBindingFiresAndTheOldOneNoLonger) {
  const auto level = core::log::max_level();
  core::log::set_max_level(core::log::Level::Trace);
  const auto before = bindings(kScanF10, kScanF6, kScanF11);
  const auto after = bindings(kScanF9, kScanF8, kScanF11);
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("bridge-keybinds");
    auto guard = shell::start_keybind_manager(app, before, actions());
    ASSERT_TRUE(guard) << guard.error().display_text();
    AppRecord record;
    record.persistent_state = testing::default_state();
    record.persistent_state.keybinds_config = before;
    testing::manage(app, std::move(record), testing::test_services(), std::move(*guard));

    tap(kF10);
    ASSERT_EQ(next_action(), "exit") << "the first bindings are live";

    EXPECT_EQ(testing::call(page, "set_state", {{"value", {{"keybindsConfig", keybinds_json(after)}}}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(wait_for_line("Hot keys registered again"));
    // The old keys first, then the unchanged one: had an old key fired, its action would come first.
    tap(kF10);
    tap(kF6);
    tap(kF11);
    EXPECT_EQ(next_action(), "screenshot") << "the unchanged binding is grabbed again";
    tap(kF9);
    EXPECT_EQ(next_action(), "exit");
    tap(kF8);
    EXPECT_EQ(next_action(), "folder");
  });
  core::log::set_max_level(level);
}

// The recording the page starts lives in the router: the next key reaches the page as `keybind_recorded`,
// and a stopped recording lets go of the keyboard.
TEST_F(BridgeKeybinds, ARecordingStartedByThePageSendsTheKeyAndStops) {
  const auto level = core::log::max_level();
  core::log::set_max_level(core::log::Level::Trace);
  testing::RoutedApp().run([&](const shell::AppHandle&, shell::testing::Page& page) {
    EXPECT_EQ(testing::call(page, "start_keybind_recording", nullptr), (Json{{"ok", true}, {"value", nullptr}}));
    ASSERT_TRUE(wait_for_line("Keybind recording hook installed"));
    tap(kF9);
    const Json events = testing::events_named(page, "keybind_recorded", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0]["payload"],
        (Json{{"modifiers", {{"ctrl", false}, {"meta", false}, {"alt", false}, {"shift", false}}}, {"key", kScanF9}}));

    EXPECT_EQ(testing::call(page, "start_keybind_recording", nullptr)["ok"], true);
    ASSERT_TRUE(wait_for_line("Keybind recording hook installed"));
    EXPECT_EQ(testing::call(page, "stop_keybind_recording", nullptr), (Json{{"ok", true}, {"value", nullptr}}));
    // The stop and this client's grab come over two connections: the grab is tried until it succeeds (the
    // bound only guards against a hang).
    bool freed = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !freed && std::chrono::steady_clock::now() < deadline;)
      freed = keyboard_grabbable();
    EXPECT_TRUE(freed) << "a stopped recording lets go of the keyboard";
    EXPECT_EQ(testing::events_named(page, "keybind_recorded").size(), 1u) << "a stopped recording sends nothing";
  });
  core::log::set_max_level(level);
}

}  // namespace
}  // namespace tessaly::app
