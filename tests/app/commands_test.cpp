// The page's commands through the real bridge: a page in a real web view calls them, the host answers
// through the router, and the test reads the answers, the page's events, the state file and an
// instance's channel. Files go to a temporary XDG home of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/state_update.hpp"
#include "codec/json/record_writer.hpp"
#include "core/channel.hpp"
#include "log_channel.hpp"
#include "manual_task.hpp"
#include "page_support.hpp"
#include "shell/keybind_manager.hpp"
#include "shell_harness.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::call;
using testing::default_state;
using ::testing::ElementsAre;
using testing::events_named;
using ::testing::HasSubstr;
using testing::ManualTask;
using testing::read_state_file;
using testing::RouterCell;
using ::testing::StartsWith;

struct Fixture {
  testing::PageHome home{"commands"};
  ManualTask display;
  std::pair<display_process::MessageSender, display_process::MessageReceiver> messages =
      core::unbounded_channel<display_process::DisplayProcessMessage>();
  std::shared_ptr<LockedAppRecord> shared;

  void manage(const shell::AppHandle& app, bool with_instance, config::PersistentState state = default_state(),
              AppServices services = testing::test_services()) {
    AppRecord record;
    record.persistent_state = std::move(state);
    if (with_instance) {
      record.instances_state.instance = Instance{.sender = messages.first,
                                                 .task = display.handle(),
                                                 .display_name = "LEFT",
                                                 .id = 0,
                                                 .display_kind = DisplayKind::Monitor,
                                                 .status = InstanceStatus::running};
    }
    shared = testing::manage(app, std::move(record), std::move(services));
  }
};

// As `call`, with the arguments as the page's own JSON text (a key may be given twice).
Json call_text(const shell::testing::Page& page, std::string_view cmd, std::string_view args_text) {
  auto result = page.run(
      fmt::format("try {{ return {{ok: true, value: await new Promise((resolve, reject) => {{"
                  " const id = 1000 + window.answers.length;"
                  " const done = () => {{ const a = window.answers.find(x => x.id === id);"
                  "   if (!a) return false; a.ok ? resolve(a.payload) : reject(new Error(a.payload)); return true; }};"
                  " const poll = () => {{ if (!done()) setTimeout(poll, 5); }};"
                  " window.webkit.messageHandlers.tessaly.postMessage('{{\"id\":' + id + ',\"cmd\":{},\"args\":{}}}'); "
                  "poll(); }})}}; }}"
                  " catch (e) {{ return {{ok: false, error: e.message}}; }}",
                  Json(cmd).dump(), args_text));
  if (!result) return Json{{"ok", false}, {"error", "<script failed>"}};
  return *result;
}

TEST(PageRouter, NamesAndArgumentErrors) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    struct Case {
      std::string name;
      std::string cmd;
      Json args;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"letter case", "Get_state", nullptr, "Unknown command `Get_state`"},
        {"trailing blank", "get_state ", nullptr, "Unknown command `get_state `"},
        {"prefix", "get_stat", nullptr, "Unknown command `get_stat`"},
        {"kind missing", "new_instance", Json::object(),
         "invalid args `displayKind` for command `new_instance`: command new_instance missing required key "
         "displayKind"},
        {"kind in lower case",
         "new_instance",
         {{"displayKind", "monitor"}},
         "invalid args `displayKind` for command `new_instance`: unknown variant `monitor`, expected `Monitor` or "
         "`Window`"},
        {"kind not a text",
         "new_instance",
         {{"displayKind", 1}},
         "invalid args `displayKind` for command `new_instance`: invalid type: integer `1`, expected a string"},
        {"point with a fraction",
         "select_display_at_point_for_instance_creation",
         {{"point", {{"x", 100.5}, {"y", 0}}}},
         "invalid args `point` for command `select_display_at_point_for_instance_creation`: invalid type: floating "
         "point `100.5`, expected i32"},
        {"point out of range",
         "select_display_at_point_for_instance_creation",
         {{"point", {{"x", 0}, {"y", 2147483648LL}}}},
         "invalid args `point` for command `select_display_at_point_for_instance_creation`: invalid value: integer "
         "`2147483648`, expected i32"},
        {"point without y",
         "select_display_at_point_for_instance_creation",
         {{"point", {{"x", 0}}}},
         "invalid args `point` for command `select_display_at_point_for_instance_creation`: missing field `y`"},
        {"result not a boolean",
         "close_elevation_prompt",
         {{"result", "yes"}},
         "invalid args `result` for command `close_elevation_prompt`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"negative model id",
         "pick_file_for_ml_model_source",
         {{"mlModelId", -1}},
         "invalid args `mlModelId` for command `pick_file_for_ml_model_source`: invalid value: integer `-1`, expected "
         "u32"},
        {"state not an object",
         "set_state",
         {{"value", 5}},
         "invalid args `value` for command `set_state`: invalid type: integer `5`, expected struct "
         "PartialPersistentState"},
    };
    for (const auto& c : cases) {
      const Json answer = call(page, c.cmd, c.args);
      EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.error}})) << c.name;
    }
    // Nothing reached the state: no save, no event.
    EXPECT_FALSE(fs::exists(f.home.data() / "data.bin"));
    EXPECT_EQ(events_named(page, "state_set"), Json::array());
  });
}

TEST(PageRouter, ARepeatedKeyKeepsTheLaterValue) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    EXPECT_EQ(call_text(page, "set_state", R"({"value":{"version":"a","version":"b"}})"),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(f.shared->lock()->persistent_state.version, "b");
    EXPECT_EQ(
        call_text(page, "select_display_at_point_for_instance_creation", R"({"point":{"x":1.5,"x":3,"y":4}})")["ok"],
        true);
  });
}

TEST(PageRouter, FirstLinesOfTheBodies) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    testing::LogChannel log;
    struct Case {
      std::string cmd;
      Json args;
      std::string first;
    };
    const std::vector<Case> cases = {
        {"get_state", nullptr, "Received command to get state"},
        {"set_state", {{"value", Json::object()}}, "Received command to set state"},
        {"get_instances_state", nullptr, "Received command to get instances state"},
        {"get_default_configs", nullptr, "Received command to get default configs"},
        {"stop_instance", {{"id", 5}}, "Received command to stop instance"},
        {"close_elevation_prompt",
         {{"result", false}},
         "Received command to close elevation prompt with result `false`"},
        {"pick_file_for_ml_model_source",
         {{"mlModelId", 7}},
         "Received command to pick a file for ML model source with ID `7`"},
        {"select_display_at_point_for_instance_creation",
         {{"point", {{"x", -3}, {"y", 4}}}},
         "Received command to select display at point `-3x4` for instance creation"},
    };
    for (const auto& c : cases) {
      (void)call(page, c.cmd, c.args);
      EXPECT_EQ(log.until(c.first).back(), c.first) << c.cmd;
    }
  });
}

TEST(SetState, SavesSendsToTheInstanceAndEmitsWithTheCallersOrigin) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, true);
    const Json update = {{"debugConfig",
                          {{"logoOverlay", false},
                           {"exitKeybindOverlay", true},
                           {"performanceOverlay", true},
                           {"performanceLogging", false},
                           {"resourceUsageOverlay", false},
                           {"scanSectionsOverlay", true}}},
                         {"mainWindowCoords", {{"x", 5}}},
                         {"scanConfig", {{"objectFiltering", {{"IouThreshold", 0.25}}}}}};
    const float score_before = f.shared->lock()->persistent_state.scan_config.object_filtering.score_threshold;
    EXPECT_EQ(call(page, "set_state", {{"value", update}}), (Json{{"ok", true}, {"value", nullptr}}));

    const auto stored = f.shared->lock()->persistent_state;
    EXPECT_EQ(read_state_file(f.home.data() / "data.bin"), stored) << "data.bin holds the merged state";
    EXPECT_TRUE(stored.debug_config.performance_overlay);
    EXPECT_EQ(stored.main_window_coords.x, 5);
    EXPECT_FALSE(stored.main_window_coords.width) << "absent coordinates become absent";
    EXPECT_FLOAT_EQ(stored.scan_config.object_filtering.iou_threshold, 0.25f);
    EXPECT_EQ(stored.scan_config.object_filtering.score_threshold, score_before) << "partial record merged";

    auto sent = f.messages.second.try_recv();
    ASSERT_TRUE(sent);
    auto* configuration = std::get_if<display_process::message::SetConfiguration>(&*sent);
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(configuration->state.debug_config);
    EXPECT_TRUE(configuration->state.main_window_coords);

    const Json events = events_named(page, "state_set");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0]["payload"],
        Json::parse(R"({"scanConfig":{"objectFiltering":{"IouThreshold":0.25}},"debugConfig":{"logoOverlay":false,)"
                    R"("exitKeybindOverlay":true,"performanceOverlay":true,"performanceLogging":false,)"
                    R"("resourceUsageOverlay":false,"scanSectionsOverlay":true},)"
                    R"("mainWindowCoords":{"x":5,"y":null,"width":null,"height":null}})"));
    EXPECT_EQ(events[0]["origin"]["window"], "main");
    EXPECT_TRUE(events[0]["origin"]["id"].is_number_integer());

    // Only the window coordinates: saved and emitted, not sent to the instance.
    EXPECT_EQ(call(page, "set_state", {{"value", {{"mainWindowCoords", {{"y", 1}}}}}})["ok"], true);
    EXPECT_FALSE(f.messages.second.try_recv()) << "coordinates are not the instance's business";
    EXPECT_EQ(events_named(page, "state_set").size(), 2u);
    EXPECT_EQ(read_state_file(f.home.data() / "data.bin").main_window_coords.y, 1);
  });
}

TEST(SetState, NothingIsPublishedAfterAFailedSave) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, true);
    // A file where the data folder should be: the save cannot create it.
    std::ofstream(f.home.data()) << "in the way";
    testing::LogChannel log;
    EXPECT_EQ(call(page, "set_state", {{"value", {{"version", "2"}}}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_THAT(log.until("IO error", true), ElementsAre("Received command to set state", StartsWith("IO error")));
    EXPECT_EQ(f.shared->lock()->persistent_state.version, "2") << "the stored state keeps the change";
    EXPECT_FALSE(f.messages.second.try_recv());
    EXPECT_EQ(events_named(page, "state_set"), Json::array());
  });
}

TEST(SetState, HotKeysAreRegisteredAgainOnlyWhenTheyChange) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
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

TEST(StateUpdate, ModelFilesOfRemovedOrResourcedModels) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    fs::create_directories(f.home.models());
    const fs::path outside = f.home.root / "elsewhere.onnx";
    const fs::path inside_removed = f.home.models() / "10-1.onnx";
    const fs::path inside_resourced = f.home.models() / "11-1.onnx";
    const fs::path blocked = f.home.models() / "12-1.onnx";  // a directory with content: removal fails
    const fs::path page_path = f.home.models() / "13-1.onnx";
    for (const auto& p : {outside, inside_removed, inside_resourced, page_path}) std::ofstream(p) << "bytes";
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
    f.manage(app, false, state);

    // The new set: 10, 12, 14 and the built-in 0 removed, 11's URL changed with a path the page made up.
    auto incoming = models;
    incoming.erase(10);
    incoming.erase(12);
    incoming.erase(14);
    incoming.erase(0);
    incoming[11].url_source = "http://b/11";
    incoming[11].path = page_path;
    config::PartialPersistentState update;
    update.scan_config.emplace().available_ml_models = incoming;

    testing::LogChannel log;
    Result<void> applied;
    {
      auto locked = f.shared->lock();
      applied = apply_partial_persistent_state(*locked, *find_app_state(app)->services, app, update);
    }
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
    EXPECT_TRUE(events[0]["payload"]["scanConfig"]["availableMlModels"]["11"]["path"].is_null());
    EXPECT_TRUE(events[0]["origin"].is_null());
    EXPECT_THAT(log.until("IO error", true).back(), HasSubstr("12-1.onnx")) << "the failed deletion is logged";
  });
}

TEST(InstancesCommands, StateAndStop) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    EXPECT_EQ(call(page, "get_instances_state", nullptr),
              (Json{{"ok", true}, {"value", R"({"instanceCreation":null,"instance":null})"}}));
    EXPECT_EQ(events_named(page, "set_instances_state"), Json::array()) << "reading emits nothing";

    testing::LogChannel log;
    EXPECT_EQ(call(page, "stop_instance", {{"id", 5}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_THAT(log.until("An instance must exist", true).back(), StartsWith("An instance must exist"));
    auto emitted = page.run("return (await eventCount(1)).map(e => e.payload);");
    ASSERT_TRUE(emitted);
    EXPECT_EQ(*emitted, Json::parse(R"([{"instanceCreation":null,"instance":null}])")) << "the unchanged state, once";
  });
}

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
    RouterCell cell;
    shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
      Fixture f;
      f.manage(app, true);
      testing::LogChannel log;
      ASSERT_TRUE(page.run("window.stopped = call('stop_instance', {id: 9}); return null;"));
      (void)log.until("Waiting for display process task to return");
      auto sent = f.messages.second.try_recv();
      ASSERT_TRUE(sent) << c.name;
      EXPECT_TRUE(std::holds_alternative<display_process::message::Return>(*sent));
      EXPECT_EQ(f.shared->lock()->instances_state.instance->status, InstanceStatus::stopping);
      c.end(f, cell.clock);
      EXPECT_THAT(log.until(c.line, true).back(), StartsWith(c.line)) << c.name;
      EXPECT_EQ(page.run("return await window.stopped;").value_or("<failed>"), Json(nullptr)) << c.name;
    });
  }
}

TEST(UpdatesInfoCommand, AnyFailureReachesThePageAsUnknownError) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    testing::LogChannel log;
    EXPECT_EQ(call(page, "get_available_updates_info", nullptr), (Json{{"ok", false}, {"error", "Unknown error"}}));
    EXPECT_THAT(log.until("HTTP client error", true),
                ElementsAre("Received command to get available updates info", StartsWith("HTTP client error")));
  });
}

// Offline is ordinary for a desktop: the failed update check is one WARN line, with no backtrace.
TEST(UpdatesInfoCommand, AnUnreachableServerIsOneWarningWithoutBacktrace) {
  struct Lines final : core::log::Sink {
    Lines() : core::log::Sink(core::log::Level::Info) {}
    void write(const core::log::Event& event) override {
      if (!event.target.starts_with("tessaly_lib")) return;
      std::lock_guard lock(mutex);
      lines.emplace_back(event.level, event.message);
    }
    std::mutex mutex;
    std::vector<std::pair<core::log::Level, std::string>> lines;
  };
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    auto lines = std::make_shared<Lines>();
    core::log::register_sink(lines);
    testing::LogChannel log;
    EXPECT_EQ(call(page, "get_available_updates_info", nullptr), (Json{{"ok", false}, {"error", "Unknown error"}}));
    (void)log.until("HTTP client error", true);
    core::log::unregister_sink(lines.get());
    std::lock_guard lock(lines->mutex);
    ASSERT_EQ(lines->lines.size(), 2u);
    EXPECT_EQ(lines->lines[1].first, core::log::Level::Warn);
    EXPECT_THAT(lines->lines[1].second,
                StartsWith("HTTP client error: error sending request for url (http://127.0.0.1:1/site/"));
    EXPECT_EQ(lines->lines[1].second.find('\n'), std::string::npos) << lines->lines[1].second;
  });
}

TEST(InstancesCommands, StopInstanceCreationClosesTheWindowsFoundAndEndsTheCreation) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    shell::WindowBuilder builder;
    builder.label = "display_selector_0";
    ASSERT_TRUE(shell::testing::open_window(app, builder));
    {
      auto locked = f.shared->lock();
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

TEST(DefaultConfigs, AnsweredInPlaceAsAnObject) {
  RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Fixture f;
    f.manage(app, false);
    const Json answer = call(page, "get_default_configs", nullptr);  // no application needed: in place
    ASSERT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["value"].size(), 35u);
    const Json state = call(page, "get_state", nullptr);
    ASSERT_EQ(state["ok"], true);
    std::vector<std::string> keys;
    for (auto it = state["value"].begin(); it != state["value"].end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("censorConfig", "scanConfig", "keybindsConfig", "debugConfig",
                                                      "instancesConfig", "mainWindowCoords", "version"));
  });
}

}  // namespace
}  // namespace tessaly::app
