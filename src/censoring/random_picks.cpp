/*
 * Picks a censor kind by weight and, unless the mode asks for the kind alone, invents a full
 * configuration for it. resolve_random_censor_pick is the entry: it makes the weighted draw, then
 * generate_censor_config dispatches to the kind's generator, which wraps an effect function in the
 * area settings. Most numbers come from value_in_range, which shapes a normal deviate from a
 * ziggurat table built once and shared by all calls. Since all draws advance one generator,
 * adding, removing or reordering a draw changes every value drawn after it.
 */
#include "censoring/random_picks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "core/panic.hpp"

namespace tessaly::censoring {
namespace {

using namespace config;

// ---- The ziggurat of the standard normal ----------------------------------------------------------------

constexpr int kLayers = 256;
// Where the base layer's rectangle ends and the tail begins. This and the layer area belong to 256
// layers; changing one of the three alone breaks the table.
constexpr double kTailStart = 3.654152885361009;
// The area of each layer (and of the base layer with its tail) for 256 layers and this tail.
constexpr double kLayerArea = 0.00492867323399;

// The bell curve without its 1 / √(2π) factor, so the peak is 1. The table and the acceptance
// tests both use this form, so the factor cancels out.
double normal_density(double x) { return std::exp(-x * x / 2.0); }

// Layer edges `x` fall from the base to 0 while the curve heights `f` at them rise to 1. Layer i
// is x[i] wide and reaches from f[i] up to f[i + 1], and all layers have the same area, so
// choosing one uniformly is fair.
struct Ziggurat {
  std::array<double, kLayers + 1> x{};
  std::array<double, kLayers + 1> f{};
  Ziggurat() {
    // Not a point of the layering but a pretend width: the base layer and its tail as one
    // rectangle of height f(kTailStart). It is about 3.91, and what lies beyond 3.654 stands for
    // the tail.
    x[0] = kLayerArea / normal_density(kTailStart);
    x[1] = kTailStart;
    for (int i = 2; i < kLayers; ++i) {
      // A layer of width x[i - 1] needs the height area / x[i - 1]; adding that to the curve's
      // height there and inverting the curve gives the next edge. Each edge depends on the one
      // before, so the loop must run upwards.
      x[i] = std::sqrt(-2.0 * std::log(kLayerArea / x[i - 1] + normal_density(x[i - 1])));
    }
    // The top edge is set, not computed, so rounding cannot leave it off 0.
    x[kLayers] = 0.0;
    for (int i = 0; i <= kLayers; ++i) f[i] = normal_density(x[i]);
  }
};

// A function-local static: built at the first call, with initialisation that is safe across
// threads, and only read afterwards.
const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

// Uniform in [0, 1) from 53 bits.
double uniform_closed_open(core::Rng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53; }
// Uniform in (0, 1): never 0, so its logarithm is finite.
double uniform_open(core::Rng& rng) { return (static_cast<double>(rng.next_u64() >> 12) + 0.5) * 0x1.0p-52; }

// Takes one draw and returns a copy, since the list's storage ends with the call. The list must
// not be empty, or the modulo divides by zero.
template <class T>
T uniform_among(core::Rng& rng, std::initializer_list<T> values) {
  return *(values.begin() + rng.next_u32() % values.size());
}

// Halves round away from zero, so 2.5 becomes 3. Callers pass ranges that start at 0 or above; a
// negative value has no defined conversion.
std::uint32_t round_u32(float v) { return static_cast<std::uint32_t>(std::round(v)); }

CensorAreaConfig random_area(core::Rng& rng) {
  CensorAreaConfig area;
  area.shape = random_area_shape(rng);
  area.size = value_in_range(rng, 1.0f, 1.5f, 1.25f);
  // The mean sits on the lower bound, so about half of the draws clamp to exactly 0: square
  // corners are common, and values above 12.5, three deviations out, are rare. Feathering behaves
  // the same.
  area.rounding = value_in_range(rng, 0.0f, 25.0f, 0.0f);
  area.feathering = value_in_range(rng, 0.0f, 25.0f, 0.0f);
  return area;
}

// The common parts of the full-area kinds, around the kind's own effect.
template <class Effect>
AreaCensorConfig<Effect> full_area_config(core::Rng& rng, Effect (*effect)(core::Rng&)) {
  // Draws in a fixed order: area, effect, stroke colour, shadow colour. The shadow takes a random
  // colour and keeps its defaults otherwise.
  AreaCensorConfig<Effect> out;
  out.area = random_area(rng);
  out.effect = effect(rng);
  out.stroke = CensorStrokeConfig{0.0f, random_opaque_color(rng)};
  CensorShadowConfig shadow;
  shadow.color = random_opaque_color(rng);
  out.shadow = shadow;
  return out;
}

template <class Effect>
SimpleAreaCensorConfig<Effect> simple_area_config(core::Rng& rng, Effect (*effect)(core::Rng&)) {
  SimpleAreaCensorConfig<Effect> out;
  // Of the area only the size is random here; other settings keep their defaults.
  out.area.size = value_in_range(rng, 1.0f, 1.5f, 1.25f);
  out.effect = effect(rng);
  return out;
}

BarCensorEffectConfig bar_effect(core::Rng& rng) {
  BarCensorEffectConfig e;
  e.type = uniform_among(rng, {BarCensorEffectType::Paint, BarCensorEffectType::Erase});
  e.color = random_opaque_color(rng);
  // With the mean at the upper bound, about half of the bars come out fully opaque.
  e.opacity = value_in_range(rng, 0.9f, 1.0f, 1.0f);
  return e;
}

// Fills the settings of every pixel type whichever one is drawn, so the number of draws does not
// depend on the type.
PixelCensorEffectConfig pixel_effect(core::Rng& rng) {
  PixelCensorEffectConfig e;
  e.type = uniform_among(rng, {PixelCensorEffectType::Mosaic, PixelCensorEffectType::Hexagon,
                               PixelCensorEffectType::Glitch, PixelCensorEffectType::Halftone});
  e.size = value_in_range(rng, 10.0f, 40.0f, 20.0f);
  // A width of 0 turns the grid off in pixel_uniforms, though its colour is still drawn.
  e.grid_width = 0.0f;
  e.grid_color = random_opaque_color(rng);
  e.density = value_in_range(rng, 1.0f, 2.5f, 1.5f);
  e.color = random_opaque_color(rng);
  e.bg_color = random_opaque_color(rng);
  // 256 is the value that color_precision answers with -1 rather than a step.
  e.channel_colors = 256;
  e.grayscale = chance(rng, 0.2f);
  e.scale_with_detection = true;
  e.sampling_mode = uniform_among(rng, {PixelSamplingMode::Accurate, PixelSamplingMode::Quick});
  e.color_mode = uniform_among(rng, {PixelColorMode::Cmyk, PixelColorMode::Simple});
  return e;
}

BlurCensorEffectConfig blur_effect(core::Rng& rng) {
  BlurCensorEffectConfig e;
  e.type = uniform_among(rng, {BlurCensorEffectType::Gaussian, BlurCensorEffectType::Diffusion});
  e.sigma = value_in_range(rng, 10.0f, 40.0f, 20.0f);
  e.grayscale = chance(rng, 0.2f);
  return e;
}

NoiseCensorEffectConfig noise_effect(core::Rng& rng) {
  NoiseCensorEffectConfig e;
  // The mean lies below the middle of the range: the deviation is 1 / 6, so the lower bound is 1.8
  // deviations away and roughly one draw in 28 clamps to 0.5.
  e.amount = value_in_range(rng, 0.5f, 1.5f, 0.8f);
  e.monochromatic = chance(rng, 0.5f);
  return e;
}

TriangleCensorEffectConfig triangle_effect(core::Rng& rng) {
  TriangleCensorEffectConfig e;
  // Gives 3 to 7 vertices: a draw of 9 leaves 4, so 7. The added 3 keeps the shape a polygon.
  e.vertex_count = rng.next_u32() % 5 + 3;
  e.threshold = value_in_range(rng, 0.5f, 1.5f, 1.0f);
  e.accuracy = value_in_range(rng, 0.5f, 1.5f, 1.0f);
  e.blur = value_in_range(rng, 0.0f, 5.0f, 0.0f);
  e.line_join = uniform_among(rng, {TriangleLineJoin::Miter, TriangleLineJoin::Round, TriangleLineJoin::Bevel});
  e.fill_color = random_fill(rng);
  e.stroke_color = random_fill(rng);
  e.stroke_size = value_in_range(rng, 0.0f, 5.0f, 0.0f);
  return e;
}

SobelCensorEffectConfig sobel_effect(core::Rng& rng) { return SobelCensorEffectConfig{chance(rng, 0.5f)}; }

BoxCensorEffectConfig box_effect(core::Rng& rng) {
  BoxCensorEffectConfig e;
  e.color = random_opaque_color(rng);
  e.stroke_size = 2.0f;
  e.stroke_color = random_opaque_color(rng);
  e.display_label = chance(rng, 0.5f);
  e.display_score = chance(rng, 0.5f);
  e.font_size = 2.0f;
  e.font_family_name = "Noto Sans Symbols";
  // The remainder, 0 to 2, becomes the weight by its enumerator value, and the slant below takes
  // one bit the same way. Reordering either enum changes what is drawn.
  e.font_weight = static_cast<CensorFontWeight>((rng.next_u32() & 0xFF) % 3);
  e.font_slant = static_cast<CensorFontSlant>(rng.next_u32() & 1);
  e.font_color = random_opaque_color(rng);
  return e;
}

GlitchCensorEffectConfig glitch_effect(core::Rng& rng) {
  GlitchCensorEffectConfig e;
  e.type = GlitchCensorEffectType::Chromatic;
  e.chromatic_vertical_shift_intensity = value_in_range(rng, 0.5f, 2.0f, 1.0f);
  e.chromatic_horizontal_shift_intensity = value_in_range(rng, 0.5f, 2.0f, 1.0f);
  e.chromatic_color_intensity = value_in_range(rng, 0.5f, 2.0f, 1.0f);
  // No panels are asked for, yet the two colours below are still drawn, leaving a valid gradient
  // with stops at 0 and 1.
  e.panels_amount = 0;
  const Color first = random_opaque_color(rng);
  const Color second = random_opaque_color(rng);
  e.panels_color.stops = {{first, 0.0f}, {second, 1.0f}};
  e.panels_border = false;
  return e;
}

StickerCensorEffectConfig sticker_effect(core::Rng& rng) {
  StickerCensorEffectConfig e;
  e.draw_mode = uniform_among(rng, {StickerDrawMode::PerBodyPart, StickerDrawMode::PerDetection});
  e.sample_single_source = chance(rng, 0.2f);
  // A fixed list, not a random one: variety comes from the draw mode and from the one in five
  // chance of a single source.
  e.enabled_sources = {"emoji smilies", "emoji hearts", "emoji hands", "emoji other", "emoji signs", "fruits"};
  return e;
}

SplatterCensorEffectConfig splatter_effect(core::Rng& rng) {
  SplatterCensorEffectConfig e;
  e.recursions = round_u32(value_in_range(rng, 0.0f, 4.0f, 2.0f));
  e.centering = static_cast<std::int32_t>(std::round(value_in_range(rng, 1.0f, 12.0f, 3.0f)));
  e.scale = value_in_range(rng, 0.5f, 2.0f, 1.0f);
  // The mean is close to the lower bound, so about half of the draws fall below 2.5 and round to
  // 2; large amounts are rare. `sub_amount` is drawn alike.
  e.amount = round_u32(value_in_range(rng, 2.0f, 10.0f, 2.5f));
  e.sub_scale = value_in_range(rng, 0.5f, 2.0f, 1.0f);
  e.sub_amount = round_u32(value_in_range(rng, 2.0f, 10.0f, 2.5f));
  // At least 1, so the colour pool is never empty; each entry's weight is at least 1 too, so their
  // sum is above 0.
  const std::uint32_t n = round_u32(value_in_range(rng, 1.0f, 5.0f, 2.5f));
  for (std::uint32_t i = 0; i < n; ++i) {
    SplatterCensorEffectColorPoolEntry entry;
    entry.color = random_fill(rng);
    entry.weight = value_in_range(rng, 1.0f, 5.0f, 2.5f);
    e.color_pool.push_back(std::move(entry));
  }
  return e;
}

}  // namespace

double standard_normal(core::Rng& rng) {
  const Ziggurat& z = ziggurat();
  for (;;) {
    // One draw serves twice: the low 8 bits choose the layer and the upper 52 the position, so the
    // two share no bits.
    const std::uint64_t bits = rng.next_u64();
    const int i = static_cast<int>(bits & 0xFF);
    // Uniform in [-1, 1) from the upper 52 bits.
    const double u = 2.0 * (static_cast<double>(bits >> 12) * 0x1.0p-52) - 1.0;
    const double x = u * z.x[static_cast<std::size_t>(i)];
    // Left of the next edge the whole layer lies under the curve, so the value is accepted without
    // a further draw. For the top layer that edge is 0, and it always goes on to the test below.
    if (std::fabs(x) < z.x[static_cast<std::size_t>(i) + 1]) return x;
    if (i == 0) {
      // The tail beyond kTailStart (Marsaglia's method).
      double tx = 1.0, ty = 0.0;
      // The starting values make the condition true, so the body runs at least once. Both
      // logarithms are negative, and a pair is kept once -2 * ty reaches tx².
      while (-2.0 * ty < tx * tx) {
        tx = std::log(uniform_open(rng)) / kTailStart;
        ty = std::log(uniform_open(rng));
      }
      // `tx` is negative, so both forms move outwards from kTailStart, on the side given by the
      // sign of `u`: a tx of -0.1 gives 3.754 or -3.754.
      return u < 0 ? tx - kTailStart : kTailStart - tx;
    }
    // In the layer's corner the curve decides: a random height between the layer's bottom and top
    // is compared with the density at x. A miss starts over with fresh bits, so the number of
    // draws per deviate varies.
    const double fi = z.f[static_cast<std::size_t>(i)], fi1 = z.f[static_cast<std::size_t>(i) + 1];
    if (fi1 + (fi - fi1) * uniform_closed_open(rng) < normal_density(x)) return x;
  }
}

float value_in_range(core::Rng& rng, float min, float max, float mean) {
  const float sigma = (max - min) / 6.0f;
  // The finite check also catches bounds that are not numbers, which `min > max` alone would let
  // through.
  if (!std::isfinite(sigma) || min > max) TESSALY_PANIC("value_in_range({}, {}, {}): not a range", min, max, mean);
  const float z = static_cast<float>(standard_normal(rng));
  // For 10 to 40 with mean 20 the deviation is 5: a deviate of 1.2 gives 26, while -3 gives 5,
  // which clamps to 10. Clamped draws pile up on the bound itself.
  const float v = mean + sigma * z;
  return std::fmin(max, std::fmax(min, v));
}

bool chance(core::Rng& rng, float p) { return rng.next_f32() < p; }

std::size_t random_index(core::Rng& rng, std::size_t n) {
  // The cap matters for large n, whose float form may round up: 16777219 becomes 16777220. With n
  // at 0 the result would be 0, an index into nothing.
  return std::min(static_cast<std::size_t>(std::floor(static_cast<float>(n) * rng.next_f32())), n - 1);
}

Color random_opaque_color(core::Rng& rng) {
  // Named variables fix the order red, green, blue; as arguments of one call, the draws could be
  // evaluated in any order.
  const auto r = static_cast<std::uint8_t>(rng.next_u32());
  const auto g = static_cast<std::uint8_t>(rng.next_u32());
  const auto b = static_cast<std::uint8_t>(rng.next_u32());
  return Color::from_argb(255, r, g, b);
}

SolidOrAutomaticColor random_fill(core::Rng& rng) {
  // The top bit decides, so both outcomes are equally likely. A colour then takes three more
  // draws, the automatic one a normal deviate.
  if (rng.next_u32() & 0x80000000u) return random_opaque_color(rng);
  return AutomaticColor{value_in_range(rng, 0.8f, 1.0f, 1.0f)};
}

CensorAreaShape random_area_shape(core::Rng& rng) {
  // Rectangle is listed twice on purpose of the odds: it comes up in about 40% of draws, the
  // others in about 20% each.
  static constexpr CensorAreaShape kShapes[5] = {CensorAreaShape::Rectangle, CensorAreaShape::Circle,
                                                 CensorAreaShape::Ellipse, CensorAreaShape::Rectangle,
                                                 CensorAreaShape::Line};
  return kShapes[(rng.next_u32() & 0xFF) % 5];
}

std::optional<std::size_t> pick_weighted_index(core::Rng& rng, std::span<const float> weights) {
  // With weights 1, 0 and 3 the total is 4. A draw of 0.2 aims at 0.8 and picks index 0; a draw of
  // 0.25 aims at exactly 1, which the running sum must exceed, so it skips the 0 and picks index
  // 2.
  return pick_weighted_index(rng, weights, weight_total(weights));
}

// The effect type is deduced from the function passed. Kinds built by full_area_config get a
// shape, stroke and shadow; those built by simple_area_config get a size and their effect.
BarCensorConfig generate_bar_censor_config(core::Rng& rng) { return full_area_config(rng, bar_effect); }
PixelCensorConfig generate_pixel_censor_config(core::Rng& rng) { return full_area_config(rng, pixel_effect); }
BlurCensorConfig generate_blur_censor_config(core::Rng& rng) { return full_area_config(rng, blur_effect); }
NoiseCensorConfig generate_noise_censor_config(core::Rng& rng) { return full_area_config(rng, noise_effect); }
TriangleCensorConfig generate_triangle_censor_config(core::Rng& rng) { return full_area_config(rng, triangle_effect); }
SobelCensorConfig generate_sobel_censor_config(core::Rng& rng) { return full_area_config(rng, sobel_effect); }
BoxCensorConfig generate_box_censor_config(core::Rng& rng) { return simple_area_config(rng, box_effect); }
StickerCensorConfig generate_sticker_censor_config(core::Rng& rng) { return simple_area_config(rng, sticker_effect); }
SplatterCensorConfig generate_splatter_censor_config(core::Rng& rng) {
  return simple_area_config(rng, splatter_effect);
}

GlitchCensorConfig generate_glitch_censor_config(core::Rng& rng) {
  // Built by hand in the same order as simple_area_config, size first and then the effect.
  GlitchCensorConfig out;
  out.area.size = value_in_range(rng, 1.0f, 1.5f, 1.25f);
  out.effect = glitch_effect(rng);
  return out;
}

GeneratedCensorConfig generate_censor_config(core::Rng& rng, WeightedCensorKind kind) {
  switch (kind) {
    case WeightedCensorKind::Bar:
      return generate_bar_censor_config(rng);
    case WeightedCensorKind::Pixel:
      return generate_pixel_censor_config(rng);
    case WeightedCensorKind::Blur:
      return generate_blur_censor_config(rng);
    case WeightedCensorKind::Noise:
      return generate_noise_censor_config(rng);
    case WeightedCensorKind::Triangle:
      return generate_triangle_censor_config(rng);
    case WeightedCensorKind::Box:
      return generate_box_censor_config(rng);
    case WeightedCensorKind::Glitch:
      return generate_glitch_censor_config(rng);
    case WeightedCensorKind::Sticker:
      return generate_sticker_censor_config(rng);
    case WeightedCensorKind::Sobel:
      return generate_sobel_censor_config(rng);
    case WeightedCensorKind::Splatter:
      return generate_splatter_censor_config(rng);
  }
  // Reached only by a value outside the cases above, such as a bad cast. A new kind needs a case
  // here and an alternative in GeneratedCensorConfig.
  TESSALY_PANIC("Unknown weighted censor kind {}", static_cast<int>(kind));
}

RandomCensorPick resolve_random_censor_pick(core::Rng& rng, const RandomCensorConfig& config) {
  // Two parallel lists: the choice works on bare weights, and the index it returns finds the kind
  // at the same place.
  std::vector<float> weights;
  std::vector<WeightedCensorKind> kinds;
  for (const auto& [kind, weight] : config.censor_weights) {
    kinds.push_back(kind);
    weights.push_back(weight);
  }
  const auto index = pick_weighted_index(rng, weights);
  // Empty weights or a sum of 0 end here, before anything has been drawn from the generator.
  if (!index) return NoRandomPick{};
  const WeightedCensorKind kind = kinds[*index];
  // In this mode the weighted choice is the only draw; any other mode goes on to generate a
  // configuration, stored with its kind so that the two agree.
  if (config.mode == RandomCensorMode::Random) return KindOnlyPick{kind};
  return GeneratedPick{kind, generate_censor_config(rng, kind)};
}

}  // namespace tessaly::censoring
