// Every number of every censor kind's settings at each end of its usable range (setting_ranges), decorations
// off and on, each through the whole frame painter at 1920 × 1080 with ten areas, against a plain copy of the
// frame in the same iterations (the counter "ratio" is paint time over copy time, medians over the case's
// frames). The decorated cases run twice: with the wall of text and the caption in automatic colours, then in
// solid ones, whose letters are drawn rather than show the frame. At the end, each style's worst case. No value
// within its range should cost more than 25 copies.
//
//   cmake --build <build dir> --target censor_range_ends_bench && <build dir>/bench/censor_range_ends_bench
//   (--benchmark_filter=<regex> picks cases, as "halftone_plain/effect.size")

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "benchmark_main.hpp"
#include "canvas/surface.hpp"
#include "censor_frames.hpp"
#include "censor_kinds.hpp"
#include "censoring/paint_censors.hpp"
#include "core/rng.hpp"
#include "frame_copy_baseline.hpp"

namespace tessaly::censoring {
namespace {

using bench::kHeight;
using bench::kWidth;
using testing::CensorKindCase;

// Decorations off; on in automatic colours; on with the wall of text and the caption in solid colours.
enum class Decorations { Off, Automatic, Solid };

struct EndCase {
  const CensorKindCase* kind;
  Decorations decorations;
  std::string path;
  double value;
  std::string name;
};

// Each style's worst case so far: its ratio and name.
std::map<std::string, std::pair<double, std::string>>& worst() {
  static std::map<std::string, std::pair<double, std::string>> cases;
  return cases;
}

// The kind's settings for a case's decorations.
RendererCensorConfig decorated_base(const CensorKindCase& kind, Decorations decorations) {
  RendererCensorConfig config = testing::kind_base(kind, decorations != Decorations::Off);
  if (decorations == Decorations::Solid) {
    testing::with_kind_config(config, kind.code, [](auto& k) {
      if constexpr (requires { k.wall_of_text; }) {
        if (k.wall_of_text) k.wall_of_text->color = config::parse_color("#3050A0");
        if (k.caption) k.caption->color = config::parse_color("#F0D020");
      }
    });
  }
  return config;
}

void paint_end(benchmark::State& state, const EndCase& c) {
  RendererCensorConfig config = decorated_base(*c.kind, c.decorations);
  if (!testing::set_field(config, *c.kind, c.path, c.value)) {
    state.SkipWithError("no such number");
    return;
  }
  auto context =
      new_censoring_context(CensoringContextParts{.content_kind_labels = bench::censor_labels(),
                                                  .censor_config = std::move(config),
                                                  .loaded_sticker_packs = {testing::table_sticker_pack()},
                                                  .loaded_caption_packs = {testing::table_caption_pack()},
                                                  .font_registry = *canvas::FontRegistry::with_default_typeface(),
                                                  .rng = std::make_unique<core::SeededRng>(1)});
  if (!context) {
    state.SkipWithError("context");
    return;
  }
  const FrameDetections placed = bench::ten_detections(bench::Scene(bench::Motion::Still));
  std::vector<canvas::Pixel> pixels(bench::frame().pixels().size());
  auto surface = canvas::Surface::wrap(pixels.data(), kWidth, kHeight, kWidth);
  bool failed = false;
  bench::time_against_copy(
      state, bench::frame(), "paint_ms",
      [&] { std::memcpy(pixels.data(), bench::frame().pixels().data(), pixels.size() * sizeof(canvas::Pixel)); },
      [&] {
        failed = failed || !paint_censors(*context, *surface, placed, std::nullopt, FrameAlpha::Opaque);
        benchmark::DoNotOptimize(pixels.data());
      });
  if (failed) state.SkipWithError("paint_censors failed");
  const double ratio = state.counters["ratio"];
  auto& [most, which] = worst()[c.kind->name];
  if (ratio > most) {
    most = ratio;
    which = c.name;
  }
}

int register_ends() {
  for (const CensorKindCase& kind : testing::kCensorKinds) {
    for (const Decorations decorations : {Decorations::Off, Decorations::Automatic, Decorations::Solid}) {
      const bool decorated = decorations != Decorations::Off;
      const char* set = decorations == Decorations::Off         ? "_plain/"
                        : decorations == Decorations::Automatic ? "_decorated/"
                                                                : "_solid/";
      for (const testing::Field& field : testing::fields_of(kind, decorated)) {
        const SettingRange* range = setting_range(testing::censor_kind(kind), field.path);
        if (!range) continue;
        for (const double v : testing::range_ends(*range, field.type)) {
          // An automatic colour's own numbers (its alpha) are no numbers of a solid one.
          RendererCensorConfig probe = decorated_base(kind, decorations);
          if (!testing::set_field(probe, kind, field.path, v)) continue;
          EndCase c{&kind, decorations, field.path, v,
                    std::string(kind.name) + set + field.path + "=" + testing::value_text(v, field.type)};
          benchmark::RegisterBenchmark(c.name.c_str(), [c](benchmark::State& state) { paint_end(state, c); })
              ->UseManualTime()
              ->Iterations(5)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  return 0;
}

[[maybe_unused]] const int kRegistered = register_ends();

}  // namespace
}  // namespace tessaly::censoring

int main(int argc, char** argv) {
  if (const auto stop = ::tessaly::bench::read_benchmark_arguments(argc, argv)) return *stop;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  std::printf("\nThe worst end of each style, in frame copies:\n");
  for (const auto& [style, worst] : ::tessaly::censoring::worst())
    std::printf("  %-14s %8.1f  %s\n", style.c_str(), worst.first, worst.second.c_str());
  return 0;
}
