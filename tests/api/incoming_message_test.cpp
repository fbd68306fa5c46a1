/*
 * Feeds hand-written MessagePack bytes to read_incoming_message and compares the message or the
 * exact error text. The envelope is a tag that picks one of four payload types plus a content
 * holding the payload, and their order decides the path taken: with the tag first the content is
 * decoded directly, with the content first it is buffered until the tag is known. Small helpers
 * build both orders from the same tag and content text, so the tests can state where the two paths
 * must agree and where they differ. The rest covers accepted spellings, envelope faults, the
 * nesting limit and error paths.
 */
#include "api/incoming_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packs/msgpack_hex.hpp"

namespace tessaly::api {
namespace {

using testing::msgpack_hex;

// Yields the text the tables compare against: the source error's own text when there is one,
// otherwise that of the error itself. A message that was read gives "<read>", so calling this on a
// success never touches a missing error and a wrongly accepted message fails the comparison
// visibly.
std::string failure(const Result<IncomingMessage>& result) {
  if (result) return "<read>";
  return result.error().source() ? result.error().source()->display_text() : result.error().display_text();
}

// Both arguments are spliced in as notation, not encoded here, so a caller can pass any marker as
// the tag, such as a number, a map or invalid UTF-8. The leading 82 is a map of two pairs.
std::string tag_first(std::string_view tag, std::string_view content) {
  return "82 'tag " + std::string(tag) + " 'content " + std::string(content);
}
// Same two pairs as tag_first with the order swapped. The payload type is unknown when the content
// arrives, which forces the reader through its buffer.
std::string content_first(std::string_view tag, std::string_view content) {
  return "82 'content " + std::string(content) + " 'tag " + std::string(tag);
}

// The value that each spelling in EnvelopeFormsReadTheSame must equal: variant index 3 with
// nothing added and nothing removed.
IncomingMessage empty_font_update() { return UpdateCensorFontsIncomingMessage{}; }

// The first example spells out a map with the text keys tag and content. The second is the
// positional form: 92 opens an array of two, 00 is the variant index, and 91 80 is the payload as
// an array whose one element is an empty config map.
TEST(IncomingMessageReader, ExampleMessagesRead) {
  const IncomingMessage empty_config = SetCensorConfigIncomingMessage{};
  for (const char* hex :
       {"82 A3 74 61 67 AF 73 65 74 43 65 6E 73 6F 72 43 6F 6E 66 69 67 A7 63 6F 6E 74 65 6E 74 81 A5 "
        "76 61 6C 75 65 80",
        "92 00 91 80"}) {
    const auto message = read_incoming_message(msgpack_hex(hex));
    ASSERT_TRUE(message.has_value()) << hex << ": " << failure(message);
    EXPECT_EQ(*message, empty_config);
  }
}

// Every accepted spelling of the same envelope gives the same message.
TEST(IncomingMessageReader, EnvelopeFormsReadTheSame) {
  // The payload with all its names written out; the last forms in the list restate it
  // positionally, where 91 92 80 90 is one value holding an empty map and an empty list.
  const std::string update = "81 'value 82 'added 80 'removed 90";
  // Keys may be text, the integers 0 for tag and 1 for content, or byte strings. The tag may be an
  // index of any unsigned width, a name as text or bytes, or a one-pair map from the name to nil.
  // Unknown keys such as x are skipped along with their values. The final form ends in C1 C1, a
  // reserved marker that would fail if read, so bytes after the message are left alone.
  const std::vector<std::string> forms = {
      tag_first("'updateCensorFonts", update),
      content_first("'updateCensorFonts", update),
      "92 03 " + update,
      "82 00 03 01 " + update,
      "82 01 " + update + " 00 03",
      "82 C4 03 74 61 67 03 C4 07 63 6F 6E 74 65 6E 74 " + update,
      tag_first("CF 00 00 00 00 00 00 00 03", update),
      tag_first("81 'updateCensorFonts C0", update),
      content_first("81 'updateCensorFonts C0", update),
      tag_first("C4 11 75 70 64 61 74 65 43 65 6E 73 6F 72 46 6F 6E 74 73", update),
      "84 'x 92 81 00 C0 C4 00 'content " + update + " 'y 80 'tag 03 'z 93 C0 C2 C3",
      tag_first("03", "91 82 'removed 90 'added 80"),
      content_first("03", "91 92 80 90"),
      tag_first("03", update) + " C1 C1",
  };
  for (const std::string& hex : forms) {
    // The input bytes are a temporary of this statement while the message is compared afterwards,
    // so the result has to own its data even when the content was buffered.
    const auto message = read_incoming_message(msgpack_hex(hex));
    ASSERT_TRUE(message.has_value()) << hex << ": " << failure(message);
    EXPECT_EQ(*message, empty_font_update()) << hex;
  }
}

TEST(IncomingMessageReader, EnvelopeFailures) {
  struct Case {
    std::string hex;
    std::string text;
  };
  // The shortest valid payload for tag 00, used so that the envelope is the part at fault in most
  // rows.
  const std::string ok = "91 80";
  // Rows fix the order of checks as well as the wording. A repeated content key followed by C1
  // still reports the duplicate, so the key is checked before its value is read. A byte string
  // stands for an array of small integers: C4 02 00 05 is tag 0 with the integer 5 as payload,
  // hence the path [1]. In the last two rows the same fault loses its path when the content comes
  // first, and reads 1[0] when the tag does, the 1 being the integer key.
  const std::vector<Case> cases = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"80", "missing field `tag`"},
      {"81 'content " + ok, "missing field `tag`"},
      {"81 'tag 00", "missing field `content`"},
      {"83 'tag 00 'tag 00 'content " + ok, "duplicate field `tag`"},
      {"83 'content " + ok + " 'content " + ok + " 'tag 00", "duplicate field `content`"},
      {"83 'tag 00 'content " + ok + " 'content C1", "duplicate field `content`"},
      {"83 'content " + ok + " 'tag 00 'tag 00", "duplicate field `tag`"},
      // The payload is decoded before the repeated tag is seen.
      {"83 'content 91 C0 'tag 00 'tag 00", "invalid type: unit value, expected struct PartialCensorConfig"},
      {tag_first("'SetCensorConfig", ok),
       "tag: unknown variant `SetCensorConfig`, expected one of `setCensorConfig`, `updateCensorStickerPacks`, "
       "`updateCensorCaptionPacks`, `updateCensorFonts`"},
      {tag_first("04", ok), "tag: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {tag_first("FF", ok), "tag: invalid type: integer `-1`, expected variant identifier"},
      {tag_first("C3", ok), "tag: invalid type: boolean `true`, expected variant identifier"},
      {tag_first("A2 FF FE", ok),
       "tag: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {tag_first("81 'updateCensorFonts 01", ok), "tag.updateCensorFonts: wrong msgpack marker FixPos(1)"},
      {tag_first("82 'a C0 'b C0", ok), "tag: array had incorrect length, expected 2"},
      {tag_first("80", ok), "tag: array had incorrect length, expected 0"},
      {"92 81 00 C0 " + ok, "[0]: invalid type: map, expected variant identifier"},
      {"93 00 " + ok + " 07", "array had incorrect length, expected 2"},
      {"91 00", "invalid length 1, expected adjacently tagged enum IncomingMessage"},
      {"90", "invalid length 0, expected adjacently tagged enum IncomingMessage"},
      {"C4 00", "invalid length 0, expected adjacently tagged enum IncomingMessage"},
      {"C4 01 05", "[0]: invalid value: integer `5`, expected variant index 0 <= i < 4"},
      {"C4 01 00", "invalid length 1, expected adjacently tagged enum IncomingMessage"},
      {"C4 02 00 05", "[1]: invalid type: integer `5`, expected struct SetCensorConfigIncomingMessage"},
      {"'setCensorConfig", "invalid type: string \"setCensorConfig\", expected adjacently tagged enum IncomingMessage"},
      {"C0", "invalid type: unit value, expected adjacently tagged enum IncomingMessage"},
      {"CB 3F F8 00 00 00 00 00 00",
       "invalid type: floating point `1.5`, expected adjacently tagged enum IncomingMessage"},
      {"D4 01 00", "invalid type: newtype struct, expected adjacently tagged enum IncomingMessage"},
      {"C1", "wrong msgpack marker Reserved"},
      {"81 FF 00", "-1: invalid type: integer `-1`, expected \"tag\", \"content\", or other ignored fields"},
      {"81 C2 00", "false: invalid type: boolean `false`, expected \"tag\", \"content\", or other ignored fields"},
      {"81 C0 00", "invalid type: unit value, expected \"tag\", \"content\", or other ignored fields"},
      {"81 90 00", "invalid type: sequence, expected \"tag\", \"content\", or other ignored fields"},
      {"83 'tag 00 'content " + ok + " 'x A5 41", "x: IO error while reading data: failed to fill whole buffer"},
      {"82 'content 91 C1 'tag 00", "content[0]: wrong msgpack marker Reserved"},
      {"82 'content 92 80 A5 41", "content[1]: IO error while reading data: failed to fill whole buffer"},
      {tag_first("02", "C0"),
       "content: invalid type: unit value, expected struct UpdateCensorCaptionPacksIncomingMessage"},
      {tag_first("01", "C4 01 05"), "content[0]: invalid type: integer `5`, expected struct HashMapUpdate"},
      {tag_first("01", "C4 00"),
       "content: invalid length 0, expected struct UpdateCensorStickerPacksIncomingMessage with 1 element"},
      {tag_first("00", "82 'value 80 'value C1"), "content: duplicate field `value`"},
      {tag_first("00", "80"), "content: missing field `value`"},
      {"82 01 91 C0 00 00", "invalid type: unit value, expected struct PartialCensorConfig"},
      {"82 00 00 01 91 C0", "1[0]: invalid type: unit value, expected struct PartialCensorConfig"},
  };
  for (const Case& c : cases) {
    const auto message = read_incoming_message(msgpack_hex(c.hex));
    ASSERT_FALSE(message.has_value()) << c.hex;
    // The kind is the same for all rows, including those whose text carries no path.
    EXPECT_EQ(message.error().kind(), Error::Kind::MessagePackDecodeAtPath) << c.hex;
    EXPECT_EQ(failure(message), c.text) << c.hex;
  }
}

// 1023 open levels are read, the message's own map counted; the 1024th fails, also inside a skipped value.
TEST(IncomingMessageReader, DepthBoundary) {
  // Wraps a nil in the given number of one-element arrays, so each level opens exactly one more
  // container.
  auto nested = [](int levels) {
    std::string hex;
    for (int i = 0; i < levels; ++i) hex += "91 ";
    return hex + "C0";
  };
  // The message's own map is level 1, so 1022 arrays under an unknown key reach level 1023 and
  // pass. One more fails, and the path stops at x because a skipped value adds no indexes to it.
  EXPECT_TRUE(read_incoming_message(msgpack_hex("83 'x " + nested(1022) + " 'tag 00 'content 91 80")).has_value());
  EXPECT_EQ(failure(read_incoming_message(msgpack_hex("83 'x " + nested(1023) + " 'tag 00 'content 91 80"))),
            "x: depth limit exceeded");
  // Here two maps are already open, the message and its content, so 1021 arrays reach the same
  // 1023 levels, this time while buffering.
  EXPECT_TRUE(
      read_incoming_message(msgpack_hex("82 'content 82 'value 80 'pad " + nested(1021) + " 'tag 00")).has_value());
  // With 1022 arrays the innermost one is level 1024. It sits 1021 steps below pad, hence that
  // many [0] segments: unlike a skipped value, a buffered one records its full path.
  std::string path = "content.pad";
  for (int i = 0; i < 1021; ++i) path += "[0]";
  EXPECT_EQ(failure(read_incoming_message(msgpack_hex("82 'content 82 'value 80 'pad " + nested(1022) + " 'tag 00"))),
            path + ": depth limit exceeded");
}

// The same payload tag-first and content-first: the direct rules name the path and the buffered rules
// differ where the buffered value kinds differ.
TEST(IncomingMessageReader, DirectAndBufferedPairs) {
  struct Case {
    const char* difference;
    std::string tag;
    std::string content;
    std::string direct;    // empty: read
    std::string buffered;  // empty: read
  };
  // Left open on purpose: each row appends the style that completes it. The font F is an array of
  // empty data and a pair of N and the style, so the style's path is added.F[1][1].
  const std::string font_style = "81 'value 82 'removed 90 'added 81 'F 92 C4 00 92 'N ";
  // Also left open, with the entry Hi still to be appended. The pack P is an array of name, tags
  // and entries, which puts the entry at added.P[2].Hi.
  const std::string caption_entry = "81 'value 82 'removed 90 'added 81 'P 93 'P 80 81 'Hi ";
  // Direct decoding is the more lenient side for integer keys and byte strings. Key 1 written as
  // uint 16 or uint 32 is accepted directly but refused from the buffer, uint 64 passes in both,
  // and a signed key fails in both. Likewise C4 03 01 02 03 reads directly as a style of three
  // numbers, while the buffer keeps it as a byte array and refuses it as a record.
  const std::vector<Case> cases = {
      {"paths", "03", font_style + "93 01 02 FF",
       "content.value.added.F[1][1][2]: invalid value: integer `-1`, expected u32",
       "invalid value: integer `-1`, expected u32"},
      {"surplus payload elements", "00", "92 80 80", "content: array had incorrect length, expected 1",
       "invalid length 2, expected 1 element in sequence"},
      {"surplus record elements", "03", "91 93 80 90 05", "content[0]: array had incorrect length, expected 2",
       "invalid length 3, expected 2 elements in sequence"},
      {"short record", "03", "91 91 80", "content[0]: invalid length 1, expected struct HashMapUpdate with 2 elements",
       "invalid length 1, expected struct HashMapUpdate with 2 elements"},
      {"uint 16 payload key", "00", "81 CD 00 00 80", "", "invalid type: integer `0`, expected field identifier"},
      {"uint 32 record key", "03", font_style + "83 00 01 CE 00 00 00 01 02 02 03", "",
       "invalid type: integer `1`, expected field identifier"},
      {"uint 64 record key", "03", font_style + "83 00 01 CF 00 00 00 00 00 00 00 01 02 02 03", "", ""},
      {"signed record key", "03", font_style + "83 00 01 D0 01 02 02 03",
       "content.value.added.F[1][1].1: invalid type: integer `1`, expected field identifier",
       "invalid type: integer `1`, expected field identifier"},
      {"scalar of another kind", "03", font_style + "93 'x 02 03",
       "content.value.added.F[1][1][0]: wrong msgpack marker FixStr(1)", "invalid type: string \"x\", expected i32"},
      {"float where an integer is wanted", "03", font_style + "93 CB 40 79 00 00 00 00 00 00 02 03",
       "content.value.added.F[1][1][0]: invalid type: floating point `400.0`, expected i32",
       "invalid type: floating point `400.0`, expected i32"},
      {"record as bytes", "03", font_style + "C4 03 01 02 03", "",
       "invalid type: byte array, expected struct ParsableFontStyle"},
      {"list as bytes", "02", caption_entry + "94 'Hi C4 01 04 00 90", "",
       "invalid type: byte array, expected a sequence"},
      {"text that is not UTF-8", "02", caption_entry + "94 A2 FF FE 90 00 90",
       "content.value.added.P[2].Hi[0]: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index "
       "0",
       "invalid value: byte array, expected a string"},
      {"non-finite float", "02", caption_entry + "94 'Hi 90 CA 7F 80 00 00 90",
       "content.value.added.P[2].Hi[2]: invalid value: floating point `inf`, expected a finite f32",
       "invalid value: floating point `inf`, expected a finite f32"},
      {"missing field", "02", caption_entry + "82 'value 'Hi 'onContent 90",
       "content.value.added.P[2].Hi: missing field `chance`", "missing field `chance`"},
      {"duplicate field", "01", "81 'value 82 'added 80 'added 80", "content.value: duplicate field `added`",
       "duplicate field `added`"},
      {"colour that is not text", "02", "81 'value 82 'removed 90 'added 81 'P 93 'P 81 't 92 't 05 80",
       "content.value.added.P[1].t[1]: invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string"},
      {"enabled set from bytes", "01", "81 'value 82 'added 80 'removed C4 00", "",
       "invalid type: byte array, expected a sequence"},
  };
  for (const Case& c : cases) {
    const auto direct = read_incoming_message(msgpack_hex(tag_first(c.tag, c.content)));
    const auto buffered = read_incoming_message(msgpack_hex(content_first(c.tag, c.content)));
    // A success is mapped to an empty string here, not to the "<read>" of failure(), because an
    // empty expectation in the table means the message is read.
    EXPECT_EQ(direct ? std::string() : failure(direct), c.direct) << c.difference;
    EXPECT_EQ(buffered ? std::string() : failure(buffered), c.buffered) << c.difference;
    // Equality only makes sense when both orders succeed; among these rows that is the uint 64
    // record key.
    if (direct && buffered) {
      EXPECT_EQ(*direct, *buffered) << c.difference;
    }
  }
}

// A fault met while a content is buffered is told as the same bytes tag-first tell it: a key that cannot be
// read leaves the placeholder segment under its map.
TEST(IncomingMessageReader, BufferingFaultsHaveTheDirectPaths) {
  struct Case {
    const char* what;
    std::string content;
    std::string text;
  };
  // The truncated key claims 65535 bytes, far more than remain even when the tag follows the
  // content, so it runs out of data in both orders. In the last row the key x was read before its
  // value failed, so the path names x instead of the placeholder.
  const std::vector<Case> cases = {
      {"reserved key", "81 C1 C0", "content.?: wrong msgpack marker Reserved"},
      {"truncated key", "81 DA FF FF 41", "content.?: IO error while reading data: failed to fill whole buffer"},
      {"key inside an element", "91 81 C1 C0", "content[0].?: wrong msgpack marker Reserved"},
      {"key of a nested map", "81 'value 81 C1 C0", "content.value.?: wrong msgpack marker Reserved"},
      {"value of a read key", "81 'value 81 'x C1", "content.value.x: wrong msgpack marker Reserved"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(read_incoming_message(msgpack_hex(tag_first("00", c.content)))), c.text) << c.what;
    EXPECT_EQ(failure(read_incoming_message(msgpack_hex(content_first("00", c.content)))), c.text) << c.what;
  }
}

// Payloads that both orders accept give equal messages.
TEST(IncomingMessageReader, BothOrdersGiveTheSameRecords) {
  // The rows mix named and positional records on purpose. Font A is a map and B an array; B's data
  // is text where A's is an array of integers. In the caption row, entry Yo uses integer keys in
  // descending order, 3 to 0, so fields must be matched by key and not by position. The config row
  // gives one path list as nil.
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"03",
       "81 'value 82 'added 82 'A 82 'data 93 00 01 7F 'details 92 'Sans 93 CD 01 90 05 00 'B 92 'text 92 'N 93 "
       "01 02 03 'removed 92 'A 'gone"},
      {"02",
       "91 92 81 'P 83 'name 'P 'tags 81 't 92 't '#FF000080 'entries 82 'Hi 94 'Hi 93 04 63 FF CA 3F 00 00 00 91 "
       "'t 'Yo 84 03 90 02 01 01 90 00 'Yo 91 'x"},
      {"01",
       "81 'value 82 'added 81 'S 82 'stickers 91 98 'a C4 02 01 02 01 01 CA 3F 80 00 00 00 91 'g 92 04 05 'name "
       "'S 'removed 90"},
      {"00", "81 'value 83 'fontPaths 81 'f 'fonts/f.bin 'captionPackPaths 80 'stickerPackPaths C0"},
  };
  for (const auto& [tag, content] : payloads) {
    const auto direct = read_incoming_message(msgpack_hex(tag_first(tag, content)));
    const auto buffered = read_incoming_message(msgpack_hex(content_first(tag, content)));
    ASSERT_TRUE(direct.has_value()) << content << ": " << failure(direct);
    ASSERT_TRUE(buffered.has_value()) << content << ": " << failure(buffered);
    EXPECT_EQ(*direct, *buffered) << content;
  }
  // Index 0 must stay the font row, since std::get below throws for another message type. The
  // assertions in the loop leave the test on a failed read, so value() is reached only for a
  // payload that was read.
  const auto fonts = read_incoming_message(msgpack_hex(tag_first("03", payloads[0].second))).value();
  const auto& update = std::get<UpdateCensorFontsIncomingMessage>(fonts).value;
  EXPECT_EQ(update.added.at("A").data, (config::Bytes{std::byte{0}, std::byte{1}, std::byte{0x7f}}));
  // Text given as font data becomes its raw characters, without the string's length marker.
  EXPECT_EQ(update.added.at("B").data, (config::Bytes{std::byte{'t'}, std::byte{'e'}, std::byte{'x'}, std::byte{'t'}}));
  EXPECT_EQ(update.added.at("B").details.style, (config::ParsableFontStyle{1, 2, 3}));
  // A is both added and removed in this update. The reader keeps it in both places and does not
  // settle the conflict.
  EXPECT_EQ(update.removed, (std::unordered_set<std::string>{"A", "gone"}));
}

}  // namespace
}  // namespace tessaly::api
