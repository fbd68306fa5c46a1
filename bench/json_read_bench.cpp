// Reading a large set_state argument (the default state with hundreds of selections, each holding every
// per-kind configuration) against parsing the same text alone, as ratios from one run: every iteration
// parses the text once and reads the parsed tree once, timed apart. The counter "ratio" is read time over
// parse time; "ratio_total" is parse and read together over parse alone.
//
//   cmake --build <build dir> --target json_read_bench && <build dir>/bench/json_read_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "benchmark_main.hpp"
#include "codec/json/read_partial_state.hpp"
#include "codec/json/record_writer.hpp"
#include "state/default_state.hpp"

namespace tessaly::codec::json {
namespace {

using namespace tessaly::config;

// The page's set_state for a whole censor configuration: what it sends after editing any layer.
std::string set_state_text(std::size_t selection_count) {
  auto defaults = state::default_persistent_state();
  if (!defaults) return {};
  const DefaultConfigs& d = *defaults;
  PartialPersistentState update;
  PartialCensorConfig& censor = update.censor_config.emplace();
  auto& selections = censor.censor_selections.emplace();
  for (std::size_t i = 0; i < selection_count; ++i) {
    CensorSelection s;
    s.id = static_cast<std::uint32_t>(i);
    s.is_joined_with_previous_selection = i % 3 == 1;
    s.name = "Layer " + std::to_string(i);
    s.censor_kind = CensorKind::Blur;
    for (std::uint8_t kind = 0; kind < 26; ++kind)
      s.content_kinds.emplace(static_cast<ContentKind>(kind), kind % 2 == 0);
    s.bar_censor_config = d.bar_censor_config;
    s.pixel_censor_config = d.pixel_censor_config;
    s.blur_censor_config = d.blur_censor_config;
    s.noise_censor_config = d.noise_censor_config;
    s.triangle_censor_config = d.triangle_censor_config;
    s.box_censor_config = d.box_censor_config;
    s.glitch_censor_config = d.glitch_censor_config;
    s.sticker_censor_config = d.sticker_censor_config;
    s.sobel_censor_config = d.sobel_censor_config;
    s.splatter_censor_config = d.splatter_censor_config;
    s.random_censor_config = d.random_censor_config;
    selections.push_back(std::move(s));
  }
  censor.font_paths = d.censor_config.font_paths;
  update.scan_config.emplace().available_ml_models = d.scan_config.available_ml_models;
  auto text = write_partial_state_json(update);
  return text ? std::move(*text) : std::string();
}

using Clock = std::chrono::steady_clock;

void BM_ReadSetStateAgainstParse(benchmark::State& state) {
  const std::string text = set_state_text(static_cast<std::size_t>(state.range(0)));
  if (text.empty()) {
    state.SkipWithError("could not build the set_state text");
    return;
  }
  // What is measured must also be right: the tree reads back without error.
  if (!partial_persistent_state_from_json_value(nlohmann::json::parse(text))) {
    state.SkipWithError("the set_state text does not read back");
    return;
  }
  Clock::duration parse_time{}, read_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    nlohmann::json tree = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(tree);
    const auto t1 = Clock::now();
    auto read = partial_persistent_state_from_json_value(tree);
    benchmark::DoNotOptimize(read);
    const auto t2 = Clock::now();
    parse_time += t1 - t0;
    read_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double parse = std::chrono::duration<double>(parse_time).count();
  const double read = std::chrono::duration<double>(read_time).count();
  state.counters["ratio"] = read / parse;
  state.counters["ratio_total"] = (parse + read) / parse;
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadSetStateAgainstParse)->Arg(100)->Arg(400)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly::codec::json

TESSALY_BENCHMARK_MAIN();
