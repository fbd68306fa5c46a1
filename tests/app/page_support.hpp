#pragma once

// What the tests that drive the page's commands through the real bridge share: a temporary XDG home, the
// application state registered with the harness's application, the state file it writes, calls from the
// page and its events, and waiting for the main loop to have run what was queued.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/services.hpp"
#include "shell_harness.hpp"
#include "state/default_state.hpp"
#include "state/state_reader.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"

namespace tessaly::app::testing {

namespace fs = std::filesystem;

// A fresh XDG home per test: the data folder is $XDG_CONFIG_HOME/Tessaly. (The web views' processes may
// still be writing their data in it when it goes; what they leave behind is no failure.)
struct PageHome {
  TempDir dir;
  fs::path root = dir.path();
  explicit PageHome(std::string_view prefix) : dir(fmt::format("tessaly-{}", prefix)) {
    fs::create_directories(root / "config");
    fs::create_directories(root / "data");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  }
  fs::path data() const { return root / "config" / "Tessaly"; }
  fs::path models() const { return data() / "ml_models"; }
};

inline config::PersistentState default_state() {
  auto defaults = state::default_persistent_state();
  if (!defaults) ADD_FAILURE() << render_error_report(defaults.error());
  return state::persistent_state_from_defaults(std::move(*defaults));
}

// The state file as the program wrote it (a failure when it does not decode).
inline config::PersistentState read_state_file(const fs::path& path) {
  auto decoded = state::decode_persistent_state(read_bytes(path));
  if (!decoded) {
    ADD_FAILURE() << "data.bin does not decode";
    return {};
  }
  return std::move(*decoded);
}

// Registers `record` as the application's state with `services`; the commands reach it from then on.
inline std::shared_ptr<LockedAppRecord> manage(const shell::AppHandle& app, AppRecord record,
                                               AppServices services = test_services(),
                                               std::optional<shell::KeybindManagerGuard> keybinds = std::nullopt) {
  auto shared = std::make_shared<LockedAppRecord>(std::move(record));
  EXPECT_TRUE(app.set_program_state(std::make_shared<AppState>(std::make_shared<const AppServices>(std::move(services)),
                                                               shared, nullptr, std::move(keybinds), nullptr)));
  return shared;
}

// The harness's application with the program's page router: the test page, the product's name, and an
// update request that fails at once. The router's clock is the test's to drive.
//
//   testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) { … });
struct RoutedApp {
  core::ManualClock clock;
  // Port 1 on the loopback: nothing listens, so an update request fails at once.
  UpdateCheck update_check{"http://127.0.0.1:1", true};

  // For a test that adds to them (a run event handler) before it runs them itself.
  shell::testing::HarnessOptions options() {
    shell::testing::HarnessOptions options;
    options.assets = shell::testing::test_page_assets();
    options.config.product_name = "Tessaly";
    options.router = make_page_router(core::Runtime::global(), clock, update_check);
    return options;
  }

  void run(const std::function<void(const shell::AppHandle&, shell::testing::Page&)>& body) {
    shell::testing::run_app(options(), body);
  }
};

// {"ok": true, "value": …} or {"ok": false, "error": "…"}.
inline nlohmann::json call(const shell::testing::Page& page, std::string_view cmd, const nlohmann::json& args) {
  auto result =
      page.run(fmt::format("try {{ return {{ok: true, value: await call({}, {})}}; }} catch (e) {{ return {{ok: false, "
                           "error: e.message}}; }}",
                           nlohmann::json(cmd).dump(), args.dump()));
  if (!result) return {{"ok", false}, {"error", "<script failed: " + result.error().display_text() + ">"}};
  return *result;
}

// The events named `name` once the page has had at least `count` of them (fewer when none came for a
// minute: a bound for a failing test, never a wait that a passing one relies on).
inline nlohmann::json events_named(const shell::testing::Page& page, std::string_view name, std::size_t count = 0) {
  auto events =
      page.run(fmt::format("const mine = () => window.events.filter(e => e.name === {});"
                           " const deadline = Date.now() + 60000;"
                           " while (mine().length < {} && Date.now() < deadline)"
                           "   await Promise.race([window.eventCount(window.events.length + 1),"
                           "                       new Promise(r => setTimeout(r, 1000))]);"
                           " return mine();",
                           nlohmann::json(name).dump(), count));
  return events ? *events : nlohmann::json::array();
}

// Returns once the main thread has run everything queued before it (window builds and closes included).
inline void drain_main(const shell::AppHandle& app) {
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

}  // namespace tessaly::app::testing
