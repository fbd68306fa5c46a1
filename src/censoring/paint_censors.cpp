#include "censoring/paint_censors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "censoring/area_cover.hpp"
#include "censoring/area_outlines.hpp"
#include "censoring/bar_sobel.hpp"
#include "censoring/blur_noise.hpp"
#include "censoring/box.hpp"
#include "censoring/captions.hpp"
#include "censoring/decorations.hpp"
#include "censoring/float_cast.hpp"
#include "censoring/glitch.hpp"
#include "censoring/pixel.hpp"
#include "censoring/setting_ranges.hpp"
#include "censoring/splatter.hpp"
#include "censoring/sticker.hpp"
#include "censoring/triangle.hpp"
#include "censoring/wall_of_text.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace tessaly::censoring {

constexpr std::string_view kPaintCensorsLogTarget = "tessaly_lib::censoring::paint_censors";

using config::CensorKind;
using config::CensorSelectionMode;
using config::WeightedCensorKind;

namespace {

// ---- Resolving the selections ------------------------------------------------------------------------

template <class T>
const T* own_or_default(const std::optional<T>& own, const T& fallback) {
  return own ? &*own : &fallback;
}

ResolvedCensorConfig selection_config(const config::CensorSelection& s, const RendererCensorConfig& c,
                                      WeightedCensorKind kind) {
  switch (kind) {
    case WeightedCensorKind::Bar:
      return own_or_default(s.bar_censor_config, c.default_bar_censor_config);
    case WeightedCensorKind::Pixel:
      return own_or_default(s.pixel_censor_config, c.default_pixel_censor_config);
    case WeightedCensorKind::Blur:
      return own_or_default(s.blur_censor_config, c.default_blur_censor_config);
    case WeightedCensorKind::Noise:
      return own_or_default(s.noise_censor_config, c.default_noise_censor_config);
    case WeightedCensorKind::Triangle:
      return own_or_default(s.triangle_censor_config, c.default_triangle_censor_config);
    case WeightedCensorKind::Box:
      return own_or_default(s.box_censor_config, c.default_box_censor_config);
    case WeightedCensorKind::Glitch:
      return own_or_default(s.glitch_censor_config, c.default_glitch_censor_config);
    case WeightedCensorKind::Sticker:
      return own_or_default(s.sticker_censor_config, c.default_sticker_censor_config);
    case WeightedCensorKind::Sobel:
      return own_or_default(s.sobel_censor_config, c.default_sobel_censor_config);
    case WeightedCensorKind::Splatter:
      return own_or_default(s.splatter_censor_config, c.default_splatter_censor_config);
  }
  TESSALY_PANIC("Unknown weighted censor kind {}", config::enum_code(kind));
}

// The kind a selection paints itself; nullopt for random, which paints its pick.
std::optional<WeightedCensorKind> concrete_kind(CensorKind kind) {
  switch (kind) {
    case CensorKind::Pixel:
      return WeightedCensorKind::Pixel;
    case CensorKind::Blur:
      return WeightedCensorKind::Blur;
    case CensorKind::Bar:
      return WeightedCensorKind::Bar;
    case CensorKind::Triangle:
      return WeightedCensorKind::Triangle;
    case CensorKind::Box:
      return WeightedCensorKind::Box;
    case CensorKind::Glitch:
      return WeightedCensorKind::Glitch;
    case CensorKind::Sticker:
      return WeightedCensorKind::Sticker;
    case CensorKind::Sobel:
      return WeightedCensorKind::Sobel;
    case CensorKind::Splatter:
      return WeightedCensorKind::Splatter;
    case CensorKind::Noise:
      return WeightedCensorKind::Noise;
    case CensorKind::Random:
      return std::nullopt;
  }
  TESSALY_PANIC("Unknown censor kind {}", config::enum_code(kind));
}

// The censor kind of each alternative of ResolvedCensorConfig, for the caption derives' lookup.
constexpr std::array<CensorKind, std::variant_size_v<ResolvedCensorConfig>> kResolvedKinds = {
    CensorKind::Bar,      CensorKind::Pixel,    CensorKind::Blur,   CensorKind::Noise,
    CensorKind::Triangle, CensorKind::Box,      CensorKind::Glitch, CensorKind::Sticker,
    CensorKind::Sobel,    CensorKind::Splatter, CensorKind::Random};

std::vector<LabeledDetection> select_detections(const config::ContentKinds& enabled_kinds,
                                                const std::vector<LabeledDetection>& detections) {
  // Content kind numbers are 0 to 25; one flag per number, so no number is turned into an enumeration.
  std::array<bool, 256> enabled{};
  for (const auto& [kind, on] : enabled_kinds) enabled[config::enum_code(kind)] = on;
  std::vector<LabeledDetection> selected;
  for (const LabeledDetection& d : detections) {
    if (d.label.content_kind < enabled.size() && enabled[d.label.content_kind]) selected.push_back(d);
  }
  return selected;
}

const config::RandomCensorConfig& random_config(const config::CensorSelection& s, const RendererCensorConfig& c) {
  return s.random_censor_config ? *s.random_censor_config : c.default_random_censor_config;
}

}  // namespace

void resolve_random_picks(core::Rng& rng, const RendererCensorConfig& config,
                          std::unordered_map<std::string, RandomCensorPick>& picks) {
  for (std::size_t p = 0; p < config.censor_selections.size(); ++p) {
    const config::CensorSelection& s = config.censor_selections[p];
    if (s.censor_kind != CensorKind::Random) continue;
    std::string key = std::to_string(p);
    const config::RandomCensorConfig& random = random_config(s, config);
    if (picks.contains(key) || first_random_weight_out_of_range(random)) continue;
    RandomCensorPick pick = resolve_random_censor_pick(rng, random);
    if (std::holds_alternative<NoRandomPick>(pick)) {
      // Drawn once per configuration: said once.
      TESSALY_INFO_TO(kPaintCensorsLogTarget,
                      "The random censor of selection {} has no censor kind of a weight above 0; it paints nothing "
                      "until its settings change",
                      key);
    }
    picks.emplace(std::move(key), std::move(pick));
  }
}

std::vector<ResolvedSelection> resolve_selections(const RendererCensorConfig& config,
                                                  const std::vector<LabeledDetection>& detections,
                                                  const std::unordered_map<std::string, RandomCensorPick>& picks) {
  std::vector<ResolvedSelection> resolved;
  for (std::size_t p = 0; p < config.censor_selections.size(); ++p) {
    const config::CensorSelection& s = config.censor_selections[p];
    std::vector<LabeledDetection> selected = select_detections(s.content_kinds, detections);
    if (s.mode == CensorSelectionMode::Regular && selected.empty()) continue;
    std::string key = std::to_string(p);
    std::optional<ResolvedCensorConfig> chosen;
    if (const auto kind = concrete_kind(s.censor_kind)) {
      chosen = selection_config(s, config, *kind);
    } else if (const config::RandomCensorConfig& random = random_config(s, config);
               first_random_weight_out_of_range(random)) {
      chosen = &random;
    } else if (const auto it = picks.find(key); it != picks.end()) {
      if (const auto* only = std::get_if<KindOnlyPick>(&it->second)) {
        chosen = selection_config(s, config, only->kind);
      } else if (const auto* generated = std::get_if<GeneratedPick>(&it->second)) {
        chosen = std::visit([](const auto& c) -> ResolvedCensorConfig { return &c; }, generated->config);
        key = "randomized_" + key;
      }
    }
    if (!chosen) continue;
    resolved.push_back(ResolvedSelection{.config = *chosen,
                                         .detections = std::move(selected),
                                         .key = std::move(key),
                                         .is_joined_with_previous_selection = s.is_joined_with_previous_selection,
                                         .mode = s.mode});
  }
  return resolved;
}

namespace {

// ---- Painting the selections -------------------------------------------------------------------------

using canvas::Canvas;
using canvas::Image;
using canvas::Paint;
using canvas::Path;
using canvas::Rect;

template <class T>
struct IsAreaConfig : std::false_type {};
template <class Effect>
struct IsAreaConfig<config::AreaCensorConfig<Effect>> : std::true_type {};

using ClipAreas = std::variant<std::vector<CensorArea>, std::vector<DetectionGroup>>;

struct PreparedSelection {
  ResolvedCensorConfig config;
  std::string key;
  ClipAreas areas;
  CensorSelectionMode mode = CensorSelectionMode::Regular;
  // The detections' boxes as found, for the cover of a selection that cannot be painted.
  std::vector<Rect> detected;
};

// Lengths of a configuration are given for a 1024-pixel frame.
float paint_scale(const Image& image) {
  return static_cast<float>(image.width() + image.height()) * 0.5f * (1.0f / 1024.0f);
}

std::vector<Detection> drawing_detections(const std::vector<LabeledDetection>& labeled) {
  std::vector<Detection> out;
  out.reserve(labeled.size());
  for (const LabeledDetection& d : labeled) out.push_back(to_detection(d));
  return out;
}

ClipAreas clip_areas(const ResolvedSelection& selection, float width, float height, float scale) {
  return std::visit(
      [&](const auto* c) -> ClipAreas {
        using C = std::remove_cvref_t<decltype(*c)>;
        std::vector<Detection> detections = drawing_detections(selection.detections);
        if constexpr (IsAreaConfig<C>::value) {
          return build_censor_areas(c->area, c->area_joining, c->stroke.has_value(), c->stroke ? c->stroke->size : 0.0f,
                                    std::move(detections), width, height, scale);
        } else if constexpr (std::is_same_v<C, config::RandomCensorConfig>) {
          // Only covered: no areas of its own.
          return std::vector<DetectionGroup>{};
        } else {
          return build_simple_censor_areas(c->area.size, c->area_joining, std::move(detections));
        }
      },
      selection.config);
}

// What every pipeline of one call works with.
struct SelectionPainter {
  const CensoringContext& context;
  core::Rng& rng;
  PaintState& state;
  Canvas& canvas;
  Paint paint;
  // Set by a painter that knows it drew nothing over some area it was given (a sticker selection with no
  // sticker for it, a splatter with no colour to draw), with the reason; reset before each selection.
  bool left_an_area_bare = false;
  std::string_view left_bare_because{};

  const CaptionDerive* derive(const std::string& key, CensorKind kind) const {
    const auto it = context.config_derives.find(key);
    return it == context.config_derives.end() ? nullptr : it->second.find(kind);
  }
};

// The captions of a selection's areas, chosen together before the first is drawn.
struct AreaCaptions {
  std::vector<std::optional<CaptionChoice>> picks;
  std::optional<CaptionPaintParams> params;

  // The selection's kept captions, one an area; none: each is drawn anew.
  std::vector<KeptCaption>* kept = nullptr;

  Result<void, GeneralError> paint(std::size_t i, const AreaRect& shape, const Image& image, Canvas& canvas,
                                   Paint& paint) const {
    if (!params || i >= picks.size() || !picks[i]) return {};
    KeptCaption* mine = kept && i < kept->size() ? &(*kept)[i] : nullptr;
    return paint_caption_kept(*params, shape, *picks[i], image, canvas, paint, mine, kept ? kept->size() : 1);
  }
  // Whether any area gets a caption.
  bool any() const {
    return params && std::any_of(picks.begin(), picks.end(), [](const auto& pick) { return pick.has_value(); });
  }
};

AreaCaptions pick_area_captions(SelectionPainter& p, const std::optional<config::CensorCaptionConfig>& caption,
                                const CaptionDerive* derive, SelectionState& state,
                                std::span<const CaptionTarget> targets, float scale) {
  if (!caption || !derive) {
    state.drawn_captions.clear();
    return {};
  }
  // A padding below minus the frame's sides would fit the caption to more than the frame can show, at
  // sizes beyond what a font's outlines can be drawn at.
  const float padding = max_num(caption->padding * scale, -2048 * scale);
  state.drawn_captions.resize(targets.size());
  return AreaCaptions{.picks = pick_captions(p.rng, targets, 20 * scale, padding, state.caption_memory,
                                             derive->caption_groups, p.state.used_caption_texts),
                      .params = make_caption_paint_params(p.context.font_registry, *caption, derive->cap_height,
                                                          derive->text_height, scale),
                      .kept = &state.drawn_captions};
}

std::vector<CaptionTarget> caption_targets(const std::vector<DetectionGroup>& areas) {
  std::vector<CaptionTarget> targets;
  targets.reserve(areas.size());
  for (const DetectionGroup& a : areas) targets.push_back({a.box, a.members});
  return targets;
}

// The border's width: none without a stroke or with size 0 (a size that is no number is not 0).
float border_width(const std::optional<config::CensorStrokeConfig>& stroke, float scale) {
  if (!stroke || stroke->size == 0) return 0;
  return max_num(1.0f, rnd(stroke_pixels(stroke->size, scale)));
}

// The areas' bounds joined, kept within the frame; a left or top that is no number becomes 0.
Rect union_bounds(const std::vector<CensorArea>& areas, float width, float height) {
  Rect u{NAN, NAN, NAN, NAN};
  for (const CensorArea& a : areas) {
    u.left = min_num(u.left, a.bounds.left);
    u.top = min_num(u.top, a.bounds.top);
    u.right = max_num(u.right, a.bounds.right);
    u.bottom = max_num(u.bottom, a.bounds.bottom);
  }
  return {max_num(u.left, 0.0f), max_num(u.top, 0.0f), min_num(u.right, width), min_num(u.bottom, height)};
}

// The paint of the effect: anti-aliased, feathered at the edge when feather > 0.
void prepare_effect_paint(Paint& paint, float feather) {
  paint.reset();
  paint.anti_alias = true;
  if (feather > 0) paint.mask_filter = canvas::MaskFilter::blur(feather, false);
}

// ---- Full-area kinds -----------------------------------------------------------------------------

Result<void, GeneralError> run_effect(SelectionPainter&, const config::BarCensorConfig& c, const EffectStep& step) {
  return paint_bar_step(c.effect, step);
}
Result<void, GeneralError> run_effect(SelectionPainter&, const config::PixelCensorConfig& c, const EffectStep& step) {
  return paint_pixel_step(c.effect, step);
}
Result<void, GeneralError> run_effect(SelectionPainter&, const config::BlurCensorConfig& c, const EffectStep& step) {
  return paint_blur_step(c.effect, step);
}
Result<void, GeneralError> run_effect(SelectionPainter& p, const config::NoiseCensorConfig& c, const EffectStep& step) {
  return paint_noise_step(c.effect, step, p.rng);
}
Result<void, GeneralError> run_effect(SelectionPainter&, const config::TriangleCensorConfig& c,
                                      const EffectStep& step) {
  return paint_triangle_step(c.effect, step, c.stroke ? std::optional<float>(c.stroke->size) : std::nullopt);
}
Result<void, GeneralError> run_effect(SelectionPainter&, const config::SobelCensorConfig& c, const EffectStep& step) {
  return paint_sobel_step(c.effect, step);
}

// Where one area's drawing may change pixels: its shape softened by the feathering, its shadow, its caption;
// nullopt: anywhere.
std::optional<Rect> pixel_area_extent(const Path& shape, const config::PixelCensorConfig& c, float s, float feather,
                                      const AreaCaptions& captions, std::size_t i, const AreaRect& target) {
  const float soft = softened_reach(feather);
  Rect extent = shape.bounds().outset(soft, soft);
  if (c.shadow) {
    // Stroked and filled at twice its size, with miter joins reaching a few widths out, then blurred.
    const float pen = 4 * std::fabs(c.shadow->size * s) + softened_reach(c.shadow->blur * s + feather);
    extent = extent.join(shape.bounds().offset(c.shadow->offset_x * s, c.shadow->offset_y * s).outset(pen, pen));
  }
  if (captions.params && i < captions.picks.size() && captions.picks[i]) {
    const auto& pick = *captions.picks[i];
    const auto reach = caption_reach(*captions.params, target, *pick.layout, pick.size_factor);
    if (!reach) return std::nullopt;
    extent = extent.join(*reach);
  }
  if (!extent.is_finite()) return std::nullopt;
  return extent;
}

// One area of pixel cells sized by its own detections, with its own shadow, wall of text, caption and border.
Result<void, GeneralError> paint_pixel_area(SelectionPainter& p, const config::PixelCensorConfig& c,
                                            const CensorArea& area, const Path& path, const Image& image,
                                            const std::optional<WallOfTextLayout>& wall,
                                            std::optional<KeptWallLines>* kept_lines,
                                            const std::function<Result<void, GeneralError>()>& caption, float border) {
  const float s = paint_scale(image);
  const float feather = feather_pixels(c.area.feathering, s);
  if (c.shadow) paint_area_shadow(p.canvas, p.paint, path, *c.shadow, s, feather);
  prepare_effect_paint(p.paint, feather);
  const EffectStep step{p.canvas, image, p.paint, CensorSelectionMode::Regular, &path, area.bounds, s, feather};
  TESSALY_TRY(paint_pixel_area_step(c.effect, step, area));
  if (wall) {
    if (auto done = paint_wall_of_text(*wall, &path, p.canvas, image, area.bounds, feather, kept_lines); !done)
      return std::unexpected(done.error().context("While painting wall of text"));
  }
  if (auto done = caption(); !done) return std::unexpected(done.error().context("While painting caption"));
  if (border > 0) {
    // This one area's own path, not simplified.
    p.canvas.save();
    p.canvas.clip_path(path, canvas::ClipOp::Intersect, true);
    p.paint.reset();
    p.paint.anti_alias = true;
    p.paint.style = canvas::PaintStyle::Stroke;
    p.paint.stroke_width = 2 * border;
    p.paint.color = canvas::Color4f::from_argb(c.stroke->color.argb);
    p.canvas.draw_path(path, p.paint);
    p.canvas.restore();
  }
  return {};
}

// Pixel cells sized by each area's detections: every area drawn by itself with its own decorations.
Result<void, GeneralError> paint_pixel_per_area(SelectionPainter& p, const config::PixelCensorConfig& c,
                                                CensorKind kind, const std::string& key,
                                                const std::vector<CensorArea>& areas, const Image& image) {
  const float s = paint_scale(image);
  SelectionState& state = p.state.selection_states[key];
  if (areas.empty()) return {};
  const float border = border_width(c.stroke, s);
  const float feather = feather_pixels(c.area.feathering, s);
  std::optional<WallOfTextLayout> wall;
  if (c.wall_of_text) {
    const float avg = static_cast<float>(image.width() + image.height()) * 0.5f;
    wall = prepare_wall_of_text(p.rng, p.context.font_registry, *c.wall_of_text, state, avg, s);
  }
  const std::vector<CaptionTarget> targets = caption_targets(areas, feather);
  const AreaCaptions captions = pick_area_captions(p, c.caption, p.derive(key, kind), state, targets, s);
  // Each area's effect replaces the frame outright: what an area draws under a later one's opaque middle
  // never shows, so each is drawn within what the later ones leave of the frame.
  const canvas::IRect frame{0, 0, image.width(), image.height()};
  // Each area's own path, made once for its reach and its drawing.
  std::vector<Path> paths(areas.size());
  std::vector<std::optional<Rect>> extents;
  extents.reserve(areas.size());
  for (std::size_t i = 0; i < areas.size(); ++i) {
    add_area_shape_to_path(paths[i], areas[i].rect, c.area.shape, c.area.rounding * s);
    extents.push_back(pixel_area_extent(paths[i], c, s, feather, captions, i, targets[i].shape));
  }
  const std::vector<std::optional<canvas::IRect>> shown =
      shown_windows(areas, extents, c.area.shape, c.area.rounding * s, feather, frame);
  for (std::size_t i = 0; i < areas.size(); ++i) {
    if (!shown[i]) continue;
    const bool clipped = *shown[i] != frame;
    const auto into_window = [&] {
      if (!clipped) return;
      p.canvas.save();
      p.canvas.clip_rect(shown[i]->to_rect());
    };
    const auto out_of_window = [&] {
      if (clipped) p.canvas.restore();
    };
    into_window();
    // The caption goes on outside the window, where it can be kept from frame to frame: a later area's
    // middle replaces whatever it draws there.
    const auto caption = [&] {
      out_of_window();
      auto done = captions.paint(i, targets[i].shape, image, p.canvas, p.paint);
      into_window();
      return done;
    };
    auto done = paint_pixel_area(p, c, areas[i], paths[i], image, wall, &state.wall_lines, caption, border);
    out_of_window();
    if (!done) return done;
  }
  return {};
}

template <class Effect>
Result<void, GeneralError> paint_full_area_regular(SelectionPainter& p, const config::AreaCensorConfig<Effect>& c,
                                                   CensorKind kind, const std::string& key,
                                                   const std::vector<CensorArea>& areas, const Image& image) {
  const float s = paint_scale(image);
  SelectionState& state = p.state.selection_states[key];
  if (areas.empty()) return {};
  const float border = border_width(c.stroke, s);
  Path path;
  for (const CensorArea& a : areas) add_area_shape_to_path(path, a.rect, c.area.shape, c.area.rounding * s);
  const Rect bounds = union_bounds(areas, static_cast<float>(image.width()), static_cast<float>(image.height()));
  const float feather = feather_pixels(c.area.feathering, s);
  if (c.shadow) paint_area_shadow(p.canvas, p.paint, path, *c.shadow, s, feather);
  prepare_effect_paint(p.paint, feather);
  TESSALY_TRY(
      run_effect(p, c, EffectStep{p.canvas, image, p.paint, CensorSelectionMode::Regular, &path, bounds, s, feather}));
  TESSALY_TRY(paint_wall_of_text_step(p.rng, p.context.font_registry, c.wall_of_text, state, p.canvas, image, &path,
                                      bounds, feather));
  if (c.caption) {
    const std::vector<CaptionTarget> targets = caption_targets(areas, feather);
    TESSALY_TRY(paint_caption_step(p.rng, p.context.font_registry, c.caption, p.derive(key, kind), state,
                                   p.state.used_caption_texts, targets, image, p.canvas, p.paint));
  }
  if (border > 0) TESSALY_TRY(paint_area_border(p.canvas, p.paint, path, c.stroke->color, border));
  return {};
}

template <class Effect>
Result<void, GeneralError> paint_full_area_inverse(SelectionPainter& p, const config::AreaCensorConfig<Effect>& c,
                                                   const std::string& key, const std::vector<CensorArea>& areas,
                                                   const Image& image) {
  const float s = paint_scale(image);
  SelectionState& state = p.state.selection_states[key];
  const Rect frame = Rect::from_wh(static_cast<float>(image.width()), static_cast<float>(image.height()));
  p.paint.reset();
  TESSALY_TRY(
      run_effect(p, c, EffectStep{p.canvas, image, p.paint, CensorSelectionMode::Inverse, nullptr, frame, s, 0}));
  TESSALY_TRY(paint_wall_of_text_step(p.rng, p.context.font_registry, c.wall_of_text, state, p.canvas, image, nullptr,
                                      frame, 0));
  if (auto done = paint_clip_areas(areas, c.area, c.stroke, c.shadow, image, p.canvas, p.paint, s); !done)
    return std::unexpected(done.error().context("While painting clip areas"));
  return {};
}

template <class Effect>
Result<void, GeneralError> paint_full_area(SelectionPainter& p, const config::AreaCensorConfig<Effect>& c,
                                           CensorKind kind, const PreparedSelection& selection, const Image& image) {
  const auto& areas = std::get<std::vector<CensorArea>>(selection.areas);
  if (selection.mode == CensorSelectionMode::Inverse) return paint_full_area_inverse(p, c, selection.key, areas, image);
  if constexpr (std::is_same_v<Effect, config::PixelCensorEffectConfig>) {
    if (c.effect.scale_with_detection && c.effect.type != config::PixelCensorEffectType::Halftone)
      return paint_pixel_per_area(p, c, kind, selection.key, areas, image);
  }
  return paint_full_area_regular(p, c, kind, selection.key, areas, image);
}

// ---- Simple-area kinds ---------------------------------------------------------------------------

Result<void, GeneralError> paint_simple_area(SelectionPainter& p, const config::BoxCensorConfig& c, CensorKind kind,
                                             const PreparedSelection& selection, const Image& image) {
  const auto& areas = std::get<std::vector<DetectionGroup>>(selection.areas);
  const bool inverse = selection.mode == CensorSelectionMode::Inverse;
  SelectionState& state = p.state.selection_states[selection.key];
  const float s = paint_scale(image);
  BoxDecorations decorations;
  if (c.wall_of_text) {
    decorations.wall_of_text = [&](const Path* path, const Rect& bounds) {
      return paint_wall_of_text_step(p.rng, p.context.font_registry, c.wall_of_text, state, p.canvas, image, path,
                                     bounds, 0);
    };
  }
  AreaCaptions captions;
  const CaptionDerive* derive = inverse ? nullptr : p.derive(selection.key, kind);
  if (c.caption && derive) {
    decorations.pick_captions = [&](const std::vector<std::size_t>& order) {
      std::vector<CaptionTarget> targets;
      targets.reserve(order.size());
      for (const std::size_t i : order) targets.push_back({areas[i].box, areas[i].members});
      AreaCaptions sorted = pick_area_captions(p, c.caption, derive, state, targets, s);
      // Back into list positions.
      captions.params = std::move(sorted.params);
      captions.kept = sorted.kept;
      captions.picks.assign(areas.size(), std::nullopt);
      for (std::size_t j = 0; j < order.size(); ++j) captions.picks[order[j]] = std::move(sorted.picks[j]);
    };
    decorations.paint_caption = [&](std::size_t i) -> Result<void, GeneralError> {
      if (auto done = captions.paint(i, areas[i].box, image, p.canvas, p.paint); !done)
        return std::unexpected(done.error().context("While painting caption"));
      return {};
    };
  }
  return paint_box_censor(p.context.content_kind_labels, p.context.font_registry, p.canvas, image, areas, inverse,
                          c.effect, decorations);
}

Result<void, GeneralError> paint_simple_area(SelectionPainter& p, const config::StickerCensorConfig& c, CensorKind kind,
                                             const PreparedSelection& selection, const Image& image) {
  const auto& areas = std::get<std::vector<DetectionGroup>>(selection.areas);
  const bool inverse = selection.mode == CensorSelectionMode::Inverse;
  SelectionState& state = p.state.selection_states[selection.key];
  AreaCaptions captions;
  if (!inverse) {
    const std::vector<CaptionTarget> targets = caption_targets(areas);
    captions = pick_area_captions(p, c.caption, p.derive(selection.key, kind), state, targets, paint_scale(image));
  }
  // The sticker painter adds "While painting caption" itself. Without captions it gets none, so that it
  // can draw the stickers at once.
  std::function<Result<void, GeneralError>(std::size_t)> paint_caption;
  if (captions.any())
    paint_caption = [&](std::size_t i) { return captions.paint(i, areas[i].box, image, p.canvas, p.paint); };
  auto bare = paint_sticker_censor(p.rng, p.canvas, image, p.context.loaded_sticker_packs, state.sticker_memory, areas,
                                   inverse, c.effect, paint_caption);
  if (!bare) return std::unexpected(bare.error());
  // Seen here rather than on the pixels: a detected thing of one colour passes the pixel check.
  p.left_an_area_bare = *bare > 0;
  p.left_bare_because = "no sticker loaded, enabled or made for its kind, or none drawable at its scale";
  return {};
}

Result<void, GeneralError> paint_simple_area(SelectionPainter& p, const config::SplatterCensorConfig& c, CensorKind,
                                             const PreparedSelection& selection, const Image& image) {
  const auto& areas = std::get<std::vector<DetectionGroup>>(selection.areas);
  SelectionState& state = p.state.selection_states[selection.key];
  const Rect frame = Rect::from_wh(static_cast<float>(image.width()), static_cast<float>(image.height()));
  const auto wall = [&] {
    return paint_wall_of_text_step(p.rng, p.context.font_registry, c.wall_of_text, state, p.canvas, image, nullptr,
                                   frame, 0);
  };
  auto bare = paint_splatter_censor(p.rng, p.canvas, image, areas, selection.mode == CensorSelectionMode::Inverse,
                                    c.effect, wall, &state.painter_warnings);
  if (!bare) return std::unexpected(bare.error());
  p.left_an_area_bare = *bare > 0;
  p.left_bare_because = "no colour of its pool has a chance";
  return {};
}

Result<void, GeneralError> paint_simple_area(SelectionPainter& p, const config::GlitchCensorConfig& c, CensorKind,
                                             const PreparedSelection& selection, const Image& image) {
  p.paint.reset();
  SelectionState& state = p.state.selection_states[selection.key];
  return paint_glitch(c.effect, c.area.size, std::get<std::vector<DetectionGroup>>(selection.areas), selection.mode,
                      p.canvas, image, p.paint, p.rng, &state.painter_warnings);
}

Result<void, GeneralError> paint_visited(SelectionPainter& p, const PreparedSelection& selection, const Image& image) {
  const CensorKind kind = kResolvedKinds[selection.config.index()];
  return std::visit(
      [&](const auto* c) -> Result<void, GeneralError> {
        using C = std::remove_cvref_t<decltype(*c)>;
        if constexpr (IsAreaConfig<C>::value) {
          return paint_full_area(p, *c, kind, selection, image);
        } else if constexpr (std::is_same_v<C, config::RandomCensorConfig>) {
          // Never reached: its weights are out of range, so it is covered before painting.
          return std::unexpected(GeneralError("A random censor paints its pick"));
        } else {
          return paint_simple_area(p, *c, kind, selection, image);
        }
      },
      selection.config);
}

// The kinds' names in the order of ResolvedCensorConfig, for the log.
constexpr std::array<std::string_view, std::variant_size_v<ResolvedCensorConfig>> kResolvedKindNames = {
    "bar", "pixel", "blur", "noise", "triangle", "box", "glitch", "sticker", "sobel", "splatter", "random"};

// The first number of the selection's settings outside its usable range, if any.
std::optional<SettingOutOfRange> setting_out_of_range(const ResolvedCensorConfig& config) {
  const CensorKind kind = kResolvedKinds[config.index()];
  return std::visit(
      [&](const auto* c) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*c)>, config::RandomCensorConfig>) {
          return first_random_weight_out_of_range(*c);
        } else {
          return first_setting_out_of_range(kind, *c);
        }
      },
      config);
}

// The plainest censor, where a selection cannot be painted as set: opaque black over every detected box,
// rounded out to whole pixels; for an inverse selection, over the frame outside them.
void paint_cover(Canvas& canvas, const PreparedSelection& selection, const Image& image) {
  const auto w = static_cast<float>(image.width()), h = static_cast<float>(image.height());
  Path boxes;
  for (const Rect& r : selection.detected) {
    const Rect whole{std::floor(max_num(r.left, 0.0f)), std::floor(max_num(r.top, 0.0f)),
                     std::ceil(min_num(r.right, w)), std::ceil(min_num(r.bottom, h))};
    if (whole.left < whole.right && whole.top < whole.bottom) boxes.add_rect(whole);
  }
  Paint black;
  black.color = canvas::Color4f::black();
  canvas.save();
  if (selection.mode == CensorSelectionMode::Inverse) {
    canvas.clip_path(boxes, canvas::ClipOp::Difference);
    canvas.draw_rect(Rect::from_wh(w, h), black);
  } else {
    canvas.draw_path(boxes, black);
  }
  canvas.restore();
}

// Whether a fill draws nothing: a solid colour or an automatic one of alpha 0.
bool clear(const config::SolidOrAutomaticColor& color) {
  if (const auto* solid = std::get_if<config::Color>(&color)) return solid->alpha() == 0;
  return !(std::get<config::AutomaticColor>(color).alpha > 0);
}

// Whether the settings ask for nothing over the detections: an inverse selection paints around them, a
// box marks them and hides nothing; a fully transparent bar, triangle or glitch panel, no glitch panels (a
// marked area still gets one) or chromatic bands of no intensity leave them as they are.
bool may_show_detections(const PreparedSelection& selection) {
  if (selection.mode == CensorSelectionMode::Inverse) return true;
  return std::visit(
      [](const auto* c) {
        using C = std::remove_cvref_t<decltype(*c)>;
        if constexpr (std::is_same_v<C, config::BoxCensorConfig>) {
          return true;
        } else if constexpr (std::is_same_v<C, config::BarCensorConfig>) {
          return !(c->effect.opacity > 0) || (c->effect.color.argb >> 24) == 0;
        } else if constexpr (std::is_same_v<C, config::TriangleCensorConfig>) {
          return clear(c->effect.fill_color) && (c->effect.stroke_size == 0 || clear(c->effect.stroke_color));
        } else if constexpr (std::is_same_v<C, config::GlitchCensorConfig>) {
          if (c->effect.type == config::GlitchCensorEffectType::Chromatic)
            return c->effect.chromatic_color_intensity == 0;
          return c->effect.panels_amount == 0 ||
                 std::ranges::all_of(c->effect.panels_color.stops,
                                     [](const config::GradientColorStop& s) { return s.color.alpha() == 0; });
        } else {
          return false;
        }
      },
      selection.config);
}

// Whether the middle of a detected box (a 5 × 5 grid over its middle half, inside any shape of area) is
// exactly as the selection read it although it holds more than one colour: its settings painted nothing
// there. A middle of one colour has nothing to hide, and a censor may well leave it as it was.
bool shows_a_detection(canvas::Surface& surface, const PreparedSelection& selection, const Image& image) {
  const auto w = static_cast<float>(image.width()), h = static_cast<float>(image.height());
  for (const Rect& r : selection.detected) {
    bool unchanged = true, varied = false;
    std::optional<canvas::Pixel> first;
    for (int j = 0; j < 5 && unchanged; ++j) {
      for (int i = 0; i < 5 && unchanged; ++i) {
        const float x = r.left + r.width() * (0.25f + 0.125f * static_cast<float>(i));
        const float y = r.top + r.height() * (0.25f + 0.125f * static_cast<float>(j));
        if (!(x >= 0 && y >= 0 && x < w && y < h)) continue;
        const auto px = static_cast<std::int32_t>(x), py = static_cast<std::int32_t>(y);
        const canvas::Pixel read = image.pixel(px, py);
        unchanged = surface.pixel(px, py) == read;
        if (!first) first = read;
        varied = varied || read != *first;
      }
    }
    if (unchanged && varied) return true;
  }
  return false;
}

// One selection. A selection with a setting outside its usable range is not painted; one whose painter
// fails (an error, an allocation that fails, a panic), or whose settings paint nothing over a detection
// it should hide (told by its painter, or seen where it reads the frame as captured, `reads_capture`: a
// last net under the ranges), is painted no further. Either gets the plain cover: the frame is still
// painted, and the first such selection after a configuration change is named once in the log.
void paint_prepared(SelectionPainter& p, canvas::Surface& surface, const PreparedSelection& selection,
                    const Image& image, bool reads_capture) {
  const std::int32_t depth = p.canvas.save_count();
  const std::optional<SettingOutOfRange> outside = setting_out_of_range(selection.config);
  Result<void, GeneralError> done;
  bool shows = false;
  p.left_an_area_bare = false;
  p.left_bare_because = {};
  if (!outside) {
    try {
      done = paint_visited(p, selection, image);
    } catch (const std::bad_alloc&) {
      done = std::unexpected(GeneralError("Out of memory while painting"));
    } catch (const std::length_error&) {
      done = std::unexpected(GeneralError("Out of memory while painting"));
    } catch (const Panic& panic) {
      done = std::unexpected(GeneralError(panic.what()));
    }
    if (done) {
      // Only over the frame as captured: over what a joined selection painted, a censor may well paint
      // the same again.
      shows = p.left_an_area_bare ||
              (reads_capture && !may_show_detections(selection) && shows_a_detection(surface, selection, image));
      if (!shows) return;
    }
  }
  // A painter that stopped half way leaves no save or layer open.
  p.canvas.restore_to_count(depth);
  paint_cover(p.canvas, selection, image);
  if (p.state.failure_warned) return;
  // Once per configuration: every frame is covered the same way until it changes.
  p.state.failure_warned = true;
  const std::string_view kind = kResolvedKindNames[selection.config.index()];
  if (outside) {
    TESSALY_WARN_TO(kPaintCensorsLogTarget,
                    "The {} censor of selection {} cannot be painted with its settings ({}); its areas are covered "
                    "plainly until they change",
                    kind, selection.key, setting_out_of_range_text(*outside));
  } else if (p.left_an_area_bare) {
    TESSALY_WARN_TO(kPaintCensorsLogTarget,
                    "The {} censor of selection {} has nothing to draw over a detection ({}); its areas are covered "
                    "plainly until that changes",
                    kind, selection.key, p.left_bare_because);
  } else if (shows) {
    TESSALY_WARN_TO(kPaintCensorsLogTarget,
                    "The {} censor of selection {} paints nothing over a detection with its settings; its areas are "
                    "covered plainly until they change",
                    kind, selection.key);
  } else {
    TESSALY_WARN_TO(kPaintCensorsLogTarget,
                    "The {} censor of selection {} cannot be painted with its settings; its areas are covered plainly "
                    "until they change: {}",
                    kind, selection.key, error_chain_text(done.error()));
  }
}

}  // namespace

Result<void, GeneralError> paint_censor_selection(const CensoringContext& context, core::Rng& rng,
                                                  PaintState& paint_state, const Image& snapshot,
                                                  canvas::Surface& surface, std::vector<ResolvedSelection> selections,
                                                  FrameAlpha alpha) {
  const canvas::KeptMemory::Use kept(context.kept_memory.get());
  const auto w = static_cast<float>(snapshot.width()), h = static_cast<float>(snapshot.height());
  const float scale = paint_scale(snapshot);

  // Joined groups: a selection not joined with the previous one starts a new group.
  std::vector<std::vector<PreparedSelection>> groups;
  for (ResolvedSelection& r : selections) {
    if (!r.is_joined_with_previous_selection || groups.empty()) groups.emplace_back();
    ClipAreas areas = clip_areas(r, w, h, scale);
    std::vector<Rect> detected;
    detected.reserve(r.detections.size());
    for (const LabeledDetection& d : r.detections) detected.push_back(d.box);
    groups.back().push_back(
        PreparedSelection{r.config, std::move(r.key), std::move(areas), r.mode, std::move(detected)});
  }
  selections.clear();

  paint_state.used_caption_texts.clear();
  SelectionPainter painter{context, rng, paint_state, surface.canvas(), {}};
  // Drawing an opaque frame over itself changes no pixel.
  if (alpha != FrameAlpha::Opaque) surface.canvas().draw_image(snapshot, 0, 0);

  for (const std::vector<PreparedSelection>& group : groups) {
    Image image = snapshot;
    for (std::size_t i = 0; i < group.size(); ++i) {
      // Later members read what the earlier ones painted.
      if (i > 0) image = surface.snapshot();
      paint_prepared(painter, surface, group[i], image, i == 0);
    }
  }
  return {};
}

Result<void, GeneralError> paint_censors(CensoringContext& context, canvas::Surface& surface,
                                         FrameDetections detections, std::optional<DebugOverlay> overlay,
                                         FrameAlpha alpha, const ConfigDerivesFn& derive) {
  // Every draw of this frame, on this thread and on the pool, keeps what it keeps in this instance's memory.
  const canvas::KeptMemory::Use kept(context.kept_memory.get());
  refresh_censoring_context(context, derive);
  PaintState& state = context.paint_states[0];
  // Held outside the state for the frame; put back only when the frame succeeds.
  std::unordered_map<std::string, RandomCensorPick> picks = std::exchange(state.random_picks, {});
  std::vector<ResolvedSelection> selections;
  {
    const std::vector<LabeledDetection> labeled = label_detections(detections, context.content_kind_labels);
    detections = {};
    resolve_random_picks(*context.rng, context.censor_config, picks);
    selections = resolve_selections(context.censor_config, labeled, picks);
  }

  if (!context.censor_config.censor_selections.empty()) {
    const Image snapshot = surface.snapshot();
    if (auto done =
            paint_censor_selection(context, *context.rng, state, snapshot, surface, std::move(selections), alpha);
        !done) {
      return std::unexpected(done.error().context("Failed to paint censor"));
    }
  }
  if (overlay) {
    if (auto done = paint_debug_entries(*overlay, surface.canvas(), context.font_registry, context.logo_image); !done)
      return std::unexpected(done.error().context("Failed to paint debug entries"));
  }
  // A CPU surface has nothing to flush: the presenter takes its pixels as they are.
  state.random_picks = std::move(picks);
  return {};
}

}  // namespace tessaly::censoring
