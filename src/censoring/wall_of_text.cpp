#include "censoring/wall_of_text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas/pixel_rows.hpp"
#include "canvas/scratch.hpp"
#include "canvas/shader.hpp"
#include "canvas/surface.hpp"
#include "censoring/config_color.hpp"
#include "censoring/font_style.hpp"
#include "censoring/random_picks.hpp"
#include "core/log.hpp"

namespace tessaly::censoring {
namespace {

constexpr std::string_view kWallOfTextLogTarget = "tessaly_lib::censoring::wall_of_text";

// fmod made non-negative.
float positive_fmod(float a, float b) {
  const float r = std::fmod(a, b);
  return r < 0 ? r + std::fabs(b) : r;
}

std::vector<std::string> choose_words(core::Rng& rng, const config::CensorWallOfTextConfig& config) {
  const std::vector<std::string>& pool = config.word_pool;
  const auto n = pool.size();
  switch (config.draw_mode) {
    case config::WallOfTextDrawMode::Single:
      return {pool[random_index(rng, n)]};
    case config::WallOfTextDrawMode::Multiple: {
      const auto k = static_cast<std::size_t>(rng.next_f32() * static_cast<float>(n)) + 1;
      std::vector<std::size_t> candidates(n);
      for (std::size_t i = 0; i < n; ++i) candidates[i] = i;
      std::vector<std::string> words;
      for (std::size_t taken = 0; taken < std::min(k, n); ++taken) {
        const std::size_t i = random_index(rng, candidates.size());
        words.push_back(pool[candidates[i]]);
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return words;
    }
    case config::WallOfTextDrawMode::All:
      break;
  }
  return pool;
}

// A line picture of up to this many pixels is always allowed, whatever the region.
constexpr double kMinPictureBudget = 1 << 20;

// Each word is drawn whole wherever a line shows part of it: a word longer than this is cut (at a
// character's start), being wider than any frame at the smallest font size.
constexpr std::size_t kMaxWallWordBytes = 4096;

std::vector<std::string> bounded_words(std::vector<std::string> words) {
  bool cut = false;
  for (std::string& word : words) {
    if (word.size() <= kMaxWallWordBytes) continue;
    std::size_t end = kMaxWallWordBytes;
    while (end > 0 && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
    word.resize(end);
    cut = true;
  }
  if (cut) {
    // Said when the words are chosen, which the selection's state keeps until the configuration changes:
    // once per selection and configuration.
    TESSALY_WARN_TO(kWallOfTextLogTarget,
                    "A word of the wall of text's word pool is longer than {} bytes; only its first {} are drawn",
                    kMaxWallWordBytes, kMaxWallWordBytes);
  }
  return words;
}

// Where each character of `word` starts: its byte and the x of its glyph. Empty when the shaping does not
// give one glyph a character (the word is then drawn whole).
std::vector<std::pair<std::size_t, float>> character_marks(const canvas::Font& font, std::string_view word) {
  std::vector<std::pair<std::size_t, float>> marks;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) marks.emplace_back(i, 0.0f);
  }
  const std::vector<canvas::PositionedGlyph> glyphs = font.shape(word);
  if (glyphs.size() != marks.size()) return {};
  for (std::size_t k = 0; k < marks.size(); ++k) marks[k].second = glyphs[k].x;
  return marks;
}

// A unit narrower than this draws nothing: its runs would outnumber the line's pixels many times over,
// with nothing more to see and no bound on the work.
constexpr float kMinUnitWidth = 1.0f / 16.0f;

// The part of a line to draw: line-local along positions [from, to] (0 is the line's centre).
struct Window {
  double from = 0;
  double to = 0;
};

class LinePainter {
 public:
  // `reach`: how far from a line's text the region can lie (its width plus height); margins for the
  // stroke and the shadow beyond it hold nothing the region shows, so they are cut there.
  LinePainter(const WallOfTextLayout& layout, double line_width, float reach)
      : layout_(layout), line_width_(line_width) {
    const config::CensorShadowConfig cast = layout.shadow.value_or(config::CensorShadowConfig{});
    const float ox = cast.offset_x;
    const float oy = cast.offset_y;
    const float b4 = cast.blur * 4.8f;
    const float m = cast.size;
    const float v = layout.stroke_size;
    const float limit = 2 * reach + layout.font.size();
    mx_ = std::fmin(((std::fabs(ox) + (m + v)) * 2 + b4) * 0.5f, limit);
    my_ = std::fmin(((m + v + std::fabs(oy)) * 2 + b4) * 0.5f, limit);
    const float theta = layout.angle * 3.1415927f / 180.0f;
    abs_sin_ = std::fabs(std::sin(theta));
    abs_cos_ = std::fabs(std::cos(theta));
  }

  // The sides of the window's picture, turned by the angle.
  std::pair<double, double> picture_size(const Window& w) const {
    const double width = w.to - w.from;
    const double a = std::round(-mx_);
    const double b = std::round(width + mx_);
    const double c = std::round(-my_);
    const double d = std::round(layout_.line_height + my_);
    return {abs_sin_ * (d - c) + (b - a) * abs_cos_, abs_cos_ * (d - c) + (b - a) * abs_sin_};
  }

  // The sides of what the window's picture holds before it is turned: the text with its margins.
  std::pair<double, double> content_size(const Window& w) const {
    const double width = w.to - w.from;
    return {std::round(width + mx_) - std::round(-mx_), std::round(layout_.line_height + my_) - std::round(-my_)};
  }

  // The picture of the window, its centre on the window's centre, turned by the angle.
  Result<canvas::Image, GeneralError> render(const Window& w) const {
    const auto [ex, ey] = picture_size(w);
    // Checked before any pixel exists; the surface refuses sides beyond its own limit.
    if (!(ex >= 0 && ey >= 0 && ex < 65536 && ey < 65536)) {
      return std::unexpected(GeneralError("Failed to create line surface"));
    }
    auto surface =
        canvas::Surface::make(static_cast<std::int32_t>(std::ceil(ex)), static_cast<std::int32_t>(std::ceil(ey)));
    if (!surface) return std::unexpected(GeneralError("Failed to create line surface"));
    canvas::Canvas& lc = surface->canvas();
    const auto hx = static_cast<float>(ex * 0.5);
    const auto hy = static_cast<float>(ey * 0.5);
    lc.rotate(layout_.angle, hx, hy);
    draw_window(lc, w, hx, hy + layout_.line_height * 0.25f);
    return surface->snapshot();
  }

  // Draws the window's runs on `lc` in line-local units, the window's centre at x = `origin_x` and
  // the baseline at `baseline`.
  void draw_window(canvas::Canvas& lc, const Window& w, float origin_x, float baseline) const {
    const double centre = (w.from + w.to) * 0.5;
    canvas::Paint shadow;
    if (layout_.shadow) {
      shadow.anti_alias = true;
      shadow.color = color4f(layout_.shadow->color);
      shadow.style = canvas::PaintStyle::StrokeAndFill;
      shadow.stroke_width = (layout_.shadow->size + layout_.stroke_size) * 2;
      shadow.mask_filter = canvas::MaskFilter::blur(layout_.shadow->blur, true);
    }
    canvas::Paint stroke;
    stroke.anti_alias = true;
    stroke.style = canvas::PaintStyle::Stroke;
    stroke.stroke_width = layout_.stroke_size * 2;
    stroke.color = color4f(layout_.stroke_color);
    const bool draw_stroke = layout_.stroke_size != 0 && (layout_.stroke_color.argb >> 24) > 0;
    canvas::Paint fill;
    fill.anti_alias = true;
    if (const auto* solid = std::get_if<config::Color>(&layout_.color)) fill.color = color4f(*solid);

    const double reach = std::fmax(mx_, 0.0f) + layout_.font.size();
    for_each_run(w, [&](std::size_t i, double start) {
      std::string_view word = layout_.words[i];
      if (const auto& marks = layout_.word_marks[i]; !marks.empty()) {
        // Only the characters the window shows, with room for a letter's ink, stroke and shadow either side.
        std::size_t a = 0, b = marks.size();
        while (a + 1 < marks.size() && start + marks[a + 1].second <= w.from - reach) ++a;
        for (std::size_t k = a; k < marks.size(); ++k) {
          if (start + marks[k].second >= w.to + reach) {
            b = k;
            break;
          }
        }
        const std::size_t end = b < marks.size() ? marks[b].first : word.size();
        word = word.substr(marks[a].first, end - marks[a].first);
        start += marks[a].second;
      }
      const auto x = static_cast<float>(origin_x + (start - centre));
      if (layout_.shadow) {
        lc.draw_text(word, x + layout_.shadow->offset_x, baseline + layout_.shadow->offset_y, layout_.font, shadow);
      }
      if (draw_stroke) lc.draw_text(word, x, baseline, layout_.font, stroke);
      lc.draw_text(word, x, baseline, layout_.font, fill);
    });
  }

 private:
  // Calls `f` for each word whose run (with some room for ink beyond its advance) meets the window;
  // the runs sit at their advances, so a wide gap costs no bytes.
  template <class F>
  void for_each_run(const Window& w, F&& f) const {
    const double unit = layout_.unit_width;
    const double pad = layout_.font.size();
    const double first_unit = -line_width_ * 0.5;
    const double reps = std::floor(line_width_ / unit + 0.5);
    const double k0 = std::max(0.0, std::floor((w.from - pad - first_unit) / unit) - 1);
    const double k1 = std::min(reps - 1, std::floor((w.to + pad - first_unit) / unit));
    const double gap = layout_.gap * layout_.space_advance;
    for (double k = k0; k <= k1; ++k) {
      double start = first_unit + k * unit;
      for (std::size_t i = 0; i < layout_.words.size(); ++i) {
        const double end = start + layout_.word_advances[i];
        if (end + pad >= w.from && start - pad <= w.to) f(i, start);
        start = end + gap;
      }
    }
  }

  const WallOfTextLayout& layout_;
  double line_width_;
  float mx_ = 0;
  float my_ = 0;
  float abs_sin_ = 0;
  float abs_cos_ = 0;
};

// The lines themselves, inside whatever layer or clip the caller opened.
Result<void, GeneralError> draw_line_pictures(const WallOfTextLayout& layout, canvas::Canvas& canvas,
                                              const canvas::Rect& region) {
  const std::vector<WallLine> lines = wall_of_text_lines(layout, region);
  if (!lines.empty()) {
    const double unit = layout.unit_width;
    const float theta = layout.angle * 3.1415927f / 180.0f;
    const double along = std::fabs(std::sin(theta)) * region.height() + std::fabs(std::cos(theta)) * region.width();
    double g = std::ceil(along / unit);
    g = std::isnan(g) ? 0 : std::min(g, 4e9);
    const double reps = std::floor(g * 0.5) * 2 + 2;
    const double line_width = reps * unit;
    const float reach = std::fabs(region.width()) + std::fabs(region.height());
    LinePainter painter(layout, line_width, reach);
    const auto [content_w, content_h] = painter.content_size({-line_width * 0.5, line_width * 0.5});
    const std::pair content{static_cast<float>(content_w), static_cast<float>(content_h)};
    canvas::Paint paint;
    paint.anti_alias = true;
    // A line wholly outside the clip (an area drawn only where later ones leave the frame showing) is not
    // drawn at all: its picture would be made ready for the draw and then cut away whole.
    const std::optional<canvas::IRect> clip = canvas.device_clip_bounds();
    const canvas::Matrix to_device = canvas.total_matrix();
    const auto draw = [&](const canvas::Image& image, canvas::Point centre) {
      const canvas::Rect at = canvas::Rect::from_xywh(
          centre.x - static_cast<float>(image.width()) * 0.5f, centre.y - static_cast<float>(image.height()) * 0.5f,
          static_cast<float>(image.width()), static_cast<float>(image.height()));
      const auto device = canvas::IRect::round_out(to_device.map_rect(at));
      if (!clip || (device && !device->intersect(*clip))) return;
      // Only the turned band the text lies in (and two pixels of its edge): the rest of the picture's
      // bounds is clear, and a turned line's bounds are many lines tall.
      auto shader = canvas::Shader::image(image, canvas::TileMode::Decal, canvas::TileMode::Decal,
                                          canvas::FilterMode::Nearest, canvas::Matrix::translate(at.left, at.top));
      if (!shader) return;
      const auto [cw, ch] = content;
      canvas::Path band;
      band.add_path(canvas::Path().add_rect({-cw * 0.5f - 2, -ch * 0.5f - 2, cw * 0.5f + 2, ch * 0.5f + 2}),
                    canvas::Matrix::translate(centre.x, centre.y) * canvas::Matrix::rotate_deg(layout.angle));
      canvas::Paint through = paint;
      through.shader = std::move(*shader);
      canvas.draw_path(band, through);
    };
    // A line no wider than a few regions is drawn once as a picture and repeated. A wider one (a unit
    // wider than the region, from a large gap), or one whose picture would outgrow a few regions (wide
    // margins for a stroke or shadow), is drawn per line, only the window the region shows.
    const double pad = layout.font.size();
    const auto [pw, ph] = painter.picture_size({-line_width * 0.5, line_width * 0.5});
    const double region_area = std::fabs(static_cast<double>(region.width()) * region.height());
    if (line_width <= 4 * along + 4 * pad && pw * ph <= 4 * region_area + kMinPictureBudget) {
      auto& kept = layout.line_picture;
      if (!kept || kept->width != line_width || kept->reach != reach) {
        auto image = painter.render({-line_width * 0.5, line_width * 0.5});
        if (!image) return std::unexpected(image.error());
        kept = WallOfTextLayout::LinePicture{line_width, reach, std::move(*image)};
      }
      for (const WallLine& line : lines) draw(kept->image, line.centre);
    } else {
      for (const WallLine& line : lines) {
        // Line-local positions relative to the line's centre that the region can show, drawn straight
        // onto the canvas: a picture per line would be made and dropped as many times as there are lines.
        const double from = -along * 0.5 - line.along;
        const double to = along * 0.5 - line.along;
        canvas.save();
        canvas.translate(line.window_centre.x, line.window_centre.y);
        canvas.rotate(layout.angle);
        painter.draw_window(canvas, {from, to}, 0, layout.line_height * 0.25f);
        canvas.restore();
      }
    }
  }

  return {};
}

// An automatic colour: the frame shown through the letters drawn.
Result<void, GeneralError> show_frame_through(const WallOfTextLayout& layout, canvas::Canvas& canvas,
                                              const canvas::Image& effect_image, const canvas::Rect& region) {
  if (std::holds_alternative<config::AutomaticColor>(layout.color)) {
    auto shader = canvas::Shader::image(effect_image, canvas::TileMode::Clamp, canvas::TileMode::Clamp,
                                        canvas::FilterMode::Nearest);
    if (!shader) return std::unexpected(shader.error().context("Failed to create image shader"));
    canvas::Paint paint;
    paint.blend_mode = canvas::BlendMode::SrcIn;
    paint.shader = std::move(*shader);
    canvas.draw_rect(region, paint);
  }
  return {};
}

// Steps 1 to 7 of drawing the lines, inside whatever layer or clip the caller opened.
Result<void, GeneralError> draw_lines(const WallOfTextLayout& layout, canvas::Canvas& canvas,
                                      const canvas::Image& effect_image, const canvas::Rect& region) {
  TESSALY_TRY(draw_line_pictures(layout, canvas, region));
  return show_frame_through(layout, canvas, effect_image, region);
}

// The lines over the whole surface as draw_line_pictures draws them there: from `kept` when they were drawn
// from the same, else drawn on a surface of the canvas's size and kept.
Result<const canvas::Image*, GeneralError> kept_lines(const WallOfTextLayout& layout, const canvas::Canvas& canvas,
                                                      const canvas::Rect& region, std::optional<KeptWallLines>& kept) {
  KeptWallLines::DrawnFrom now{.words = layout.words,
                               .typeface = layout.font.typeface(),
                               .font_size = layout.font.size(),
                               .angle = layout.angle,
                               .unit_width = layout.unit_width,
                               .line_height = layout.line_height,
                               .stagger = layout.stagger,
                               .gap = layout.gap,
                               .region = region,
                               .width = canvas.width(),
                               .height = canvas.height(),
                               .color = layout.color,
                               .stroke_size = layout.stroke_size,
                               .stroke_color = layout.stroke_color,
                               .shadow = layout.shadow};
  if (!kept || kept->from != now) {
    kept.reset();
    auto surface = canvas::Surface::make(canvas.width(), canvas.height());
    if (!surface) return std::unexpected(GeneralError("Failed to create line surface"));
    TESSALY_TRY(draw_line_pictures(layout, surface->canvas(), region));
    kept = KeptWallLines{std::move(now), surface->snapshot(), std::nullopt};
  }
  return &kept->lines;
}

// The frame shown through the kept lines: each row what drawing the frame (its edges clamped) into the
// lines with SrcIn gives, by the same row blend, so the very pixels of the lines in a layer of their own
// with the frame drawn into them. Shaded in the rows of a draw, with no copy of the lines made first.
class FrameThroughLines final : public canvas::ShaderKernel {
 public:
  FrameThroughLines(canvas::Image frame, canvas::Image lines) : frame_(std::move(frame)), lines_(std::move(lines)) {}

  void shade(const canvas::Matrix& to_local, const canvas::IRect& region, canvas::Pixel* out,
             std::size_t stride) const override {
    const std::int32_t w = lines_.width(), h = lines_.height();
    // The frame and the lines pixel for pixel, shifted by whole pixels: row by row.
    const bool aligned = frame_.width() == w && frame_.height() == h && to_local.is_translate() &&
                         std::floor(to_local.tx) == to_local.tx && std::floor(to_local.ty) == to_local.ty &&
                         std::fabs(to_local.tx) < 1e9f && std::fabs(to_local.ty) < 1e9f;
    std::vector<canvas::Pixel> frame_row, lines_row;
    for (std::int32_t y = region.top; y < region.bottom; ++y, out += stride) {
      canvas::Pixel* row = out - region.left;
      if (aligned) {
        // Clear outside the lines.
        const auto dx = static_cast<std::int64_t>(to_local.tx), sy = y + static_cast<std::int64_t>(to_local.ty);
        const std::int64_t from = std::clamp<std::int64_t>(-dx, region.left, region.right);
        const std::int64_t to = sy < 0 || sy >= h ? from : std::clamp<std::int64_t>(w - dx, from, region.right);
        std::fill(row + region.left, row + from, canvas::Pixel{0});
        if (from < to) {
          const auto at = static_cast<std::size_t>(from + dx);
          through(row_of(frame_, sy) + at, row_of(lines_, sy) + at, row + from, static_cast<std::size_t>(to - from));
        }
        std::fill(row + to, row + region.right, canvas::Pixel{0});
        continue;
      }
      // Otherwise each pixel sampled at its centre, nearest: the lines clear outside, the frame clamped.
      const auto n = static_cast<std::size_t>(region.width());
      frame_row.assign(n, 0);
      lines_row.assign(n, 0);
      for (std::int32_t x = region.left; x < region.right; ++x) {
        const canvas::Point p = to_local.map({static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f});
        const float fx = std::floor(p.x), fy = std::floor(p.y);
        if (!(fx >= 0 && fy >= 0 && fx < static_cast<float>(w) && fy < static_cast<float>(h))) continue;
        const auto i = static_cast<std::size_t>(x - region.left);
        const auto lx = static_cast<std::int32_t>(fx), ly = static_cast<std::int32_t>(fy);
        lines_row[i] = lines_.pixel(lx, ly);
        if (!frame_.is_empty())
          frame_row[i] = frame_.pixel(std::min(lx, frame_.width() - 1), std::min(ly, frame_.height() - 1));
      }
      through(frame_row.data(), lines_row.data(), out, n);
    }
  }

 private:
  static void through(const canvas::Pixel* frame, const canvas::Pixel* lines, canvas::Pixel* out, std::size_t n) {
    canvas::BlendRowArgs args;
    args.src = frame;
    args.dst = lines;
    args.out = out;
    args.n = n;
    canvas::blend_row(canvas::BlendMode::SrcIn, args);
  }

  static const canvas::Pixel* row_of(const canvas::Image& image, std::int64_t y) {
    return image.pixels().data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width());
  }

  canvas::Image frame_;
  canvas::Image lines_;
};

// `frame` shown through `lines` drawn over `region` with `mode`, shaded and blended a band of rows at a time,
// the bands at once.
void draw_frame_through(canvas::Canvas& canvas, const canvas::Image& frame, const canvas::Image& lines,
                        const canvas::Rect& region, canvas::BlendMode mode) {
  canvas::Paint through;
  through.blend_mode = mode;
  through.shader = canvas::Shader::kernel(std::make_shared<FrameThroughLines>(frame, lines));
  canvas.draw_in_bands([&](canvas::Canvas& band, std::int32_t, std::int32_t) { band.draw_rect(region, through); });
}

// The kept lines over the whole surface in one pass, with no layer to clear, fill and lay down: a solid
// colour's as they are, an automatic colour's with the frame shown through them as the lines in a layer of
// their own would show it.
Result<void, GeneralError> draw_kept_lines_over(const WallOfTextLayout& layout, canvas::Canvas& canvas,
                                                const canvas::Image& effect_image, const canvas::Rect& region,
                                                std::optional<KeptWallLines>& kept) {
  auto lines = kept_lines(layout, canvas, region, kept);
  if (!lines) return std::unexpected(lines.error());
  if (std::holds_alternative<config::AutomaticColor>(layout.color)) {
    draw_frame_through(canvas, effect_image, **lines, region, canvas::BlendMode::SrcOver);
  } else {
    canvas.draw_image(**lines, 0, 0);
  }
  return {};
}

// The lines through an area (feathered when `feathering` is above 0), on a canvas in device space: the
// lines lie on one lattice whatever region asks for them, so the whole surface's (kept) stand for the
// region's, and the area's coverage picks its part, in one draw with no layer. A solid colour's lines are
// drawn as they are kept; for an automatic colour the frame shown through them is made once for all of a
// frame's areas.
Result<void, GeneralError> draw_kept_lines_through(const WallOfTextLayout& layout, const canvas::Path& path,
                                                   canvas::Canvas& canvas, const canvas::Image& effect_image,
                                                   float feathering, std::optional<KeptWallLines>& kept) {
  const canvas::Rect whole =
      canvas::Rect::from_wh(static_cast<float>(canvas.width()), static_cast<float>(canvas.height()));
  auto lines = kept_lines(layout, canvas, whole, kept);
  if (!lines) return std::unexpected(lines.error());
  const bool automatic = std::holds_alternative<config::AutomaticColor>(layout.color);
  if (automatic && (!kept->shown || !kept->shown->frame.same_pixels(effect_image))) {
    // Shaded straight into the buffer the last frame's gave back, every pixel of it, in bands at once.
    kept->shown.reset();
    std::vector<canvas::Pixel> pixels = canvas::Scratch<canvas::Pixel>::take_for_overwrite((*lines)->pixels().size());
    {
      auto surface = canvas::Surface::wrap(pixels.data(), canvas.width(), canvas.height(),
                                           static_cast<std::size_t>(canvas.width()));
      if (!surface) return std::unexpected(GeneralError("Failed to create line surface"));
      draw_frame_through(surface->canvas(), effect_image, **lines, whole, canvas::BlendMode::Src);
      surface->flush();
    }
    kept->shown = KeptWallLines::Shown{effect_image,
                                       canvas::Image::from_pixels(canvas.width(), canvas.height(), std::move(pixels),
                                                                  canvas::Scratch<canvas::Pixel>::give)};
  }
  auto shader = canvas::Shader::image(automatic ? kept->shown->lines : **lines, canvas::TileMode::Decal,
                                      canvas::TileMode::Decal, canvas::FilterMode::Nearest);
  if (!shader) return std::unexpected(shader.error().context("Failed to create image shader"));
  canvas::Paint through;
  through.anti_alias = true;
  through.shader = std::move(*shader);
  if (feathering > 0) through.mask_filter = canvas::MaskFilter::blur(feathering);
  canvas.draw_path(path, through);
  return {};
}

}  // namespace

std::optional<WallOfTextLayout> prepare_wall_of_text(core::Rng& rng, const canvas::FontRegistry& fonts,
                                                     const config::CensorWallOfTextConfig& config,
                                                     SelectionState& state, float avg, float scale) {
  if (config.word_pool.empty()) return std::nullopt;
  if (!state.wall_angle_chosen) {
    float a = rng.next_f32() < 0.5f ? -config.angle : config.angle;
    if (a < 0) a += 360;
    state.wall_angle = a;
    state.wall_angle_chosen = true;
  }
  // Letters taller than the frame's mean side show no more of the wall than that size does.
  const float g = std::fmin(std::ceil(avg / 100.0f * config.size), avg);
  const canvas::TypefacePtr typeface = canvas::typeface_for_family(
      fonts, config.font_family_name, font_style_for(config.font_weight, config.font_slant));
  canvas::Font font(typeface, std::fmax(g, 5.0f));
  // Below one pixel the lines would be countless; a line height that is no number counts as 1 too. Above
  // the frame's two sides an area holds one line at most, and the lines' places would leave the range
  // drawing can reach.
  const float line_height = std::fmin(std::fmax(std::ceil(g * config.line_height), 1.0f), 2 * avg);
  if (!state.wall_text) state.wall_text = bounded_words(choose_words(rng, config));

  const float space = font.measure_text(" ").advance;
  std::vector<float> advances;
  std::vector<std::vector<std::pair<std::size_t, float>>> marks;
  double unit = 0;
  for (const std::string& word : *state.wall_text) {
    advances.push_back(font.measure_text(word).advance);
    unit += advances.back() + static_cast<double>(config.gap) * space;
    marks.push_back(advances.back() > 4 * avg ? character_marks(font, word) : decltype(marks)::value_type{});
  }

  const auto* solid = std::get_if<config::Color>(&config.color);
  // A stroke or shadow reaching past the next line covers the area already; a wider one would only make
  // each letter's outline cost as much as the area.
  const float reach = line_height + font.size();
  std::optional<config::CensorShadowConfig> shadow = letter_shadow(config.color, config.shadow, scale);
  if (shadow) {
    shadow->size = std::clamp(shadow->size, 0.0f, reach);
    shadow->blur = std::clamp(shadow->blur, 0.0f, reach);
    // A shadow cast farther than the frame's two sides falls outside every area.
    shadow->offset_x = std::clamp(shadow->offset_x, -2 * avg, 2 * avg);
    shadow->offset_y = std::clamp(shadow->offset_y, -2 * avg, 2 * avg);
  }
  return WallOfTextLayout{
      .words = *state.wall_text,
      .word_advances = std::move(advances),
      .word_marks = std::move(marks),
      .space_advance = space,
      .gap = static_cast<double>(config.gap),
      .color = config.color,
      .shadow = std::move(shadow),
      .font = std::move(font),
      .angle = state.wall_angle,
      .unit_width = static_cast<float>(unit),
      .line_height = line_height,
      .stagger = static_cast<float>(config.line_stagger) * space,
      .stroke_size = solid ? std::clamp(config.stroke_size * scale, 0.0f, reach) : 0,
      .stroke_color = config.stroke_color,
      .line_picture = std::nullopt,
  };
}

namespace {
// How far from a region's centre a line can still cross an X11 screen, whose coordinates are 16-bit.
constexpr double kFarthestReach = 32768;
}  // namespace

std::vector<WallLine> wall_of_text_lines(const WallOfTextLayout& layout, const canvas::Rect& region) {
  const float l_unit = layout.unit_width;
  const float n = layout.line_height;
  if (!(l_unit >= kMinUnitWidth) || !std::isfinite(l_unit) || !(n >= 1)) return {};
  const float theta = layout.angle * 3.1415927f / 180.0f;
  const float abs_s = std::fabs(std::sin(theta));
  const float abs_c = std::fabs(std::cos(theta));
  const float rows = std::ceil((abs_s * region.width() + region.height() * abs_c) / n);
  if (!std::isfinite(rows) || rows < 0) return {};

  const float sin = std::sin(layout.angle * 0.017453292f);
  const float cos = std::cos(layout.angle * 0.017453292f);
  const float cx = region.right * 0.5f + region.left * 0.5f;
  const float cy = region.bottom * 0.5f + region.top * 0.5f;
  const float q = cy * cos - sin * cx;
  const float r = std::floor(q / n);
  const float sm = positive_fmod(std::fmod(sin * cy + cos * cx, l_unit), l_unit);
  const float qm = positive_fmod(q, n);
  // Lines beyond that reach never show; bounding them also keeps the count a number for a region of any
  // finite size.
  const auto k = static_cast<std::int64_t>(
      std::min((static_cast<double>(rows) + 1) / 2, std::ceil(kFarthestReach / static_cast<double>(n)) + 1));
  std::vector<WallLine> lines;
  lines.reserve(static_cast<std::size_t>(2 * k + 1));
  for (std::int64_t v = -k; v <= k; ++v) {
    const float y = positive_fmod((r + static_cast<float>(v)) * layout.stagger - sm, l_unit);
    const float dy = n * 0.5f + (static_cast<float>(v) * n - qm);
    const float dx = y - l_unit * 0.5f;
    lines.push_back({{dx * cos - dy * sin + cx, dy * cos + dx * sin + cy}, dx, {cx - dy * sin, cy + dy * cos}});
  }
  return lines;
}

Result<void, GeneralError> paint_wall_of_text(const WallOfTextLayout& layout, const canvas::Path* path,
                                              canvas::Canvas& canvas, const canvas::Image& effect_image,
                                              const canvas::Rect& region, float feathering,
                                              std::optional<KeptWallLines>* kept) {
  const bool automatic = std::holds_alternative<config::AutomaticColor>(layout.color);
  const std::int32_t depth = canvas.save_count();
  if (path && kept && canvas.total_matrix() == canvas::Matrix::identity()) {
    return draw_kept_lines_through(layout, *path, canvas, effect_image, feathering, *kept);
  }
  if (path && feathering > 0) {
    // The layer's coverage is the feathered area, so the wall fades out with the area's edge.
    canvas.save_layer();
    canvas::Paint coverage;
    coverage.anti_alias = true;
    coverage.blend_mode = canvas::BlendMode::Src;
    coverage.mask_filter = canvas::MaskFilter::blur(feathering);
    canvas.draw_path(*path, coverage);
    canvas::Paint src_in;
    src_in.blend_mode = canvas::BlendMode::SrcIn;
    canvas.save_layer(std::nullopt, &src_in);
  } else if (path) {
    if (automatic) {
      canvas.save_layer(region);
    } else {
      canvas.save();
    }
    canvas.clip_path(*path, canvas::ClipOp::Intersect, true);
  } else {
    // Over the whole surface with nothing turned or clipped (a clip of whole pixels, the surface's), the
    // lines are the same from frame to frame.
    const canvas::Rect whole =
        canvas::Rect::from_wh(static_cast<float>(canvas.width()), static_cast<float>(canvas.height()));
    const auto clip = canvas.device_clip_bounds();
    if (kept && region == whole && canvas.total_matrix() == canvas::Matrix::identity() &&
        canvas.fast_path_open(canvas::Canvas::FastPathTarget::CurrentTarget) && clip &&
        *clip == canvas::IRect{0, 0, canvas.width(), canvas.height()}) {
      return draw_kept_lines_over(layout, canvas, effect_image, region, *kept);
    }
    if (automatic) canvas.save_layer(region);
  }
  auto drawn = draw_lines(layout, canvas, effect_image, region);
  canvas.restore_to_count(depth);
  return drawn;
}

}  // namespace tessaly::censoring
