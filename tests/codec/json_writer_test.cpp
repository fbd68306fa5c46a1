/*
 * Checks the JSON text written for configuration values, from single floats up to whole documents.
 * Small values are compared with literal strings, which also fixes member order and the lack of
 * blanks. Large documents are parsed back into an object that keeps member order, and their names
 * are compared level by level, so a reordered, added or lost member fails. A full document writes
 * null for an unset value, whereas a partial one leaves unset members out. The last test expects
 * an error instead of a document for path bytes that are not UTF-8.
 */
#include "codec/json/record_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tessaly::codec::json {
namespace {

using namespace tessaly::config;

// A failed write is recorded as a test failure here, but the function still returns what has been
// appended to out, so the caller's comparison runs too.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  const auto result = write_value(out, value);
  EXPECT_TRUE(result.has_value());
  return out;
}

// The names come back in document order because ordered_json keeps members as they were parsed.
// The default nlohmann::json sorts its keys, so with it a wrong order would go unseen.
std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

TEST(JsonWriter, FloatsInTheirShortestRoundTripForm) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Each finite value gets the shortest text that parses back to the same float, with ".0" kept on
  // whole numbers in plain notation. The smallest subnormal is about 1.4e-45, yet "1e-45" is
  // enough because no other float lies nearer. Plain notation still holds at 0.000001 and 1e12,
  // while 1e-7 and 1e13 get an exponent. NaN and both infinities become null, since JSON has no
  // number for them.
  const std::pair<float, std::string_view> cases[] = {
      {1.0F, "1.0"},
      {0.85F, "0.85"},
      {100.0F, "100.0"},
      {1.45F, "1.45"},
      {0.25F, "0.25"},
      {0.1F, "0.1"},
      {60.0F, "60.0"},
      {1000.0F, "1000.0"},
      {0.000001F, "0.000001"},
      {0.0000001F, "1e-7"},
      {0.00000015F, "1.5e-7"},
      {1e12F, "1000000000000.0"},
      {1e13F, "1e+13"},
      {16777216.0F, "16777216.0"},
      {123456.79F, "123456.79"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0F, "0.0"},
      {-0.0F, "-0.0"},
      {-2.5F, "-2.5"},
      {-1e-7F, "-1e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    append_f32(out, value);
    // Comparing texts catches what comparing floats would miss: 0.0 equals -0.0, and NaN does not
    // equal itself.
    EXPECT_EQ(out, expected) << "value " << value;
  }
}

TEST(JsonWriter, TextsAreEscapedByteByByte) {
  std::string out;
  append_escaped(out, "q\" b\\ \b\t\n\f\r \x01\x1f \x7f / \xC3\xA9");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f / \xC3\xA9\"");
}

TEST(JsonWriter, SelectionHasEveryMemberInOrder) {
  // censorKind and mode are left at their defaults, which show up below as 3 and 0. The optional
  // effect configs that stay unset must still appear, as null.
  CensorSelection selection;
  selection.id = 7;
  selection.is_joined_with_previous_selection = true;
  selection.name = "a\"b\nc\xC3\xA9";
  // The enumerator becomes a decimal text key, here "4", because JSON member names must be
  // strings.
  selection.content_kinds = {{ContentKind::FemaleBreast, true}};
  selection.random_censor_config = RandomCensorConfig{RandomCensorMode::SuperRandom, {}};
  EXPECT_EQ(to_json(selection),
            "{\"id\":7,\"isJoinedWithPreviousSelection\":true,\"name\":\"a\\\"b\\nc\xC3\xA9\",\"censorKind\":3,"
            "\"contentKinds\":{\"4\":true},\"mode\":0,\"barCensorConfig\":null,\"pixelCensorConfig\":null,"
            "\"blurCensorConfig\":null,\"noiseCensorConfig\":null,\"triangleCensorConfig\":null,"
            "\"boxCensorConfig\":null,\"glitchCensorConfig\":null,\"stickerCensorConfig\":null,"
            "\"sobelCensorConfig\":null,\"splatterCensorConfig\":null,"
            "\"randomCensorConfig\":{\"mode\":1,\"censorWeights\":{}}}");
}

TEST(JsonWriter, ColoursFillsAndWrappers) {
  EXPECT_EQ(to_json(CensorStrokeConfig{1.0F, Color(0xFFFFFFFF)}), "{\"size\":1.0,\"color\":\"#FFFFFF\"}");
  // Alpha leads in the integer but trails in the text, so 0x80000000 gives #00000080. Full alpha,
  // as in the line above, is left off.
  EXPECT_EQ(to_json(Color(0x80000000)), "\"#00000080\"");
  // The alternative held decides the tag, and the content is then written just as that type is on
  // its own: an object for the automatic colour, a string for the solid one.
  EXPECT_EQ(to_json(SolidOrAutomaticColor{AutomaticColor{1.0F}}),
            "{\"tag\":\"automatic\",\"content\":{\"alpha\":1.0}}");
  EXPECT_EQ(to_json(SolidOrAutomaticColor{Color(0xFF102030)}), "{\"tag\":\"solid\",\"content\":\"#102030\"}");
  EXPECT_EQ(write_keybind_json(Keybind{}),
            "{\"modifiers\":{\"ctrl\":false,\"meta\":false,\"alt\":false,\"shift\":false},\"key\":0}");
  // The key is a nested aggregate in C++, hence {-5}, but a bare number in the JSON.
  EXPECT_EQ(write_keybind_json(Keybind{{true, false, true, false}, {-5}}),
            "{\"modifiers\":{\"ctrl\":true,\"meta\":false,\"alt\":true,\"shift\":false},\"key\":-5}");
  EXPECT_EQ(to_json(PartialWindowCoords{}), "{\"x\":null,\"y\":null,\"width\":null,\"height\":null}");
  EXPECT_EQ(to_json(PartialWindowCoords{-1920, 0, 800U, std::nullopt}),
            "{\"x\":-1920,\"y\":0,\"width\":800,\"height\":null}");
  // A NaN weight keeps its entry and becomes null; the write itself still succeeds, as to_json
  // checks.
  EXPECT_EQ(to_json(RandomCensorConfig{RandomCensorMode::Random,
                                       {{WeightedCensorKind::Noise, std::numeric_limits<float>::quiet_NaN()}}}),
            "{\"mode\":0,\"censorWeights\":{\"12\":null}}");
}

// Shared by the shape test and the invalid path test. Both look the model up by the id set here,
// so a change to it must be made there as well.
PersistentState sample_state() {
  PersistentState state;
  state.censor_config.font_paths.emplace("noto", "/opt/tessaly/assets/fonts/noto.bin");
  MlModel model;
  model.name = "m";
  model.output_content_mapping = {{ContentKind::Hand, 23U}};
  // 4294967294 is 2^32 - 2. It prints correctly only if the id is treated as unsigned; as a signed
  // 32-bit number it would read -2.
  state.scan_config.available_ml_models.emplace(4294967294U, model);
  state.scan_config.rate_limit = std::numeric_limits<float>::quiet_NaN();
  state.version = "1.4.1";
  return state;
}

TEST(JsonWriter, StateDocumentShape) {
  const auto text = write_state_json(sample_state());
  ASSERT_TRUE(text.has_value());
  // The search covers string values too, so no text in the sample state may hold a space, newline
  // or tab.
  EXPECT_EQ(text->find_first_of(" \n\t"), std::string::npos);
  const auto doc = nlohmann::ordered_json::parse(*text);

  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"censorConfig", "scanConfig", "keybindsConfig", "debugConfig",
                                                         "instancesConfig", "mainWindowCoords", "version"}));
  EXPECT_EQ(
      member_names(doc["censorConfig"]),
      (std::vector<std::string>{"censorSelections", "censorSelectionSaves", "defaultBarCensorConfig",
                                "defaultPixelCensorConfig", "defaultBlurCensorConfig", "defaultNoiseCensorConfig",
                                "defaultTriangleCensorConfig", "defaultBoxCensorConfig", "defaultGlitchCensorConfig",
                                "defaultStickerCensorConfig", "defaultSobelCensorConfig", "defaultSplatterCensorConfig",
                                "defaultRandomCensorConfig", "stickerPackPaths", "captionPackPaths", "fontPaths"}));
  // Empty containers are written out as [] and {}, not as null and not left out.
  EXPECT_EQ(doc["censorConfig"]["censorSelections"], nlohmann::ordered_json::array());
  EXPECT_EQ(doc["censorConfig"]["censorSelectionSaves"], nlohmann::ordered_json::object());
  EXPECT_EQ(doc["censorConfig"]["fontPaths"]["noto"], "/opt/tessaly/assets/fonts/noto.bin");

  const auto& scan = doc["scanConfig"];
  EXPECT_EQ(member_names(scan),
            (std::vector<std::string>{"mlModel", "mode", "rateLimit", "sectioning", "objectFiltering", "objectTracking",
                                      "performance", "availableMlModels"}));
  EXPECT_TRUE(scan["rateLimit"].is_null());
  EXPECT_EQ(member_names(scan["sectioning"]), (std::vector<std::string>{"mode", "columns", "rows", "overlap"}));
  EXPECT_EQ(member_names(scan["objectFiltering"]),
            (std::vector<std::string>{"scoreThreshold", "IouThreshold", "IouThresholdInSectionsOverlap"}));
  EXPECT_EQ(member_names(scan["objectTracking"]),
            (std::vector<std::string>{"lowScoreThreshold", "highScoreThreshold", "IouThreshold", "memoryDuration"}));
  EXPECT_EQ(member_names(scan["performance"]),
            (std::vector<std::string>{"interThreadCount", "intraThreadCount", "executionProvider"}));
  const auto& model = scan["availableMlModels"]["4294967294"];
  EXPECT_EQ(member_names(model),
            (std::vector<std::string>{"name", "path", "sourceKind", "urlSource", "fileSource", "inputName",
                                      "inputWidth", "inputHeight", "outputName", "outputStrideCount",
                                      "outputValueCount", "isE2e", "outputContentMapping", "desc", "isEditable"}));
  EXPECT_TRUE(model["path"].is_null());
  // 25 is the numeric value of ContentKind::Hand, and 23 is what sample_state mapped it to.
  EXPECT_EQ(model["outputContentMapping"]["25"], 23);

  EXPECT_EQ(member_names(doc["keybindsConfig"]),
            (std::vector<std::string>{"exit", "openScreenshotsFolder", "screenshot"}));
  EXPECT_EQ(member_names(doc["debugConfig"]),
            (std::vector<std::string>{"logoOverlay", "exitKeybindOverlay", "performanceOverlay", "performanceLogging",
                                      "resourceUsageOverlay", "scanSectionsOverlay"}));
  EXPECT_EQ(member_names(doc["instancesConfig"]),
            (std::vector<std::string>{"disableWindowsTransitions", "enableWindowsIconicRepresentation"}));
  EXPECT_EQ(doc["version"], "1.4.1");
}

TEST(JsonWriter, PartialStateLeavesAbsentMembersOut) {
  EXPECT_EQ(write_partial_state_json({}).value(), "{}");

  PartialPersistentState fonts_only;
  fonts_only.censor_config.emplace().font_paths = PackPaths{{"a", "/x.bin"}};
  EXPECT_EQ(write_partial_state_json(fonts_only).value(), "{\"censorConfig\":{\"fontPaths\":{\"a\":\"/x.bin\"}}}");

  PartialPersistentState scan;
  // Presence alone counts: sectioning is engaged but has no member set, so it is written as {} and
  // not dropped.
  scan.scan_config.emplace().sectioning.emplace();
  scan.scan_config->object_tracking.emplace().memory_duration = 50.0F;
  EXPECT_EQ(write_partial_state_json(scan).value(),
            "{\"scanConfig\":{\"sectioning\":{},\"objectTracking\":{\"memoryDuration\":50.0}}}");

  PartialPersistentState whole_records;
  // A partial state takes these records whole. Their inner unset values therefore follow the full
  // document's rule: width is written as null, although a partial section would omit it.
  whole_records.keybinds_config = KeybindsConfig{};
  whole_records.main_window_coords = PartialWindowCoords{3, 4, std::nullopt, std::nullopt};
  whole_records.version = "1.4.1";
  const auto doc = nlohmann::ordered_json::parse(write_partial_state_json(whole_records).value());
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"keybindsConfig", "mainWindowCoords", "version"}));
  EXPECT_EQ(member_names(doc["keybindsConfig"]).size(), 3U);
  EXPECT_TRUE(doc["mainWindowCoords"]["width"].is_null());
}

TEST(JsonWriter, DefaultsDocumentMembersInOrder) {
  const auto doc = nlohmann::ordered_json::parse(write_default_configs_json(DefaultConfigs{}).value());
  EXPECT_EQ(member_names(doc), (std::vector<std::string>{"censorAreaConfig",
                                                         "censorSimpleAreaConfig",
                                                         "censorAreaJoiningConfig",
                                                         "censorSimpleAreaJoiningConfig",
                                                         "censorStrokeConfig",
                                                         "censorShadowConfig",
                                                         "censorWallOfTextConfig",
                                                         "censorCaptionConfig",
                                                         "barCensorEffectConfig",
                                                         "barCensorConfig",
                                                         "pixelCensorEffectConfig",
                                                         "pixelCensorConfig",
                                                         "blurCensorEffectConfig",
                                                         "blurCensorConfig",
                                                         "noiseCensorEffectConfig",
                                                         "noiseCensorConfig",
                                                         "triangleCensorEffectConfig",
                                                         "triangleCensorConfig",
                                                         "boxCensorEffectConfig",
                                                         "boxCensorConfig",
                                                         "glitchCensorEffectConfig",
                                                         "glitchCensorConfig",
                                                         "stickerCensorEffectConfig",
                                                         "stickerCensorConfig",
                                                         "sobelCensorEffectConfig",
                                                         "sobelCensorConfig",
                                                         "splatterCensorEffectConfig",
                                                         "splatterCensorConfig",
                                                         "randomCensorConfig",
                                                         "instancesConfig",
                                                         "censorConfig",
                                                         "mlModel",
                                                         "scanConfig",
                                                         "keybindsConfig",
                                                         "debugConfig"}));
  // The effect kinds do not share one shape: the bar config has stroke, shadow, wallOfText and
  // caption besides the three parts that glitch has.
  EXPECT_EQ(member_names(doc["barCensorConfig"]),
            (std::vector<std::string>{"area", "areaJoining", "effect", "stroke", "shadow", "wallOfText", "caption"}));
  EXPECT_EQ(member_names(doc["glitchCensorConfig"]), (std::vector<std::string>{"area", "areaJoining", "effect"}));
}

TEST(JsonWriter, PathThatIsNotUtf8FailsTheDocument) {
  PersistentState state = sample_state();
  // The byte 0xfe occurs in no UTF-8 text. at() throws if the id differs from the one in
  // sample_state.
  state.scan_config.available_ml_models.at(4294967294U).path = std::filesystem::path("/models/\xfe.onnx");
  const auto text = write_state_json(state);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), Error::Kind::JSON);
  EXPECT_EQ(error_chain_text(text.error()), "JSON error: path contains invalid UTF-8 characters");

  PartialPersistentState partial;
  // 0xC0 0xAF carries the bits of 0x2F, but UTF-8 allows only the shortest encoding, so it is
  // refused although it has the two-byte pattern. This case also covers the partial writer and the
  // map of pack paths.
  partial.censor_config.emplace().sticker_pack_paths = PackPaths{{"p", "\xc0\xaf"}};  // overlong '/'
  EXPECT_FALSE(write_partial_state_json(partial).has_value());
}

}  // namespace
}  // namespace tessaly::codec::json
