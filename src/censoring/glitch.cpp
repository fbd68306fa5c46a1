#include "censoring/glitch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "canvas/path.hpp"
#include "canvas/runtime_effect.hpp"
#include "canvas/shader.hpp"
#include "censoring/blur_noise.hpp"
#include "censoring/effects/effects.hpp"
#include "censoring/float_cast.hpp"
#include "core/log.hpp"

namespace tessaly::censoring {

constexpr std::string_view kGlitchLogTarget = "tessaly_lib::censoring::glitch";

using namespace canvas;

float random_in_range(core::Rng& rng, float low, float high) {
  const float f = std::bit_cast<float>(0x3F800000u | (rng.next_u32() >> 9));
  const float span = high - low;
  if (!std::isfinite(span) || !(span > 0)) return low;
  const float v = low + span * (f - 1.0f);
  // Rounding can land on `high` itself; the range is half-open.
  return v < high ? v : low;
}

std::vector<GlitchBand> glitch_band_offsets(core::Rng& rng, float total, float tmin, float tmax, float smin,
                                            float reach) {
  std::vector<GlitchBand> bands;
  if (!std::isfinite(total) || !std::isfinite(tmin) || !std::isfinite(tmax) || !std::isfinite(smin) ||
      !std::isfinite(reach)) {
    return bands;
  }
  const float bound = std::max(reach, 0.0f);
  float offset = 0;
  float remaining = total;
  while (remaining > 0) {
    const float t = random_in_range(rng, tmin, max_num(tmin + 1, tmax));
    const float step = random_in_range(rng, 0, max_num(reach - smin, 1)) + smin;
    const bool negative = (rng.next_u32() >> 31) == 0;
    const float signed_step = negative ? -step : step;
    float next = offset + signed_step;
    if (next < -bound || next > bound) next = offset - signed_step;
    offset = std::clamp(next, -bound, bound);
    // An offset under a pixel draws its band where it was; with a reach of a pixel or more it is one.
    if (bound >= 1 && std::fabs(offset) < 1) offset = std::signbit(offset) ? -1.0f : 1.0f;
    bands.push_back({offset, t});
    const float left = remaining - t;
    // A thickness too small to change the remaining length would never end the loop.
    if (!(left < remaining)) break;
    remaining = left;
  }
  return bands;
}

std::vector<ChromaticArea> chromatic_areas(const config::GlitchCensorEffectConfig& config,
                                           const std::vector<DetectionGroup>& areas, core::Rng& rng) {
  std::vector<ChromaticArea> out;
  for (const DetectionGroup& area : areas) {
    const Rect& r = area.box;
    const float w = r.right - r.left, h = r.bottom - r.top;
    const float m = (w + h) * 0.5f * 0.3f;
    // A shift's reach is a distance (each band's direction is drawn), at most the editors' 5000 %: beyond
    // it the bands would be read from outside the frame and show the area as it is.
    const auto reach = [m](float intensity) {
      return std::ceil((std::isfinite(intensity) ? std::fmin(std::fabs(intensity), 50.0f) : intensity) * m);
    };
    const float ax = reach(config.chromatic_horizontal_shift_intensity);
    const float ay = reach(config.chromatic_vertical_shift_intensity);
    if (!r.is_finite() || !std::isfinite(ax) || !std::isfinite(ay)) continue;
    ChromaticArea rec;
    rec.rect = r;
    rec.harsh = std::any_of(area.members.begin(), area.members.end(), [](const Detection& d) { return d.marked; });
    rec.rows = glitch_band_offsets(rng, h, std::floor(h * 0.05f), rnd(h * 0.1f), rnd(ax * 0.25f), ax);
    rec.columns = glitch_band_offsets(rng, w, std::floor(w * 0.05f), rnd(w * 0.1f), rnd(ay / 12), rnd(ay * 0.5f));
    out.push_back(std::move(rec));
  }
  return out;
}

namespace {

// Areas glitched one after another, heaped over the frame (an area size that grows each over most of it):
// once those drawn cover a frame's worth, each next area is drawn only within the bounds of its pixels that
// none before it covered, and not at all when none is left. Coverage is kept in the cells of a coarse grid,
// a cell counting only when wholly under a drawn area.
class HeapedAreas {
 public:
  explicit HeapedAreas(const Rect& frame)
      : frame_(frame),
        columns_(frame.width() > 0 ? cells_along(frame.width()) : 0),
        rows_(frame.height() > 0 ? cells_along(frame.height()) : 0),
        covered_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), false) {}

  // Where `area` is still to be drawn: the whole frame until a frame's worth is drawn (and for an area off
  // the frame, whose bands may reach in), else the bounds of its cells not yet covered; nullopt: nowhere.
  std::optional<Rect> window(const Rect& area) const {
    const std::optional<Rect> shown = area.sorted().intersect(frame_);
    if (!shown || drawn_ < static_cast<double>(frame_.width()) * frame_.height()) return frame_;
    const CellRange cells = touched(*shown);
    std::optional<Rect> open;
    for (std::int32_t y = cells.top; y < cells.bottom; ++y) {
      for (std::int32_t x = cells.left; x < cells.right; ++x) {
        if (covered_[index(x, y)]) continue;
        const Rect c = cell(x, y);
        open = open ? open->join(c) : c;
      }
    }
    return open;
  }
  // What a drawn area covers.
  void keep(const Rect& drawn) {
    const std::optional<Rect> shown = drawn.sorted().intersect(frame_);
    if (!shown) return;
    drawn_ += static_cast<double>(shown->width()) * shown->height();
    const CellRange cells = touched(*shown);
    for (std::int32_t y = cells.top; y < cells.bottom; ++y)
      for (std::int32_t x = cells.left; x < cells.right; ++x)
        if (holds_cell(*shown, cell(x, y))) covered_[index(x, y)] = true;
  }

 private:
  static constexpr float kCell = 32;
  static std::int32_t cells_along(float side) { return static_cast<std::int32_t>(std::ceil(side / kCell)); }
  static bool holds_cell(const Rect& r, const Rect& c) {
    return r.left <= c.left && r.top <= c.top && r.right >= c.right && r.bottom >= c.bottom;
  }
  // The cells that `r` (within the frame) touches: columns [left, right), rows [top, bottom).
  struct CellRange {
    std::int32_t left, top, right, bottom;
  };
  CellRange touched(const Rect& r) const {
    const auto first = [](float from, float at) { return static_cast<std::int32_t>(std::floor((at - from) / kCell)); };
    const auto past = [](float from, float at) { return static_cast<std::int32_t>(std::ceil((at - from) / kCell)); };
    return {std::clamp(first(frame_.left, r.left), 0, columns_), std::clamp(first(frame_.top, r.top), 0, rows_),
            std::clamp(past(frame_.left, r.right), 0, columns_), std::clamp(past(frame_.top, r.bottom), 0, rows_)};
  }
  Rect cell(std::int32_t x, std::int32_t y) const {
    const float left = frame_.left + static_cast<float>(x) * kCell, top = frame_.top + static_cast<float>(y) * kCell;
    return {left, top, std::fmin(left + kCell, frame_.right), std::fmin(top + kCell, frame_.bottom)};
  }
  std::size_t index(std::int32_t x, std::int32_t y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(x);
  }
  Rect frame_;
  std::int32_t columns_, rows_;
  std::vector<bool> covered_;
  double drawn_ = 0;  // pixels of the frame that the drawn areas cover, overlaps counted again
};

}  // namespace

std::vector<ChromaticWindow> chromatic_windows(const std::vector<ChromaticArea>& records, const Rect& frame) {
  HeapedAreas heaped(frame);
  std::vector<ChromaticWindow> windows;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::optional<Rect> window = heaped.window(records[i].rect);
    if (!window) continue;
    heaped.keep(records[i].rect.sorted().intersect(*window).value_or(Rect{}));
    windows.push_back({i, *window == frame ? std::nullopt : window});
  }
  return windows;
}

namespace {

// Whether a random draw says split: the chance clamped to [0, 1] (not-a-number: never), exactly 1 always
// without a draw, else a 64-bit value below chance × 2^64.
bool split_test(core::Rng& rng, float chance) {
  const float p = std::isnan(chance) ? 0.0f : std::clamp(chance, 0.0f, 1.0f);
  if (p == 1.0f) return true;
  return rng.next_u64() < saturate_cast<std::uint64_t>(static_cast<double>(p) * 0x1.0p64);
}

// A rectangle grown about its centre by the factors, moved by the offset.
Rect scaled_panel(const Rect& r, float fx, float fy, float dx, float dy) {
  const float w = r.right - r.left, h = r.bottom - r.top;
  return Rect{rnd(r.left - (fx - 1) * w / 2), rnd(r.top - (fy - 1) * h / 2), rnd(r.right + (fx - 1) * w / 2),
              rnd(r.bottom + (fy - 1) * h / 2)}
      .offset(dx, dy);
}

float scatter_low(float scatter, float side) { return -scatter * side; }
float scatter_high(float scatter, float side) { return max_num(-scatter * side + 1, scatter * side); }

bool panels_capped(std::uint32_t amount, bool marked) {
  return std::uint64_t{amount} + (marked ? 1 : 0) > kMaxGlitchPanels;
}

std::uint32_t panel_count(std::uint32_t amount, bool marked) {
  return panels_capped(amount, marked) ? kMaxGlitchPanels : amount + (marked ? 1 : 0);
}

}  // namespace

std::vector<GlitchPanel> glitch_panels(const config::GlitchCensorEffectConfig& config, const Rect& area, bool marked,
                                       float size, core::Rng& rng) {
  std::vector<GlitchPanel> panels;
  const float lo = config.panels_min_size;
  const float hi = max_num(lo + 1, config.panels_max_size - 1 + size);
  const float sc = config.panels_scatter;
  const float w = area.right - area.left, h = area.bottom - area.top;
  if (!area.is_finite() || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(sc * w) ||
      !std::isfinite(sc * h)) {
    return panels;
  }
  const std::uint32_t n = panel_count(config.panels_amount, marked);
  float sx = 1, sy = 1, dx = 0, dy = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (split_test(rng, config.panels_split_chance)) {
      Rect s;
      float gx = 0, gy = 0;
      if ((rng.next_u32() >> 31) != 0) {
        s = {rnd(area.left + w / 4), rnd(area.top), rnd(area.right - w / 4), rnd(area.bottom)};
        gx = (s.right - s.left) / 2;
      } else {
        s = {rnd(area.left), rnd(area.top + h / 4), rnd(area.right), rnd(area.bottom - h / 4)};
        gy = (s.bottom - s.top) / 2;
      }
      for (const Rect half : {s.offset(-gx, -gy), s.offset(gx, gy)}) {
        const float hw = half.right - half.left, hh = half.bottom - half.top;
        const float ox = random_in_range(rng, scatter_low(sc, hw), scatter_high(sc, hw));
        const float oy = random_in_range(rng, scatter_low(sc, hh), scatter_high(sc, hh));
        const float fx = random_in_range(rng, lo, hi);
        const float fy = random_in_range(rng, lo, hi);
        panels.push_back({scaled_panel(half, fx, fy, ox, oy), true});
      }
    } else {
      panels.push_back({scaled_panel(area, sx, sy, dx, dy), false});
    }
    sx = random_in_range(rng, lo, hi);
    sy = random_in_range(rng, lo, hi);
    dx = random_in_range(rng, scatter_low(sc, w), scatter_high(sc, w));
    dy = random_in_range(rng, scatter_low(sc, h), scatter_high(sc, h));
  }
  return panels;
}

namespace {

// A panel with its gradients, made before anything is drawn so that the panels can be drawn in bands.
struct PreparedPanel {
  Rect rect;
  Shader fill;
  std::optional<Shader> top;  // the edge highlights, with a border
  std::optional<Shader> left;
};

Result<PreparedPanel, GeneralError> prepare_panel(const Rect& panel, const config::GradientColor& stops, bool border) {
  std::vector<Color4f> colors;
  std::vector<float> positions;
  for (const config::GradientColorStop& stop : stops.stops) {
    colors.push_back(Color4f::from_argb(stop.color.argb));
    positions.push_back(stop.position);
  }
  const float diagonal = std::hypot(panel.width(), panel.height());
  auto fill = Shader::radial_gradient({panel.left, panel.top}, diagonal, colors, positions, TileMode::Clamp);
  if (!fill) return std::unexpected(fill.error().context("While creating fill gradient"));
  PreparedPanel prepared{panel, *fill, std::nullopt, std::nullopt};
  if (!border) return prepared;

  const std::array<Color4f, 2> edge = {Color4f::from_argb(0xCFFFFFFF), Color4f::from_argb(0x00FFFFFF)};
  const std::array<float, 2> edge_at = {0.9f, 0.98f};
  auto top = Shader::linear_gradient({panel.left, panel.top}, {panel.right, panel.top}, edge, edge_at);
  if (!top) return std::unexpected(top.error().context("While creating edge gradient top"));
  auto left = Shader::linear_gradient({panel.left, panel.top}, {panel.left, panel.bottom}, edge, edge_at);
  if (!left) return std::unexpected(left.error().context("While creating edge gradient left"));
  prepared.top = *top;
  prepared.left = *left;
  return prepared;
}

// The paint as drawing the panel leaves it.
void set_last_paint(const PreparedPanel& panel, Paint& paint) {
  paint.style = panel.left ? PaintStyle::Stroke : PaintStyle::Fill;
  if (panel.left) paint.stroke_width = 2;
  paint.shader = panel.left ? *panel.left : panel.fill;
}

void draw_panel(const PreparedPanel& panel, Canvas& canvas, Paint& paint) {
  const Rect& r = panel.rect;
  paint.style = PaintStyle::Fill;
  paint.shader = panel.fill;
  canvas.draw_rect(r, paint);
  if (!panel.top || !panel.left) return;
  paint.style = PaintStyle::Stroke;
  paint.stroke_width = 2;
  paint.shader = *panel.top;
  canvas.draw_path(Path().move_to(r.left + 1, r.top + 1).line_to(r.right - 1, r.top + 1), paint);
  paint.shader = *panel.left;
  canvas.draw_path(Path().move_to(r.left + 1, r.bottom - 1).line_to(r.left + 1, r.top + 1), paint);
}

}  // namespace

Result<void, GeneralError> paint_glitch_panel(const Rect& panel, const config::GradientColor& stops, bool border,
                                              Canvas& canvas, Paint& paint) {
  auto prepared = prepare_panel(panel, stops, border);
  if (!prepared) return std::unexpected(prepared.error());
  draw_panel(*prepared, canvas, paint);
  return {};
}

namespace {

// Once per configured amount (with no record of warnings, every time), not once per frame.
void warn_panels_capped(std::uint32_t amount, PainterWarnings* warned) {
  if (warned) {
    if (warned->glitch_panels_amount == amount) return;
    warned->glitch_panels_amount = amount;
  }
  TESSALY_WARN_TO(kGlitchLogTarget, "Glitch panels amount {} is above {}; drawing {} per area", amount,
                  kMaxGlitchPanels, kMaxGlitchPanels);
}

// Once per configuration (with no record of warnings, every time), not once per frame.
void warn_panels_covered(const config::GlitchCensorEffectConfig& config, PainterWarnings* warned) {
  if (warned) {
    if (warned->glitch_panels_covered == config) return;
    warned->glitch_panels_covered = config;
  }
  TESSALY_WARN_TO(kGlitchLogTarget,
                  "Glitch panels cover more than {} times the frame (amount {}, sizes {} to {}); the rest is not drawn",
                  kMaxGlitchPanelFrames, config.panels_amount, config.panels_min_size, config.panels_max_size);
}

// Whether a panel's fill covers what is under it: every stop opaque (the gradient between and beyond them
// is then opaque too), drawn over it plainly.
bool opaque_panels(const config::GradientColor& stops, const Paint& paint) {
  return !stops.stops.empty() &&
         std::all_of(stops.stops.begin(), stops.stops.end(),
                     [](const config::GradientColorStop& s) { return (s.color.argb >> 24) == 0xFF; }) &&
         paint.color.a >= 1 && paint.blend_mode == BlendMode::SrcOver && !paint.blender && !paint.mask_filter &&
         !paint.image_filter;
}

// Whether what `panel` draws in the rows from `top` to `bottom` of the frame (with the two pixels to spare
// the bands keep) lies within `later`'s rectangle, which an opaque fill then covers.
bool hidden_by(const Rect& panel, const Rect& later, const Rect& frame, std::int32_t top, std::int32_t bottom) {
  const Rect band{frame.left, static_cast<float>(top), frame.right, static_cast<float>(bottom)};
  const std::optional<Rect> drawn = panel.sorted().outset(2, 2).intersect(band);
  if (!drawn) return true;
  const Rect r = later.sorted();
  return r.left <= drawn->left && r.top <= drawn->top && r.right >= drawn->right && r.bottom >= drawn->bottom;
}

Result<void, GeneralError> paint_panels(const config::GlitchCensorEffectConfig& config, float size,
                                        const std::vector<DetectionGroup>& areas, Canvas& canvas, Paint& paint,
                                        core::Rng& rng, PainterWarnings* warned) {
  const Rect frame = Rect::from_wh(static_cast<float>(canvas.width()), static_cast<float>(canvas.height()));
  const double most = kMaxGlitchPanelFrames * frame.width() * frame.height();
  double covered = 0;
  // Every panel is worked out first, in drawing order, up to the first that cannot be drawn; then they
  // are drawn in bands of rows at once, each pixel getting the panels in the same order.
  std::vector<PreparedPanel> prepared;
  std::optional<GeneralError> failed;
  for (const DetectionGroup& area : areas) {
    const bool marked =
        std::any_of(area.members.begin(), area.members.end(), [](const Detection& d) { return d.marked; });
    const std::vector<GlitchPanel> panels = glitch_panels(config, area.box, marked, size, rng);
    if (!panels.empty() && panels_capped(config.panels_amount, marked))
      warn_panels_capped(config.panels_amount, warned);
    for (const GlitchPanel& panel : panels) {
      const Rect shown = panel.rect.sorted().intersect(frame).value_or(Rect{});
      covered += static_cast<double>(shown.width()) * shown.height();
      if (covered > most) {
        warn_panels_covered(config, warned);
        break;
      }
      auto made = prepare_panel(panel.rect, config.panels_color, config.panels_border);
      if (made) {
        prepared.push_back(std::move(*made));
        continue;
      }
      GeneralError e = made.error();
      if (panel.split_half) e = e.context("While drawing panel").context("While drawing split panels");
      failed = e.context("While drawing multiple panels");
      break;
    }
    if (covered > most || failed) break;
  }
  const bool opaque = opaque_panels(config.panels_color, paint) && canvas.total_matrix().is_identity();
  canvas.draw_in_bands([&](Canvas& band, std::int32_t top, std::int32_t bottom) {
    Paint band_paint = paint;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      // The fill and the edge highlights stay within the panel's rectangle.
      const Rect r = prepared[k].rect.sorted();
      if (r.bottom + 2 < static_cast<float>(top) || r.top - 2 > static_cast<float>(bottom)) continue;
      // With opaque fills a panel under a later one's in these rows is not drawn there.
      const auto later = std::span(prepared).subspan(k + 1);
      if (opaque && std::any_of(later.begin(), later.end(),
                                [&](const PreparedPanel& p) { return hidden_by(r, p.rect, frame, top, bottom); })) {
        continue;
      }
      draw_panel(prepared[k], band, band_paint);
    }
  });
  if (!prepared.empty()) set_last_paint(prepared.back(), paint);
  if (failed) return std::unexpected(*failed);
  return {};
}

// A piece of a band drawn back into its area: along the band, from `from` to `to`, `length` long.
struct WrapPiece {
  float from, to, length;
};

// What a band's shift carried out of its area, along the band (the area spans `length` from `start`),
// brought back in at the other end: within its area every band then shows the area's own pixels rotated
// by its offset. Without it a band shifted by a whole area's side or more (the editors' 5000 % is about
// 15 sides) leaves its row of the area as it was, and a shorter shift the strip it moved off.
std::vector<WrapPiece> wrapped_pieces(float start, float length, float offset) {
  if (!(length > 0) || offset == 0 || !std::isfinite(offset)) return {};
  float r = std::fmod(offset, length);
  if (r < 0) r += length;
  if (std::fabs(offset) >= length) {
    // Carried a whole number of sides away, the rotation would put every pixel back where it was.
    if (r < 0.5f || r > length - 0.5f) r = length / 2;
    return {{start, start + r, length - r}, {start + length - r, start, r}};
  }
  // The band itself covers the rest of the area.
  if (offset > 0) return {{start + length - r, start, r}};
  return {{start, start + r, length - r}};
}

// The paths every area's bands and columns cover, and how far each pass over them reaches.
struct ChromaticReach {
  std::vector<Path> paths;
  std::vector<Rect> base, rows, columns;
};

ChromaticReach chromatic_reach(const std::vector<ChromaticArea>& records) {
  ChromaticReach reach;
  reach.paths.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ChromaticArea& rec = records[i];
    Rect rows = rec.rect, columns = rec.rect;
    float y = rec.rect.top;
    for (const GlitchBand& b : rec.rows) {
      const Rect band{rec.rect.left + b.offset, y, rec.rect.right + b.offset, y + b.thickness};
      reach.paths[i].add_rect(band);
      rows = rows.join(band);
      y += b.thickness;
    }
    float x = rec.rect.left;
    for (const GlitchBand& b : rec.columns) {
      const Rect column{x, rec.rect.top + b.offset, x + b.thickness, rec.rect.bottom + b.offset};
      reach.paths[i].add_rect(column);
      columns = columns.join(column);
      x += b.thickness;
    }
    reach.base.push_back(rows.join(columns));
    reach.rows.push_back(rows);
    reach.columns.push_back(columns);
  }
  return reach;
}

// The blenders of one channel pass: the regular one and the harsher one of marked areas.
struct ChannelBlenders {
  Blender regular, harsh;
};
ChannelBlenders channel_blenders(const BlenderEffect<effects::ChannelBlendUniforms>& effect, float intensity) {
  return {effect.make_blender({.intensity = intensity}), effect.make_blender({.intensity = 5 * intensity})};
}

// Where a shifted draw cuts: at `first` and `last` when they fall inside (low, high), so that the pieces
// whose source lies within the image read it in place.
std::vector<float> shift_cuts(float low, float high, float first, float last) {
  std::vector<float> cuts{low};
  for (const float c : {first, last}) {
    if (c > cuts.back() && c < high) cuts.push_back(c);
  }
  cuts.push_back(high);
  return cuts;
}

// The whole-pixel shift nearest sampling gives a draw from `from` to `to` along one axis: each pixel's
// centre lands half a pixel off the source's and takes the pixel before it. Nullopt near half a pixel, where
// the draw's own rounding decides (its scale is one only to float precision, which far from the origin
// moves the sampled point by up to about a millionth of the distance).
std::optional<float> whole_shift(float from_low, float from_high, float to_low, float to_high) {
  const float offset = to_low - from_low;
  const float t = std::floor(offset + 0.5f);
  const float past = offset + 0.5f - t;
  const float far = std::max({std::fabs(from_low), std::fabs(from_high), std::fabs(to_low), std::fabs(to_high)});
  const float hair = 1e-3f + 1e-6f * far;
  if (!std::isfinite(t) || !std::isfinite(hair) || past < hair || past > 1 - hair) return std::nullopt;
  return t;
}

// Draws `src` of the image at `dst` (the same size) as draw_image_rect with nearest sampling does, but at
// the whole-pixel shift that sampling picks, so that the canvas reads the image's rows in place where they
// lie within it (a picture shaded per band costs more than the band's blend). The pieces are cut at whole
// pixels and not anti-aliased, so together they cover the pixels the whole rectangle does, each once.
void draw_shifted_image(Canvas& canvas, const Image& image, const Rect& src, const Rect& dst, const Paint& paint) {
  if (image.is_empty() || src.is_empty() || dst.is_empty()) return;
  const std::optional<float> sx = whole_shift(src.left, src.right, dst.left, dst.right);
  const std::optional<float> sy = whole_shift(src.top, src.bottom, dst.top, dst.bottom);
  const auto as_before = [&] { canvas.draw_image_rect(image, src, dst, FilterMode::Nearest, &paint); };
  if (!sx || !sy || paint.anti_alias) return as_before();
  auto shader =
      Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest, Matrix::translate(*sx, *sy));
  if (!shader) return as_before();
  const float tx = *sx, ty = *sy;
  Paint p = paint;
  p.color = {1, 1, 1, p.color.a};
  p.shader = std::move(*shader);
  p.style = PaintStyle::Fill;
  // A draw's pixels reach a pixel beyond its rectangle: the piece read in place keeps a pixel inside the image.
  const std::vector<float> xs = shift_cuts(dst.left, dst.right, tx + 1, tx + static_cast<float>(image.width()) - 1);
  const std::vector<float> ys = shift_cuts(dst.top, dst.bottom, ty + 1, ty + static_cast<float>(image.height()) - 1);
  for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) canvas.draw_rect({xs[i], ys[j], xs[i + 1], ys[j + 1]}, p);
  }
}

// Runs `draw` on `part` within `clip`, when there is one.
template <class Draw>
void within(Canvas& part, const std::optional<Rect>& clip, Draw&& draw) {
  if (!clip) return draw();
  part.save();
  part.clip_rect(*clip);
  draw();
  part.restore();
}

// draw_shifted_image, left out where `clip` leaves nothing of `dst` (its pixels reach one beyond it).
void draw_shifted_within(Canvas& canvas, const std::optional<Rect>& clip, const Image& image, const Rect& src,
                         const Rect& dst, const Paint& paint) {
  if (clip && !dst.sorted().outset(1, 1).intersect(*clip)) return;
  draw_shifted_image(canvas, image, src, dst, paint);
}

// Which way a pass's bands run: rows (the green pass) or columns (the red pass).
enum class BandAxis : std::uint8_t { Rows, Columns };

// A rectangle from its extent along the bands (the way they are shifted) and across them.
Rect band_rect(BandAxis axis, float along_from, float along_to, float across_from, float across_to) {
  return axis == BandAxis::Rows ? Rect{along_from, across_from, along_to, across_to}
                                : Rect{across_from, along_from, across_to, along_to};
}

// One pass: each band taken from its unshifted place to its shifted one.
void draw_shifted_bands(BandAxis axis, const std::vector<ChromaticArea>& records,
                        const std::vector<std::optional<Rect>>& clips, const std::vector<Rect>& reach, Canvas& canvas,
                        const Image& image, const Paint& paint, const ChannelBlenders& blenders) {
  const bool rows = axis == BandAxis::Rows;
  canvas.draw_apart(reach, [&](Canvas& part, std::size_t i) {
    within(part, clips[i], [&] {
      const ChromaticArea& rec = records[i];
      Paint band_paint = paint;
      band_paint.blender = rec.harsh ? blenders.harsh : blenders.regular;
      const float start = rows ? rec.rect.left : rec.rect.top, end = rows ? rec.rect.right : rec.rect.bottom;
      const float length = rows ? rec.rect.width() : rec.rect.height();
      float across = rows ? rec.rect.top : rec.rect.left;
      for (const GlitchBand& b : rows ? rec.rows : rec.columns) {
        const float past = across + b.thickness;
        draw_shifted_within(part, clips[i], image, band_rect(axis, start, end, across, past),
                            band_rect(axis, start + b.offset, end + b.offset, across, past), band_paint);
        for (const WrapPiece& w : wrapped_pieces(start, length, b.offset)) {
          draw_shifted_within(part, clips[i], image, band_rect(axis, w.from, w.from + w.length, across, past),
                              band_rect(axis, w.to, w.to + w.length, across, past), band_paint);
        }
        across = past;
      }
    });
  });
}

Result<void, GeneralError> paint_chromatic(const config::GlitchCensorEffectConfig& config,
                                           const std::vector<DetectionGroup>& areas, Canvas& canvas, const Image& image,
                                           Paint& paint, core::Rng& rng) {
  std::vector<ChromaticArea> records = chromatic_areas(config, areas, rng);
  std::vector<std::optional<Rect>> clips;
  if (canvas.total_matrix().is_identity()) {
    const Rect frame = Rect::from_wh(static_cast<float>(canvas.width()), static_cast<float>(canvas.height()));
    std::vector<ChromaticArea> drawn;
    for (const ChromaticWindow& w : chromatic_windows(records, frame)) {
      drawn.push_back(std::move(records[w.area]));
      clips.push_back(w.clip);
    }
    records = std::move(drawn);
  } else {
    clips.resize(records.size());
  }
  auto shader = Shader::image(image, TileMode::Clamp, TileMode::Clamp, FilterMode::Linear);
  if (!shader) return std::unexpected(GeneralError("Failed to create shader from image"));
  // Each pass draws the areas at once where their bands do not overlap (draw_apart keeps the order where
  // they do), every draw staying within the bounds of its own bands and its window.
  ChromaticReach reach = chromatic_reach(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!clips[i]) continue;
    for (std::vector<Rect>* pass : {&reach.base, &reach.rows, &reach.columns})
      (*pass)[i] =
          (*pass)[i].intersect(*clips[i]).value_or(Rect{clips[i]->left, clips[i]->top, clips[i]->left, clips[i]->top});
  }
  paint.shader = *shader;
  canvas.draw_apart(reach.base, [&](Canvas& part, std::size_t i) {
    within(part, clips[i], [&] { part.draw_path(reach.paths[i], paint); });
  });
  paint.shader.reset();

  const float intensity = config.chromatic_color_intensity;
  draw_shifted_bands(BandAxis::Rows, records, clips, reach.rows, canvas, image, paint,
                     channel_blenders(effects::green_channel_blend_effect(), intensity));
  draw_shifted_bands(BandAxis::Columns, records, clips, reach.columns, canvas, image, paint,
                     channel_blenders(effects::red_channel_blend_effect(), intensity));
  paint.blender.reset();
  return {};
}

}  // namespace

Result<void, GeneralError> paint_glitch(const config::GlitchCensorEffectConfig& config, float size,
                                        const std::vector<DetectionGroup>& areas, config::CensorSelectionMode mode,
                                        Canvas& canvas, const Image& image, Paint& paint, core::Rng& rng,
                                        PainterWarnings* warned) {
  if (mode == config::CensorSelectionMode::Inverse) return {};
  paint.reset();
  if (config.type == config::GlitchCensorEffectType::Panels)
    return paint_panels(config, size, areas, canvas, paint, rng, warned);
  auto drawn = paint_chromatic(config, areas, canvas, image, paint, rng);
  if (!drawn) return std::unexpected(drawn.error().context("While drawing chromatic aberration"));
  return {};
}

}  // namespace tessaly::censoring
