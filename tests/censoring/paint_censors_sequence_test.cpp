// Frame sequences: random picks kept across frames and drawn again after a reset or a failed frame, a
// rebuild per batch of changes, and the selections a frame resolves.

#include <map>

#include <gtest/gtest.h>

#include "censoring/paint_censors.hpp"
#include "frame_fixture.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;

// Paints several frames through one CensoringContext and checks what that context carries from one
// to the next: random picks, configuration derives and captions. paint_frame() starts each time
// from a fresh copy of the fixture picture, so a difference between two of its results comes from
// the context or the overlay. Tests that edit settings between frames set the context's outdated
// flags themselves, or leave them unset to show that the old state stands. The last test paints
// nothing and calls the two resolving steps directly, picks first and then selections.
constexpr int kBar = 3, kRandom = 11;
constexpr int kRegular = 0, kInverse = 1;
const Rgba kRed{255, 0, 0, 255};
// One box from (140, 20) to (200, 70) of content kind 4. Its middle is (170, 45), the point the
// colour checks read.
const std::vector<Found> kBreast = {{{140, 20, 200, 70}, 4}};

json random_config(int mode, const json& weights) { return {{"mode", mode}, {"censorWeights", weights}}; }

// A random selection over female breasts whose own bar is red and whose own pixel cells are large.
json random_selection(int mode, const json& weights) {
  // The two looks are easy to tell apart: a red bar can only be the selection's own bar, and a
  // cell of 60 is as wide as the detected box.
  return selection(kRandom, {4}, kRegular,
                   {{"randomCensorConfig", random_config(mode, weights)},
                    {"barCensorConfig", kind_config("defaultBarCensorConfig", {{"effect", {{"color", "#FF0000"}}}})},
                    {"pixelCensorConfig", kind_config("defaultPixelCensorConfig", {{"effect", {{"size", 60.0}}}})}});
}

// Holds the picture next to the result, so that a test can look at what a failed frame left
// behind.
struct Painted {
  Result<void, GeneralError> result;
  canvas::Image image;
};

Painted paint_frame(CensoringContext& context, std::optional<DebugOverlay> overlay = std::nullopt) {
  WrappedFrame frame(fixture_frame());
  auto result =
      paint_censors(context, frame.surface, frame_detections(kBreast), std::move(overlay), FrameAlpha::Opaque);
  // The snapshot is taken whether or not painting succeeded; the failed-frame test compares it.
  return {std::move(result), frame.surface.snapshot()};
}

// The tolerance is 0: the bar must be exactly the configured red, which a blend or a generated
// colour would miss.
bool is_red_bar(const canvas::Image& image) { return near(rgba_of(image, 170, 45), kRed, 0); }
bool is_untouched(const canvas::Image& image) { return std::ranges::equal(image.pixels(), fixture_frame().pixels()); }

TEST(RandomPicksAcrossFramesTest, APickIsKeptFromFrameToFrame) {
  // Bar or pixel, even odds: a pick drawn again every frame would change the picture within a few frames.
  CensoringContext context =
      make_context(censor_config({{"censorSelections", {random_selection(0, {{"3", 1.0}, {"1", 1.0}})}}}), {}, 7);
  const Painted first = paint_frame(context);
  ASSERT_TRUE(first.result.has_value());
  EXPECT_FALSE(is_untouched(first.image));
  // With even odds and a new draw each frame, twelve repeats of the first picture would come about
  // once in 4096 runs of draws.
  for (int i = 0; i < 12; ++i) {
    const Painted next = paint_frame(context);
    ASSERT_TRUE(next.result.has_value());
    ASSERT_TRUE(std::ranges::equal(next.image.pixels(), first.image.pixels())) << "frame " << i + 2;
  }
}

// When no kind has a weight above zero there is nothing to pick. That counts as success and leaves
// the picture exactly as captured, not as an error.
TEST(RandomPicksAcrossFramesTest, WeightsAllZeroPaintNothingOnEveryFrame) {
  CensoringContext context =
      make_context(censor_config({{"censorSelections", {random_selection(0, {{"2", 0.0}, {"1", 0.0}})}}}));
  for (int i = 0; i < 3; ++i) {
    const Painted p = paint_frame(context);
    ASSERT_TRUE(p.result.has_value());
    EXPECT_TRUE(is_untouched(p.image)) << "frame " << i + 1;
  }
}

TEST(RandomPicksAcrossFramesTest, SuperRandomPaintsItsGeneratedConfigurationUnderItsOwnKey) {
  CensoringContext context = make_context(censor_config({{"censorSelections", {random_selection(1, {{"3", 1.0}})}}}));
  const Painted first = paint_frame(context);
  ASSERT_TRUE(first.result.has_value()) << first.result.error().message();
  const Painted second = paint_frame(context);
  ASSERT_TRUE(second.result.has_value());
  EXPECT_FALSE(is_untouched(first.image));
  EXPECT_FALSE(is_red_bar(first.image)) << "a generated bar, not the selection's own";
  EXPECT_TRUE(std::ranges::equal(first.image.pixels(), second.image.pixels())) << "the generated configuration is kept";
  // A generated configuration keeps its state under "randomized_" and the selection's position, so
  // the plain "0" must be absent: that key would mean the selection's own settings had been
  // painted.
  const PaintState& state = context.paint_states.at(0);
  EXPECT_TRUE(state.selection_states.contains("randomized_0"));
  EXPECT_FALSE(state.selection_states.contains("0"));
  EXPECT_TRUE(state.used_caption_texts.empty());
}

TEST(RandomPicksAcrossFramesTest, PicksAreDrawnAgainAfterAResetAndAfterAFailedFrame) {
  CensoringContext context = make_context(censor_config({{"censorSelections", {random_selection(0, {{"3", 1.0}})}}}));
  // Swaps the weights in the live configuration without setting an outdated flag, so a pick
  // already made is not disturbed. The weights go through censor_config() as the default random
  // configuration and are copied out of it parsed.
  auto only = [&](const char* kind) {
    context.censor_config.censor_selections[0].random_censor_config =
        censor_config({{"defaultRandomCensorConfig", random_config(0, {{kind, 1.0}})}}).default_random_censor_config;
  };
  ASSERT_TRUE(is_red_bar(paint_frame(context).image));

  only("1");  // pixel only now, but the bar pick stands
  EXPECT_TRUE(is_red_bar(paint_frame(context).image));

  // Now the pick is dropped, and pixel is the one kind with a weight, so the frame must be changed
  // but not red.
  context.paint_states_outdated = true;
  const Painted after_reset = paint_frame(context);
  EXPECT_FALSE(is_red_bar(after_reset.image));
  EXPECT_FALSE(is_untouched(after_reset.image));

  // A frame whose logo cannot be drawn fails after its censors; its picks go with it.
  only("3");
  // Three bytes that are no image. The failure needs show_logo as well, which is why the last
  // frame, painted without an overlay, succeeds with the same logo still in the context.
  context.logo_image = decode_logo(std::vector<std::uint8_t>{1, 2, 3});
  DebugOverlay overlay;
  overlay.show_logo = true;
  const Painted failed = paint_frame(context, overlay);
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().message(), "Failed to paint debug entries");
  // The outer message says which step failed and its source says why; the pointer is checked
  // before it is followed.
  ASSERT_NE(failed.result.error().source(), nullptr);
  EXPECT_EQ(failed.result.error().source()->display_text(), "Logo image could not be loaded");
  EXPECT_TRUE(std::ranges::equal(failed.image.pixels(), after_reset.image.pixels())) << "the censors stay";

  EXPECT_TRUE(is_red_bar(paint_frame(context).image)) << "drawn again";
}

TEST(ConfigChangesTest, SeveralChangesBeforeAFrameCostOneRebuild) {
  CensoringContext context = make_context(censor_config({{"censorSelections", {selection(kBar, {4})}}}));
  int rebuilds = 0;
  // Counts the calls and passes them on to the real function, so the frame is painted with true
  // derives while the test sees how often they were built.
  const ConfigDerivesFn counting = [&](const canvas::FontRegistry& fonts,
                                       std::span<const config::CensorSelection> selections,
                                       std::span<const config::CaptionPack> packs) {
    ++rebuilds;
    return new_config_derives(fonts, selections, packs);
  };
  // Imitates one settings change: it marks both kinds of kept state as outdated, then merges a new
  // selection list into the live configuration. No frame is painted in between, so the three calls
  // below pile up.
  auto change = [&](const json& bar_patch) {
    const json selections = {
        selection(kBar, {4}, kRegular, {{"barCensorConfig", kind_config("defaultBarCensorConfig", bar_patch)}})};
    auto partial = codec::json::from_json_value<config::PartialCensorConfig>(json{{"censorSelections", selections}});
    ASSERT_TRUE(partial.has_value());
    context.config_derives_outdated = context.paint_states_outdated = true;
    merge_partial_censor_config(std::move(*partial), context.censor_config);
  };
  change({{"effect", {{"color", "#00FF00"}}}});
  change({{"effect", {{"color", "#FF0000"}}}});
  // The last change differs from the second by its caption. It names no pack, but its presence is
  // what the check for the bar's derives looks for.
  change({{"effect", {{"color", "#FF0000"}}},
          {"caption",
           {{"enabledCaptionPackNames", json::array()},
            {"color", {{"tag", "solid"}, {"content", "#FFFFFF"}}},
            {"fontFamilyName", "Noto Sans"},
            {"fontWeight", 1},
            {"fontSlant", 0},
            {"lineHeight", 1.2},
            {"padding", 5.0},
            {"strokeWidth", 0.0},
            {"strokeColor", "#000000"},
            {"shadow", {{"size", 0.0}, {"color", "#00000000"}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"blur", 0.0}}}}}});

  WrappedFrame frame(fixture_frame());
  ASSERT_TRUE(
      paint_censors(context, frame.surface, frame_detections(kBreast), std::nullopt, FrameAlpha::Opaque, counting));
  EXPECT_EQ(rebuilds, 1);
  EXPECT_TRUE(near(frame.at(170, 45), kRed, 0)) << "the last change is painted";
  EXPECT_NE(context.config_derives.at("0").find(config::CensorKind::Bar), nullptr) << "the last change's caption";
  // Nothing has changed since the last frame, so the count must stay at 1: the first frame has to
  // clear the flag as well as act on it.
  ASSERT_TRUE(
      paint_censors(context, frame.surface, frame_detections(kBreast), std::nullopt, FrameAlpha::Opaque, counting));
  EXPECT_EQ(rebuilds, 1);
}

// The detection is there on both calls but no selection asks for it. The overlay does not depend
// on selections, so the same frame changes as soon as an entry is given.
TEST(ConfigChangesTest, NoSelectionsPaintNothingAndAnOverlayStillDraws) {
  CensoringContext context = make_context(censor_config({{"censorSelections", json::array()}}));
  WrappedFrame frame(fixture_frame());
  ASSERT_TRUE(paint_censors(context, frame.surface, frame_detections(kBreast), std::nullopt));
  EXPECT_TRUE(std::ranges::equal(frame.pixels, fixture_frame().pixels()));
  DebugOverlay overlay;
  overlay.entries = {{"42 fps", DebugEntryAnchor::TopLeft}};
  ASSERT_TRUE(paint_censors(context, frame.surface, frame_detections(kBreast), overlay));
  EXPECT_FALSE(std::ranges::equal(frame.pixels, fixture_frame().pixels()));
}

// With selections but none resolved, the frame is still drawn back over itself, which changes only a
// translucent frame; a caller whose frame is opaque has that draw skipped.
TEST(ConfigChangesTest, TheFrameIsDrawnBackOverItselfUnlessTheCallerSaysItIsOpaque) {
  // The colours before are unpremultiplied and those after premultiplied: 0x80FF0000 is held as
  // (128, 0, 0, 128). Drawn over itself it becomes 128 + 128 × 127 / 255 ≈ 192 in red and alpha.
  // An opaque pixel covers itself and stays the same.
  const struct {
    const char* name;
    std::uint32_t argb;
    FrameAlpha alpha;
    Rgba after;
  } cases[] = {
      {"translucent", 0x80FF0000, FrameAlpha::Any, {192, 0, 0, 192}},
      {"translucent, said to be opaque", 0x80FF0000, FrameAlpha::Opaque, {128, 0, 0, 128}},
      {"opaque", 0xFFFF0000, FrameAlpha::Any, {255, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The selection wants kind 7 and the detection is of kind 4, so a selection exists but none is
    // resolved.
    CensoringContext context = make_context(censor_config({{"censorSelections", {selection(kBar, {7})}}}));
    WrappedFrame frame(flat_image(8, 8, c.argb));
    ASSERT_TRUE(paint_censors(context, frame.surface, frame_detections(kBreast), std::nullopt, c.alpha));
    EXPECT_TRUE(near(frame.at(3, 3), c.after, 1));
  }
}

// The heavy configuration: a blur with a shadow, a border, the default wall of text and a caption from a
// pack of five, over four objects of different shapes, each tracked (its id the same on every frame); and the
// same decorations on pixel cells sized by each area, which draws every area by itself. The captions' solid
// letters are kept from the first frame on.
TEST(CaptionsAcrossFramesTest, EachObjectKeepsItsCaptionFromTheFirstFrameOn) {
  const json decorations = {
      {"stroke", {{"size", 4.0}, {"color", "#FF0000"}}},
      {"shadow", {{"size", 10.0}, {"color", "#00000080"}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"blur", 10.0}}},
      {"wallOfText",
       {{"wordPool", {"Censored"}},
        {"drawMode", 0},
        {"size", 1.5},
        {"gap", 2},
        {"lineHeight", 1.5},
        {"lineStagger", 5},
        {"angle", 0.0},
        {"color", {{"tag", "automatic"}, {"content", {{"alpha", 1.0}}}}},
        {"fontFamilyName", "Noto Sans"},
        {"fontWeight", 1},
        {"fontSlant", 0},
        {"strokeSize", 0.0},
        {"strokeColor", "#000000"},
        {"shadow", {{"size", 0.0}, {"color", "#00000080"}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"blur", 0.0}}}}},
      {"caption",
       {{"enabledCaptionPackNames", {"five"}},
        {"color", {{"tag", "solid"}, {"content", "#FFFFFF"}}},
        {"fontFamilyName", "Noto Sans"},
        {"fontWeight", 1},
        {"fontSlant", 0},
        {"lineHeight", 1.2},
        {"padding", 15.0},
        {"strokeWidth", 0.0},
        {"strokeColor", "#000000"},
        {"shadow", {{"size", 0.0}, {"color", "#00000080"}, {"offsetX", 0.0}, {"offsetY", 0.0}, {"blur", 0.0}}}}}};
  // Only the effect is added; the decorations stay identical, so a difference between the two
  // kinds cannot come from them.
  json per_area = decorations;
  per_area["effect"] = {{"size", 20.0}, {"scaleWithDetection", true}};
  const struct {
    const char* name;
    json selection;
  } kinds[] = {
      {"blur",
       selection(2, {4}, kRegular, {{"blurCensorConfig", kind_config("defaultBlurCensorConfig", decorations)}})},
      {"pixel cells by area",
       selection(1, {4}, kRegular, {{"pixelCensorConfig", kind_config("defaultPixelCensorConfig", per_area)}})},
  };
  config::CaptionPack five;
  five.name = "five";
  // Five texts for four objects: a caption chosen anew on each frame would soon show up as another
  // text or layout.
  for (const char* text : {"Hidden", "Nothing to see here", "Censored for your peace of mind", "Not today", "Blocked"})
    five.entries.emplace(text, config::CaptionEntry{text, {4}, 1.0f, {}});
  // The last number is the track id, by which the caption memory is looked up below. The boxes do
  // not overlap, so no caption is covered by another object's censor.
  const std::vector<Found> objects = {{{20, 20, 170, 200}, 4, 0.9f, 1},
                                      {{220, 30, 520, 130}, 4, 0.9f, 2},
                                      {{560, 40, 640, 300}, 4, 0.9f, 3},
                                      {{200, 180, 420, 340}, 4, 0.9f, 4}};
  // Red grows to the right, green grows downwards and blue alternates in squares of 6 pixels, so a
  // censor has both slow and sharp changes to work on.
  const canvas::Image picture = image_of(720, 400, [](std::int32_t x, std::int32_t y) {
    return 0xFF000000u | static_cast<std::uint32_t>(x * 255 / 720) << 16 |
           static_cast<std::uint32_t>(y * 255 / 400) << 8 | static_cast<std::uint32_t>(((x / 6 + y / 6) % 2) * 255);
  });
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    CensoringContext context = make_context(censor_config({{"censorSelections", {kind.selection}}}), {five}, 5);
    // Wraps the untouched picture anew for each frame, so the censors never work on their own
    // earlier output.
    const auto paint = [&] {
      WrappedFrame frame(picture);
      EXPECT_TRUE(paint_censors(context, frame.surface, frame_detections(objects), std::nullopt, FrameAlpha::Opaque)
                      .has_value());
      return frame.surface.snapshot();
    };
    // Each object's caption, by its track id: the layout drawn over it.
    const auto captions = [&] {
      // Compares layouts by address, not by text: equal maps mean that the very same layout
      // objects are still in use. The pointers are not owned and are good only until the paint
      // states are rebuilt.
      std::map<std::uint32_t, const TextLayout*> shown;
      for (const auto& [id, choice] : context.paint_states.at(0).selection_states.at("0").caption_memory)
        shown[id] = choice.layout.get();
      return shown;
    };
    // Counts the captions whose drawn form has been made, not just those with an entry in the
    // list.
    const auto kept = [&] {
      std::size_t made = 0;
      for (const KeptCaption& caption : context.paint_states.at(0).selection_states.at("0").drawn_captions)
        made += caption.kept.made ? 1 : 0;
      return made;
    };
    // From a start, then from a settings change (the same settings given again, as the page does).
    for (const char* from : {"start", "settings change"}) {
      SCOPED_TRACE(from);
      const canvas::Image first = paint();
      // Taken anew in each round, because the change at the end of the previous round lets the
      // context drop its layouts. Comparing across that point would compare pointers to objects
      // that may be gone.
      const auto first_captions = captions();
      EXPECT_EQ(first_captions.size(), objects.size()) << "every object has a caption";
      for (int i = 2; i <= 6; ++i) {
        const canvas::Image next = paint();
        EXPECT_EQ(captions(), first_captions) << "frame " << i;
        EXPECT_TRUE(std::ranges::equal(next.pixels(), first.pixels())) << "frame " << i;
      }
      EXPECT_EQ(kept(), objects.size()) << "every caption kept";
      // Takes effect at the next paint(), the first frame of the "settings change" round. After
      // that round nothing is painted, so setting the flags again has no effect.
      context.config_derives_outdated = context.paint_states_outdated = true;
    }
  }
}

// What a frame resolves, as (key, kind index, detection count).
struct Resolved {
  std::string key;
  // The index of the configuration's alternative, which is not the number used in the settings: a
  // bar is 3 there and 0 here, and 12 there is 3 here.
  std::size_t kind = 0;
  std::size_t detections = 0;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
// Found by GoogleTest through the argument's type, so a failed comparison prints entries such as
// "randomized_2/6/2" instead of raw bytes.
void PrintTo(const Resolved& r, std::ostream* os) { *os << r.key << "/" << r.kind << "/" << r.detections; }

TEST(ResolveSelectionsTest, Table) {
  // Kind 4 twice with a 5 between them, so a selection on 4 resolves two detections and one on 5
  // resolves one.
  const std::vector<LabeledDetection> detections = label_detections(
      frame_detections({{{0, 0, 10, 10}, 4}, {{20, 0, 30, 10}, 5}, {{40, 0, 50, 10}, 4}}), content_kind_labels());
  json unset = selection(kBar, {});
  // The kind is present as a key but switched off, which must count the same as not being listed.
  unset["contentKinds"] = {{"4", false}};
  // The mixed row shows that keys follow positions in the settings, not in the result: the
  // selection at 3 matches nothing and is left out, yet the one after it is still "randomized_4".
  // An inverse selection differs from a regular one in being kept with no detections, since it
  // still has something to paint.
  const struct {
    const char* name;
    json selections;
    json default_random;
    std::vector<Resolved> resolved;
  } cases[] = {
      {"no selections", json::array(), nullptr, {}},
      {"regular without matches yields nothing", {selection(kBar, {7})}, nullptr, {}},
      {"inverse without matches still paints", {selection(kBar, {7}, kInverse)}, nullptr, {{"0", 0, 0}}},
      {"a kind marked false is not selected", {unset}, nullptr, {}},
      {"only enabled kinds, in frame order", {selection(kBar, {4})}, nullptr, {{"0", 0, 2}}},
      {"keys are positions, generated ones randomized_",
       {selection(kBar, {5}), random_selection(0, {{"1", 1.0}}), random_selection(1, {{"6", 1.0}}),
        selection(kBar, {7}), random_selection(1, {{"12", 1.0}})},
       nullptr,
       {{"0", 0, 1}, {"1", 1, 2}, {"randomized_2", 6, 2}, {"randomized_4", 3, 2}}},
      {"no weight paints nothing", {random_selection(0, json::object())}, nullptr, {}},
      {"without its own random configuration, the default one",
       {selection(kRandom, {4})},
       random_config(0, {{"9", 1.0}}),
       {{"0", 9, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json patch = {{"censorSelections", c.selections}};
    // A null leaves the default random configuration as censor_config() provides it; only the last
    // row replaces it.
    if (!c.default_random.is_null()) patch["defaultRandomCensorConfig"] = c.default_random;
    const RendererCensorConfig config = censor_config(patch);
    // The seed does not influence the outcome, as no random configuration in the table gives
    // weight to more than one kind.
    core::SeededRng rng(3);
    std::unordered_map<std::string, RandomCensorPick> picks;
    // Must come before resolve_selections(), which takes the picks as input and gets its random
    // kinds from them.
    resolve_random_picks(rng, config, picks);
    std::vector<Resolved> got;
    for (const ResolvedSelection& r : resolve_selections(config, detections, picks))
      got.push_back({r.key, r.config.index(), r.detections.size()});
    EXPECT_EQ(got, c.resolved);
  }
}

}  // namespace
}  // namespace tessaly::censoring
