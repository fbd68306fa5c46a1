// Shared by the censor benches: a 1920 × 1080 frame and the loop that times a piece of work against a plain
// copy of that frame in the same iteration, so the machine's load weighs on both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "canvas/image.hpp"

namespace tessaly::bench {

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
// (W + H) / 2 / 1024: sizes of the censor settings are given for a 1024-pixel frame.
constexpr float kScale = (kWidth + kHeight) * 0.5f / 1024.0f;

inline canvas::Image make_frame() {
  std::vector<canvas::Pixel> px(static_cast<std::size_t>(kWidth) * kHeight);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Smooth gradients with some grain, like a screen.
    state = state * 1664525u + 1013904223u;
    const auto x = static_cast<std::uint32_t>(i % kWidth), y = static_cast<std::uint32_t>(i / kWidth);
    px[i] = canvas::make_pixel(255, static_cast<std::uint8_t>(x / 8 + (state >> 29)), static_cast<std::uint8_t>(y / 5),
                               static_cast<std::uint8_t>((x + y) / 12));
  }
  return canvas::Image::from_pixels(kWidth, kHeight, std::move(px));
}

inline const canvas::Image& frame() {
  static const canvas::Image image = make_frame();
  return image;
}

// Each iteration copies `frame` once, then runs `prepare` (untimed) and `work` (timed apart from the copy).
// Counters: "copy_ms", `work_counter` (ms per iteration) and "ratio", work time over copy time.
template <class Prepare, class Work>
void time_against_copy(benchmark::State& state, const canvas::Image& frame, const std::string& work_counter,
                       Prepare&& prepare, Work&& work) {
  using Clock = std::chrono::steady_clock;
  std::vector<canvas::Pixel> copy(frame.pixels().size());
  Clock::duration copy_time{}, work_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), frame.pixels().data(), copy.size() * sizeof(canvas::Pixel));
    benchmark::DoNotOptimize(copy.data());
    const auto t1 = Clock::now();
    prepare();
    const auto t2 = Clock::now();
    work();
    const auto t3 = Clock::now();
    copy_time += t1 - t0;
    work_time += t3 - t2;
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  const auto n = static_cast<double>(state.iterations());
  const double copy_ms = std::chrono::duration<double, std::milli>(copy_time).count() / n;
  const double work_ms = std::chrono::duration<double, std::milli>(work_time).count() / n;
  state.counters["copy_ms"] = copy_ms;
  state.counters[work_counter] = work_ms;
  state.counters["ratio"] = work_ms / copy_ms;
}

template <class Work>
void time_against_copy(benchmark::State& state, const canvas::Image& frame, const std::string& work_counter,
                       Work&& work) {
  time_against_copy(
      state, frame, work_counter, [] {}, std::forward<Work>(work));
}

}  // namespace tessaly::bench
