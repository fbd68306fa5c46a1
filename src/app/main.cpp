#include <csignal>
#include <cstdio>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/version.hpp"
#include "core/panic.hpp"

int main(int argc, char** argv) {
  tessaly::set_current_thread_name("main");
  // A vanished X server or a closed peer must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tessaly::install_panic_hook();

  CLI::App cli{"Tessaly censors the screen in real time.", "tessaly"};
  cli.set_version_flag("-V,--version", fmt::format("tessaly {}", tessaly::app::kVersion));
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }

  // A panic on the main path ends the program with 101, after the hook has logged it.
  auto outcome = tessaly::catch_panic([] {
    std::fputs("Tessaly has no window yet; see --help.\n", stdout);
    return 0;
  });
  return outcome ? *outcome : 101;
}
