// The page's `set_state` through the real bridge: the hot keys are registered again only when the update
// changes them.
// Files go to a temporary XDG home of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "codec/json/record_writer.hpp"
#include "command_fixture.hpp"
#include "log_channel.hpp"
#include "shell/keybind_manager.hpp"
#include "shell_harness.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Fixture = testing::CommandFixture;
using testing::call;
using testing::default_state;

TEST(SetState, HotKeysAreRegisteredAgainOnlyWhenTheyChange) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    std::vector<config::KeybindsConfig> replaced;  // written under the application state's lock
    auto services = testing::test_services();
    services.replace_keybinds = [&](const shell::AppHandle&, const config::KeybindsConfig& k) {
      replaced.push_back(k);
    };
    f.manage(app, false, default_state(), std::move(services));
    const auto stored = f.shared->lock()->persistent_state.keybinds_config;
    auto changed = stored;
    changed.exit.key.code = stored.exit.key.code + 1;
    auto with = [](const config::KeybindsConfig& k) {
      Json text = Json::parse(codec::json::write_keybind_json(k.exit));
      return Json{
          {"value",
           {{"keybindsConfig",
             {{"exit", text},
              {"openScreenshotsFolder", Json::parse(codec::json::write_keybind_json(k.open_screenshots_folder))},
              {"screenshot", Json::parse(codec::json::write_keybind_json(k.screenshot))}}}}}};
    };
    struct Step {
      std::string name;
      Json args;
      std::size_t replaced_after;
    };
    const std::vector<Step> steps = {
        {"the registered keys again", with(stored), 0},
        {"a change", with(changed), 1},
        {"the same change again", with(changed), 1},
        {"back to the first", with(stored), 2},
        {"no hot keys in the update", {{"value", {{"version", "x"}}}}, 2},
    };
    for (const auto& step : steps) {
      EXPECT_EQ(call(page, "set_state", step.args)["ok"], true) << step.name;
      std::size_t count = 0;
      {
        auto locked = f.shared->lock();
        count = replaced.size();
      }
      EXPECT_EQ(count, step.replaced_after) << step.name;
    }
    EXPECT_EQ(replaced.back(), stored);

    // A change whose save failed was never registered: the next publication of those keys registers them.
    fs::remove_all(f.home.data());
    std::ofstream(f.home.data()) << "in the way";
    EXPECT_EQ(call(page, "set_state", with(changed))["ok"], true);
    fs::remove(f.home.data());
    EXPECT_EQ(call(page, "set_state", with(changed))["ok"], true);
    {
      auto locked = f.shared->lock();
      ASSERT_EQ(replaced.size(), 3u);
      EXPECT_EQ(replaced.back(), changed);
    }
  });
}

}  // namespace
}  // namespace tessaly::app
