/*
 * Checks what painting a frame yields: overlay text lines, boxes for detections and sections, and
 * pairs of PNG screenshots. The first tests call the text and rectangle functions directly with
 * fixed figures. The later ones paint onto a small surface, or save images directly, with HOME
 * pointing at a temporary directory, so the files land where the test can read them. A manual
 * clock supplies the stamp in the file names, which lets a test work out a name itself and decide
 * when a new one begins.
 */
#include "display_process/paint_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../support/env_guard.hpp"
#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "core/log.hpp"
#include "display_process/screenshots.hpp"

namespace tessaly::display_process {
namespace {

namespace fs = std::filesystem;
using A = censoring::DebugEntryAnchor;
using tessaly::testing::read_bytes;

// The two parts of a debug entry that these tests compare. The defaulted equality lets whole
// vectors be compared, so the order of the lines counts as well.
struct Line {
  std::string text;
  A anchor;
  friend bool operator==(const Line&, const Line&) = default;
};
std::vector<Line> lines_of(const std::vector<censoring::DebugEntry>& entries) {
  std::vector<Line> out;
  for (const auto& e : entries) out.push_back({e.text, e.anchor});
  return out;
}

// Builds a provider from a default state at scale 1.5, then overwrites the switches and the hint,
// so the lines depend on the arguments alone. The hint is filled in even when exit is false; the
// "all off" case thereby shows that the switch is enough to hide it.
PaintProvider provider_with(bool exit, bool perf, bool usage) {
  auto p = new_paint_provider(config::PersistentState{}, 1.5);
  EXPECT_TRUE(p);
  p->exit_keybind_overlay = exit;
  p->performance_overlay = perf;
  p->resource_usage_overlay = usage;
  p->exit_hint = "CTRL + Q";
  return std::move(*p);
}

TEST(OverlayTexts, LinesBySwitch) {
  // Most values carry more digits than are printed, to pin the rounding to one decimal: 59.96
  // becomes 60.0 and 16.66 becomes 16.7. Figures left unset, such as VRAM and the GPU loads, are
  // expected as 0.0.
  OverlayFigures f;
  f.fps = 59.96;
  f.fps_1pct_low = 30;
  f.latency_ms = 12.34;
  f.latency_1pct_high_ms = 20;
  f.capture_delta_ms = 16.66;
  f.queue_age_ms = 0.05;
  // 12.25 is exact in binary, so it is a true tie and goes to the even digit, 12.2. The 0.05 above
  // is stored slightly over its decimal value and therefore prints as 0.1.
  f.cpu_usage_percent = 12.25;
  f.ram_usage_mb = 512;
  struct Case {
    const char* name;
    bool exit, perf, usage;
    std::optional<std::string> status;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"all off", false, false, false, std::nullopt, {}},
      {"status alone, centred", false, false, false, "Starting ML model", {{"Starting ML model", A::Center}}},
      {"exit hint", true, false, false, std::nullopt, {{"CTRL + Q to exit", A::BottomRight}}},
      {"performance before any statistics",
       false,
       true,
       false,
       std::nullopt,
       {{"FPS: 60.0", A::TopLeft},
        {"FPS (1% Low): 30.0", A::TopLeft},
        {"Latency: 12.3ms", A::TopLeft},
        {"Latency (1% High): 20.0ms", A::TopLeft},
        {"Capture Delta: 16.7ms | Queue Age: 0.1ms", A::TopLeft},
        {"Capture Delta (1% High): 0.0ms | Queue Age (1% High): 0.0ms", A::TopLeft},
        {"Sections: ", A::TopLeft},
        {"Sections (1% High): ", A::TopLeft}}},
      {"usage, VRAM first (lowest)",
       false,
       false,
       true,
       std::nullopt,
       {{"VRAM: 0.0 MB", A::BottomLeft},
        {"RAM: 512.0 MB", A::BottomLeft},
        {"GPU Compute: 0.0%", A::BottomLeft},
        {"GPU Render: 0.0%", A::BottomLeft},
        {"CPU: 12.2%", A::BottomLeft}}},
  };
  for (const auto& c : cases) {
    const auto p = provider_with(c.exit, c.perf, c.usage);
    EXPECT_EQ(lines_of(overlay_text_lines(p, f, c.status)), c.lines) << c.name;
  }
  // An unbound Exit has no hint, though the switch is on.
  auto unbound = provider_with(true, false, false);
  unbound.exit_hint = exit_keybind_text(config::Keybind{});
  EXPECT_EQ(lines_of(overlay_text_lines(unbound, f, std::nullopt)), std::vector<Line>{});
}

TEST(OverlayTexts, PhaseListSharesAndPadding) {
  std::map<FramePhase, double> ms;
  for (FramePhase id = 0; id < frame_phase::kCount; ++id) ms[id] = 0.0;
  EXPECT_EQ(phase_list_text({}), "");
  // Only phases in the map are listed. With a total of zero each share is given as 0%, so the sum
  // must not be used as a divisor unchecked.
  EXPECT_EQ(phase_list_text({{0, 0.0}, {10, 0.0}}), "Wait: 0.0ms ( 0%) | Paint: 0.0ms ( 0%)");
  ms[0] = 10.0;
  ms[10] = 30.0;
  // Shares are taken of the sum of the map: 10 + 30 = 40, hence 25% and 75%. One-digit shares are
  // padded with a blank to two places.
  EXPECT_EQ(phase_list_text(ms),
            "Wait: 10.0ms (25%) | Msg: 0.0ms ( 0%) | Copy: 0.0ms ( 0%) | Infer: 0.0ms ( 0%) | InferIn: 0.0ms ( 0%) | "
            "InferRun: 0.0ms ( 0%) | InferSess: 0.0ms ( 0%) | InferMerge: 0.0ms ( 0%) | InferTrack: 0.0ms ( 0%) | "
            "InferPost: 0.0ms ( 0%) | Paint: 30.0ms (75%) | Render: 0.0ms ( 0%)");
}

TEST(OverlayTexts, BoxesRoundedOutAndClampedAndSectionsAsRectangles) {
  struct Case {
    const char* name;
    inference::Rect rect;
    canvas::Rect expected;
  };
  // Rects go in as x, y, width and height and come out as edges. Near edges round down and stay
  // within 0 to size - 1, far edges round up and stay within 1 to size. So 10.4 + 30.2 = 40.6
  // gives a right edge of 41, and x = 2000 on a width of 1920 gives 1919 to 1920. A zero width may
  // stay empty, as with 5 to 5.
  const Case cases[] = {
      {"left edge", {-5, 10, 20, 30}, canvas::Rect::from_ltrb(0, 10, 15, 40)},
      {"out to whole pixels", {10.4f, 20.6f, 30.2f, 5.1f}, canvas::Rect::from_ltrb(10, 20, 41, 26)},
      {"beyond the right edge", {2000, 10, 50, 10}, canvas::Rect::from_ltrb(1919, 10, 1920, 20)},
      {"above and tiny", {5, -50, 0, 10}, canvas::Rect::from_ltrb(5, 0, 5, 1)},
      {"no position (NaN): held at the near edges", {std::nanf(""), 10, 20, 30}, canvas::Rect::from_ltrb(0, 10, 1, 40)},
  };
  for (const auto& c : cases) {
    inference::Detection d;
    d.rect = c.rect;
    d.content_kind = config::ContentKind::Eye;
    const auto out = paint_detections(std::span(&d, 1), 1920, 1080);
    ASSERT_EQ(out.boxes.size(), 1u);
    EXPECT_EQ(out.boxes[0], c.expected) << c.name;
    EXPECT_EQ(out.track_ids[0], 0u) << "untracked";
    EXPECT_EQ(out.content_kinds[0], 20u);
  }
  inference::Detection tracked;
  // An id wider than 32 bits: the upper part is cut off, so ids that differ only there come out
  // equal.
  tracked.track_id = 0x1'0000'0007u;
  EXPECT_EQ(paint_detections(std::span(&tracked, 1), 10, 10).track_ids[0], 7u) << "the low 32 bits";

  inference::SectionsOutput sections;
  sections.sections = {{10, 20, 100, 50}};
  EXPECT_EQ(section_rects(sections), std::vector{canvas::Rect::from_ltrb(10, 20, 110, 70)});
  EXPECT_TRUE(section_rects(std::nullopt).empty());
}

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    env_.set("HOME", home_.c_str());
    // Cleared so that a value from the caller's environment cannot lead the lookup of directories
    // away from the temporary home.
    env_.set("XDG_CONFIG_HOME", nullptr);
  }
  // The order of these members matters: home_ is initialised from dir_, and env_, declared last,
  // is destroyed first, while the directory still exists.
  tessaly::testing::TempDir dir_;
  const fs::path home_ = dir_.path();
  tessaly::testing::EnvGuard env_;
};

TEST_F(Screenshots, APairOfRgbaPngsUnderOneStampFoldersCreated) {
  core::ManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  auto surface = FrameSurface::create(5, 3);
  ASSERT_TRUE(surface);
  inference::InferenceOutputs outputs;
  OverlayFigures figures;
  auto p = provider_with(false, false, false);
  ASSERT_TRUE(paint_frame(p, *surface, {outputs, figures, true}, clock));
  const fs::path dir = home_ / "Pictures" / "Tessaly" / "frames";
  const std::string stamp = screenshot_stamp(clock);
  EXPECT_EQ(stamp.size(), 19u);
  for (const char* suffix : {"_captured.png", "_rendered.png"}) {
    const auto png = read_bytes(dir / (stamp + suffix));
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so the indexes below are in
    // range. Width and height are big-endian from bytes 16 and 20, which puts a value under 256
    // into byte 19 or 23.
    ASSERT_GT(png.size(), 33u) << suffix;
    // IHDR: width, height, bit depth 8, colour type 6 (RGBA).
    EXPECT_EQ(png[19], 5);
    EXPECT_EQ(png[23], 3);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
  }
  // Without a request nothing is written; a second request in the same second overwrites the pair.
  ASSERT_TRUE(paint_frame(p, *surface, {outputs, figures, false}, clock));
  ASSERT_TRUE(paint_frame(p, *surface, {outputs, figures, true}, clock));
  // Three paints, two of them with a request, leave one pair because the clock has not moved.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A border whose size is no number cannot be painted: the bar's areas get the plain cover, the frame is
// painted and saved all the same, and the renderer names the selection and the setting once for the
// configuration.
TEST_F(Screenshots, AFrameTheCensorsCannotPaintIsCoveredPlainlyAndSaved) {
  core::ManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  auto surface = FrameSurface::create(40, 30);
  ASSERT_TRUE(surface);
  inference::InferenceOutputs outputs;
  outputs.detections.push_back(inference::make_detection({5, 5, 20, 15}, 0.9f, config::ContentKind::FemaleBreast));
  OverlayFigures figures;
  auto p = provider_with(false, false, false);
  config::BarCensorConfig bar;
  bar.area.size = 1;
  bar.stroke = config::CensorStrokeConfig{std::numeric_limits<float>::quiet_NaN(), config::Color(0xFFFF0000)};
  config::CensorSelection selection;
  selection.censor_kind = config::CensorKind::Bar;
  selection.content_kinds = {{config::ContentKind::FemaleBreast, true}};
  selection.bar_censor_config = bar;
  p.censoring_context.censor_config.censor_selections = {selection};
  // The selection was written straight into the context, so both flags are raised by hand to have
  // the derived data and the paint states built anew.
  p.censoring_context.config_derives_outdated = true;
  p.censoring_context.paint_states_outdated = true;

  core::log::ScopedCapture capture(core::log::Level::Warn);
  // The second frame meets the same bad stroke, which shows that the warning is not repeated per
  // frame.
  for (int frame = 0; frame < 2; ++frame) {
    auto painted = paint_frame(p, *surface, {outputs, figures, true}, clock);
    ASSERT_TRUE(painted) << painted.error().display_text();
    EXPECT_EQ(*painted, FramePainted::Yes);
  }
  EXPECT_TRUE(fs::exists(home_ / "Pictures" / "Tessaly" / "frames" / (screenshot_stamp(clock) + "_rendered.png")));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u) << "once for the configuration";
  EXPECT_NE(messages[0].find("bar censor of selection 0"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("stroke.size nan"), std::string::npos) << messages[0];

  // A configuration that paints: the frame is painted and saved.
  clock.advance(std::chrono::seconds(1));
  // The clock is now a second further, so the last check looks for a new file name and cannot be
  // met by the earlier frames. Only the paint states are marked here, as the stroke changes inside
  // an existing selection.
  p.censoring_context.censor_config.censor_selections[0].bar_censor_config->stroke->size = 1;
  p.censoring_context.paint_states_outdated = true;
  auto painted = paint_frame(p, *surface, {outputs, figures, true}, clock);
  ASSERT_TRUE(painted) << painted.error().display_text();
  EXPECT_EQ(*painted, FramePainted::Yes);
  EXPECT_TRUE(fs::exists(home_ / "Pictures" / "Tessaly" / "frames" / (screenshot_stamp(clock) + "_rendered.png")));
}

TEST_F(Screenshots, AFileWhereTheFolderShouldBeFailsTheWrite) {
  fs::create_directories(home_ / "Pictures" / "Tessaly");
  std::ofstream(home_ / "Pictures" / "Tessaly" / "frames") << "x";
  // A plain file at the path passes this check, so the IO error expected below comes from the
  // writing itself.
  ASSERT_TRUE(ensure_dir_exists(home_ / "Pictures" / "Tessaly" / "frames"));
  core::ManualClock clock;
  auto image = canvas::Image::from_pixels(1, 1, {0xff000000u});
  auto saved = save_screenshot(image, image, clock);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), Error::Kind::IO);
}

// A folder where the rendered picture should go: the write fails, and the captured picture is whole while
// nothing half written is left beside it.
TEST_F(Screenshots, AFolderWhereAPictureShouldGoFailsTheWriteAndLeavesNothingHalfWritten) {
  core::ManualClock clock(std::chrono::system_clock::from_time_t(1'700'000'000));
  const fs::path dir = home_ / "Pictures" / "Tessaly" / "frames";
  const std::string stamp = screenshot_stamp(clock);
  fs::create_directories(dir / (stamp + "_rendered.png"));
  auto image = canvas::Image::from_pixels(2, 2, {0xff0000ffu, 0xff00ff00u, 0xffff0000u, 0xffffffffu});
  auto saved = save_screenshot(image, image, clock);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), Error::Kind::IO);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The second name is the folder made above, the first the finished picture. A leftover temporary
  // file would be a third.
  EXPECT_EQ(names, (std::vector<std::string>{stamp + "_captured.png", stamp + "_rendered.png"}));
  const auto png = read_bytes(dir / (stamp + "_captured.png"));
  // The closing PNG chunk has no body and takes 12 bytes: length, type and checksum, four each.
  // The last eight are therefore type and checksum, which a truncated file would lack.
  ASSERT_GT(png.size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(png.end() - 8, png.end()),
            (std::vector<std::uint8_t>{0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82}))
      << "ends with the end chunk";
}

}  // namespace
}  // namespace tessaly::display_process
