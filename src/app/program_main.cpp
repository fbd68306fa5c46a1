#include "app/program_main.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/run_app.hpp"
#include "core/panic.hpp"
#include "platform/x11.hpp"

namespace tessaly::app {

namespace {

// A listing over a connection of its own; a display that cannot be opened is the listing's failure.
int print_list(bool monitors) {
  auto c = platform::Connection::open();
  if (!c) {
    const auto* platform = c.error().source_as<PlatformError>();
    fmt::print(stderr, "Failed to enumerate {}: {}\n", monitors ? "monitors" : "windows",
               platform ? platform->display_text() : error_chain_text(c.error()));
    return 2;
  }
  return monitors ? print_monitor_list(*c, stdout, stderr) : print_window_list(*c, stdout, stderr);
}

}  // namespace

int program_main(int argc, char** argv, AppServices services) {
  set_current_thread_name("main");
  // A vanished X server or a closed peer must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments(argv, argv + argc);
  auto args = parse_args(arguments);
  if (!args) {
    std::fputs(args.error().text.c_str(), args.error().exit_code == 0 ? stdout : stderr);
    return args.error().exit_code;
  }
  if (args->list_monitors) return print_list(true);
  if (args->list_windows) return print_list(false);

  auto display = startup_display_of(*args);
  if (!display) {
    fmt::print(stderr, "error: {}\n", display.error());
    return 2;
  }
  services.startup_command =
      StartupCommand{.display = std::move(*display), .background = args->background, .exit = args->exit};
  services.no_update_check_option = args->no_update_check;
  return run_app_exit_code(arguments, std::move(services));
}

}  // namespace tessaly::app
