#include "censoring/splatter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "censoring/random_picks.hpp"
#include "core/log.hpp"

namespace tessaly::censoring {
namespace {

inline constexpr std::string_view kLogTarget = "tessaly_lib::censoring::splatter";

class BlotMaker {
 public:
  BlotMaker(core::Rng& rng, const SplatterFrame& frame, bool use_pool, const config::SplatterCensorEffectConfig& config,
            canvas::Color4f plain)
      : rng_(rng), frame_(frame), use_pool_(use_pool), config_(config), plain_(plain) {
    weights_.reserve(config.color_pool.size());
    for (const auto& e : config.color_pool) weights_.push_back(e.weight);
  }

  void main_blots(const canvas::Rect& target) {
    const auto entry = pick_entry();
    if (use_pool_ && !entry) return;
    const float w = target.width();
    const float h = target.height();
    const double wanted = std::ceil(static_cast<double>(config_.amount) * std::sqrt(static_cast<double>(w) * h) / 10);
    double n = std::isnan(wanted) ? 0 : std::min(wanted, static_cast<double>(INT32_MAX));
    if (n > static_cast<double>(kMaxSplatterBlots)) {
      n = static_cast<double>(kMaxSplatterBlots);
      note_capped();
    }
    const float divisor = 8.0f / config_.scale;
    for (double i = 0; i < n; ++i) {
      if (!take_try()) return;
      const float y = sample(h) + target.top;
      const float x = sample(w) + target.left;
      const float radius = std::floor(rng_.next_f32() * ((w + h) / divisor - 1)) + 1;
      if (!add(x, y, radius, entry)) continue;
      if (config_.recursions != 0) sub_blots(x, y, radius, divisor, false, 0, config_.recursions);
    }
  }

  std::vector<Blot> take() { return std::move(blots_); }

 private:
  // A position along a side: the floored mean of `centering` uniform draws (one when not above 1).
  float sample(float side) {
    const std::int32_t c = std::clamp(config_.centering, 1, kMaxSplatterCentering);
    double sum = std::floor(rng_.next_f32() * side);
    for (std::int32_t k = 1; k < c; ++k) sum += std::floor(rng_.next_f32() * side);
    return static_cast<float>(c > 1 ? std::floor(sum / c) : sum);
  }

  void sub_blots(float px, float py, float g, float divisor, bool deeper, float parent_angle, std::uint32_t levels) {
    const auto entry = pick_entry();
    if (use_pool_ && !entry) return;
    if (painted_area_ > max_painted_area_) {
      note_capped();
      return;
    }
    std::size_t amount = config_.sub_amount;
    if (amount > kMaxSplatterBlots) {
      amount = kMaxSplatterBlots;
      note_capped();
    }
    for (std::size_t i = 0; i < amount; ++i) {
      if (!take_try()) return;
      const float k = std::floor(rng_.next_f32() * g * 0.8f + g);
      float angle = 0;
      if (!deeper) {
        angle = std::floor(rng_.next_f32() * 360);
      } else {
        const float s = std::round(rng_.next_f32()) >= 1 ? 1.0f : -1.0f;
        angle = parent_angle + s * std::floor(rng_.next_f32() * 90);
      }
      // The angle goes to cos and sin as radians, unconverted, as the blots have always been placed.
      const float x = px + std::cos(angle) * k;
      const float y = py + std::sin(angle) * k;
      const float m = (1.5f * g - 0.5f * k) * config_.sub_scale;
      if (!(m > 2)) continue;
      const float radius = std::floor(rng_.next_f32() * (2 * m / divisor - 1)) + 1;
      if (!add(x, y, radius, entry)) continue;
      if (levels > 1) sub_blots(x, y, radius, divisor, true, angle, levels - 1);
    }
  }

  // Adds the blot unless it lies wholly outside the frame (then it has no rings either). A frame of no
  // size (no pixels to sample) hides nothing.
  bool add(float x, float y, float radius, const std::optional<std::size_t>& entry) {
    if (frame_.width > 0 && frame_.height > 0) {
      if (!(radius > 0)) return false;
      // One pixel more for the anti-aliased edge.
      const double dx = std::fmax(std::fmax(0.0 - x, static_cast<double>(x) - frame_.width), 0.0);
      const double dy = std::fmax(std::fmax(0.0 - y, static_cast<double>(y) - frame_.height), 0.0);
      if (!(std::hypot(dx, dy) <= static_cast<double>(radius) + 1)) return false;
      const double area = std::numbers::pi * static_cast<double>(radius) * radius;
      painted_area_ += std::fmin(area, static_cast<double>(frame_.width) * frame_.height);
    }
    blots_.push_back({x, y, radius, color(entry, x, y)});
    return true;
  }

  std::optional<std::size_t> pick_entry() {
    if (!use_pool_) return std::nullopt;
    return pick_weighted_index(rng_, weights_);
  }

  canvas::Color4f color(const std::optional<std::size_t>& entry, float x, float y) const {
    if (!entry) return plain_;
    const auto& c = config_.color_pool[*entry].color;
    if (const auto* solid = std::get_if<config::Color>(&c)) return canvas::Color4f::from_argb(solid->argb);
    const float alpha = std::clamp(std::round(std::get<config::AutomaticColor>(c).alpha * 255), 0.0f, 255.0f);
    const auto px = static_cast<std::size_t>(std::clamp(std::round(x), 0.0f, std::fmax(frame_.width - 1, 0.0f)));
    const auto py = static_cast<std::size_t>(std::clamp(std::round(y), 0.0f, std::fmax(frame_.height - 1, 0.0f)));
    const std::size_t at = (py * static_cast<std::size_t>(frame_.width) + px) * 4;
    // A buffer shorter than the frame reads as black.
    if (at + 3 >= frame_.rgba.size()) return {0, 0, 0, alpha / 255};
    return {frame_.rgba[at] / 255.0f, frame_.rgba[at + 1] / 255.0f, frame_.rgba[at + 2] / 255.0f, alpha / 255};
  }

  // Whether another blot may be tried in this area.
  bool take_try() {
    if (tries_ < kMaxSplatterTries) {
      ++tries_;
      return true;
    }
    note_capped();
    return false;
  }

  void note_capped() {
    if (capped_) return;
    capped_ = true;
    warn_once();
  }

  void warn_once() const {
    // One warning per configuration: the paint thread meets the same one every frame.
    thread_local std::optional<config::SplatterCensorEffectConfig> warned;
    if (warned && *warned == config_) return;
    warned = config_;
    TESSALY_WARN(
        "A splatter wants more than {} blots in a ring or in one area, {} tries, or rings painting more than {} "
        "times the frame (amount {}, sub-amount {}, recursions {}, scale {}, sub-scale {}); the rest is not drawn",
        kMaxSplatterBlots, kMaxSplatterTries, kMaxSplatterFrames, config_.amount, config_.sub_amount,
        config_.recursions, config_.scale, config_.sub_scale);
  }

  core::Rng& rng_;
  const SplatterFrame& frame_;
  bool use_pool_;
  const config::SplatterCensorEffectConfig& config_;
  canvas::Color4f plain_;
  std::vector<float> weights_;
  std::vector<Blot> blots_;
  std::size_t tries_ = 0;
  bool capped_ = false;
  // The area the blots so far paint within the frame, each at most the frame's.
  double painted_area_ = 0;
  double max_painted_area_ = kMaxSplatterFrames * static_cast<double>(frame_.width) * frame_.height;
};

}  // namespace

std::vector<Blot> splatter_blots(core::Rng& rng, const SplatterFrame& frame, bool use_pool, const canvas::Rect& target,
                                 const config::SplatterCensorEffectConfig& config, canvas::Color4f plain_color) {
  BlotMaker maker(rng, frame, use_pool, config, plain_color);
  maker.main_blots(target);
  return maker.take();
}

namespace {

// A radius at which the blot covers every pixel of the canvas: beyond its farthest corner by more than
// the anti-aliased edge and the curves' departure from a true circle (a few ten-thousandths of the radius).
double covering_radius(const Blot& b, float width, float height) {
  const double dx = std::fmax(std::fabs(b.x), std::fabs(static_cast<double>(b.x) - width));
  const double dy = std::fmax(std::fabs(b.y), std::fabs(static_cast<double>(b.y) - height));
  return std::hypot(dx, dy) * 1.001 + 4;
}

}  // namespace

void paint_splatter(core::Rng& rng, canvas::Canvas& canvas, canvas::Paint& paint, const SplatterFrame& frame,
                    bool use_pool, const canvas::Rect& target, const config::SplatterCensorEffectConfig& config) {
  const std::vector<Blot> blots = splatter_blots(rng, frame, use_pool, target, config, paint.color);
  const auto w = static_cast<float>(canvas.width()), h = static_cast<float>(canvas.height());
  // An opaque blot over the whole canvas hides, or with DstOut clears, whatever was drawn before it.
  const bool covering_hides = paint.blend_mode == canvas::BlendMode::SrcOver ||
                              paint.blend_mode == canvas::BlendMode::Src ||
                              paint.blend_mode == canvas::BlendMode::DstOut;
  std::size_t first = 0;
  for (std::size_t i = 0; covering_hides && i < blots.size(); ++i) {
    const Blot& b = blots[i];
    if (b.color.a >= 1 && static_cast<double>(b.radius) >= covering_radius(b, w, h)) first = i;
  }
  for (std::size_t i = first; i < blots.size(); ++i) {
    const Blot& b = blots[i];
    paint.color = b.color;
    // A larger radius draws the same pixels: kept within reach of the canvas.
    const double radius = std::fmin(static_cast<double>(b.radius), covering_radius(b, w, h));
    canvas.draw_circle(b.x, b.y, static_cast<float>(radius), paint);
  }
}

std::vector<std::uint8_t> splatter_frame_pixels(const canvas::Image& image) {
  std::vector<std::uint8_t> rgba(image.pixels().size() * 4);
  std::size_t at = 0;
  for (const canvas::Pixel p : image.pixels()) {
    rgba[at++] = canvas::pixel_r(p);
    rgba[at++] = canvas::pixel_g(p);
    rgba[at++] = canvas::pixel_b(p);
    rgba[at++] = canvas::pixel_a(p);
  }
  return rgba;
}

canvas::GeneralResult<void> paint_splatter_censor(core::Rng& rng, canvas::Canvas& canvas, const canvas::Image& image,
                                                  const std::vector<DetectionGroup>& areas, bool inverse,
                                                  const config::SplatterCensorEffectConfig& config,
                                                  const std::function<canvas::GeneralResult<void>()>& wall_of_text) {
  const std::vector<std::uint8_t> pixels = splatter_frame_pixels(image);
  const SplatterFrame frame{pixels, static_cast<float>(image.width()), static_cast<float>(image.height())};
  canvas::Paint paint;
  if (!inverse) {
    for (const DetectionGroup& area : areas) {
      paint.reset();
      paint.anti_alias = true;
      paint_splatter(rng, canvas, paint, frame, true, area.box, config);
    }
    return wall_of_text ? wall_of_text() : canvas::GeneralResult<void>{};
  }
  canvas.draw_color(canvas::Color4f::transparent(), canvas::BlendMode::Src);
  paint.anti_alias = true;
  paint_splatter(rng, canvas, paint, frame, true, {0, 0, frame.width, frame.height}, config);
  if (wall_of_text) {
    if (auto done = wall_of_text(); !done) return done;
  }
  paint.reset();
  paint.blend_mode = canvas::BlendMode::DstOut;
  paint.anti_alias = true;
  for (const DetectionGroup& area : areas) paint_splatter(rng, canvas, paint, frame, false, area.box, config);
  paint.reset();
  paint.blend_mode = canvas::BlendMode::DstOver;
  canvas.draw_image(image, 0, 0, canvas::FilterMode::Nearest, &paint);
  return {};
}

}  // namespace tessaly::censoring
