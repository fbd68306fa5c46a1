/*
 * Chooses a caption layout for censored areas and draws it centred on them. pick_captions first
 * reuses what the memory holds for an area's key, then draws one weighted group and has
 * choose_caption fill the areas still open from that group's unused texts. A choice carries a
 * layout and a size factor relative to the reference size, and painting scales the layout's stored
 * widths and the font by that factor. paint_caption_kept wraps paint_caption to reuse pixels and
 * relies on caption_reach placing the lines exactly as paint_caption does, so those two must
 * change together.
 */
#include "censoring/captions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "censoring/config_color.hpp"
#include "censoring/font_style.hpp"

namespace tessaly::censoring {
namespace {

constexpr float kQuarterTurn = 1.5707964f;
constexpr float kEighthTurn = 0.7853982f;
// A layout fits an area whose aspect is within this of its own (larger over smaller); a caption chosen is
// kept while the area stays within kKeptAspect of it, or as much more as its own fit was worse.
constexpr float kFitAspect = 1.5f;
constexpr float kKeptAspect = 1.75f;

struct Space {
  float w = 0;
  float h = 0;
  float aspect() const { return w / h; }
};

// The area's width and height less the padding, swapped for a shape turned beyond 45°.
Space usable_space(const AreaRect& shape, float padding) {
  // Width and height can come out zero or negative when the padding eats the whole area. The size
  // factor is then not positive either, so with a minimum size of zero or more no new caption is
  // accepted.
  Space s;
  float angle = 0;
  if (const auto* r = std::get_if<RotatedRect>(&shape)) {
    s = {r->width, r->height};
    angle = r->angle;
  } else {
    const auto& a = std::get<0>(shape);
    s = {a.right - a.left, a.bottom - a.top};
  }
  s.w -= 2 * padding;
  s.h -= 2 * padding;
  // Must use the same threshold as the fold in paint_caption: beyond it the text is turned by a
  // further quarter turn, so its lines run along the shape's height.
  if (std::fabs(angle) > kEighthTurn) std::swap(s.w, s.h);
  return s;
}

// The largest scale at which the layout fits both ways. The layout's height is width /
// aspect_ratio, hence the second term. A layout 400 wide with aspect 4 is 100 high; in a space of
// 200 by 80 the limits are 0.5 and 0.8, so the factor is 0.5.
float fitted_factor(const TextLayout& layout, const Space& s) {
  return std::fmin(s.w / layout.width, layout.aspect_ratio * s.h / layout.width);
}

// Larger over smaller; no number for a non-positive side.
float aspect_ratio_between(float a, float b) { return std::fmax(a, b) / std::fmin(a, b); }

// Draws a group in proportion to its weight, among those with at least one entry per area, so that
// the areas need not share a text. Returns nullopt only when there are no groups.
std::optional<std::size_t> choose_group(core::Rng& rng, std::span<const CaptionGroup> groups, std::size_t areas) {
  if (groups.empty()) return std::nullopt;
  float total = 0;
  for (const CaptionGroup& g : groups)
    if (g.captions.size() >= areas) total += g.weight;
  // The draw is scaled to the eligible total, so weights need not add up to 1. With eligible
  // weights 0.5 and 0.25, a draw of 0.8 gives x = 0.6; the running sum passes it at 0.75, which
  // picks the second group.
  const float x = rng.next_f32() * total;
  float sum = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].captions.size() < areas) continue;
    sum += groups[i].weight;
    // Strictly greater, so a group of weight zero cannot win, even when x is 0.
    if (sum > x) return i;
  }
  // None eligible (or no weight): the group with the most entries.
  std::size_t best = 0;
  // On equal sizes the earlier group stays.
  for (std::size_t i = 1; i < groups.size(); ++i)
    if (groups[i].captions.size() > groups[best].captions.size()) best = i;
  return best;
}

}  // namespace

namespace {

// A caption's layout chosen for an area: the candidate it came from, its size factor, and the ratio
// between the area's aspect and the layout's.
struct CaptionPair {
  // An index into the candidates span of this one call; it no longer holds once the caller erases
  // from that list.
  std::size_t candidate;
  std::shared_ptr<const TextLayout> layout;
  float factor;
  float ratio;
};

// The caption for an area of `content` and `space` among `candidates`: by chance among those with a layout
// of a fitting aspect large enough, else the one of the nearest aspect when large enough; none else.
std::optional<CaptionPair> choose_caption(core::Rng& rng, std::span<const PreparedCaption* const> candidates,
                                          const Space& space, std::int32_t content, float min_size) {
  std::vector<CaptionPair> accepted;
  std::optional<CaptionPair> fallback;
  float fallback_distance = std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const PreparedCaption& e = *candidates[c];
    // An entry of no chance is never shown, not even as the fallback.
    if (!(e.chance > 0) || std::find(e.content_kinds.begin(), e.content_kinds.end(), content) == e.content_kinds.end())
      continue;
    // Layouts come with the fewest lines first, and the first one that fits in both aspect and
    // size ends the search. An entry is therefore accepted at most once, and having many layouts
    // does not raise its chance.
    for (const auto& layout : e.layouts) {
      const float ratio = aspect_ratio_between(space.aspect(), layout->aspect_ratio);
      const float factor = fitted_factor(*layout, space);
      if (ratio <= kFitAspect) {
        // A layout of fitting aspect that is too small is passed over without becoming the
        // fallback; the entry's layouts with more lines still get their turn.
        if (factor * kCaptionReferenceSize > min_size) {
          accepted.push_back({c, layout, factor, ratio});
          break;
        }
      } else if (ratio < fallback_distance) {
        fallback_distance = ratio;
        // Recorded whatever its size, because the size is tested only after the loop. If the
        // nearest aspect turns out too small, a farther one does not step in.
        fallback = CaptionPair{c, layout, factor, ratio};
      }
    }
  }
  std::optional<CaptionPair> chosen;
  float sum = 0;
  for (const CaptionPair& p : accepted) {
    const float chance = candidates[p.candidate]->chance;
    sum += chance;
    // A weighted draw in one pass: each accepted caption replaces the current one with probability
    // chance / sum so far. With chances 1, 1 and 2 the last wins with 2/4, and each of the first
    // two with 1/2 of the remaining half, a quarter. It takes one random number per accepted
    // caption, so the order of candidates affects the outcome for a given generator state.
    if (chance / sum > rng.next_f32()) chosen = p;
  }
  if (!chosen && fallback && fallback->factor * kCaptionReferenceSize > min_size) chosen = fallback;
  return chosen;
}

// Each area's key (its detections' least id) into `keys`, and its remembered caption into `picks` while
// the area's shape still fits it (else forgotten); whether an area with detections is left without one.
bool remembered_captions(std::span<const CaptionTarget> areas, float min_size, float padding, CaptionMemory& memory,
                         std::vector<std::optional<CaptionChoice>>& picks,
                         std::vector<std::optional<std::uint32_t>>& keys) {
  bool missing = false;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    // An area without detections gets neither key nor pick and does not count as missing, so it
    // cannot trigger a new selection by itself.
    if (areas[i].detections.empty()) continue;
    std::uint32_t key = areas[i].detections.front().id;
    // The least id does not depend on the order of the detections, so the key survives a
    // reordering between frames and changes only when the least id itself does.
    for (const Detection& d : areas[i].detections) key = std::min(key, d.id);
    keys[i] = key;
    const Space space = usable_space(areas[i].shape, padding);
    if (auto it = memory.find(key); it != memory.end()) {
      const TextLayout& layout = *it->second.layout;
      const float factor = fitted_factor(layout, space);
      // The size test admits equality while choose_caption demands strictly more, so a caption
      // just accepted also passes here as long as shape, padding and minimum size stay the same.
      if (aspect_ratio_between(space.aspect(), layout.aspect_ratio) < it->second.kept_within &&
          factor * kCaptionReferenceSize >= min_size) {
        // The factor is computed anew from the current shape, so the text grows and shrinks with
        // its area while the layout and its tolerance stay as first chosen.
        picks[i] = CaptionChoice{it->second.layout, factor, it->second.kept_within};
        continue;
      }
      memory.erase(it);  // the object's shape has moved too far from its caption's
    }
    missing = true;
  }
  return missing;
}

}  // namespace

std::vector<std::optional<CaptionChoice>> pick_captions(core::Rng& rng, std::span<const CaptionTarget> areas,
                                                        float min_size, float padding, CaptionMemory& memory,
                                                        std::span<const CaptionGroup> groups,
                                                        std::unordered_set<std::string>& used_texts) {
  std::vector<std::optional<CaptionChoice>> picks(areas.size());
  std::vector<std::optional<std::uint32_t>> keys(areas.size());
  // When every area with detections kept its caption, this returns before any random number is
  // drawn or any text is marked as used.
  if (!remembered_captions(areas, min_size, padding, memory, picks, keys)) return picks;

  // Counts all areas, including those that already have a caption, so the group may be larger than
  // strictly needed.
  const auto group_index = choose_group(rng, groups, areas.size());
  if (!group_index) return picks;
  const std::vector<PreparedCaption>& entries = groups[*group_index].captions;
  // Points into the groups' entries, which must stay in place until the function returns.
  std::vector<const PreparedCaption*> candidates;
  for (const PreparedCaption& e : entries)
    if (!used_texts.contains(e.text)) candidates.push_back(&e);
  if (candidates.empty()) {
    // Clearing affects every selection that shares the set, not just this call.
    used_texts.clear();
    for (const PreparedCaption& e : entries) candidates.push_back(&e);
  }

  for (std::size_t i = 0; i < areas.size(); ++i) {
    // Skips areas with a remembered caption and those without detections, which also guarantees
    // that front() and the key below exist.
    if (picks[i] || !keys[i]) continue;
    const Space space = usable_space(areas[i].shape, padding);
    const auto content = static_cast<std::int32_t>(areas[i].detections.front().class_index);
    const std::optional<CaptionPair> chosen = choose_caption(rng, candidates, space, content, min_size);
    if (!chosen) continue;
    // The text has to be recorded before the erase, which shifts the indices. Removing the entry
    // keeps a later area in this call from getting it too; once the list is empty, the remaining
    // areas stay without a caption.
    used_texts.insert(candidates[chosen->candidate]->text);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(chosen->candidate));
    // The tolerance is never below 1.75 and always exceeds the ratio at the time of choosing, so a
    // poor fit is not dropped again on the next frame. A ratio of 1.2 gives max(1.75, 1.4) = 1.75;
    // a fallback with ratio 3 gives 3.5.
    picks[i] =
        CaptionChoice{chosen->layout, chosen->factor, std::fmax(kKeptAspect, chosen->ratio * kKeptAspect / kFitAspect)};
    memory[*keys[i]] = *picks[i];
  }
  return picks;
}

// The heights are passed through at the reference size because paint_caption multiplies them by
// the size factor, whereas stroke and shadow are scaled here once and keep that width at any text
// size.
CaptionPaintParams make_caption_paint_params(const canvas::FontRegistry& fonts,
                                             const config::CensorCaptionConfig& caption, float cap_height,
                                             float text_height, float scale) {
  const bool solid = std::holds_alternative<config::Color>(caption.color);
  return {
      .color = caption.color,
      .shadow = letter_shadow(caption.color, caption.shadow, scale),
      .typeface = canvas::typeface_for_family(fonts, caption.font_family_name,
                                              font_style_for(caption.font_weight, caption.font_slant)),
      .cap_height = cap_height,
      .text_height = text_height,
      .line_height = caption.line_height,
      .stroke_width = solid ? caption.stroke_width * scale : 0,
      .stroke_color = caption.stroke_color,
  };
}

Result<void, GeneralError> paint_caption(const CaptionPaintParams& params, const AreaRect& shape,
                                         const TextLayout& layout, float size_factor, const canvas::Image& image,
                                         canvas::Canvas& canvas, canvas::Paint& paint) {
  const canvas::Font font(params.typeface, std::fmax(kCaptionReferenceSize * size_factor, 5.0f));
  float cx = 0;
  float cy = 0;
  // Each way out below restores to this depth, so the rotation does not leak into what the caller
  // draws next.
  const std::int32_t depth = canvas.save();
  if (const auto* r = std::get_if<RotatedRect>(&shape)) {
    cx = r->center_x;
    cy = r->center_y;
    if (r->angle != 0) {
      // Text never stands more than 45° from upright.
      const float angle =
          std::fabs(r->angle) > kEighthTurn ? r->angle - std::copysign(kQuarterTurn, r->angle) : r->angle;
      // The angle is in radians and the canvas takes degrees. An angle of 1.2 (about 69°) is
      // folded to 1.2 - 1.571 = -0.371, about -21°; the lines are then placed as if upright,
      // around the same centre.
      canvas.rotate(angle * 57.29578f, cx, cy);
    }
  } else {
    const auto& a = std::get<0>(shape);
    cx = a.right * 0.5f + a.left * 0.5f;
    cy = a.bottom * 0.5f + a.top * 0.5f;
  }

  paint.reset();
  paint.anti_alias = true;
  canvas::Color4f fill = canvas::Color4f::black();
  if (const auto* solid = std::get_if<config::Color>(&params.color)) {
    fill = color4f(*solid);
  } else {
    auto shader =
        canvas::Shader::image(image, canvas::TileMode::Clamp, canvas::TileMode::Clamp, canvas::FilterMode::Linear);
    if (!shader) {
      canvas.restore_to_count(depth);
      return std::unexpected(shader.error().context("Failed to create image shader"));
    }
    paint.shader = std::move(*shader);
  }

  const float advance = params.text_height * params.line_height * size_factor;
  const auto lines = static_cast<float>(layout.lines.size());
  // The baseline of the first line, set so that the block from the top of its capitals to the last
  // baseline is centred on cy. With cy = 100, two lines, an advance of 100 and a scaled cap height
  // of 80, the baselines are 90 and 190, and the block runs from 10 to 190.
  const float first = cy - (lines - 1) * advance / 2 + params.cap_height * size_factor / 2;
  // Only lines with a measured width are placed; a layout with fewer widths than lines draws fewer.
  const std::size_t drawn = std::min(layout.lines.size(), layout.line_widths.size());
  for (std::size_t i = 0; i < drawn; ++i) {
    const std::string& text = layout.lines[i];
    const float x = cx - layout.line_widths[i] * size_factor / 2;
    const float y = first + static_cast<float>(i) * advance;
    if (params.shadow) {
      paint.color = color4f(params.shadow->color);
      paint.style = canvas::PaintStyle::StrokeAndFill;
      // A stroke straddles the outline, so only half its width shows outside the letters; doubling
      // it makes the shadow reach past the letter's own stroke by the shadow's size.
      paint.stroke_width = (params.shadow->size + params.stroke_width) * 2;
      paint.mask_filter = canvas::MaskFilter::blur(params.shadow->blur);
      canvas.draw_text(text, x + params.shadow->offset_x, y + params.shadow->offset_y, font, paint);
      // Without this reset the stroke and the fill below would be blurred as well.
      paint.mask_filter.reset();
    }
    if (params.stroke_width != 0 && (params.stroke_color.argb >> 24) > 0) {
      paint.color = color4f(params.stroke_color);
      paint.style = canvas::PaintStyle::Stroke;
      paint.stroke_width = params.stroke_width * 2;
      canvas.draw_text(text, x, y, font, paint);
    }
    // The fill comes last so that it covers the inner half of the stroke and the letters keep
    // their full shape.
    paint.color = fill;
    paint.style = canvas::PaintStyle::Fill;
    canvas.draw_text(text, x, y, font, paint);
  }
  canvas.restore_to_count(depth);
  return {};
}

Result<void, GeneralError> paint_caption_kept(const CaptionPaintParams& params, const AreaRect& shape,
                                              const CaptionChoice& pick, const canvas::Image& image,
                                              canvas::Canvas& canvas, canvas::Paint& paint, KeptCaption* kept,
                                              std::size_t areas) {
  const auto draw = [&](canvas::Canvas& on) {
    return paint_caption(params, shape, *pick.layout, pick.size_factor, image, on, paint);
  };
  if (!kept) return draw(canvas);
  // Letters that show the frame, or that turn with their area, are drawn anew each time.
  const auto* color = std::get_if<config::Color>(&params.color);
  // Matches only the plain rectangle: a rotated shape is drawn anew even when its angle is 0.
  const auto* upright = std::get_if<canvas::Rect>(&shape);
  const auto reach = color && upright ? caption_reach(params, shape, *pick.layout, pick.size_factor) : std::nullopt;
  // An equal share of the canvas's pixels per area. On a 1920 by 1080 canvas with 4 areas, each
  // may keep up to 518400 pixels.
  const float most = static_cast<float>(canvas.width()) * static_cast<float>(canvas.height()) /
                     static_cast<float>(std::max<std::size_t>(areas, 1));
  if (!reach || !(reach->width() * reach->height() <= most)) {
    *kept = KeptCaption{};
    return draw(canvas);
  }
  // Everything the drawn pixels depend on. A new parameter that changes what paint_caption draws
  // in a solid colour must be added here, or stale pixels would be reused.
  KeptCaption::DrawnFrom from{pick.layout,        pick.size_factor,    *upright,           *color,
                              params.shadow,      params.typeface,     params.cap_height,  params.text_height,
                              params.line_height, params.stroke_width, params.stroke_color};
  if (!(from == kept->from)) *kept = KeptCaption{std::move(from), {}};
  // Starts as success, since the callback sets it only if the caption is actually drawn rather
  // than taken from the kept pixels.
  Result<void, GeneralError> done;
  canvas.draw_kept(kept->kept, kept->from.layout.get(), *reach, [&](canvas::Canvas& on) { done = draw(on); });
  // A failed drawing may have left incomplete pixels; dropping them forces a fresh attempt next
  // time.
  if (!done) *kept = KeptCaption{};
  return done;
}

std::optional<canvas::Rect> caption_reach(const CaptionPaintParams& params, const AreaRect& shape,
                                          const TextLayout& layout, float size_factor) {
  float cx = 0;
  float cy = 0;
  if (const auto* r = std::get_if<RotatedRect>(&shape)) {
    if (r->angle != 0) return std::nullopt;
    cx = r->center_x;
    cy = r->center_y;
  } else {
    const auto& a = std::get<0>(shape);
    cx = a.right * 0.5f + a.left * 0.5f;
    cy = a.bottom * 0.5f + a.top * 0.5f;
  }
  // As paint_caption places the lines.
  const canvas::Font font(params.typeface, std::fmax(kCaptionReferenceSize * size_factor, 5.0f));
  const float advance = params.text_height * params.line_height * size_factor;
  const auto lines = static_cast<float>(layout.lines.size());
  const float first = cy - (lines - 1) * advance / 2 + params.cap_height * size_factor / 2;
  const std::size_t drawn = std::min(layout.lines.size(), layout.line_widths.size());
  std::optional<canvas::Rect> ink;
  for (std::size_t i = 0; i < drawn; ++i) {
    const float x = cx - layout.line_widths[i] * size_factor / 2;
    const float y = first + static_cast<float>(i) * advance;
    const canvas::Path path = font.text_path(layout.lines[i], x, y);
    if (path.is_empty()) continue;
    const canvas::Rect b = path.bounds();
    ink = ink ? ink->join(b) : b;
  }
  // Nothing to ink, such as blank lines only: an empty rectangle at the centre rather than
  // nullopt, which would mean that the reach is unknown.
  if (!ink) return canvas::Rect{cx, cy, cx, cy};
  float pen = params.stroke_width * 2;
  float blur = 0;
  canvas::Rect reach = *ink;
  if (params.shadow) {
    pen = std::fmax(pen, (params.shadow->size + params.stroke_width) * 2);
    blur = params.shadow->blur;
    reach = reach.join(ink->offset(params.shadow->offset_x, params.shadow->offset_y));
  }
  // Read from a default paint because paint_caption resets its paint and does not set a miter
  // limit of its own.
  const float miter = std::fmax(canvas::Paint{}.stroke_miter, 1.0f);
  // For a stroke of 2, a shadow of size 3 and blur 4, and a miter limit of 4, the pen is max(4,
  // 10) = 10 and the margin 10 * 0.5 * 4 + 12 + 2 = 34.
  const float grow = pen * 0.5f * miter + 3 * std::fmax(blur, 0.0f) + 2;
  if (!std::isfinite(grow) || !std::isfinite(reach.left) || !std::isfinite(reach.right) || !std::isfinite(reach.top) ||
      !std::isfinite(reach.bottom)) {
    return std::nullopt;
  }
  return reach.outset(grow, grow);
}

}  // namespace tessaly::censoring
