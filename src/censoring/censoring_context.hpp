#pragma once

// What the renderer keeps for one running instance: its copy of the censor configuration, the packs
// and fonts loaded for it, the caption candidates derived from it, and the state the painters and the
// canvas keep between frames.
// Thread rule: created, changed and read on the paint thread only; nothing here is locked, and the
// derives' layouts are counted non-atomically, so no part of the context may leave that thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "canvas/font_registry.hpp"
#include "canvas/kept_memory.hpp"
#include "censoring/config_derives.hpp"
#include "censoring/config_merge.hpp"
#include "censoring/debug_overlay.hpp"
#include "censoring/random_picks.hpp"
#include "censoring/selection_state.hpp"
#include "censoring/sticker.hpp"
#include "config/pack_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// The painting state kept between frames; dropped whole when it no longer fits the configuration.
struct PaintState {
  // The per-selection painter's, by selection key.
  std::unordered_map<std::string, SelectionState> selection_states;
  // The captions shown in the current frame; emptied at the start of each frame.
  std::unordered_set<std::string> used_caption_texts;
  // The per-frame painting's: each random selection's pick, by selection key.
  std::unordered_map<std::string, RandomCensorPick> random_picks;
  // Whether a selection that failed its frame has been named in the log since the configuration changed.
  bool failure_warned = false;
};

struct CensoringContext {
  std::vector<ContentKindLabel> content_kind_labels;  // indexed by content kind; never changed
  RendererCensorConfig censor_config;
  std::vector<LoadedStickerPack> loaded_sticker_packs;
  std::vector<config::CaptionPack> loaded_caption_packs;  // in load order
  ConfigDerivesMap config_derives;
  canvas::FontRegistry font_registry;
  std::unordered_map<std::uint32_t, PaintState> paint_states;  // per-frame painting uses key 0
  bool config_derives_outdated = false;                        // `config_derives` no longer matches `censor_config`
  bool paint_states_outdated = false;                          // `paint_states` must be discarded
  std::unique_ptr<core::Rng> rng;                              // every random draw of the painters
  std::optional<canvas::Image> logo_image = product_logo();    // the overlay's logo; nullopt when it did not decode
  // What drawing keeps from frame to frame for this instance (coverage, meshes, scratch buffers), bound
  // while the censors are painted; let go with the context when the instance stops.
  std::unique_ptr<canvas::KeptMemory> kept_memory = std::make_unique<canvas::KeptMemory>();
};

// What the paint provider loads before the context is made.
struct CensoringContextParts {
  std::vector<ContentKindLabel> content_kind_labels;
  RendererCensorConfig censor_config;
  std::vector<LoadedStickerPack> loaded_sticker_packs;
  std::vector<config::CaptionPack> loaded_caption_packs;
  canvas::FontRegistry font_registry;
  std::unique_ptr<core::Rng> rng;
};

using ConfigDerivesFn = std::function<Result<ConfigDerivesMap, GeneralError>(
    const canvas::FontRegistry&, std::span<const config::CensorSelection>, std::span<const config::CaptionPack>)>;

// The context with the derives of the configuration's selections, no paint states and both flags
// clear. Error: "Failed to create config derives" over the derivation's. `derive` is the derivation
// (replaceable so that its failure path can be exercised).
Result<CensoringContext, GeneralError> new_censoring_context(CensoringContextParts parts,
                                                             const ConfigDerivesFn& derive = new_config_derives);

// The start of a frame, before any selection is painted: rebuilds outdated derives and drops outdated
// paint states, clearing each flag. A failed rebuild is a programming error ("Failed to update config
// derives"): the derivation has no failure of its own.
void refresh_censoring_context(CensoringContext& context, const ConfigDerivesFn& derive = new_config_derives);

}  // namespace tessaly::censoring
