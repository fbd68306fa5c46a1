// Full-frame (1920 × 1080) censor effects over the canvas layer against a plain copy of the frame, as ratios
// from one run: every iteration copies the frame once and draws the effect once, timed apart, so the
// machine's load weighs on both alike. The counter "ratio" is effect time over copy time.
//
//   cmake --build <build dir> --target canvas_effects_bench && <build dir>/bench/canvas_effects_bench

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "canvas/paint.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/surface.hpp"
#include "censoring/effects/effects.hpp"

namespace tessaly::censoring::effects {
namespace {

using namespace canvas;

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;
// (W + H) / 2 / 1024: sizes of the censor settings are given for a 1024-pixel frame.
constexpr float kScale = (kWidth + kHeight) * 0.5f / 1024.0f;

Image make_frame() {
  std::vector<Pixel> px(static_cast<std::size_t>(kWidth) * kHeight);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < px.size(); ++i) {
    // Smooth gradients with some grain, like a screen.
    state = state * 1664525u + 1013904223u;
    const auto x = static_cast<std::uint32_t>(i % kWidth), y = static_cast<std::uint32_t>(i / kWidth);
    px[i] = make_pixel(255, static_cast<std::uint8_t>(x / 8 + (state >> 29)), static_cast<std::uint8_t>(y / 5),
                       static_cast<std::uint8_t>((x + y) / 12));
  }
  return Image::from_pixels(kWidth, kHeight, std::move(px));
}

const Image& frame() {
  static const Image image = make_frame();
  return image;
}

using Clock = std::chrono::steady_clock;

template <class Draw>
void run_against_copy(benchmark::State& state, Draw draw) {
  auto surface = Surface::make(kWidth, kHeight);
  std::vector<Pixel> copy(static_cast<std::size_t>(kWidth) * kHeight);
  Clock::duration copy_time{}, effect_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(copy.data(), frame().pixels().data(), copy.size() * sizeof(Pixel));
    benchmark::DoNotOptimize(copy.data());
    const auto t1 = Clock::now();
    draw(surface->canvas());
    benchmark::DoNotOptimize(surface->pixel(kWidth / 2, kHeight / 2));
    const auto t2 = Clock::now();
    copy_time += t1 - t0;
    effect_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const auto n = static_cast<double>(state.iterations());
  const double copy_ms = std::chrono::duration<double, std::milli>(copy_time).count() / n;
  const double effect_ms = std::chrono::duration<double, std::milli>(effect_time).count() / n;
  state.counters["copy_ms"] = copy_ms;
  state.counters["effect_ms"] = effect_ms;
  state.counters["ratio"] = effect_ms / copy_ms;
}

Shader frame_shader() { return *Shader::image(frame(), TileMode::Clamp, TileMode::Clamp, FilterMode::Linear); }

void draw_effect(Canvas& canvas, const RuntimeEffect& effect, const UniformBlock& uniforms) {
  const std::array<Shader, 1> children = {frame_shader()};
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.shader = effect.make_shader(uniforms.bytes(), children).value();
  canvas.draw_paint(p);
}

UniformBlock cell_uniforms(bool accurate) {
  UniformBlock u;
  u.add_float(20 * kScale).add_float(0).add_float(0).add_half4(0, 0, 0, 1).add_int(accurate ? 1 : 0).add_int(0);
  return u;
}

// The gaussian blur censor over the whole frame: default sigma 20 at this frame's scale.
void BM_GaussianBlurFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    Paint p;
    p.blend_mode = BlendMode::Src;
    p.image_filter = ImageFilter::blur(20 * kScale, 20 * kScale, TileMode::Repeat);
    c.draw_image(frame(), 0, 0, FilterMode::Nearest, &p);
  });
}
BENCHMARK(BM_GaussianBlurFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MosaicFrame(benchmark::State& state) {
  const bool accurate = state.range(0) != 0;
  run_against_copy(state, [&](Canvas& c) { draw_effect(c, mosaic_pixel_effect(), cell_uniforms(accurate)); });
}
BENCHMARK(BM_MosaicFrame)->ArgName("accurate")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HexagonFrame(benchmark::State& state) {
  const bool accurate = state.range(0) != 0;
  run_against_copy(state, [&](Canvas& c) { draw_effect(c, hexagon_pixel_effect(), cell_uniforms(accurate)); });
}
BENCHMARK(BM_HexagonFrame)->ArgName("accurate")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DiffusionBlurFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    draw_effect(c, diffusion_blur_effect(), UniformBlock().add_float(20 * kScale).add_int(0));
  });
}
BENCHMARK(BM_DiffusionBlurFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NoiseFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    draw_effect(c, noise_effect(), UniformBlock().add_float(0.37f).add_float(0.8f).add_int(0));
  });
}
BENCHMARK(BM_NoiseFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SobelFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) { draw_effect(c, sobel_effect(), UniformBlock().add_int(0)); });
}
BENCHMARK(BM_SobelFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EdgeThresholdFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) { draw_effect(c, edge_threshold_effect(), UniformBlock().add_float(1.0f)); });
}
BENCHMARK(BM_EdgeThresholdFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

// The glitch censor's channel blend of the frame over itself.
void BM_ChannelBlendFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    Paint p;
    p.blender = *green_channel_blend_effect().make_blender(UniformBlock().add_float(1.0f).bytes());
    c.draw_image(frame(), 3, 0, FilterMode::Nearest, &p);
  });
}
BENCHMARK(BM_ChannelBlendFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::censoring::effects

BENCHMARK_MAIN();
