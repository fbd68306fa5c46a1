// The box, sticker, splatter and wall-of-text painters at their default configurations over a
// 1920 × 1080 frame with 10 areas, against a plain copy of the frame, as ratios from one run (the
// counter "ratio" is paint time over copy time). Each iteration paints onto a fresh copy of the frame, in
// four motions (still, moving areas, a video under still areas, both: see bench::Motion).
//
//   cmake --build <build dir> --target censor_cover_painters_bench && <build dir>/bench/censor_cover_painters_bench

#include <benchmark/benchmark.h>

#include <vector>

#include "benchmark_main.hpp"
#include "canvas/surface.hpp"
#include "censoring/box.hpp"
#include "censoring/splatter.hpp"
#include "censoring/sticker.hpp"
#include "censoring/wall_of_text.hpp"
#include "core/rng.hpp"
#include "frame_copy_baseline.hpp"
#include "state/default_state.hpp"

namespace tessaly::censoring {
namespace {

using bench::kHeight;
using bench::kWidth;

const config::DefaultConfigs& defaults() {
  static const config::DefaultConfigs d = *state::default_persistent_state_for("/opt/tessaly/tessaly");
  return d;
}

const canvas::FontRegistry& fonts() {
  static const auto registry = canvas::FontRegistry::with_default_typeface();
  return *registry;
}

// Ten areas of about 150 × 180 pixels spread over the frame.
std::vector<DetectionGroup> areas(const bench::Scene& scene) {
  std::vector<DetectionGroup> out;
  for (std::uint32_t i = 0; i < 10; ++i) {
    Detection d;
    d.id = i;
    d.class_index = i % 3;
    d.score = 0.5f + 0.04f * static_cast<float>(i);
    const float x = 100.0f + 170.0f * static_cast<float>(i);
    const float y = 150.0f + 70.0f * static_cast<float>(i % 5);
    d.box = scene.place({x, y, x + 150, y + 180}, i);
    out.push_back({{d}, d.box});
  }
  return out;
}

std::vector<LoadedStickerPack> sticker_packs() {
  std::vector<canvas::Pixel> pixels(256u * 256u, canvas::make_pixel(255, 30, 200, 90));
  LoadedSticker s{"bench",  canvas::Image::from_pixels(256, 256, std::move(pixels)), 256, 256, 1.0f, 1.0f, {},
                  {0, 1, 2}};
  return {{{std::make_shared<const LoadedSticker>(std::move(s))}, "bench"}};
}

// Each frame: the scene's next frame drawn onto the surface and its areas placed (untimed), then painted.
template <class Paint>
void paint_against_copy(benchmark::State& state, bench::Motion motion, Paint&& paint) {
  bench::Scene scene(motion);
  auto surface = *canvas::Surface::make(kWidth, kHeight);
  std::vector<DetectionGroup> groups;
  bench::time_against_copy(
      state, bench::frame(), "paint_ms",
      [&] {
        scene.next();
        surface.canvas().draw_image(scene.image(), 0, 0);
        groups = areas(scene);
      },
      [&] { paint(surface.canvas(), scene.image(), groups); });
}

void BM_Box(benchmark::State& state, bench::Motion motion) {
  const std::vector<ContentKindLabel> labels = {{"a", "Face", "Faces", 0, 0, 0, 0},
                                                {"b", "Breast", "Breasts", 1, 1, 0, 0},
                                                {"c", "Belly", "Bellies", 2, 1, 1, 0}};
  paint_against_copy(
      state, motion,
      [&](canvas::Canvas& canvas, const canvas::Image& image, const std::vector<DetectionGroup>& groups) {
        (void)paint_box_censor(labels, fonts(), canvas, image, groups, false, defaults().box_censor_effect_config);
      });
}
TESSALY_MOTION_BENCH(BM_Box);

void BM_Sticker(benchmark::State& state, bench::Motion motion) {
  const auto packs = sticker_packs();
  auto effect = defaults().sticker_censor_effect_config;
  effect.enabled_sources = {"bench"};  // the default enables no pack
  SelectionState selection;
  core::SeededRng rng(1);
  paint_against_copy(
      state, motion,
      [&](canvas::Canvas& canvas, const canvas::Image& image, const std::vector<DetectionGroup>& groups) {
        (void)paint_sticker_censor(rng, canvas, image, packs, selection.sticker_memory, groups, false, effect);
      });
}
TESSALY_MOTION_BENCH(BM_Sticker);

void BM_Splatter(benchmark::State& state, bench::Motion motion) {
  core::SeededRng rng(1);
  paint_against_copy(
      state, motion,
      [&](canvas::Canvas& canvas, const canvas::Image& image, const std::vector<DetectionGroup>& groups) {
        (void)paint_splatter_censor(rng, canvas, image, groups, false, defaults().splatter_censor_effect_config);
      });
}
TESSALY_MOTION_BENCH(BM_Splatter);

// Inside the ten areas' path over their union bounds, as the box censor draws it.
void BM_WallOfText(benchmark::State& state, bench::Motion motion) {
  SelectionState selection;
  core::SeededRng rng(1);
  paint_against_copy(
      state, motion,
      [&](canvas::Canvas& canvas, const canvas::Image& image, const std::vector<DetectionGroup>& groups) {
        canvas::Path path;
        canvas::Rect bounds = groups.front().box;
        for (const DetectionGroup& g : groups) {
          path.add_rect(g.box);
          bounds = bounds.join(g.box);
        }
        const float avg = (kWidth + kHeight) * 0.5f;
        auto layout =
            prepare_wall_of_text(rng, fonts(), defaults().censor_wall_of_text_config, selection, avg, avg / 1024);
        if (layout) (void)paint_wall_of_text(*layout, &path, canvas, image, bounds, 0);
      });
}
TESSALY_MOTION_BENCH(BM_WallOfText);

}  // namespace
}  // namespace tessaly::censoring

TESSALY_BENCHMARK_MAIN();
