// The usable ranges of the settings, as the frame painter applies them: every number of every kind's
// settings, each alone, pushed out of its range (past each end it has, and not a number or infinite), with
// the decorations (stroke, shadow, wall of text, caption) on and off, is covered plainly before anything is
// painted, over varied and over uniform content, and named once for the configuration; and each number at
// the editors' limits still paints its real censor.

#include "censoring/setting_ranges.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "censoring/paint_censors.hpp"
#include "core/log.hpp"
#include "frame_fixture.hpp"
#include "kind_settings.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;

constexpr std::int32_t kWidth = 320, kHeight = 180;
const Rgba kBlack{0, 0, 0, 255};

// Values outside the range: just past each end it has and far past it (as far as the number's type goes),
// and for a float, not a number and both infinities. An integer type's own end is no end of the range.
std::vector<double> outside(const SettingRange& r, NumberType type) {
  std::vector<double> values;
  const auto add = [&](double v) {
    if (!r.holds(v)) values.push_back(v);
  };
  switch (type) {
    case NumberType::F32: {
      constexpr float kMax = std::numeric_limits<float>::max();
      const auto low = static_cast<float>(r.low), high = static_cast<float>(r.high);
      add(r.low_open ? low : std::nextafter(low, -kMax));
      add(-1e30);
      add(-kMax);
      add(std::nextafter(high, kMax));
      add(1e30);
      add(kMax);
      values.push_back(std::numeric_limits<double>::quiet_NaN());
      values.push_back(-std::numeric_limits<double>::infinity());
      values.push_back(std::numeric_limits<double>::infinity());
      break;
    }
    case NumberType::I32:
      if (r.low > std::numeric_limits<std::int32_t>::min()) {
        add(r.low_open ? r.low : r.low - 1);
        add(std::numeric_limits<std::int32_t>::min());
      }
      if (r.high < std::numeric_limits<std::int32_t>::max()) {
        add(r.high + 1);
        add(std::numeric_limits<std::int32_t>::max());
      }
      break;
    case NumberType::U32:
      if (r.low > 0) add(r.low_open ? r.low : r.low - 1);
      if (r.high < std::numeric_limits<std::uint32_t>::max()) {
        add(r.high + 1);
        add(std::numeric_limits<std::uint32_t>::max());
      }
      break;
  }
  return values;
}

// The limits of the page's number editors (web/src/censor/editor_tables.ts, percent fields as fractions),
// by path, for the kinds that show them; the wall of text and the caption have no editor yet.
struct EditorLimits {
  const char* path;
  double min, max;
};
const EditorLimits kFullAreaEditors[] = {
    {"area.size", 0.05, 10},         {"area.rounding", 0, 500},     {"area.feathering", 0, 500},
    {"areaJoining.leniency", 0, 50}, {"stroke.size", 0, 100},       {"shadow.size", 0, 100},
    {"shadow.offsetX", -100, 100},   {"shadow.offsetY", -100, 100}, {"shadow.blur", 0, 100}};
const EditorLimits kSimpleAreaEditors[] = {{"area.size", 0.05, 10}, {"areaJoining.leniency", 0, 50}};
const EditorLimits kEffectEditors[] = {{"effect.opacity", 0, 1},  // bar
                                       {"effect.size", 0, 500},   // mosaic and hexagon cells; halftone dots up to 100
                                       {"effect.gridWidth", 0, 100},
                                       {"effect.density", 0.05, 10},
                                       {"effect.channelColors", 0, 256},
                                       {"effect.sigma", 0, 500},           // blur
                                       {"effect.amount", 0.05, 5},         // noise (the splatter's below)
                                       {"effect.vertexCount", 50, 50000},  // triangle
                                       {"effect.blur", 0, 100},
                                       {"effect.threshold", 0.05, 1},
                                       {"effect.accuracy", 0, 1},
                                       {"effect.fillColor.alpha", 0, 1},
                                       {"effect.strokeColor.alpha", 0, 1},
                                       {"effect.strokeSize", 0, 100},  // triangle and box
                                       {"effect.fontSize", 0, 100},
                                       {"effect.chromaticColorIntensity", 0, 50},  // glitch
                                       {"effect.chromaticHorizontalShiftIntensity", 0, 50},
                                       {"effect.chromaticVerticalShiftIntensity", 0, 50},
                                       {"effect.panelsAmount", 0, 10},
                                       {"effect.panelsMinSize", 0.05, 1},
                                       {"effect.panelsMaxSize", 1, 2},
                                       {"effect.panelsScatter", 0, 1},
                                       {"effect.panelsSplitChance", 0, 1},
                                       {"effect.panelsColor.stops[].position", 0, 100},
                                       {"effect.recursions", 0, 200},  // splatter
                                       {"effect.centering", 0, 12},
                                       {"effect.scale", 0.05, 10},
                                       {"effect.subScale", 0.05, 10},
                                       {"effect.subAmount", 1, 100},
                                       {"effect.colorPool[].weight", 0, 10},
                                       {"effect.colorPool[].color.alpha", 0, 1}};

std::optional<EditorLimits> editor_limits(const Kind& kind, const std::string& path) {
  const bool full = kind.code != 5 && kind.code != 6 && kind.code != 7 && kind.code != 9;
  if (kind.pixel_type == config::PixelCensorEffectType::Halftone && path == "effect.size")
    return EditorLimits{"effect.size", 0, 100};
  if (kind.code == 9 && path == "effect.amount") return EditorLimits{"effect.amount", 1, 100};
  for (const EditorLimits& e : full ? std::span<const EditorLimits>(kFullAreaEditors) : kSimpleAreaEditors)
    if (path == e.path) return e;
  for (const EditorLimits& e : kEffectEditors)
    if (path == e.path) return e;
  return std::nullopt;
}

// Editors' limits at which a kind's real censor hides nothing of an area's middle, so that the last net,
// the check after painting, covers it: a splatter at its smallest sizes draws blots of a pixel or two.
bool net_covers_at(const Kind& kind, const std::string& path, double v) {
  return kind.code == 9 && (path == "area.size" || path == "effect.scale") && v == 0.05;
}

// Varied content, neither uniform nor black, so that a middle left as it was shows; or one colour.
canvas::Image content(bool uniform) {
  return image_of(kWidth, kHeight, [uniform](std::int32_t x, std::int32_t y) {
    if (uniform) return 0xFF3080C0u;
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return 0xFF404040u | (h & 0xBFBFBFu);
  });
}

std::vector<Found> detections() {
  std::vector<Found> found;
  for (int i = 0; i < 4; ++i) {
    const float x = 20.0f + static_cast<float>(i % 2) * 160.0f, y = 15.0f + static_cast<float>(i / 2) * 85.0f;
    found.push_back({{x, y, x + 100, y + 70}, 4, 0.9f, static_cast<std::uint32_t>(i + 1)});
  }
  return found;
}

// Whether every pixel of every detected box is the cover's opaque black.
bool covered(canvas::Surface& surface) {
  for (const Found& f : detections()) {
    for (auto y = static_cast<std::int32_t>(f.box.top); y < static_cast<std::int32_t>(f.box.bottom); ++y)
      for (auto x = static_cast<std::int32_t>(f.box.left); x < static_cast<std::int32_t>(f.box.right); ++x)
        if (!near(canvas::test::at(surface, x, y), kBlack, 0)) return false;
  }
  return true;
}

// A context kept for a kind, whose configuration each case replaces as a settings change does.
struct Painter {
  CensoringContext context;

  explicit Painter(const Kind& kind, bool decorated)
      : context(make_context(kind_base(kind, decorated), {caption_pack()}, 1, {sticker_pack()})) {}

  void configure(RendererCensorConfig config) {
    context.censor_config = std::move(config);
    context.config_derives_outdated = true;
    context.paint_states_outdated = true;
  }
  // Paints a frame of the content; false when the frame failed.
  bool paint(WrappedFrame& frame) {
    return paint_censors(context, frame.surface, frame_detections(detections()), std::nullopt, FrameAlpha::Opaque)
        .has_value();
  }
};

TEST(SettingRangesTest, EveryNumberOutOfItsRangeIsCoveredAndEveryEditorLimitPaintsItsCensor) {
  const canvas::Image varied = content(false), uniform = content(true);
  int out_cases = 0, editor_cases = 0;
  for (const Kind& kind : kKinds) {
    for (const bool decorated : {false, true}) {
      Painter painter(kind, decorated);
      for (const Field& field : fields_of(kind, decorated)) {
        const std::string where = std::string(kind.name) + (decorated ? " decorated " : " ") + field.path;
        const SettingRange* range = setting_range(censor_kind(kind), field.path);
        ASSERT_NE(range, nullptr) << where << " has no range";

        for (const double v : outside(*range, field.type)) {
          const std::string what = where + " = " + value_text(v, field.type);
          RendererCensorConfig config = kind_base(kind, decorated);
          ASSERT_TRUE(set_field(config, kind, field.path, v)) << what;
          painter.configure(std::move(config));
          core::log::ScopedCapture capture(core::log::Level::Warn);
          // Varied content, then content of one colour: covered whatever the picture.
          for (const canvas::Image* picture : {&varied, &uniform}) {
            WrappedFrame frame(*picture);
            ASSERT_TRUE(painter.paint(frame)) << what;
            EXPECT_TRUE(covered(frame.surface)) << what << (picture == &uniform ? " (uniform)" : "");
          }
          ASSERT_EQ(capture.events().size(), 1u) << what;
          const std::string named = first_of_lists(field.path);
          const std::string warning = capture.events()[0].message;
          EXPECT_NE(warning.find("cannot be painted with its settings (" + named + " "), std::string::npos)
              << what << ": " << warning;
          EXPECT_NE(warning.find(" " + value_text(v, field.type) + " is out of its range"), std::string::npos)
              << what << ": " << warning;
          ++out_cases;
        }

        const std::optional<EditorLimits> limits = editor_limits(kind, field.path);
        if (!limits) continue;
        for (const double v : {limits->min, limits->max}) {
          const std::string what = where + " = " + value_text(v, field.type) + " (an editor's limit)";
          EXPECT_TRUE(range->holds(v)) << what << " is outside " << setting_range_text(*range);
          RendererCensorConfig config = kind_base(kind, decorated);
          ASSERT_TRUE(set_field(config, kind, field.path, v)) << what;
          painter.configure(std::move(config));
          core::log::ScopedCapture capture(core::log::Level::Warn);
          for (int i = 0; i < 2; ++i) {
            WrappedFrame frame(varied);
            ASSERT_TRUE(painter.paint(frame)) << what;
          }
          // Not the cover: a painter may name its own bounds (a splatter's blots), never a cover.
          std::size_t covers = 0;
          for (const auto& e : capture.events()) {
            if (e.message.find("covered plainly") == std::string::npos) continue;
            ++covers;
            EXPECT_NE(e.message.find("paints nothing over a detection"), std::string::npos)
                << what << ": " << e.message;
          }
          EXPECT_EQ(covers, net_covers_at(kind, field.path, v) ? 1u : 0u) << what;
          ++editor_cases;
        }
      }
    }
  }
  std::printf("%d settings out of range, %d at an editor's limit\n", out_cases, editor_cases);
}

// The tables' own reading: a list's elements share their range, a path no kind has and random have none.
TEST(SettingRangesTest, PathsAreReadAsTheRecordsWriteThem) {
  using config::CensorKind;
  ASSERT_NE(setting_range(CensorKind::Splatter, "effect.colorPool[12].weight"), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Splatter, "effect.colorPool[12].weight"),
            setting_range(CensorKind::Splatter, "effect.colorPool[].weight"));
  EXPECT_EQ(setting_range(CensorKind::Splatter, "effect.colorPool[1x].weight"), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Bar, "effect.sigma"), nullptr) << "the blur's";
  EXPECT_NE(setting_range(CensorKind::Blur, "effect.sigma"), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Random, "area.size"), nullptr);
  // A random kind's weights, by their kinds' codes.
  ASSERT_NE(setting_range(CensorKind::Random, "censorWeights.3"), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Random, "censorWeights.3"),
            setting_range(CensorKind::Random, "censorWeights.12"));
  EXPECT_EQ(setting_range(CensorKind::Random, "censorWeights."), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Random, "censorWeights.3x"), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Bar, "censorWeights.3"), nullptr);
  EXPECT_EQ(setting_range(CensorKind::Bar, "area.siz"), nullptr);

  const SettingRange size = *setting_range(CensorKind::Bar, "area.size");
  EXPECT_FALSE(size.holds(0));
  EXPECT_TRUE(size.holds(1e-6));
  EXPECT_FALSE(size.holds(std::nan("")));
  EXPECT_EQ(setting_range_text(size), "more than 0 up to 10");
  EXPECT_EQ(setting_range_text(*setting_range(CensorKind::Bar, "shadow.offsetX")), "-2048 to 2048");
  EXPECT_EQ(setting_out_of_range_text({"area.size", 0, "0", &size}),
            "area.size 0 is out of its range, more than 0 up to 10");
  EXPECT_EQ(setting_out_of_range_text({"area.sizes", 1, "1", nullptr}), "area.sizes 1 has no usable range");
}

// The weights of a random kind: every float from 0 up, the largest included, is a share; the first weight
// that is none is named by the lowest code, whatever the map's order.
TEST(SettingRangesTest, RandomWeightsOutOfTheirRangeAreNamedByTheLowestCode) {
  using config::WeightedCensorKind;
  constexpr float kMax = std::numeric_limits<float>::max(), kInf = std::numeric_limits<float>::infinity();
  config::RandomCensorConfig random{config::RandomCensorMode::Random,
                                    {{WeightedCensorKind::Bar, kMax}, {WeightedCensorKind::Noise, 0.0F}}};
  EXPECT_FALSE(first_random_weight_out_of_range(random));
  for (const float bad : {std::nanf(""), kInf, -kInf, -1.0F, -1e-30F}) {
    random.censor_weights[WeightedCensorKind::Noise] = bad;
    random.censor_weights[WeightedCensorKind::Blur] = bad;
    const auto out = first_random_weight_out_of_range(random);
    ASSERT_TRUE(out) << bad;
    EXPECT_EQ(out->path, "censorWeights.2");
    EXPECT_EQ(setting_out_of_range_text(*out),
              "censorWeights.2 " + setting_number_text(bad) + " is out of its range, 0 to 3.4028234663852886e+38");
  }
}

}  // namespace
}  // namespace tessaly::censoring
