/*
 * Compares the MessagePack bytes of configuration values with hand-written expectations. encode()
 * runs a value through a fresh Writer in array form, where fields go by position, or in map form,
 * where each field follows its name; with_writer() calls the Writer's own methods. The expected
 * side is mostly put together by msg() from bytes and short texts. The tests go from single values
 * and header sizes to whole records, failing paths and complete files. Many checks look at fixed
 * offsets, so a new or moved field can shift the slices as well as change the headers.
 */
#include "codec/msgpack/record_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace tessaly::codec::msgpack {
namespace {

using namespace tessaly::config;
using Bytes8 = std::vector<std::uint8_t>;

// One piece of expected output: a byte, or a text written as a fixstr (header and bytes).
struct Piece {
  Bytes8 bytes;
  // A literal 0 in a list becomes a byte, not a null text, because int is the exact match.
  Piece(int byte) : bytes{static_cast<std::uint8_t>(byte)} {}  // NOLINT: implicit by design
  Piece(const char* text) {                                    // NOLINT: implicit by design
    // The text may have at most 31 bytes, as a fixstr has five bits for the length: "solid" has 5,
    // so its header is 0xa0 | 5 = 0xa5. At 32 the result would be 0xa0 again, the header of an
    // empty text.
    const std::string_view s(text);
    bytes.resize(1 + s.size());
    bytes[0] = static_cast<std::uint8_t>(0xa0 | s.size());
    std::copy(s.begin(), s.end(), bytes.begin() + 1);
  }
};

Bytes8 msg(std::initializer_list<Piece> pieces) {
  Bytes8 out;
  for (const auto& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

// Round brackets give n copies of the byte; braces would mean a list of two elements.
Bytes8 repeat(std::uint8_t byte, std::size_t n) { return Bytes8(n, byte); }

Bytes8 operator+(Bytes8 a, const Bytes8& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A failed write is reported with its error chain, but the test goes on with whatever the writer
// holds by then.
template <class T>
Bytes8 encode(const T& value, RecordForm form = RecordForm::Array) {
  Writer writer(form);
  const auto result = write_value(writer, value);
  EXPECT_TRUE(result.has_value()) << (result ? "" : error_chain_text(result.error()));
  return writer.bytes();
}

template <class F>
Bytes8 with_writer(F&& f) {
  Writer writer(RecordForm::Array);
  EXPECT_TRUE(f(writer).has_value());
  return writer.bytes();
}

// The values sit on the borders between forms: 127 fits the marker byte, 128 needs 0xcc and one
// byte, 256 needs 0xcd and two, 65536 needs 0xce and four.
TEST(MsgpackWriter, IntegersTakeTheirShortestForm) {
  const std::pair<std::uint32_t, Bytes8> unsigned_cases[] = {{0, {0x00}},
                                                             {127, {0x7f}},
                                                             {128, {0xcc, 0x80}},
                                                             {255, {0xcc, 0xff}},
                                                             {256, {0xcd, 0x01, 0x00}},
                                                             {65535, {0xcd, 0xff, 0xff}},
                                                             {65536, {0xce, 0x00, 0x01, 0x00, 0x00}},
                                                             {4294967294U, {0xce, 0xff, 0xff, 0xff, 0xfe}}};
  for (const auto& [value, expected] : unsigned_cases)
    EXPECT_EQ(with_writer([&](Writer& w) { return w.write_uint(value); }), expected) << value;

  // Positive values of the signed writer take the unsigned forms, so 57416, above the signed
  // 16-bit limit, still needs just two bytes after 0xcd. Negatives are two's complement: -1 to -32
  // are the marker itself, -33 is 0xd0 with 256 - 33 = 223 = 0xdf, and -129 is 0xd1 with 65536 -
  // 129 = 0xff7f.
  const std::pair<std::int32_t, Bytes8> signed_cases[] = {
      {57416, {0xcd, 0xe0, 0x48}},
      {-1, {0xff}},
      {-32, {0xe0}},
      {-33, {0xd0, 0xdf}},
      {-128, {0xd0, 0x80}},
      {-129, {0xd1, 0xff, 0x7f}},
      {-32768, {0xd1, 0x80, 0x00}},
      {-32769, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {-1920, {0xd1, 0xf8, 0x80}},
      {-40, {0xd0, 0xd8}},
      {12, {0x0c}},
      {std::numeric_limits<std::int32_t>::min(), {0xd2, 0x80, 0x00, 0x00, 0x00}}};
  for (const auto& [value, expected] : signed_cases)
    EXPECT_EQ(with_writer([&](Writer& w) { return w.write_sint(value); }), expected) << value;
}

// A whole number such as 1.0 is not shortened to an integer, and the sign of -0.0 survives as the
// top bit, 0x80.
TEST(MsgpackWriter, FloatsStayFloat32) {
  EXPECT_EQ(encode(1.0F), (Bytes8{0xca, 0x3f, 0x80, 0x00, 0x00}));
  EXPECT_EQ(encode(0.5F), (Bytes8{0xca, 0x3f, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode(-0.0F), (Bytes8{0xca, 0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode(std::numeric_limits<float>::quiet_NaN()), (Bytes8{0xca, 0x7f, 0xc0, 0x00, 0x00}));
}

TEST(MsgpackWriter, TextHeadersFollowTheByteLength) {
  const std::pair<std::size_t, Bytes8> cases[] = {{0, {0xa0}},
                                                  {31, {0xbf}},
                                                  {32, {0xd9, 0x20}},
                                                  {255, {0xd9, 0xff}},
                                                  {256, {0xda, 0x01, 0x00}},
                                                  {65535, {0xda, 0xff, 0xff}},
                                                  {65536, {0xdb, 0x00, 0x01, 0x00, 0x00}}};
  for (const auto& [length, header] : cases) {
    const std::string text(length, 'x');
    const Bytes8 out = encode(text);
    ASSERT_EQ(out.size(), header.size() + length) << length;
    EXPECT_EQ(Bytes8(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(header.size())), header) << length;
  }
  // Measured in UTF-8 bytes, not letters.
  EXPECT_EQ(encode(std::string("\xC3\xA9t\xC3\xA9")), (Bytes8{0xa5, 0xc3, 0xa9, 't', 0xc3, 0xa9}));
}

// A list of 15 still fits the low four bits of 0x9f; 16 takes 0xdc and a two-byte count. Binary
// data has no one-byte form, so even three bytes start with 0xc4 and a length.
TEST(MsgpackWriter, ListMapAndBinHeaders) {
  EXPECT_EQ(encode(std::vector<std::string>{}), (Bytes8{0x90}));
  EXPECT_EQ(encode(std::vector<std::int32_t>(15, 1))[0], 0x9f);
  const Bytes8 sixteen = encode(std::vector<std::int32_t>(16, 1));
  EXPECT_EQ(Bytes8(sixteen.begin(), sixteen.begin() + 3), (Bytes8{0xdc, 0x00, 0x10}));
  EXPECT_EQ(encode(PackPaths{}), (Bytes8{0x80}));

  EXPECT_EQ(encode(Bytes{std::byte{0}, std::byte{1}, std::byte{2}}), (Bytes8{0xc4, 0x03, 0x00, 0x01, 0x02}));
  const Bytes8 bin256 = encode(Bytes(256));
  EXPECT_EQ(Bytes8(bin256.begin(), bin256.begin() + 3), (Bytes8{0xc5, 0x01, 0x00}));
  const Bytes8 bin65536 = encode(Bytes(65536));
  EXPECT_EQ(Bytes8(bin65536.begin(), bin65536.begin() + 5), (Bytes8{0xc6, 0x00, 0x01, 0x00, 0x00}));
}

// The fill is written as a pair of tag and content. A solid content is the colour text itself,
// while the automatic one is a record of its own, hence the inner 0x91 or 0x81 before alpha.
TEST(MsgpackWriter, ColourFills) {
  const SolidOrAutomaticColor solid = Color::from_argb(255, 0x10, 0x20, 0x30);
  const SolidOrAutomaticColor automatic = AutomaticColor{1.0F};
  EXPECT_EQ(encode(solid), msg({0x92, "solid", "#102030"}));
  EXPECT_EQ(encode(automatic), msg({0x92, "automatic", 0x91, 0xca, 0x3f, 0x80, 0x00, 0x00}));
  EXPECT_EQ(encode(solid, RecordForm::Map), msg({0x82, "tag", "solid", "content", "#102030"}));
  EXPECT_EQ(encode(automatic, RecordForm::Map),
            msg({0x82, "tag", "automatic", "content", 0x81, "alpha", 0xca, 0x3f, 0x80, 0x00, 0x00}));

  GradientColor gradient;
  EXPECT_EQ(encode(gradient), msg({0x91, 0x90}));
  // Alpha comes first in the number and last in the text: 0x8A000000 becomes "#0000008A". The
  // opaque 0xFFFFFFFF is written without it. 100.0 is 0x42c80000.
  gradient.stops = {{Color(0x8A000000), 0.0F}, {Color(0xFFFFFFFF), 100.0F}};
  EXPECT_EQ(encode(gradient, RecordForm::Map),
            msg({0x81, "stops", 0x92,    0x82,      "color",    "#0000008A", "position", 0xca, 0,    0,   0,
                 0,    0x82,    "color", "#FFFFFF", "position", 0xca,        0x42,       0xc8, 0x00, 0x00}));
}

TEST(MsgpackWriter, AreaAndDecorationRecords) {
  EXPECT_EQ(encode(CensorAreaConfig{CensorAreaShape::Circle, 1.0F, 0.0F, 0.0F}),
            msg({0x94, 0x01, 0xca, 0x3f, 0x80, 0x00, 0x00, 0xca, 0, 0, 0, 0, 0xca, 0, 0, 0, 0}));
  EXPECT_EQ(encode(std::optional<CensorAreaJoiningConfig>{}), msg({0xc0}));
  EXPECT_EQ(encode(CensorSimpleAreaJoiningConfig{true, 0.5F}), msg({0x92, 0xc3, 0xca, 0x3f, 0x00, 0x00, 0x00}));

  // An absent optional member is still named in map form.
  BarCensorConfig bar;
  const Bytes8 map_form = encode(bar, RecordForm::Map);
  const Bytes8 stroke_absent = msg({"stroke", 0xc0});
  EXPECT_NE(std::search(map_form.begin(), map_form.end(), stroke_absent.begin(), stroke_absent.end()), map_form.end());

  CensorWallOfTextConfig wall;
  wall.gap = 300;
  wall.line_stagger = 2;
  // Offsets: header 0, empty list 1, a zero 2, a float from 3 to 7, gap from 8 to 10 as 0x01 0x2c
  // = 300, five more bytes, then line_stagger at 16. The gap must stay within 256 to 65535 here,
  // since another width would move the later offset.
  const Bytes8 wall_bytes = encode(wall);
  EXPECT_EQ(Bytes8(wall_bytes.begin(), wall_bytes.begin() + 7), (Bytes8{0x9e, 0x90, 0x00, 0xca, 0, 0, 0}));
  EXPECT_EQ(Bytes8(wall_bytes.begin() + 8, wall_bytes.begin() + 11), (Bytes8{0xcd, 0x01, 0x2c}));
  EXPECT_EQ(Bytes8(wall_bytes.begin() + 16, wall_bytes.begin() + 17), (Bytes8{0x02}));
}

TEST(MsgpackWriter, EffectRecords) {
  EXPECT_EQ(encode(SobelCensorEffectConfig{true}), msg({0x91, 0xc3}));
  EXPECT_EQ(encode(SobelCensorEffectConfig{true}, RecordForm::Map), msg({0x81, "inverse", 0xc3}));
  EXPECT_EQ(encode(BarCensorEffectConfig{BarCensorEffectType::Erase, Color(0xFF000000), 1.0F}),
            msg({0x93, 0x01, "#000000", 0xca, 0x3f, 0x80, 0x00, 0x00}));

  TriangleCensorEffectConfig triangle;
  for (const auto& [count, expected] :
       {std::pair<std::uint32_t, Bytes8>{50, {0x32}}, {50000, {0xcd, 0xc3, 0x50}}, {5000, {0xcd, 0x13, 0x88}}}) {
    triangle.vertex_count = count;
    const Bytes8 out = encode(triangle);
    EXPECT_EQ(out[0], 0x98);
    EXPECT_EQ(Bytes8(out.begin() + 1, out.begin() + 1 + static_cast<std::ptrdiff_t>(expected.size())), expected);
  }

  PixelCensorEffectConfig pixel;
  pixel.type = PixelCensorEffectType::Glitch;
  pixel.channel_colors = -1;
  // channel_colors stands at offset 41: header and type take 2 bytes, each float 5 and each
  // seven-character colour 8. A default colour with alpha would take 10 bytes and shift the check.
  const Bytes8 pixel_bytes = encode(pixel);
  EXPECT_EQ(pixel_bytes[0], 0x9c);
  EXPECT_EQ(pixel_bytes[1], 0x02);
  // type, size, gridWidth, gridColor ("#000000"), density, color, bgColor, then channelColors.
  EXPECT_EQ(pixel_bytes[2 + 5 + 5 + 8 + 5 + 8 + 8], 0xff);

  SplatterCensorEffectConfig splatter;
  splatter.centering = -40;
  EXPECT_EQ(encode(splatter), msg({0x97, 0x00, 0xd0, 0xd8, 0xca, 0, 0, 0, 0, 0x00, 0xca, 0, 0, 0, 0, 0x00, 0x90}));
  EXPECT_EQ(encode(StickerCensorEffectConfig{}), msg({0x93, 0x00, 0xc2, 0x90}));
}

TEST(MsgpackWriter, SelectionsAndRandomConfig) {
  // Seventeen fields are too many for a one-byte array header, so it is 0xdc 0x00 0x11. The first
  // six are set or empty values and the other eleven are nil.
  CensorSelection selection;
  selection.id = 7;
  selection.is_joined_with_previous_selection = true;
  selection.censor_kind = CensorKind::Bar;
  EXPECT_EQ(encode(selection), msg({0xdc, 0x00, 0x11, 0x07, 0xc3, 0xa0, 0x03, 0x80, 0x00}) + repeat(0xc0, 11));

  // This id takes five bytes where 7 took one, which moves the fields after it by four; the array
  // slices below count on that.
  selection.id = 4294967294U;
  const Bytes8 large_id = encode(selection);
  EXPECT_EQ(Bytes8(large_id.begin() + 3, large_id.begin() + 8), (Bytes8{0xce, 0xff, 0xff, 0xff, 0xfe}));

  const Bytes8 map_form = encode(selection, RecordForm::Map);
  EXPECT_EQ(Bytes8(map_form.begin(), map_form.begin() + 3), (Bytes8{0xde, 0x00, 0x11}));
  const Bytes8 joined_key = msg({"isJoinedWithPreviousSelection"});
  EXPECT_EQ(joined_key[0], 0xbd);
  EXPECT_NE(std::search(map_form.begin(), map_form.end(), joined_key.begin(), joined_key.end()), map_form.end());
  // Compared backwards from the end: randomCensorConfig must be the last key and its value nil.
  const Bytes8 absent = msg({"randomCensorConfig", 0xc0});
  EXPECT_TRUE(std::equal(absent.rbegin(), absent.rend(), map_form.rbegin()));

  // Either order of the two entries passes, so the test does not depend on how the map is
  // iterated.
  selection.content_kinds = {{ContentKind::FemaleBreast, true}, {ContentKind::FemaleGenitals, false}};
  const Bytes8 two = encode(selection);
  // After the header, the five-byte id, the flag, the name and the kind.
  const Bytes8 content_kinds(two.begin() + 11, two.begin() + 16);
  EXPECT_TRUE(content_kinds == (Bytes8{0x82, 0x04, 0xc3, 0x06, 0xc2}) ||
              content_kinds == (Bytes8{0x82, 0x06, 0xc2, 0x04, 0xc3}));

  // This overwrites the two entries and adds the others, making 26 in all, or 0x1a; more than 15
  // entries need the 0xde header.
  for (std::uint8_t code : EnumCodes<ContentKind>::codes())
    selection.content_kinds[static_cast<ContentKind>(code)] = true;
  const Bytes8 all = encode(selection);
  EXPECT_EQ(Bytes8(all.begin() + 11, all.begin() + 14), (Bytes8{0xde, 0x00, 0x1a}));

  RandomCensorConfig random{RandomCensorMode::SuperRandom, {{WeightedCensorKind::Bar, 1.0F}}};
  EXPECT_EQ(encode(random), msg({0x92, 0x01, 0x81, 0x03, 0xca, 0x3f, 0x80, 0x00, 0x00}));

  // The expected bytes have the shape of a selection without id, flag and name: 3 fields and 11
  // nils make 14, hence 0x9e.
  CensorSelectionSave save;
  EXPECT_EQ(encode(save), msg({0x9e, 0x03, 0x80, 0x00}) + repeat(0xc0, 11));
}

TEST(MsgpackWriter, PerKindConfigShapes) {
  EXPECT_EQ(encode(BarCensorConfig{})[0], 0x97);
  EXPECT_EQ(encode(BoxCensorConfig{})[0], 0x95);
  EXPECT_EQ(encode(GlitchCensorConfig{})[0], 0x93);
  EXPECT_EQ(encode(SplatterCensorConfig{}, RecordForm::Map)[0], 0x85);
}

TEST(MsgpackWriter, CensorConfigHasASixteenBitHeader) {
  // Sixteen fields are one more than a one-byte header can count. The first two are an empty list
  // and an empty map, and the last three are empty maps.
  CensorConfig config;
  const Bytes8 array_form = encode(config);
  EXPECT_EQ(Bytes8(array_form.begin(), array_form.begin() + 5), (Bytes8{0xdc, 0x00, 0x10, 0x90, 0x80}));
  EXPECT_EQ(Bytes8(array_form.begin() + 5, array_form.begin() + 6), (Bytes8{0x97}));  // defaultBarCensorConfig
  EXPECT_EQ(Bytes8(array_form.end() - 3, array_form.end()), (Bytes8{0x80, 0x80, 0x80}));

  const Bytes8 map_form = encode(config, RecordForm::Map);
  EXPECT_EQ(Bytes8(map_form.begin(), map_form.begin() + 3), (Bytes8{0xde, 0x00, 0x10}));
}

TEST(MsgpackWriter, HotKeyWindowAndDebugRecords) {
  EXPECT_EQ(encode(Keybind{}), msg({0x92, 0x94, 0xc2, 0xc2, 0xc2, 0xc2, 0x00}));
  EXPECT_EQ(encode(Keybind{{true, false, false, true}, {57416}}),
            msg({0x92, 0x94, 0xc3, 0xc2, 0xc2, 0xc3, 0xcd, 0xe0, 0x48}));
  EXPECT_EQ(encode(Keybind{{}, {-5}}, RecordForm::Map),
            msg({0x82, "modifiers", 0x84, "ctrl", 0xc2, "meta", 0xc2, "alt", 0xc2, "shift", 0xc2, "key", 0xfb}));
  EXPECT_EQ(encode(PartialWindowCoords{}), msg({0x94, 0xc0, 0xc0, 0xc0, 0xc0}));
  // Zero and absent stay apart: 0 is written as 0x00, a missing coordinate as 0xc0 in its own
  // place.
  EXPECT_EQ(encode(PartialWindowCoords{-1920, 0, std::nullopt, std::nullopt}),
            msg({0x94, 0xd1, 0xf8, 0x80, 0x00, 0xc0, 0xc0}));
  EXPECT_EQ(encode(DebugConfig{}), msg({0x96}) + repeat(0xc2, 6));
  EXPECT_EQ(encode(InstancesConfig{true, false}), msg({0x92, 0xc3, 0xc2}));
}

TEST(MsgpackWriter, ScanRecords) {
  ScanConfig scan;
  scan.rate_limit = 0.5F;
  scan.object_tracking.memory_duration = 1000.0F;
  // The tail is counted from the end: 0x93 opens a record of three one-byte fields, and the empty
  // model map closes the output. 1000.0 is 0x447a0000.
  const Bytes8 out = encode(scan);
  EXPECT_EQ(Bytes8(out.begin(), out.begin() + 8), (Bytes8{0x98, 0x00, 0x00, 0xca, 0x3f, 0x00, 0x00, 0x00}));
  EXPECT_EQ(out.back(), 0x80);  // no models
  // memoryDuration stays a float, then the performance record.
  EXPECT_EQ(Bytes8(out.end() - 10, out.end() - 4), (Bytes8{0xca, 0x44, 0x7a, 0x00, 0x00, 0x93}));

  MlModel model;
  // A kind mapped to nothing keeps its entry: key 20, or 0x14, with nil as value.
  model.output_content_mapping = {{ContentKind::Eye, std::nullopt}};
  const Bytes8 model_bytes = encode(model);
  EXPECT_EQ(model_bytes[0], 0x9f);
  EXPECT_EQ(model_bytes[2], 0xc0);  // no path
  const Bytes8 mapping = {0x81, 0x14, 0xc0};
  EXPECT_NE(std::search(model_bytes.begin(), model_bytes.end(), mapping.begin(), mapping.end()), model_bytes.end());
}

TEST(MsgpackWriter, PathThatIsNotUtf8FailsTheWrite) {
  CensorConfig config;
  // 0xff occurs in no UTF-8 text, so the path cannot be written as a string and the whole write
  // fails.
  config.font_paths.emplace("bad", std::filesystem::path("/fonts/\xff.bin"));
  Writer writer(RecordForm::Array);
  const auto result = write_value(writer, config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::MessagePackEncode);
  EXPECT_EQ(error_chain_text(result.error()), "RMP encode error: path contains invalid UTF-8 characters");

  MlModel model;
  model.path = std::filesystem::path("\xc3(");
  Writer model_writer(RecordForm::Map);
  EXPECT_FALSE(write_value(model_writer, model).has_value());
}

// The three file layouts, byte for byte.
TEST(MsgpackWriter, FontFile) {
  // The font file uses the map form, with the raw data as binary. The weight 400 is 0x0190, so it
  // needs 0xcd; width and slant fit one byte.
  Font font;
  font.data = {std::byte{0}, std::byte{1}, std::byte{2}};
  font.details = {"Noto Sans", {400, 5, 0}};
  const auto bytes = write_font_msgpack(font);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            msg({0x82,    "data", 0xc4,     0x03, 0x00, 0x01, 0x02,    "details", 0x82,    "familyName", "Noto Sans",
                 "style", 0x83,   "weight", 0xcd, 0x01, 0x90, "width", 0x05,      "slant", 0x00}));
  EXPECT_EQ(bytes->size(), 72U);
}

TEST(MsgpackWriter, CaptionPackFile) {
  // One tag and one entry leave no question of order in either map. Each goes under its key, and
  // the entry names the tag by the key "t", not by its display name "Tag".
  CaptionPack pack;
  pack.name = "Demo";
  pack.tags.emplace("t", CaptionTag{"Tag", Color(0xFFFF0000)});
  pack.entries.emplace("Hello", CaptionEntry{"Hello", {4}, 0.5F, {"t"}});
  const auto bytes = write_caption_pack_msgpack(pack);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, msg({0x83,      "name",    "Demo", "tags",  0x81, "t",     0x82,    "name",      "Tag", "color",
                         "#FF0000", "entries", 0x81,   "Hello", 0x84, "value", "Hello", "onContent", 0x91,  0x04,
                         "chance",  0xca,      0x3f,   0x00,    0x00, 0x00,    "tags",  0x91,        "t"}));
  EXPECT_EQ(bytes->size(), 103U);
}

TEST(MsgpackWriter, StickerPackFile) {
  StickerPack pack;
  pack.name = "Pack";
  // Bytes(4) is four zero bytes, found after 0xc4 0x04. The pack's name comes last in the file,
  // after the stickers.
  pack.stickers.push_back(Sticker{"a", Bytes(4), 1, 1, 1.0F, 1.0F, {}, {4}});
  const auto bytes = write_sticker_pack_msgpack(pack);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes,
            msg({0x82, "stickers", 0x91, 0x88,     "name", "a",      "img", 0xc4,      0x04, 0,    0,      0,
                 0,    "width",    0x01, "height", 0x01,   "scale",  0xca,  0x3f,      0x80, 0x00, 0x00,   "chance",
                 0xca, 0x3f,       0x80, 0x00,     0x00,   "groups", 0x90,  "classes", 0x91, 0x04, "name", "Pack"}));
  EXPECT_EQ(bytes->size(), 95U);
}

}  // namespace
}  // namespace tessaly::codec::msgpack
