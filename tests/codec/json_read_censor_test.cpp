// The censor configuration's records as the page sends them: colours, selections and saves, per-kind
// configurations, areas and decorations, effects.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "json_read_cases.hpp"

namespace tessaly::codec::json {
namespace {

using namespace tessaly::config;
using namespace tessaly::codec::json::testing;

const std::string kSoac = "adjacently tagged enum SolidOrAutomaticColor";

// ---- Colours -------------------------------------------------------------------------------------------

TEST(JsonReadColor, ColourTextNeverFails) {
  const std::pair<std::string, Color> cases[] = {
      {"#FF8000", Color(0xFFFF8000)}, {"#ff800080", Color(0x80FF8000)},       {"#FFF", kOpaqueBlack},
      {"#FF8000 ", kOpaqueBlack},     {"#+F0000", Color(0xFF0F0000)},         {"rgb(255, 128, 0)", Color(0xFFFF8000)},
      {"RGB(1,2,3)", kOpaqueBlack},   {"rgba(0,0,0,0.5)", Color(0x80000000)}, {"", kOpaqueBlack},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok<Color>(Json(text)), expected) << text;

  const Case errors[] = {
      row<Color>("5", "invalid type: integer `5`, expected a string"),
      row<Color>("null", "invalid type: null, expected a string"),
  };
  expect_rows(errors);
}

TEST(JsonReadColor, SolidOrAutomaticForms) {
  const SolidOrAutomaticColor white{Color(0xFFFFFFFF)};
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"tag":"solid","content":"#FFFFFF"})"), white);
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"(["solid","#FFFFFF"])"), white);
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"tag":{"solid":null},"content":"#FFFFFF"})"), white);
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"content":{"alpha":0.5},"tag":"automatic","note":1})"),
            SolidOrAutomaticColor{AutomaticColor{0.5F}});
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"(["automatic",[7]])"), SolidOrAutomaticColor{AutomaticColor{7.0F}});
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"tag":"automatic","content":{"alpha":-3}})"),
            SolidOrAutomaticColor{AutomaticColor{-3.0F}});

  const Case errors[] = {
      row<SolidOrAutomaticColor>(R"({"tag":{"solid":1},"content":"#FFFFFF"})",
                                 "invalid type: integer `1`, expected unit"),
      row<SolidOrAutomaticColor>(R"({"tag":{},"content":"#FFFFFF"})",
                                 "invalid value: map, expected map with a single key"),
      row<SolidOrAutomaticColor>(R"({"tag":{"solid":null,"automatic":null},"content":"#FFFFFF"})",
                                 "invalid value: map, expected map with a single key"),
      row<SolidOrAutomaticColor>(R"({"tag":{"gradient":1},"content":"#FFFFFF"})",
                                 "unknown variant `gradient`, expected `solid` or `automatic`"),
      row<SolidOrAutomaticColor>(R"({"tag":5,"content":"#FFFFFF"})",
                                 "invalid type: integer `5`, expected string or map"),
      row<SolidOrAutomaticColor>(R"({"tag":"Solid","content":"#FFFFFF"})",
                                 "unknown variant `Solid`, expected `solid` or `automatic`"),
      row<SolidOrAutomaticColor>(R"({"tag":"gradient","content":5})",
                                 "unknown variant `gradient`, expected `solid` or `automatic`"),
      row<SolidOrAutomaticColor>(R"({"tag":"automatic"})", "missing field `content`"),
      row<SolidOrAutomaticColor>(R"({"tag":7})", "invalid type: integer `7`, expected string or map"),
      row<SolidOrAutomaticColor>(R"({"content":"#000000"})", "missing field `tag`"),
      row<SolidOrAutomaticColor>("{}", "missing field `tag`"),
      row<SolidOrAutomaticColor>(R"({"tag":"solid","content":5})", "invalid type: integer `5`, expected a string"),
      row<SolidOrAutomaticColor>(R"({"tag":"automatic","content":{}})", "missing field `alpha`"),
      row<SolidOrAutomaticColor>(R"({"tag":"automatic","content":{"alpha":"x"}})",
                                 "invalid type: string \"x\", expected f32"),
      row<SolidOrAutomaticColor>(R"({"tag":"automatic","content":[]})",
                                 "invalid length 0, expected struct AutomaticColor with 1 element"),
      row<SolidOrAutomaticColor>(R"({"tag":"automatic","content":"#FFF"})",
                                 "invalid type: string \"#FFF\", expected struct AutomaticColor"),
      // A long array payload: held content says "in sequence", an array form's content does not.
      row<SolidOrAutomaticColor>(R"({"tag":"automatic","content":[0.5,1]})",
                                 "invalid length 2, expected 1 element in sequence"),
      row<SolidOrAutomaticColor>(R"(["automatic",[0.5,1]])", "invalid length 2, expected fewer elements in array"),
      row<SolidOrAutomaticColor>("[]", "invalid length 0, expected " + kSoac),
      row<SolidOrAutomaticColor>(R"(["solid"])", "invalid length 1, expected " + kSoac),
      row<SolidOrAutomaticColor>(R"([{"solid":null},"#FFF"])", "invalid type: map, expected variant identifier"),
      row<SolidOrAutomaticColor>(R"(["gradient"])", "unknown variant `gradient`, expected `solid` or `automatic`"),
      row<SolidOrAutomaticColor>(R"(["solid","#FFF",1])", "invalid length 3, expected fewer elements in array"),
      row<SolidOrAutomaticColor>(R"("#FFFFFF")", "invalid type: string \"#FFFFFF\", expected " + kSoac),
      row<SolidOrAutomaticColor>("null", "invalid type: null, expected " + kSoac),
  };
  expect_rows(errors);
}

TEST(JsonReadColor, Gradients) {
  EXPECT_EQ(read_ok<GradientColor>(R"({"stops":[]})"), GradientColor{});
  EXPECT_EQ(read_ok<GradientColor>(R"([[["#FF0000",100],{"position":0,"color":"#00FF00","x":1}]])"),
            (GradientColor{{{Color(0xFFFF0000), 100.0F}, {Color(0xFF00FF00), 0.0F}}}));

  const Case errors[] = {
      row<GradientColor>(R"({"stops":[{"position":10}]})", "missing field `color`"),
      row<GradientColor>(R"({"stops":[{"color":"#FFF"}]})", "missing field `position`"),
      row<GradientColor>(R"({"stops":[[]]})", "invalid length 0, expected struct GradientColorStop with 2 elements"),
      row<GradientColor>(R"({"stops":[[5]]})", "invalid type: integer `5`, expected a string"),
      row<GradientColor>(R"({"stops":[["#FFF"]]})",
                         "invalid length 1, expected struct GradientColorStop with 2 elements"),
      row<GradientColor>(R"({"stops":[["#FFF",1,2]]})", "invalid length 3, expected fewer elements in array"),
      row<GradientColor>(R"({"stops":[5]})", "invalid type: integer `5`, expected struct GradientColorStop"),
      row<GradientColor>(R"({"stops":{}})", "invalid type: map, expected a sequence"),
      row<GradientColor>("{}", "missing field `stops`"),
      row<GradientColor>("[]", "invalid length 0, expected struct GradientColor with 1 element"),
      row<GradientColor>("[[],[]]", "invalid length 2, expected fewer elements in array"),
      row<GradientColor>("5", "invalid type: integer `5`, expected struct GradientColor"),
  };
  expect_rows(errors);
}

// ---- Areas and decorations -----------------------------------------------------------------------------

CensorShadowConfig sample_shadow() { return {2.0F, Color(0x80102030), 1.0F, -1.0F, 3.0F}; }

CensorWallOfTextConfig sample_wall() {
  CensorWallOfTextConfig wall;
  wall.word_pool = {"a", "b"};
  wall.draw_mode = WallOfTextDrawMode::All;
  wall.gap = 2;
  wall.color = AutomaticColor{0.5F};
  wall.font_family_name = "Noto Sans";
  wall.shadow = sample_shadow();
  return wall;
}

CensorCaptionConfig sample_caption() {
  CensorCaptionConfig caption;
  caption.enabled_caption_pack_names = {"x"};
  caption.color = Color(0xFF00FF00);
  caption.stroke_width = 1.5F;
  caption.shadow = sample_shadow();
  return caption;
}

TEST(JsonReadAreas, ValuesAndForms) {
  EXPECT_EQ(read_ok<CensorAreaConfig>("[2,10,4,0.5]"), (CensorAreaConfig{CensorAreaShape::Ellipse, 10.0F, 4.0F, 0.5F}));
  EXPECT_FALSE(read_ok<std::optional<CensorWallOfTextConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorCaptionConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorStrokeConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorAreaJoiningConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorSimpleAreaJoiningConfig>>("null").has_value());

  CensorWallOfTextConfig wall = sample_wall();
  wall.word_pool = {"w", "x", "w", ""};
  wall.size = -4.0F;
  EXPECT_EQ(read_ok<CensorWallOfTextConfig>(json_of(wall)), wall);
  EXPECT_EQ(read_ok<CensorWallOfTextConfig>(with(json_of(wall), "strokeColor", "")).stroke_color, kOpaqueBlack);

  Json caption = json_of(sample_caption());
  caption["enabledCaptionPackNames"] = Json::array({"a", "b", "a"});
  EXPECT_EQ(read_ok<CensorCaptionConfig>(caption).enabled_caption_pack_names,
            (std::unordered_set<std::string>{"a", "b"}));
  caption["enabledCaptionPackNames"] = Json::array();
  EXPECT_TRUE(read_ok<CensorCaptionConfig>(caption).enabled_caption_pack_names.empty());
}

TEST(JsonReadAreas, ErrorTexts) {
  const Json wall = json_of(sample_wall());
  const Json caption = json_of(sample_caption());
  Json wall_array = Json::array();
  for (const char* key : {"wordPool", "drawMode", "size", "gap", "lineHeight", "lineStagger", "angle", "color",
                          "fontFamilyName", "fontWeight", "fontSlant", "strokeSize", "strokeColor", "shadow"})
    wall_array.push_back(wall[key]);
  Json wall_long = wall_array;
  wall_long.push_back(1);
  Json wall_short = wall_array;
  wall_short.erase(13);

  const Case cases[] = {
      row<CensorAreaConfig>("null", "invalid type: null, expected struct CensorAreaConfig"),
      row<CensorSimpleAreaConfig>("null", "invalid type: null, expected struct CensorSimpleAreaConfig"),
      row<CensorShadowConfig>("null", "invalid type: null, expected struct CensorShadowConfig"),
      row<CensorAreaConfig>("[7]", "invalid value: 7, expected one of: 0, 1, 2, 3, 4"),
      row<CensorAreaConfig>("[1]", "invalid length 1, expected struct CensorAreaConfig with 4 elements"),
      row<CensorAreaConfig>("[1.0]", "invalid type: floating point `1.0`, expected u8"),
      row<CensorAreaConfig>("[-1]", "invalid value: integer `-1`, expected u8"),
      row<CensorAreaConfig>("[5,1,1,1]", "invalid value: 5, expected one of: 0, 1, 2, 3, 4"),
      row<CensorAreaConfig>("{}", "missing field `shape`"),
      row<CensorSimpleAreaConfig>("[]", "invalid length 0, expected struct CensorSimpleAreaConfig with 1 element"),
      row<CensorSimpleAreaConfig>("[3,4]", "invalid length 2, expected fewer elements in array"),
      row<CensorSimpleAreaConfig>("{}", "missing field `size`"),
      row<CensorSimpleAreaConfig>(R"({"size":true})", "invalid type: boolean `true`, expected f32"),
      row<CensorSimpleAreaJoiningConfig>(R"({"leniency":1})", "missing field `sameContentOnly`"),
      row<CensorSimpleAreaJoiningConfig>(R"({"sameContentOnly":1,"leniency":1})",
                                         "invalid type: integer `1`, expected a boolean"),
      row<CensorAreaJoiningConfig>("[true,true]",
                                   "invalid length 2, expected struct CensorAreaJoiningConfig with 3 elements"),
      row<CensorStrokeConfig>(R"({"size":1,"color":0})", "invalid type: integer `0`, expected a string"),
      row<CensorStrokeConfig>("7", "invalid type: integer `7`, expected struct CensorStrokeConfig"),
      row<CensorWallOfTextConfig>(with(wall, "gap", 2.5), "invalid type: floating point `2.5`, expected u32"),
      row<CensorWallOfTextConfig>(with(wall, "lineStagger", -1), "invalid value: integer `-1`, expected u32"),
      row<CensorWallOfTextConfig>(with(wall, "drawMode", 3), "invalid value: 3, expected one of: 0, 1, 2"),
      row<CensorWallOfTextConfig>(with(wall, "fontWeight", 3), "invalid value: 3, expected one of: 0, 1, 2"),
      row<CensorWallOfTextConfig>(with(wall, "fontSlant", 2), "invalid value: 2, expected 0 or 1"),
      row<CensorWallOfTextConfig>(with(wall, "wordPool", 5), "invalid type: integer `5`, expected a sequence"),
      row<CensorWallOfTextConfig>(with(wall, "wordPool", Json::array({1})),
                                  "invalid type: integer `1`, expected a string"),
      row<CensorWallOfTextConfig>(with(wall, "color", "#FFF"), "invalid type: string \"#FFF\", expected " + kSoac),
      row<CensorWallOfTextConfig>(with(wall, "strokeColor", 0), "invalid type: integer `0`, expected a string"),
      row<CensorWallOfTextConfig>(with(wall, "shadow", nullptr),
                                  "invalid type: null, expected struct CensorShadowConfig"),
      row<CensorWallOfTextConfig>(without(wall, "shadow"), "missing field `shadow`"),
      // angle sorts before wordPool.
      row<CensorWallOfTextConfig>(with(with(wall, "wordPool", 5), "angle", "x"),
                                  "invalid type: string \"x\", expected f32"),
      row<CensorWallOfTextConfig>("{}", "missing field `wordPool`"),
      row<CensorWallOfTextConfig>(wall_long, "invalid length 15, expected fewer elements in array"),
      row<CensorWallOfTextConfig>(wall_short,
                                  "invalid length 13, expected struct CensorWallOfTextConfig with 14 elements"),
      row<CensorCaptionConfig>("{}", "missing field `enabledCaptionPackNames`"),
      row<CensorCaptionConfig>(with(without(caption, "strokeWidth"), "strokeSize", 1), "missing field `strokeWidth`"),
      row<CensorCaptionConfig>(with(caption, "enabledCaptionPackNames", "x"),
                               "invalid type: string \"x\", expected a sequence"),
      row<CensorCaptionConfig>(with(caption, "shadow", nullptr),
                               "invalid type: null, expected struct CensorShadowConfig"),
  };
  expect_rows(cases);
}

// ---- Effects -------------------------------------------------------------------------------------------

TEST(JsonReadEffects, ValuesAndForms) {
  EXPECT_EQ(read_ok<BarCensorEffectConfig>(R"({"type":1,"color":"#000000","opacity":0.5,"width":[1]})"),
            (BarCensorEffectConfig{BarCensorEffectType::Erase, kOpaqueBlack, 0.5F}));
  EXPECT_EQ(read_ok<BarCensorEffectConfig>(R"({"type":0,"color":"#GG0000","opacity":1})").color, kOpaqueBlack);

  PixelCensorEffectConfig pixel;
  pixel.type = PixelCensorEffectType::Glitch;
  pixel.channel_colors = -7;
  EXPECT_EQ(read_ok<PixelCensorEffectConfig>(json_of(pixel)), pixel);

  SplatterCensorEffectConfig splatter;
  splatter.centering = -5;
  EXPECT_EQ(read_ok<SplatterCensorEffectConfig>(json_of(splatter)), splatter);
  splatter.color_pool = {{Color(0xFF112233), 2.0F}, {AutomaticColor{0.25F}, 0.5F}};
  EXPECT_EQ(read_ok<SplatterCensorEffectConfig>(json_of(splatter)), splatter);

  GlitchCensorEffectConfig glitch;
  EXPECT_EQ(read_ok<GlitchCensorEffectConfig>(json_of(glitch)), glitch);
  EXPECT_EQ(read_ok<StickerCensorEffectConfig>(R"([1,true,[]])"),
            (StickerCensorEffectConfig{StickerDrawMode::PerDetection, true, {}}));
  EXPECT_EQ(read_ok<SobelCensorEffectConfig>("[true]"), SobelCensorEffectConfig{true});
}

TEST(JsonReadEffects, ErrorTexts) {
  const Json bar = Json::parse(R"({"type":1,"color":"#000000","opacity":0.5})");
  const Json pixel = json_of(PixelCensorEffectConfig{});
  const Json triangle = json_of(TriangleCensorEffectConfig{});
  const Json box = json_of(BoxCensorEffectConfig{});
  const Json splatter = json_of(SplatterCensorEffectConfig{});
  const Case cases[] = {
      row<BarCensorEffectConfig>(with(bar, "type", 2), "invalid value: 2, expected 0 or 1"),
      row<BarCensorEffectConfig>(with(bar, "type", 1.0), "invalid type: floating point `1.0`, expected u8"),
      row<BarCensorEffectConfig>(without(bar, "type"), "missing field `type`"),
      row<BarCensorEffectConfig>("[7]", "invalid value: 7, expected 0 or 1"),
      row<BarCensorEffectConfig>("[1]", "invalid length 1, expected struct BarCensorEffectConfig with 3 elements"),
      row<BarCensorEffectConfig>(R"([1,"#FFF",1,0])", "invalid length 4, expected fewer elements in array"),
      row<PixelCensorEffectConfig>(with(pixel, "type", 4), "invalid value: 4, expected one of: 0, 1, 2, 3"),
      row<PixelCensorEffectConfig>(with(pixel, "channelColors", 3.0),
                                   "invalid type: floating point `3.0`, expected i32"),
      row<PixelCensorEffectConfig>(with(pixel, "samplingMode", 2), "invalid value: 2, expected 0 or 1"),
      row<PixelCensorEffectConfig>(with(pixel, "colorMode", 300), "invalid value: integer `300`, expected u8"),
      row<TriangleCensorEffectConfig>(with(triangle, "vertexCount", -3), "invalid value: integer `-3`, expected u32"),
      row<TriangleCensorEffectConfig>(with(triangle, "lineJoin", 3), "invalid value: 3, expected one of: 0, 1, 2"),
      row<TriangleCensorEffectConfig>(with(triangle, "fillColor", "#FFF"),
                                      "invalid type: string \"#FFF\", expected " + kSoac),
      row<BoxCensorEffectConfig>(with(box, "strokeColor", Json::parse(R"({"tag":"solid","content":"#FFFFFF"})")),
                                 "invalid type: map, expected a string"),
      row<BoxCensorEffectConfig>(with(box, "fontFamilyName", nullptr), "invalid type: null, expected a string"),
      row<SplatterCensorEffectConfig>(with(splatter, "colorPool", Json::object()),
                                      "invalid type: map, expected a sequence"),
      row<SplatterCensorEffectConfig>(
          with(splatter, "colorPool", Json::parse(R"([[{"tag":"solid","content":"#FFF"}]])")),
          "invalid length 1, expected struct SplatterCensorEffectColorPoolEntry with 2 elements"),
      row<SplatterCensorEffectConfig>(with(splatter, "centering", 2147483648LL),
                                      "invalid value: integer `2147483648`, expected i32"),
      row<GlitchCensorEffectConfig>(with(json_of(GlitchCensorEffectConfig{}), "panelsColor", "#FFF"),
                                    "invalid type: string \"#FFF\", expected struct GradientColor"),
      row<StickerCensorEffectConfig>(R"([0,true,[1]])", "invalid type: integer `1`, expected a string"),
      row<SobelCensorEffectConfig>("[true,false]", "invalid length 2, expected fewer elements in array"),
      row<SobelCensorEffectConfig>("[]", "invalid length 0, expected struct SobelCensorEffectConfig with 1 element"),
      row<SobelCensorEffectConfig>(R"({"inverse":null})", "invalid type: null, expected a boolean"),
      row<NoiseCensorEffectConfig>("true", "invalid type: boolean `true`, expected struct NoiseCensorEffectConfig"),
  };
  expect_rows(cases);
}

// ---- Per-kind configurations ---------------------------------------------------------------------------

template <class T>
void expect_null_is_absent() {
  EXPECT_FALSE(read_ok<std::optional<T>>("null").has_value()) << RecordTable<T>::kName;
}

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
  bar.effect.opacity = 0.75F;
  const Json area = json_of(bar.area), effect = json_of(bar.effect);
  EXPECT_EQ(read_ok<BarCensorConfig>(Json::object({{"area", area}, {"effect", effect}})), bar);
  EXPECT_EQ(read_ok<BarCensorConfig>(Json::array({area, nullptr, effect, nullptr, nullptr, nullptr, nullptr})), bar);

  bar.area_joining = CensorAreaJoiningConfig{true, false, 2.0F};
  bar.stroke = CensorStrokeConfig{1.0F, Color(0xFF123456)};
  bar.shadow = sample_shadow();
  bar.wall_of_text = sample_wall();
  bar.caption = sample_caption();
  EXPECT_EQ(read_ok<BarCensorConfig>(json_of(bar)), bar);

  // Members of another shape name no member here.
  BoxCensorConfig box;
  const Json box_json = with(with(json_of(box), "stroke", "bad"), "shadow", 1);
  EXPECT_EQ(read_ok<BoxCensorConfig>(box_json), box);
  GlitchCensorConfig glitch;
  EXPECT_EQ(read_ok<GlitchCensorConfig>(with(json_of(glitch), "caption", 5)), glitch);

  EXPECT_EQ(read_ok<RandomCensorConfig>(R"({"mode":1,"censorWeights":{}})"),
            (RandomCensorConfig{RandomCensorMode::SuperRandom, {}}));
  EXPECT_EQ(
      read_ok<RandomCensorConfig>(R"([0,{"1":1,"12":0,"3":-2.5}])").censor_weights,
      (std::unordered_map<WeightedCensorKind, float>{
          {WeightedCensorKind::Pixel, 1.0F}, {WeightedCensorKind::Noise, 0.0F}, {WeightedCensorKind::Bar, -2.5F}}));
}

TEST(JsonReadPerKind, ErrorTexts) {
  const Json area = json_of(CensorAreaConfig{}), effect = json_of(BarCensorEffectConfig{});
  const Json bar = Json::object({{"area", area}, {"effect", effect}});
  Json six = Json::array({area, nullptr, effect, nullptr, nullptr, nullptr});
  Json eight = six;
  eight.push_back(nullptr);
  eight.push_back(nullptr);
  const Json glitch = json_of(GlitchCensorConfig{});
  const std::string weighted = "1, 2, 3, 4, 5, 6, 7, 8, 9, 12";
  const std::string not_a_number = "invalid value: expected key to be a number in quotes";
  const auto weights = [](Json map) { return Json::object({{"mode", 0}, {"censorWeights", std::move(map)}}); };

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
  expect_rows(cases);
}

// ---- Selections and saves ------------------------------------------------------------------------------

Json valid_layer() {
  CensorSelection selection;
  selection.id = 1;
  selection.name = "layer";
  selection.content_kinds = {{ContentKind::FemaleBreast, true}, {ContentKind::FemaleBreastCovered, false}};
  return json_of(selection);
}

TEST(JsonReadSelections, ListsMapsAndPerKindMembers) {
  using OptList = std::optional<std::vector<CensorSelection>>;
  using OptSaves = std::optional<std::unordered_map<std::string, CensorSelectionSave>>;
  EXPECT_FALSE(read_ok<OptList>("null").has_value());
  EXPECT_EQ(read_ok<OptList>("[]"), std::vector<CensorSelection>{});
  EXPECT_FALSE(read_ok<OptSaves>("null").has_value());
  EXPECT_EQ(read_ok<OptSaves>("{}")->size(), 0U);

  // The per-kind keys written as null read the same as left out; unknown keys are skipped.
  Json bare = valid_layer();
  for (const char* key : {"barCensorConfig", "pixelCensorConfig", "blurCensorConfig", "noiseCensorConfig",
                          "triangleCensorConfig", "boxCensorConfig", "glitchCensorConfig", "stickerCensorConfig",
                          "sobelCensorConfig", "splatterCensorConfig", "randomCensorConfig"})
    bare.erase(key);
  bare["comment"] = Json::array({1, 2});
  const auto layers = read_ok<OptList>(Json::array({valid_layer(), bare}));
  ASSERT_EQ(layers->size(), 2U);
  EXPECT_EQ((*layers)[0], (*layers)[1]);
  EXPECT_EQ((*layers)[0].content_kinds,
            (ContentKinds{{ContentKind::FemaleBreast, true}, {ContentKind::FemaleBreastCovered, false}}));

  // No relation between layers or members is checked.
  Json odd = with(with(valid_layer(), "isJoinedWithPreviousSelection", true), "censorKind", 11);
  EXPECT_EQ(read_ok<OptList>(Json::array({odd, odd}))->size(), 2U);

  Json save_array = Json::array({6, Json::object({{"0", true}}), 1});
  for (int i = 0; i < 11; ++i) save_array.push_back(nullptr);
  save_array[12] = json_of(SplatterCensorConfig{});
  const auto saves = read_ok<OptSaves>(Json::object({{"", save_array}}));
  const CensorSelectionSave& save = saves->at("");
  EXPECT_EQ(save.censor_kind, CensorKind::Glitch);
  EXPECT_EQ(save.mode, CensorSelectionMode::Inverse);
  EXPECT_EQ(save.splatter_censor_config, SplatterCensorConfig{});
  EXPECT_FALSE(save.bar_censor_config.has_value());
}

TEST(JsonReadSelections, ErrorTexts) {
  using OptList = std::optional<std::vector<CensorSelection>>;
  using OptSaves = std::optional<std::unordered_map<std::string, CensorSelectionSave>>;
  const auto kind_error = [&](int n) {
    return "invalid value: " + std::to_string(n) + ", expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12";
  };
  const auto layer = [](Json value) { return Json::array({std::move(value)}); };
  Json sixteen = Json::array({1, false, "n", 3, Json::object(), 0});
  while (sixteen.size() < 16) sixteen.push_back(nullptr);
  Json eighteen = sixteen;
  eighteen.push_back(nullptr);
  eighteen.push_back(nullptr);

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
  expect_rows(cases);
}

}  // namespace
}  // namespace tessaly::codec::json
