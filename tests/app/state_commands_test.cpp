// The page's state commands through the real bridge: the model files a state update deletes,
// `get_default_configs` answered in place and `get_state`'s members.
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
using testing::events_named;
using ::testing::HasSubstr;

// Each model id stands for one case: 10 is removed, 11 gets another URL, 12 is removed but its
// file cannot be deleted, and 14 is removed with its file outside the models folder. The update is
// applied by a direct call, not through the page.
TEST(StateUpdate, ModelFilesOfRemovedOrResourcedModels) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    fs::create_directories(f.home.models());
    const fs::path outside = f.home.root / "elsewhere.onnx";
    const fs::path inside_removed = f.home.models() / "10-1.onnx";
    const fs::path inside_resourced = f.home.models() / "11-1.onnx";
    const fs::path blocked = f.home.models() / "12-1.onnx";  // a directory with content: removal fails
    const fs::path page_path = f.home.models() / "13-1.onnx";
    // The blocked path is left out of this loop: a plain file of that name would keep the
    // directory below from being created.
    for (const auto& p : {outside, inside_removed, inside_resourced, page_path}) std::ofstream(p) << "bytes";
    // The child makes the directory non-empty, and a plain filesystem remove refuses such a
    // directory.
    fs::create_directories(blocked / "child");

    auto state = default_state();
    auto& models = state.scan_config.available_ml_models;
    auto model = [](std::optional<fs::path> path, std::optional<std::string> url) {
      config::MlModel m;
      m.name = "m";
      m.path = std::move(path);
      m.source_kind = url ? config::MlModelSourceKind::Url : config::MlModelSourceKind::File;
      m.url_source = std::move(url);
      return m;
    };
    models[10] = model(inside_removed, "http://a/10");
    models[11] = model(inside_resourced, "http://a/11");
    models[12] = model(blocked, std::nullopt);
    models[14] = model(outside, std::nullopt);
    // The state is passed without a move because models still refers into it and is copied next.
    f.manage(app, false, state);

    // The new set: 10, 12, 14 and the built-in 0 removed, 11's URL changed with a path the page made up.
    auto incoming = models;
    incoming.erase(10);
    incoming.erase(12);
    incoming.erase(14);
    incoming.erase(0);
    incoming[11].url_source = "http://b/11";
    // This file lies in the models folder too, so its location alone would not spare it. It
    // survives because deletion goes by the path in the stored record, not by the one in the
    // update.
    incoming[11].path = page_path;
    config::PartialPersistentState update;
    update.scan_config.emplace().available_ml_models = incoming;

    testing::LogChannel log;
    Result<void> applied;
    {
      // The inner scope gives the lock back before the stored state is locked again for the
      // checks.
      auto locked = f.shared->lock();
      applied = apply_partial_persistent_state(*locked, *app_state(app).value()->services, app, update);
    }
    // A file that could not be deleted is logged and does not turn the result into an error.
    EXPECT_TRUE(applied);
    EXPECT_FALSE(fs::exists(inside_removed)) << "a removed model's file in ml_models is deleted";
    EXPECT_FALSE(fs::exists(inside_resourced)) << "a re-sourced model's stored file is deleted";
    EXPECT_TRUE(fs::exists(page_path)) << "a path the page sent is never deleted";
    EXPECT_TRUE(fs::exists(outside)) << "a file outside ml_models is kept";
    EXPECT_TRUE(fs::exists(blocked / "child")) << "the failed removal left it";

    const auto stored = f.shared->lock()->persistent_state.scan_config.available_ml_models;
    EXPECT_EQ(stored.size(), 4u) << "the merge went on after the failed deletion";
    EXPECT_FALSE(stored.contains(12));
    EXPECT_FALSE(stored.at(11).path) << "a re-sourced model loses its path";
    const Json events = events_named(page, "state_set");
    ASSERT_EQ(events.size(), 1u);
    // The event carries the corrected model, not the update as it came in: the path sent for 11
    // has become null here as well.
    EXPECT_TRUE(events[0]["payload"]["scanConfig"]["availableMlModels"]["11"]["path"].is_null());
    // No page call caused this update, so there is no window to name as its origin.
    EXPECT_TRUE(events[0]["origin"].is_null());
    EXPECT_THAT(log.until("IO error", true).back(), HasSubstr("12-1.onnx")) << "the failed deletion is logged";
  });
}

TEST(DefaultConfigs, AnsweredInPlaceAsAnObject) {
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture&) {
    const Json answer = call(page, "get_default_configs", nullptr);  // no application needed: in place
    ASSERT_EQ(answer["ok"], true);
    // Pins the number of members, so adding or dropping a default means changing this figure.
    EXPECT_EQ(answer["value"].size(), 35u);
    const Json state = call(page, "get_state", nullptr);
    ASSERT_EQ(state["ok"], true);
    std::vector<std::string> keys;
    for (auto it = state["value"].begin(); it != state["value"].end(); ++it) keys.push_back(it.key());
    // The matcher ignores order but demands the exact set: a member missing from the state fails
    // the test, and so does an extra one.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("censorConfig", "scanConfig", "keybindsConfig", "debugConfig",
                                                      "instancesConfig", "mainWindowCoords", "version"));
  });
}

}  // namespace
}  // namespace tessaly::app
