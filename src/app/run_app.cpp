#include "app/run_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/apply_startup_command.hpp"
#include "app/commands.hpp"
#include "app/logs_folder.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "app/startup_error_report.hpp"
#include "app/update_information.hpp"
#include "app/version.hpp"
#include "app/window_events.hpp"
#include "core/file_descriptor.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "core/log_file.hpp"
#include "core/panic.hpp"
#include "crash_helper/register.hpp"
#include "inference/session.hpp"
#include "shell/dialogs.hpp"
#include "shell/notification.hpp"
#include "web_assets/web_assets.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;

// The log writer's guard, owned by `run_app_exit_code` for the whole run; main thread only. Releasing it
// writes the log out.
using LogGuard = std::optional<core::log::LogWriterGuard>;

// The framework's application context: configuration, embedded assets and what the page may reach.
shell::AppConfig generate_context(core::Runtime& runtime) {
  shell::AppConfig config;
  config.runtime = &runtime;
  config.product_name = "Tessaly";
  config.version = std::string(kVersion);
  config.identifier = "io.github.tessaly.Tessaly";
  config.icon = "app.png";
  config.assets = web_assets::all_assets();
  if (auto config_home = core::known_folder(core::KnownFolder::ConfigHome))
    config.data_folder = *config_home / core::kProductFolder;
  if (auto folders = core::program_folders()) config.assets_folder = folders->data / "assets";
  if (auto pictures = core::known_folder(core::KnownFolder::Pictures))
    config.openable_folders.push_back(*pictures / core::kProductFolder / "frames");
  return config;
}

Result<void> start_log(LogGuard& log) {
  const fs::path folder = TESSALY_TRY(logs_dir());
  auto roller = core::log::build_log_roller({.folder = folder});
  if (!roller) return std::unexpected(Error::whatever("Failed to build log roller", std::move(roller).error()));
  // Held until the build tells whether this start is the running copy: a start that hands over to one
  // leaves that copy's log alone (no lines, no rotation).
  auto writer = core::log::spawn_log_writer(std::move(*roller), {.held = true});
  core::log::set_max_level(core::log::Level::Info);
  core::log::register_sink(writer.sink);
  log = std::move(writer.guard);
  return {};
}

// The build's update check, unless this start's option or the environment turns it off.
UpdateCheck this_runs_update_check(const AppServices& services) {
  const char* variable = std::getenv(std::string(kUpdateCheckVariable).c_str());
  auto check = runtime_update_check(built_update_check(), services.no_update_check_option,
                                    variable ? std::optional<std::string_view>(variable) : std::nullopt);
  if (!check.enabled) TESSALY_INFO("The update check is off {}", check.off_because);
  return check;
}

// A start refused because another copy runs, or because whether one runs cannot be told, is the user's
// situation, not a fault: a plain message on the terminal, and on the desktop when there is no terminal (a
// start from a menu). Without a session bus no notification can show; the message box stands in for it.
void tell_refused_start(const Error& error, shell::StartRefusal refusal) {
  const ErrorLink* reason = error.source();
  const std::string text = reason ? reason->display_text() : error.display_text();
  fmt::print(stderr, "error: {}\n", text);
  std::fflush(stderr);
  if (::isatty(STDERR_FILENO)) return;
  const char* title =
      refusal == shell::StartRefusal::AnotherCopyRuns ? "Tessaly is already running" : "Tessaly cannot start";
  if (!shell::show_desktop_notification(title, text)) shell::message_box("Tessaly", text);
}

// The steps; a panic leaves through the caller's boundary. `refused`: why this start ends without a fault
// (another copy runs, or the lock file that would tell cannot be used).
Result<void> run_steps(LogGuard& log, std::shared_ptr<const AppServices> services, std::vector<std::string> argv,
                       shell::StartRefusal& refused) {
  TESSALY_TRY(crash_helper::register_runtime_exception_module());
  install_panic_hook();
  Ort::Env* env = TESSALY_TRY(inference::ort_environment());
  try {
    env->UpdateEnvWithCustomLogLevel(ORT_LOGGING_LEVEL_WARNING);
  } catch (const Ort::Exception& e) {
    TESSALY_PANIC("failed to lower the model runtime's log level: {}", e.what());
  }
  TESSALY_TRY(start_log(log));
  // The usual soft limit of 1,024 descriptors is soon reached by a burst of API clients; the hard limit
  // is the bound the system really sets.
  if (const auto limit = core::raise_open_file_limit(); !limit) {
    TESSALY_WARN("Failed to raise the open file limit: {}", error_chain_text(limit.error()));
  } else if (limit->after != limit->before) {
    TESSALY_INFO("Raised the open file limit from {} to {}", limit->before, limit->after);
  }

  shell::AppConfig config = generate_context(*services->runtime);
  if (!config.version) return std::unexpected(Error::whatever("The app version must be set in the app config"));
  TESSALY_INFO("App version `{}`", *config.version);
  TESSALY_INFO("App compiled for desktops with any GPU");

  // `log` belongs to run_app_exit_code, whose frame outlives the application's run.
  shell::AppBuilder builder;
  auto app = builder
                 .single_instance([services](const shell::AppHandle& handle, shell::SecondStart start) {
                   return single_instance_callback(*services->runtime, handle, std::move(start));
                 })
                 .setup([services](const shell::AppHandle& handle) { setup_hook(handle, services); })
                 .router(make_page_router(*services->runtime, core::real_clock(), this_runs_update_check(*services)))
                 .on_run_event([&log, services](const shell::AppHandle& handle, const shell::RunEvent& event) {
                   TESSALY_SPAN("app_run_event_handler");
                   if (std::holds_alternative<shell::ExitRequested>(event)) {
                     TESSALY_INFO("Received exit requested event");
                     return;
                   }
                   ordered_shutdown(handle, services->shutdown);
                   // The process ends without destructors: the tray's release removes its icon file.
                   handle.take_tray().reset();
                   // Written out here: the process ends when this handler returns.
                   log.reset();
                 })
                 .build(std::move(config));
  refused = builder.refused_start();
  if (log) log->settle(app ? !app->is_remote() : refused == shell::StartRefusal::NotRefused);
  // Already a framework error: its own message is the one to report.
  if (!app) return std::unexpected(std::move(app).error());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  app->run(static_cast<int>(argv.size()), args.data());
  return {};
}

// A failure is logged (once the log runs), shown, and the log written out before returning it.
Result<void> run_app(LogGuard& log, AppServices services, std::vector<std::string> argv) {
  auto refused = shell::StartRefusal::NotRefused;
  auto ran = run_steps(log, std::make_shared<const AppServices>(std::move(services)), std::move(argv), refused);
  if (ran) return ran;
  if (refused != shell::StartRefusal::NotRefused) {
    tell_refused_start(ran.error(), refused);
    log.reset();
    return ran;
  }
  TESSALY_ERROR("{}", render_error_report(ran.error()));
  show_startup_error_report(ran.error());
  log.reset();
  return ran;
}

}  // namespace

int run_app_exit_code(std::vector<std::string> argv, AppServices services) {
  LogGuard log;
  auto outcome = catch_panic([&]() -> int { return run_app(log, std::move(services), std::move(argv)) ? 0 : 1; });
  if (outcome) return *outcome;
  const std::string message = outcome.error().payload.value_or("-");
  {
    constexpr std::string_view kLogTarget = "panic";
    TESSALY_ERROR_FIELDS(std::vector<core::log::Field>{{"err_msg", message}});
  }
  show_startup_panic_report(message);
  log.reset();
  return 101;
}

}  // namespace tessaly::app
