// The command line of the Google Benchmark drivers: the library's own reading (`--help` prints its usage and
// exits 0), but an argument it does not know exits 2, a usage error, as the hand-written drivers' do
// (BENCHMARK_MAIN exits 1, which a script cannot tell from a failed run).
#pragma once

#include <benchmark/benchmark.h>

#include <optional>

namespace tessaly::bench {

// The status to exit with when the driver must not run; none when every argument was the library's.
inline std::optional<int> read_benchmark_arguments(int& argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  return std::nullopt;
}

}  // namespace tessaly::bench

#define TESSALY_BENCHMARK_MAIN()                                                                \
  int main(int argc, char** argv) {                                                             \
    if (const auto stop = ::tessaly::bench::read_benchmark_arguments(argc, argv)) return *stop; \
    ::benchmark::RunSpecifiedBenchmarks();                                                      \
    ::benchmark::Shutdown();                                                                    \
    return 0;                                                                                   \
  }                                                                                             \
  static_assert(true, "the use ends with a semicolon")
