// Whole frames through the censor pipeline: the fixture frame read from its PNG file, configurations
// written as the page's JSON, the painted frame written to the artifacts folder and checked by probes.

#include "censoring/paint_censors.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "frame_fixture.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;

constexpr int kBar = 3, kPixel = 1, kBlur = 2, kTriangle = 4, kGlitch = 6, kSticker = 7, kSplatter = 9;
constexpr int kRegular = 0, kInverse = 1;

struct Probe {
  const char* name;
  std::int32_t x, y;
  std::optional<Rgba> expected;  // nullopt: the frame's own colour there
  int tolerance = 2;
};

void expect_probes(WrappedFrame& frame, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    const Rgba want = p.expected.value_or(rgba_of(fixture_frame(), p.x, p.y));
    EXPECT_TRUE(near(frame.at(p.x, p.y), want, p.tolerance)) << p.name << " at (" << p.x << ", " << p.y << ")";
  }
}

const Rgba kBlack{0, 0, 0, 255};
const Rgba kBlue{0, 0, 255, 255};

// One frame with the configuration and detections; the result, with the picture written out as `name`.
Result<void, GeneralError> paint_one(const std::string& name, CensoringContext& context, WrappedFrame& frame,
                                     const std::vector<Found>& found) {
  auto done = paint_censors(context, frame.surface, frame_detections(found), std::nullopt, FrameAlpha::Opaque);
  write_artifact(frame.surface.snapshot(), name);
  return done;
}

TEST(PaintCensorsGoldenTest, StillImages) {
  const struct {
    const char* name;
    json config;
    std::vector<Found> found;
    std::vector<Probe> probes;
  } cases[] = {
      {"default_configuration",
       json::object(),
       // A female breast (enabled by default) and a face (not enabled).
       {{{140, 20, 200, 70}, 4}, {{150, 100, 220, 150}, 12}},
       {{"inside the breast's bar", 170, 45, kBlack},
        {"bar corner", 141, 21, kBlack},
        {"just outside the bar", 138, 45, {}},
        {"the face is not censored", 185, 125, {}},
        {"elsewhere", 10, 150, {}}}},
      {"inverse_bar",
       {{"censorSelections",
         {selection(
             kBar, {4}, kInverse,
             {{"barCensorConfig", kind_config("defaultBarCensorConfig", {{"effect", {{"color", "#0000FF"}}}})}})}}},
       {{{140, 20, 200, 70}, 4}},
       {{"inside the area: the frame", 170, 45, {}},
        {"outside: the bar colour", 20, 140, kBlue},
        {"outside, near the area", 137, 45, kBlue}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CensoringContext context = make_context(censor_config(c.config));
    WrappedFrame frame(fixture_frame());
    auto done = paint_one(c.name, context, frame, c.found);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    expect_probes(frame, c.probes);
  }
}

json solid(const char* color) { return {{"tag", "solid"}, {"content", color}}; }

const json kNoShadow = {{"size", 0.0}, {"color", "#00000000"}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"blur", 0.0}};

json wall_of_text(const char* color) {
  return {{"wordPool", {"Censored"}},
          {"drawMode", 0},
          {"size", 8.0},
          {"gap", 2},
          {"lineHeight", 1.5},
          {"lineStagger", 5},
          {"angle", 0.0},
          {"color", solid(color)},
          {"fontFamilyName", "Noto Sans"},
          {"fontWeight", 1},
          {"fontSlant", 0},
          {"strokeSize", 0.0},
          {"strokeColor", "#000000"},
          {"shadow", kNoShadow}};
}

json caption(const char* color, const char* pack) {
  return {{"enabledCaptionPackNames", {pack}},
          {"color", solid(color)},
          {"fontFamilyName", "Noto Sans"},
          {"fontWeight", 2},
          {"fontSlant", 0},
          {"lineHeight", 1.2},
          {"padding", 5.0},
          {"strokeWidth", 0.0},
          {"strokeColor", "#000000"},
          {"shadow", kNoShadow}};
}

config::CaptionPack caption_pack(const char* name, std::vector<const char*> texts) {
  config::CaptionPack p;
  p.name = name;
  for (const char* t : texts) p.entries.emplace(t, config::CaptionEntry{t, {4}, 1.0f, {}});
  return p;
}

bool near_colour(Rgba c, Rgba want, int tolerance) { return near(c, want, tolerance); }

int count_pixels(WrappedFrame& frame, canvas::IRect r, Rgba want, int tolerance) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) n += near_colour(frame.at(x, y), want, tolerance) ? 1 : 0;
  return n;
}

// A full-area kind with every decoration: a blue bar with a shadow below right, a red border inside its
// edge, a white wall of text and a green caption inside.
TEST(PaintCensorsGoldenTest, AFullAreaKindWithShadowBorderWallOfTextAndCaption) {
  const json bar = kind_config(
      "defaultBarCensorConfig",
      {{"effect", {{"color", "#0000FF"}}},
       {"stroke", {{"size", 10.0}, {"color", "#FF0000"}}},
       {"shadow", {{"size", 5.0}, {"color", "#000000"}, {"offsetX", 40.0}, {"offsetY", 40.0}, {"blur", 0.0}}},
       {"wallOfText", wall_of_text("#FFFFFF")},
       {"caption", caption("#00FF00", "test")}});
  CensoringContext context =
      make_context(censor_config({{"censorSelections", {selection(kBar, {4}, kRegular, {{"barCensorConfig", bar}})}}}),
                   {caption_pack("test", {"HIDE"})});
  WrappedFrame frame(fixture_frame());
  ASSERT_TRUE(paint_one("decorated_bar", context, frame, {{{120, 20, 220, 110}, 4}}).has_value());

  // s = (256 + 160) / 2048; the border is rnd(10 × s) = 2 pixels, inside the area's edge.
  const int row = 24;
  int left = 0;
  while (left < 256 && !near_colour(frame.at(left, row), {255, 0, 0, 255}, 2)) ++left;
  ASSERT_LT(left, 200);
  EXPECT_TRUE(near_colour(frame.at(left + 1, row), {255, 0, 0, 255}, 2));
  EXPECT_FALSE(near_colour(frame.at(left + 2, row), {255, 0, 0, 255}, 40));
  EXPECT_TRUE(near(frame.at(left - 1, row), rgba_of(fixture_frame(), left - 1, row), 2)) << "the frame outside";
  // Inside: the bar with white words and green caption letters on it.
  const canvas::IRect inside{left + 3, 23, 217, 107};
  EXPECT_GT(count_pixels(frame, inside, kBlue, 2), 1000);
  EXPECT_GT(count_pixels(frame, inside, {255, 255, 255, 255}, 8), 30);
  EXPECT_GT(count_pixels(frame, inside, {0, 255, 0, 255}, 8), 30);
  // The shadow, offset by 40 × s = 8 pixels and grown by 5 × s: black just beyond the bottom right corner.
  EXPECT_TRUE(near(frame.at(224, 114), kBlack, 2));
  EXPECT_TRUE(near(frame.at(160, 117), kBlack, 2));
  EXPECT_TRUE(near(frame.at(122, 112), rgba_of(fixture_frame(), 122, 112), 2)) << "left of the shadow";
}

// A pixel selection listed after a blur of the same area: unjoined, it pixelates the frame as captured
// (black and white cells from the stripes); joined, it pixelates the blur (grey cells).
TEST(PaintCensorsGoldenTest, APixelSelectionAfterABlurReadsTheCapturedFrameUnlessJoined) {
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined" : "unjoined");
    const json blur = kind_config("defaultBlurCensorConfig");
    const json pixel = kind_config("defaultPixelCensorConfig",
                                   {{"effect", {{"size", 40.0}, {"samplingMode", 1}, {"scaleWithDetection", false}}}});
    json second = selection(kPixel, {4}, kRegular, {{"pixelCensorConfig", pixel}});
    second["isJoinedWithPreviousSelection"] = joined;
    CensoringContext context = make_context(
        censor_config({{"censorSelections", {selection(kBlur, {4}, kRegular, {{"blurCensorConfig", blur}}), second}}}));
    WrappedFrame frame(fixture_frame());
    ASSERT_TRUE(paint_one(joined ? "pixel_after_blur_joined" : "pixel_after_blur_unjoined", context, frame,
                          {{{32, 32, 96, 96}, 4}})
                    .has_value());
    // Cells of 8 pixels: one probe in each, away from the area's edge.
    for (int y = 44; y < 84; y += 8) {
      for (int x = 44; x < 84; x += 8) {
        const Rgba c = frame.at(x, y);
        if (joined) {
          EXPECT_TRUE(near(c, {128, 128, 128, 255}, 40)) << x << ", " << y;
        } else {
          EXPECT_TRUE(near(c, kBlack, 2) || near(c, {255, 255, 255, 255}, 2)) << x << ", " << y;
        }
      }
    }
  }
}

// The longest run of one red value along row y between x0 and x1: the cell size over the red ramp.
int longest_run(WrappedFrame& frame, int y, int x0, int x1) {
  int best = 0, run = 0, last = -1;
  for (int x = x0; x < x1; ++x) {
    const int r = frame.at(x, y).r;
    run = r == last ? run + 1 : 1;
    last = r;
    best = std::max(best, run);
  }
  return best;
}

// Cells sized by each area's detection: size 20 times d / 256, d the detection's mean side.
TEST(PaintCensorsGoldenTest, PerAreaPixelCellsFollowEachDetectionsSize) {
  const json pixel =
      kind_config("defaultPixelCensorConfig", {{"effect", {{"size", 20.0}, {"scaleWithDetection", true}}}});
  CensoringContext context = make_context(
      censor_config({{"censorSelections", {selection(kPixel, {4}, kRegular, {{"pixelCensorConfig", pixel}})}}}));
  WrappedFrame frame(fixture_frame());
  // d = 100 gives cells of rnd(7.8125) = 8; d = 40 gives rnd(3.125) = 3.
  ASSERT_TRUE(
      paint_one("pixel_per_area", context, frame, {{{150, 10, 250, 110}, 4}, {{110, 112, 150, 152}, 4}}).has_value());
  EXPECT_EQ(longest_run(frame, 60, 156, 244), 8);
  EXPECT_EQ(longest_run(frame, 132, 114, 146), 3);
  EXPECT_TRUE(near(frame.at(105, 132), rgba_of(fixture_frame(), 105, 132), 0)) << "between the areas";
}

TEST(PaintCensorsGoldenTest, AnInverseGlitchDrawsNothing) {
  CensoringContext context = make_context(censor_config({{"censorSelections", {selection(kGlitch, {4}, kInverse)}}}));
  WrappedFrame frame(fixture_frame());
  ASSERT_TRUE(paint_one("inverse_glitch", context, frame, {{{40, 40, 120, 120}, 4}}).has_value());
  EXPECT_TRUE(std::ranges::equal(frame.pixels, fixture_frame().pixels()));
}

// The second of three selections cannot be painted (its triangle's blur is below 0, where the blur has no
// filter): its areas get the plain cover (over the first's bar), the third is painted, the frame is
// painted, and one warning names the selection and the setting.
TEST(PaintCensorsGoldenTest, AFailingSelectionIsCoveredPlainlyAndTheOthersArePainted) {
  const json red = kind_config("defaultBarCensorConfig", {{"effect", {{"color", "#FF0000"}}}});
  const json blue = kind_config("defaultBarCensorConfig", {{"effect", {{"color", "#0000FF"}}}});
  const json triangle = kind_config("defaultTriangleCensorConfig", {{"effect", {{"blur", -1.0}}}});
  CensoringContext context =
      make_context(censor_config({{"censorSelections",
                                   {selection(kBar, {4}, kRegular, {{"barCensorConfig", red}}),
                                    selection(kTriangle, {4}, kRegular, {{"triangleCensorConfig", triangle}}),
                                    selection(kBar, {5}, kRegular, {{"barCensorConfig", blue}})}}}));
  WrappedFrame frame(fixture_frame());
  core::log::ScopedCapture capture(core::log::Level::Warn);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        paint_one("failing_second_selection", context, frame, {{{140, 20, 200, 70}, 4}, {{140, 100, 200, 150}, 5}})
            .has_value());
  }
  EXPECT_TRUE(near(frame.at(170, 45), {0, 0, 0, 255}, 0)) << "selection 2's cover";
  EXPECT_TRUE(near(frame.at(170, 125), {0, 0, 255, 255}, 0)) << "selection 3";
  ASSERT_EQ(capture.events().size(), 1u) << "once for the configuration";
  EXPECT_EQ(capture.events()[0].message,
            "The triangle censor of selection 1 cannot be painted with its settings (effect.blur -1 is out of its "
            "range, 0 to 2048); its areas are covered plainly until they change");
}

// A sticker selection with no sticker to draw over an area (none loaded, none of the enabled sources, none
// for the detection's class) hides it with the plain cover and says so once; a sticker that fits is drawn.
// The area is of one colour, as a detected thing may well be.
TEST(PaintCensorsGoldenTest, AStickerSelectionWithoutAStickerForAnAreaIsCoveredPlainly) {
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255};
  const canvas::Image square = image_of(256, 160, [](std::int32_t x, std::int32_t y) {
    return x >= 140 && x < 200 && y >= 20 && y < 70 ? 0xFFFF0000u : 0xFF808080u;
  });
  const auto pack = [](std::string name, std::int32_t content_kind) {
    const canvas::Image picture = image_of(4, 4, [](std::int32_t, std::int32_t) { return 0xFF00FF00u; });
    LoadedStickerPack p;
    p.name = std::move(name);
    p.stickers.push_back(
        std::make_shared<const LoadedSticker>(LoadedSticker{"green", picture, 4, 4, 1.0f, 1.0f, {}, {content_kind}}));
    return p;
  };
  const struct {
    const char* name;
    std::vector<LoadedStickerPack> packs;
    Rgba middle;
    std::size_t warnings;
  } cases[] = {{"no pack loaded", {}, kBlack, 1},
               {"no enabled pack loaded", {pack("other", 4)}, kBlack, 1},
               {"no sticker for the class", {pack("p", 5)}, kBlack, 1},
               {"a sticker that fits", {pack("p", 4)}, green, 0}};
  const json sticker = kind_config("defaultStickerCensorConfig", {{"effect", {{"enabledSources", {"p"}}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CensoringContext context = make_context(
        censor_config({{"censorSelections", {selection(kSticker, {4}, kRegular, {{"stickerCensorConfig", sticker}})}}}),
        {}, 1, c.packs);
    WrappedFrame frame(square);
    core::log::ScopedCapture capture(core::log::Level::Warn);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(paint_censors(context, frame.surface, frame_detections({{{140, 20, 200, 70}, 4}}), std::nullopt,
                                FrameAlpha::Opaque)
                      .has_value());
    }
    EXPECT_TRUE(near(frame.at(170, 45), c.middle, 0)) << "the area's middle";
    EXPECT_TRUE(near(frame.at(141, 21), c.middle, 0)) << "the area's corner";
    EXPECT_FALSE(near(frame.at(170, 45), red, 0)) << "the area shows";
    EXPECT_TRUE(near(frame.at(20, 100), {128, 128, 128, 255}, 0)) << "outside the area";
    EXPECT_EQ(capture.events().size(), c.warnings);
  }
}

// A splatter none of whose colours has a chance draws no blot: its areas get the plain cover, told by the
// painter, so an area of one colour (which the check of pixels passes over) is covered as well.
TEST(PaintCensorsGoldenTest, ASplatterWithNoColourToDrawIsCoveredPlainly) {
  json pool = json::array();
  for (int i = 0; i < 3; ++i) pool.push_back({{"color", {{"tag", "solid"}, {"content", "#FF00FF"}}}, {"weight", 0.0}});
  const json splatter = kind_config("defaultSplatterCensorConfig", {{"effect", {{"colorPool", pool}}}});
  CensoringContext context = make_context(censor_config(
      {{"censorSelections", {selection(kSplatter, {4}, kRegular, {{"splatterCensorConfig", splatter}})}}}));
  WrappedFrame frame(flat_image(256, 160, 0xFF3080C0));
  core::log::ScopedCapture capture(core::log::Level::Warn);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(paint_one("colourless_splatter", context, frame, {{{40, 40, 120, 120}, 4}}));
  EXPECT_TRUE(near(frame.at(80, 80), kBlack, 0)) << "the area's middle";
  EXPECT_TRUE(near(frame.at(20, 20), {48, 128, 192, 255}, 0)) << "outside the area";
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "The splatter censor of selection 0 has nothing to draw over a detection (no colour of its pool has a "
            "chance); its areas are covered plainly until that changes");
}

}  // namespace
}  // namespace tessaly::censoring
