/*
 * Decodes the stickers of a pack, picks one for each censored area by weighted chance, and paints
 * them over the areas or, inverted, cuts them out of a background sticker. The painters go through
 * pick_sticker and sticker_destination, then hand the resulting rectangle to the canvas.
 * StickerMemory is shared by all of it: it holds the candidates, the choices already made for a
 * detection or class, and what was last drawn. Picks run one after another in area order, since
 * they draw from one generator and change that memory; only the drawing after them may be split
 * up.
 */
#include "censoring/sticker.hpp"

#include <algorithm>
#include <cmath>

#include "canvas/image_codec.hpp"
#include "censoring/random_picks.hpp"
#include "core/log.hpp"

namespace tessaly::censoring {
namespace {

inline constexpr std::string_view kStickerLogTarget = "tessaly_lib::censoring::sticker";

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A sticker that lists no classes fits none, so it can be picked only where there is no detection.
bool fits_class(const LoadedSticker& s, std::int32_t class_index) {
  return std::find(s.classes.begin(), s.classes.end(), class_index) != s.classes.end();
}

// Gathers the stickers the configuration enables, in pack order. With sample_single_source one
// enabled name is drawn and only its stickers count; otherwise every pack or group named in the
// sources adds its own.
std::vector<StickerPtr> candidates_for(core::Rng& rng, std::span<const LoadedStickerPack> packs,
                                       const config::StickerCensorEffectConfig& config) {
  std::vector<StickerPtr> out;
  const std::vector<std::string>& sources = config.enabled_sources;
  if (config.sample_single_source) {
    if (sources.empty()) return out;  // no source to choose from: no sticker
    const std::string& source = sources[random_index(rng, sources.size())];
    // A pack of that name wins over a group of that name.
    for (const LoadedStickerPack& pack : packs) {
      if (pack.name == source) return pack.stickers;
    }
    for (const LoadedStickerPack& pack : packs) {
      for (const StickerPtr& s : pack.stickers)
        if (contains(s->groups, source)) out.push_back(s);
    }
    return out;
  }
  for (const LoadedStickerPack& pack : packs) {
    if (contains(sources, pack.name)) {
      out.insert(out.end(), pack.stickers.begin(), pack.stickers.end());
      // A pack taken whole skips the group test, or a sticker that is also in an enabled group
      // would be listed twice and have twice the chance.
      continue;
    }
    for (const StickerPtr& s : pack.stickers) {
      // Matching several enabled groups still adds the sticker once.
      if (std::any_of(s->groups.begin(), s->groups.end(), [&](const std::string& g) { return contains(sources, g); }))
        out.push_back(s);
    }
  }
  return out;
}

void draw_sticker_at(canvas::Canvas& canvas, const LoadedSticker& sticker, const canvas::Rect& dst,
                     const canvas::Paint& paint) {
  // The source is the whole decoded image, while the destination is shaped by the sticker's
  // configured width and height; where the two differ in proportion, the image is stretched.
  const canvas::Rect src{0, 0, static_cast<float>(sticker.image.width()), static_cast<float>(sticker.image.height())};
  canvas.draw_image_rect(sticker.image, src, dst, canvas::FilterMode::Cubic, &paint);
}

// Where the sticker lands over `target`; nullopt when it would draw nothing.
std::optional<canvas::Rect> drawn_destination(const LoadedSticker& sticker, const canvas::Rect& target, bool contain) {
  if (sticker.image.is_empty()) return std::nullopt;
  const auto dst = sticker_destination(sticker, target, contain);
  if (!dst || dst->is_empty()) return std::nullopt;
  return dst;
}

void draw_sticker(canvas::Canvas& canvas, const LoadedSticker& sticker, const canvas::Rect& target, bool contain,
                  const canvas::Paint& paint) {
  if (const auto dst = drawn_destination(sticker, target, contain)) draw_sticker_at(canvas, sticker, *dst, paint);
}

}  // namespace

// Takes the pack by value and empties it as it goes. One sticker that cannot be decoded fails the
// whole pack.
Result<LoadedStickerPack, GeneralError> load_sticker_pack(config::StickerPack pack) {
  LoadedStickerPack loaded;
  loaded.stickers.reserve(pack.stickers.size());
  for (config::Sticker& sticker : pack.stickers) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sticker.img.data()),
                                              sticker.img.size());
    auto image = canvas::decode_image(bytes);
    if (!image) {
      TESSALY_WARN_TO(kStickerLogTarget, "Sticker \"{}\" of the sticker pack \"{}\" cannot be decoded: {}",
                      sticker.name, pack.name, image.error().message());
      return std::unexpected(image.error().context("Failded to decode image").context("Failed to load sticker"));
    }
    sticker.img = {};  // the encoded bytes are not kept
    // Shared and constant: the candidates and the memory point at the same object, and its address
    // later tells whether the same sticker is drawn again.
    loaded.stickers.push_back(std::make_shared<const LoadedSticker>(
        LoadedSticker{std::move(sticker.name), std::move(*image), sticker.width, sticker.height, sticker.scale,
                      sticker.chance, std::move(sticker.groups), std::move(sticker.classes)}));
  }
  // Moved only after the loop, because the warning there still reads the name.
  loaded.name = std::move(pack.name);
  return loaded;
}

// Returns the sticker remembered for the detection or its class, or else draws one by chance and
// remembers it. Null means that nothing fits or no chance is above zero; a null is not remembered,
// so the next call tries again. Without a detection nothing is looked up or stored, and each call
// draws anew.
StickerPtr pick_sticker(core::Rng& rng, std::span<const LoadedStickerPack> packs, StickerMemory& memory,
                        const Detection* detection, const config::StickerCensorEffectConfig& config) {
  const bool per_detection = config.draw_mode == config::StickerDrawMode::PerDetection;
  const auto class_index = detection ? static_cast<std::int32_t>(detection->class_index) : 0;
  if (detection) {
    if (!per_detection) {
      // Only a class that has a sticker returns it; a newly seen class gets its own below.
      if (auto it = memory.by_body_part.find(class_index); it != memory.by_body_part.end()) return it->second;
    } else if (auto it = memory.by_detection.find(detection->id);
               it != memory.by_detection.end() && fits_class(*it->second, class_index)) {
      return it->second;
    }
  }

  // Gathered once per memory. A single sampled source therefore stays the same as long as these
  // candidates are held, and other packs or settings passed later do not alter them.
  if (!memory.candidates) memory.candidates = candidates_for(rng, packs, config);
  // Points into the candidates, which must not change until the choice is made.
  std::vector<const StickerPtr*> fitting;
  for (const StickerPtr& s : *memory.candidates)
    if (!detection || fits_class(*s, class_index)) fitting.push_back(&s);

  float total = 0;
  // A chance that is negative or no number counts as 0.
  for (const StickerPtr* s : fitting) total += std::fmax((*s)->chance, 0.0f);
  if (fitting.empty() || !(total > 0)) return nullptr;
  const float x = rng.next_f32() * total;
  float sum = 0;
  StickerPtr chosen;
  for (const StickerPtr* s : fitting) {
    sum += std::fmax((*s)->chance, 0.0f);
    // Chances 1 and 3 make a total of 4: a draw of 0.2 gives x = 0.8 and the first sticker, a draw
    // of 0.25 gives x = 1 and the second. Being strict, the test passes over a chance of 0 even
    // when x is 0.
    if (sum > x) {
      chosen = *s;
      break;
    }
  }
  if (!chosen) return nullptr;
  if (detection) {
    if (per_detection) {
      memory.by_detection[detection->id] = chosen;
    } else {
      memory.by_body_part[class_index] = chosen;
    }
  }
  return chosen;
}

// Scales the sticker in proportion about the target's middle: to fit inside with `contain`, else
// to cover it, reaching past its edges. A 100 x 50 sticker over a 200 x 200 target at the origin
// has quotients 2 and 4: covering gives (-100, 0, 300, 200), containing (0, 50, 200, 150).
std::optional<canvas::Rect> sticker_destination(const LoadedSticker& sticker, const canvas::Rect& target,
                                                bool contain) {
  if (sticker.width <= 0 || sticker.height <= 0) return std::nullopt;
  const auto sw = static_cast<float>(sticker.width);
  const auto sh = static_cast<float>(sticker.height);
  const float qx = target.width() / sw;
  const float qy = target.height() / sh;
  // fmax and fmin take the other quotient when one is no number.
  const float k = contain ? std::fmin(qx, qy) : std::fmax(qx, qy);
  const float x0 = (target.left + target.right) / 2 - sw * k / 2;
  const float y0 = (target.top + target.bottom) / 2 - sh * k / 2;
  const float x1 = x0 + sw * k;
  const float y1 = y0 + sh * k;
  // The sticker's own scale grows it evenly about the same middle: at 1.5 a width of 400 gains 100
  // on each side.
  const float ex = (x1 - x0) * (sticker.scale - 1) / 2;
  const float ey = (y1 - y0) * (sticker.scale - 1) / 2;
  const canvas::Rect placed{std::round(x0 - ex), std::round(y0 - ey), std::round(x1 + ex), std::round(y1 + ey)};
  // A target or scale that is infinite or no number ends here rather than reaching the canvas.
  if (!std::isfinite(placed.left) || !std::isfinite(placed.top) || !std::isfinite(placed.right) ||
      !std::isfinite(placed.bottom))
    return std::nullopt;
  return placed;
}

namespace {

// What the last frame drew of `sticker` at `reach`, taken out of `last`: a sticker drawn at the same place
// blends on the pixels it drew then.
StickerMemory::Drawn take_drawn(std::vector<StickerMemory::Drawn>& last, const StickerPtr& sticker,
                                const canvas::Rect& reach) {
  StickerMemory::Drawn taken;
  for (StickerMemory::Drawn& d : last) {
    if (d.sticker == sticker && d.kept.reach == reach) {
      taken = std::move(d);
      // Marks the entry as used, so that a second area with the same sticker and place does not
      // match what was just moved out.
      d.sticker.reset();
      break;
    }
  }
  // Set here too for a sticker with no match, whose record starts empty.
  taken.sticker = sticker;
  return taken;
}

// Regular without captions: the stickers picked in area order, then drawn at once where they do not
// overlap; how many areas got none.
std::size_t paint_stickers_apart(core::Rng& rng, canvas::Canvas& canvas, std::span<const LoadedStickerPack> packs,
                                 StickerMemory& memory, const std::vector<DetectionGroup>& areas,
                                 const config::StickerCensorEffectConfig& config) {
  // `picked`, `reach` and, below, `drawn` share one index, which skips the areas without a sticker
  // and so is not the index into `areas`.
  std::vector<StickerPtr> picked;
  std::vector<canvas::Rect> reach;
  for (const DetectionGroup& area : areas) {
    if (area.members.empty()) continue;
    const StickerPtr sticker = pick_sticker(rng, packs, memory, &area.members.front(), config);
    const auto dst = sticker ? drawn_destination(*sticker, area.box, false) : std::nullopt;
    if (!dst) continue;
    picked.push_back(sticker);
    reach.push_back(*dst);
  }
  // Counts areas without members and those whose sticker has nowhere to land, as well as those
  // with no pick.
  const std::size_t bare = areas.size() - picked.size();
  std::vector<StickerMemory::Drawn> drawn;
  drawn.reserve(picked.size());
  // All records are taken before drawing starts: taking changes the memory's list, and each
  // drawing call then touches only its own entry.
  for (std::size_t i = 0; i < picked.size(); ++i) drawn.push_back(take_drawn(memory.drawn, picked[i], reach[i]));
  canvas.draw_apart(reach, [&](canvas::Canvas& part, std::size_t i) {
    part.draw_kept(drawn[i].kept, picked[i].get(), reach[i],
                   [&](canvas::Canvas& c) { draw_sticker_at(c, *picked[i], reach[i], canvas::Paint{}); });
  });
  // Replaces the old list, so stickers not drawn this time are forgotten.
  memory.drawn = std::move(drawn);
  return bare;
}

// Inverse: a background sticker over the whole frame with each area's sticker cut out of it.
void paint_inverse_stickers(core::Rng& rng, canvas::Canvas& canvas, const canvas::Image& image,
                            std::span<const LoadedStickerPack> packs, StickerMemory& memory,
                            const std::vector<DetectionGroup>& areas, const config::StickerCensorEffectConfig& config,
                            canvas::Paint& paint) {
  const auto w = static_cast<float>(image.width());
  const auto h = static_cast<float>(image.height());
  canvas.draw_image(image, 0, 0);
  const StickerPtr background = pick_sticker(rng, packs, memory, nullptr, config);
  if (!background) return;
  if (areas.empty()) {
    draw_sticker(canvas, *background, {0, 0, w, h}, true, paint);
    return;
  }
  // The layer holds the background apart, so that the cutting below removes only the sticker and
  // not the frame already drawn under it.
  canvas.save_layer();
  draw_sticker(canvas, *background, {0, 0, w, h}, true, paint);
  // From here the paint erases by the alpha of what is drawn: an opaque part bares the frame, a
  // half transparent one leaves half the background. The background has to be drawn before this.
  paint.blend_mode = canvas::BlendMode::DstOut;
  for (const DetectionGroup& area : areas) {
    if (area.members.empty()) continue;
    // The member with the lowest id stands for the area, so the pick does not hang on the order of
    // the members.
    const Detection* d = &area.members.front();
    for (const Detection& m : area.members)
      if (m.id < d->id) d = &m;
    if (const StickerPtr sticker = pick_sticker(rng, packs, memory, d, config)) {
      draw_sticker(canvas, *sticker, area.box, false, paint);
    }
  }
  canvas.restore();
}

}  // namespace

// Returns how many areas got no sticker, always 0 for inverse. A caption that fails ends the
// painting at once, leaving on the canvas what was drawn before it.
Result<std::size_t, GeneralError> paint_sticker_censor(
    core::Rng& rng, canvas::Canvas& canvas, const canvas::Image& image, std::span<const LoadedStickerPack> packs,
    StickerMemory& memory, const std::vector<DetectionGroup>& areas, bool inverse,
    const config::StickerCensorEffectConfig& config,
    const std::function<Result<void, GeneralError>(std::size_t index)>& paint_caption) {
  canvas::Paint paint;
  if (!inverse && !paint_caption) return paint_stickers_apart(rng, canvas, packs, memory, areas, config);
  if (!inverse) {
    // Each sticker and then its caption, in area order.
    std::vector<StickerMemory::Drawn> last = std::move(memory.drawn);
    // A vector moved from has no promised content, and the loop appends to this one.
    memory.drawn.clear();
    std::size_t bare = 0;
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const DetectionGroup& area = areas[i];
      const Detection* d = area.members.empty() ? nullptr : &area.members.front();
      bool drawn = false;
      if (d) {
        const StickerPtr sticker = pick_sticker(rng, packs, memory, d, config);
        if (const auto dst = sticker ? drawn_destination(*sticker, area.box, false) : std::nullopt) {
          // The reference holds only until the next area is appended, so it must not outlive this
          // pass of the loop.
          StickerMemory::Drawn& kept = memory.drawn.emplace_back(take_drawn(last, sticker, *dst));
          canvas.draw_kept(kept.kept, sticker.get(), *dst,
                           [&](canvas::Canvas& c) { draw_sticker_at(c, *sticker, *dst, canvas::Paint{}); });
          drawn = true;
        }
      }
      if (!drawn) ++bare;
      if (paint_caption) {
        // The caption is asked for by index into `areas`, also where the area got no sticker.
        if (auto done = paint_caption(i); !done) return std::unexpected(done.error().context("While painting caption"));
      }
    }
    return bare;
  }
  // Inverse keeps no record of its drawing; old entries left here could be matched by a later
  // regular frame.
  memory.drawn.clear();
  paint_inverse_stickers(rng, canvas, image, packs, memory, areas, config, paint);
  return 0;
}

}  // namespace tessaly::censoring
