// The censor configuration's records as the page sends them: colours, areas and decorations, effects
// (the per-kind configurations, selections and saves are json_read_censor_kinds_test.cpp).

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

// How the messages end when a value is neither an object nor a long enough array. The wall of text
// and triangle rows use it too, for their tagged colour members.
const std::string kSoac = "adjacently tagged enum SolidOrAutomaticColor";

// ---- Colours -------------------------------------------------------------------------------------------

TEST(JsonReadColor, ColourTextNeverFails) {
  // Text that cannot be read as a colour gives opaque black instead of an error. Hex text has its
  // alpha last and Color has it first, so "#ff800080" becomes 0x80FF8000; without alpha, FF is
  // filled in. The three-digit form, a trailing space and an upper-case RGB are not understood. A
  // sign inside a digit pair is let through: "+F" reads as 0F. An alpha of 0.5 becomes 0x80.
  const std::pair<std::string, Color> cases[] = {
      {"#FF8000", Color(0xFFFF8000)}, {"#ff800080", Color(0x80FF8000)},       {"#FFF", kOpaqueBlack},
      {"#FF8000 ", kOpaqueBlack},     {"#+F0000", Color(0xFF0F0000)},         {"rgb(255, 128, 0)", Color(0xFFFF8000)},
      {"RGB(1,2,3)", kOpaqueBlack},   {"rgba(0,0,0,0.5)", Color(0x80000000)}, {"", kOpaqueBlack},
  };
  // Wrapped in Json so that the text is the string value itself; the const char* overload would
  // parse it as JSON.
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_ok<Color>(Json(text)), expected) << text;

  // What does fail is a value that is not a string, and that includes null.
  const Case errors[] = {
      row<Color>("5", "invalid type: integer `5`, expected a string"),
      row<Color>("null", "invalid type: null, expected a string"),
  };
  expect_rows(errors);
}

TEST(JsonReadColor, SolidOrAutomaticForms) {
  // The object form, the array form and the map-shaped tag below must all give this same value.
  const SolidOrAutomaticColor white{Color(0xFFFFFFFF)};
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"tag":"solid","content":"#FFFFFF"})"), white);
  // In the array form the tag comes first and the content second.
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"(["solid","#FFFFFF"])"), white);
  // The tag may also be a map with one key, the variant's name, whose value must be null.
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"tag":{"solid":null},"content":"#FFFFFF"})"), white);
  // Parsing sorts the members, so content is met before tag whatever order the text has. It has to
  // be held until the tag says which type to read it as. The unknown key note is skipped.
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"content":{"alpha":0.5},"tag":"automatic","note":1})"),
            SolidOrAutomaticColor{AutomaticColor{0.5F}});
  // The content may itself be in array form: [7] is an AutomaticColor with alpha 7. Neither this
  // nor the -3 below is held to a range.
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"(["automatic",[7]])"), SolidOrAutomaticColor{AutomaticColor{7.0F}});
  EXPECT_EQ(read_ok<SolidOrAutomaticColor>(R"({"tag":"automatic","content":{"alpha":-3}})"),
            SolidOrAutomaticColor{AutomaticColor{-3.0F}});

  // In the object form the tag is judged before the held content: a gradient tag with content 5 is
  // an unknown variant, and a tag of 7 is reported although content is missing too. Variant names
  // are case-sensitive. The array form takes a plain string as its tag, not the map shape, and
  // reads it before the length is judged, so ["gradient"] names the variant while ["solid"] fails
  // with length 1.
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
  // The rows hold finished texts, so a change of wording in the reader shows up here as a list of
  // differing messages.
  expect_rows(errors);
}

TEST(JsonReadColor, Gradients) {
  // A gradient without stops is accepted and equals a default-built one.
  EXPECT_EQ(read_ok<GradientColor>(R"({"stops":[]})"), GradientColor{});
  // The outermost array is the gradient's array form, its one element is the list of stops, and
  // each stop may be an array or an object. The stops keep the order given, here 100 before 0;
  // they are not sorted by position.
  EXPECT_EQ(read_ok<GradientColor>(R"([[["#FF0000",100],{"position":0,"color":"#00FF00","x":1}]])"),
            (GradientColor{{{Color(0xFFFF0000), 100.0F}, {Color(0xFF00FF00), 0.0F}}}));

  // "#FFF" passes as a colour, since colour text does not fail, so those rows go on to the next
  // fault: a missing position or a wrong length. In [[],[]] the first inner array is an empty list
  // of stops and the second is one element too many. [[5]] as the stops fails on the colour before
  // its length is looked at.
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
  // Nested errors carry no path to the stop they came from; the message is that of the innermost
  // failure.
  expect_rows(errors);
}

// ---- Areas and decorations -----------------------------------------------------------------------------

TEST(JsonReadAreas, ValuesAndForms) {
  // Shape code 2 is Ellipse, and the whole numbers 10 and 4 are accepted for float members.
  EXPECT_EQ(read_ok<CensorAreaConfig>("[2,10,4,0.5]"), (CensorAreaConfig{CensorAreaShape::Ellipse, 10.0F, 4.0F, 0.5F}));
  // Null is absent here because of the std::optional around the type. Plain members, such as the
  // shadow of a wall of text or a caption, refuse it, as the error rows below show.
  EXPECT_FALSE(read_ok<std::optional<CensorWallOfTextConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorCaptionConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorStrokeConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorAreaJoiningConfig>>("null").has_value());
  EXPECT_FALSE(read_ok<std::optional<CensorSimpleAreaJoiningConfig>>("null").has_value());

  CensorWallOfTextConfig wall = sample_wall();
  // The word pool is a list: the repeated "w" must come back twice and in its place.
  wall.word_pool = {"w", "x", "w", ""};
  // A negative size is read as it stands; no range is applied.
  wall.size = -4.0F;
  EXPECT_EQ(read_ok<CensorWallOfTextConfig>(json_of(wall)), wall);
  EXPECT_EQ(read_ok<CensorWallOfTextConfig>(with(json_of(wall), "strokeColor", "")).stroke_color, kOpaqueBlack);

  Json caption = json_of(sample_caption());
  // The pack names are a set, so the second "a" is dropped without an error and two names remain.
  caption["enabledCaptionPackNames"] = Json::array({"a", "b", "a"});
  EXPECT_EQ(read_ok<CensorCaptionConfig>(caption).enabled_caption_pack_names,
            (std::unordered_set<std::string>{"a", "b"}));
  // An empty list is a valid value and differs from a missing key, which is an error.
  caption["enabledCaptionPackNames"] = Json::array();
  EXPECT_TRUE(read_ok<CensorCaptionConfig>(caption).enabled_caption_pack_names.empty());
}

TEST(JsonReadAreas, ErrorTexts) {
  // Both start from samples that read without error, so a row that replaces one member fails
  // because of that member.
  const Json wall = json_of(sample_wall());
  const Json caption = json_of(sample_caption());
  // The array form needs the members in table order, but a Json object holds them sorted by key.
  // The names are therefore listed by hand and must follow the table of CensorWallOfTextConfig.
  Json wall_array = Json::array();
  for (const char* key : {"wordPool", "drawMode", "size", "gap", "lineHeight", "lineStagger", "angle", "color",
                          "fontFamilyName", "fontWeight", "fontSlant", "strokeSize", "strokeColor", "shadow"})
    wall_array.push_back(wall[key]);
  // Fourteen valid elements and one extra, so it fails on its length of 15 alone.
  Json wall_long = wall_array;
  wall_long.push_back(1);
  Json wall_short = wall_array;
  // Index 13 is the last of the fourteen elements, the shadow, which leaves 13.
  wall_short.erase(13);

  // For codes, 7 fits u8 but is no shape, -1 is an integer out of range, and 1.0 is the wrong type
  // altogether, each with its own wording. [7] is both too short and wrong, and the value is
  // reported because elements are read before the length is judged. In the caption row strokeSize
  // is an unknown key there and does not stand in for strokeWidth. "{}" names the first required
  // field in table order.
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
  // Where a row holds two faults, the expected text also fixes which of them is met first.
  expect_rows(cases);
}

// ---- Effects -------------------------------------------------------------------------------------------

TEST(JsonReadEffects, ValuesAndForms) {
  // Type code 1 is Erase. The width is no member of this record, so it is skipped in spite of its
  // array value.
  EXPECT_EQ(read_ok<BarCensorEffectConfig>(R"({"type":1,"color":"#000000","opacity":0.5,"width":[1]})"),
            (BarCensorEffectConfig{BarCensorEffectType::Erase, kOpaqueBlack, 0.5F}));
  // Colour text with digits that are not hex turns black inside a record as well, and the record
  // still reads.
  EXPECT_EQ(read_ok<BarCensorEffectConfig>(R"({"type":0,"color":"#GG0000","opacity":1})").color, kOpaqueBlack);

  PixelCensorEffectConfig pixel;
  pixel.type = PixelCensorEffectType::Glitch;
  // channel_colors is signed, and a negative count of it has to survive the round trip.
  pixel.channel_colors = -7;
  EXPECT_EQ(read_ok<PixelCensorEffectConfig>(json_of(pixel)), pixel);

  SplatterCensorEffectConfig splatter;
  // Signed as well; the first round trip is made with the default colour pool.
  splatter.centering = -5;
  EXPECT_EQ(read_ok<SplatterCensorEffectConfig>(json_of(splatter)), splatter);
  // One solid and one automatic entry, so both tagged forms pass through the writer and back
  // within one list. 2, 0.25 and 0.5 are exact in binary, which lets == compare them.
  splatter.color_pool = {{Color(0xFF112233), 2.0F}, {AutomaticColor{0.25F}, 0.5F}};
  EXPECT_EQ(read_ok<SplatterCensorEffectConfig>(json_of(splatter)), splatter);

  GlitchCensorEffectConfig glitch;
  EXPECT_EQ(read_ok<GlitchCensorEffectConfig>(json_of(glitch)), glitch);
  // Draw mode 1 is PerDetection, and the list in the last place may be empty.
  EXPECT_EQ(read_ok<StickerCensorEffectConfig>(R"([1,true,[]])"),
            (StickerCensorEffectConfig{StickerDrawMode::PerDetection, true, {}}));
  EXPECT_EQ(read_ok<SobelCensorEffectConfig>("[true]"), SobelCensorEffectConfig{true});
}

TEST(JsonReadEffects, ErrorTexts) {
  // Spelled out as text, where the bases below are default records put through the writer. Each
  // row then changes or drops a single member.
  const Json bar = Json::parse(R"({"type":1,"color":"#000000","opacity":0.5})");
  const Json pixel = json_of(PixelCensorEffectConfig{});
  const Json triangle = json_of(TriangleCensorEffectConfig{});
  const Json box = json_of(BoxCensorEffectConfig{});
  const Json splatter = json_of(SplatterCensorEffectConfig{});
  // Integer members refuse 3.0 even though it is whole. 300 is beyond u8 and is refused before the
  // codes are consulted, while 4 fits and is refused by the list. 2147483648 is 2^31, one more
  // than i32 holds. The two kinds of colour do not stand in for each other: the triangle's
  // fillColor wants the tagged form and refuses text, while the box's strokeColor wants text and
  // refuses the tagged form.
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
  // Records nested in these effects report under their own name, so a short colour pool entry
  // names the entry's struct and not the splatter effect.
  expect_rows(cases);
}

}  // namespace
}  // namespace tessaly::codec::json
