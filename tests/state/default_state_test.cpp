/*
 * Pins down the configuration a fresh installation starts with, and the form it takes as
 * MessagePack and as JSON. An executable path goes in and a set of default configs comes out;
 * those are checked value by value, then turned into a persistent state and run through the
 * writers. Most tests build their own copy through one helper with a fixed path, so they share no
 * state and can run in any order. The last test compares the JSON with a file on disk, so a
 * changed default shows up there as well as in the value checks.
 */
#include "state/default_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/read_file.hpp"
#include "codec/json/record_writer.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "codec/msgpack_tree.hpp"

namespace tessaly::state {
namespace {

using namespace tessaly::config;

// Built anew on each call and returned by value, so a test may change its copy. The fixed path
// keeps the expected font paths independent of where the test program lies.
DefaultConfigs defaults() {
  auto d = default_persistent_state_for("/opt/tessaly/bin/tessaly");
  EXPECT_TRUE(d.has_value());
  return std::move(d).value();
}

TEST(DefaultState, BuiltInFontsLieBesideTheExecutable) {
  const auto d = defaults();
  const auto& fonts = d.censor_config.font_paths;
  ASSERT_EQ(fonts.size(), 6U);
  EXPECT_EQ(fonts.at("noto-sans-0-0-0"), "/opt/tessaly/bin/assets/fonts/noto-sans-0-0-0.bin");
  for (std::string_view name :
       {"noto-sans-0-1-1", "noto-sans-0-0-1", "noto-sans-0-2-0", "noto-sans-0-2-1", "noto-sans-symbol-0-1-0"})
    EXPECT_EQ(fonts.at(std::string(name)), "/opt/tessaly/bin/assets/fonts/" + std::string(name) + ".bin");
  // An executable directly under the root: the parent is "/", and joining must give "/assets/...",
  // without a doubled slash.
  EXPECT_EQ(default_persistent_state_for("/tessaly").value().censor_config.font_paths.at("noto-sans-0-0-0"),
            "/assets/fonts/noto-sans-0-0-0.bin");

  // The real executable's folder.
  const auto real = default_persistent_state();
  ASSERT_TRUE(real.has_value());
  // The folder depends on where the test program was built, so only absoluteness can be checked
  // here.
  EXPECT_TRUE(real->censor_config.font_paths.at("noto-sans-0-0-0").is_absolute());
}

TEST(DefaultState, ExecutableWithoutParentFolderFails) {
  // A bare file name has an empty parent path, so there is no folder to put the fonts under and
  // the call must return an error.
  const auto d = default_persistent_state_for("tessaly");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), Error::Kind::Whatever);
  EXPECT_EQ(d.error().display_text(), "Expected executable to have a parent directory");
}

TEST(DefaultState, PerKindDefaultsAreEqualCopies) {
  auto d = defaults();
  EXPECT_EQ(d.censor_config.default_bar_censor_config, d.bar_censor_config);
  EXPECT_EQ(d.bar_censor_config.effect, d.bar_censor_effect_config);
  EXPECT_EQ(d.censor_config.default_glitch_censor_config.effect, d.glitch_censor_effect_config);
  EXPECT_EQ(d.censor_config.default_random_censor_config, d.random_censor_config);
  EXPECT_EQ(d.censor_wall_of_text_config.shadow, d.censor_shadow_config);
  // The nested configs are values, not references: setting this opacity to 0.5 must leave both the
  // copy inside the censor config and the separate effect config at 1.0.
  d.bar_censor_config.effect.opacity = 0.5F;
  EXPECT_NE(d.censor_config.default_bar_censor_config, d.bar_censor_config);
  EXPECT_EQ(d.bar_censor_effect_config.opacity, 1.0F);
  EXPECT_EQ(defaults(), defaults());
}

TEST(DefaultState, CensorValues) {
  const auto d = defaults();
  // In code the alpha is the top byte; the JSON puts it last. This half-transparent black,
  // 0x80000000, is the "#00000080" that the document test expects.
  EXPECT_EQ(d.censor_shadow_config.color, Color(0x80000000));
  EXPECT_EQ(d.censor_caption_config.enabled_caption_pack_names, (std::unordered_set<std::string>{"default"}));
  EXPECT_EQ(d.censor_caption_config.color, SolidOrAutomaticColor{Color(0xFFFFFFFF)});
  EXPECT_EQ(d.censor_wall_of_text_config.color, SolidOrAutomaticColor{AutomaticColor{1.0F}});
  EXPECT_EQ(d.box_censor_effect_config.color, Color(0x00000000));
  EXPECT_EQ(d.box_censor_effect_config.font_family_name, "Noto Sans Symbols");
  EXPECT_EQ(d.glitch_censor_effect_config.panels_color.stops,
            (std::vector<GradientColorStop>{{Color(0x8A000000), 0.0F}, {Color(0x8A000000), 100.0F}}));
  EXPECT_EQ(d.splatter_censor_effect_config.color_pool.size(), 6U);
  EXPECT_EQ(d.random_censor_config.censor_weights.size(), 10U);
  EXPECT_FALSE(d.random_censor_config.censor_weights.contains(static_cast<WeightedCensorKind>(11)));

  ASSERT_EQ(d.censor_config.censor_selections.size(), 1U);
  const auto& selection = d.censor_config.censor_selections[0];
  EXPECT_TRUE(selection.is_joined_with_previous_selection);
  EXPECT_EQ(selection.censor_kind, CensorKind::Bar);
  EXPECT_EQ(selection.content_kinds.size(), 18U);
  // The size above says how many kinds are selected, this loop which ones are not. The number is
  // printed as an int because a uint8_t would be streamed as a character.
  for (std::uint8_t absent : {12, 13, 20, 21, 22, 23, 24, 25})
    EXPECT_FALSE(selection.content_kinds.contains(static_cast<ContentKind>(absent))) << int{absent};
  EXPECT_FALSE(selection.bar_censor_config.has_value());
}

TEST(DefaultState, ScanModelsAndSwitches) {
  const auto d = defaults();
  const auto& models = d.scan_config.available_ml_models;
  ASSERT_EQ(models.size(), 4U);
  EXPECT_EQ(d.scan_config.ml_model, 0U);
  const auto& builtin = models.at(0);
  EXPECT_EQ(builtin.name, "Quillmar v2 640m");
  EXPECT_EQ(builtin.path, std::filesystem::path("assets/ml_models/quillmar_v2_640m.onnx"));
  EXPECT_FALSE(builtin.url_source.has_value());
  EXPECT_EQ(builtin.output_content_mapping.size(), 26U);
  EXPECT_EQ(builtin.output_content_mapping.at(ContentKind::Armpit), 16U);
  // A kind the model has no output for is still a key, mapped to nullopt. A missing key would make
  // at() throw instead, so this checks both that the entry exists and that it is empty.
  EXPECT_EQ(builtin.output_content_mapping.at(ContentKind::AnusCovered), std::nullopt);

  // The reverse of model 0, which has a path and no URL: this one has a URL and no path yet.
  EXPECT_FALSE(models.at(1).path.has_value());
  EXPECT_TRUE(models.at(1).url_source->ends_with("/Lindexa/models/quillmar_v2_640s.onnx"));
  EXPECT_EQ(models.at(2).file_source, "legacy_320n");
  EXPECT_EQ(models.at(3).file_source, "legacy_640m");
  EXPECT_TRUE(models.at(3).url_source->ends_with("/Lindexa/models/legacy_640m.onnx"));
  EXPECT_EQ(models.at(2).input_width, 320U);
  EXPECT_EQ(models.at(2).output_content_mapping.size(), 26U);
  EXPECT_EQ(models.at(2).output_content_mapping.at(ContentKind::Tummy), 13U);
  EXPECT_EQ(models.at(2).output_content_mapping.at(ContentKind::Anus), 6U);
  EXPECT_EQ(models.at(2).output_content_mapping.at(ContentKind::MaleGenitalsCovered), std::nullopt);
  EXPECT_EQ(models.at(2).desc,
            "ML model uncapable of detecting most content kinds that trades considerable accuracy for performance "
            "with its nano model size and reduced image input size.");

  // A new model's tensor names are for the user to give.
  EXPECT_EQ(d.ml_model.input_name, "");
  EXPECT_EQ(d.ml_model.output_name, "");
  EXPECT_TRUE(d.ml_model.is_editable);
  EXPECT_EQ(d.keybinds_config.exit, (Keybind{{false, false, true, true}, {18}}));
  EXPECT_EQ(d.keybinds_config.screenshot.key.code, 31);
  EXPECT_EQ(d.debug_config, (DebugConfig{true, true, false, false, false, false}));
  EXPECT_EQ(d.instances_config, (InstancesConfig{true, true}));
}

TEST(DefaultState, StateFileBytes) {
  const PersistentState state = persistent_state_from_defaults(defaults());
  EXPECT_EQ(state.version, "1.4.1");
  EXPECT_EQ(state.main_window_coords, PartialWindowCoords{});

  // In array form the fields are identified by position alone, so reordering, adding or removing
  // one changes the bytes checked below.
  codec::msgpack::Writer writer(codec::msgpack::RecordForm::Array);
  ASSERT_TRUE(codec::msgpack::write_persistent_state_msgpack(writer, state).has_value());
  const auto& bytes = writer.bytes();
  // The checks below reach back 11 bytes from the end, so anything shorter must stop the test
  // here.
  ASSERT_GT(bytes.size(), 10U);
  // 0x97 opens an array of 7, the state's fields; 0xdc 0x00 0x10 opens the first field, an array
  // of 16 with a two-byte length.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
            (std::vector<std::uint8_t>{0x97, 0xdc, 0x00, 0x10}));
  // 0xa5 opens a string of 5 bytes, the version, which is therefore the last field.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 6, bytes.end()),
            (std::vector<std::uint8_t>{0xa5, '1', '.', '4', '.', '1'}));
  // Window coordinates never saved come right before the version.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 11, bytes.end() - 6),
            (std::vector<std::uint8_t>{0x94, 0xc0, 0xc0, 0xc0, 0xc0}));

  const auto tree = testing::decode_msgpack(bytes);
  ASSERT_EQ(tree.items.size(), 7U);
  EXPECT_EQ(tree.items[1].items[7].entries.size(), 4U);  // the four models
}

TEST(DefaultState, DefaultsDocument) {
  const auto text = codec::json::write_default_configs_json(defaults());
  ASSERT_TRUE(text.has_value());
  const auto doc = nlohmann::ordered_json::parse(*text);
  EXPECT_EQ(doc.size(), 35U);
  EXPECT_EQ(doc["censorShadowConfig"]["color"], "#00000080");
  // Searched in the raw text, since parsing would hide both the spelling of numbers and the order
  // of neighbouring members. A float 0.85 widened to double, for instance, would print as
  // 0.8500000238418579.
  EXPECT_NE(text->find("\"panelsMinSize\":0.85,\"panelsMaxSize\":1.45,"), std::string::npos);
  EXPECT_NE(text->find("\"scoreThreshold\":0.16,\"IouThreshold\":0.4,"), std::string::npos);
  EXPECT_NE(text->find("\"censorAreaConfig\":{\"shape\":0,\"size\":1.0,\"rounding\":0.0,\"feathering\":0.0}"),
            std::string::npos);
  // The models are keyed by number, but JSON member names are strings, so model 0 is found under
  // "0".
  EXPECT_EQ(doc["scanConfig"]["availableMlModels"]["0"]["path"], "assets/ml_models/quillmar_v2_640m.onnx");
  EXPECT_EQ(doc["censorWallOfTextConfig"]["color"]["tag"], "automatic");
}

// The page's tests answer get_state and get_default_configs from a file, which must be what the writer
// makes of a fresh installation's defaults, member for member and number for number.
TEST(DefaultState, ThePagesFixtureIsTheHostsJson) {
  // This path ends up in the font paths of the JSON, as "/opt/tessaly/assets/fonts/...", so
  // changing it changes the expected file too.
  auto defaults = default_persistent_state_for("/opt/tessaly/tessaly");
  ASSERT_TRUE(defaults.has_value());
  const auto defaults_text = codec::json::write_default_configs_json(*defaults);
  const auto state_text = codec::json::write_state_json(persistent_state_from_defaults(*defaults));
  ASSERT_TRUE(defaults_text.has_value() && state_text.has_value());
  // The ordered type keeps members as inserted; the plain json type would sort them and put
  // "defaultConfigs" before "state".
  const nlohmann::ordered_json host = {{"state", nlohmann::ordered_json::parse(*state_text)},
                                       {"defaultConfigs", nlohmann::ordered_json::parse(*defaults_text)}};
  // The comparison is of whole text, so the two-space indent and the final newline count as much
  // as the values.
  const std::string expected = host.dump(2) + "\n";
  if (tessaly::testing::read_text(TESSALY_PAGE_HOST_JSON) == expected) return;
  // On a mismatch the expected text is saved among the test artifacts, to be compared with the
  // fixture, which is itself left untouched.
  const std::filesystem::path written = std::filesystem::path(TESSALY_TEST_ARTIFACTS_DIR) / "host_defaults.json";
  std::filesystem::create_directories(written.parent_path());
  std::ofstream(written) << expected;
  ADD_FAILURE() << TESSALY_PAGE_HOST_JSON << " is not what the host writes; the host's is " << written;
}

}  // namespace
}  // namespace tessaly::state
