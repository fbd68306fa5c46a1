// The exhaustive line-area search against a plain copy of a 1920 × 1080 frame, as ratios from one run
// (the counter "ratio" is search time over copy time). Groups of one content kind are scattered so that
// no three lie on a line, the search's worst case. The budget is two frame copies; kinds with more
// groups than the bound skip the search (the "20 groups" case).
//
//   cmake --build <build dir> --target canvas_line_areas_bench && <build dir>/bench/canvas_line_areas_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "benchmark_main.hpp"
#include "censoring/line_areas.hpp"

namespace tessaly::censoring {
namespace {

constexpr std::size_t kFramePixels = 1920u * 1080u;
using Clock = std::chrono::steady_clock;

std::vector<DetectionGroup> scattered_groups(std::size_t n) {
  std::vector<DetectionGroup> groups;
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float x = 100.0f + static_cast<float>(state % 1700);
    state = state * 1664525u + 1013904223u;
    const float y = 80.0f + static_cast<float>(state % 900);
    Detection d;
    d.id = static_cast<std::uint32_t>(i);
    d.box = {x - 30, y - 40, x + 30, y + 40};
    groups.push_back({{d}, d.box});
  }
  return groups;
}

void search_against_copy(benchmark::State& state, std::size_t groups, std::size_t bound) {
  const auto input = scattered_groups(groups);
  std::vector<std::uint32_t> src(kFramePixels, 0x80402010u), dst(kFramePixels);
  Clock::duration copy_time{}, search_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(dst.data(), src.data(), kFramePixels * 4);
    benchmark::DoNotOptimize(dst.data());
    const auto t1 = Clock::now();
    auto areas = build_line_areas(input, 1.0f, 0, false, 0, 1.46f, 1920, 1080, bound);
    benchmark::DoNotOptimize(areas.data());
    const auto t2 = Clock::now();
    copy_time += t1 - t0;
    search_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_ms"] = std::chrono::duration<double, std::milli>(copy_time).count() / n;
  state.counters["search_ms"] = std::chrono::duration<double, std::milli>(search_time).count() / n;
  state.counters["ratio"] = static_cast<double>(search_time.count()) / static_cast<double>(copy_time.count());
}

// The full search, for growing group counts.
void BM_LineSearchUnbounded(benchmark::State& state) {
  search_against_copy(state, static_cast<std::size_t>(state.range(0)), std::numeric_limits<std::size_t>::max());
}
BENCHMARK(BM_LineSearchUnbounded)->ArgName("groups")->DenseRange(3, 12)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the renderer runs: the search up to the bound, a bar per group beyond it.
void BM_LineSearchBounded(benchmark::State& state) {
  search_against_copy(state, static_cast<std::size_t>(state.range(0)), kMaxLineSearchGroups);
}
BENCHMARK(BM_LineSearchBounded)
    ->ArgName("groups")
    ->Arg(5)
    ->Arg(8)
    ->Arg(9)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::censoring

TESSALY_BENCHMARK_MAIN();
