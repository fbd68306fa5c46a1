#include "app/shutdown.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "app/task_waits.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace tessaly::app {
namespace {

// Both waits at once, from one deadline; the display process wait's line comes first.
void wait_for_display_and_server(core::Runtime& runtime, const ShutdownOptions& options,
                                 std::optional<core::JoinHandle<void>> display,
                                 std::optional<core::JoinHandle<void>> api) {
  const auto deadline = options.clock->now() + options.timeout;
  std::vector<AwaitedTask> tasks;
  if (display) {
    TESSALY_INFO("Waiting for display process task to return");
    tasks.push_back({"Display process", std::move(*display)});
  }
  if (api) {
    TESSALY_INFO("Waiting for API server task to return");
    tasks.push_back({"API server", std::move(*api)});
  }
  for (const auto name : wait_for_tasks(runtime, std::move(tasks), *options.clock, deadline))
    TESSALY_ERROR("{} task did not return in a reasonable time; ignoring task", name);
}

}  // namespace

std::vector<std::string> elevated_restart_argv(const std::string& executable) {
  std::vector<std::string> argv = {"pkexec", "env"};
  for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
  }
  argv.push_back(executable);
  return argv;
}

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // pkexec is found on PATH; the program ends right after, so the child is never waited for. A program
  // that cannot be started (no pkexec) would otherwise skip the restart without a word.
  if (const int err = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); err != 0) {
    TESSALY_ERROR("Failed to start `{}`: {}", argv[0], std::strerror(err));
  }
}

void ordered_shutdown(const shell::AppHandle& app, const ShutdownOptions& options) {
  TESSALY_INFO("Received exit event");
  auto state = app_state(app).value_or(nullptr);
  if (!state) return;

  std::optional<core::JoinHandle<void>> display_task;
  {
    auto locked = state->record->lock();
    InstancesStateSyncGuard guard(app, locked->instances_state);
    display_task = ask_instance_to_return(guard);
  }
  std::optional<core::JoinHandle<void>> api_task;
  if (state->api_server) {
    auto locked = state->record->lock();
    state->api_server->stop();
    api_task = state->api_server->task;
  }
  {
    auto locked = state->record->lock();
    for (auto& [id, download] : locked->ml_model_downloads) download.abort();
    locked->ml_model_downloads.clear();
  }

  wait_for_display_and_server(*state->services->runtime, options, std::move(display_task), std::move(api_task));

  const bool restart = state->restart_elevated.load();
  // Out of the framework first, so that a task abandoned above cannot reach it any more; `state` is the
  // reference released next.
  (void)app.take_program_state();
  state->release();
  state.reset();

  if (restart) {
    TESSALY_INFO("Restarting app as elevated");
    app.release_single_instance();
    auto exe = core::executable_path();
    if (!exe) {
      TESSALY_ERROR("Failed to restart app as elevated: {}", render_error_report(exe.error()));
    } else {
      options.launch(elevated_restart_argv(exe->string()));
    }
  }
}

}  // namespace tessaly::app
