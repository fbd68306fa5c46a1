// The set_state argument: the shared reading rules, the partial state and censor configuration, the scan
// settings with their models and numeric keys, and the hot-key, debug, instance and window records.

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "codec/json/read_partial_state.hpp"
#include "json_read_cases.hpp"

namespace tessaly::codec::json {
namespace {

using namespace tessaly::config;
using namespace tessaly::codec::json::testing;

using OptScan = std::optional<PartialScanConfig>;
using OptModels = std::optional<AvailableMlModels>;

// For whole-state texts that are expected to be readable. Inputs that must fail go through row or
// outcome instead, which compare the message.
PartialPersistentState read_state(const char* text) { return read_ok<PartialPersistentState>(text); }

// ---- Shared rules -------------------------------------------------------------------------------------

TEST(JsonReadRules, ExactTextsOfTheCommonErrors) {
  const Case cases[] = {
      // Node kinds as the messages name them.
      row<PartialPersistentState>("null", "invalid type: null, expected struct PartialPersistentState"),
      row<PartialPersistentState>("true", "invalid type: boolean `true`, expected struct PartialPersistentState"),
      row<PartialPersistentState>("-12", "invalid type: integer `-12`, expected struct PartialPersistentState"),
      row<PartialPersistentState>("2.5e-7",
                                  "invalid type: floating point `0.00000025`, expected struct PartialPersistentState"),
      row<PartialPersistentState>("1e21",
                                  "invalid type: floating point `1000000000000000000000.0`, expected struct "
                                  "PartialPersistentState"),
      row<PartialPersistentState>(R"("a\"b\\c\nd\u0001")",
                                  R"(invalid type: string "a\"b\\c\nd\u{1}", expected struct PartialPersistentState)"),
      row<PartialCensorConfig>("[]", "invalid length 0, expected struct PartialCensorConfig with 16 elements"),
      // Integers: a float is the wrong kind even when whole; out of range is a value error.
      row<PartialWindowCoords>(R"({"width":1.0})", "invalid type: floating point `1.0`, expected u32"),
      row<PartialWindowCoords>(R"({"width":-1})", "invalid value: integer `-1`, expected u32"),
      row<PartialWindowCoords>(R"({"height":4294967296})", "invalid value: integer `4294967296`, expected u32"),
      row<PartialWindowCoords>(R"({"x":-2147483649})", "invalid value: integer `-2147483649`, expected i32"),
      row<PartialScanSectioningConfig>(R"({"mode":256})", "invalid value: integer `256`, expected u8"),
      row<PartialScanSectioningConfig>(R"({"mode":"1"})", "invalid type: string \"1\", expected u8"),
      row<CensorSelectionSave>(R"([10,{},0])", "invalid value: 10, expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12"),
      row<InstancesConfig>(R"([0,false])", "invalid type: integer `0`, expected a boolean"),
      // Arrays one short and one too long.
      row<InstancesConfig>("[true]", "invalid length 1, expected struct InstancesConfig with 2 elements"),
      row<InstancesConfig>("[true,false,7]", "invalid length 3, expected fewer elements in array"),
      // A record of one member expects "1 element".
      row<CensorSimpleAreaConfig>("[]", "invalid length 0, expected struct CensorSimpleAreaConfig with 1 element"),
      // The bad member whose key sorts first wins; a bad member before a missing one.
      row<DebugConfig>(R"({"scanSectionsOverlay":1,"logoOverlay":2})", "invalid type: integer `2`, expected a boolean"),
      row<DebugConfig>(R"({"performanceLogging":"x"})", "invalid type: string \"x\", expected a boolean"),
      row<DebugConfig>(R"({"performanceLogging":true})", "missing field `logoOverlay`"),
      // Keys in byte order: "IouThreshold" before "highScoreThreshold".
      row<PartialScanObjectTrackingConfig>(R"({"highScoreThreshold":"a","IouThreshold":"b"})",
                                           "invalid type: string \"b\", expected f32"),
  };
  // Codes are checked in two stages: 256 doesn't fit a u8 and is reported as an integer out of
  // range, while 10 fits but is no censor kind, so the message lists the valid codes. Missing
  // fields follow the record's own order, not the sorted one: with only performanceLogging given,
  // logoOverlay is named, although exitKeybindOverlay is missing too and sorts before it.
  expect_rows(cases);
}

TEST(JsonReadRules, UnknownKeysAreSkippedUnreadAtEveryLevel) {
  // Keys match by exact case and spelling. The near misses CensorConfig, scanconfig, Mode and rowz
  // carry values that would be refused if they were read under the real names, so success shows
  // that they were skipped and not merely tolerated.
  const auto state = read_state(R"({"CensorConfig":5,"scanconfig":[1],"extra":{"deep":null},
      "scanConfig":{"mode":1,"Mode":"bad","sectioning":{"rows":2,"rowz":"bad"}}})");
  ASSERT_TRUE(state.scan_config.has_value());
  EXPECT_EQ(state.scan_config->mode, ScanMode::Async);
  EXPECT_EQ(state.scan_config->sectioning, (PartialScanSectioningConfig{std::nullopt, std::nullopt, 2U, std::nullopt}));
  EXPECT_FALSE(state.censor_config.has_value());
  // Here a known name sits inside an unknown member. Its bad value 7 must not be found either, and
  // the result equals a state with nothing set.
  EXPECT_EQ(read_state(R"({"CensorConfig":{"censorSelections":7}})"), PartialPersistentState{});
}

TEST(JsonReadRules, NullOptionalMemberIsTheSameAsLeftOut) {
  EXPECT_EQ(read_state(R"({"censorConfig":null,"scanConfig":null,"keybindsConfig":null,"debugConfig":null,
                           "instancesConfig":null,"mainWindowCoords":null,"version":null})"),
            PartialPersistentState{});
  // The array form needs exactly seven elements, so null is its only way to leave a member out. It
  // must give the same state as the object form with nulls and as an empty object.
  EXPECT_EQ(read_state("[null,null,null,null,null,null,null]"), PartialPersistentState{});
  EXPECT_EQ(read_state("{}"), PartialPersistentState{});
}

// A float member whose number would become an infinity is refused, so that everything read can be
// written back (the writer has no form for an infinity).
TEST(JsonReadRules, FloatsBeyondTheF32RangeAreRefused) {
  // The limit is checked after rounding to f32, not on the digits. The half-way integer is beyond
  // 64 bits and so is read as a floating-point number, which is why the message echoes it as one,
  // with only the digits a double needs. The last row shows that map values under numeric keys
  // obey the same limit; its expected text is built as -1 followed by 300 zeros.
  const Case cases[] = {
      row<OptScan>(R"({"rateLimit":1e39})",
                   "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected a finite f32"),
      row<OptScan>(R"({"rateLimit":-3.5e38})",
                   "invalid value: floating point `-350000000000000000000000000000000000000.0`, expected a finite f32"),
      // 2^128 - 2^103, half-way between the largest f32 and 2^128, rounds up.
      row<OptScan>(R"({"rateLimit":340282356779733661637539395458142568448})",
                   "invalid value: floating point `340282356779733660000000000000000000000.0`, expected a finite f32"),
      row<RandomCensorConfig>(
          R"({"mode":0,"censorWeights":{"3":-1e300}})",
          "invalid value: floating point `-1" + std::string(300, '0') + ".0`, expected a finite f32"),
  };
  expect_rows(cases);

  // The other side of the limit: 3.4028235e38 rounds to the largest f32 and is accepted. A number
  // too small is no error: -1.5e-50 lies far below the smallest subnormal, about 1.4e-45, and
  // becomes a zero. The comparison below holds for a zero of either sign.
  const auto largest = read_ok<OptScan>(R"({"rateLimit":3.4028235e38,"objectTracking":{"memoryDuration":-1.5e-50}})");
  EXPECT_EQ(largest->rate_limit, std::numeric_limits<float>::max());
  EXPECT_EQ(largest->object_tracking->memory_duration, -0.0F);
  // Whole numbers are accepted for a float member, negative ones too. The reverse doesn't hold: an
  // integer member refuses 1.0.
  EXPECT_EQ(read_ok<OptScan>(R"({"rateLimit":30})")->rate_limit, 30.0F);
  EXPECT_EQ(read_ok<OptScan>(R"({"rateLimit":-1})")->rate_limit, -1.0F);
  // Must give the same float as the compiler's 29.97F, so no tolerance is used.
  EXPECT_EQ(read_ok<OptScan>(R"({"rateLimit":29.97})")->rate_limit, 29.97F);
}

TEST(JsonReadRules, ErrorIsAJsonErrorHoldingOnlyTheMessage) {
  // Calls the reader directly, because this test looks at the error object itself and not just at
  // its text. The source text has to equal the bare message, without a member name or a position
  // in front or behind.
  const auto result = partial_persistent_state_from_json_value(Json::parse(R"({"version":3})"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::JSON);
  EXPECT_EQ(result.error().source()->display_text(), "invalid type: integer `3`, expected a string");
}

// ---- Partial state and censor configuration -----------------------------------------------------------

TEST(JsonReadPartialState, MembersPresentAbsentAndNull) {
  // An empty object gives a record that is present with nothing set. Comparing the optional with a
  // plain record also fails if the optional is empty, so no separate check for presence is needed.
  EXPECT_EQ(read_state(R"({"censorConfig":{}})").censor_config, PartialCensorConfig{});
  EXPECT_EQ(read_state(R"({"version":"1.4.1"})").version, "1.4.1");

  const auto empty_fonts = read_state(R"({"censorConfig":{"fontPaths":{}}})");
  // Both levels are checked before the next line dereferences them. An empty map has to stay
  // distinct from the null on the line after, which leaves font_paths unset.
  ASSERT_TRUE(empty_fonts.censor_config && empty_fonts.censor_config->font_paths);
  EXPECT_TRUE(empty_fonts.censor_config->font_paths->empty());
  EXPECT_FALSE(read_state(R"({"censorConfig":{"fontPaths":null}})").censor_config->font_paths.has_value());

  // Pack names may be empty, and paths are taken over as given: the relative one isn't resolved or
  // checked for existence.
  const auto paths = read_state(R"({"censorConfig":{"stickerPackPaths":{"cats":"relative/cats.bin","":"/"}}})");
  EXPECT_EQ(paths.censor_config->sticker_pack_paths, (PackPaths{{"cats", "relative/cats.bin"}, {"", "/"}}));

  // The array form: sixteen members, nulls absent.
  Json sixteen = Json::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back(nullptr);
  // Index 15 is the last place, which belongs to font_paths, so this also pins the order of the
  // array form. An element shifted by one would end up in another member.
  sixteen[15] = Json::object({{"Sans", "/f.bin"}});
  const auto from_array = read_ok<PartialCensorConfig>(sixteen);
  EXPECT_EQ(from_array.font_paths, (PackPaths{{"Sans", "/f.bin"}}));
  EXPECT_FALSE(from_array.censor_selections.has_value());
}

TEST(JsonReadPartialState, ErrorTexts) {
  // One element more than the record has. Too many elements gives a general message, while too few
  // names the record and its element count.
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(nullptr);
  // A message from a nested record comes out unchanged, with no hint of where it happened: an
  // empty array under censorConfig gives the same text as reading that record on its own. The
  // expected kind depends on the member, so a number is refused with "path string" for a font path
  // and with "a string" for the version.
  const Case cases[] = {
      row<PartialPersistentState>(R"({"censorConfig":{"fontPaths":{"Sans":5}}})",
                                  "invalid type: integer `5`, expected path string"),
      row<PartialPersistentState>(R"({"censorConfig":{"fontPaths":[]}})", "invalid type: sequence, expected a map"),
      row<PartialPersistentState>(R"({"censorConfig":[]})",
                                  "invalid length 0, expected struct PartialCensorConfig with 16 elements"),
      row<PartialCensorConfig>(seventeen, "invalid length 17, expected fewer elements in array"),
      row<PartialPersistentState>(R"({"censorConfig":"x"})",
                                  "invalid type: string \"x\", expected struct PartialCensorConfig"),
      row<PartialPersistentState>(R"({"version":3})", "invalid type: integer `3`, expected a string"),
      row<PartialPersistentState>("[null,null,null,null,null,null]",
                                  "invalid length 6, expected struct PartialPersistentState with 7 elements"),
      // A valid scan configuration does not save a bad censor configuration, whose key sorts first.
      row<PartialPersistentState>(R"({"scanConfig":{"mode":1},"censorConfig":{"censorSelections":{}}})",
                                  "invalid type: map, expected a sequence"),
  };
  expect_rows(cases);
}

// ---- Scan settings -------------------------------------------------------------------------------------

Json valid_model() {
  // The base for the model tests. They change or remove a member or two of this readable model, so
  // an error can only come from that change. The one mapping entry gives the map some content, and
  // the other members keep their defaults.
  MlModel model;
  model.name = "n";
  model.output_content_mapping = {{ContentKind::Hand, 3U}};
  return json_of(model);
}

TEST(JsonReadScan, PartialMembersAndSubRecords) {
  // At this level null gives no record at all, while an empty object or eight nulls gives a record
  // with nothing set. The line with ml_model shows that the C++ spelling of the member is just an
  // unknown key.
  EXPECT_FALSE(read_ok<OptScan>("null").has_value());
  EXPECT_EQ(read_ok<OptScan>("{}"), PartialScanConfig{});
  EXPECT_EQ(read_ok<OptScan>(R"({"ml_model":1})"), PartialScanConfig{});
  EXPECT_EQ(read_ok<OptScan>("[null,null,null,null,null,null,null,null]"), PartialScanConfig{});

  // Reaches each sub-record in a different way: by a key that starts with a capital, by a whole
  // number for a float, by a null member and by the array form. The largest u32 is accepted as a
  // model id.
  const auto scan = read_ok<OptScan>(R"({"mlModel":4294967295,"objectFiltering":{"IouThreshold":0.5},
      "objectTracking":{"memoryDuration":50},"performance":{"executionProvider":null},
      "sectioning":[null,null,null,null]})");
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->ml_model, 4294967295U);
  EXPECT_EQ(scan->object_filtering, (PartialScanObjectFilteringConfig{std::nullopt, 0.5F, std::nullopt}));
  EXPECT_EQ(scan->object_tracking, (PartialScanObjectTrackingConfig{std::nullopt, std::nullopt, std::nullopt, 50.0F}));
  // The record was given, so it is present even though its only listed member was null. The null
  // clears the member, not the record around it.
  EXPECT_EQ(scan->performance, PartialScanPerformanceConfig{});
  EXPECT_EQ(scan->sectioning, PartialScanSectioningConfig{});
  EXPECT_FALSE(scan->available_ml_models.has_value());

  // An empty model map is present and empty, unlike null.
  const auto empty = read_ok<OptScan>(R"({"availableMlModels":{}})");
  ASSERT_TRUE(empty->available_ml_models.has_value());
  EXPECT_TRUE(empty->available_ml_models->empty());
  EXPECT_FALSE(read_ok<OptScan>(R"({"availableMlModels":null})")->available_ml_models.has_value());
}

TEST(JsonReadScan, ModelsAndTheirMappings) {
  Json model = valid_model();
  // The keys are content kind codes and the values are output indexes. The keys are deliberately
  // out of order, since the result is a map and their order must not matter.
  model["outputContentMapping"] = Json::parse(R"({"3":null,"25":7,"0":0})");
  model["path"] = "models/a.onnx";
  // Removes the two keys altogether instead of setting them to null. Optional members of a model
  // may be missing, whereas leaving out a required one such as name is an error.
  model = without(without(model, "urlSource"), "fileSource");
  const auto models = read_ok<OptModels>(Json::object({{"7", model}, {"4294967295", valid_model()}}));
  ASSERT_TRUE(models.has_value());
  // Stops the test if a model was lost, before at(7) is used.
  ASSERT_EQ(models->size(), 2U);
  const MlModel& seven = models->at(7);
  EXPECT_EQ(seven.path, std::filesystem::path("models/a.onnx"));
  EXPECT_FALSE(seven.url_source.has_value());
  EXPECT_FALSE(seven.file_source.has_value());
  // Code 3 with null stays an entry without a value, code 25 maps to 7 and code 0 to 0. Dropping
  // the null entry would leave two entries and fail.
  EXPECT_EQ(seven.output_content_mapping,
            (OutputContentMapping{
                {ContentKind::ButtocksCovered, std::nullopt}, {ContentKind::Hand, 7U}, {ContentKind::Tummy, 0U}}));
  EXPECT_TRUE(models->contains(4294967295U));
}

TEST(JsonReadScan, ErrorTexts) {
  // The 26 valid codes as the message prints them. A new content kind changes this text, and the
  // same list is spelled out once more in the key test below.
  const std::string content_kinds =
      "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25";
  // Places a mapping inside an otherwise valid model under id 1, so the error has to travel out
  // through the model and the model map without being altered.
  const auto mapping = [](Json value) {
    return Json::object({{"1", with(valid_model(), "outputContentMapping", value)}});
  };
  // With two valid codes the message says "0 or 1", with three or more "one of". When both name
  // and desc are missing, name is reported although desc sorts first. The key 03 is refused with a
  // position that counts within the key text, not within the document: reading stops at the digit
  // after the leading zero, column 2.
  const Case cases[] = {
      row<OptScan>(R"({"mode":2})", "invalid value: 2, expected 0 or 1"),
      row<OptScan>(R"({"mode":256})", "invalid value: integer `256`, expected u8"),
      row<OptScan>(R"({"rateLimit":"30"})", "invalid type: string \"30\", expected f32"),
      row<OptScan>(R"({"performance":{"executionProvider":3}})", "invalid value: 3, expected one of: 0, 1, 2"),
      row<OptScan>(R"({"sectioning":[0,1,2]})",
                   "invalid length 3, expected struct PartialScanSectioningConfig with 4 elements"),
      row<OptScan>(R"({"sectioning":{"mode":2}})", "invalid value: 2, expected 0 or 1"),
      row<OptScan>(R"({"objectFiltering":[1,2,3,4]})", "invalid length 4, expected fewer elements in array"),
      row<OptScan>(R"({"performance":7})", "invalid type: integer `7`, expected struct PartialScanPerformanceConfig"),
      row<OptScan>(R"({"availableMlModels":[]})", "invalid type: sequence, expected a map"),
      // availableMlModels sorts before mode.
      row<OptScan>(R"({"mode":9,"availableMlModels":{"1":null}})", "invalid type: null, expected struct MlModel"),
      row<OptModels>(Json::object({{"1", without(without(valid_model(), "name"), "desc")}}), "missing field `name`"),
      row<OptModels>(Json::object({{"1", with(valid_model(), "path", 5)}}),
                     "invalid type: integer `5`, expected path string"),
      row<OptModels>(Json::object({{"1", with(valid_model(), "sourceKind", 2)}}), "invalid value: 2, expected 0 or 1"),
      row<OptModels>(Json::object({{"1", with(valid_model(), "inputWidth", nullptr)}}),
                     "invalid type: null, expected u32"),
      row<OptModels>(Json::object({{"1", Json::array({"n"})}}),
                     "invalid length 1, expected struct MlModel with 15 elements"),
      row<OptModels>(mapping(nullptr), "invalid type: null, expected a map"),
      row<OptModels>(mapping(Json::array()), "invalid type: sequence, expected a map"),
      row<OptModels>(mapping(Json::object({{"26", 1}})), "invalid value: 26, expected one of: " + content_kinds),
      row<OptModels>(mapping(Json::object({{"03", 1}})), "invalid number at line 1 column 2"),
      row<OptModels>(mapping(Json::object({{"3", -1}})), "invalid value: integer `-1`, expected u32"),
  };
  expect_rows(cases);
}

// Numeric keys are read from the key's text as a JSON number; a bad number says where reading stopped.
TEST(JsonReadScan, NumericKeyTexts) {
  // The answer for keys that don't start as a number (letter, plus sign, space, empty) and for
  // keys whose number is fine but is followed by something else, such as "7a" or "7 ".
  const std::string not_a_number = "invalid value: expected key to be a number in quotes";
  // Model ids (u32).
  const std::pair<std::string, std::string> model_keys[] = {
      {"7", "ok"},
      {"0", "ok"},
      {"x7", not_a_number},
      {"+7", not_a_number},
      {"7 ", not_a_number},
      {" 7", not_a_number},
      {"", not_a_number},
      {"7a", not_a_number},
      {"-7", "invalid value: integer `-7`, expected u32 at line 1 column 2"},
      {"03", "invalid number at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"4294967296x", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "invalid type: floating point `0.0`, expected u32 at line 1 column 6"},
  };
  // Each key is put in front of a valid model, so only the key can decide the outcome. Columns
  // count the characters read: "-7" is refused at 2, "1.x" at 3. The range is checked before
  // trailing text, so "4294967296x" is reported as out of range. 2^64 no longer fits a 64-bit
  // integer and turns into a float, as "-0" does. "1e400" is too large even for a double, while
  // "1e-400" sinks to 0.0 and then has the wrong type.
  for (const auto& [key, expected] : model_keys)
    EXPECT_EQ(outcome<OptModels>(Json::object({{key, valid_model()}})), expected) << "key: " << key;

  // Content kinds (u8 codes): the range is checked where the number ends, the code after the whole key.
  const std::pair<std::string, std::string> content_keys[] = {
      {"25", "ok"},
      {"300", "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"300x", "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"3x", not_a_number},
      {"26",
       "invalid value: 26, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, "
       "19, 20, 21, 22, 23, 24, 25"},
  };
  // Traced through the stages: "300x" fails at once because 300 exceeds 255, so the x is never
  // reported. "3x" passes the range and then fails on the x. "26" passes both and fails only as an
  // unknown code, so that message has no position.
  for (const auto& [key, expected] : content_keys) {
    // The value 1 is a valid index, which leaves the key as the only possible cause of an error.
    const Json models = Json::object({{"1", with(valid_model(), "outputContentMapping", Json::object({{key, 1}}))}});
    EXPECT_EQ(outcome<OptModels>(models), expected) << "key: " << key;
  }
}

// ---- Hot keys, debug switches, instance settings, window coordinates -----------------------------------

Json valid_keybinds() { return json_of(KeybindsConfig{}); }

TEST(JsonReadSettings, WholeRecordsAndPartialCoordinates) {
  // The two forms may be mixed at any level: exit is an array holding an object, and
  // openScreenshotsFolder an object holding an array. The extra members x and extra show that
  // unknown keys are skipped in these records too.
  const auto state = read_state(R"({
      "keybindsConfig":{"exit":[{"ctrl":true,"meta":false,"alt":false,"shift":true},57416],
                        "openScreenshotsFolder":{"modifiers":[false,true,false,false],"key":-1},
                        "screenshot":{"modifiers":{"ctrl":false,"meta":false,"alt":false,"shift":false},"key":0,"x":1}},
      "debugConfig":{"logoOverlay":true,"exitKeybindOverlay":false,"performanceOverlay":true,"performanceLogging":false,
                     "resourceUsageOverlay":true,"scanSectionsOverlay":false,"extra":"ignored"},
      "instancesConfig":[true,false],
      "mainWindowCoords":{"x":-100}})");
  // The third hot key is written as {} because its input, all modifiers off and key 0, must equal
  // a default Keybind.
  EXPECT_EQ(state.keybinds_config,
            (KeybindsConfig{{{true, false, false, true}, {57416}}, {{false, true, false, false}, {-1}}, {}}));
  // The switches alternate between true and false, so two neighbours that were swapped would show
  // up.
  EXPECT_EQ(state.debug_config, (DebugConfig{true, false, true, false, true, false}));
  EXPECT_EQ(state.instances_config, (InstancesConfig{true, false}));
  EXPECT_EQ(state.main_window_coords, (PartialWindowCoords{-100, std::nullopt, std::nullopt, std::nullopt}));
  // Coordinates are a partial record, so an empty object is accepted and present. Hot keys, debug
  // switches and instance settings must be complete instead, as the missing-field rows below show.
  EXPECT_EQ(read_state(R"({"mainWindowCoords":{}})").main_window_coords, PartialWindowCoords{});
  EXPECT_EQ(read_state(R"({"mainWindowCoords":[1,null,3,null]})").main_window_coords,
            (PartialWindowCoords{1, std::nullopt, 3U, std::nullopt}));
}

TEST(JsonReadSettings, ErrorTexts) {
  using OptKeybinds = std::optional<KeybindsConfig>;
  // Each record inside a hot key is required, so null is an error for exit and modifiers, unlike
  // for an optional member. The key is a signed 32-bit number: 2147483648 is one above the limit,
  // and 1.5 is the wrong kind rather than a value out of range. A debug record with five of its
  // six switches is still refused and names the sixth.
  const Case cases[] = {
      row<OptKeybinds>(without(valid_keybinds(), "screenshot"), "missing field `screenshot`"),
      row<OptKeybinds>(with(valid_keybinds(), "exit", nullptr), "invalid type: null, expected struct Keybind"),
      row<OptKeybinds>("{}", "missing field `exit`"),
      row<OptKeybinds>("[]", "invalid length 0, expected struct KeybindsConfig with 3 elements"),
      row<Keybind>(R"([[false,false,false,false],2147483648])", "invalid value: integer `2147483648`, expected i32"),
      row<Keybind>(R"([[false,false,false,false],1.5])", "invalid type: floating point `1.5`, expected i32"),
      row<Keybind>(R"([[false,false,false,false],{"code":5}])", "invalid type: map, expected i32"),
      row<Keybind>(R"([[false,false,false,false]])", "invalid length 1, expected struct Keybind with 2 elements"),
      row<Keybind>(R"({"key":1,"modifiers":null})", "invalid type: null, expected struct KeybindModifiers"),
      row<KeybindModifiers>(R"({"ctrl":1,"meta":false,"alt":false,"shift":false})",
                            "invalid type: integer `1`, expected a boolean"),
      row<KeybindModifiers>("[true,true,true]", "invalid length 3, expected struct KeybindModifiers with 4 elements"),
      row<std::optional<DebugConfig>>(R"({"logoOverlay":true,"exitKeybindOverlay":true,"performanceOverlay":true,
          "performanceLogging":true,"scanSectionsOverlay":true})",
                                      "missing field `resourceUsageOverlay`"),
      row<std::optional<DebugConfig>>("{}", "missing field `logoOverlay`"),
      row<std::optional<InstancesConfig>>("{}", "missing field `disableWindowsTransitions`"),
      row<std::optional<PartialWindowCoords>>(R"({"width":-1})", "invalid value: integer `-1`, expected u32"),
      row<std::optional<PartialWindowCoords>>(R"({"x":2147483648})",
                                              "invalid value: integer `2147483648`, expected i32"),
      row<std::optional<PartialWindowCoords>>("[1,2,3]",
                                              "invalid length 3, expected struct PartialWindowCoords with 4 elements"),
  };
  // Most of these rows read through std::optional. The messages still name the record itself, so
  // the wrapper has to leave errors from inside it as they are and treat only null as absent.
  expect_rows(cases);
}

}  // namespace
}  // namespace tessaly::codec::json
