// The command line of the drivers that do not run under Google Benchmark: CLI11 reads it before anything
// runs, so `--help` prints the usage and a bad argument says why, and neither starts a round.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace tessaly::bench {

// Exit statuses of a driver's command line, as the Google Benchmark drivers here give them too.
inline constexpr int kUsageExit = 2;

// Parses `argv` into the options `cli` names. Returns the status to exit with when the driver must not run:
// 0 after `--help` (the usage on standard output), `kUsageExit` after a bad argument (why, on standard error).
inline std::optional<int> parse_driver_arguments(CLI::App& cli, int argc, char** argv) {
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : kUsageExit;
  }
  return std::nullopt;
}

}  // namespace tessaly::bench
