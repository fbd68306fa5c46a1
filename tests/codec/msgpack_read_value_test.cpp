// The pull reader's values: numbers, booleans, texts, marker names, found-value descriptions, truncation
// and UTF-8 faults, each case a hex input and the exact outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/msgpack/engine.hpp"
#include "codec/msgpack_read_support.hpp"
#include "config/records.hpp"

namespace tessaly::codec::msgpack {
namespace {

using testing::cat;
using testing::f64;
using testing::hex;
using testing::MsgBytes;
using testing::outcome;
using testing::str;

// Each case pairs input bytes with the full text their read must give, and expect_outcomes runs a
// table of cases for one target type through outcome, which decodes and answers "ok" or the
// failure text. An "ok" row shows only that the input is accepted, so tests that care about the
// value call decoded, which throws the failure text when the read fails. Further down, the naming,
// number formatting and UTF-8 helpers are called directly. The last test drives one Reader over
// several values in a row, where each call starts at the byte the previous one stopped at.
struct Case {
  const char* what;
  MsgBytes input;
  // Compared whole, so a change of wording anywhere in a message breaks the row.
  std::string expected;
};

// T appears in no parameter, so callers must name the target type explicitly.
template <class T>
void expect_outcomes(const std::vector<Case>& cases, InputKind kind = InputKind::File) {
  // EXPECT_EQ lets the remaining rows run after a mismatch; since the rows share this line, the
  // label tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.input, kind), c.expected) << c.what;
}

// The failure text depends on what was found: an integer out of range is an invalid value, another
// scalar an invalid type, and a text, container or reserved byte is named by its marker. An empty
// input fails on the marker, while cd announces two bytes and gets one, so it fails on the data.
TEST(MsgpackReadValue, UnsignedThirtyTwoBitsTakesEveryIntegerFormByValue) {
  expect_outcomes<std::uint32_t>({
      {"positive fixint", hex("05"), "ok"},
      {"int 8 holding 5", hex("d0 05"), "ok"},
      {"uint 64 at the top", hex("cf 00000000 ffffffff"), "ok"},
      {"uint 64 past the top", hex("cf 00000001 00000000"), "invalid value: integer `4294967296`, expected u32"},
      {"negative fixint", hex("ff"), "invalid value: integer `-1`, expected u32"},
      {"nil", hex("c0"), "invalid type: unit value, expected u32"},
      {"true", hex("c3"), "invalid type: boolean `true`, expected u32"},
      {"float 64 is never an integer", f64(1.0), "invalid type: floating point `1.0`, expected u32"},
      {"text", hex("a1 61"), "wrong msgpack marker FixStr(1)"},
      {"array, without opening it", hex("91 01"), "wrong msgpack marker FixArray(1)"},
      {"map 16", hex("de 0000"), "wrong msgpack marker Map16"},
      {"reserved byte", hex("c1"), "wrong msgpack marker Reserved"},
      {"empty input", hex(""), "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a number", hex("cd 01"), "IO error while reading data: failed to fill whole buffer"},
  });
}

// The same four bytes 80000000 pass as int 32 (-2147483648) and fail as uint 32 (2147483648, one
// past the top).
TEST(MsgpackReadValue, SignedThirtyTwoBitsChecksTheRangeNotTheForm) {
  expect_outcomes<std::int32_t>({
      {"int 32 at the bottom", hex("d2 80000000"), "ok"},
      {"uint 32 past the top", hex("ce 80000000"), "invalid value: integer `2147483648`, expected i32"},
      {"int 64 below the bottom", hex("d3 ffffffff 7fffffff"), "invalid value: integer `-2147483649`, expected i32"},
      {"float", f64(30.0), "invalid type: floating point `30.0`, expected i32"},
      {"one-element array", hex("91 1e"), "wrong msgpack marker FixArray(1)"},
  });
  // A negative fixint is its own byte read as signed: 0xe0 is 224 - 256 = -32, the lowest of that
  // form.
  EXPECT_EQ(testing::decoded<std::int32_t>(hex("e0")), -32);
  // 0xff00 is 65280 - 65536 = -256; reading the bytes in the wrong order would give 255.
  EXPECT_EQ(testing::decoded<std::int32_t>(hex("d1 ff00")), -256);
}

// Finiteness is judged for 32 bits: -1e39 is a finite double but lies beyond the float range of
// about 3.4e38, and the message shows the double as it was sent.
TEST(MsgpackReadValue, FloatsConvertIntegersAndRefuseWhatIsNotFinite) {
  EXPECT_EQ(testing::decoded<float>(hex("1e")), 30.0F);
  EXPECT_EQ(testing::decoded<float>(hex("d3 ffffffff ffffffff")), -1.0F);
  EXPECT_EQ(testing::decoded<float>(f64(2.5)), 2.5F);
  // -0.0 == 0.0 holds, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(testing::decoded<float>(f64(-0.0))));
  expect_outcomes<float>({
      {"nil", hex("c0"), "invalid type: unit value, expected f32"},
      {"text", hex("a3 616263"), "wrong msgpack marker FixStr(3)"},
      {"infinity", hex("cb 7ff00000 00000000"), "invalid value: floating point `inf`, expected a finite f32"},
      {"float 32 NaN", hex("ca 7fc00000"), "invalid value: floating point `NaN`, expected a finite f32"},
      {"too large for 32 bits", f64(-1e39),
       "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected a finite f32"},
  });
}

TEST(MsgpackReadValue, BooleansTakeOnlyTheirMarkers) {
  expect_outcomes<bool>({
      {"true", hex("c3"), "ok"},
      {"the integer 1", hex("01"), "invalid type: integer `1`, expected a boolean"},
      {"a float 32 shown widened", hex("ca 3f8ccccd"),
       "invalid type: floating point `1.100000023841858`, expected a boolean"},
      {"the text true", str("true"), "wrong msgpack marker FixStr(4)"},
      {"fixext", hex("d4 01 00"), "wrong msgpack marker FixExt1"},
  });
}

// Unlike the number reads, a text read reports arrays, maps and exts as types, not markers. In a3
// 61 e2 82 the 61 is valid and e2 needs two more bytes but gets one, hence an incomplete sequence
// from index 1.
TEST(MsgpackReadValue, TextsTakeStrAndUtf8Bin) {
  EXPECT_EQ(testing::decoded<std::string>(hex("c4 03 616263")), "abc");
  EXPECT_EQ(testing::decoded<std::string>(hex("a0")), "");
  expect_outcomes<std::string>({
      {"bin that is not UTF-8", hex("c4 01 ff"), "invalid value: byte array, expected a string"},
      {"str that is not UTF-8", hex("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"str ending inside a sequence", hex("a3 61 e2 82"),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"integer", hex("05"), "invalid type: integer `5`, expected a string"},
      {"array", hex("90"), "invalid type: sequence, expected a string"},
      {"map", hex("80"), "invalid type: map, expected a string"},
      {"ext", hex("d5 01 0000"), "invalid type: newtype struct, expected a string"},
      {"reserved byte", hex("c1"), "wrong msgpack marker Reserved"},
  });
  expect_outcomes<std::filesystem::path>({
      {"integer", hex("05"), "invalid type: integer `5`, expected path string"},
      {"bin that is not UTF-8", hex("c4 01 ff"), "invalid value: byte array, expected path string"},
      {"bin text", hex("c4 01 61"), "ok"},
  });
}

// An unparsable colour text still counts as a successful read; only a value that is not text
// fails. Alpha comes last in the text but first in from_argb, so the trailing 80 becomes 128.
TEST(MsgpackReadValue, ColourTextsThatDoNotParseAreOpaqueBlack) {
  EXPECT_EQ(testing::decoded<config::Color>(str("#ff000080")), config::Color::from_argb(128, 255, 0, 0));
  EXPECT_EQ(testing::decoded<config::Color>(str("red")), config::kOpaqueBlack);
  EXPECT_EQ(outcome<config::Color>(hex("05")), "invalid type: integer `5`, expected a string");
}

TEST(MsgpackReadValue, MarkersAreNamedWithTheirNumbers) {
  const std::vector<std::pair<std::uint8_t, std::string>> names = {
      {0x00, "FixPos(0)"},   {0x7f, "FixPos(127)"}, {0xe0, "FixNeg(-32)"}, {0xff, "FixNeg(-1)"}, {0x8f, "FixMap(15)"},
      {0x90, "FixArray(0)"}, {0xbf, "FixStr(31)"},  {0xc0, "Null"},        {0xc1, "Reserved"},   {0xc4, "Bin8"},
      {0xc9, "Ext32"},       {0xcb, "F64"},         {0xd3, "I64"},         {0xd8, "FixExt16"},   {0xd9, "Str8"},
      {0xdd, "Array32"},     {0xdf, "Map32"}};
  // The cast makes the byte print as a number instead of a character.
  for (const auto& [byte, name] : names) EXPECT_EQ(marker_name(Marker{byte}), name) << int(byte);
}

TEST(MsgpackReadValue, FloatsAreShownInPlainDecimalWithTheFewestDigits) {
  EXPECT_EQ(float_text(static_cast<double>(1.1F)), "1.100000023841858");
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(-INFINITY), "-inf");
  // The smallest positive double has a very long run of zeros in plain decimal, so only its two
  // ends are checked.
  const std::string tiny = float_text(5e-324);
  EXPECT_TRUE(tiny.starts_with("0.000000")) << tiny;
  EXPECT_TRUE(tiny.ends_with("5")) << tiny;
}

TEST(MsgpackReadValue, TextsAreQuotedWithEscapes) {
  // A record given a text shows it.
  const MsgBytes text = str("a\"b\\c\n\t\r\x01\xc2\xad");
  // The bytes c2 ad are the single code point U+00AD, which is invisible and therefore shown as an
  // escape.
  EXPECT_EQ(outcome<config::AutomaticColor>(text),
            "invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{ad}\", expected struct AutomaticColor");
  // A literal passed to str would end at the NUL, so the two-byte text is put together by hand
  // behind its a2 header.
  EXPECT_EQ(outcome<config::AutomaticColor>(cat(hex("a2"), MsgBytes{0, 'x'})),
            "invalid type: string \"\\0x\", expected struct AutomaticColor");
}

TEST(MsgpackReadValue, Utf8FaultsNameTheBadSequence) {
  struct Fault {
    const char* input;
    std::size_t valid_up_to;
    // Empty when the input ends inside a sequence that more bytes could still complete: f0 9f 98
    // has none, but f0 9f 98 41 has 3, because 41 cannot continue it.
    std::optional<std::uint8_t> error_len;
  };
  const std::vector<Fault> faults = {
      {"e0 80 80", 0, 1},     // overlong
      {"ed a0 80", 0, 1},     // surrogate
      {"f4 90 80 80", 0, 1},  // above U+10FFFF
      {"61 e2 82 41", 1, 2},  // a continuation byte missing
      {"f0 9f 98 41", 0, 3}, {"f0 9f 98", 0, std::nullopt}, {"41 c3", 1, std::nullopt}, {"80", 0, 1},
  };
  for (const auto& f : faults) {
    const auto fault = find_utf8_fault(hex(f.input));
    // Must be an ASSERT, since the next lines dereference the fault.
    ASSERT_TRUE(fault.has_value()) << f.input;
    EXPECT_EQ(fault->valid_up_to, f.valid_up_to) << f.input;
    EXPECT_EQ(fault->error_len, f.error_len) << f.input;
  }
  EXPECT_FALSE(find_utf8_fault(hex("f0 9f 98 80 c3 a9")).has_value());
  // Each bad sequence becomes one U+FFFD, so the cut e2 82 gives one and not two. The expected
  // literal is split because b is a hex digit and would be taken into the \xBD escape.
  EXPECT_EQ(utf8_lossy(hex("61 ff 62 e2 82")),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(MsgpackReadValue, InputEndingInsideAPayloadIsToldByTheKindOfInput) {
  // The header announces 200 bytes (c8) and only 10 follow.
  const MsgBytes cut = cat(hex("d9 c8"), MsgBytes(10, 'a'));
  EXPECT_EQ(outcome<std::string>(cut, InputKind::File), "IO error while reading data: unexpected end of file");
  EXPECT_EQ(outcome<std::string>(cut, InputKind::Message), "IO error while reading data: failed to fill whole buffer");
  // Only payloads differ: a cut length is the same for both.
  EXPECT_EQ(outcome<std::string>(hex("da 00"), InputKind::File),
            "IO error while reading data: failed to fill whole buffer");
}

// c1 is refused wherever it is read as a marker, so "ok" shows that reading stops after the first
// value.
TEST(MsgpackReadValue, TrailingBytesAreNotLookedAt) { EXPECT_EQ(outcome<std::uint32_t>(hex("05 c1 c1")), "ok"); }

TEST(MsgpackReadValue, SkippingReadsEveryKindToItsEnd) {
  // Five values to skip, then 2a as a sentinel: a map holding an array, a bin, an ext whose length
  // leaves out its type byte, a fixext, and an array 16 holding an empty map 16.
  const MsgBytes values = cat(hex("81 a1 61 92 c0 cb 0000000000000000"), hex("c4 02 0102"), hex("c7 02 05 0a0b"),
                              hex("d6 01 00000000"), hex("dc 0001 de 0000"), hex("2a"));
  Reader reader(values, InputKind::File);
  ASSERT_TRUE(skip_value(reader).has_value());
  ASSERT_TRUE(skip_value(reader).has_value());
  ASSERT_TRUE(skip_value(reader).has_value());
  ASSERT_TRUE(skip_value(reader).has_value());
  ASSERT_TRUE(skip_value(reader).has_value());
  // A skip that stopped a byte early or late would leave the reader off the sentinel, and 42 would
  // not come back.
  EXPECT_EQ(read_u32(reader).value(), 42U);
  // Skipping nested containers must give back all the depth it used, or later values would have
  // less room to nest.
  EXPECT_EQ(reader.depth(), kDepthBudget);
}

}  // namespace
}  // namespace tessaly::codec::msgpack
