/*
 * Draws what a censor carries besides its fill: a shadow and a border along its clip path, a wall
 * of text, and captions. The two text steps scale their configured sizes by the canvas size, while
 * the shadow and border take lengths their caller supplies. For captions, areas are first cut down
 * to target shapes, then a caption is picked per target, measured and painted. SelectionState
 * carries caption memory, drawn captions and wall lines between calls, and the passed paint is
 * scratch that gets reset before use.
 */
#include "censoring/decorations.hpp"

#include <limits>
#include <variant>

#include "censoring/float_cast.hpp"
#include "censoring/wall_of_text.hpp"

namespace tessaly::censoring {
namespace {

using canvas::Rect;

// The mean of width and height over 1024, so 1024 × 1024 gives 1 and 1920 × 1080 gives 1500 /
// 1024, about 1.46.
float frame_scale(const canvas::Canvas& canvas) {
  return (static_cast<float>(canvas.width()) + static_cast<float>(canvas.height())) * 0.5f / 1024.0f;
}

// How much larger than its detections a caption may be fitted: larger letters hold the detections whole
// inside their strokes, which an automatic colour fills with the frame as it was.
constexpr float kLargestCaptionFit = 2;

// The shape a caption of `area` is fitted to: the area less the margin its feathering added (1.2 feathers a
// side), and no more than kLargestCaptionFit times its detections' box either way, about its centre.
AreaRect caption_fit(const CensorArea& area, float feather) {
  const float inset = feather > 0 ? 1.2f * feather : 0.0f;
  // Infinity means no cap, which is what an area without members keeps.
  float most_w = std::numeric_limits<float>::infinity(), most_h = most_w;
  if (!area.members.empty()) {
    Rect detected = area.members.front().box;
    for (const Detection& d : area.members) detected = detected.join(d.box);
    most_w = kLargestCaptionFit * detected.width();
    most_h = kLargestCaptionFit * detected.height();
  }
  if (const auto* r = std::get_if<RotatedRect>(&area.rect)) {
    RotatedRect inner = *r;
    // The turned shape's sides run along the detections' longer and shorter extents alike.
    const float most = max_num(most_w, most_h);
    // The floor of 0 comes before the cap: a width of 20 with an inset of 12 would otherwise
    // become -4.
    inner.width = min_num(max_num(r->width - 2 * inset, 0.0f), most);
    inner.height = min_num(max_num(r->height - 2 * inset, 0.0f), most);
    return inner;
  }
  const Rect& r = std::get<Rect>(area.rect);
  const float cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  // Worked in halves so the centre stays put. A 300 wide area with inset 12 gives 138, but
  // detections 100 wide cap it at 100, so the shape ends up 200 wide.
  const float half_w = min_num(max_num(r.width() / 2 - inset, 0.0f), most_w / 2);
  const float half_h = min_num(max_num(r.height() / 2 - inset, 0.0f), most_h / 2);
  return Rect{cx - half_w, cy - half_h, cx + half_w, cy + half_h};
}

}  // namespace

// One target per area in the same order; the caption step pairs picks and drawn captions with
// targets by index.
std::vector<CaptionTarget> caption_targets(const std::vector<CensorArea>& areas, float feather) {
  std::vector<CaptionTarget> targets;
  targets.reserve(areas.size());
  for (const CensorArea& a : areas) targets.push_back({caption_fit(a, feather), a.members});
  return targets;
}

void paint_area_shadow(canvas::Canvas& canvas, canvas::Paint& paint, const canvas::Path& clip,
                       const config::CensorShadowConfig& shadow, float scale, float feather) {
  paint.reset();
  paint.anti_alias = true;
  paint.color = canvas::Color4f::from_argb(shadow.color.argb);
  paint.style = canvas::PaintStyle::StrokeAndFill;
  // A stroke straddles the outline, so doubling it grows the shadow by the full size: size 4 at
  // scale 1.5 strokes 12 and adds 6 on each side.
  paint.stroke_width = shadow.size * scale * 2;
  paint.mask_filter = canvas::MaskFilter::blur(shadow.blur * scale + feather, true);
  // Moved as a copy, since the caller's clip has to stay where it is.
  canvas::Path moved = clip;
  moved.offset(shadow.offset_x * scale, shadow.offset_y * scale);
  canvas.draw_path(moved, paint);
}

Result<void, GeneralError> paint_area_border(canvas::Canvas& canvas, canvas::Paint& paint, const canvas::Path& clip,
                                             config::Color color, float width) {
  // Done before the save, so a failure returns with the canvas state stack balanced.
  const auto simple = clip.simplify();
  if (!simple) return std::unexpected(GeneralError("Failed to simplify path for painting border"));
  canvas.save();
  canvas.clip_path(*simple, canvas::ClipOp::Intersect, true);
  paint.reset();
  paint.anti_alias = true;
  paint.style = canvas::PaintStyle::Stroke;
  paint.stroke_width = 2 * width;  // only the inner half survives the clip
  paint.color = canvas::Color4f::from_argb(color.argb);
  canvas.draw_path(*simple, paint);
  canvas.restore();
  return {};
}

Result<void, GeneralError> paint_wall_of_text_step(core::Rng& rng, const canvas::FontRegistry& fonts,
                                                   const std::optional<config::CensorWallOfTextConfig>& config,
                                                   SelectionState& state, canvas::Canvas& canvas,
                                                   const canvas::Image& image, const canvas::Path* path,
                                                   const canvas::Rect& bounds, float feather) {
  // No configuration, like no layout below, counts as success with nothing drawn.
  if (!config) return {};
  const float avg = (static_cast<float>(canvas.width()) + static_cast<float>(canvas.height())) * 0.5f;
  const auto layout = prepare_wall_of_text(rng, fonts, *config, state, avg, frame_scale(canvas));
  if (!layout) return {};
  if (auto done = paint_wall_of_text(*layout, path, canvas, image, bounds, feather, &state.wall_lines); !done) {
    return std::unexpected(done.error().context("While painting wall of text"));
  }
  return {};
}

Result<void, GeneralError> paint_caption_step(core::Rng& rng, const canvas::FontRegistry& fonts,
                                              const std::optional<config::CensorCaptionConfig>& config,
                                              const CaptionDerive* derive, SelectionState& state,
                                              std::unordered_set<std::string>& used_texts,
                                              std::span<const CaptionTarget> areas, const canvas::Image& image,
                                              canvas::Canvas& canvas, canvas::Paint& paint) {
  // Dropping the drawn captions here keeps none from an earlier configuration; the caption memory
  // is left alone.
  if (!config || !derive) {
    state.drawn_captions.clear();
    return {};
  }
  const float s = frame_scale(canvas);
  const auto picks =
      pick_captions(rng, areas, 20 * s, config->padding * s, state.caption_memory, derive->caption_groups, used_texts);
  const CaptionPaintParams params =
      make_caption_paint_params(fonts, *config, derive->cap_height, derive->text_height, s);
  // Captions whose reach is known are drawn at once on the thread pool (those that overlap in order), each
  // with a paint of its own; a turned one is drawn here in its turn.
  state.drawn_captions.resize(areas.size());
  // Parallel lists: entry k of both belongs to area shown[k]. If area 1 of three has no pick,
  // shown is {0, 2} and k = 1 means area 2.
  std::vector<std::size_t> shown;
  std::vector<canvas::Rect> reach;
  bool apart = true;
  // One caption of unknown reach ends the scan and sends all of them, not just that one, to the
  // sequential loop below.
  for (std::size_t i = 0; i < areas.size() && apart; ++i) {
    if (!picks[i]) continue;
    const auto r = caption_reach(params, areas[i].shape, *picks[i]->layout, picks[i]->size_factor);
    apart = r.has_value();
    if (r) {
      shown.push_back(i);
      reach.push_back(*r);
    }
  }
  if (apart && shown.size() > 1) {
    // Sized up front so each task writes only its own slot. The slots are read straight after
    // draw_apart, which must therefore have finished every callback when it returns.
    std::vector<Result<void, GeneralError>> results(shown.size());
    canvas.draw_apart(reach, [&](canvas::Canvas& part, std::size_t k) {
      canvas::Paint own;
      const std::size_t i = shown[k];
      results[k] = paint_caption_kept(params, areas[i].shape, *picks[i], image, part, own, &state.drawn_captions[i],
                                      areas.size());
    });
    // The first failure in area order is reported, though the other captions have been attempted
    // by then.
    for (auto& done : results)
      if (!done) return std::unexpected(done.error().context("While painting caption"));
    paint.reset();
    return {};
  }
  // Here a failure stops at once, leaving the later captions undrawn.
  for (std::size_t i = 0; i < areas.size(); ++i) {
    if (!picks[i]) continue;
    if (auto done = paint_caption_kept(params, areas[i].shape, *picks[i], image, canvas, paint,
                                       &state.drawn_captions[i], areas.size());
        !done) {
      return std::unexpected(done.error().context("While painting caption"));
    }
  }
  return {};
}

}  // namespace tessaly::censoring
