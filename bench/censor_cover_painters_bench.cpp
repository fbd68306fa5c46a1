// The box, sticker, splatter and wall-of-text painters at their default configurations over a
// 1920 × 1080 frame with 10 areas, against a plain copy of the frame, as ratios from one run (the
// counter "ratio" is paint time over copy time). Each iteration paints onto a fresh copy of the frame.
//
//   cmake --build <build dir> --target censor_cover_painters_bench && <build dir>/bench/censor_cover_painters_bench

#include <benchmark/benchmark.h>

#include <vector>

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

// A frame with some structure: diagonal colour ramps.
canvas::Image frame() {
  std::vector<canvas::Pixel> pixels(static_cast<std::size_t>(kWidth) * kHeight);
  for (std::int32_t y = 0; y < kHeight; ++y)
    for (std::int32_t x = 0; x < kWidth; ++x)
      pixels[static_cast<std::size_t>(y) * kWidth + x] = canvas::make_pixel(
          255, static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(x / 8), static_cast<std::uint8_t>(y / 5));
  return canvas::Image::from_pixels(kWidth, kHeight, std::move(pixels));
}

// Ten areas of about 150 × 180 pixels spread over the frame.
std::vector<DetectionGroup> areas() {
  std::vector<DetectionGroup> out;
  for (std::uint32_t i = 0; i < 10; ++i) {
    Detection d;
    d.id = i;
    d.class_index = i % 3;
    d.score = 0.5f + 0.04f * static_cast<float>(i);
    const float x = 100.0f + 170.0f * static_cast<float>(i);
    const float y = 150.0f + 70.0f * static_cast<float>(i % 5);
    d.box = {x, y, x + 150, y + 180};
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

template <class Paint>
void paint_against_copy(benchmark::State& state, Paint&& paint) {
  const canvas::Image image = frame();
  auto surface = *canvas::Surface::make(kWidth, kHeight);
  bench::time_against_copy(
      state, image, "paint_ms", [&] { surface.canvas().draw_image(image, 0, 0); },
      [&] { paint(surface.canvas(), image); });
}

void BM_Box(benchmark::State& state) {
  const auto groups = areas();
  const std::vector<ContentKindLabel> labels = {{"a", "Face", "Faces", 0, 0, 0, 0},
                                                {"b", "Breast", "Breasts", 1, 1, 0, 0},
                                                {"c", "Belly", "Bellies", 2, 1, 1, 0}};
  paint_against_copy(state, [&](canvas::Canvas& canvas, const canvas::Image& image) {
    (void)paint_box_censor(labels, fonts(), canvas, image, groups, false, defaults().box_censor_effect_config);
  });
}
BENCHMARK(BM_Box)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Sticker(benchmark::State& state) {
  const auto groups = areas();
  const auto packs = sticker_packs();
  auto effect = defaults().sticker_censor_effect_config;
  effect.enabled_sources = {"bench"};  // the default enables no pack
  SelectionState selection;
  core::SeededRng rng(1);
  paint_against_copy(state, [&](canvas::Canvas& canvas, const canvas::Image& image) {
    (void)paint_sticker_censor(rng, canvas, image, packs, selection.sticker_memory, groups, false, effect);
  });
}
BENCHMARK(BM_Sticker)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Splatter(benchmark::State& state) {
  const auto groups = areas();
  core::SeededRng rng(1);
  paint_against_copy(state, [&](canvas::Canvas& canvas, const canvas::Image& image) {
    (void)paint_splatter_censor(rng, canvas, image, groups, false, defaults().splatter_censor_effect_config);
  });
}
BENCHMARK(BM_Splatter)->UseManualTime()->Unit(benchmark::kMillisecond);

// Inside the ten areas' path over their union bounds, as the box censor draws it.
void BM_WallOfText(benchmark::State& state) {
  const auto groups = areas();
  canvas::Path path;
  canvas::Rect bounds = groups.front().box;
  for (const DetectionGroup& g : groups) {
    path.add_rect(g.box);
    bounds = {std::fmin(bounds.left, g.box.left), std::fmin(bounds.top, g.box.top),
              std::fmax(bounds.right, g.box.right), std::fmax(bounds.bottom, g.box.bottom)};
  }
  SelectionState selection;
  core::SeededRng rng(1);
  paint_against_copy(state, [&](canvas::Canvas& canvas, const canvas::Image& image) {
    const float avg = (kWidth + kHeight) * 0.5f;
    auto layout = prepare_wall_of_text(rng, fonts(), defaults().censor_wall_of_text_config, selection, avg, avg / 1024);
    if (layout) (void)paint_wall_of_text(*layout, &path, canvas, image, bounds, 0);
  });
}
BENCHMARK(BM_WallOfText)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::censoring

BENCHMARK_MAIN();
