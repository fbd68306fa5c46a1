// The page's commands through the real bridge: a page in a real web view calls them, the host answers
// through the router, and the test reads the answers and the page's events: the router's names, argument
// errors and first lines, and the update information. Files go to a temporary XDG home of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "command_fixture.hpp"
#include "held_server.hpp"
#include "log_channel.hpp"
#include "shell_harness.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Fixture = testing::CommandFixture;
using testing::call;
using ::testing::ElementsAre;
using testing::events_named;
using ::testing::StartsWith;

// As `call`, with the arguments as the page's own JSON text (a key may be given twice).
Json call_text(const shell::testing::Page& page, std::string_view cmd, std::string_view args_text) {
  // The arguments are pasted into the message as text, since a JavaScript or `Json` object would
  // already have dropped the first of two equal keys. They end up inside a single-quoted script
  // string, so `args_text` must not contain a single quote, a backslash or a line break. The
  // script picks an id of 1000 plus the number of answers so far and looks for that id in
  // `window.answers` every 5 ms; a refused call becomes an exception and so the `error` text.
  // Doubled braces are `fmt` escapes.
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
  // A script that did not run is reported as a refused call, so the caller's comparison fails with
  // a readable value.
  if (!result) return Json{{"ok", false}, {"error", "<script failed>"}};
  return *result;
}

TEST(PageRouter, NamesAndArgumentErrors) {
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture& f) {
    struct Case {
      std::string name;
      std::string cmd;
      Json args;
      std::string error;
    };
    // Command names must match exactly, including letter case and blanks. An argument error names
    // the argument, the command and then the reason, and a fault inside `point` is still reported
    // under `point`. 2147483648 is 2^31, one more than the largest i32, so it is a number of the
    // right type with a wrong value, while 100.5 is of the wrong type.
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
      // The whole answer is compared, so the page must get precisely this text and nothing beside
      // it.
      const Json answer = call(page, c.cmd, c.args);
      EXPECT_EQ(answer, (Json{{"ok", false}, {"error", c.error}})) << c.name;
    }
    // Nothing reached the state: no save, no event.
    EXPECT_FALSE(fs::exists(f.home.data() / "data.bin"));
    EXPECT_EQ(events_named(page, "state_set"), Json::array());
  });
}

TEST(PageRouter, ARepeatedKeyKeepsTheLaterValue) {
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture& f) {
    EXPECT_EQ(call_text(page, "set_state", R"({"value":{"version":"a","version":"b"}})"),
              (Json{{"ok", true}, {"value", nullptr}}));
    // The command's answer carries no value, so the version that won is read from the registered
    // state, under its lock.
    EXPECT_EQ(f.shared->lock()->persistent_state.version, "b");
    // On its own, 1.5 would be refused as a floating point number, as the table above shows. The
    // call succeeds because the later 3 has replaced it before the type is checked.
    EXPECT_EQ(
        call_text(page, "select_display_at_point_for_instance_creation", R"({"point":{"x":1.5,"x":3,"y":4}})")["ok"],
        true);
  });
}

TEST(PageRouter, FirstLinesOfTheBodies) {
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture&) {
    testing::LogChannel log;
    struct Case {
      std::string cmd;
      Json args;
      std::string first;
    };
    // Arguments that appear in a line are part of the expectation: the point with x -3 and y 4 is
    // logged as `-3x4`. `stop_instance` names an id although no instance is registered, so the
    // line has to come whether or not there is anything to stop.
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
    // The answers are ignored, because only the log line counts here. Waiting for each line before
    // the next call keeps the lines of two commands apart.
    for (const auto& c : cases) {
      (void)call(page, c.cmd, c.args);
      EXPECT_EQ(log.until(c.first).back(), c.first) << c.cmd;
    }
  });
}

// Each application answers from the command line it was started with, not from a process-wide value.
TEST(PageRouter, TheMainWindowShowsUnlessItsOwnStartAskedForTheBackground) {
  struct Case {
    std::string name;
    std::optional<StartupCommand> command;
    bool shown;
  };
  // Naming a display does not hide the window; the background flag alone decides. The last case
  // leaves that flag at its default, and a start without any command shows the window as well.
  const std::vector<Case> cases = {
      {"no command", std::nullopt, true},
      {"in the background", StartupCommand{.display = MonitorIndex{1}, .background = true}, false},
      {"a display in the foreground", StartupCommand{.display = MonitorIndex{1}}, true},
  };
  for (const auto& c : cases) {
    // Every case gets an application of its own, so no start command can carry over from the case
    // before.
    testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
      Fixture f;
      auto services = testing::test_services();
      // Set before `manage`, which takes the services over by move when it registers the state.
      services.startup_command = c.command;
      f.manage(app, false, testing::default_state(), std::move(services));
      EXPECT_EQ(call(page, "should_show_main_window_on_startup", nullptr), (Json{{"ok", true}, {"value", c.shown}}))
          << c.name;
    });
  }
}

TEST(UpdatesInfoCommand, AnyFailureReachesThePageAsUnknownError) {
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture&) {
    testing::LogChannel log;
    // The page gets only the general text; the cause goes to the log, where the next check looks
    // for it.
    EXPECT_EQ(call(page, "get_available_updates_info", nullptr), (Json{{"ok", false}, {"error", "Unknown error"}}));
    // `ElementsAre` allows exactly these two lines in this order, so an additional line between
    // the command and its error would fail the test.
    EXPECT_THAT(log.until("HTTP client error", true),
                ElementsAre("Received command to get available updates info", StartsWith("HTTP client error")));
  });
}

// A build without the update check (the Debian package's) tells the page that there is no newer version, so
// it shows no banner, and sends nothing: the server, which has a newer version to offer, is never asked.
TEST(UpdatesInfoCommand, WithoutTheCheckTheAnswerIsNoneAndNothingIsSent) {
  // The server's text uses `localized_features`, while the page is expected to get
  // `localizedFeatures`: the answer is converted, not passed through.
  const std::string body = R"([{"version":"99.0.0","localized_features":[]}])";
  struct Case {
    const char* name;
    bool enabled;
    Json answer;
  };
  // With the check off, the page gets a successful empty list, not an error, although the server
  // has the same version on offer in both cases.
  const Case cases[] = {
      {"on: asked", true, Json::parse(R"([{"version":"99.0.0","localizedFeatures":[]}])")},
      {"off: none, unasked", false, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the connections of one case out of the other's result. The
    // length is taken from `body`, so the header stays right when the text changes.
    testing::HeldServer server(fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body));
    testing::RoutedApp routed;
    // The address and the switch belong to the router, so they are set before it runs. This is why
    // the test makes its own `RoutedApp` and uses the overload that accepts one.
    routed.update_check = {server.url(""), c.enabled};
    testing::run_commands(routed, false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture&) {
      EXPECT_EQ(call(page, "get_available_updates_info", nullptr), (Json{{"ok", true}, {"value", c.answer}}));
    });
    // Looked at after the run has ended: the server must have been reached when the check is on
    // and left alone when it is off. The empty list alone would not prove that nothing was sent.
    EXPECT_EQ(server.accepted(), c.enabled);
  }
}

// Offline is ordinary for a desktop: the failed update check is one WARN line, with no backtrace.

TEST(UpdatesInfoCommand, AnUnreachableServerIsOneWarningWithoutBacktrace) {
  // Keeps the level next to the text, because the test has to tell a warning from an error.
  struct Lines final : core::log::Sink {
    Lines() : core::log::Sink(core::log::Level::Info) {}
    void write(const core::log::Event& event) override {
      // Events of other targets are dropped, as they would upset the count of two lines below.
      if (!event.target.starts_with("tessaly_lib")) return;
      // The lock covers writes from a thread other than the one that reads the lines.
      std::lock_guard lock(mutex);
      lines.emplace_back(event.level, event.message);
    }
    std::mutex mutex;
    std::vector<std::pair<core::log::Level, std::string>> lines;
  };
  testing::run_commands(false, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture&) {
    auto lines = std::make_shared<Lines>();
    // Registered before the call, so that the command's first line is among the collected ones.
    core::log::register_sink(lines);
    testing::LogChannel log;
    EXPECT_EQ(call(page, "get_available_updates_info", nullptr), (Json{{"ok", false}, {"error", "Unknown error"}}));
    (void)log.until("HTTP client error", true);
    // Removed before the checks, because a failing `ASSERT` returns from the body at once and
    // would leave the sink registered.
    core::log::unregister_sink(lines.get());
    std::lock_guard lock(lines->mutex);
    ASSERT_EQ(lines->lines.size(), 2u);
    EXPECT_EQ(lines->lines[1].first, core::log::Level::Warn);
    EXPECT_THAT(lines->lines[1].second,
                StartsWith("HTTP client error: error sending request for url (http://127.0.0.1:1/site/"));
    // A backtrace would add further lines to the message, so a text without a line break shows
    // that there is none.
    EXPECT_EQ(lines->lines[1].second.find('\n'), std::string::npos) << lines->lines[1].second;
  });
}

}  // namespace
}  // namespace tessaly::app
