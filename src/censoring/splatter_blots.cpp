// The making of the splatter's blots, compiled once per instruction set: a long serial run of scalar
// floor, round and compare steps that an instruction set with rounding instructions does in one each.
// Every set gives the same blots (no multiply-adds fused, see CMakeLists.txt).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "censoring/splatter_blots.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <hwy/highway.h>

#include "canvas/band_runner.hpp"
#include "canvas/scratch.hpp"
#include "censoring/random_picks.hpp"
#include "censoring/splatter.hpp"
#include "core/log.hpp"

#ifndef TESSALY_CENSORING_SPLATTER_BLOTS_ONCE
#define TESSALY_CENSORING_SPLATTER_BLOTS_ONCE
namespace tessaly::censoring::detail {

inline constexpr std::string_view kLogTarget = "tessaly_lib::censoring::splatter";

// cos and sin of the whole numbers the rings take as angles (whole degrees drawn, then summed down the
// levels, but passed as radians), worked out once: the very values std::cos and std::sin give them.
class RingAngles {
 public:
  RingAngles() {
    for (std::int32_t i = -kLimit; i < kLimit; ++i) {
      cos_[static_cast<std::size_t>(i + kLimit)] = std::cos(static_cast<float>(i));
      sin_[static_cast<std::size_t>(i + kLimit)] = std::sin(static_cast<float>(i));
    }
  }
  // The offset of a point `k` away at `angle`. Inlined into each instruction set's blot maker, whose
  // innermost loop calls it for every ring blot.
  [[gnu::always_inline]] std::pair<float, float> offset(float angle, float k) const {
    if (std::floor(angle) == angle && std::fabs(angle) < kLimit) {
      const auto at = static_cast<std::size_t>(static_cast<std::int32_t>(angle) + kLimit);
      return {cos_[at] * k, sin_[at] * k};
    }
    return {std::cos(angle) * k, std::sin(angle) * k};
  }

 private:
  static constexpr std::int32_t kLimit = 4096;
  std::array<float, 2 * kLimit> cos_{};
  std::array<float, 2 * kLimit> sin_{};
};

inline const RingAngles& ring_angles() {
  static const RingAngles table;
  return table;
}

// The lists a blot maker fills are lent from the thread's scratch buffers, kept between areas and frames;
// one grown beyond kKeptMade entries is let go after use. The blots are made here rather than in the
// caller's list, which the drawing threads read: every line written there had first to be taken back from
// their caches, a quarter of the splatter's time.
inline constexpr std::size_t kKeptMade = 1 << 20;

// The frame's pixel a blot at (x, y) takes its colour from (before the bounds of the pixels held).
inline std::pair<std::size_t, std::size_t> frame_position(const SplatterFrame& frame, float x, float y) {
  // The frame's sides are whole and not negative.
  const float last_x = frame.width - 1 > 0 ? frame.width - 1 : 0.0f;
  const float last_y = frame.height - 1 > 0 ? frame.height - 1 : 0.0f;
  return {static_cast<std::size_t>(std::clamp(std::round(x), 0.0f, last_x)),
          static_cast<std::size_t>(std::clamp(std::round(y), 0.0f, last_y))};
}

// Asks for the frame's pixel under a blot at (x, y) ahead of its read.
inline void read_ahead(const SplatterFrame& frame, float x, float y) {
  if (!frame.image) return;
  const std::span<const canvas::Pixel> pixels = frame.image->pixels();
  const auto [px, py] = frame_position(frame, x, y);
  const std::size_t at = py * static_cast<std::size_t>(frame.image->width()) + px;
  if (at < pixels.size()) __builtin_prefetch(&pixels[at]);
}

// The colour the frame gives a blot at (x, y), with `alpha` (0 to 1).
inline canvas::Color4f frame_colour(const SplatterFrame& frame, float x, float y, float alpha) {
  const auto [px, py] = frame_position(frame, x, y);
  if (frame.image) {
    const canvas::Image& image = *frame.image;
    if (std::cmp_greater_equal(px, image.width()) || std::cmp_greater_equal(py, image.height()))
      return {0, 0, 0, alpha};
    const canvas::Pixel p = image.pixel(static_cast<std::int32_t>(px), static_cast<std::int32_t>(py));
    return {canvas::pixel_r(p) / 255.0f, canvas::pixel_g(p) / 255.0f, canvas::pixel_b(p) / 255.0f, alpha};
  }
  const std::size_t at = (py * static_cast<std::size_t>(frame.width) + px) * 4;
  // A buffer shorter than the frame reads as black.
  if (at + 3 >= frame.rgba.size()) return {0, 0, 0, alpha};
  return {frame.rgba[at] / 255.0f, frame.rgba[at + 1] / 255.0f, frame.rgba[at + 2] / 255.0f, alpha};
}

// Read ahead by this many blots: a read each wait on its own would hold the thread.
inline constexpr std::size_t kReadAhead = 24;

// The main blots an area asks for, before any bound (0 for sides that are no number).
inline double wanted_main_blots(const canvas::Rect& target, const config::SplatterCensorEffectConfig& config) {
  const double wanted = std::ceil(static_cast<double>(config.amount) *
                                  std::sqrt(static_cast<double>(target.width()) * target.height()) / 10);
  return std::isnan(wanted) ? 0 : std::min(wanted, static_cast<double>(INT32_MAX));
}

}  // namespace tessaly::censoring::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::HWY_NAMESPACE {
namespace {

using detail::kKeptMade;
using detail::kLogTarget;
using detail::ring_angles;
using detail::RingAngles;

// std::round (halves away from zero) without the library call: the part dropped by truncation is exact.
float round_away(float v) {
  const float t = std::trunc(v);
  return std::fabs(v - t) >= 0.5f ? t + std::copysign(1.0f, v) : t;
}

// `Random`: the generator's own type, so that a final one's draws are inlined into the chain.
template <class Random>
class BlotMaker {
 public:
  BlotMaker(Random& rng, const SplatterFrame& frame, bool use_pool, const config::SplatterCensorEffectConfig& config,
            canvas::Color4f plain, std::size_t max_tries, FrameColours frame_colours)
      : rng_(rng),
        frame_(frame),
        frame_colours_(frame_colours),
        use_pool_(use_pool),
        config_(config),
        plain_(plain),
        max_tries_(std::min(max_tries, kMaxSplatterTries)) {
    blots_lent_.keep_at_most(kKeptMade);
    entries_lent_.keep_at_most(kKeptMade);
    weights_.reserve(config.color_pool.size());
    for (const auto& e : config.color_pool) weights_.push_back(e.weight);
    weight_total_ = weight_total(weights_);
  }
  BlotMaker(const BlotMaker&) = delete;
  BlotMaker& operator=(const BlotMaker&) = delete;

  // Gives the blots made their colours and appends them to `out`: the pool's, and (unless left for later)
  // the frame's, read on the pool (`read_frame_colours`) apart from the placing's one chain of draws.
  void hand_over(std::vector<Blot>& out) {
    for (std::size_t i = 0; i < blots_.size(); ++i) {
      const std::uint32_t e = entries_[i];
      blots_[i].color = color(e == kNoEntry ? std::nullopt : std::optional<std::size_t>(e));
    }
    if (frame_colours_ == FrameColours::Now) read_frame_colours(frame_, blots_);
    out.insert(out.end(), blots_.begin(), blots_.end());
  }

  void main_blots(const canvas::Rect& target) {
    const auto entry = pick_entry();
    if (use_pool_ && !entry) return;
    const float w = target.width();
    const float h = target.height();
    const double wanted = detail::wanted_main_blots(target, config_);
    double n = wanted;
    if (n > static_cast<double>(kMaxSplatterBlots)) {
      n = static_cast<double>(kMaxSplatterBlots);
      note_capped();
    }
    const float divisor = 8.0f / config_.scale;
    for (double i = 0; i < n; ++i) {
      if (!take_try()) return;
      const float y = sample(h) + target.top;
      const float x = sample(w) + target.left;
      const float radius = std::floor(draw() * ((w + h) / divisor - 1)) + 1;
      if (!add(x, y, radius, entry)) continue;
      if (config_.recursions == 0) continue;
      // The rings leave a try for each main blot still to come: cut short, the rings of the first blots
      // would leave the rest of the area without a blot.
      const auto to_come = static_cast<std::size_t>(n - i - 1);
      ring_tries_end_ = max_tries_ > to_come ? max_tries_ - to_come : 0;
      sub_blots(x, y, radius, divisor, false, 0, config_.recursions);
    }
  }

 private:
  // A position along a side: the floored mean of `centering` uniform draws (one when not above 1).
  float sample(float side) {
    const std::int32_t c = std::clamp(config_.centering, 1, kMaxSplatterCentering);
    double sum = std::floor(draw() * side);
    for (std::int32_t k = 1; k < c; ++k) sum += std::floor(draw() * side);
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
      if (!take_try(ring_tries_end_)) return;
      const float k = std::floor(draw() * g * 0.8f + g);
      float angle = 0;
      if (!deeper) {
        angle = std::floor(draw() * 360);
      } else {
        // A draw rounds to 1 from one half up.
        const float s = draw() >= 0.5f ? 1.0f : -1.0f;
        angle = parent_angle + s * std::floor(draw() * 90);
      }
      // Most tries of a ring around a small blot stop here: placed only once past it.
      const float m = (1.5f * g - 0.5f * k) * config_.sub_scale;
      if (!(m > 2)) continue;
      // The angle goes to cos and sin as radians, unconverted, as the blots have always been placed.
      const auto [ox, oy] = angles_.offset(angle, k);
      const float x = px + ox;
      const float y = py + oy;
      const float radius = std::floor(draw() * (2 * m / divisor - 1)) + 1;
      if (!add(x, y, radius, entry)) continue;
      if (levels > 1) sub_blots(x, y, radius, divisor, true, angle, levels - 1);
    }
  }

  // Adds the blot unless it lies wholly outside the frame (then it has no rings either). A frame of no
  // size (no pixels to sample) hides nothing.
  bool add(float x, float y, float radius, const std::optional<std::size_t>& entry) {
    if (frame_.width > 0 && frame_.height > 0) {
      if (!(radius > 0)) return false;
      // Inside the frame the distance is 0 (most blots): nothing to work out.
      if (!(x >= 0 && x <= frame_.width && y >= 0 && y <= frame_.height)) {
        // One pixel more for the anti-aliased edge.
        const double dx = std::fmax(std::fmax(0.0 - x, static_cast<double>(x) - frame_.width), 0.0);
        const double dy = std::fmax(std::fmax(0.0 - y, static_cast<double>(y) - frame_.height), 0.0);
        if ((dx != 0 || dy != 0) && !(std::hypot(dx, dy) <= static_cast<double>(radius) + 1)) return false;
      }
      const double area = std::numbers::pi * static_cast<double>(radius) * radius;
      const double frame_area = static_cast<double>(frame_.width) * frame_.height;
      painted_area_ += area < frame_area ? area : frame_area;
    }
    blots_.push_back({x, y, radius, {}});
    entries_.push_back(entry ? static_cast<std::uint32_t>(*entry) : kNoEntry);
    return true;
  }

  std::optional<std::size_t> pick_entry() {
    if (!use_pool_) return std::nullopt;
    return pick_weighted_index(rng_, std::span<const float>(weights_), weight_total_);
  }

  // A blot's colour from its pool entry; one the frame gives is left unread, with its alpha.
  canvas::Color4f color(const std::optional<std::size_t>& entry) const {
    if (!entry) return plain_;
    const auto& c = config_.color_pool[*entry].color;
    if (const auto* solid = std::get_if<config::Color>(&c)) return canvas::Color4f::from_argb(solid->argb);
    return {kUnreadRed, 0, 0,
            std::clamp(round_away(std::get<config::AutomaticColor>(c).alpha * 255), 0.0f, 255.0f) / 255};
  }

  // The generator's next_f32, called on its own type.
  float draw() { return core::Rng::unit_f32(rng_.next_u32()); }

  // Whether another blot may be tried in this area, its tries so far below `end`.
  bool take_try() { return take_try(max_tries_); }
  bool take_try(std::size_t end) {
    if (tries_ < end) {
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
    // One warning per configuration, recorded where the frame says: the paint thread meets the same one
    // every frame.
    if (frame_.warned) {
      std::unique_lock<std::mutex> lock;
      if (frame_.warned_lock) lock = std::unique_lock(*frame_.warned_lock);
      if (frame_.warned->splatter_cut == config_) return;
      frame_.warned->splatter_cut = config_;
    }
    TESSALY_WARN(
        "A splatter wants more than {} blots in a ring or in one area, {} tries, or rings painting more than {} "
        "times the frame (amount {}, sub-amount {}, recursions {}, scale {}, sub-scale {}); the rest is not drawn",
        kMaxSplatterBlots, max_tries_, kMaxSplatterFrames, config_.amount, config_.sub_amount, config_.recursions,
        config_.scale, config_.sub_scale);
  }

  canvas::ScratchBuffer<Blot> blots_lent_;
  std::vector<Blot>& blots_ = blots_lent_.vector();
  const RingAngles& angles_ = ring_angles();
  Random& rng_;
  const SplatterFrame& frame_;
  FrameColours frame_colours_;
  bool use_pool_;
  const config::SplatterCensorEffectConfig& config_;
  canvas::Color4f plain_;
  std::vector<float> weights_;
  double weight_total_ = 0;
  // The pool entry of each blot made (kNoEntry: none), its colour read once all are placed.
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;
  canvas::ScratchBuffer<std::uint32_t> entries_lent_;
  std::vector<std::uint32_t>& entries_ = entries_lent_.vector();
  std::size_t tries_ = 0;
  // The area's tries, and where the rings of the current main blot stop trying.
  std::size_t max_tries_;
  std::size_t ring_tries_end_ = max_tries_;
  bool capped_ = false;
  // The area the blots so far paint within the frame, each at most the frame's.
  double painted_area_ = 0;
  double max_painted_area_ = kMaxSplatterFrames * static_cast<double>(frame_.width) * frame_.height;
};

template <class Random>
void append_blots(std::vector<Blot>& out, Random& rng, const SplatterFrame& frame, bool use_pool,
                  const canvas::Rect& target, const config::SplatterCensorEffectConfig& config,
                  canvas::Color4f plain_color, std::size_t max_tries, FrameColours frame_colours) {
  BlotMaker<Random> maker(rng, frame, use_pool, config, plain_color, max_tries, frame_colours);
  maker.main_blots(target);
  maker.hand_over(out);
}

}  // namespace

void AppendBlots(std::vector<Blot>& out, core::Rng& rng, const SplatterFrame& frame, bool use_pool,
                 const canvas::Rect& target, const config::SplatterCensorEffectConfig& config,
                 canvas::Color4f plain_color, std::size_t max_tries, FrameColours frame_colours) {
  if (auto* seeded = dynamic_cast<core::SeededRng*>(&rng))
    return append_blots(out, *seeded, frame, use_pool, target, config, plain_color, max_tries, frame_colours);
  if (auto* real = dynamic_cast<core::RealRng*>(&rng))
    return append_blots(out, *real, frame, use_pool, target, config, plain_color, max_tries, frame_colours);
  append_blots(out, rng, frame, use_pool, target, config, plain_color, max_tries, frame_colours);
}

}  // namespace tessaly::censoring::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::censoring {

HWY_EXPORT(AppendBlots);

std::vector<Blot> splatter_blots(core::Rng& rng, const SplatterFrame& frame, bool use_pool, const canvas::Rect& target,
                                 const config::SplatterCensorEffectConfig& config, canvas::Color4f plain_color,
                                 std::size_t max_tries) {
  std::vector<Blot> blots;
  append_splatter_blots(blots, rng, frame, use_pool, target, config, plain_color, max_tries);
  return blots;
}

void append_splatter_blots(std::vector<Blot>& out, core::Rng& rng, const SplatterFrame& frame, bool use_pool,
                           const canvas::Rect& target, const config::SplatterCensorEffectConfig& config,
                           canvas::Color4f plain_color, std::size_t max_tries, FrameColours frame_colours) {
  HWY_DYNAMIC_DISPATCH(AppendBlots)(out, rng, frame, use_pool, target, config, plain_color, max_tries, frame_colours);
}

void read_frame_colours(const SplatterFrame& frame, std::span<Blot> blots) {
  using detail::kReadAhead;
  const auto read = [&](std::size_t first, std::size_t last) {
    const auto ahead = [&](std::size_t i) {
      if (blots[i].color.r == kUnreadRed) detail::read_ahead(frame, blots[i].x, blots[i].y);
    };
    for (std::size_t i = first; i < std::min(first + kReadAhead, last); ++i) ahead(i);
    for (std::size_t i = first; i < last; ++i) {
      if (i + kReadAhead < last) ahead(i + kReadAhead);
      Blot& b = blots[i];
      if (b.color.r == kUnreadRed) b.color = detail::frame_colour(frame, b.x, b.y, b.color.a);
    }
  };
  canvas::run_in_bands(0, static_cast<std::int32_t>(blots.size()),
                       {.per_row = canvas::kShadePixel, .per_band = 0, .rows_together = 1},
                       [&](std::int32_t first, std::int32_t last) {
                         read(static_cast<std::size_t>(first), static_cast<std::size_t>(last));
                       });
}

std::vector<std::size_t> splatter_try_shares(std::span<const canvas::Rect> targets,
                                             const config::SplatterCensorEffectConfig& config) {
  // Each area's tries with no bound but its own: its main blots, and around each the rings of every level.
  const double ring = std::min(static_cast<double>(config.sub_amount), static_cast<double>(kMaxSplatterBlots));
  double per_main = 1;
  if (ring == 1) {
    per_main += config.recursions;
  } else {
    double level = 1;
    for (std::uint32_t l = 0; l < config.recursions && ring > 1 && per_main < kMaxSplatterTries; ++l) {
      level *= ring;
      per_main += level;
    }
  }
  std::vector<double> mains(targets.size()), wanted(targets.size());
  std::vector<std::size_t> shares(targets.size(), kMaxSplatterTries);
  double total = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    mains[i] = std::min(detail::wanted_main_blots(targets[i], config), static_cast<double>(kMaxSplatterBlots));
    wanted[i] = std::min(mains[i] * per_main, static_cast<double>(kMaxSplatterTries));
    total += wanted[i];
  }
  if (total <= static_cast<double>(kMaxSplatterFrameTries)) return shares;
  // Shared out from the areas that want least: each takes what it wants up to an even share of what is
  // left, and never fewer tries than its main blots.
  std::vector<std::size_t> order(targets.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
  double left = kMaxSplatterFrameTries;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t i = order[k];
    const double share =
        std::max(std::min(wanted[i], std::floor(left / static_cast<double>(order.size() - k))), mains[i]);
    shares[i] = static_cast<std::size_t>(share);
    left = std::max(left - share, 0.0);
  }
  return shares;
}

}  // namespace tessaly::censoring
#endif  // HWY_ONCE
