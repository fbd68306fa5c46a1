// Reading a large state file (the default state with hundreds of selections, each holding every per-kind
// configuration with every decoration) against a plain scan of the same bytes, as ratios from one run:
// every iteration scans the buffer once and reads the state from it once, timed apart. The counter
// "ratio" is read time over scan time.
//
//   cmake --build <build dir> --target msgpack_read_bench && <build dir>/bench/msgpack_read_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "benchmark_main.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "state/default_state.hpp"
#include "state/state_read_support.hpp"
#include "state/state_reader.hpp"

namespace tessaly::state {
namespace {

using namespace tessaly::config;

std::vector<std::uint8_t> state_bytes(std::size_t selection_count) {
  const auto defaults = default_persistent_state();
  if (!defaults) return {};
  const DefaultConfigs& d = *defaults;
  PersistentState state = persistent_state_from_defaults(d);
  for (std::size_t i = 0; i < selection_count; ++i) {
    CensorSelection s = testing::selection_with_every_config(d);
    s.id = static_cast<std::uint32_t>(i);
    s.name = "Layer " + std::to_string(i);
    s.censor_kind = CensorKind::Blur;
    for (std::uint8_t kind = 0; kind < 26; ++kind)
      s.content_kinds.emplace(static_cast<ContentKind>(kind), kind % 2 == 0);
    state.censor_config.censor_selections.push_back(std::move(s));
  }
  codec::msgpack::Writer writer(codec::msgpack::RecordForm::Array);
  if (!codec::msgpack::write_persistent_state_msgpack(writer, state)) return {};
  return std::move(writer).take_bytes();
}

using Clock = std::chrono::steady_clock;

void BM_ReadStateAgainstScan(benchmark::State& bench) {
  const std::vector<std::uint8_t> bytes = state_bytes(static_cast<std::size_t>(bench.range(0)));
  if (bytes.empty() || !decode_persistent_state(bytes)) {
    bench.SkipWithError("the state does not encode or read");
    return;
  }
  Clock::duration scan_time{}, read_time{};
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    std::uint64_t sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    benchmark::DoNotOptimize(sum);
    const auto t1 = Clock::now();
    auto state = decode_persistent_state(bytes);
    benchmark::DoNotOptimize(state);
    const auto t2 = Clock::now();
    scan_time += t1 - t0;
    read_time += t2 - t1;
    bench.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const auto n = static_cast<double>(bench.iterations());
  const double scan_us = std::chrono::duration<double, std::micro>(scan_time).count() / n;
  const double read_us = std::chrono::duration<double, std::micro>(read_time).count() / n;
  bench.counters["bytes"] = static_cast<double>(bytes.size());
  bench.counters["scan_us"] = scan_us;
  bench.counters["read_us"] = read_us;
  bench.counters["ratio"] = read_us / scan_us;
}
BENCHMARK(BM_ReadStateAgainstScan)
    ->ArgName("selections")
    ->Arg(300)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::state

TESSALY_BENCHMARK_MAIN();
