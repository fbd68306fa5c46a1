// Extreme settings, each painted in a process of its own: every one paints the frame or fails it with
// an error, within a bound of memory (measured in the child) and without hanging (a generous time-out
// that only detects a hang), and hides what it covers or gets the plain cover, named once. The child is
// this test program run again for one case. The random kind's weights are cases of their own; and every
// number of every kind's settings at each end of its usable range, decorations off and on, is painted
// over a grid and over screen-like content: it hides what it covers, or is covered and named once.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_case.hpp"
#include "censoring/paint_censors.hpp"
#include "core/log.hpp"
#include "frame_fixture.hpp"
#include "kind_settings.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;
using tessaly::testing::ChildCase;
using tessaly::testing::run_child_case;

constexpr int kPixel = 1, kBlur = 2, kBar = 3, kTriangle = 4, kBox = 5, kGlitch = 6, kSticker = 7, kSplatter = 9,
              kNoise = 12;
constexpr int kRegular = 0, kInverse = 1;
constexpr std::int32_t kWidth = 960, kHeight = 540;
// One frame buffer: the surface's pixels.
constexpr std::int64_t kFrameBytes = std::int64_t{kWidth} * kHeight * 4;

const json kNoShadow = {{"size", 0.0}, {"color", "#00000000"}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"blur", 0.0}};

json shadow(double size, double offset, double blur) {
  return {{"size", size}, {"color", "#000000"}, {"offsetX", offset}, {"offsetY", offset}, {"blur", blur}};
}

json wall_of_text(const json& patch = json::object()) {
  json w = {{"wordPool", {"Censored", "Hidden"}},
            {"drawMode", 0},
            {"size", 8.0},
            {"gap", 2},
            {"lineHeight", 1.5},
            {"lineStagger", 5},
            {"angle", 10.0},
            {"color", {{"tag", "solid"}, {"content", "#FFFFFF"}}},
            {"fontFamilyName", "Noto Sans"},
            {"fontWeight", 1},
            {"fontSlant", 0},
            {"strokeSize", 1.0},
            {"strokeColor", "#000000"},
            {"shadow", kNoShadow}};
  w.merge_patch(patch);
  return w;
}

json caption(const json& patch = json::object()) {
  json c = {{"enabledCaptionPackNames", {"bounds"}},
            {"color", {{"tag", "solid"}, {"content", "#00FF00"}}},
            {"fontFamilyName", "Noto Sans"},
            {"fontWeight", 2},
            {"fontSlant", 0},
            {"lineHeight", 1.2},
            {"padding", 5.0},
            {"strokeWidth", 1.0},
            {"strokeColor", "#000000"},
            {"shadow", kNoShadow}};
  c.merge_patch(patch);
  return c;
}

// One selection of `kind` over the female-breast detections with its configuration patched.
json selection_of(int kind, const char* member, const char* default_key, const json& patch, int mode = kRegular) {
  return selection(kind, {4}, mode, {{member, kind_config(default_key, patch)}});
}
json bar(const json& patch, int mode = kRegular) {
  return selection_of(kBar, "barCensorConfig", "defaultBarCensorConfig", patch, mode);
}
json splatter(const json& effect, int mode = kRegular) {
  return selection_of(kSplatter, "splatterCensorConfig", "defaultSplatterCensorConfig", {{"effect", effect}}, mode);
}
json blur(const json& patch, int mode = kRegular) {
  return selection_of(kBlur, "blurCensorConfig", "defaultBlurCensorConfig", patch, mode);
}
json pixel(const json& effect, int mode = kRegular) {
  return selection_of(kPixel, "pixelCensorConfig", "defaultPixelCensorConfig", {{"effect", effect}}, mode);
}
json triangle(const json& effect, int mode = kRegular) {
  return selection_of(kTriangle, "triangleCensorConfig", "defaultTriangleCensorConfig", {{"effect", effect}}, mode);
}
json glitch(const json& effect) {
  return selection_of(kGlitch, "glitchCensorConfig", "defaultGlitchCensorConfig", {{"effect", effect}});
}
json box(const json& patch) { return selection_of(kBox, "boxCensorConfig", "defaultBoxCensorConfig", patch); }
json sticker() {
  return selection_of(kSticker, "stickerCensorConfig", "defaultStickerCensorConfig",
                      {{"effect", {{"enabledSources", {"bounds"}}}}});
}
json noise(const json& patch) { return selection_of(kNoise, "noiseCensorConfig", "defaultNoiseCensorConfig", patch); }

std::string long_word(std::size_t bytes) { return std::string(bytes, 'W'); }

// What a case's frames show of the detected areas' middles.
enum class Hides : std::uint8_t {
  Always,        // hidden, by the censor or else by the plain cover
  Deliberately,  // shown on purpose: an inverse selection paints around them, a box marks them
  Covered,       // the plain cover, named by the one warning (`warning`)
  NoPick,        // a random selection without a weight above 0: nothing, as set, said once in the log
  Picked,        // a random selection picks a kind and paints it (a box, which marks, may show them)
};

struct BoundCase {
  std::string name;
  json selection;  // or an array of selections
  // Scratch of the painter's own beyond the frame buffers, in frame buffers.
  double scratch_frames = 0;
  // A part of the one warning the case must log, when it must log one.
  std::string warning = {};
  Hides hides = Hides::Always;
  // Settings the page's JSON cannot carry (numbers that are none), set on the configuration read.
  std::function<void(RendererCensorConfig&)> configure = {};
  // The scale of the one sticker of the pack "bounds", when the case loads it.
  std::optional<float> sticker_scale = {};
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// The triangle's own frame-sized buffers: the blurred region and its edges, the region read back, the
// edge points (two frames' worth at most) and the mesh.
constexpr double kTriangleScratch = 6;
// The halftone's: the region (the frame and a dot's radius around it, up to a few frames) read, and the
// paper its dots are printed on.
constexpr double kHalftoneScratch = 8;

// ---- The random kind's weights --------------------------------------------------------------------

using config::WeightedCensorKind;
using Weights = std::unordered_map<WeightedCensorKind, float>;
constexpr WeightedCensorKind kWeightedKinds[] = {
    WeightedCensorKind::Pixel,    WeightedCensorKind::Blur,   WeightedCensorKind::Bar,     WeightedCensorKind::Triangle,
    WeightedCensorKind::Box,      WeightedCensorKind::Glitch, WeightedCensorKind::Sticker, WeightedCensorKind::Sobel,
    WeightedCensorKind::Splatter, WeightedCensorKind::Noise};
constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity(),
                kFloatMax = std::numeric_limits<float>::max();

// Every kind at `weight`, or every kind at 1 but `odd` at `weight`.
Weights every(float weight) {
  Weights w;
  for (const WeightedCensorKind k : kWeightedKinds) w[k] = weight;
  return w;
}
Weights every_but(WeightedCensorKind odd, float weight) {
  Weights w = every(1);
  w[odd] = weight;
  return w;
}

// A random selection over the female-breast detections whose weights are `weights`: its own random
// configuration, or the default one (the selection has none of its own).
BoundCase random_case(std::string name, config::RandomCensorMode mode, bool own, Weights weights, Hides hides,
                      std::string warning = {}) {
  BoundCase c{std::move(name), selection(11, {4}), 0, std::move(warning), hides};
  c.configure = [mode, own, weights = std::move(weights)](RendererCensorConfig& config) {
    const config::RandomCensorConfig random{mode, weights};
    if (own) {
      config.censor_selections.at(0).random_censor_config = random;
    } else {
      config.default_random_censor_config = random;
    }
  };
  return c;
}

// Weights that cannot pick (not a number, infinite, a sum beyond the largest float) in both modes, the
// selection's own and the default, and each kind's alone; weights that all are 0.
std::vector<BoundCase> weight_cases() {
  std::vector<BoundCase> cases;
  for (const auto& [mode, mode_name] : {std::pair{config::RandomCensorMode::Random, "kind_only"},
                                        std::pair{config::RandomCensorMode::SuperRandom, "super_random"}}) {
    for (const bool own : {true, false}) {
      const std::string prefix = std::string("random_") + mode_name + (own ? "_own_" : "_default_");
      const auto add = [&](const char* what, Weights weights, Hides hides, std::string warning = {}) {
        cases.push_back(random_case(prefix + what, mode, own, std::move(weights), hides, std::move(warning)));
      };
      add("all_0", every(0), Hides::NoPick);
      add("all_nan", every(kNan), Hides::Covered, "(censorWeights.1 nan is out of its range");
      add("one_nan", every_but(WeightedCensorKind::Bar, kNan), Hides::Covered,
          "(censorWeights.3 nan is out of its range");
      add("all_inf", every(kInf), Hides::Covered, "(censorWeights.1 inf is out of its range");
      add("one_inf", every_but(WeightedCensorKind::Sobel, kInf), Hides::Covered,
          "(censorWeights.8 inf is out of its range");
      add("one_minus_1", every_but(WeightedCensorKind::Noise, -1), Hides::Covered,
          "(censorWeights.12 -1 is out of its range");
      // Sums beyond the largest float.
      add("all_flt_max", every(kFloatMax), Hides::Picked);
      add("all_1e38", every(1e38F), Hides::Picked);
    }
  }
  for (const WeightedCensorKind k : kWeightedKinds) {
    const std::string code = std::to_string(config::enum_code(k));
    cases.push_back(random_case("random_alone_" + code + "_inf", config::RandomCensorMode::Random, true, {{k, kInf}},
                                Hides::Covered, "(censorWeights." + code + " inf is out of its range"));
  }
  return cases;
}

// The inputs that ended or held an instance, and a few more of the same kind for each painter.
const std::vector<BoundCase>& bound_cases() {
  static const std::vector<BoundCase> cases = {
      // Splatter: blot sizes that grow by level, counts, centering.
      {"splatter_recursions_15_scale_10",
       splatter({{"recursions", 15},
                 {"scale", 10.0},
                 {"amount", 1},
                 {"subScale", 10.0},
                 {"subAmount", 1},
                 {"centering", 0}}),
       0, "A splatter wants more than"},
      {"splatter_editor_maximum", splatter({{"recursions", 200},
                                            {"scale", 10.0},
                                            {"amount", 100},
                                            {"subScale", 10.0},
                                            {"subAmount", 100},
                                            {"centering", 12}})},
      {"splatter_recursions_3_large_scales", splatter({{"recursions", 3},
                                                       {"scale", 10.0},
                                                       {"amount", 1},
                                                       {"subScale", 10.0},
                                                       {"subAmount", 10},
                                                       {"centering", 0}})},
      // Two selections cut by different settings: each warns once, neither clears the other's record.
      {"two_splatters_cut_differently",
       json::array(
           {splatter({{"recursions", 15}, {"scale", 10.0}, {"amount", 1}, {"subScale", 10.0}, {"subAmount", 1}}),
            splatter({{"recursions", 14}, {"scale", 10.0}, {"amount", 1}, {"subScale", 10.0}, {"subAmount", 1}})}),
       0, "A splatter wants more than"},
      {"splatter_centering_max", splatter({{"centering", 2147483647}})},
      {"splatter_scale_1e30", splatter({{"scale", 1e30}, {"recursions", 2}})},
      {"splatter_inverse_large_scales",
       splatter({{"recursions", 15}, {"scale", 10.0}, {"subScale", 10.0}, {"subAmount", 5}}, kInverse), 0, "",
       Hides::Deliberately},
      // Blurs: the mask and picture blurs grow by their reach.
      {"bar_feathering_1e5", bar({{"area", {{"feathering", 1e5}}}})},
      {"bar_feathering_1e4", bar({{"area", {{"feathering", 1e4}}}})},
      {"bar_shadow_blur_1e5", bar({{"shadow", shadow(5, 10, 1e5)}})},
      {"bar_shadow_1e30", bar({{"shadow", shadow(1e30, 1e30, 1e30)}})},
      {"bar_stroke_1e30", bar({{"stroke", {{"size", 1e30}, {"color", "#FF0000"}}}})},
      {"bar_area_size_1e30", bar({{"area", {{"size", 1e30}, {"rounding", 1e30}}}})},
      {"blur_sigma_1e6", blur({{"effect", {{"sigma", 1e6}}}})},
      {"blur_sigma_1e30_feathered", blur({{"effect", {{"sigma", 1e30}}}, {"area", {{"feathering", 1e30}}}})},
      {"blur_inverse_sigma_1e6", blur({{"effect", {{"sigma", 1e6}}}}, kInverse), 0, "", Hides::Deliberately},
      {"blur_diffusion_sigma_1e6", blur({{"effect", {{"sigma", 1e6}, {"type", 1}}}})},
      {"noise_amount_1e30", noise({{"effect", {{"amount", 1e30}}}})},
      // Wall of text.
      {"wall_of_text_shadow_1e30", bar({{"wallOfText", wall_of_text({{"shadow", shadow(1e30, 1e30, 1e30)}})}})},
      {"wall_of_text_word_10kb", bar({{"wallOfText", wall_of_text({{"wordPool", {long_word(10'000)}}})}})},
      {"wall_of_text_word_1mb", bar({{"wallOfText", wall_of_text({{"wordPool", {long_word(1'000'000)}}})}}), 0,
       "longer than 4096 bytes"},
      {"wall_of_text_size_1e30", bar({{"wallOfText", wall_of_text({{"size", 1e30}})}})},
      {"wall_of_text_tiny_lines",
       bar({{"wallOfText", wall_of_text({{"size", 1e-30}, {"lineHeight", 1e-30}, {"gap", 0}, {"lineStagger", 0}})}})},
      {"wall_of_text_gap_and_stagger_max",
       bar({{"wallOfText", wall_of_text({{"gap", 4294967295u}, {"lineStagger", 4294967295u}})}})},
      {"wall_of_text_stroke_1e30", bar({{"wallOfText", wall_of_text({{"strokeSize", 1e30}})}}, kInverse), 0, "",
       Hides::Deliberately},
      // Captions.
      {"caption_padding_minus_1e30", bar({{"caption", caption({{"padding", -1e30}})}})},
      {"caption_shadow_1e30", bar({{"caption", caption({{"shadow", shadow(1e30, 1e30, 1e30)}})}})},
      {"caption_line_height_and_stroke_1e30",
       bar({{"caption", caption({{"lineHeight", 1e30}, {"strokeWidth", 1e30}})}})},
      // Triangle and halftone at the editors' maxima, and beyond.
      {"triangle_editor_maximum",
       triangle({{"vertexCount", 50000}, {"strokeSize", 100.0}, {"accuracy", 1.0}, {"threshold", 0.05}}),
       kTriangleScratch},
      {"triangle_vertices_max_inverse", triangle({{"vertexCount", 4294967295u}, {"accuracy", 0.0}}, kInverse),
       kTriangleScratch, "", Hides::Deliberately},
      {"triangle_blur_1e30", triangle({{"blur", 1e30}, {"strokeSize", 1e30}}), kTriangleScratch},
      {"halftone_density_1000_percent", pixel({{"type", 3}, {"density", 10.0}, {"size", 100.0}}), kHalftoneScratch},
      {"halftone_density_1e30_inverse", pixel({{"type", 3}, {"density", 1e30}, {"size", 1e30}}, kInverse),
       kHalftoneScratch, "", Hides::Deliberately},
      {"mosaic_size_and_grid_1e30", pixel({{"type", 0}, {"size", 1e30}, {"gridWidth", 1e30}})},
      {"hexagon_per_area_size_1e30", pixel({{"type", 1}, {"size", 1e30}, {"scaleWithDetection", true}})},
      // Glitch and box.
      {"glitch_shift_1e30", glitch({{"type", 0},
                                    {"chromaticHorizontalShiftIntensity", 1e30},
                                    {"chromaticVerticalShiftIntensity", 1e30},
                                    {"chromaticColorIntensity", 1e30}})},
      {"glitch_panels_max",
       glitch({{"type", 1}, {"panelsAmount", 4294967295u}, {"panelsMinSize", 1e30}, {"panelsMaxSize", 1e30}})},
      {"box_stroke_and_font_1e30",
       box({{"effect", {{"strokeSize", 1e30}, {"fontSize", 1e30}, {"displayLabel", true}, {"displayScore", true}}}}), 0,
       "", Hides::Deliberately},
  };
  static const std::vector<BoundCase> all = [] {
    std::vector<BoundCase> joined = cases;
    // A sticker whose scale takes it beyond every float: not drawn, so its areas get the cover, named once.
    for (const auto& [name, scale] : {std::pair{"sticker_scale_inf", kInf}, std::pair{"sticker_scale_1e38", 1e38F},
                                      std::pair{"sticker_scale_flt_max", kFloatMax}}) {
      BoundCase c{name, sticker(), 0, "has nothing to draw over a detection", Hides::Covered};
      c.sticker_scale = scale;
      joined.push_back(std::move(c));
    }
    for (BoundCase& c : weight_cases()) joined.push_back(std::move(c));
    return joined;
  }();
  return all;
}

// A grid: gradients with 8-pixel columns of blue.
canvas::Image test_frame() {
  return image_of(kWidth, kHeight, [](std::int32_t x, std::int32_t y) {
    const auto r = static_cast<std::uint32_t>(x * 255 / kWidth), g = static_cast<std::uint32_t>(y * 255 / kHeight);
    const std::uint32_t b = ((x / 8) % 2) * 255;
    return 0xFF000000u | r << 16 | g << 8 | b;
  });
}

// Like a screen: lines of dark letters on a light page, the letters of no two lines alike, with a coloured
// bar across every few lines.
canvas::Image screen_frame() {
  return image_of(kWidth, kHeight, [](std::int32_t x, std::int32_t y) {
    const std::int32_t line = y / 16, row = y % 16, column = x / 7, dot = x % 7;
    if (line % 6 == 5) return row < 12 ? 0xFF3060A0u : 0xFFF4F4F4u;
    auto h = static_cast<std::uint32_t>(column * 7919 + line * 104729);
    h ^= h >> 7;
    h *= 0x9E3779B1u;
    // A letter: some of its strokes, or a space.
    const bool space = (h >> 28) < 3, stem = dot == 1 + static_cast<std::int32_t>(h >> 30);
    const bool bar = (row == 3 || row == 7 || row == 10) && ((h >> (row % 8)) & 1) != 0;
    const bool ink = !space && row >= 3 && row < 12 && dot < 6 && (stem || bar);
    return ink ? 0xFF202020u : 0xFFF4F4F4u;
  });
}

// Of the edges in each area's middle (half its width and height), between two neighbouring pixels that
// differ, the share left as they were (both pixels); the largest over the areas. A censor may leave a
// middle of one colour as it was, or paint one pixel of an edge the colour it had: neither shows anything.
double shown_share(canvas::Surface& surface, const canvas::Image& original) {
  double largest = 0;
  for (const Found& f : ten_detections()) {
    const auto x0 = static_cast<std::int32_t>(f.box.left + f.box.width() / 4);
    const auto x1 = static_cast<std::int32_t>(f.box.right - f.box.width() / 4);
    const auto y0 = static_cast<std::int32_t>(f.box.top + f.box.height() / 4);
    const auto y1 = static_cast<std::int32_t>(f.box.bottom - f.box.height() / 4);
    int shown = 0, edges = 0;
    for (std::int32_t y = y0; y < y1; ++y) {
      for (std::int32_t x = x0; x < x1; ++x) {
        const canvas::Pixel p = original.pixel(x, y);
        const bool kept = surface.pixel(x, y) == p;
        for (const auto& [nx, ny] : {std::pair{x + 1, y}, std::pair{x, y + 1}}) {
          const canvas::Pixel q = original.pixel(nx, ny);
          if (q == p) continue;
          ++edges;
          if (kept && surface.pixel(nx, ny) == q) ++shown;
        }
      }
    }
    if (edges > 0) largest = std::max(largest, static_cast<double>(shown) / edges);
  }
  return largest;
}

// A middle that shows more than half its detail as it was is not hidden. (The automatic colours of the
// decorations show the frame through their letters by design: with them a bar shows about a fifth.)
constexpr double kMostShown = 0.5;

config::CaptionPack bounds_caption_pack() {
  config::CaptionPack p;
  p.name = "bounds";
  for (const char* t : {"HIDE", "Not for you"}) p.entries.emplace(t, config::CaptionEntry{t, {4}, 1.0f, {}});
  return p;
}

std::int64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// The kind the random selection (the first) picked: its code, "none", or "-" without a pick.
std::string picked_kind(const CensoringContext& context) {
  const auto& picks = context.paint_states.at(0).random_picks;
  const auto it = picks.find("0");
  if (it == picks.end()) return "-";
  if (const auto* only = std::get_if<KindOnlyPick>(&it->second)) return std::to_string(config::enum_code(only->kind));
  if (const auto* made = std::get_if<GeneratedPick>(&it->second)) return std::to_string(config::enum_code(made->kind));
  return "none";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Shadow memory and quarantine are not the painter's.
constexpr bool kMeasuresMemory = !kSanitized;
// Only a hang detector: far beyond what the slowest case takes on a loaded machine, the sanitizers' build
// (unoptimised, every access checked) included.
constexpr std::chrono::minutes kHangGuard{kSanitized ? 40 : 10};

constexpr const char* kCaseVariable = "TESSALY_PAINTER_BOUNDS_CASE";
constexpr const char* kResultVariable = "TESSALY_PAINTER_BOUNDS_RESULT";

// The child: paints two frames of one case and writes what happened, one "key value" a line.
TEST(PainterBoundsChild, PaintsOneCase) {
  const char* name = std::getenv(kCaseVariable);
  const char* result_path = std::getenv(kResultVariable);
  if (!name || !result_path) GTEST_SKIP() << "run by PainterBoundsTest for one case";
  const BoundCase* found = nullptr;
  for (const BoundCase& c : bound_cases())
    if (c.name == name) found = &c;
  ASSERT_NE(found, nullptr) << name;

  RendererCensorConfig config = censor_config(
      {{"censorSelections", found->selection.is_array() ? found->selection : json::array({found->selection})}});
  if (found->configure) found->configure(config);
  std::vector<LoadedStickerPack> stickers;
  if (found->sticker_scale) {
    stickers.push_back(test::sticker_pack());
    stickers[0].name = "bounds";
    LoadedSticker scaled = *stickers[0].stickers[0];
    scaled.scale = *found->sticker_scale;
    stickers[0].stickers[0] = std::make_shared<const LoadedSticker>(std::move(scaled));
  }
  CensoringContext context = make_context(std::move(config), {bounds_caption_pack()}, 1, std::move(stickers));
  const canvas::Image picture = test_frame();
  WrappedFrame frame(picture);
  core::log::ScopedCapture capture(core::log::Level::Info);
  const auto warnings = [&] {
    std::vector<std::string> said;
    for (const auto& e : capture.events())
      if (e.level >= core::log::Level::Warn) said.push_back(e.message);
    return said;
  };
  // The peak from here on is the painting's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t base_kb = status_kb("VmRSS:");
  std::vector<std::string> outcomes;
  std::size_t first_warnings = 0;
  double shown = 0;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      first_warnings = warnings().size();
      // The next frame is a new capture, as on a screen: painting never sees its own censor.
      std::copy(picture.pixels().begin(), picture.pixels().end(), frame.pixels.begin());
      frame.surface.mark_dirty();
    }
    auto done =
        paint_censors(context, frame.surface, frame_detections(ten_detections()), std::nullopt, FrameAlpha::Opaque);
    std::string outcome = "painted";
    if (!done) {
      outcome = "failed:" + done.error().display_text();
      for (const ErrorLink* link = done.error().source(); link != nullptr; link = link->source())
        outcome += ": " + link->display_text();
    }
    outcomes.push_back(outcome);
    shown = std::max(shown, shown_share(frame.surface, picture));
  }
  const std::int64_t peak_kb = status_kb("VmHWM:");
  std::ofstream out(result_path);
  out << "base_kb " << base_kb << "\npeak_kb " << peak_kb << "\nfirst_warnings " << first_warnings << "\nwarnings "
      << warnings().size() << "\nshown " << shown << "\npicked " << picked_kind(context) << "\n";
  for (const std::string& o : outcomes) out << "frame " << o << "\n";
  for (const auto& e : capture.events())
    out << (e.level >= core::log::Level::Warn ? "warn " : "info ") << e.message << "\n";
}

struct ChildReport {
  std::int64_t base_kb = -1, peak_kb = -1;
  std::size_t first_warnings = 0, warnings = 0;
  double shown = 1;
  std::string picked;
  std::vector<std::string> frames, warns, infos;
};

ChildReport read_report(const std::string& path) {
  ChildReport r;
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (key == "base_kb") r.base_kb = std::stoll(rest);
    if (key == "peak_kb") r.peak_kb = std::stoll(rest);
    if (key == "first_warnings") r.first_warnings = std::stoul(rest);
    if (key == "warnings") r.warnings = std::stoul(rest);
    if (key == "shown") r.shown = std::stod(rest);
    if (key == "picked") r.picked = rest;
    if (key == "frame") r.frames.push_back(rest);
    if (key == "warn") r.warns.push_back(rest);
    if (key == "info") r.infos.push_back(rest);
  }
  return r;
}

// How often a line of `lines` holds `text`.
std::size_t count_holding(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// What the case's frames show of the areas, as its settings ask.
void expect_hidden_as_set(const BoundCase& c, const ChildReport& r) {
  const std::size_t selections = c.selection.is_array() ? c.selection.size() : 1;
  // One warning per selection and cause at most.
  EXPECT_LE(r.warnings, selections) << c.name;
  switch (c.hides) {
    case Hides::Always:
      EXPECT_LE(r.shown, kMostShown) << c.name << ": an area shows what it should hide";
      break;
    case Hides::Deliberately:
      break;
    case Hides::Covered:
      EXPECT_EQ(r.shown, 0) << c.name << ": not covered";
      ASSERT_EQ(r.warns.size(), 1u) << c.name;
      EXPECT_NE(r.warns[0].find("covered plainly"), std::string::npos) << r.warns[0];
      break;
    case Hides::NoPick:
      EXPECT_EQ(r.picked, "none") << c.name;
      EXPECT_EQ(r.warnings, 0u) << c.name;
      EXPECT_EQ(count_holding(r.infos, "no censor kind of a weight above 0"), 1u) << c.name;
      break;
    case Hides::Picked:
      ASSERT_NE(r.picked, "none") << c.name;
      ASSERT_NE(r.picked, "-") << c.name;
      // A box marks its areas and hides nothing.
      if (r.picked != "5") {
        EXPECT_LE(r.shown, kMostShown) << c.name << ": kind " << r.picked << " picked shows what it should hide";
      }
      break;
  }
}

class PainterBoundsTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PainterBoundsTest, PaintsOrFailsTheFrameWithinBounds) {
  const BoundCase& c = GetParam();
  const testing::TableCaseRun table_run("painter_bounds_child", "PainterBoundsChild.PaintsOneCase", kCaseVariable,
                                        kResultVariable, c.name, kHangGuard);
  const ChildCase& run = table_run.run();
  const std::string& result = table_run.result_path();
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_TRUE(run.finished) << c.name << " did not finish painting two frames within " << kHangGuard.count()
                            << " minutes " << run.error;
  ASSERT_TRUE(WIFEXITED(run.status)) << c.name << " ended by signal " << WTERMSIG(run.status) << "\n" << run.output;
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << c.name << "\n" << run.output;

  const ChildReport r = read_report(result);
  ASSERT_EQ(r.frames.size(), 2u) << run.output;
  for (const std::string& f : r.frames) {
    // A frame that cannot be painted fails with the renderer's error chain.
    EXPECT_TRUE(f == "painted" || f.rfind("failed:Failed to paint censor", 0) == 0) << f;
  }
  // Whatever is named is named once for the configuration, not once a frame.
  EXPECT_EQ(r.warnings, r.first_warnings) << c.name << ": the second frame warned again";
  const auto named = [&](std::string_view text) {
    return std::any_of(r.warns.begin(), r.warns.end(), [&](const std::string& w) { return w.find(text) != w.npos; });
  };
  if (r.frames[0] != "painted") {
    EXPECT_TRUE(named("cannot be painted with its settings")) << c.name;
  }
  if (!c.warning.empty()) {
    EXPECT_TRUE(named(c.warning)) << c.name;
  }
  expect_hidden_as_set(c, r);
  std::printf("%s: %.3f of an area's detail shown, %zu warnings\n", c.name.c_str(), r.shown, r.warnings);
  if (kMeasuresMemory) {
    ASSERT_GT(r.base_kb, 0);
    const std::int64_t grown = (r.peak_kb - r.base_kb) * 1024;
    // Four frame buffers, the painter's own scratch, and the thread pool's stacks and arenas (the defaults
    // grow it by 2 to 6 MB).
    const auto bound = static_cast<std::int64_t>((4 + c.scratch_frames) * kFrameBytes) + (16 << 20);
    std::printf("%s: resident memory grew by %lld KB while painting\n", c.name.c_str(),
                static_cast<long long>(grown >> 10));
    EXPECT_LE(grown, bound) << c.name << ": the painting grew the resident memory by " << (grown >> 20) << " MB";
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, PainterBoundsTest, ::testing::ValuesIn(bound_cases()),
                         [](const ::testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

// ---- Every number at the ends of its usable range ---------------------------------------------------

// Ends at which the settings show the areas on purpose: a box marks them; an area as small as the user
// chose; a bar of no opacity; triangles without fill (and, as set, without lines); splatter blots of a
// transparent colour; chromatic bands of no intensity; no glitch panels. And, as the small area, the finest
// cells of the pixel kinds (2 pixels, which leave smooth pictures much as they were) and the sparsest
// splatter (one main blot a tenth of an area's side), both the editors' own least.
bool shows_on_purpose(const Kind& kind, const std::string& path, double v) {
  if (kind.code == 5 || (path == "area.size" && v < 1)) return true;
  if (kind.code == 9 && path == "effect.amount" && v == 1) return true;
  if (kind.code == 1 && path == "effect.size" && v == 0) return true;
  if (v > 0) return false;
  return (kind.code == 3 && path == "effect.opacity") || (kind.code == 4 && path == "effect.fillColor.alpha") ||
         (kind.code == 9 && path == "effect.colorPool[].color.alpha") ||
         (kind.code == 6 && (path == "effect.chromaticColorIntensity" || path == "effect.panelsAmount"));
}

struct EndsGroup {
  const Kind* kind;
  bool decorated;
  std::string name;
};

void PrintTo(const EndsGroup& g, std::ostream* os) { *os << g.name; }

std::vector<EndsGroup> ends_groups() {
  std::vector<EndsGroup> groups;
  for (const Kind& k : kKinds)
    for (const bool decorated : {false, true})
      groups.push_back({&k, decorated, std::string(k.name) + (decorated ? "_decorated" : "_plain")});
  return groups;
}

constexpr const char* kEndsVariable = "TESSALY_PAINTER_RANGE_ENDS_CASE";
constexpr const char* kEndsResultVariable = "TESSALY_PAINTER_RANGE_ENDS_RESULT";

// The child: each number of one kind's settings at each end of its range, two frames over the grid and
// over the screen-like content, one line a fact as it goes (so that a hang names its value).
TEST(PainterBoundsChild, PaintsRangeEnds) {
  const char* name = std::getenv(kEndsVariable);
  const char* result_path = std::getenv(kEndsResultVariable);
  if (!name || !result_path) GTEST_SKIP() << "run by PainterRangeEndsTest for one kind";
  std::optional<EndsGroup> group;
  for (const EndsGroup& g : ends_groups())
    if (g.name == name) group = g;
  ASSERT_TRUE(group) << name;
  const Kind& kind = *group->kind;
  const canvas::Image grid = test_frame(), screen = screen_frame();
  std::ofstream out(result_path);
  CensoringContext context =
      make_context(kind_base(kind, group->decorated), {caption_pack()}, 1, {test::sticker_pack()});
  for (const Field& field : fields_of(kind, group->decorated)) {
    const SettingRange* range = setting_range(censor_kind(kind), field.path);
    ASSERT_NE(range, nullptr) << field.path;
    for (const double v : range_ends(*range, field.type)) {
      RendererCensorConfig config = kind_base(kind, group->decorated);
      ASSERT_TRUE(set_field(config, kind, field.path, v));
      context.censor_config = std::move(config);
      context.config_derives_outdated = true;
      context.paint_states_outdated = true;
      out << "value " << field.path << " " << v << " " << value_text(v, field.type) << std::endl;
      core::log::ScopedCapture capture(core::log::Level::Warn);
      std::string outcome = "painted";
      for (const canvas::Image* picture : {&grid, &screen}) {
        double shown = 0;
        for (int i = 0; i < 2; ++i) {
          WrappedFrame frame(*picture);
          auto done = paint_censors(context, frame.surface, frame_detections(ten_detections()), std::nullopt,
                                    FrameAlpha::Opaque);
          if (!done) outcome = "failed: " + error_chain_text(done.error());
          shown = std::max(shown, shown_share(frame.surface, *picture));
        }
        out << (picture == &grid ? "grid " : "screen ") << shown << "\n";
      }
      out << "outcome " << outcome << "\n";
      for (const auto& e : capture.events()) out << "warn " << e.message << "\n";
      out << "done" << std::endl;
    }
  }
}

struct EndReport {
  std::string path, value;
  double number = 0, grid = 1, screen = 1;
  std::string outcome;
  std::vector<std::string> warns;
  bool done = false;
};

std::vector<EndReport> read_end_reports(const std::string& path) {
  std::vector<EndReport> reports;
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    if (key == "value") {
      EndReport r;
      in >> r.path >> r.number;
      std::getline(in, r.value);
      if (!r.value.empty()) r.value.erase(0, 1);
      reports.push_back(std::move(r));
      continue;
    }
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (reports.empty()) continue;
    EndReport& r = reports.back();
    if (key == "grid") r.grid = std::stod(rest);
    if (key == "screen") r.screen = std::stod(rest);
    if (key == "outcome") r.outcome = rest;
    if (key == "warn") r.warns.push_back(rest);
    if (key == "done") r.done = true;
  }
  return reports;
}

class PainterRangeEndsTest : public ::testing::TestWithParam<EndsGroup> {};

TEST_P(PainterRangeEndsTest, EveryEndHidesTheAreasOrIsCoveredAndNamedOnce) {
  const EndsGroup& g = GetParam();
  const testing::TableCaseRun table_run("painter_range_ends_child", "PainterBoundsChild.PaintsRangeEnds", kEndsVariable,
                                        kEndsResultVariable, g.name, kHangGuard);
  const ChildCase& run = table_run.run();
  const std::vector<EndReport> reports = read_end_reports(table_run.result_path());
  const std::string last = reports.empty() ? "none" : reports.back().path + " = " + reports.back().value;
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_TRUE(run.finished) << g.name << ": " << last << " not painted within " << kHangGuard.count() << " minutes";
  ASSERT_TRUE(WIFEXITED(run.status)) << g.name << ": " << last << " ended by signal " << WTERMSIG(run.status) << "\n"
                                     << run.output;
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << g.name << "\n" << run.output;
  ASSERT_FALSE(reports.empty());
  for (const EndReport& r : reports) {
    const std::string what = g.name + " " + r.path + " = " + r.value;
    std::printf("%s: %.3f of the grid's detail shown, %.3f of the screen's, %zu warnings\n", what.c_str(), r.grid,
                r.screen, r.warns.size());
    for (const std::string& w : r.warns) std::printf("  warned: %s\n", w.c_str());
    ASSERT_TRUE(r.done) << what;
    EXPECT_EQ(r.outcome, "painted") << what;
    EXPECT_LE(r.warns.size(), 1u) << what;
    if (!shows_on_purpose(*g.kind, r.path, r.number)) {
      EXPECT_LE(std::max(r.grid, r.screen), kMostShown) << what << ": an area shows what it should hide";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, PainterRangeEndsTest, ::testing::ValuesIn(ends_groups()),
                         [](const ::testing::TestParamInfo<EndsGroup>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaly::censoring
