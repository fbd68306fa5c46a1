#include "app/shutdown.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

extern char** environ;

namespace tessaly::app {
namespace {

constexpr std::string_view kLogTarget = "tessaly_lib";

// The outcomes of the two waited tasks, filled by coroutines on the run time.
struct Waits {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<core::JoinResult<void>> display;  // mutex
  std::optional<core::JoinResult<void>> api;      // mutex
};

void watch(const std::shared_ptr<Waits>& waits, core::JoinHandle<void> task, bool display) {
  // A task that never ends leaves this coroutine suspended until the process ends; nothing waits on it.
  (void)core::Runtime::global().spawn([waits, task = std::move(task), display]() -> boost::asio::awaitable<void> {
    auto result = co_await task.join();
    std::lock_guard lock(waits->mutex);
    (display ? waits->display : waits->api) = std::move(result);
    waits->cv.notify_all();
  });
}

struct TaskTexts {
  const char* name;  // "Display process", "API server"
};

void log_outcome(const TaskTexts& texts, const core::JoinResult<void>& result) {
  if (result) {
    TESSALY_INFO("{} task returned", texts.name);
    return;
  }
  const auto& error = result.error();
  TESSALY_ERROR("{} task panicked: {}", texts.name,
                error.panic ? panic_info_text(*error.panic) : std::string(error.text()));
}

// Both waits at once, from one deadline; the display process wait's line comes first.
void wait_for_tasks(const ShutdownOptions& options, std::optional<core::JoinHandle<void>> display,
                    std::optional<core::JoinHandle<void>> api) {
  const auto deadline = options.clock->now() + options.timeout;
  auto waits = std::make_shared<Waits>();
  const TaskTexts display_texts{"Display process"};
  const TaskTexts api_texts{"API server"};
  if (display) {
    TESSALY_INFO("Waiting for display process task to return");
    watch(waits, std::move(*display), true);
  }
  if (api) {
    TESSALY_INFO("Waiting for API server task to return");
    watch(waits, std::move(*api), false);
  }
  bool display_open = display.has_value();
  bool api_open = api.has_value();
  std::unique_lock lock(waits->mutex);
  while (display_open || api_open) {
    (void)options.clock->wait_until(lock, waits->cv, deadline,
                                    [&] { return (display_open && waits->display) || (api_open && waits->api); });
    if (display_open && waits->display) {
      log_outcome(display_texts, *waits->display);
      display_open = false;
    }
    if (api_open && waits->api) {
      log_outcome(api_texts, *waits->api);
      api_open = false;
    }
    if (options.clock->now() >= deadline) {
      if (display_open) TESSALY_ERROR("Display process task did not return in a reasonable time; ignoring task");
      if (api_open) TESSALY_ERROR("API server task did not return in a reasonable time; ignoring task");
      break;
    }
  }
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
  auto state = find_app_state(app);
  if (!state) return;

  std::optional<core::JoinHandle<void>> display_task;
  {
    auto locked = state->record->lock();
    InstancesStateSyncGuard guard(app, locked->instances_state);
    if (auto& instance = guard->instance) {
      instance->status = InstanceStatus::stopping;
      // Fails only when the display process has ended already; the message is dropped.
      (void)display_process::send_display_process_message(instance->sender, display_process::message::Return{});
      display_task = instance->task;
    }
  }
  std::optional<core::JoinHandle<void>> api_task;
  if (state->api_server) {
    auto locked = state->record->lock();
    if (state->api_server->stop) state->api_server->stop();
    api_task = state->api_server->task;
  }
  {
    auto locked = state->record->lock();
    for (auto& [id, download] : locked->ml_model_downloads) download.abort();
    locked->ml_model_downloads.clear();
  }

  wait_for_tasks(options, std::move(display_task), std::move(api_task));

  const bool restart = state->restart_elevated.load();
  // Out of the registry first, so that a task abandoned above cannot reach it any more.
  (void)app.take_state<AppState>();
  state->release();
  state.reset();

  if (restart) {
    TESSALY_INFO("Restarting app as elevated");
    app.release_single_instance();
    auto exe = core::executable_path();
    if (!exe) {
      TESSALY_ERROR("Failed to restart app as elevated: {}", render_error_report(exe.error()));
    } else if (options.launch) {
      options.launch(elevated_restart_argv(exe->string()));
    }
  }
}

}  // namespace tessaly::app
