// Choosing a window of a root process: run as root an instance starts; run unprivileged (this binary
// again, under setpriv as nobody, with a temporary home and session bus of its own) the elevation prompt
// opens over the insensitive main window, and its answer either gives the main window back or asks the
// program to exit with 0 for the elevated restart.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/elevation_prompt.hpp"
#include "app/services.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "elevation_fixture.hpp"
#include "log_channel.hpp"
#include "page_support.hpp"
#include "recorded_instances.hpp"
#include "shell/detail/app_core.hpp"
#include "temp_dir.hpp"
#include "x11_test_support.hpp"

extern char** environ;

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::choose_target;
using testing::Elevation;
using testing::raise;
using testing::RecordedInstances;
using testing::state_with_defaults;

constexpr const char* kAnswerVariable = "TESSALY_TEST_ELEVATION_ANSWER";
constexpr const char* kTargetVariable = "TESSALY_TEST_ELEVATION_TARGET";
constexpr std::uint32_t kNobody = 65534;

// Every line of the program on standard error: the unprivileged run's output is all its parent sees.
class StderrLines final : public core::log::Sink {
 public:
  void write(const core::log::Event& event) override {
    if (event.target.starts_with("tessaly_lib")) std::fprintf(stderr, "log: %s\n", event.message.c_str());
  }
};

// Main thread: whether the window `label` is transient for the window `owner`.
bool transient_for(const shell::AppHandle& app, const std::string& label, const std::string& owner) {
  std::promise<bool> answer;
  auto future = answer.get_future();
  EXPECT_TRUE(app.run_on_main([&, core = app.core()] {
    auto window = core->find_window(label);
    auto main = core->find_window(owner);
    answer.set_value(window && main && window->window && gtk_window_get_transient_for(window->window) == main->window &&
                     main->window != nullptr);
  }));
  return future.get();
}

// Runs the unprivileged side below as nobody for each answer; that run makes its own checks and the
// outcome is its exit code.
TEST_F(Elevation, UnprivilegedThePromptOpensAndItsAnswerHolds) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  const xcb_window_t target = target_window();
  const std::string self = fs::read_symlink("/proc/self/exe");
  for (const std::string answer : {"false", "true"}) {
    SCOPED_TRACE(answer);
    tessaly::testing::TempDir home;
    for (const auto* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home.path() / sub);
    for (const auto& entry : fs::recursive_directory_iterator(home.path()))
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(home.path().c_str(), kNobody, kNobody), 0);
    fs::permissions(home.path() / "runtime", fs::perms::owner_all);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("DBUS_SESSION_BUS_ADDRESS");  // root's bus: dbus-run-session gives nobody one of its own
    env["HOME"] = home.path();
    env["XDG_CONFIG_HOME"] = home.path() / "config";
    env["XDG_DATA_HOME"] = home.path() / "data";
    env["XDG_CACHE_HOME"] = home.path() / "cache";
    env["XDG_RUNTIME_DIR"] = home.path() / "runtime";
    env[kAnswerVariable] = answer;
    env[kTargetVariable] = std::to_string(target);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {"setpriv",
                                     "--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody),
                                     "--clear-groups",
                                     "dbus-run-session",
                                     "--",
                                     self,
                                     "--gtest_filter=ElevationUnprivilegedSide.AnswersThePrompt"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path output = home.path() / "output";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = testing::read_text(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_THAT(text, ::testing::HasSubstr("[  PASSED  ] 1 test.")) << text;
  }
}

// The unprivileged side of the test above, which runs it as its child (ctest leaves it out of its list).
TEST(ElevationUnprivilegedSide, AnswersThePrompt) {
  const char* answer_text = std::getenv(kAnswerVariable);
  if (!answer_text) GTEST_SKIP() << "run by Elevation.UnprivilegedThePromptOpensAndItsAnswerHolds as nobody";
  const bool answer = std::string_view(answer_text) == "true";
  const auto target = static_cast<xcb_window_t>(std::stoul(std::getenv(kTargetVariable)));
  ASSERT_EQ(::geteuid(), kNobody);
  core::log::ScopedSink lines(std::make_shared<StderrLines>());
  RecordedInstances instances;
  auto [exits_tx, exits] = core::unbounded_channel<int>();
  testing::RoutedApp routed;
  auto options = routed.options();
  options.on_run_event = [tx = exits_tx](const shell::AppHandle&, const shell::RunEvent& event) {
    if (const auto* requested = std::get_if<shell::ExitRequested>(&event)) (void)tx.send(requested->code);
  };
  shell::testing::run_app(std::move(options), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    auto shared = testing::manage(app, state_with_defaults(), instances.services());
    raise(target);
    testing::LogChannel log;
    choose_target(page);
    const auto lines = log.until("Creating elevation required prompt window");
    ASSERT_EQ(lines.back(), "Creating elevation required prompt window");
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("There were either errors checking")));

    // The prompt task ends by disabling the main window and focusing the prompt; it tells no one, so the
    // test asks the main loop until it sees that (bounded for a failing run).
    for (int round = 0; round < 100000; ++round) {
      testing::drain_main(app);
      if (app.get_window("elevation_prompt") && !app.get_window("main")->is_enabled().value_or(true)) break;
    }
    ASSERT_TRUE(app.get_window("elevation_prompt"));
    EXPECT_FALSE(app.get_window("main")->is_enabled().value_or(true)) << "the main window is insensitive";
    EXPECT_TRUE(transient_for(app, "elevation_prompt", "main"));
    EXPECT_TRUE(instances.seen().empty()) << "no instance without the privilege";

    if (!answer) {
      EXPECT_EQ(testing::call(page, "close_elevation_prompt", {{"result", false}}),
                (Json{{"ok", true}, {"value", nullptr}}));
      testing::drain_main(app);
      EXPECT_FALSE(app.get_window("elevation_prompt"));
      EXPECT_TRUE(app.get_window("main")->is_enabled().value_or(false));
      EXPECT_FALSE(app_state(app).value()->restart_elevated);
      EXPECT_EQ(testing::call(page, "get_instances_state", nullptr),
                (Json{{"ok", true}, {"value", R"({"instanceCreation":null,"instance":null})"}}))
          << "the program goes on without an instance";
      EXPECT_FALSE(exits.try_recv()) << "no exit was asked for";
      return;
    }
    // The exit may end the loop before a script's result reaches the test, so no script waits for the
    // answer: the page answers on an event of the test's, which the host delivers without a result.
    ASSERT_TRUE(
        page.run("window.addEventListener('tessaly-event', () => { if (window.events.at(-1).name === 'answer')"
                 " call('close_elevation_prompt', {result: true}).catch(() => {}); }); return null;"));
    app.emit("answer", nullptr);
    EXPECT_EQ(exits.recv_for(std::chrono::seconds(30)).value_or(-1), 0) << "the exit for the elevated restart";
    EXPECT_TRUE(app_state(app).value()->restart_elevated);
  });
}

}  // namespace
}  // namespace tessaly::app
