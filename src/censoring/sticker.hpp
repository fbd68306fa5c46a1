#pragma once

// The sticker censor: sticker packs decoded once into pictures, the choice of a sticker for an area
// (sources, classes, chance, and a memory that keeps an object's sticker across frames), and the
// Regular and Inverse flows that place them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/image.hpp"
#include "censoring/detection.hpp"
#include "censoring/selection_state.hpp"
#include "config/censor_records.hpp"
#include "config/pack_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// Shared by the pack and the memories that chose it; the paint thread's only.
struct LoadedSticker {
  std::string name;
  canvas::Image image;
  std::int32_t width = 0;  // the record's size: what the sticker is fitted by
  std::int32_t height = 0;
  float scale = 0;
  float chance = 0;
  std::vector<std::string> groups;
  std::vector<std::int32_t> classes;
};

struct LoadedStickerPack {
  std::vector<StickerPtr> stickers;
  std::string name;
};

// Decodes every sticker's picture. The first sticker that cannot be decoded fails the whole pack with
// "Failed to load sticker" caused by "Failded to decode image" caused by the decoder's message, and a
// warning names the pack and the sticker; nothing of the pack is kept.
Result<LoadedStickerPack, GeneralError> load_sticker_pack(config::StickerPack pack);

// The sticker for an area's detection, or for the whole frame without one; remembered in `memory` by
// class (per body part) or by detection id (per detection). None when no sticker may be used.
StickerPtr pick_sticker(core::Rng& rng, std::span<const LoadedStickerPack> packs, StickerMemory& memory,
                        const Detection* detection, const config::StickerCensorEffectConfig& config);

// Where a sticker goes over `target`: fitted by its record size to cover it (or to fit inside it with
// `contain`), centred, grown about its centre by its own scale, edges rounded. None for a record size
// that is not above 0, and for a scale that takes an edge beyond every float (a picture drawn there has no
// inverse of its placement): such a sticker is not drawn.
std::optional<canvas::Rect> sticker_destination(const LoadedSticker& sticker, const canvas::Rect& target, bool contain);

// The sticker censor of one selection over `image`. Regular covers each area with its sticker and
// calls `paint_caption` (may be empty) for it; Inverse covers the frame with one sticker and cuts each
// area's own sticker out of it, so the frame shows through the silhouettes. The result is how many areas
// Regular left without a sticker (none loaded, enabled or made for the detection's class): they show.
Result<std::size_t, GeneralError> paint_sticker_censor(
    core::Rng& rng, canvas::Canvas& canvas, const canvas::Image& image, std::span<const LoadedStickerPack> packs,
    StickerMemory& memory, const std::vector<DetectionGroup>& areas, bool inverse,
    const config::StickerCensorEffectConfig& config,
    const std::function<Result<void, GeneralError>(std::size_t index)>& paint_caption = {});

}  // namespace tessaly::censoring
