// Extreme settings, each painted in a process of its own: every one paints the frame or fails it with
// an error, within a bound of memory (measured in the child) and without hanging (a generous time-out
// that only detects a hang). The child is this test program run again for one case.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_case.hpp"
#include "censoring/paint_censors.hpp"
#include "core/log.hpp"
#include "frame_fixture.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;
using tessaly::testing::ChildCase;
using tessaly::testing::run_child_case;

constexpr int kPixel = 1, kBlur = 2, kBar = 3, kTriangle = 4, kBox = 5, kGlitch = 6, kSplatter = 9, kNoise = 12;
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
json noise(const json& patch) { return selection_of(kNoise, "noiseCensorConfig", "defaultNoiseCensorConfig", patch); }

std::string long_word(std::size_t bytes) { return std::string(bytes, 'W'); }

struct BoundCase {
  std::string name;
  json selection;  // or an array of selections
  // Scratch of the painter's own beyond the frame buffers, in frame buffers.
  double scratch_frames = 0;
  // A part of the one warning the case must log, when it must log one.
  std::string warning = {};
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// The triangle's own frame-sized buffers: the blurred region and its edges, the region read back, the
// edge points (two frames' worth at most) and the mesh.
constexpr double kTriangleScratch = 6;
// The halftone's: the region (the frame and a dot's radius around it, up to a few frames) read, and the
// paper its dots are printed on.
constexpr double kHalftoneScratch = 8;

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
       splatter({{"recursions", 15}, {"scale", 10.0}, {"subScale", 10.0}, {"subAmount", 5}}, kInverse)},
      // Blurs: the mask and picture blurs grow by their reach.
      {"bar_feathering_1e5", bar({{"area", {{"feathering", 1e5}}}})},
      {"bar_feathering_1e4", bar({{"area", {{"feathering", 1e4}}}})},
      {"bar_shadow_blur_1e5", bar({{"shadow", shadow(5, 10, 1e5)}})},
      {"bar_shadow_1e30", bar({{"shadow", shadow(1e30, 1e30, 1e30)}})},
      {"bar_stroke_1e30", bar({{"stroke", {{"size", 1e30}, {"color", "#FF0000"}}}})},
      {"bar_area_size_1e30", bar({{"area", {{"size", 1e30}, {"rounding", 1e30}}}})},
      {"blur_sigma_1e6", blur({{"effect", {{"sigma", 1e6}}}})},
      {"blur_sigma_1e30_feathered", blur({{"effect", {{"sigma", 1e30}}}, {"area", {{"feathering", 1e30}}}})},
      {"blur_inverse_sigma_1e6", blur({{"effect", {{"sigma", 1e6}}}}, kInverse)},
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
      {"wall_of_text_stroke_1e30", bar({{"wallOfText", wall_of_text({{"strokeSize", 1e30}})}}, kInverse)},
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
       kTriangleScratch},
      {"triangle_blur_1e30", triangle({{"blur", 1e30}, {"strokeSize", 1e30}}), kTriangleScratch},
      {"halftone_density_1000_percent", pixel({{"type", 3}, {"density", 10.0}, {"size", 100.0}}), kHalftoneScratch},
      {"halftone_density_1e30_inverse", pixel({{"type", 3}, {"density", 1e30}, {"size", 1e30}}, kInverse),
       kHalftoneScratch},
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
       box({{"effect", {{"strokeSize", 1e30}, {"fontSize", 1e30}, {"displayLabel", true}, {"displayScore", true}}}})},
  };
  return cases;
}

canvas::Image test_frame() {
  return image_of(kWidth, kHeight, [](std::int32_t x, std::int32_t y) {
    const auto r = static_cast<std::uint32_t>(x * 255 / kWidth), g = static_cast<std::uint32_t>(y * 255 / kHeight);
    const std::uint32_t b = ((x / 8) % 2) * 255;
    return 0xFF000000u | r << 16 | g << 8 | b;
  });
}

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

  CensoringContext context = make_context(
      censor_config(
          {{"censorSelections", found->selection.is_array() ? found->selection : json::array({found->selection})}}),
      {bounds_caption_pack()});
  const canvas::Image picture = test_frame();
  WrappedFrame frame(picture);
  core::log::ScopedCapture capture(core::log::Level::Warn);
  // The peak from here on is the painting's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t base_kb = status_kb("VmRSS:");
  std::vector<std::string> outcomes;
  std::size_t first_warnings = 0;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      first_warnings = capture.events().size();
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
  }
  const std::int64_t peak_kb = status_kb("VmHWM:");
  std::ofstream out(result_path);
  out << "base_kb " << base_kb << "\npeak_kb " << peak_kb << "\nfirst_warnings " << first_warnings << "\nwarnings "
      << capture.events().size() << "\n";
  for (const std::string& o : outcomes) out << "frame " << o << "\n";
  for (const auto& e : capture.events()) out << "warn " << e.message << "\n";
}

struct ChildReport {
  std::int64_t base_kb = -1, peak_kb = -1;
  std::size_t first_warnings = 0, warnings = 0;
  std::vector<std::string> frames, warns;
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
    if (key == "frame") r.frames.push_back(rest);
    if (key == "warn") r.warns.push_back(rest);
  }
  return r;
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

}  // namespace
}  // namespace tessaly::censoring
