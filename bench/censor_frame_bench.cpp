// Whole frames through the censor pipeline: a 1920 × 1080 frame with 10 detections painted with the
// default configuration, with a heavy one (blur with shadow, wall of text and captions), with the heavy
// one's parts alone, and with settings far beyond the editors' ranges, each against a plain copy of the
// frame in the same run (the counter "ratio" is paint time over copy time). Each iteration paints onto a
// fresh copy of the frame, in four motions (still, moving areas, a video under still areas, both: see
// bench::Motion); the extreme settings only still.
//
//   cmake --build <build dir> --target censor_frame_bench && <build dir>/bench/censor_frame_bench

#include <benchmark/benchmark.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "benchmark_main.hpp"
#include "canvas/lru_cache.hpp"
#include "canvas/surface.hpp"
#include "censor_frames.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/paint_censors.hpp"
#include "censoring/triangle.hpp"
#include "core/rng.hpp"
#include "frame_copy_baseline.hpp"
#include "state/default_state.hpp"

namespace tessaly::censoring {
namespace {

using bench::kHeight;
using bench::kWidth;

// Loaded on the first call and kept for the whole process, so the parsing of the defaults never
// falls inside a timed paint. The builders below copy what they need from it and change the copy;
// since the object is const and shared, one case cannot alter the settings another starts from.
const config::DefaultConfigs& defaults() {
  static const config::DefaultConfigs d = *state::default_persistent_state_for("/opt/tessaly/tessaly");
  return d;
}

// The braces fill the members by position, so the order here must follow the declaration of
// RendererCensorConfig. Only the selections differ between cases; the per-kind defaults are the
// same everywhere.
RendererCensorConfig renderer_config(std::vector<config::CensorSelection> selections) {
  const config::CensorConfig& c = defaults().censor_config;
  return {std::move(selections),         c.default_bar_censor_config,      c.default_pixel_censor_config,
          c.default_blur_censor_config,  c.default_noise_censor_config,    c.default_triangle_censor_config,
          c.default_box_censor_config,   c.default_glitch_censor_config,   c.default_sticker_censor_config,
          c.default_sobel_censor_config, c.default_splatter_censor_config, c.default_random_censor_config};
}

// All flags start false, so {} means a bare blur and {.wall_of_text = true} adds that one
// decoration alone. Designated initialisers must name the members in this order.
struct Heavy {
  bool shadow = false;
  bool wall_of_text = false;
  bool caption = false;
};

// The default selection turned into a blur with the chosen decorations.
config::CensorSelection blur_selection(Heavy heavy) {
  // A copy of the first default selection, so what is not overwritten here stays as in the
  // defaults. at(0) throws if the defaults hold no selection.
  config::CensorSelection s = defaults().censor_config.censor_selections.at(0);
  s.censor_kind = config::CensorKind::Blur;
  config::BlurCensorConfig blur = defaults().blur_censor_config;
  if (heavy.shadow) {
    // The shadow gets its value first, because the next two lines write through it. Without the
    // flag, blur.shadow keeps whatever the default blur settings hold; the same goes for the two
    // decorations below.
    blur.shadow = defaults().censor_shadow_config;
    blur.shadow->size = 10;
    blur.shadow->blur = 10;
  }
  if (heavy.wall_of_text) blur.wall_of_text = defaults().censor_wall_of_text_config;
  if (heavy.caption) blur.caption = defaults().censor_caption_config;  // the pack "default"
  s.blur_censor_config = blur;
  return s;
}

// The name has to stay equal to the one the default caption settings ask for. Every case receives
// this pack, also those that show no captions, so the contexts differ only in their selections.
std::vector<config::CaptionPack> caption_packs() {
  config::CaptionPack pack;
  pack.name = "default";
  for (const char* text : {"Hidden", "Nothing to see here", "Censored for your peace of mind", "Not today", "Blocked"})
    pack.entries.emplace(text, config::CaptionEntry{text, {4}, 1.0f, {}});
  return {pack};
}

// Runs one case: builds a context, then hands time_against_copy one lambda that prepares the frame
// and one that paints it. Google Benchmark may call a case several times while it settles the
// iteration count; each call builds its own context, while the iterations within a call share one
// and can profit from what it keeps.
void paint_frames(benchmark::State& state, bench::Motion motion, std::vector<config::CensorSelection> selections) {
  // The fixed seed gives each case the same random sequence from the start, so differences between
  // runs do not come from other random choices.
  auto context =
      new_censoring_context(CensoringContextParts{.content_kind_labels = bench::censor_labels(),
                                                  .censor_config = renderer_config(std::move(selections)),
                                                  .loaded_sticker_packs = {},
                                                  .loaded_caption_packs = caption_packs(),
                                                  .font_registry = *canvas::FontRegistry::with_default_typeface(),
                                                  .rng = std::make_unique<core::SeededRng>(1)});
  if (!context) {
    state.SkipWithError("context");
    return;
  }
  bench::Scene scene(motion);
  std::vector<canvas::Pixel> pixels(bench::frame().pixels().size());
  // The surface paints straight into pixels, with rows kWidth pixels apart. The vector must
  // therefore outlive the surface and never be resized while it is in use.
  auto surface = canvas::Surface::wrap(pixels.data(), kWidth, kHeight, kWidth);
  // Both live outside the lambdas, which capture them by reference: the first lambda writes the
  // detections that the second paints.
  FrameDetections placed;
  bool failed = false;
  bench::time_against_copy(
      state, bench::frame(), "paint_ms",
      [&] {
        // The scene moves on before anything is read from it, so the copied pixels and the placed
        // boxes belong to the same step.
        scene.next();
        const canvas::Image& frame = scene.image();
        // Overwrites the censors painted in the previous iteration; without it, they would be
        // painted over each other.
        std::memcpy(pixels.data(), frame.pixels().data(), pixels.size() * sizeof(canvas::Pixel));
        // Before the scene places them, the boxes lie within the frame and 20 pixels apart across.
        // Box 7 starts at x = 100 + 170 * 7 = 1290 and y = 150 + 70 * 2 = 290; the last one, box
        // 9, ends at 1780 × 610.
        placed = bench::ten_detections(scene);
      },
      [&] {
        // Once a paint fails, the || skips all later ones, so the remaining timings mean nothing
        // and the run is marked as an error after the loop.
        failed = failed || !paint_censors(*context, *surface, placed, std::nullopt, FrameAlpha::Opaque);
        benchmark::DoNotOptimize(pixels.data());
      });
  if (failed) state.SkipWithError("paint_censors failed");
  // How the canvas's coverage caches of this thread fared over the run, in the memory the context kept them
  // in (counts since the context began).
  const canvas::KeptMemory::Use kept(context->kept_memory.get());
  const canvas::CoverageCacheCounts counts = canvas::coverage_cache_counts();
  // Plain totals, not divided by the iterations: a run with more iterations shows higher counts.
  state.counters["shape_hits"] = static_cast<double>(counts.shapes.hits);
  state.counters["shape_evictions"] = static_cast<double>(counts.shapes.evictions);
  state.counters["batch_hits"] = static_cast<double>(counts.batches.hits);
  state.counters["batch_evictions"] = static_cast<double>(counts.batches.evictions);
  state.counters["blurred_hits"] = static_cast<double>(counts.last_blurred.hits);
  // The triangle's kept meshes (this thread) and the mosaic's band caches (every thread), likewise.
  const canvas::CacheCounts meshes = mesh_cache_counts(), bands = effects::band_cache_counts();
  state.counters["mesh_hits"] = static_cast<double>(meshes.hits);
  state.counters["mesh_evictions"] = static_cast<double>(meshes.evictions);
  state.counters["band_hits"] = static_cast<double>(bands.hits);
  state.counters["band_evictions"] = static_cast<double>(bands.evictions);
}

void BM_DefaultConfiguration(benchmark::State& state, bench::Motion motion) {
  paint_frames(state, motion, defaults().censor_config.censor_selections);
}
void BM_HeavyConfiguration(benchmark::State& state, bench::Motion motion) {
  paint_frames(state, motion, {blur_selection({.shadow = true, .wall_of_text = true, .caption = true})});
}
void BM_HeavyPartBlurOnly(benchmark::State& state, bench::Motion motion) {
  // The reference for the next three cases, which each add one decoration to it.
  paint_frames(state, motion, {blur_selection({})});
}
void BM_HeavyPartBlurShadow(benchmark::State& state, bench::Motion motion) {
  paint_frames(state, motion, {blur_selection({.shadow = true})});
}
void BM_HeavyPartBlurWallOfText(benchmark::State& state, bench::Motion motion) {
  paint_frames(state, motion, {blur_selection({.wall_of_text = true})});
}
void BM_HeavyPartBlurCaption(benchmark::State& state, bench::Motion motion) {
  paint_frames(state, motion, {blur_selection({.caption = true})});
}

// These functions take a motion besides the state, which a plain BENCHMARK registration does not
// supply.
TESSALY_MOTION_BENCH(BM_DefaultConfiguration);
TESSALY_MOTION_BENCH(BM_HeavyConfiguration);
TESSALY_MOTION_BENCH(BM_HeavyPartBlurOnly);
TESSALY_MOTION_BENCH(BM_HeavyPartBlurShadow);
TESSALY_MOTION_BENCH(BM_HeavyPartBlurWallOfText);
TESSALY_MOTION_BENCH(BM_HeavyPartBlurCaption);

// Settings far beyond the editors' ranges, each against the same copy, next to the kind's defaults.
config::CensorSelection kind_selection(config::CensorKind kind) {
  config::CensorSelection s = defaults().censor_config.censor_selections.at(0);
  s.censor_kind = kind;
  return s;
}
config::CensorSelection triangle_with_accuracy(float accuracy) {
  config::CensorSelection s = kind_selection(config::CensorKind::Triangle);
  s.triangle_censor_config = defaults().triangle_censor_config;
  // Only this number differs from the kind's defaults, so a change in cost comes from it alone.
  s.triangle_censor_config->effect.accuracy = accuracy;
  return s;
}
config::CensorSelection box_with_font_size(float size) {
  config::CensorSelection s = kind_selection(config::CensorKind::Box);
  s.box_censor_config = defaults().box_censor_config;
  s.box_censor_config->effect.font_size = size;
  // Label and score are switched on whatever the defaults say, so that the font size has text to
  // act on.
  s.box_censor_config->effect.display_label = true;
  s.box_censor_config->effect.display_score = true;
  return s;
}
config::CensorSelection bar_with_wall(const std::string& word, float line_height) {
  config::CensorSelection s = kind_selection(config::CensorKind::Bar);
  s.bar_censor_config = defaults().bar_censor_config;
  s.bar_censor_config->wall_of_text = defaults().censor_wall_of_text_config;
  // Replaces the whole pool, so the case alone decides which word is written.
  s.bar_censor_config->wall_of_text->word_pool = {word};
  s.bar_censor_config->wall_of_text->line_height = line_height;
  return s;
}

config::CensorSelection pixel_with_feathering(float feathering) {
  config::CensorSelection s = kind_selection(config::CensorKind::Pixel);
  s.pixel_censor_config = defaults().pixel_censor_config;
  s.pixel_censor_config->area.feathering = feathering;
  return s;
}

void BM_ExtremeTriangleDefaults(benchmark::State& state) {
  // Passes the default accuracy through the same builder as the extreme cases, which makes it
  // their direct reference.
  paint_frames(state, bench::Motion::Still,
               {triangle_with_accuracy(defaults().triangle_censor_config.effect.accuracy)});
}
void BM_ExtremeTriangleAccuracyMinusInf(benchmark::State& state) {
  paint_frames(state, bench::Motion::Still, {triangle_with_accuracy(-std::numeric_limits<float>::infinity())});
}
void BM_ExtremeTriangleAccuracyMinus1e30(benchmark::State& state) {
  paint_frames(state, bench::Motion::Still, {triangle_with_accuracy(-1e30f)});
}
void BM_ExtremeBoxFontSize2(benchmark::State& state) {
  paint_frames(state, bench::Motion::Still, {box_with_font_size(2)});
}
void BM_ExtremeBoxFontSizeFltMax(benchmark::State& state) {
  paint_frames(state, bench::Motion::Still, {box_with_font_size(std::numeric_limits<float>::max())});
}
void BM_ExtremeWallOfTextDefaults(benchmark::State& state) {
  paint_frames(state, bench::Motion::Still, {bar_with_wall("Censored", 1.5f)});
}
void BM_ExtremeWallOfTextWord1MB(benchmark::State& state) {
  // One word of 1,048,576 letters without a space. The parentheses matter: braces would be read as
  // a list of characters.
  paint_frames(state, bench::Motion::Still, {bar_with_wall(std::string(1 << 20, 'W'), 1.5f)});
}
void BM_ExtremeWallOfTextLineHeight1e38(benchmark::State& state) {
  // Still a finite float, but multiplied by 4 it passes the largest one, about 3.4e38, and becomes
  // infinite.
  paint_frames(state, bench::Motion::Still, {bar_with_wall("Censored", 1e38f)});
}
// The pixel kind by feathering: the editors' range ends at 500 (larger values are taken as 500).
void BM_ExtremePixelFeathering(benchmark::State& state) {
  paint_frames(state, bench::Motion::Still, {pixel_with_feathering(static_cast<float>(state.range(0)))});
}

// Each Arg is a case of its own and reaches the function as state.range(0). With manual time the
// library reports the time handed to it, not that of the whole iteration with its frame copies.
BENCHMARK(BM_ExtremePixelFeathering)
    ->Arg(0)
    ->Arg(5)
    ->Arg(50)
    ->Arg(200)
    ->Arg(500)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeTriangleDefaults)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeTriangleAccuracyMinusInf)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeTriangleAccuracyMinus1e30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeBoxFontSize2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeBoxFontSizeFltMax)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeWallOfTextDefaults)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeWallOfTextWord1MB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtremeWallOfTextLineHeight1e38)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::censoring

// Outside the namespaces, since main must be global. The registrations above are static objects,
// set up before main runs.
TESSALY_BENCHMARK_MAIN();
