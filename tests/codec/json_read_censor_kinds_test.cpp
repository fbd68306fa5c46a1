// The censor configuration's records as the page sends them: per-kind configurations, selections and
// saves (the colours, areas, decorations and effects are json_read_censor_test.cpp).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "censor_samples.hpp"
#include "json_read_cases.hpp"

namespace tessaly::codec::json {
namespace {

using namespace tessaly::config;
using namespace tessaly::codec::json::testing;

// ---- Per-kind configurations ---------------------------------------------------------------------------

template <class T>
void expect_null_is_absent() {
  // Reads through std::optional, where null means absent. Read as a bare T, null would be a type
  // error instead.
  EXPECT_FALSE(read_ok<std::optional<T>>("null").has_value()) << RecordTable<T>::kName;
}

// Takes the kinds as a pointer to a tuple, so that the pack can be deduced from a null pointer and
// no configuration is built. The calls in the fold pass no argument, which selects the overload
// above and not this one again.
template <class... T>
void expect_null_is_absent(std::tuple<T...>* /*kinds*/) {
  (expect_null_is_absent<T>(), ...);
}

TEST(JsonReadPerKind, NullIsAbsentForEveryKind) {
  expect_null_is_absent(
      static_cast<std::tuple<BarCensorConfig, PixelCensorConfig, BlurCensorConfig, NoiseCensorConfig,
                             TriangleCensorConfig, BoxCensorConfig, GlitchCensorConfig, StickerCensorConfig,
                             SobelCensorConfig, SplatterCensorConfig, RandomCensorConfig>*>(nullptr));
}

TEST(JsonReadPerKind, OptionalMembersAndShapes) {
  BarCensorConfig bar;
  // 0.75 is exact in binary, so the value survives the trip through JSON text unchanged and can be
  // compared with ==.
  bar.effect.opacity = 0.75F;
  const Json area = json_of(bar.area), effect = json_of(bar.effect);
  // The object form may leave the five optional members out altogether.
  EXPECT_EQ(read_ok<BarCensorConfig>(Json::object({{"area", area}, {"effect", effect}})), bar);
  // The array form goes by position, so each absent member needs a null to keep the later ones in
  // place: area is element 0, effect is element 2, and there are seven in all.
  EXPECT_EQ(read_ok<BarCensorConfig>(Json::array({area, nullptr, effect, nullptr, nullptr, nullptr, nullptr})), bar);

  // From here each optional member is set, so the round trip through the writer covers the nested
  // records as well.
  bar.area_joining = CensorAreaJoiningConfig{true, false, 2.0F};
  bar.stroke = CensorStrokeConfig{1.0F, Color(0xFF123456)};
  bar.shadow = sample_shadow();
  bar.wall_of_text = sample_wall();
  bar.caption = sample_caption();
  EXPECT_EQ(read_ok<BarCensorConfig>(json_of(bar)), bar);

  // Members of another shape name no member here.
  BoxCensorConfig box;
  // The values "bad" and 1 could not be read as a stroke or a shadow. That the result still equals
  // the default box shows that the value of an unknown key is passed over without being read.
  const Json box_json = with(with(json_of(box), "stroke", "bad"), "shadow", 1);
  EXPECT_EQ(read_ok<BoxCensorConfig>(box_json), box);
  GlitchCensorConfig glitch;
  EXPECT_EQ(read_ok<GlitchCensorConfig>(with(json_of(glitch), "caption", 5)), glitch);

  // Mode 1 is SuperRandom, and an empty weight map is accepted.
  EXPECT_EQ(read_ok<RandomCensorConfig>(R"({"mode":1,"censorWeights":{}})"),
            (RandomCensorConfig{RandomCensorMode::SuperRandom, {}}));
  // The array form again, with the weights as its second element. JSON keys are text, so the kind
  // codes come quoted: "1" is Pixel, "12" is Noise and "3" is Bar. Whole numbers are accepted as
  // floats, a weight of 0 stays in the map as an entry, and a negative weight is not refused.
  EXPECT_EQ(
      read_ok<RandomCensorConfig>(R"([0,{"1":1,"12":0,"3":-2.5}])").censor_weights,
      (std::unordered_map<WeightedCensorKind, float>{
          {WeightedCensorKind::Pixel, 1.0F}, {WeightedCensorKind::Noise, 0.0F}, {WeightedCensorKind::Bar, -2.5F}}));
}

TEST(JsonReadPerKind, ErrorTexts) {
  const Json area = json_of(CensorAreaConfig{}), effect = json_of(BarCensorEffectConfig{});
  const Json bar = Json::object({{"area", area}, {"effect", effect}});
  // One element short of the seven, with each element given being valid, so that the length is the
  // one thing wrong.
  Json six = Json::array({area, nullptr, effect, nullptr, nullptr, nullptr});
  // A copy, so that six keeps its length while this one grows to one element too many.
  Json eight = six;
  eight.push_back(nullptr);
  eight.push_back(nullptr);
  // The row further down picks members out of this with operator[], which on a const Json requires
  // the key to exist.
  const Json glitch = json_of(GlitchCensorConfig{});
  // The codes a weight key may have. 11 is not among them, although the selections below accept it
  // as a censorKind.
  const std::string weighted = "1, 2, 3, 4, 5, 6, 7, 8, 9, 12";
  // The message for keys such as "x", " 3" and "3 ". Keys that begin like a number but are not a
  // plain integer, such as "03" and "1.5", get the number parser's own message with a line and
  // column.
  const std::string not_a_number = "invalid value: expected key to be a number in quotes";
  // Wraps a weight map in an otherwise valid record, so that an error can come from the map alone.
  const auto weights = [](Json map) { return Json::object({{"mode", 0}, {"censorWeights", std::move(map)}}); };

  // nlohmann::json keeps object members sorted by key, and the reader reports the first bad one it
  // meets: with area and effect both wrong, area is named. Missing fields go by table order, which
  // is why "{}" names `mode` although censorWeights sorts first. Arrays are read element by
  // element, so [null] fails on the area and [5] on the mode before the length is judged.
  const Case cases[] = {
      row<BarCensorConfig>("{}", "missing field `area`"),
      row<BarCensorConfig>(without(bar, "effect"), "missing field `effect`"),
      row<BarCensorConfig>(with(without(bar, "area"), "Area", area), "missing field `area`"),
      row<BarCensorConfig>(with(with(bar, "area", 1), "effect", 2),
                           "invalid type: integer `1`, expected struct CensorAreaConfig"),
      row<BarCensorConfig>(with(with(bar, "caption", 3), "effect", 2),
                           "invalid type: integer `3`, expected struct CensorCaptionConfig"),
      row<BarCensorConfig>(with(bar, "effect", nullptr), "invalid type: null, expected struct BarCensorEffectConfig"),
      row<BarCensorConfig>("[]", "invalid length 0, expected struct BarCensorConfig with 7 elements"),
      row<BarCensorConfig>(six, "invalid length 6, expected struct BarCensorConfig with 7 elements"),
      row<BarCensorConfig>(eight, "invalid length 8, expected fewer elements in array"),
      row<BarCensorConfig>(Json::array({nullptr}), "invalid type: null, expected struct CensorAreaConfig"),
      row<BarCensorConfig>("5", "invalid type: integer `5`, expected struct BarCensorConfig"),
      row<BoxCensorConfig>("[]", "invalid length 0, expected struct BoxCensorConfig with 5 elements"),
      row<GlitchCensorConfig>("\"x\"", "invalid type: string \"x\", expected struct GlitchCensorConfig"),
      row<GlitchCensorConfig>(Json::array({glitch["area"], nullptr, glitch["effect"], nullptr, nullptr}),
                              "invalid length 5, expected fewer elements in array"),
      row<RandomCensorConfig>(R"({"mode":2,"censorWeights":{}})", "invalid value: 2, expected 0 or 1"),
      row<RandomCensorConfig>(R"({"mode":1})", "missing field `censorWeights`"),
      row<RandomCensorConfig>("{}", "missing field `mode`"),
      row<RandomCensorConfig>(R"({"mode":null,"censorWeights":{}})", "invalid type: null, expected u8"),
      row<RandomCensorConfig>(R"({"mode":0,"censorWeights":null})", "invalid type: null, expected a map"),
      row<RandomCensorConfig>("[5]", "invalid value: 5, expected 0 or 1"),
      row<RandomCensorConfig>("[0]", "invalid length 1, expected struct RandomCensorConfig with 2 elements"),
      row<RandomCensorConfig>("[0,{},1]", "invalid length 3, expected fewer elements in array"),
      row<RandomCensorConfig>(weights(Json::object({{"11", 1}})), "invalid value: 11, expected one of: " + weighted),
      row<RandomCensorConfig>(weights(Json::object({{"0", 1}})), "invalid value: 0, expected one of: " + weighted),
      row<RandomCensorConfig>(weights(Json::object({{"x", 1}})), not_a_number),
      row<RandomCensorConfig>(weights(Json::object({{" 3", 1}})), not_a_number),
      row<RandomCensorConfig>(weights(Json::object({{"3 ", 1}})), not_a_number),
      row<RandomCensorConfig>(weights(Json::object({{"03", 1}})), "invalid number at line 1 column 2"),
      row<RandomCensorConfig>(weights(Json::object({{"1.5", 1}})),
                              "invalid type: floating point `1.5`, expected u8 at line 1 column 3"),
      row<RandomCensorConfig>(weights(Json::object({{"3", "1"}})), "invalid type: string \"1\", expected f32"),
      // "12" sorts before "3".
      row<RandomCensorConfig>(weights(Json::object({{"3", "bad3"}, {"12", "bad12"}})),
                              "invalid type: string \"bad12\", expected f32"),
      row<RandomCensorConfig>(weights(Json::array({Json::array({1, 1})})), "invalid type: sequence, expected a map"),
  };
  // Each outcome was already computed when its row was built. The loop compares them with EXPECT
  // and prints the input, so one wrong row does not hide the others.
  expect_rows(cases);
}

// ---- Selections and saves ------------------------------------------------------------------------------

Json valid_layer() {
  // A layer that reads without error, so that each error row can spoil one chosen member. The
  // per-kind configurations stay unset and are written as null; kind and mode keep their defaults.
  CensorSelection selection;
  selection.id = 1;
  selection.name = "layer";
  // One entry is true and one is false, since a kind mapped to false is kept as an entry and must
  // come back as such.
  selection.content_kinds = {{ContentKind::FemaleBreast, true}, {ContentKind::FemaleBreastCovered, false}};
  return json_of(selection);
}

TEST(JsonReadSelections, ListsMapsAndPerKindMembers) {
  using OptList = std::optional<std::vector<CensorSelection>>;
  using OptSaves = std::optional<std::unordered_map<std::string, CensorSelectionSave>>;
  // Null and an empty list are different results: the first leaves the optional empty, the second
  // gives a list with no layers.
  EXPECT_FALSE(read_ok<OptList>("null").has_value());
  EXPECT_EQ(read_ok<OptList>("[]"), std::vector<CensorSelection>{});
  EXPECT_FALSE(read_ok<OptSaves>("null").has_value());
  EXPECT_EQ(read_ok<OptSaves>("{}")->size(), 0U);

  // The per-kind keys written as null read the same as left out; unknown keys are skipped.
  Json bare = valid_layer();
  // These eleven keys stand in the order of the array form, where they take places 6 to 16 of a
  // selection and 3 to 13 of a save.
  for (const char* key : {"barCensorConfig", "pixelCensorConfig", "blurCensorConfig", "noiseCensorConfig",
                          "triangleCensorConfig", "boxCensorConfig", "glitchCensorConfig", "stickerCensorConfig",
                          "sobelCensorConfig", "splatterCensorConfig", "randomCensorConfig"})
    bare.erase(key);
  // An unknown key may hold any shape of value, here an array.
  bare["comment"] = Json::array({1, 2});
  const auto layers = read_ok<OptList>(Json::array({valid_layer(), bare}));
  // The lines below index two layers, so the test has to stop here if the count is wrong.
  ASSERT_EQ(layers->size(), 2U);
  EXPECT_EQ((*layers)[0], (*layers)[1]);
  EXPECT_EQ((*layers)[0].content_kinds,
            (ContentKinds{{ContentKind::FemaleBreast, true}, {ContentKind::FemaleBreastCovered, false}}));

  // No relation between layers or members is checked.
  Json odd = with(with(valid_layer(), "isJoinedWithPreviousSelection", true), "censorKind", 11);
  // Here the first layer claims to be joined with a predecessor it does not have, both layers
  // share the id 1, and their censor kind comes without any per-kind configuration. The reader
  // accepts all of this, so code that relies on such relations has to check them itself.
  EXPECT_EQ(read_ok<OptList>(Json::array({odd, odd}))->size(), 2U);

  // A save in array form is censor kind, content kinds and mode, then the eleven per-kind
  // configurations: 3 + 11 = 14 elements.
  Json save_array = Json::array({6, Json::object({{"0", true}}), 1});
  for (int i = 0; i < 11; ++i) save_array.push_back(nullptr);
  // The per-kind configurations start at element 3 and splatter is the tenth of them, so it sits
  // at 3 + 9 = 12.
  save_array[12] = json_of(SplatterCensorConfig{});
  const auto saves = read_ok<OptSaves>(Json::object({{"", save_array}}));
  // A reference into saves, which therefore has to stay a named variable for as long as save is
  // used.
  const CensorSelectionSave& save = saves->at("");
  // Code 6 is Glitch, and the mode code 1 below is Inverse.
  EXPECT_EQ(save.censor_kind, CensorKind::Glitch);
  EXPECT_EQ(save.mode, CensorSelectionMode::Inverse);
  EXPECT_EQ(save.splatter_censor_config, SplatterCensorConfig{});
  // Element 3, the bar configuration, was null and so reads as absent.
  EXPECT_FALSE(save.bar_censor_config.has_value());
}

TEST(JsonReadSelections, ErrorTexts) {
  using OptList = std::optional<std::vector<CensorSelection>>;
  using OptSaves = std::optional<std::unordered_map<std::string, CensorSelectionSave>>;
  // Builds the message for a number that fits u8 but is no censor kind. 10 is a gap in the list,
  // while 0 and 13 lie just outside it.
  const auto kind_error = [&](int n) {
    return "invalid value: " + std::to_string(n) + ", expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12";
  };
  // Puts one value into a list. Json::array is spelled out because braces around a single Json may
  // be taken as a copy of it instead of a list.
  const auto layer = [](Json value) { return Json::array({std::move(value)}); };
  // The six members that cannot be null, in table order, then nulls up to one short of the 17
  // elements. The copy below gets two more and is one too long.
  Json sixteen = Json::array({1, false, "n", 3, Json::object(), 0});
  while (sixteen.size() < 16) sixteen.push_back(nullptr);
  Json eighteen = sixteen;
  eighteen.push_back(nullptr);
  eighteen.push_back(nullptr);

  // Numbers are checked in two steps: 256 does not fit u8 and is refused as an integer, while 13
  // fits and is refused by the list of codes. 3.0 is a floating point number to the reader even
  // though it is whole. 4294967296 is 2^32, one more than u32 holds, and 26 is one past the last
  // content kind. The last row shows that a bad value is reported ahead of a missing field.
  const Case cases[] = {
      row<OptList>("{}", "invalid type: map, expected a sequence"),
      row<OptSaves>("[]", "invalid type: sequence, expected a map"),
      row<OptList>("[null]", "invalid type: null, expected struct CensorSelection"),
      row<OptSaves>(R"({"a":null})", "invalid type: null, expected struct CensorSelectionSave"),
      row<OptList>(layer(without(valid_layer(), "name")), "missing field `name`"),
      row<OptList>(layer(without(without(valid_layer(), "id"), "mode")), "missing field `id`"),
      row<OptList>(layer(with(valid_layer(), "censorKind", 10)), kind_error(10)),
      row<OptList>(layer(with(valid_layer(), "censorKind", 0)), kind_error(0)),
      row<OptList>(layer(with(valid_layer(), "censorKind", 13)), kind_error(13)),
      row<OptList>(layer(with(valid_layer(), "censorKind", 256)), "invalid value: integer `256`, expected u8"),
      row<OptList>(layer(with(valid_layer(), "censorKind", 3.0)), "invalid type: floating point `3.0`, expected u8"),
      row<OptList>(layer(with(valid_layer(), "censorKind", "3")), "invalid type: string \"3\", expected u8"),
      row<OptList>(layer(with(valid_layer(), "mode", 2)), "invalid value: 2, expected 0 or 1"),
      row<OptList>(layer(with(valid_layer(), "id", 4294967296LL)), "invalid value: integer `4294967296`, expected u32"),
      row<OptList>(layer(with(valid_layer(), "id", -1)), "invalid value: integer `-1`, expected u32"),
      row<OptList>(layer(with(valid_layer(), "name", 1)), "invalid type: integer `1`, expected a string"),
      row<OptList>(layer(with(valid_layer(), "isJoinedWithPreviousSelection", nullptr)),
                   "invalid type: null, expected a boolean"),
      row<OptList>(layer(with(valid_layer(), "contentKinds", Json::object({{"4", 1}}))),
                   "invalid type: integer `1`, expected a boolean"),
      row<OptList>(
          layer(with(valid_layer(), "contentKinds", Json::object({{"26", true}}))),
          "invalid value: 26, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, "
          "19, 20, 21, 22, 23, 24, 25"),
      row<OptList>(layer(with(valid_layer(), "contentKinds", nullptr)), "invalid type: null, expected a map"),
      row<OptList>(layer(sixteen), "invalid length 16, expected struct CensorSelection with 17 elements"),
      row<OptList>(layer(eighteen), "invalid length 18, expected fewer elements in array"),
      row<OptList>(layer(Json::array({1, false, "n", 10})), kind_error(10)),
      row<OptSaves>(R"({"s":[3,{},0]})", "invalid length 3, expected struct CensorSelectionSave with 14 elements"),
      // The second layer fails the whole list.
      row<OptList>(Json::array({valid_layer(), with(valid_layer(), "mode", 9)}), "invalid value: 9, expected 0 or 1"),
      // barCensorConfig sorts before censorKind.
      row<OptList>(layer(with(with(valid_layer(), "censorKind", 10), "barCensorConfig", 1)),
                   "invalid type: integer `1`, expected struct BarCensorConfig"),
      row<OptList>(layer(with(without(valid_layer(), "id"), "censorKind", 10)), kind_error(10)),
  };
  // A new row has to name the first error in reading order, not merely one of the errors its input
  // contains.
  expect_rows(cases);
}

}  // namespace
}  // namespace tessaly::codec::json
