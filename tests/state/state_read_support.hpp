/*
 * Builds complete PersistentState values and turns them into MessagePack bytes for tests that load
 * or decode them. The states start from the program's defaults for a fixed executable path; the
 * full one is then filled in member by member. The two encoders write a state in a chosen form or
 * with its top-level members reversed, and replace_once alters the result to produce damaged
 * input. The encoders and replace_once report trouble by throwing std::runtime_error, so a badly
 * prepared input stops the test instead of being compared.
 */
#pragma once

// States for the state reader's tests: the default state and one with every optional member present,
// written in the array form the program saves or in the map form.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/msgpack/record_writer.hpp"
#include "config/records.hpp"
#include "state/default_state.hpp"

namespace tessaly::testing {

// The executable path is fixed, so this state does not follow where the test binary is, unlike the
// load tests' fallback_state.
inline config::PersistentState default_state() {
  return state::persistent_state_from_defaults(state::default_persistent_state_for("/opt/tessaly/tessaly").value());
}

// A selection holding every per-kind configuration, each with every decoration of its kind.
inline config::CensorSelection selection_with_every_config(const config::DefaultConfigs& d) {
  // Generic because each kind has its own type with the same member names. The parameter is a
  // copy, so the defaults in `d` stay unchanged.
  auto decorate = [&](auto config) {
    config.area_joining = d.censor_area_joining_config;
    config.stroke = d.censor_stroke_config;
    config.shadow = d.censor_shadow_config;
    config.wall_of_text = d.censor_wall_of_text_config;
    config.caption = d.censor_caption_config;
    return config;
  };
  // For the kinds that get neither stroke nor shadow here and take the simple area joining
  // configuration.
  auto decorate_simple = [&](auto config) {
    config.area_joining = d.censor_simple_area_joining_config;
    config.wall_of_text = d.censor_wall_of_text_config;
    config.caption = d.censor_caption_config;
    return config;
  };
  config::CensorSelection selection;
  selection.bar_censor_config = decorate(d.bar_censor_config);
  selection.pixel_censor_config = decorate(d.pixel_censor_config);
  selection.blur_censor_config = decorate(d.blur_censor_config);
  selection.noise_censor_config = decorate(d.noise_censor_config);
  selection.triangle_censor_config = decorate(d.triangle_censor_config);
  selection.sobel_censor_config = decorate(d.sobel_censor_config);
  selection.box_censor_config = decorate_simple(d.box_censor_config);
  selection.sticker_censor_config = decorate_simple(d.sticker_censor_config);
  selection.splatter_censor_config = decorate_simple(d.splatter_censor_config);
  selection.glitch_censor_config = d.glitch_censor_config;
  // The arrow reaches into an optional, so the assignment above must come first. Glitch gets area
  // joining as its only decoration, and random below gets none.
  selection.glitch_censor_config->area_joining = d.censor_simple_area_joining_config;
  selection.random_censor_config = d.random_censor_config;
  return selection;
}

// Every optional member holds a value, every map and list has entries, both colour alternatives occur.
inline config::PersistentState full_state() {
  using namespace tessaly::config;
  const DefaultConfigs d = state::default_persistent_state_for("/opt/tessaly/tessaly").value();
  PersistentState s = state::persistent_state_from_defaults(d);

  CensorSelection selection = selection_with_every_config(d);
  selection.id = 7;
  selection.is_joined_with_previous_selection = true;
  selection.name = "every kind";
  selection.censor_kind = CensorKind::Random;
  selection.content_kinds = {{ContentKind::FemaleBreast, true}, {ContentKind::Hand, false}};
  selection.mode = CensorSelectionMode::Inverse;
  // Zero is a weight of its own and must come back as an entry, not vanish as if it were absent.
  selection.random_censor_config->censor_weights = {{WeightedCensorKind::Noise, 2.5F}, {WeightedCensorKind::Bar, 0.0F}};
  // Only the bar's caption changes its colour; the other captions keep the alternative set by the
  // defaults. Put both on one and a reader that handles a single alternative would still pass.
  selection.bar_censor_config->caption->color = AutomaticColor{0.25F};

  CensorConfig& c = s.censor_config;
  c.censor_selections.push_back(selection);
  c.censor_selections.push_back(selection);
  // push_back copied the selection, so changing this id leaves the first at 7. The two entries
  // differ in nothing else.
  c.censor_selections.back().id = 8;
  CensorSelectionSave save;
  save.censor_kind = selection.censor_kind;
  save.content_kinds = selection.content_kinds;
  save.mode = selection.mode;
  save.triangle_censor_config = selection.triangle_censor_config;
  save.random_censor_config = selection.random_censor_config;
  // One save is partly filled and the other is empty under an empty key, so the round trip covers
  // absent members and a zero-length map key as well.
  c.censor_selection_saves = {{"saved", save}, {"", CensorSelectionSave{}}};
  c.sticker_pack_paths = {{"stickers", "/data/sticker_packs/stickers.bin"}};
  c.caption_pack_paths = {{"captions", "/data/caption_packs/captions.bin"}};

  // Bound by reference, so the models inside the state are changed. Path and URL contain the id,
  // so models swapped between ids would compare unequal.
  for (auto& [id, model] : s.scan_config.available_ml_models) {
    model.path = "/data/ml_models/" + std::to_string(id) + ".onnx";
    model.url_source = "https://example.invalid/" + std::to_string(id);
    model.file_source = "/home/user/model.onnx";
  }
  // A negative, a zero and two values too large for one byte, so signed and unsigned integers of
  // different widths are written.
  s.main_window_coords = {-1920, 0, 1280U, 720U};
  return s;
}

inline std::vector<std::uint8_t> encode(const config::PersistentState& state, codec::msgpack::RecordForm form) {
  codec::msgpack::Writer writer(form);
  if (!codec::msgpack::write_value(writer, state)) throw std::runtime_error("the state does not encode");
  return writer.bytes();
}

// The map form with the members written in reverse order.
inline std::vector<std::uint8_t> encode_reversed_map(const config::PersistentState& state) {
  // Each element is one key followed by its value, from a writer of its own, so the pairs can be
  // reordered as whole blocks. Records nested inside a value keep their usual order.
  std::vector<std::vector<std::uint8_t>> members;
  config::for_each_field<config::PersistentState>([&](const auto& f) {
    codec::msgpack::Writer writer(codec::msgpack::RecordForm::Map);
    if (!writer.write_str(f.key) || !codec::msgpack::write_value(writer, f.get(state)))
      throw std::runtime_error("the state does not encode");
    members.push_back(writer.bytes());
  });
  // A short map's marker is 0x80 with the entry count in the low four bits, so seven members give
  // 0x87. This holds for up to 15 members.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x80 | members.size())};
  for (auto it = members.rbegin(); it != members.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  return out;
}

// Replaces the only occurrence of `from`.
inline void replace_once(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& from,
                         const std::vector<std::uint8_t>& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  // The end check must come first, since at + 1 would otherwise step past the end. Searching from
  // at + 1, not from behind the match, also finds an overlapping second occurrence.
  if (at == bytes.end() || std::search(at + 1, bytes.end(), from.begin(), from.end()) != bytes.end())
    throw std::runtime_error("not found exactly once");
  // Taken as a number before the erase, which invalidates `at`. The replacement may differ in
  // length, but counts in enclosing markers are not adjusted: a caller that removes an entry has
  // to patch the marker itself.
  const auto offset = at - bytes.begin();
  bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(bytes.begin() + offset, to.begin(), to.end());
}

}  // namespace tessaly::testing
