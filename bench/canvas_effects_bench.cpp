// Full-frame (1920 × 1080) censor effects over the canvas layer against a plain copy of the frame, as ratios
// from one run: every iteration copies the frame once and draws the effect once, timed apart, so the
// machine's load weighs on both alike. The counter "ratio" is effect time over copy time. Each effect runs
// twice: on all cores (pinned:0) and with the thread pinned to one core and the draw kept on it (pinned:1).
//
//   cmake --build <build dir> --target canvas_effects_bench && <build dir>/bench/canvas_effects_bench

#include <benchmark/benchmark.h>

#include <sched.h>

#include <array>

#include <tbb/task_arena.h>

#include "benchmark_main.hpp"
#include "canvas/paint.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/surface.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/pixel.hpp"
#include "frame_copy_baseline.hpp"
#include "state/default_state.hpp"

namespace tessaly::censoring::effects {
namespace {

using namespace canvas;

using bench::frame;
using bench::kHeight;
using bench::kScale;
using bench::kWidth;

// Runs `body` as it is, or with this thread pinned to the core it is on and the draw's parallel loops
// kept on this thread.
template <class Body>
void on_cores(benchmark::State& state, bool pinned, Body body) {
  if (!pinned) {
    body();
    return;
  }
  cpu_set_t before;
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = sched_getcpu();
  if (cpu < 0 || sched_getaffinity(0, sizeof before, &before) != 0) {
    state.SkipWithError("the core of this thread is not known");
    return;
  }
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    state.SkipWithError("this thread cannot be pinned");
    return;
  }
  tbb::task_arena arena(1);
  arena.execute(body);
  sched_setaffinity(0, sizeof before, &before);
}

// `pinned_arg`: the index of the argument that is 0 for all cores, 1 for one pinned core.
template <class Draw>
void run_against_copy(benchmark::State& state, Draw draw, int pinned_arg = 0) {
  on_cores(state, state.range(pinned_arg) != 0, [&] {
    auto surface = Surface::make(kWidth, kHeight);
    bench::time_against_copy(state, frame(), "effect_ms", [&] {
      draw(surface->canvas());
      benchmark::DoNotOptimize(surface->pixel(kWidth / 2, kHeight / 2));
    });
  });
}

Shader frame_shader() { return *Shader::image(frame(), TileMode::Clamp, TileMode::Clamp, FilterMode::Linear); }

template <class Uniforms>
void draw_effect(Canvas& canvas, const ShaderEffect<Uniforms>& effect, const Uniforms& uniforms) {
  const std::array<Shader, 1> children = {frame_shader()};
  Paint p;
  p.blend_mode = BlendMode::Src;
  p.shader = effect.make_shader(uniforms, children).value();
  canvas.draw_paint(p);
}

// `program_default`: the cells the pixel censor draws with the program's default configuration at this
// frame's scale (a mosaic cell of 29 pixels at 1080p, a hexagon's side of 18); else cells of side 20 at
// this scale, for both.
CellUniforms cell_uniforms(bool accurate, bool program_default, bool hexagon) {
  if (program_default) {
    static const config::DefaultConfigs d = *state::default_persistent_state_for("/opt/tessaly/tessaly");
    config::PixelCensorEffectConfig config = d.pixel_censor_effect_config;
    config.sampling_mode = accurate ? config::PixelSamplingMode::Accurate : config::PixelSamplingMode::Quick;
    return pixel_uniforms(config, kScale, kScale, hexagon);
  }
  return {.pixel_size = 20 * kScale,
          .color_precision = 0,
          .grid_width = 0,
          .grid_color = {0, 0, 0, 1},
          .accurate_sampling = accurate,
          .grayscale = false};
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
BENCHMARK(BM_GaussianBlurFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ten soft-edged ovals in a colour (a censor's feathered cover, a shadow): their coverage blurred at full
// size (sigma 4 at this scale) or at a reduced one (sigma 40). Each draw moves them a little, so that no
// coverage is kept from the draw before.
void BM_FeatheredAreasFrame(benchmark::State& state) {
  const float sigma = static_cast<float>(state.range(0)) * kScale;
  std::int32_t moved = 0;
  run_against_copy(
      state,
      [&](Canvas& c) {
        Path areas;
        const float dx = static_cast<float>(moved++ % 800) / 100.0f;
        for (int i = 0; i < 10; ++i) {
          const float x = dx + static_cast<float>(i % 5) * kWidth / 5.0f,
                      y = static_cast<float>(i / 5) * kHeight / 2.0f;
          areas.add_oval({x + 40, y + 40, x + kWidth / 5.0f - 40, y + kHeight / 2.0f - 40});
        }
        Paint p;
        p.anti_alias = true;
        p.color = {0.1f, 0.2f, 0.3f, 1.0f};
        p.mask_filter = MaskFilter::blur(sigma);
        c.draw_path(areas, p);
      },
      1);
}
BENCHMARK(BM_FeatheredAreasFrame)
    ->ArgNames({"sigma", "pinned"})
    ->ArgsProduct({{4, 40}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_MosaicFrame(benchmark::State& state) {
  const bool accurate = state.range(0) != 0;
  const CellUniforms uniforms = cell_uniforms(accurate, state.range(1) != 0, false);
  run_against_copy(
      state, [&](Canvas& c) { draw_effect(c, mosaic_pixel_effect(), uniforms); }, 2);
}
BENCHMARK(BM_MosaicFrame)
    ->ArgNames({"accurate", "default_size", "pinned"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_HexagonFrame(benchmark::State& state) {
  const bool accurate = state.range(0) != 0;
  const CellUniforms uniforms = cell_uniforms(accurate, state.range(1) != 0, true);
  run_against_copy(
      state, [&](Canvas& c) { draw_effect(c, hexagon_pixel_effect(), uniforms); }, 2);
}
BENCHMARK(BM_HexagonFrame)
    ->ArgNames({"accurate", "default_size", "pinned"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DiffusionBlurFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    draw_effect(c, diffusion_blur_effect(), DiffusionBlurUniforms{.sigma = 20 * kScale, .grayscale = false});
  });
}
BENCHMARK(BM_DiffusionBlurFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NoiseFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    draw_effect(c, noise_effect(), NoiseUniforms{.seed = 0.37f, .amount = 0.8f, .monochromatic = false});
  });
}
BENCHMARK(BM_NoiseFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SobelFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) { draw_effect(c, sobel_effect(), SobelUniforms{.inverted_color = false}); });
}
BENCHMARK(BM_SobelFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EdgeThresholdFrame(benchmark::State& state) {
  run_against_copy(
      state, [](Canvas& c) { draw_effect(c, edge_threshold_effect(), EdgeThresholdUniforms{.threshold = 1.0f}); });
}
BENCHMARK(BM_EdgeThresholdFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The glitch censor's channel blend of the frame over itself.
void BM_ChannelBlendFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    Paint p;
    p.blender = green_channel_blend_effect().make_blender({.intensity = 1.0f});
    c.draw_image(frame(), 3, 0, FilterMode::Nearest, &p);
  });
}
BENCHMARK(BM_ChannelBlendFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bar censor's erase: the frame drawn back through its rectangle at half alpha with Src, as a picture
// shader.
void BM_ImageShaderBarFrame(benchmark::State& state) {
  run_against_copy(state, [](Canvas& c) {
    Paint p;
    p.color = {0, 0, 0, 0.5f};
    p.blend_mode = BlendMode::Src;
    p.shader = frame_shader();
    c.draw_rect(Rect::from_xywh(0, 0, kWidth, kHeight), p);
  });
}
BENCHMARK(BM_ImageShaderBarFrame)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::censoring::effects

TESSALY_BENCHMARK_MAIN();
