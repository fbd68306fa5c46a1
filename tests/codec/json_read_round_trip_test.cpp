// What get_state writes, set_state reads back unchanged: the default state and a state in which every
// optional member is present, with texts and floats that stress the written forms.

#include <gtest/gtest.h>

#include <limits>

#include "codec/json/read_partial_state.hpp"
#include "codec/json/record_writer.hpp"
#include "state/default_state.hpp"

namespace tessaly::codec::json {
namespace {

using namespace tessaly::config;

// Builds what reading a full scan configuration must give: the same values with each member
// present. The sub-records are filled by position, so these argument lists must follow the member
// order of the partial types. Adjacent floats such as the thresholds would swap without a compile
// error.
PartialScanConfig as_partial(const ScanConfig& scan) {
  PartialScanConfig partial;
  partial.ml_model = scan.ml_model;
  partial.mode = scan.mode;
  partial.rate_limit = scan.rate_limit;
  partial.sectioning = PartialScanSectioningConfig{scan.sectioning.mode, scan.sectioning.columns, scan.sectioning.rows,
                                                   scan.sectioning.overlap};
  partial.object_filtering =
      PartialScanObjectFilteringConfig{scan.object_filtering.score_threshold, scan.object_filtering.iou_threshold,
                                       scan.object_filtering.iou_threshold_in_sections_overlap};
  partial.object_tracking = PartialScanObjectTrackingConfig{
      scan.object_tracking.low_score_threshold, scan.object_tracking.high_score_threshold,
      scan.object_tracking.iou_threshold, scan.object_tracking.memory_duration};
  partial.performance = PartialScanPerformanceConfig{
      scan.performance.inter_thread_count, scan.performance.intra_thread_count, scan.performance.execution_provider};
  partial.available_ml_models = scan.available_ml_models;
  return partial;
}

// Fills all sixteen members by position. The order must match PartialCensorConfig, and the
// compiler can't catch each mix-up: sticker_pack_paths and font_paths, for instance, are both
// compared with PackPaths in the state tests. A member added to the type needs its place here too.
PartialCensorConfig as_partial(const CensorConfig& c) {
  return {c.censor_selections,
          c.censor_selection_saves,
          c.default_bar_censor_config,
          c.default_pixel_censor_config,
          c.default_blur_censor_config,
          c.default_noise_censor_config,
          c.default_triangle_censor_config,
          c.default_box_censor_config,
          c.default_glitch_censor_config,
          c.default_sticker_censor_config,
          c.default_sobel_censor_config,
          c.default_splatter_censor_config,
          c.default_random_censor_config,
          c.sticker_pack_paths,
          c.caption_pack_paths,
          c.font_paths};
}

// Joins the two overloads above with the members that are passed on as they stand. The result is
// the expected side of the comparisons in the tests below.
PartialPersistentState as_partial(const PersistentState& s) {
  return {as_partial(s.censor_config), as_partial(s.scan_config), s.keybinds_config, s.debug_config,
          s.instances_config,          s.main_window_coords,      s.version};
}

// Text that isn't JSON makes parse throw, which ends the test. Text that parses but can't be read
// as a state records a non-fatal failure and gives a state with no members. The streamed message
// is evaluated only on failure, so error() is asked for only when there is one.
PartialPersistentState read_back(const std::string& text) {
  auto result = partial_persistent_state_from_json_value(nlohmann::json::parse(text));
  EXPECT_TRUE(result.has_value()) << result.error().source()->display_text();
  return result ? std::move(*result) : PartialPersistentState{};
}

// ---- A state with every optional member present ---------------------------------------------------------

constexpr float kMax = std::numeric_limits<float>::max();
// The smallest positive subnormal, about 1.4e-45. It is lost if either direction flushes
// subnormals to zero or writes a fixed number of decimals.
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

// Derives three of its floats from k, so they differ from each other and a swap shows up: k = 3
// gives 3, -3 and about 3e-7, followed by the fixed 0.1.
CensorShadowConfig shadow(float k) { return {k, Color(0x7F010203), -k, 1e-7F * k, 0.1F}; }

CensorWallOfTextConfig wall_of_text() {
  CensorWallOfTextConfig wall;
  // Holds a repeated word, an empty one, and a text with what JSON has to escape (quote,
  // backslash, tab, U+0001) next to a two-byte UTF-8 letter that must survive as it is.
  wall.word_pool = {"censored", "", "censored", "quote\" back\\ tab\t \x01 \xC3\xA9"};
  wall.draw_mode = WallOfTextDrawMode::Multiple;
  wall.size = 2.5F;
  // The largest 32-bit unsigned value, which fails if the number passes through a signed 32-bit
  // integer.
  wall.gap = 4294967295U;
  wall.line_height = 1.15F;
  wall.line_stagger = 3;
  wall.angle = -45.0F;
  // Uses the automatic alternative here and a fixed Color for the stroke below, so one record
  // covers both written forms of a colour.
  wall.color = AutomaticColor{0.85F};
  wall.font_family_name = "Noto Sans";
  wall.font_weight = CensorFontWeight::Bold;
  wall.font_slant = CensorFontSlant::Italic;
  // Needs all eight digits: six significant digits would give 123457, which is a different float.
  wall.stroke_size = 123456.79F;
  wall.stroke_color = Color(0x00ABCDEF);
  wall.shadow = shadow(3.0F);
  return wall;
}

CensorCaptionConfig caption() {
  CensorCaptionConfig c;
  c.enabled_caption_pack_names = {"default", "other", ""};
  c.color = Color(0xFFFEDCBA);
  c.font_family_name = "Noto Sans Light";
  c.font_weight = CensorFontWeight::Normal;
  // 2^24, a whole number held in a float. The reader also accepts integers for float members, so
  // it reads back whether or not a fraction is written.
  c.line_height = 16777216.0F;
  c.padding = kTiny;
  // The lowest finite float. If writing or reading rounded it away from zero, it would become an
  // infinity, which the reader refuses.
  c.stroke_width = -kMax;
  c.stroke_color = Color(0x80000000);
  c.shadow = shadow(0.5F);
  return c;
}

// Wraps an effect in the members that the full area kinds share. The effect is taken by value and
// moved in, and the rest is the same on each call, so the results differ only in their effect.
template <class Effect>
AreaCensorConfig<Effect> area_config(Effect effect) {
  return {CensorAreaConfig{CensorAreaShape::Heart, 1.2F, 0.25F, kMax},
          CensorAreaJoiningConfig{true, true, 0.000001F},
          std::move(effect),
          CensorStrokeConfig{2.0F, Color(0xFF00FF00)},
          shadow(1.0F),
          wall_of_text(),
          caption()};
}

// The counterpart for kinds with the simple area record, which take no stroke or shadow here. The
// float nearest 1e13 is 9999999827968, so the text has to lead back to that same float.
template <class Effect>
SimpleAreaCensorConfig<Effect> simple_area_config(Effect effect) {
  return {CensorSimpleAreaConfig{1e13F}, CensorSimpleAreaJoiningConfig{true, 0.5F}, std::move(effect), wall_of_text(),
          caption()};
}

// The stops stand at 100, 0 and 50, so a writer or reader that sorted them would fail the
// comparison.
GradientColor gradient() {
  return {{{Color(0xFFFF0000), 100.0F}, {Color(0x00000000), 0.0F}, {Color(0xFF00FF00), 50.0F}}};
}

RandomCensorConfig random_config() {
  RandomCensorConfig random{RandomCensorMode::SuperRandom, {}};
  float weight = -2.5F;
  // Walks the enum's own code list, so a new kind is covered without a change here. The weights
  // run -2.5, -1.375, -0.25, 0.875 and so on: exact in binary and all different, so a weight that
  // lands under the wrong kind is noticed.
  for (std::uint8_t code : EnumCodes<WeightedCensorKind>::codes()) {
    random.censor_weights.emplace(static_cast<WeightedCensorKind>(code), weight);
    weight += 1.125F;
  }
  return random;
}

// Works on both CensorSelection and CensorSelectionSave, because they name these members alike. It
// sets all eleven configurations whatever the censor_kind, so that none of the optional members
// stays empty.
template <class Selection>
void fill_every_kind(Selection& s) {
  s.bar_censor_config = area_config(BarCensorEffectConfig{BarCensorEffectType::Erase, Color(0x11223344), 0.3F});
  // The lowest 32-bit integer is spelled -2147483647 - 1 because 2147483648 doesn't fit an int,
  // and the minus sign would be applied only after that.
  s.pixel_censor_config = area_config(PixelCensorEffectConfig{
      PixelCensorEffectType::Halftone, 8.0F, 0.5F, Color(0xFF101010), 0.7F, Color(0xFF202020), Color(0xFF303030),
      -2147483647 - 1, true, true, PixelSamplingMode::Quick, PixelColorMode::Simple});
  s.blur_censor_config = area_config(BlurCensorEffectConfig{BlurCensorEffectType::Diffusion, 12.5F, true});
  s.noise_censor_config = area_config(NoiseCensorEffectConfig{0.33F, true});
  s.triangle_censor_config = area_config(TriangleCensorEffectConfig{500, 0.2F, 0.9F, 1.5F, TriangleLineJoin::Bevel,
                                                                    AutomaticColor{1.0F}, Color(0xFF445566), 0.75F});
  s.box_censor_config =
      simple_area_config(BoxCensorEffectConfig{Color(0xFF000000), 3.0F, Color(0xFFFFFFFF), true, true, 14.0F, "Mono",
                                               CensorFontWeight::Light, CensorFontSlant::Italic, Color(0xFFFF00FF)});
  // Built by hand because this record has only area, joining and effect, with no wall of text or
  // caption for simple_area_config to fill.
  s.glitch_censor_config = GlitchCensorConfig{CensorSimpleAreaConfig{0.9F}, CensorSimpleAreaJoiningConfig{false, 1.0F},
                                              GlitchCensorEffectConfig{GlitchCensorEffectType::Panels, 0.1F, 0.2F, 0.3F,
                                                                       7, 0.05F, 0.5F, 0.6F, 0.7F, gradient(), true}};
  s.sticker_censor_config =
      simple_area_config(StickerCensorEffectConfig{StickerDrawMode::PerDetection, true, {"cats", "dogs", "cats"}});
  s.sobel_censor_config = area_config(SobelCensorEffectConfig{true});
  s.splatter_censor_config = simple_area_config(
      SplatterCensorEffectConfig{3, -4, 1.5F, 10, 0.5F, 4, {{Color(0xFF0000FF), 2.0F}, {AutomaticColor{0.4F}, 1.0F}}});
  s.random_censor_config = random_config();
}

PersistentState full_state() {
  PersistentState state;
  CensorConfig& censor = state.censor_config;
  // The ids are out of numeric order and include both ends of the unsigned range, so the list must
  // come back in its own order and not sorted by id.
  for (std::uint32_t id : {4294967295U, 0U, 7U}) {
    CensorSelection s;
    s.id = id;
    s.is_joined_with_previous_selection = id == 7;
    s.name = "layer \"" + std::to_string(id) + "\"\n\xC3\xA9";
    s.censor_kind = CensorKind::Noise;
    // The entry set to false must come back as an entry: leaving it out would make the maps
    // unequal.
    s.content_kinds = {{ContentKind::Tummy, true}, {ContentKind::Hand, false}, {ContentKind::FemaleFace, true}};
    s.mode = CensorSelectionMode::Inverse;
    fill_every_kind(s);
    censor.censor_selections.push_back(std::move(s));
  }
  CensorSelectionSave save;
  save.censor_kind = CensorKind::Random;
  save.content_kinds = {{ContentKind::Anus, true}};
  fill_every_kind(save);
  // Stores the same save under two keys, one empty and one with a backslash, so keys have to be
  // escaped just as values are.
  censor.censor_selection_saves.emplace("", save);
  censor.censor_selection_saves.emplace("saved \\ one", save);
  // A scratch selection used only as a source. The dereferences below rely on fill_every_kind
  // having set each of the eleven optionals.
  CensorSelection defaults;
  fill_every_kind(defaults);
  censor.default_bar_censor_config = *defaults.bar_censor_config;
  censor.default_pixel_censor_config = *defaults.pixel_censor_config;
  censor.default_blur_censor_config = *defaults.blur_censor_config;
  censor.default_noise_censor_config = *defaults.noise_censor_config;
  censor.default_triangle_censor_config = *defaults.triangle_censor_config;
  censor.default_box_censor_config = *defaults.box_censor_config;
  censor.default_glitch_censor_config = *defaults.glitch_censor_config;
  censor.default_sticker_censor_config = *defaults.sticker_censor_config;
  censor.default_sobel_censor_config = *defaults.sobel_censor_config;
  censor.default_splatter_censor_config = *defaults.splatter_censor_config;
  censor.default_random_censor_config = *defaults.random_censor_config;
  // Mixes an absolute path, a relative one and an empty pack name. Paths must come back as
  // written, not resolved.
  censor.sticker_pack_paths = {{"cats", "/home/u/.config/Tessaly/sticker_packs/cats.bin"}, {"", "relative.bin"}};
  censor.caption_pack_paths = {{"default", "caption_packs/default.bin"}};
  censor.font_paths = {{"noto-sans-0-0-0", "/opt/tessaly/assets/fonts/noto.bin"}};

  ScanConfig& scan = state.scan_config;
  // Names the first model added below. As a key of the model map the same number is written as
  // text, so it is tested in both forms.
  scan.ml_model = 4294967294U;
  scan.mode = ScanMode::Async;
  scan.rate_limit = 29.97F;
  scan.sectioning = {SectioningMode::Adaptive, 3, 2, 0.15F};
  scan.object_filtering = {0.35F, 0.45F, 0.55F};
  scan.object_tracking = {0.1F, 0.6F, 0.3F, 250.0F};
  scan.performance = {4294967295U, 0, ExecutionProvider::DirectML};
  MlModel model;
  model.name = "model \"x\"";
  model.path = "ml_models/x.onnx";
  model.source_kind = MlModelSourceKind::Url;
  model.url_source = "https://example.invalid/x.onnx";
  model.file_source = "/tmp/x.onnx";
  model.input_name = "images";
  model.input_width = 640;
  model.input_height = 480;
  model.output_name = "output0";
  model.output_stride_count = 8400;
  model.output_value_count = 30;
  model.is_e2e = true;
  // Covers a zero, an entry with no value, and the largest index. The entry without a value must
  // stay in the map and not vanish.
  model.output_content_mapping = {
      {ContentKind::Tummy, 0U}, {ContentKind::Hand, std::nullopt}, {ContentKind::Eye, 4294967295U}};
  model.desc = "line\nline";
  model.is_editable = true;
  scan.available_ml_models.emplace(4294967294U, model);
  // The map already holds its own copy, so clearing the path changes only the second model. The
  // optional path is thus tested both set and absent.
  model.path.reset();
  scan.available_ml_models.emplace(0U, model);

  // The first two modifier patterns are opposites, so each flag is seen both on and off. The key
  // codes are signed and include -1 and the largest 32-bit value.
  state.keybinds_config = {{{true, false, true, false}, {57416}},
                           {{false, true, false, true}, {-1}},
                           {{true, true, true, true}, {2147483647}}};
  state.debug_config = {true, false, true, false, true, true};
  state.instances_config = {true, true};
  state.main_window_coords = {-1920, -2147483647 - 1, 4294967295U, 0U};
  state.version = "1.4.1";
  return state;
}

TEST(JsonReadRoundTrip, DefaultStateReadsBackAsWritten) {
  auto defaults = state::default_persistent_state_for("/opt/tessaly/bin/tessaly");
  // Stops the test here on failure, because the next statement dereferences the result.
  ASSERT_TRUE(defaults.has_value());
  const PersistentState state = state::persistent_state_from_defaults(std::move(*defaults));
  EXPECT_EQ(read_back(write_state_json(state).value()), as_partial(state));

  // A state straight from its member initialisers. as_partial still marks its members as present,
  // so empty lists and maps must read back as present and empty, not as absent.
  const PersistentState empty;
  EXPECT_EQ(read_back(write_state_json(empty).value()), as_partial(empty));
}

TEST(JsonReadRoundTrip, StateWithEveryOptionalMemberReadsBackAsWritten) {
  const PersistentState state = full_state();
  const PartialPersistentState read = read_back(write_state_json(state).value());
  const PartialPersistentState expected = as_partial(state);
  // Compared in parts first, so that a failure points at the member.
  EXPECT_EQ(read.censor_config->censor_selections, expected.censor_config->censor_selections);
  EXPECT_EQ(read.censor_config->censor_selection_saves, expected.censor_config->censor_selection_saves);
  EXPECT_EQ(read.scan_config, expected.scan_config);
  // Catches what the checks above leave out, such as the default censor configurations, pack
  // paths, hot keys and window coordinates.
  EXPECT_EQ(read, expected);
}

// The state_set payload (partial records leave absent members out) reads back the same way.
TEST(JsonReadRoundTrip, PartialStateReadsBackAsWritten) {
  const PartialPersistentState full = as_partial(full_state());
  EXPECT_EQ(read_back(write_partial_state_json(full).value()), full);

  PartialPersistentState sparse;
  // Builds records that are present but nearly empty: sectioning has only rows, object_tracking
  // has no member set, and font_paths is an empty map. Each has to stay distinct from an absent
  // member after the round trip.
  sparse.scan_config.emplace().sectioning.emplace().rows = 3;
  sparse.scan_config->object_tracking.emplace();
  sparse.censor_config.emplace().font_paths.emplace();
  // Sets the first and last coordinates and leaves the middle two out, so values that closed up
  // the gap would land in the wrong member.
  sparse.main_window_coords = PartialWindowCoords{5, std::nullopt, std::nullopt, 6U};
  EXPECT_EQ(read_back(write_partial_state_json(sparse).value()), sparse);
}

}  // namespace
}  // namespace tessaly::codec::json
