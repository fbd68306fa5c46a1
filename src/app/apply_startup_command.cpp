/*
 * Turns command line options into actions on the running application. A second start's arguments
 * enter through single_instance_callback(), which answers at once, hands a StartupCommand to
 * apply_startup_command() or raises the main window. apply_startup_command() resolves the display
 * first and only then takes the record lock, under which it checks for an instance, creates one
 * and stores it. A failure there reaches the log, the second start's answer and, with the main
 * window hidden, the desktop.
 */
#include "app/apply_startup_command.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/cli.hpp"
#include "app/services.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/monitors.hpp"
#include "platform/windows.hpp"
#include "shell/notification.hpp"
#include "shell/text_scale.hpp"

namespace tessaly::app {
namespace {

// Changes only A to Z, whatever the locale; the bytes of a multi-byte UTF-8 character pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because this form of std::equal reads as many characters of `b` as
// `a` has.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

Result<Display> resolve_display(const StartupDisplay& display) {
  auto c = TESSALY_TRY(platform::Connection::open());
  if (const auto* window = std::get_if<WindowId>(&display)) {
    // The parser accepts 64-bit IDs but an X11 ID has 32 bits. Without this check 0x100000001
    // would be cut to 1 and could name another window; with it, such a value ends in the "no
    // window" error.
    const bool fits = window->value <= std::numeric_limits<std::uint32_t>::max();
    const XWindow w{static_cast<std::uint32_t>(window->value)};
    // The root window is the whole screen, which is censored as a monitor.
    if (fits && w.id == c.root())
      return std::unexpected(Error::whatever(
          fmt::format("window {} is the root window, not a program's window; to censor the whole screen use "
                      "--monitor (try `tessaly --list-monitors`)",
                      window_id_text(window->value))));
    // A query that fails returns its own error here, so "no window" is reported only for an ID
    // that is too large or that the query did not find.
    if (fits && TESSALY_TRY(platform::window_exists(c, w))) return Display::window(w);
    return std::unexpected(Error::whatever(
        fmt::format("no window with ID {} (try `tessaly --list-windows`)", window_id_text(window->value))));
  }
  auto monitors = TESSALY_TRY(platform::enumerate_monitors(c));
  if (const auto* index = std::get_if<MonitorIndex>(&display)) {
    // parse_monitor_id() refuses 0 too; the check here keeps `value - 1` below from reaching
    // before the first monitor. With two monitors, index 2 picks monitors[1] and index 3 is an
    // error.
    if (index->value == 0) return std::unexpected(Error::whatever("--monitor index must be >= 1"));
    if (index->value > monitors.size())
      return std::unexpected(
          Error::whatever(fmt::format("no monitor with index {} (found {} monitor(s); try `tessaly --list-monitors`)",
                                      index->value, monitors.size())));
    return Display::monitor(monitors[index->value - 1].handle);
  }
  const auto& name = std::get<MonitorDeviceName>(display).value;
  // The first match in enumeration order wins. Case is ignored for ASCII letters only.
  for (const auto& m : monitors)
    if (ascii_equal_ignoring_case(m.device_name, name)) return Display::monitor(m.handle);
  return std::unexpected(Error::whatever(
      fmt::format("no monitor with device name {} (try `tessaly --list-monitors`)", app::quoted(name))));
}

}  // namespace

void tell_unapplied_startup_command(core::Runtime& runtime, const std::string& text, bool on_the_desktop) {
  // Callers pass whether the user would otherwise see nothing, which spares each of them the test.
  // `text` is copied into the task, which can outlive this call.
  if (!on_the_desktop) return;
  // Off the calling thread: the service may be started on demand, and the loop must not wait for it.
  (void)runtime.spawn_blocking([text] {
    constexpr std::string_view kLogTarget = kCliLogTarget;
    if (auto shown = shell::show_desktop_notification("Tessaly cannot carry out the command line", text); !shown)
      TESSALY_WARN("{}", error_chain_text(shown.error()));
  });
}

// A missing window and a failed visibility query both count as hidden, so the caller then sends
// the notification.
bool main_window_shows(const shell::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  auto visible = window->is_visible();
  return visible && *visible;
}

Result<void> apply_startup_command(const shell::AppHandle& app, const StartupCommand& command) {
  // Exit comes before the display: a command that holds both starts no instance.
  if (command.exit) {
    TESSALY_INFO_TO(kCliLogTarget, "CLI: --exit received, shutting down");
    app.exit(0);
    return {};
  }
  // A command with `background` alone ends here as a success with nothing done.
  if (!command.display) return {};
  // Resolved before the lock is taken, so the queries to the X server do not hold up other users
  // of the record.
  const Display display = TESSALY_TRY(resolve_display(*command.display));

  auto state = app_state(app).value_or(nullptr);
  if (!state) return std::unexpected(Error::whatever("The app state is not set yet"));
  // Held to the end of the function, so no other holder can start an instance between the two
  // checks and the store below.
  auto locked = state->record->lock();
  if (locked->instances_state.instance_creation) {
    TESSALY_WARN_TO(kCliLogTarget, "CLI: instance creation already in progress; ignoring --monitor/--window");
    return {};
  }
  if (locked->instances_state.instance) {
    TESSALY_WARN_TO(kCliLogTarget, "CLI: an instance is already running; ignoring --monitor/--window");
    return {};
  }
  const double factor = shell::ui_text_scale_factor(app);
  const auto& services = *state->services;
  // A failure returns before the record's instance is set, so a later command can try again.
  auto instance = TESSALY_TRY(services.create_instance(app, locked->persistent_state, factor, display));
  {
    // The block ends the sync guard, and with it this change to the instances state, before the
    // download start below receives the whole record.
    InstancesStateSyncGuard guard(app, locked->instances_state);
    guard->instance = std::move(instance);
  }
  services.start_ml_model_bytes_download(*locked, app);
  return {};
}

Result<void> raise_main_window(const shell::Window& window) {
  TESSALY_TRY(window.unminimize());
  TESSALY_TRY(window.show());
  // Presenting with the server's time is what raises it to the foreground here.
  TESSALY_TRY(window.set_focus());
  return {};
}

// Each early return is an answer to the second start: exit code 2 for a rejected display value, 1
// for a command that could not be applied, the default answer otherwise. Only the paths that set
// `raise` reach the window code at the end.
shell::SecondStartAnswer single_instance_callback(core::Runtime& runtime, const shell::AppHandle& app,
                                                  shell::SecondStart start) {
  std::string argv_text = "[";
  for (std::size_t i = 0; i < start.argv.size(); ++i) {
    if (i > 0) argv_text += ", ";
    argv_text += app::quoted(start.argv[i]);
  }
  argv_text += "]";
  {
    constexpr std::string_view kLogTarget = "tessaly_lib";
    TESSALY_INFO("Another app instance tried to start with argv {} (cwd {})", argv_text, start.cwd.string());
  }
  bool raise = false;
  auto args = parse_args(start.argv);
  // parse_args() reports help and version as a ParseStop too, so those also land here and raise
  // the window.
  if (!args) {
    TESSALY_WARN_TO(kCliLogTarget, "Forwarded argv from secondary instance failed to parse: {}", args.error().text);
    // Arguments that cannot be read still bring the window up, and the second start gets the
    // default answer.
    raise = true;
  } else if (args->list_monitors || args->list_windows) {
    // Tested before the other options, so `--list-monitors --exit` does not end the running copy.
    return {};
  } else {
    std::optional<StartupDisplay> display;
    // The parser lets `--monitor` and `--window` exclude each other, so at most one branch has a
    // value to read.
    if (args->monitor) {
      auto parsed = parse_monitor_id(*args->monitor);
      if (!parsed) {
        TESSALY_WARN_TO(kCliLogTarget, "Forwarded --monitor rejected: {}", parsed.error());
        return {.exit_code = 2, .error = fmt::format("error: {}", parsed.error())};
      }
      display = std::move(*parsed);
    } else if (args->window) {
      auto parsed = parse_window_id(*args->window);
      if (!parsed) {
        TESSALY_WARN_TO(kCliLogTarget, "Forwarded --window rejected: {}", parsed.error());
        return {.exit_code = 2, .error = fmt::format("error: {}", parsed.error())};
      }
      display = std::move(*parsed);
    }
    const StartupCommand command{std::move(display), args->background, args->exit};
    // `--background` alone goes to apply_startup_command(), which does nothing, and so leaves the
    // window as it is. `--no-update-check` alone is no command and raises the window, as a plain
    // second start does.
    if (command.display || command.background || command.exit) {
      if (auto applied = apply_startup_command(app, command); !applied) {
        TESSALY_ERROR_TO(kCliLogTarget, "Failed to dispatch forwarded CLI command: {}", applied.error().display_text());
        const std::string text = error_chain_text(applied.error());
        tell_unapplied_startup_command(runtime, text, !main_window_shows(app));
        return {.exit_code = 1, .error = fmt::format("error: {}", text)};
      }
      return {};
    }
    raise = true;
  }
  if (!raise) return {};
  constexpr std::string_view kLogTarget = "tessaly_lib";
  TESSALY_INFO("Forwarded argv had no CLI verbs; unminimizing and focusing main window");
  auto window = app.get_window("main");
  if (!window) return {};
  // A failure to raise is only logged; the second start still gets the default answer.
  if (auto raised = raise_main_window(*window); !raised)
    TESSALY_ERROR("{}", render_error_report(framework_error(std::move(raised).error())));
  return {};
}

}  // namespace tessaly::app
