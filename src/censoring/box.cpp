/*
 * Draws detections the way an object detector shows them: filled boxes, outlines, a class tag
 * above and a score tag inside. paint_box_censor first gathers all grown boxes into one path, then
 * fills inside or outside it, then calls the wall of text, and last draws outlines and tags on
 * top. Sizes follow the frame's mean side, so the look holds across resolutions. One paint is
 * shared by these steps, which is why each drawing stage resets it or sets what it needs. An error
 * from a decoration stops the work with the earlier stages already on the canvas.
 */
#include "censoring/box.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "censoring/config_color.hpp"
#include "censoring/font_style.hpp"

namespace tessaly::censoring {
namespace {

// fmax returns the other operand for a not-a-number, so a broken size also ends up as 5.
canvas::Font tag_font(const canvas::TypefacePtr& typeface, float size) {
  return canvas::Font(typeface, std::fmax(size, 5.0f));
}

// Measured on one fixed letter, so tags keep the same height whatever letters their text has.
float cap_height(const canvas::Font& font) { return font.measure_text("N").bounds.height(); }

// The grown rectangle of an area: half the stroke beyond each edge, so the outline lies outside.
canvas::Rect grown(const Box& b, float half) {
  return {std::round(b.left - half), std::round(b.top - half), std::round(b.right + half), std::round(b.bottom + half)};
}

// Returns positions, not areas, so callers can still refer to the list. Areas with equal top edges
// keep their list order.
std::vector<std::size_t> top_edge_order(const std::vector<DetectionGroup>& areas) {
  std::vector<std::size_t> order(areas.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Floats in their total order: a NaN edge sorts after every number instead of breaking the sort.
    return std::strong_order(areas[a].box.top, areas[b].box.top) < 0;
  });
  return order;
}

}  // namespace

// Stroke size 3 at scale 1 gives 3, half of it 1.5, rounded up to 2 and doubled to 4. An even
// width makes half the stroke a whole number of pixels, which the growing of the boxes relies on.
float box_stroke_width(float stroke_size, float scale) {
  return std::fmax(2.0f * std::ceil(std::round(stroke_size * scale) * 0.5f), 2.0f);
}

std::string box_label_text(std::span<const ContentKindLabel> labels, const std::vector<Detection>& members) {
  std::map<std::uint32_t, std::size_t> counts;
  for (const Detection& d : members) ++counts[d.class_index];
  struct Name {
    // Tuples compare field by field, so the group decides first. The class index comes last and
    // makes each key unique, so the order is fixed even though the sort is not a stable one.
    std::tuple<std::uint32_t, std::uint8_t, std::uint32_t> key;
    std::string text;
  };
  std::vector<Name> names;
  for (const auto& [index, count] : counts) {
    if (index < labels.size()) {
      const ContentKindLabel& l = labels[index];
      names.push_back({{l.group, l.exposed, index}, count >= 2 ? l.plural_name : l.singular_name});
    } else {
      // Unknown classes sort after every labelled one.
      names.push_back({{UINT32_MAX, UINT8_MAX, index}, std::to_string(index)});
    }
  }
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.key < b.key; });
  std::string text;
  for (const Name& n : names) {
    if (!text.empty()) text += " & ";
    text += n.text;
  }
  return text;
}

// Needs at least one member, as the sum is divided by their number. Scores 0.5 and 0.7 give
// "0.60".
std::string box_score_text(const std::vector<Detection>& members) {
  float sum = 0;
  for (const Detection& d : members) sum += d.score;
  return fmt::format("{:.2f}", sum / static_cast<float>(members.size()));
}

void draw_box_censor(std::span<const ContentKindLabel> labels, const canvas::FontRegistry& fonts,
                     canvas::Canvas& canvas, canvas::Paint& paint, float s, float surface_width, float surface_height,
                     const DetectionGroup& group, const config::BoxCensorEffectConfig& effect) {
  const float avg = (surface_width + surface_height) * 0.5f;
  // The factor is 1/1024. A frame of 1920 × 1080 has a mean side of 1500, so this is 7500 / 1024 =
  // 7.3, rounded up to 8.
  const float min_size = std::ceil(avg * 5.0f * 0.0009765625f);
  // At most the frame's mean side (the editor's 100): a larger size fits no box, and the score's search
  // for a size that fits would start from beyond any size.
  const float text_size = std::fmin(std::ceil(avg / 100.0f * effect.font_size), avg);
  const canvas::TypefacePtr typeface = canvas::typeface_for_family(
      fonts, effect.font_family_name, font_style_for(effect.font_weight, effect.font_slant));
  const Box& box = group.box;

  paint.reset();
  paint.anti_alias = true;
  paint.style = canvas::PaintStyle::Stroke;
  paint.color = color4f(effect.stroke_color);
  paint.stroke_width = s;
  // The stroke is centred on the box edge, so half of it lies inside and half outside. The tag
  // positions below count from there.
  canvas.draw_rect(box, paint);
  paint.style = canvas::PaintStyle::Fill;

  if (effect.display_label) {
    const std::string text = box_label_text(labels, group.members);
    const canvas::Font font = tag_font(typeface, text_size);
    const float tw = font.measure_text(text).bounds.width();
    const float cap = cap_height(font);
    const float cx = (box.right - box.left) * 0.5f + box.left;
    // Puts the text, which starts 2s further right, centred over the box. The tag itself is 5s
    // wider than the text, leaving 2s before it and 3s after it.
    const float l = cx - (4 * s + tw) * 0.5f;
    // Leaves a gap of one stroke above the outline. With s = 2, a cap height of 10 and the box top
    // at 100, the tag runs from 79 to 97 and the outline starts at 99.
    const float t = box.top - s * 0.5f * 3 - s * 2 * 2 - cap;
    paint.color = color4f(effect.stroke_color);
    canvas.draw_rect({l, t, l + tw + 5 * s, t + cap + 4 * s}, paint);
    paint.color = color4f(effect.font_color);
    canvas.draw_text(text, l + 2 * s, t + 2 * s + cap, font, paint);
  }

  if (effect.display_score) {
    const std::string text = box_score_text(group.members);
    // Takes off the two inner halves of the outline and the tag's 5s of padding. A box 100 wide
    // with s = 2 leaves 88 for the text.
    const float available = (box.right - box.left) - s - 5 * s;
    float w = tag_font(typeface, text_size).measure_text(text).advance;
    float size = text_size;
    // Negated so that a width that is not a number also goes through the search.
    if (!(w <= available)) {
      // Never below 5, the floor in tag_font, so the sizes tried here are the sizes really drawn.
      float lo = std::fmax(min_size + 2, 5.0f);
      if (text_size < lo) {
        size = lo;  // drawn even when it overflows the box
        w = tag_font(typeface, size).measure_text(text).advance;
      } else {
        // Halves the range to find the largest size that fits, relying on text growing wider with
        // size. From 10 to 30, if 22 is the largest fit, it tries 20, 25, 22 and 23 and ends with
        // 22.
        float hi = text_size;
        std::optional<float> best;
        float best_w = 0;
        while (lo <= hi) {
          const float mid = std::floor((lo + hi) * 0.5f);
          const float mw = tag_font(typeface, mid).measure_text(text).advance;
          if (mw <= available) {
            best = mid;
            best_w = mw;
            lo = mid + 1;
          } else {
            hi = mid - 1;
          }
        }
        // Leaves the whole function, which works because the score tag is the last thing drawn.
        if (!best) return;  // no size fits: no score tag
        size = *best;
        w = best_w;
      }
    }
    const canvas::Font font = tag_font(typeface, size);
    const float cap = cap_height(font);
    // The tag sits in the corner against the inner edges of the outline: its bottom is half a
    // stroke above the box bottom.
    const float st = box.bottom - 0.5f * s - 4 * s - cap;
    const float l = box.left + 0.5f * s;
    paint.color = color4f(effect.stroke_color);
    canvas.draw_rect({l, st, l + w + 5 * s, st + cap + 4 * s}, paint);
    paint.color = color4f(effect.font_color);
    canvas.draw_text(text, l + 2 * s, st + cap + 2 * s, font, paint);
  }
}

Result<void, GeneralError> paint_box_censor(std::span<const ContentKindLabel> labels, const canvas::FontRegistry& fonts,
                                            canvas::Canvas& canvas, const canvas::Image& image,
                                            const std::vector<DetectionGroup>& areas, bool inverse,
                                            const config::BoxCensorEffectConfig& effect,
                                            const BoxDecorations& decorations) {
  const float w = static_cast<float>(image.width());
  const float h = static_cast<float>(image.height());
  // A frame with a mean side of 1024 has scale 1; at 1920 × 1080 it is about 1.46, so a stroke
  // size of 4 becomes 6 pixels.
  const float scale = (w + h) * 0.5f / 1024.0f;
  const float bw = box_stroke_width(effect.stroke_size, scale);
  const canvas::Color4f c = color4f(effect.color);
  const std::vector<std::size_t> order = top_edge_order(areas);

  // One path for all boxes means one draw, so a translucent colour is not laid down twice where
  // boxes overlap.
  canvas::Path path;
  canvas::Rect bounds{};
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const canvas::Rect r = grown(areas[i].box, bw * 0.5f);
    path.add_rect(r);
    // The first box seeds the union; starting from the empty rectangle would stretch it to the
    // frame's corner at 0, 0.
    bounds = i == 0 ? r
                    : canvas::Rect{std::fmin(bounds.left, r.left), std::fmin(bounds.top, r.top),
                                   std::fmax(bounds.right, r.right), std::fmax(bounds.bottom, r.bottom)};
  }
  bounds = {std::fmax(bounds.left, 0.0f), std::fmax(bounds.top, 0.0f), std::fmin(bounds.right, w),
            std::fmin(bounds.bottom, h)};

  canvas::Paint paint;
  if (!inverse) {
    if (decorations.pick_captions) decorations.pick_captions(order);
    if (effect.color.argb >> 24 == 255) {
      paint.color = c;
      canvas.draw_path(path, paint);
    } else {
      // The boxes show the frame itself, under the translucent colour.
      auto shader =
          canvas::Shader::image(image, canvas::TileMode::Clamp, canvas::TileMode::Clamp, canvas::FilterMode::Nearest);
      if (!shader) return std::unexpected(shader.error().context("Failed to create image shader"));
      paint.blend_mode = canvas::BlendMode::Src;
      paint.shader = std::move(*shader);
      canvas.draw_path(path, paint);
      if (effect.color.argb >> 24 > 0) {
        // Drops the shader and Src, so the colour blends over the frame just drawn. An alpha of 0
        // skips this and leaves the bare frame.
        paint.reset();
        paint.color = c;
        canvas.draw_path(path, paint);
      }
    }
    if (decorations.wall_of_text) {
      if (auto done = decorations.wall_of_text(&path, bounds); !done) return done;
    }
    // Each caption follows its own outline, so a later box that overlaps it is drawn on top.
    for (std::size_t i = 0; i < areas.size(); ++i) {
      draw_box_censor(labels, fonts, canvas, paint, bw, w, h, areas[i], effect);
      if (decorations.paint_caption) {
        if (auto done = decorations.paint_caption(i); !done) return done;
      }
    }
    return {};
  }

  // Src replaces whatever the canvas held with the frame, boxes included; the colour then goes on
  // around them.
  paint.blend_mode = canvas::BlendMode::Src;
  canvas.draw_image(image, 0, 0, canvas::FilterMode::Nearest, &paint);
  paint.reset();
  paint.color = c;
  if (!areas.empty()) {
    canvas.save();
    canvas.clip_path(path, canvas::ClipOp::Difference, true);
    canvas.draw_rect({0, 0, w, h}, paint);
    // Lifts the clip before the wall of text and the outlines, which would otherwise be cut out of
    // the boxes.
    canvas.restore();
  } else {
    canvas.draw_rect({0, 0, w, h}, paint);
  }
  if (decorations.wall_of_text) {
    if (auto done = decorations.wall_of_text(nullptr, {0, 0, w, h}); !done) return done;
  }
  for (const std::size_t i : order) draw_box_censor(labels, fonts, canvas, paint, bw, w, h, areas[i], effect);
  return {};
}

}  // namespace tessaly::censoring
