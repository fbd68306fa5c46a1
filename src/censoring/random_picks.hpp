#pragma once

// Random censor picks: the weighted choice of a concrete censor kind for a selection of the random
// kind and, in super-random mode, a whole configuration invented for it; with the small random
// operations the generators share. Every draw comes from the caller's generator.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "config/censor_records.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// A standard normal deviate (ziggurat method, 256 layers, right tail from 3.654152885361009).
double standard_normal(core::Rng& rng);

// A normal draw centred on `mean` with a sixth of the range as deviation, clamped to [min, max]. The
// bounds are constants of the callers; a range that is not finite or min > max is a programming error.
float value_in_range(core::Rng& rng, float min, float max, float mean);
// True with probability p.
bool chance(core::Rng& rng, float p);
// An index below n, each equally likely; n must be above 0.
std::size_t random_index(core::Rng& rng, std::size_t n);
config::Color random_opaque_color(core::Rng& rng);
config::SolidOrAutomaticColor random_fill(core::Rng& rng);
// Never a heart.
config::CensorAreaShape random_area_shape(core::Rng& rng);

// A weighted choice: nullopt for an empty list or weights that sum to 0 (or to no number). An entry
// of weight 0 is never chosen.
std::optional<std::size_t> pick_weighted_index(core::Rng& rng, std::span<const float> weights);

// The sum of the weights, added in list order as every weighted choice adds them. In double: weights
// near the largest float still have a sum, and each of them its share of it.
inline double weight_total(std::span<const float> weights) {
  double total = 0;
  for (const float w : weights) total += w;
  return total;
}

// The same choice with the sum worked out before, for callers that choose from one list many times;
// `Random` is any generator with next_u32 (a final one has its draws inlined).
template <class Random>
std::optional<std::size_t> pick_weighted_index(Random& rng, std::span<const float> weights, double total) {
  if (weights.empty() || total == 0) return std::nullopt;
  const double target = static_cast<double>(core::Rng::unit_f32(rng.next_u32())) * total;
  double running = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    // Strictly above, so an entry that adds nothing is never the one reached.
    if (running > target) return i;
  }
  return std::nullopt;
}

config::BarCensorConfig generate_bar_censor_config(core::Rng& rng);
config::PixelCensorConfig generate_pixel_censor_config(core::Rng& rng);
config::BlurCensorConfig generate_blur_censor_config(core::Rng& rng);
config::NoiseCensorConfig generate_noise_censor_config(core::Rng& rng);
config::TriangleCensorConfig generate_triangle_censor_config(core::Rng& rng);
config::BoxCensorConfig generate_box_censor_config(core::Rng& rng);
config::GlitchCensorConfig generate_glitch_censor_config(core::Rng& rng);
config::StickerCensorConfig generate_sticker_censor_config(core::Rng& rng);
config::SobelCensorConfig generate_sobel_censor_config(core::Rng& rng);
config::SplatterCensorConfig generate_splatter_censor_config(core::Rng& rng);

using GeneratedCensorConfig =
    std::variant<config::BarCensorConfig, config::PixelCensorConfig, config::BlurCensorConfig,
                 config::NoiseCensorConfig, config::TriangleCensorConfig, config::BoxCensorConfig,
                 config::GlitchCensorConfig, config::StickerCensorConfig, config::SobelCensorConfig,
                 config::SplatterCensorConfig>;

// The generator of one kind.
GeneratedCensorConfig generate_censor_config(core::Rng& rng, config::WeightedCensorKind kind);

// No kind could be chosen: the selection is not painted.
struct NoRandomPick {
  friend bool operator==(const NoRandomPick&, const NoRandomPick&) = default;
};
// Paint with the selection's own (or the default) configuration of this kind.
struct KindOnlyPick {
  config::WeightedCensorKind kind;
  friend bool operator==(const KindOnlyPick&, const KindOnlyPick&) = default;
};
// Paint with this generated configuration.
struct GeneratedPick {
  config::WeightedCensorKind kind;
  GeneratedCensorConfig config;
};
using RandomCensorPick = std::variant<NoRandomPick, KindOnlyPick, GeneratedPick>;

RandomCensorPick resolve_random_censor_pick(core::Rng& rng, const config::RandomCensorConfig& config);

}  // namespace tessaly::censoring
