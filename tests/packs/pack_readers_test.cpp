/*
 * Feeds MessagePack bytes to the font, caption pack and sticker pack readers and compares the
 * resulting record or the exact error text. Most inputs are hex tables expanded by msgpack_hex,
 * with failure turning a result into comparable text. Font inputs go through both read_font and
 * read_font_direct, which must agree on values and messages and differ only in whether an error
 * carries a path. Further tests read back what the record writers produce and load packs from
 * files in a temporary directory.
 */
#include "packs/pack_readers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "../support/temp_dir.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "packs/msgpack_hex.hpp"

namespace tessaly::packs {
namespace {

using config::CaptionEntry;
using config::CaptionPack;
using config::CaptionTag;
using config::Color;
using config::Font;
using config::Sticker;
using config::StickerPack;
using testing::msgpack_hex;

// Lets the tables list plain integers, since std::byte has no implicit conversion from int. Values
// should stay within 0 to 255, as higher bits are dropped.
config::Bytes bytes_of(std::initializer_list<int> values) {
  config::Bytes out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Takes alpha last, as the colour texts in the tables do, and reorders for from_argb, which wants
// it first. Each component must fit in 8 bits or the cast wraps it.
Color rgba(int r, int g, int b, int a) {
  return Color::from_argb(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                          static_cast<std::uint8_t>(b));
}

// The integer order weight, width, slant is also the element order of the array form, so "93 01 02
// 03" matches 1, 2, 3.
Font make_font(config::Bytes data, std::string family, std::int32_t weight, std::int32_t width, std::uint32_t slant) {
  return Font{std::move(data), {std::move(family), {weight, width, slant}}};
}

// The text a failed read reports: "path: message", or the message alone.
template <class T>
std::string failure(const Result<T>& result) {
  // Calling error() on a successful result is not allowed, so success gets a marker text that
  // equals no expected message.
  if (result) return "<read>";
  // Prefers the text of the source error and falls back to the error's own text when there is no
  // source.
  return result.error().source() ? result.error().source()->display_text() : result.error().display_text();
}

// ---- Fonts --------------------------------------------------------------------------------------------

// A style map holding weight w, width 2, slant s (hex of the two values), inside a whole map-form font.
std::string font_with_style(std::string_view style) {
  // Both map headers promise two pairs and the style value comes last, so the argument must be
  // exactly one complete MessagePack value. Errors inside it are then reported below
  // details.style.
  return "82 'data C4 00 'details 82 'familyName 'N 'style " + std::string(style);
}

TEST(FontReader, AcceptedForms) {
  struct Case {
    const char* name;
    std::string hex;
    Font expected;
  };
  // A record may come as a map with text or integer keys, or as an array in field order. Keys are
  // case-sensitive, so 'Data is skipped as unknown while 'data counts. Data may be bin, text or a
  // list of integers, and the text need not be UTF-8. A style given as bin is read as one integer
  // per byte: in C4 03 90 01 00 the byte 90 means weight 144 and is not an array header. CD 01 90
  // is the 16-bit integer 400. Bytes after the finished record are not looked at.
  const std::vector<Case> cases = {
      {"arrays", "92 C4 03 00 01 02 92 A9 4E 6F 74 6F 20 53 61 6E 73 93 CD 01 90 05 00",
       make_font(bytes_of({0, 1, 2}), "Noto Sans", 400, 5, 0)},
      {"data as text", "82 'data 'abc 'details 92 'N 93 01 02 03", make_font(bytes_of({'a', 'b', 'c'}), "N", 1, 2, 3)},
      {"data as integers", "82 'data 93 00 CC FF 07 'details 92 'N 93 01 02 03",
       make_font(bytes_of({0, 255, 7}), "N", 1, 2, 3)},
      {"data as text that is not UTF-8", "82 'data A2 FF FE 'details 92 'N 93 01 02 03",
       make_font(bytes_of({0xff, 0xfe}), "N", 1, 2, 3)},
      {"empty data", "92 C4 00 92 'N 93 01 02 03", make_font({}, "N", 1, 2, 3)},
      {"integer keys, key 2 skipped", "83 00 C4 01 09 02 81 01 92 C0 C0 01 92 'N 93 01 02 03",
       make_font(bytes_of({9}), "N", 1, 2, 3)},
      {"keys in any order, unknown keys skipped",
       "83 'details 82 'style 83 'slant 03 'width 02 'weight 01 'familyName 'N 'Data 'x 'data C4 00",
       make_font({}, "N", 1, 2, 3)},
      {"style as bin", font_with_style("C4 03 90 01 00"), make_font({}, "N", 144, 1, 0)},
      {"style bin with surplus bytes", font_with_style("C4 04 01 02 03 04"), make_font({}, "N", 1, 2, 3)},
      {"extreme values", font_with_style("93 D2 80 00 00 00 CE 7F FF FF FF CE FF FF FF FF"),
       make_font({}, "N", INT32_MIN, INT32_MAX, UINT32_MAX)},
      {"trailing bytes ignored", "92 C4 00 92 'N 93 01 02 03 FF C1 00", make_font({}, "N", 1, 2, 3)},
  };
  for (const Case& c : cases) {
    // Kept in a variable because both readers must parse the very same bytes.
    const auto bytes = msgpack_hex(c.hex);
    const auto font = read_font(bytes);
    ASSERT_TRUE(font.has_value()) << c.name << ": " << failure(font);
    EXPECT_EQ(*font, c.expected) << c.name;
    const auto direct = read_font_direct(bytes);
    ASSERT_TRUE(direct.has_value()) << c.name;
    EXPECT_EQ(*direct, c.expected) << c.name;
  }
}

TEST(FontReader, Failures) {
  // Path and message are stored apart because the direct reader is expected to report the message
  // alone.
  struct Case {
    std::string hex;
    std::string path;
    std::string message;
  };
  // Several rows pin down when a check happens. A repeated key fails before its value is read,
  // since the C1 after the second 'data would give another error, and a third array element is
  // refused undecoded. D0 01 is a signed 1 and no valid key, although the plain 01 is. Range
  // limits are tested just outside: 256 for u8, -1 for u32 and 2147483648 for i32. A float is
  // refused for an integer field even when it is whole. A cut marker and cut font data give
  // different end-of-input messages.
  const std::vector<Case> cases = {
      {"", "", "IO error while reading marker: failed to fill whole buffer"},
      {"82", "", "IO error while reading marker: failed to fill whole buffer"},
      {"92 C4 05 00 01", "[0]", "IO error while reading data: unexpected end of file"},
      {"C1", "", "wrong msgpack marker Reserved"},
      {"C0", "", "invalid type: unit value, expected struct Font"},
      {"'font", "", "invalid type: string \"font\", expected struct Font"},
      {"C4 00", "", "invalid length 0, expected struct Font with 2 elements"},
      {"C4 01 05", "[0]", "invalid type: integer `5`, expected byte array"},
      {"91 C4 00", "", "invalid length 1, expected struct Font with 2 elements"},
      {"93 C4 00 92 'N 93 01 02 03 C1", "", "array had incorrect length, expected 2"},
      {"81 'data C4 00", "", "missing field `details`"},
      {"81 'details 92 'N 93 01 02 03", "", "missing field `data`"},
      {"80", "", "missing field `data`"},
      {"82 'data C4 00 'details 81 'familyName 'N", "details", "missing field `style`"},
      {"82 'data C4 00 'data C1", "", "duplicate field `data`"},
      {"82 'data C4 00 D0 01 C0", "1", "invalid type: integer `1`, expected field identifier"},
      {"82 'data C4 00 C3 C0", "true", "invalid type: boolean `true`, expected field identifier"},
      {"82 'data 93 00 01 CD 01 00 'details 92 'N 93 01 02 03", "data[2]", "invalid value: integer `256`, expected u8"},
      {"82 'data 91 C0 'details 92 'N 93 01 02 03", "data[0]", "invalid type: unit value, expected u8"},
      {"82 'data 81 00 00", "data", "invalid type: map, expected byte array"},
      {font_with_style("83 'weight 01 'width 02 'slant FF"), "details.style.slant",
       "invalid value: integer `-1`, expected u32"},
      {font_with_style("83 'weight CE 80 00 00 00 'width 02 'slant 00"), "details.style.weight",
       "invalid value: integer `2147483648`, expected i32"},
      {font_with_style("83 'weight CB 3F F0 00 00 00 00 00 00 'width 02 'slant 00"), "details.style.weight",
       "invalid type: floating point `1.0`, expected i32"},
      {font_with_style("83 'weight 01 'width 02 'slant 'abcd"), "details.style.slant",
       "wrong msgpack marker FixStr(4)"},
      {font_with_style("C4 02 01 02"), "details.style",
       "invalid length 2, expected struct ParsableFontStyle with 3 elements"},
      {"82 'data C4 00 'details 82 'familyName C0 'style 93 01 02 03", "details.familyName",
       "invalid type: unit value, expected a string"},
      {"82 'data C4 00 'details C4 01 05", "details[0]", "invalid type: integer `5`, expected a string"},
      {"92 C4 00 82 'familyName 'N 'style 81 'weight 01", "[1].style", "missing field `width`"},
  };
  for (const Case& c : cases) {
    const auto bytes = msgpack_hex(c.hex);
    const auto font = read_font(bytes);
    // Must be an ASSERT, because the next lines call error(), which needs a failed result.
    ASSERT_FALSE(font.has_value()) << c.hex;
    EXPECT_EQ(font.error().kind(), Error::Kind::MessagePackDecodeAtPath) << c.hex;
    // An empty path means the failure belongs to the outermost value, and the text then has no
    // "path: " prefix.
    EXPECT_EQ(failure(font), c.path.empty() ? c.message : c.path + ": " + c.message) << c.hex;

    // The direct reader reports the same message without any path.
    const auto direct = read_font_direct(bytes);
    ASSERT_FALSE(direct.has_value()) << c.hex;
    EXPECT_EQ(direct.error().kind(), Error::Kind::MessagePackDecode) << c.hex;
    EXPECT_EQ(failure(direct), c.message) << c.hex;
  }
}

// ---- Caption packs ------------------------------------------------------------------------------------

CaptionPack caption_pack(std::string name) { return CaptionPack{std::move(name), {}, {}}; }

// A pack named P whose only entry "Hi" holds the given hex for `onContent` and `chance`.
std::string pack_with_entry(std::string_view on_content, std::string_view chance) {
  // The entry header 84 promises four fields, and 'tags follows the two arguments. Each argument
  // must therefore be exactly one value, or the fields after it shift.
  return "83 'name 'P 'tags 80 'entries 81 'Hi 84 'value 'Hi 'onContent " + std::string(on_content) + " 'chance " +
         std::string(chance) + " 'tags 90";
}

TEST(CaptionPackReader, AcceptedForms) {
  CaptionPack with_entry = caption_pack("P");
  // Matches "93 04 63 FF": 63 is 99 and the single byte FF is -1. The chance is sent as integer 1
  // and becomes 1.0F.
  with_entry.entries["Hi"] = CaptionEntry{"Hi", {4, 99, -1}, 1.0F, {}};
  CaptionPack bytes_entry = caption_pack("P");
  // The input carries 0.1 as a float64, so the expected value is the double narrowed to float, the
  // same conversion the reader has to make.
  bytes_entry.entries["Hi"] = CaptionEntry{"Hi", {4, 5}, static_cast<float>(0.1), {}};
  CaptionPack second_wins = caption_pack("P");
  // The later record replaces the earlier one as a whole; nothing of "One" is merged in. The tag
  // name "absent-tag" has no entry in the pack's tags and is still accepted.
  second_wins.entries["Hi"] = CaptionEntry{"Two", {}, 0.0F, {"absent-tag"}};
  // 'nope is no readable colour, which gives opaque black instead of an error.
  second_wins.tags["t"] = CaptionTag{"second", rgba(0, 0, 0, 255)};
  // Six digits mean full opacity, and the last two of eight are alpha, so #00000080 has alpha 128.
  // The word "blue" and the empty text both fall back to opaque black.
  CaptionPack colours = caption_pack("P");
  colours.tags["w"] = CaptionTag{"w", rgba(255, 255, 255, 255)};
  colours.tags["b"] = CaptionTag{"b", rgba(0, 0, 0, 255)};
  colours.tags["e"] = CaptionTag{"e", rgba(0, 0, 0, 255)};
  colours.tags["h"] = CaptionTag{"h", rgba(0, 0, 0, 128)};

  struct Case {
    const char* name;
    std::string hex;
    CaptionPack expected;
  };
  // In the unknown-key row the whole nested value 81 01 81 02 93 03 04 05 has to be skipped;
  // stopping early would make the reader take one of its inner bytes for the next key.
  const std::vector<Case> cases = {
      {"empty maps", "83 'name 'P 'tags 80 'entries 80", caption_pack("P")},
      {"integer keys", "83 00 'P 01 80 02 80", caption_pack("P")},
      {"array form", "93 'P 80 80", caption_pack("P")},
      {"unknown key with nested value", "84 'x 81 01 81 02 93 03 04 05 'name 'P 'tags 80 'entries 80",
       caption_pack("P")},
      {"onContent as integers, chance as integer", pack_with_entry("93 04 63 FF", "01"), with_entry},
      {"onContent as bin, chance as float64", pack_with_entry("C4 02 04 05", "CB 3F B9 99 99 99 99 99 9A"),
       bytes_entry},
      {"repeated keys keep the later record",
       "83 'name 'P 'tags 82 't 92 'first '#FFFFFF 't 92 'second 'nope 'entries 82 'Hi 94 'One 90 00 90 'Hi 94 'Two 90 "
       "00 91 'absent-tag",
       second_wins},
      {"colour texts",
       "83 'name 'P 'tags 84 'w 92 'w '#FFFFFF 'b 92 'b 'blue 'e 92 'e A0 'h 92 'h '#00000080 'entries 80", colours},
  };
  for (const Case& c : cases) {
    // The byte vector is a temporary that is gone after this statement, so the returned pack must
    // not point into it.
    const auto pack = read_caption_pack(msgpack_hex(c.hex));
    ASSERT_TRUE(pack.has_value()) << c.name << ": " << failure(pack);
    EXPECT_EQ(*pack, c.expected) << c.name;
  }
}

TEST(CaptionPackReader, Failures) {
  struct Case {
    std::string hex;
    std::string text;
  };
  // Here the expected text already includes the path, with field names and map keys joined by dots
  // and array positions in brackets: [3][0] is the first tag of an entry in array form. A repeated
  // struct field such as 'chance is an error, unlike a repeated key in tags or entries, where the
  // later one wins. Numbers are not parsed from text, so '4 is refused in onContent, and CE B2 D0
  // 5E 00 is 3000000000, above the i32 maximum of 2147483647.
  const std::vector<Case> cases = {
      {"94 'P 80 80 C1", "array had incorrect length, expected 3"},
      {"92 'P 80", "invalid length 2, expected struct CaptionPack with 3 elements"},
      {"83 'Name 'P 'tags 80 'entries 80", "missing field `name`"},
      {"C4 00", "invalid length 0, expected struct CaptionPack with 3 elements"},
      {"C4 01 05", "[0]: invalid type: integer `5`, expected a string"},
      {"C3", "invalid type: boolean `true`, expected struct CaptionPack"},
      {"83 'name 'P 'tags 90 'entries 80", "tags: invalid type: sequence, expected a map"},
      {"83 'name 'P 'tags C4 00 'entries 80", "tags: invalid type: byte array, expected a map"},
      {"83 'name 'P 'tags 81 't 82 'name 't 'color 05 'entries 80",
       "tags.t.color: invalid type: integer `5`, expected a string"},
      {"83 'name 'P 'tags 81 't 81 'name 't 'entries 80", "tags.t: missing field `color`"},
      {"83 'name 'P 'tags 80 'entries 81 'Hi 92 'Hi 90",
       "entries.Hi: invalid length 2, expected struct CaptionEntry with 4 elements"},
      {"83 'name 'P 'tags 80 'entries 81 'Hi 82 'chance 00 'chance 00", "entries.Hi: duplicate field `chance`"},
      {pack_with_entry("91 CE B2 D0 5E 00", "00"),
       "entries.Hi.onContent[0]: invalid value: integer `3000000000`, expected i32"},
      {pack_with_entry("91 CB 3F F8 00 00 00 00 00 00", "00"),
       "entries.Hi.onContent[0]: invalid type: floating point `1.5`, expected i32"},
      {pack_with_entry("91 '4", "00"), "entries.Hi.onContent[0]: wrong msgpack marker FixStr(1)"},
      {pack_with_entry("80", "00"), "entries.Hi.onContent: invalid type: map, expected a sequence"},
      {pack_with_entry("90", "C0"), "entries.Hi.chance: invalid type: unit value, expected f32"},
      {pack_with_entry("90", "'x"), "entries.Hi.chance: wrong msgpack marker FixStr(1)"},
      {"83 'name 'P 'tags 80 'entries 81 'Hi 94 'Hi 90 00 91 C0",
       "entries.Hi[3][0]: invalid type: unit value, expected a string"},
      {"83 'name 'P 'tags 80 'entries 81 'Hi 94 'Hi 90 00 C4 01 41",
       "entries.Hi[3][0]: invalid type: integer `65`, expected a string"},
  };
  for (const Case& c : cases) {
    const auto pack = read_caption_pack(msgpack_hex(c.hex));
    // Needs no ASSERT before it: an input that is wrongly accepted yields "<read>", which differs
    // from the expected text, and the loop goes on to the next case.
    EXPECT_EQ(failure(pack), c.text) << c.hex;
  }
}

// ---- Sticker packs ------------------------------------------------------------------------------------

Sticker sticker(std::string name) {
  // Holds the same values as one_sticker below when the name is "a"; change the two together.
  return Sticker{std::move(name), bytes_of({0, 0, 0, 0}), 1, 1, 1.0F, 1.0F, {}, {4}};
}

TEST(StickerPackReader, AcceptedForms) {
  // A map of all eight sticker fields, to be placed after an array header. CA 3F 80 00 00 is the
  // float32 1.0.
  const std::string one_sticker =
      "88 'name 'a 'img C4 04 00 00 00 00 'width 01 'height 01 'scale CA 3F 80 00 00 'chance CA 3F 80 00 00 'groups 90 "
      "'classes 91 04";
  // The reader checks types but not whether values make sense. FB becomes height -5, FF becomes
  // scale -1.0F in a float field and class -1 in an integer list, and both names may be empty.
  StickerPack odd{{Sticker{"", {}, 0, -5, -1.0F, 0.0F, {"g"}, {99, -1}}}, ""};
  struct Case {
    const char* name;
    std::string hex;
    StickerPack expected;
  };
  // Integer key 0 is stickers and 1 is name, so the row with integer keys also shows that name may
  // come first. A key may be bin as well: C4 04 6E 61 6D 65 spells "name". Bin in place of a list
  // is read as a list of integers, so zero bytes make a valid empty sticker list.
  const std::vector<Case> cases = {
      {"written form", "82 'stickers 91 " + one_sticker + " 'name 'Pack", StickerPack{{sticker("a")}, "Pack"}},
      {"arrays", "92 91 98 'a C4 04 00 00 00 00 01 01 01 01 90 91 04 'Pack", StickerPack{{sticker("a")}, "Pack"}},
      {"integer keys, key 2 skipped", "83 02 C0 01 'Pack 00 90", StickerPack{{}, "Pack"}},
      {"name key as bin", "82 'stickers 90 C4 04 6E 61 6D 65 'Pack", StickerPack{{}, "Pack"}},
      {"stickers as empty bin", "82 'stickers C4 00 'name 'Pack", StickerPack{{}, "Pack"}},
      {"values taken as they come", "92 91 98 A0 C4 00 00 FB FF CA 00 00 00 00 91 'g 92 63 FF A0", odd},
  };
  for (const Case& c : cases) {
    const auto pack = read_sticker_pack(msgpack_hex(c.hex));
    ASSERT_TRUE(pack.has_value()) << c.name << ": " << failure(pack);
    EXPECT_EQ(*pack, c.expected) << c.name;
  }
}

TEST(StickerPackReader, Failures) {
  struct Case {
    std::string hex;
    std::string text;
  };
  // The counterpart to the empty bin above: a single byte in it is an integer where a sticker is
  // expected, and fails as stickers[0]. With several fields absent, as in 80, the first in field
  // order is named. A5 50 announces five bytes of text but has one. In stickers[1][2] the indexes
  // are the second sticker and its third field, width. A boolean key shows up in the path, while a
  // float key leaves it empty.
  const std::vector<Case> cases = {
      {"80", "missing field `stickers`"},
      {"82 'stickers 90 'stickers C1", "duplicate field `stickers`"},
      {"82 'stickers 90 'Name 'P", "missing field `name`"},
      {"91 90", "invalid length 1, expected struct StickerPack with 2 elements"},
      {"93 90 'P C1", "array had incorrect length, expected 2"},
      {"82 'stickers 91 97 'a C4 00 01 01 01 01 90 'name 'P",
       "stickers[0]: invalid length 7, expected struct Sticker with 8 elements"},
      {"82 'stickers C4 01 05 'name 'P", "stickers[0]: invalid type: integer `5`, expected struct Sticker"},
      {"C4 01 05", "[0]: invalid type: integer `5`, expected a sequence"},
      {"C0", "invalid type: unit value, expected struct StickerPack"},
      {"A2 FF FE", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 C3 00", "true: invalid type: boolean `true`, expected field identifier"},
      {"81 CA 00 00 00 00 00", "invalid type: floating point `0.0`, expected field identifier"},
      {"82 'stickers 90 'name A5 50", "name: IO error while reading data: failed to fill whole buffer"},
      {"82 'stickers 92 98 'a C4 00 01 01 01 01 90 90 98 'b C4 00 'w 01 01 01 90 90 'name 'P",
       "stickers[1][2]: wrong msgpack marker FixStr(1)"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    const auto pack = read_sticker_pack(msgpack_hex(c.hex));
    EXPECT_EQ(failure(pack), c.text) << c.hex;
  }
}

// ---- Round trips through the writers ------------------------------------------------------------------

TEST(PackRoundTrip, WrittenRecordsReadBackEqual) {
  // The sizes sit on both sides of the MessagePack length limits: bin 8 holds up to 255 bytes, bin
  // 16 up to 65535, and anything larger needs bin 32.
  for (const std::size_t size : {0U, 255U, 256U, 65535U, 65536U}) {
    // -129 is one below the int8 range and 128 one above the positive fixint range, so neither
    // fits the shortest integer form.
    Font font = make_font(config::Bytes(size, std::byte{0x5a}), "Noto Sans Light", -129, 5, 128);
    const auto bytes = codec::msgpack::write_font_msgpack(font);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(read_font(*bytes).value(), font) << size;
    EXPECT_EQ(read_font_direct(*bytes).value(), font) << size;
  }

  CaptionPack captions = caption_pack("Demo");
  // Seventeen tags exceed the 15 pairs a fixmap can hold, which forces the longer map header.
  // Alpha runs from 0 to 240, so it stays within 8 bits.
  for (int i = 0; i < 17; ++i) captions.tags["t" + std::to_string(i)] = CaptionTag{"Tag", rgba(255, 0, 0, i * 15)};
  // -33 is just below the lowest negative fixint, -32, and 70000 does not fit in 16 bits.
  captions.entries["Hello"] = CaptionEntry{"Hello", {4, -33, 70000}, 0.5F, {"t1", "t2"}};
  // A key of 40 characters is past the 31-byte fixstr limit. The entry's value is empty, so it
  // also shows that key and value are kept independently.
  captions.entries[std::string(40, 'x')] = CaptionEntry{"", {}, -2.5F, {}};
  const auto caption_bytes = codec::msgpack::write_caption_pack_msgpack(captions);
  ASSERT_TRUE(caption_bytes.has_value());
  EXPECT_EQ(read_caption_pack(*caption_bytes).value(), captions);

  // The 70000-byte image needs a 32-bit length, and the second sticker fills the groups list that
  // the first leaves empty.
  StickerPack stickers{
      {sticker("a"),
       Sticker{"b", config::Bytes(70000, std::byte{1}), 640, 480, 0.25F, 0.75F, {"cats", "dogs"}, {0, 25}}},
      "Pack"};
  const auto sticker_bytes = codec::msgpack::write_sticker_pack_msgpack(stickers);
  ASSERT_TRUE(sticker_bytes.has_value());
  EXPECT_EQ(read_sticker_pack(*sticker_bytes).value(), stickers);
}

// The example files of the pack format, byte for byte.
TEST(PackRoundTrip, ExampleFilesRead) {
  // The keys are spelled out as raw bytes here, so the format is checked without the fixstr
  // shorthand and without the writers: A4 64 61 74 61 is the text "data".
  EXPECT_EQ(read_font(msgpack_hex("82 A4 64 61 74 61 C4 03 00 01 02 A7 64 65 74 61 69 6C 73 82 AA 66 61 6D 69 6C 79 "
                                  "4E 61 6D 65 A9 4E 6F 74 6F 20 53 61 6E 73 A5 73 74 79 6C 65 83 A6 77 65 69 67 68 "
                                  "74 CD 01 90 A5 77 69 64 74 68 05 A5 73 6C 61 6E 74 00"))
                .value(),
            make_font(bytes_of({0, 1, 2}), "Noto Sans", 400, 5, 0));
  // CA 3F 00 00 00 is the float32 0.5, and #FF0000 without alpha digits gives alpha 255.
  CaptionPack demo = caption_pack("Demo");
  demo.tags["t"] = CaptionTag{"Tag", rgba(255, 0, 0, 255)};
  demo.entries["Hello"] = CaptionEntry{"Hello", {4}, 0.5F, {"t"}};
  EXPECT_EQ(
      read_caption_pack(msgpack_hex("83 'name 'Demo 'tags 81 't 82 'name 'Tag 'color '#FF0000 'entries 81 "
                                    "'Hello 84 'value 'Hello 'onContent 91 04 'chance CA 3F 00 00 00 'tags 91 't"))
          .value(),
      demo);
}

// ---- Files --------------------------------------------------------------------------------------------

class PackFileTest : public ::testing::Test {
 protected:
  // Declared before dir_, whose initializer calls path() on it.
  tessaly::testing::TempDir temp_{"tessaly-packfile"};
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(PackFileTest, LoadsRegularFilesAndRefusesOthers) {
  const Font font = make_font(bytes_of({1, 2}), "F", 400, 5, 0);
  const auto bytes = codec::msgpack::write_font_msgpack(font).value();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the loads below open it.
  std::ofstream(dir_ / "F.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(load_font_file(dir_ / "F.bin").value(), font);
  EXPECT_EQ(load_font_file_direct(dir_ / "F.bin").value(), font);

  const auto missing = load_caption_pack_file(dir_ / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::IO);
  // A directory exists but is no regular file, and it is reported as an IO error just like a
  // missing file, not as a decoding failure.
  const auto folder = load_sticker_pack_file(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), Error::Kind::IO);

  // A file cut inside the font data fails with the end of its data.
  std::ofstream(dir_ / "cut.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 9);
  // The nine bytes are the map header, five for the key "data", two for the bin header and one of
  // the two data bytes, so the input ends inside the font data.
  EXPECT_EQ(failure(load_font_file(dir_ / "cut.bin")), "data: IO error while reading data: unexpected end of file");
}

}  // namespace
}  // namespace tessaly::packs
