// Shared by the censor benches: a 1920 × 1080 frame and the loop that times a piece of work against a plain
// copy of that frame in the same iteration, so the machine's load weighs on both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/kept_memory.hpp"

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

// What the benches' draws keep from frame to frame, as a running instance keeps its own: one memory for the
// program, bound while each benchmark's frames are drawn.
inline canvas::KeptMemory& bench_memory() {
  static canvas::KeptMemory memory;
  return memory;
}

// Each iteration copies `frame` once, then runs `prepare` (untimed) and `work` (timed apart from the copy).
// Counters: "copy_ms", `work_counter` (ms per iteration) and "ratio", work time over copy time, each the
// median over the iterations, so that a frame the machine's load stalls weighs no more than any other.
template <class Prepare, class Work>
void time_against_copy(benchmark::State& state, const canvas::Image& frame, const std::string& work_counter,
                       Prepare&& prepare, Work&& work) {
  using Clock = std::chrono::steady_clock;
  const canvas::KeptMemory::Use kept(&bench_memory());
  std::vector<canvas::Pixel> copy(frame.pixels().size());
  std::vector<double> copy_ms, work_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), frame.pixels().data(), copy.size() * sizeof(canvas::Pixel));
    benchmark::DoNotOptimize(copy.data());
    const auto t1 = Clock::now();
    prepare();
    const auto t2 = Clock::now();
    work();
    const auto t3 = Clock::now();
    copy_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    work_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
  }
  const auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double copy_median = median(copy_ms), work_median = median(work_ms);
  state.counters["copy_ms"] = copy_median;
  state.counters[work_counter] = work_median;
  state.counters["ratio"] = work_median / copy_median;
}

template <class Work>
void time_against_copy(benchmark::State& state, const canvas::Image& frame, const std::string& work_counter,
                       Work&& work) {
  time_against_copy(
      state, frame, work_counter, [] {}, std::forward<Work>(work));
}

// What changes from frame to frame. Still: the same pixels under the same areas. Moving: each area drifts by
// a few pixels and changes its size every frame. Video: the pixels under still areas are new every frame
// (gradients and edges that move, and grain). Both: the two at once. Nothing repeats within a hundred
// frames, so no kept mesh, mask or draw serves one frame's work for the next.
enum class Motion { Still, Moving, Video, Both };

inline bool areas_move(Motion m) { return m == Motion::Moving || m == Motion::Both; }
inline bool content_changes(Motion m) { return m == Motion::Video || m == Motion::Both; }

// One frame of the generated video: two gradients sliding in different directions, a sweep of hard-edged
// diagonal bands, a disc that travels, and grain that differs in every frame.
inline canvas::Image video_frame(std::uint32_t number) {
  std::vector<canvas::Pixel> px(static_cast<std::size_t>(kWidth) * kHeight);
  const std::int32_t t = static_cast<std::int32_t>(number);
  const std::int32_t cx = 300 + (t * 37) % 1300, cy = 200 + (t * 23) % 700;
  std::uint32_t state = 2654435761u * (number + 1);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    canvas::Pixel* row = px.data() + static_cast<std::size_t>(y) * kWidth;
    for (std::int32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      const std::int32_t grain = static_cast<std::int32_t>(state >> 28);
      auto r = static_cast<std::uint8_t>((x + 5 * t) / 8 + grain);
      auto g = static_cast<std::uint8_t>((y - 3 * t) / 5);
      auto b = static_cast<std::uint8_t>((x + y + 11 * t) / 12);
      if (((x + 2 * y + 9 * t) / 90) % 3 == 0) {  // bands with sharp edges
        r = static_cast<std::uint8_t>(255 - r);
        g = static_cast<std::uint8_t>(g / 2);
      }
      const std::int32_t dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < 120 * 120) b = static_cast<std::uint8_t>(230 - grain);
      row[x] = canvas::make_pixel(255, r, g, b);
    }
  }
  return canvas::Image::from_pixels(kWidth, kHeight, std::move(px));
}

// The frames and areas of one bench run in a given motion.
class Scene {
 public:
  explicit Scene(Motion motion) : motion_(motion) {
    if (content_changes(motion)) video_ = video_frame(0);
  }

  // On to the next frame (untimed work: a new video frame is generated here).
  void next() {
    ++number_;
    if (content_changes(motion_)) video_ = video_frame(number_);
  }

  const canvas::Image& image() const { return content_changes(motion_) ? video_ : frame(); }

  // Area `index` as it stands in this frame: still, or shifted by up to ±5 pixels each way and up to ±6
  // pixels wider and higher, in steps that repeat only after a hundred frames.
  canvas::Rect place(const canvas::Rect& r, std::uint32_t index) const {
    if (!areas_move(motion_)) return r;
    const std::uint32_t k = number_ + 13 * index;
    const auto dx = static_cast<float>(static_cast<std::int32_t>((k * 7) % 11) - 5);
    const auto dy = static_cast<float>(static_cast<std::int32_t>((k * 3) % 11) - 5);
    const auto dw = static_cast<float>(static_cast<std::int32_t>((k * 5) % 13) - 6);
    const auto dh = static_cast<float>(static_cast<std::int32_t>((k * 4) % 13) - 6);
    return canvas::Rect::from_xywh(r.left + dx, r.top + dy, r.width() + dw, r.height() + dh);
  }

 private:
  Motion motion_;
  std::uint32_t number_ = 0;
  canvas::Image video_;
};

// Registers `run` four times, as "<name>/still", "/moving", "/video" and "/both", each over a fixed number
// of frames so that the untimed making of video frames stays short.
inline int register_motions(const char* name, void (*run)(benchmark::State&, Motion)) {
  constexpr std::pair<Motion, const char*> kMotions[] = {
      {Motion::Still, "still"}, {Motion::Moving, "moving"}, {Motion::Video, "video"}, {Motion::Both, "both"}};
  for (const auto& [motion, suffix] : kMotions) {
    benchmark::RegisterBenchmark((std::string(name) + "/" + suffix).c_str(),
                                 [run, m = motion](benchmark::State& state) { run(state, m); })
        ->UseManualTime()
        ->Iterations(40)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}

#define TESSALY_MOTION_BENCH(fn) \
  [[maybe_unused]] static const int fn##_motions = ::tessaly::bench::register_motions(#fn, fn)

}  // namespace tessaly::bench
