// Every censor painter of the full-area and glitch kinds over a 1920 × 1080 frame with ten areas of
// 150 × 150 pixels, against a plain copy of the frame, as ratios from one run: every iteration copies the
// frame once and paints the censor once, timed apart, so the machine's load weighs on both alike. The
// counter "ratio" is painting time over copy time. Each painter runs in four motions (still, moving areas,
// a video under still areas, both: see bench::Motion).
//
//   cmake --build <build dir> --target censor_effect_painters_bench && <build dir>/bench/censor_effect_painters_bench

#include <benchmark/benchmark.h>

#include <vector>

#include "benchmark_main.hpp"
#include "canvas/path.hpp"
#include "canvas/surface.hpp"
#include "censoring/bar_sobel.hpp"
#include "censoring/blur_noise.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/glitch.hpp"
#include "censoring/pixel.hpp"
#include "censoring/triangle.hpp"
#include "core/rng.hpp"
#include "frame_copy_baseline.hpp"

namespace tessaly::censoring {
namespace {

using namespace canvas;

using bench::frame;
using bench::kHeight;
using bench::kScale;
using bench::kWidth;

// Ten areas spread over the frame, in two rows.
std::vector<Rect> areas() {
  std::vector<Rect> out;
  for (int i = 0; i < 10; ++i) {
    const float x = 80.0f + static_cast<float>(i % 5) * 360.0f, y = 200.0f + static_cast<float>(i / 5) * 450.0f;
    out.push_back(Rect::from_xywh(x, y, 150, 150));
  }
  return out;
}

// How the triangle's kept meshes (this thread) and the mosaic's band caches (every thread) fared in the
// benches' memory, counts since the program began.
void count_kept(benchmark::State& state) {
  const canvas::KeptMemory::Use kept(&bench::bench_memory());
  const CacheCounts meshes = mesh_cache_counts(), bands = effects::band_cache_counts();
  state.counters["mesh_hits"] = static_cast<double>(meshes.hits);
  state.counters["mesh_evictions"] = static_cast<double>(meshes.evictions);
  state.counters["band_hits"] = static_cast<double>(bands.hits);
  state.counters["band_evictions"] = static_cast<double>(bands.evictions);
}

template <class Paint>
void run_against_copy(benchmark::State& state, bench::Motion motion, Paint paint_censor) {
  auto surface = Surface::make(kWidth, kHeight);
  bench::Scene scene(motion);
  Path outline;
  Rect bounds;
  std::vector<Rect> placed;
  const auto next = [&] {
    scene.next();
    surface->canvas().draw_image(scene.image(), 0, 0);
    outline = Path();
    placed.clear();
    for (const Rect& r : areas()) placed.push_back(scene.place(r, static_cast<std::uint32_t>(placed.size())));
    bounds = placed.front();
    for (const Rect& r : placed) {
      outline.add_rect(r);
      bounds = bounds.join(r);
    }
  };
  canvas::Paint paint;
  core::SeededRng rng(7);
  bench::time_against_copy(state, frame(), "paint_ms", next, [&] {
    paint.reset();
    paint.anti_alias = true;
    const EffectStep step{surface->canvas(), scene.image(), paint,  config::CensorSelectionMode::Regular,
                          &outline,          bounds,        kScale, 0};
    if (!paint_censor(step, placed, rng)) state.SkipWithError("painting failed");
    benchmark::DoNotOptimize(surface->pixel(kWidth / 2, kHeight / 2));
  });
  count_kept(state);
}

// One benchmark per painter in each motion; the body returns whether painting succeeded.
#define TESSALY_PAINTER_BENCH(name, ...)                                                                           \
  void name(benchmark::State& state, bench::Motion motion) {                                                       \
    run_against_copy(                                                                                              \
        state,                                                                                                     \
        motion, [&](const EffectStep& step, const std::vector<Rect>& placed, core::Rng& rng) -> bool __VA_ARGS__); \
  }                                                                                                                \
  TESSALY_MOTION_BENCH(name)

TESSALY_PAINTER_BENCH(BM_BarPaintOpaque, {
  (void)rng;
  (void)placed;
  return paint_bar_step({config::BarCensorEffectType::Paint, config::Color(0xFF000000), 1}, step).has_value();
});
TESSALY_PAINTER_BENCH(BM_BarPaintTranslucent, {
  (void)rng;
  (void)placed;
  return paint_bar_step({config::BarCensorEffectType::Paint, config::Color(0x80000000), 1}, step).has_value();
});
TESSALY_PAINTER_BENCH(BM_BarErase, {
  (void)rng;
  (void)placed;
  return paint_bar_step({config::BarCensorEffectType::Erase, {}, 0.5f}, step).has_value();
});
TESSALY_PAINTER_BENCH(BM_Sobel, {
  (void)rng;
  (void)placed;
  return paint_sobel_step({false}, step).has_value();
});
TESSALY_PAINTER_BENCH(BM_BlurGaussian, {
  (void)rng;
  (void)placed;
  return paint_blur_step({config::BlurCensorEffectType::Gaussian, 20, false}, step).has_value();
});
TESSALY_PAINTER_BENCH(BM_BlurDiffusion, {
  (void)rng;
  (void)placed;
  return paint_blur_step({config::BlurCensorEffectType::Diffusion, 20, false}, step).has_value();
});
TESSALY_PAINTER_BENCH(BM_Noise, {
  (void)placed;
  return paint_noise_step({0.8f, false}, step, rng).has_value();
});

config::PixelCensorEffectConfig pixel(config::PixelCensorEffectType type, config::PixelColorMode mode) {
  config::PixelCensorEffectConfig c;
  c.type = type;
  c.size = 20;
  c.density = 1;
  c.channel_colors = 256;
  c.color_mode = mode;
  c.color = config::Color(0xFF000000);
  c.bg_color = config::Color(0x00FFFFFF);
  return c;
}

TESSALY_PAINTER_BENCH(BM_PixelMosaic, {
  (void)rng;
  (void)placed;
  return paint_pixel_step(pixel(config::PixelCensorEffectType::Mosaic, {}), step).has_value();
});
TESSALY_PAINTER_BENCH(BM_PixelHexagon, {
  (void)rng;
  (void)placed;
  return paint_pixel_step(pixel(config::PixelCensorEffectType::Hexagon, {}), step).has_value();
});
TESSALY_PAINTER_BENCH(BM_PixelHalftoneDerived, {
  (void)rng;
  (void)placed;
  return paint_pixel_step(pixel(config::PixelCensorEffectType::Halftone, config::PixelColorMode::Cmyk), step)
      .has_value();
});
TESSALY_PAINTER_BENCH(BM_PixelHalftoneFixed, {
  (void)rng;
  (void)placed;
  return paint_pixel_step(pixel(config::PixelCensorEffectType::Halftone, config::PixelColorMode::Simple), step)
      .has_value();
});

config::TriangleCensorEffectConfig triangle(float stroke_size) {
  config::TriangleCensorEffectConfig c;
  c.vertex_count = 1000;
  c.threshold = 40;
  c.accuracy = 0.5f;
  c.blur = 2;
  c.fill_color = config::AutomaticColor{1};
  c.stroke_color = config::Color(0xFF000000);
  c.stroke_size = stroke_size;
  return c;
}

TESSALY_PAINTER_BENCH(BM_Triangle, {
  (void)rng;
  (void)placed;
  return paint_triangle_step(triangle(1), step, std::nullopt).has_value();
});
// Without grid lines the triangles are plain fills.
TESSALY_PAINTER_BENCH(BM_TriangleNoStroke, {
  (void)rng;
  (void)placed;
  return paint_triangle_step(triangle(0), step, std::nullopt).has_value();
});

// With grid lines over areas that move by a pixel every frame (16 places in turn): nothing worked out for
// one frame (the mesh, the coverage of the triangles and lines) serves the next.
void BM_TriangleMoving(benchmark::State& state) {
  auto surface = Surface::make(kWidth, kHeight);
  surface->canvas().draw_image(bench::frame(), 0, 0);
  canvas::Paint paint;
  Path outline;
  Rect bounds;
  int frame_number = 0;
  const auto move = [&] {
    outline = Path();
    const float dx = static_cast<float>(frame_number++ % 16);
    bounds = areas()[0].offset(dx, 0);
    for (const Rect& r : areas()) {
      outline.add_rect(r.offset(dx, 0));
      bounds = bounds.join(r.offset(dx, 0));
    }
  };
  bench::time_against_copy(state, frame(), "paint_ms", move, [&] {
    paint.reset();
    paint.anti_alias = true;
    const EffectStep step{surface->canvas(), frame(), paint,  config::CensorSelectionMode::Regular,
                          &outline,          bounds,  kScale, 0};
    if (!paint_triangle_step(triangle(1), step, std::nullopt)) state.SkipWithError("painting failed");
    benchmark::DoNotOptimize(surface->pixel(kWidth / 2, kHeight / 2));
  });
  count_kept(state);
}
BENCHMARK(BM_TriangleMoving)->UseManualTime()->Unit(benchmark::kMillisecond);

std::vector<DetectionGroup> groups(const std::vector<Rect>& placed) {
  std::vector<DetectionGroup> out;
  for (const Rect& r : placed) out.push_back({{Detection{}}, r});
  return out;
}

TESSALY_PAINTER_BENCH(BM_GlitchChromatic, {
  config::GlitchCensorEffectConfig c;
  c.type = config::GlitchCensorEffectType::Chromatic;
  c.chromatic_horizontal_shift_intensity = 0.5f;
  c.chromatic_vertical_shift_intensity = 0.5f;
  c.chromatic_color_intensity = 0.5f;
  return paint_glitch(c, 1, groups(placed), config::CensorSelectionMode::Regular, step.canvas, step.image, step.paint,
                      rng)
      .has_value();
});
TESSALY_PAINTER_BENCH(BM_GlitchPanels, {
  config::GlitchCensorEffectConfig c;
  c.type = config::GlitchCensorEffectType::Panels;
  c.panels_amount = 5;
  c.panels_min_size = 0.8f;
  c.panels_max_size = 1.2f;
  c.panels_scatter = 0.2f;
  c.panels_split_chance = 0.3f;
  c.panels_border = true;
  c.panels_color.stops = {{config::Color(0xFF2040FF), 0}, {config::Color(0x8020FF40), 1}};
  return paint_glitch(c, 1, groups(placed), config::CensorSelectionMode::Regular, step.canvas, step.image, step.paint,
                      rng)
      .has_value();
});

}  // namespace
}  // namespace tessaly::censoring

TESSALY_BENCHMARK_MAIN();
