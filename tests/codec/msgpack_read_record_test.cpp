// The record engine over the field tables: map, array and bin forms, keys, duplicates, missing and surplus
// fields, optional values, typed-key maps, lists, the tagged colour and the nesting budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/msgpack/engine.hpp"
#include "codec/msgpack_read_support.hpp"
#include "config/records.hpp"

namespace tessaly::codec::msgpack {
namespace {

using namespace tessaly::config;
using testing::arr;
using testing::bin;
using testing::bin_text;
using testing::cat;
using testing::decoded;
using testing::f64;
using testing::hex;
using testing::map;
using testing::MsgBytes;
using testing::nested_arrays;
using testing::outcome;
using testing::str;

// One row: an input and the text outcome() must give for it, which is "ok" or the error message. A
// path may stand first, as in "[0]: " for an element or "color: " for a member.
struct Case {
  const char* what;
  MsgBytes input;
  std::string expected;
};

template <class T>
void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome<T>(c.input), c.expected) << c.what;
}

const MsgBytes kWhite = str("#FFFFFF");

TEST(MsgpackReadRecord, RecordFormsReadTheSameRecord) {
  const CensorStrokeConfig expected{3.0F, Color(0xFFFFFFFF)};
  // The array form has no names, so the elements must stand in field order: size, then color.
  EXPECT_EQ(decoded<CensorStrokeConfig>(cat(arr(2), hex("03"), kWhite)), expected);
  EXPECT_EQ(decoded<CensorStrokeConfig>(cat(map(2), str("color"), kWhite, str("size"), hex("03"))), expected);
  // Integer keys are field positions: 0 is size and 1 is color. Position 2 lies past the last
  // field, so its value 7 is read over and dropped.
  EXPECT_EQ(decoded<CensorStrokeConfig>(cat(map(3), hex("01"), kWhite, hex("00"), hex("03"), hex("02"), hex("07"))),
            expected);
  EXPECT_EQ(decoded<CensorStrokeConfig>(cat(map(2), bin_text("size"), hex("03"), str("color"), kWhite)), expected);
  // Position keys count by value in every unsigned width.
  EXPECT_EQ(decoded<CensorStrokeConfig>(cat(map(3), hex("cd 0001"), kWhite, hex("ce ffffffff"), hex("c0"),
                                            hex("cf 0000000000000000"), hex("03"))),
            expected);
  // A key that names no field is skipped whatever it holds; keys match with case.
  EXPECT_EQ(decoded<CensorStrokeConfig>(cat(map(4), str("Size"), hex("81 a1 78 92 c0 c3"), str("size"), hex("03"),
                                            str("x"), hex("c0"), str("color"), kWhite)),
            expected);
}

// The first problem met while reading wins. A bad element is reported before the array's
// shortness, and a repeated key before its value is read, which the reserved byte 0xc1 proves:
// reading it would give a marker error instead. A surplus array element is likewise refused
// unread. Missing fields are looked for only after the last entry, and the first one in field
// order is named, so an empty map reports size.
TEST(MsgpackReadRecord, RecordFailuresAreReportedInReadingOrder) {
  // How a key was written decides the path. Text, integer and boolean keys give a segment, such as
  // "color: ", "1: " or "true: "; bin, nil, float, array and ext keys give none. A zero in the
  // signed form d0 00 is refused although position 0 exists, because field positions are taken
  // from unsigned forms alone.
  expect_outcomes<CensorStrokeConfig>({
      {"array one short", cat(arr(1), hex("ca 3f800000")),
       "invalid length 1, expected struct CensorStrokeConfig with 2 elements"},
      {"empty array", arr(0), "invalid length 0, expected struct CensorStrokeConfig with 2 elements"},
      {"surplus element, well formed", cat(arr(3), hex("01"), kWhite, hex("00")),
       "array had incorrect length, expected 2"},
      {"surplus element is never read", cat(arr(3), hex("01"), kWhite, hex("c1")),
       "array had incorrect length, expected 2"},
      {"failure before the shortness", cat(arr(1), str("x")), "[0]: wrong msgpack marker FixStr(1)"},
      {"duplicate before its value", cat(map(2), str("size"), hex("01"), str("size"), hex("c1")),
       "duplicate field `size`"},
      {"duplicate by position and name", cat(map(2), hex("00 01"), str("size"), hex("02")), "duplicate field `size`"},
      {"missing after all entries", cat(map(2), str("size"), hex("01"), str("x"), hex("c0")), "missing field `color`"},
      {"empty map", map(0), "missing field `size`"},
      {"value failure under its key", cat(map(2), str("color"), hex("05"), str("size"), hex("01")),
       "color: invalid type: integer `5`, expected a string"},
      {"value failure under a position key", cat(map(1), hex("01"), hex("05")),
       "1: invalid type: integer `5`, expected a string"},
      {"value under a bin key has no segment", cat(map(1), bin_text("size"), str("x")),
       "wrong msgpack marker FixStr(1)"},
      {"signed key, even 0", cat(map(1), hex("d0 00"), hex("01")),
       "0: invalid type: integer `0`, expected field identifier"},
      {"negative key", cat(map(1), hex("ff"), hex("01")), "-1: invalid type: integer `-1`, expected field identifier"},
      {"boolean key", cat(map(1), hex("c3"), hex("01")),
       "true: invalid type: boolean `true`, expected field identifier"},
      {"nil key", cat(map(1), hex("c0"), hex("01")), "invalid type: unit value, expected field identifier"},
      {"float key", cat(map(1), f64(1.5), hex("01")), "invalid type: floating point `1.5`, expected field identifier"},
      {"array key", cat(map(1), hex("90"), hex("01")), "invalid type: sequence, expected field identifier"},
      {"ext key", cat(map(1), hex("d4 00 00"), hex("01")), "invalid type: newtype struct, expected field identifier"},
      {"reserved key", cat(map(1), hex("c1")), "wrong msgpack marker Reserved"},
      {"input ends before a key", map(2), "IO error while reading marker: failed to fill whole buffer"},
      {"input ends inside a key", cat(map(1), hex("a4 73 69")), "IO error while reading data: unexpected end of file"},
      {"skipped value cut short", cat(map(1), hex("02"), hex("d9 05 61")),
       "2: IO error while reading data: unexpected end of file"},
      {"failure deep in a skipped value stays at its key", cat(map(1), str("x"), hex("91 92 01 c1")),
       "x: wrong msgpack marker Reserved"},
      {"nil", hex("c0"), "invalid type: unit value, expected struct CensorStrokeConfig"},
      {"true", hex("c3"), "invalid type: boolean `true`, expected struct CensorStrokeConfig"},
      {"ext", hex("d4 01 00"), "invalid type: newtype struct, expected struct CensorStrokeConfig"},
      {"text that is not UTF-8", hex("a1 ff"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"reserved byte", hex("c1"), "wrong msgpack marker Reserved"},
      {"empty bin", bin({}), "invalid length 0, expected struct CensorStrokeConfig with 2 elements"},
      {"bin: a byte cannot be a colour", bin({7, 7}), "[1]: invalid type: integer `7`, expected a string"},
      {"bin of one byte", bin({7}), "invalid length 1, expected struct CensorStrokeConfig with 2 elements"},
  });
}

// A bin stands for an array whose elements are its bytes, each offered to its field as an unsigned
// integer. Fields that cannot take an integer, such as an option, a record, a map, a list or a
// colour, fail with that byte's index.
TEST(MsgpackReadRecord, BinFormsOfferEachByteAsAnInteger) {
  // Five bytes for four fields: the trailing 9 is ignored. This differs from an array, where one
  // element too many is an error. The byte 0 for the overlap becomes 0.0F.
  const auto sectioning = decoded<ScanSectioningConfig>(bin({1, 3, 2, 0, 9}));
  EXPECT_EQ(sectioning, (ScanSectioningConfig{SectioningMode::Adaptive, 3, 2, 0.0F}));
  EXPECT_EQ(decoded<CensorAreaConfig>(bin({1, 10, 5, 2, 99})), (CensorAreaConfig{CensorAreaShape::Circle, 10, 5, 2}));
  expect_outcomes<ScanPerformanceConfig>({
      {"three bytes", bin({1, 2, 2}), "ok"},
      {"a code is checked", bin({1, 2, 3}), "[2]: invalid value: 3, expected one of: 0, 1, 2"},
      {"two bytes", bin({1, 2}), "invalid length 2, expected struct ScanPerformanceConfig with 3 elements"},
  });
  // The fields behind the options are integers, but the option itself refuses a plain byte, so 5
  // fails at index 0 before the lack of further bytes is noticed.
  expect_outcomes<PartialWindowCoords>(
      {{"an optional takes no bare byte", bin({5}), "[0]: invalid type: integer `5`, expected option"}});
  expect_outcomes<KeybindsConfig>(
      {{"a record takes no byte", bin({0}), "[0]: invalid type: integer `0`, expected struct Keybind"}});
  expect_outcomes<RandomCensorConfig>({
      {"mode checked first", bin({2}), "[0]: invalid value: 2, expected 0 or 1"},
      {"a map takes no byte", bin({0, 1}), "[1]: invalid type: integer `1`, expected a map"},
  });
  expect_outcomes<GradientColor>({
      {"a list takes no byte", bin({7}), "[0]: invalid type: integer `7`, expected a sequence"},
      {"one field is one element", arr(0), "invalid length 0, expected struct GradientColor with 1 element"},
  });
}

// An array must spell out each optional field, with nil for an unset one, since position is all
// that identifies it. In a map the key can simply be absent, and both ways give the same empty
// record.
TEST(MsgpackReadRecord, OptionalFieldsNeedTheirElementButNotTheirKey) {
  EXPECT_EQ(decoded<PartialWindowCoords>(hex("94 c0 c0 c0 c0")), PartialWindowCoords{});
  EXPECT_EQ(decoded<PartialWindowCoords>(map(0)), PartialWindowCoords{});
  // d1 f880 is a signed 16-bit number: 0xf880 is 63616, and less 65536 that gives -1920. The
  // others are 0, 0x0500 = 1280 and 0x02d0 = 720.
  EXPECT_EQ(decoded<PartialWindowCoords>(cat(arr(4), hex("d1 f880 00 cd 0500 cd 02d0"))),
            (PartialWindowCoords{-1920, 0, 1280U, 720U}));
  EXPECT_EQ(decoded<PartialWindowCoords>(cat(map(2), str("height"), hex("cd 02d0"), str("width"), hex("cd 0500"))),
            (PartialWindowCoords{std::nullopt, std::nullopt, 1280U, 720U}));
  // The last row shows that a key counts as seen even when its value was nil; checking whether the
  // optional holds a value would let the second x through.
  expect_outcomes<PartialWindowCoords>({
      {"three elements", hex("93 0a 14 1e"), "invalid length 3, expected struct PartialWindowCoords with 4 elements"},
      {"five elements", hex("95 c0 c0 c0 c0 c0"), "array had incorrect length, expected 4"},
      {"negative width", cat(map(1), str("width"), hex("ff")), "width: invalid value: integer `-1`, expected u32"},
      {"x past i32", cat(map(1), str("x"), hex("ce 80000000")), "x: invalid value: integer `2147483648`, expected i32"},
      {"fractional height", cat(map(1), str("height"), f64(1.5)),
       "height: invalid type: floating point `1.5`, expected u32"},
      {"nil counts as given", cat(map(2), str("x"), hex("c0"), str("x"), hex("01")), "duplicate field `x`"},
  });
}

TEST(MsgpackReadRecord, CodesAreReadAsBytesThenChecked) {
  // There are two steps with different messages. The number must first fit a u8, so 256 and -1
  // fail there; only then is it compared with the valid codes, where 2 fails. A value may use a
  // signed form, as the 64-bit 1 does, although a field key may not.
  expect_outcomes<ScanSectioningConfig>({
      {"two-valued", hex("94 02 00 00 00"), "[0]: invalid value: 2, expected 0 or 1"},
      {"past a byte", hex("94 cd 0100 00 00 00"), "[0]: invalid value: integer `256`, expected u8"},
      {"negative", hex("94 ff 00 00 00"), "[0]: invalid value: integer `-1`, expected u8"},
      {"float", cat(arr(4), f64(1.0), hex("00 00 00")), "[0]: invalid type: floating point `1.0`, expected u8"},
      {"int 64 form", hex("94 d3 0000000000000001 00 00 00"), "ok"},
  });
  expect_outcomes<CensorAreaConfig>(
      {{"five codes", hex("94 05 00 00 00"), "[0]: invalid value: 5, expected one of: 0, 1, 2, 3, 4"}});
}

TEST(MsgpackReadRecord, TypedKeyMapsCheckTheirKeys) {
  // The entries are 4: true, 12: false and 4: false. A repeated key in such a map is no error,
  // unlike a repeated record field; the later value replaces the earlier one, so kind 4 ends up
  // false.
  const auto kinds = decoded<ContentKinds>(hex("83 04 c3 0c c2 04 c2"));
  EXPECT_EQ(kinds, (ContentKinds{{ContentKind::FemaleBreast, false}, {ContentKind::FemaleFace, false}}));
  // Keys here are data read through the key type, not field identifiers. That is why the signed d0
  // 04 is accepted, while the text "4" (a1 34) is not turned into a number.
  expect_outcomes<ContentKinds>({
      {"kind past 25", hex("81 1a c3"),
       "26: invalid value: 26, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, "
       "20, 21, 22, 23, 24, 25"},
      {"negative key", hex("81 ff c3"), "-1: invalid value: integer `-1`, expected u8"},
      {"boolean key", hex("81 c3 c3"), "true: invalid type: boolean `true`, expected u8"},
      {"text key", hex("81 a1 34 c3"), "wrong msgpack marker FixStr(1)"},
      {"int 8 key", hex("81 d0 04 c3"), "ok"},
      {"value not a boolean", hex("81 04 01"), "4: invalid type: integer `1`, expected a boolean"},
      {"array", hex("92 04 0c"), "invalid type: sequence, expected a map"},
      {"bin", bin({}), "invalid type: byte array, expected a map"},
  });
  // 11 fits a u8 but is missing from the accepted list, which jumps from 9 to 12. 0x012c is 300
  // and fails the u8 step before that list is consulted.
  expect_outcomes<decltype(RandomCensorConfig::censor_weights)>({
      {"the random kind", hex("81 0b 01"), "11: invalid value: 11, expected one of: 1, 2, 3, 4, 5, 6, 7, 8, 9, 12"},
      {"past a byte", hex("81 cd 012c 01"), "300: invalid value: integer `300`, expected u8"},
  });
  // The largest id is that of a u32: 0x100000000 is 4294967296, one past it. A failure in the
  // model behind a valid id carries the id in its path, so the empty map under 0x0c is reported at
  // 12.
  expect_outcomes<AvailableMlModels>({
      {"empty", map(0), "ok"},
      {"negative id", hex("81 ff c0"), "-1: invalid value: integer `-1`, expected u32"},
      {"id past u32", hex("81 cf 0000000100000000 c0"),
       "4294967296: invalid value: integer `4294967296`, expected u32"},
      {"float id", cat(map(1), f64(1.0), hex("c0")), "invalid type: floating point `1.0`, expected u32"},
      {"text id", hex("81 a1 33 c0"), "wrong msgpack marker FixStr(1)"},
      {"failure inside a model names its id", hex("81 0c 80"), "12: missing field `name`"},
  });
  // The pairs are 0 to 13, 4 to 3 and 20 (0x14) to nil. The nil entry stays in the map with an
  // empty optional, so a kind mapped to nothing differs from a kind that is not listed.
  const auto mapping = decoded<OutputContentMapping>(hex("83 00 0d 04 03 14 c0"));
  EXPECT_EQ(mapping,
            (OutputContentMapping{
                {ContentKind::Tummy, 13U}, {ContentKind::FemaleBreast, 3U}, {ContentKind::Eye, std::nullopt}}));
}

TEST(MsgpackReadRecord, NameMapsTakeTextKeysAndKeepTheLaterEntry) {
  const auto paths = decoded<PackPaths>(cat(map(3), str("a"), str("/x"), bin_text("b"), str(""), str("a"), str("/y")));
  EXPECT_EQ(paths, (PackPaths{{"a", "/y"}, {"b", ""}}));
  // The row with an empty name has one path segment that is an empty text, hence the message that
  // begins with the separator. A bin name that is not UTF-8 fails as a key and adds no segment,
  // while bad path bytes fail under the name "a".
  expect_outcomes<PackPaths>({
      {"integer name", cat(map(1), hex("07"), str("/x")), "7: invalid type: integer `7`, expected a string"},
      {"path not a text", cat(map(1), str("name"), hex("05")), "name: invalid type: integer `5`, expected path string"},
      {"empty name keeps its separator", hex("81 a0 05"), ": invalid type: integer `5`, expected path string"},
      {"path bytes not UTF-8", cat(map(1), str("a"), bin({0xff})),
       "a: invalid value: byte array, expected path string"},
      {"name bytes not UTF-8", cat(map(1), bin({0xff}), str("/x")), "invalid value: byte array, expected a string"},
      {"array", arr(0), "invalid type: sequence, expected a map"},
  });
}

TEST(MsgpackReadRecord, ListsReadArraysAndBins) {
  // Three ways to say no stops: an empty array under the key, an empty array as the record's only
  // element (91 90), and an empty bin in the same place.
  EXPECT_EQ(decoded<GradientColor>(cat(map(1), str("stops"), arr(0))), GradientColor{});
  EXPECT_EQ(decoded<GradientColor>(hex("91 90")), GradientColor{});
  EXPECT_EQ(decoded<GradientColor>(cat(arr(1), bin({}))), GradientColor{});
  const auto caption_names = decoded<std::unordered_set<std::string>>(cat(arr(3), str("a"), str("b"), str("a")));
  EXPECT_EQ(caption_names, (std::unordered_set<std::string>{"a", "b"}));
  // Nil is not an empty list. An index follows its member name directly, as in stops[1]; in that
  // row the first stop is a complete pair, so the one-element second stop is reported.
  expect_outcomes<GradientColor>({
      {"surplus", hex("92 90 90"), "array had incorrect length, expected 1"},
      {"stops given a map", cat(map(1), str("stops"), map(0)), "stops: invalid type: map, expected a sequence"},
      {"stops given nil", cat(map(1), str("stops"), hex("c0")), "stops: invalid type: unit value, expected a sequence"},
      {"a stop given a byte", cat(map(1), str("stops"), bin({3})),
       "stops[0]: invalid type: integer `3`, expected struct GradientColorStop"},
      {"a bad stop names its index", cat(map(1), str("stops"), arr(2), arr(2), kWhite, hex("00"), arr(1), kWhite),
       "stops[1]: invalid length 1, expected struct GradientColorStop with 2 elements"},
  });
}

TEST(MsgpackReadRecord, PartialRecordsHaveNoMissingFields) {
  EXPECT_EQ(decoded<PartialCensorConfig>(map(0)), PartialCensorConfig{});
  // dc 0010 opens an array with a 16-bit length of 16, one nil for each field. The array form
  // still needs all of them, so fifteen nils fail below.
  EXPECT_EQ(decoded<PartialCensorConfig>(cat(hex("dc 0010"), MsgBytes(16, 0xc0))), PartialCensorConfig{});
  // An empty list is a given value: the optional is engaged and holds nothing, which differs from
  // the absent key above. The ASSERT guards the dereference after it.
  const auto selections = decoded<PartialCensorConfig>(cat(map(1), str("censorSelections"), arr(0)));
  ASSERT_TRUE(selections.censor_selections.has_value());
  EXPECT_TRUE(selections.censor_selections->empty());
  // Position 0 and the name censorSelections mark the same field, so one after the other is a
  // duplicate. Positions run from 0 to 15; 16 (0x10) and 300 (0x012c) are unknown and are skipped
  // with their values.
  expect_outcomes<PartialCensorConfig>({
      {"nil then again", cat(map(2), str("censorSelections"), hex("c0"), str("censorSelections"), arr(0)),
       "duplicate field `censorSelections`"},
      {"position then name", cat(map(2), hex("00"), arr(0), str("censorSelections"), arr(0)),
       "duplicate field `censorSelections`"},
      {"unknown positions are skipped", cat(map(2), hex("10"), hex("c0"), hex("cd 012c"), arr(0)), "ok"},
      {"fifteen elements", cat(arr(15), MsgBytes(15, 0xc0)),
       "invalid length 15, expected struct PartialCensorConfig with 16 elements"},
      {"bin", bin({7}), "[0]: invalid type: integer `7`, expected option"},
      {"a bad member under its position key", cat(map(1), hex("02"), str("x")),
       "2: invalid type: string \"x\", expected struct BarCensorConfig"},
  });
}

const MsgBytes kRed = str("#ff000080");
// The text has alpha last and from_argb takes it first: 0x80 at the end of #ff000080 is the 128
// here.
const SolidOrAutomaticColor kRedColor = Color::from_argb(128, 255, 0, 0);
const SolidOrAutomaticColor kHalfAutomatic = AutomaticColor{0.5F};

TEST(MsgpackReadRecord, TaggedColourTakesEveryForm) {
  using C = SolidOrAutomaticColor;
  EXPECT_EQ(decoded<C>(cat(map(2), str("tag"), str("solid"), str("content"), kRed)), kRedColor);
  // With content first its type is not yet known, so it has to be held until the tag arrives and
  // read then.
  EXPECT_EQ(decoded<C>(cat(map(2), str("content"), kRed, str("tag"), str("solid"))), kRedColor);
  EXPECT_EQ(decoded<C>(cat(arr(2), str("solid"), kRed)), kRedColor);
  EXPECT_EQ(decoded<C>(cat(map(3), hex("00"), str("solid"), str("x"), arr(0), hex("01"), kRed)), kRedColor);
  const MsgBytes half = cat(map(1), str("alpha"), f64(0.5));
  EXPECT_EQ(decoded<C>(cat(arr(2), str("automatic"), half)), kHalfAutomatic);
  EXPECT_EQ(decoded<C>(cat(arr(2), str("automatic"), arr(1), f64(0.5))), kHalfAutomatic);
  // The tag may be a variant index: 0 is solid and 1 is automatic, in the order the error texts
  // list them.
  EXPECT_EQ(decoded<C>(cat(arr(2), hex("01"), arr(1), f64(0.5))), kHalfAutomatic);
  EXPECT_EQ(decoded<C>(cat(map(2), str("tag"), map(1), str("automatic"), hex("c0"), str("content"), half)),
            kHalfAutomatic);
  EXPECT_EQ(decoded<C>(cat(map(2), str("content"), half, str("tag"), str("automatic"))), kHalfAutomatic);
  // A text that is no colour, such as "red", gives opaque black instead of an error.
  EXPECT_EQ(decoded<C>(cat(map(2), str("tag"), str("solid"), str("content"), str("red"))), C(kOpaqueBlack));
  // A bin content follows the record rule for bytes: 128 becomes 128.0F, with no limit to the
  // range 0 to 1, and the extra 7 is ignored.
  EXPECT_EQ(decoded<C>(cat(map(2), str("tag"), str("automatic"), str("content"), bin({128, 7}))),
            C(AutomaticColor{128.0F}));
}

TEST(MsgpackReadRecord, TaggedColourFailures) {
  using C = SolidOrAutomaticColor;
  // A repeated key is reported before its value is read, so the reserved byte after the second tag
  // goes unnoticed. A tag map is accepted only in the map form, not as element 0 of the array
  // form. Bad automatic content is located at content.alpha when the tag came first; when the
  // content came first, the error has neither that path nor the same wording.
  expect_outcomes<C>({
      {"a colour text alone", str("#ff0000"),
       "invalid type: string \"#ff0000\", expected adjacently tagged enum SolidOrAutomaticColor"},
      {"nil", hex("c0"), "invalid type: unit value, expected adjacently tagged enum SolidOrAutomaticColor"},
      {"empty map", map(0), "missing field `tag`"},
      {"tag only", cat(map(1), str("tag"), str("solid")), "missing field `content`"},
      {"content only", cat(map(1), str("content"), kWhite), "missing field `tag`"},
      {"tag twice, before its value", cat(map(3), str("tag"), str("solid"), str("tag"), hex("c1")),
       "duplicate field `tag`"},
      {"content twice, tag first",
       cat(map(3), str("tag"), str("solid"), str("content"), kWhite, str("content"), kWhite),
       "duplicate field `content`"},
      {"content twice, content first", cat(map(2), str("content"), kWhite, str("content"), kWhite),
       "duplicate field `content`"},
      {"unknown name", cat(map(2), str("tag"), str("Solid"), str("content"), kWhite),
       "tag: unknown variant `Solid`, expected `solid` or `automatic`"},
      {"index past the variants", cat(map(2), str("tag"), hex("02"), str("content"), kWhite),
       "tag: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"signed index", cat(map(2), str("tag"), hex("d0 00"), str("content"), kWhite),
       "tag: invalid type: integer `0`, expected variant identifier"},
      {"empty tag map", cat(map(2), str("tag"), map(0), str("content"), kWhite),
       "tag: array had incorrect length, expected 0"},
      {"tag map value not nil", cat(map(2), str("tag"), map(1), str("solid"), hex("05"), str("content"), kWhite),
       "tag.solid: wrong msgpack marker FixPos(5)"},
      {"signed key", cat(map(1), hex("ff"), kWhite),
       "-1: invalid type: integer `-1`, expected \"tag\", \"content\", or other ignored fields"},
      {"empty array", arr(0), "invalid length 0, expected adjacently tagged enum SolidOrAutomaticColor"},
      {"one element", cat(arr(1), str("solid")),
       "invalid length 1, expected adjacently tagged enum SolidOrAutomaticColor"},
      {"three elements", cat(arr(3), str("solid"), kWhite, hex("00")), "array had incorrect length, expected 2"},
      {"array takes no tag map", cat(arr(2), map(1), str("solid"), hex("c0"), kWhite),
       "[0]: invalid type: map, expected variant identifier"},
      {"empty bin", bin({}), "invalid length 0, expected adjacently tagged enum SolidOrAutomaticColor"},
      {"one byte", bin({0}), "invalid length 1, expected adjacently tagged enum SolidOrAutomaticColor"},
      {"bin index", bin({2, 0}), "[0]: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"bin solid", bin({0, 5}), "[1]: invalid type: integer `5`, expected a string"},
      {"bin automatic", bin({1, 5}), "[1]: invalid type: integer `5`, expected struct AutomaticColor"},
      {"automatic without alpha", cat(map(2), str("tag"), str("automatic"), str("content"), map(0)),
       "content: missing field `alpha`"},
      {"automatic empty array", cat(map(2), str("tag"), str("automatic"), str("content"), arr(0)),
       "content: invalid length 0, expected struct AutomaticColor with 1 element"},
      {"automatic surplus", cat(map(2), str("tag"), str("automatic"), str("content"), arr(2), f64(0.5), hex("01")),
       "content: array had incorrect length, expected 1"},
      {"bad alpha, tag first",
       cat(map(2), str("tag"), str("automatic"), str("content"), map(1), str("alpha"), str("x")),
       "content.alpha: wrong msgpack marker FixStr(1)"},
      // Content that came first is read by the buffered rules, at the colour's own path.
      {"bad alpha, content first",
       cat(map(2), str("content"), map(1), str("alpha"), str("x"), str("tag"), str("automatic")),
       "invalid type: string \"x\", expected f32"},
      {"buffered surplus", cat(map(2), str("content"), arr(2), f64(0.5), hex("01"), str("tag"), str("automatic")),
       "invalid length 2, expected 1 element in sequence"},
      {"buffered 16-bit key",
       cat(map(2), str("content"), map(1), hex("cd 0000"), f64(0.5), str("tag"), str("automatic")),
       "invalid type: integer `0`, expected field identifier"},
      {"buffering failure at the content key", cat(map(2), str("content"), hex("91 c1"), str("tag"), str("solid")),
       "content: wrong msgpack marker Reserved"},
  });
  // Inside a record the buffered failure carries the colour's path, not the content key's.
  expect_outcomes<SplatterCensorEffectColorPoolEntry>({
      {"content first",
       cat(map(2), str("weight"), hex("01"), str("color"),
           cat(map(2), str("content"), map(1), str("alpha"), str("x"), str("tag"), str("automatic"))),
       "color: invalid type: string \"x\", expected f32"},
  });
}

// The tag value of a fill read straight from the input, and of one inside buffered content (a content that
// came before its own tag): buffered, the map-form tag is a text or a one-entry map whose value is unit or an
// empty map, and an integer names a variant only in its 8- and 64-bit widths.
TEST(MsgpackReadRecord, FillTagValuesDirectAndBuffered) {
  // direct comes from outcome() and may begin with a path. buffered comes from from_content() and
  // is the bare message, so the two can differ even where the cause is the same.
  struct TagCase {
    const char* what;
    MsgBytes tag;
    std::string direct;    // tag first, straight from the input
    std::string buffered;  // the same map held as buffered content
  };
  const std::string ok = "ok";
  const std::string string_or_map = ", expected string or map";
  // Some rows differ in outcome, not just wording. An empty map as the entry's value counts as
  // unit when buffered but is a marker error when read directly. In the direct reading, a tag map
  // of the wrong size is reported with its own size: no entries give "expected 0" and two give
  // "expected 2". The 32-bit float 3f8ccccd is the one nearest 1.1, and its digits show it widened
  // to a double. A str that is not UTF-8 is treated as bytes when buffered, so it fails by type.
  const std::vector<TagCase> cases = {
      {"name", str("solid"), ok, ok},
      {"one-entry map, nil", cat(map(1), str("solid"), hex("c0")), ok, ok},
      {"one-entry map, index key", cat(map(1), hex("00"), hex("c0")), ok, ok},
      {"one-entry map, 64-bit index key", cat(map(1), hex("cf 0000000000000000"), hex("c0")), ok, ok},
      {"one-entry map, bytes key", cat(map(1), bin_text("solid"), hex("c0")), ok, ok},
      {"one-entry map, empty map", cat(map(1), str("solid"), map(0)), "tag.solid: wrong msgpack marker FixMap(0)", ok},
      {"fixint", hex("00"), ok, "invalid type: integer `0`" + string_or_map},
      {"uint 16", hex("cd 0000"), ok, "invalid type: integer `0`" + string_or_map},
      {"uint 64", hex("cf 0000000000000000"), ok, "invalid type: integer `0`" + string_or_map},
      {"signed", hex("d0 00"), "tag: invalid type: integer `0`, expected variant identifier",
       "invalid type: integer `0`" + string_or_map},
      {"bin", bin_text("solid"), ok, "invalid type: byte array" + string_or_map},
      {"str that is not UTF-8", hex("a2 fffe"),
       "tag: string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0",
       "invalid type: byte array" + string_or_map},
      {"float 32", hex("ca 3f8ccccd"),
       "tag: invalid type: floating point `1.100000023841858`, expected variant identifier",
       "invalid type: floating point `1.100000023841858`" + string_or_map},
      {"float 64", f64(1.5), "tag: invalid type: floating point `1.5`, expected variant identifier",
       "invalid type: floating point `1.5`" + string_or_map},
      {"nil", hex("c0"), "tag: invalid type: unit value, expected variant identifier",
       "invalid type: unit value" + string_or_map},
      {"array", cat(arr(1), str("solid")), "tag: invalid type: sequence, expected variant identifier",
       "invalid type: sequence" + string_or_map},
      {"empty map", map(0), "tag: array had incorrect length, expected 0",
       "invalid value: map, expected map with a single key"},
      {"two-entry map", cat(map(2), str("solid"), hex("c0"), str("automatic"), hex("c0")),
       "tag: array had incorrect length, expected 2", "invalid value: map, expected map with a single key"},
      {"one-entry map, integer value", cat(map(1), str("solid"), hex("05")),
       "tag.solid: wrong msgpack marker FixPos(5)", "invalid type: integer `5`, expected unit"},
      {"one-entry map, map value", cat(map(1), str("solid"), map(1), str("a"), hex("c0")),
       "tag.solid: wrong msgpack marker FixMap(1)", "invalid type: map, expected unit"},
      {"one-entry map, uint 16 key", cat(map(1), hex("cd 0000"), hex("c0")), ok,
       "invalid type: integer `0`, expected variant identifier"},
      {"one-entry map, uint 32 key", cat(map(1), hex("ce 00000000"), hex("c0")), ok,
       "invalid type: integer `0`, expected variant identifier"},
      {"one-entry map, index past the variants", cat(map(1), hex("02"), hex("c0")),
       "tag: invalid value: integer `2`, expected variant index 0 <= i < 2",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"one-entry map, float key", cat(map(1), f64(1.5), hex("c0")),
       "tag: invalid type: floating point `1.5`, expected variant identifier",
       "invalid type: floating point `1.5`, expected variant identifier"},
      {"one-entry map, unknown name", cat(map(1), str("Solid"), hex("c0")),
       "tag: unknown variant `Solid`, expected `solid` or `automatic`",
       "unknown variant `Solid`, expected `solid` or `automatic`"},
  };
  // Reads the bytes as a held value, the way content that preceded its tag is read, and gives the
  // message without a path.
  auto buffered = [](const MsgBytes& bytes) {
    auto result = from_content<SolidOrAutomaticColor>(BufferedValue{bytes, InputKind::Message});
    return result ? std::string("ok") : result.error().text();
  };
  // Each tag is read directly once and buffered twice, before and after the content; both buffered
  // results must be equal. kWhite suits the accepted rows because they all name the solid variant.
  for (const TagCase& c : cases) {
    const MsgBytes tag_first = cat(map(2), str("tag"), c.tag, str("content"), kWhite);
    const MsgBytes content_first = cat(map(2), str("content"), kWhite, str("tag"), c.tag);
    EXPECT_EQ(outcome<SolidOrAutomaticColor>(tag_first), c.direct) << c.what;
    EXPECT_EQ(buffered(tag_first), c.buffered) << c.what << ", tag first";
    EXPECT_EQ(buffered(content_first), c.buffered) << c.what << ", content first";
  }
  // The array form's identifier follows the same width rule when buffered.
  const MsgBytes uint16_index = cat(arr(2), hex("cd 0000"), kWhite);
  EXPECT_EQ(outcome<SolidOrAutomaticColor>(uint16_index), "ok");
  EXPECT_EQ(buffered(uint16_index), "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(buffered(cat(arr(2), hex("cf 0000000000000000"), kWhite)), "ok");
}

TEST(MsgpackReadRecord, NestingBudgetAllowsTenTwentyThreeOpenContainers) {
  // The record's own map is the first container; the skipped value holds the rest.
  auto stroke_with = [](std::size_t levels) {
    // The nested arrays sit under an unknown key, which shows that skipped values use up the
    // budget as well.
    return cat(map(3), str("x"), nested_arrays(levels), str("size"), hex("01"), str("color"), kWhite);
  };
  // One map and 1022 arrays make 1023 open containers, the most that is allowed. One array more
  // fails, and the path stops at x because nothing inside a skipped value adds to it.
  EXPECT_EQ(outcome<CensorStrokeConfig>(stroke_with(1022)), "ok");
  EXPECT_EQ(outcome<CensorStrokeConfig>(stroke_with(1023)), "x: depth limit exceeded");
  // A smaller budget: a flat record reads, a nested one does not.
  const MsgBytes keybind = hex("92 94 c2 c2 c2 c2 00");
  PathTracker tracker;
  // The keybind has two containers open at once, the outer array (92) and the modifiers (94). A
  // budget of 2 lets only the first open, so the budget must be one larger than the depth needed,
  // and 3 is enough.
  Reader shallow(keybind, InputKind::File, 2);
  const auto result = read_value<Keybind>(shallow, PathLink::root(), tracker);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "depth limit exceeded");
  // The container that failed to open is element 0 of the record, the modifiers.
  EXPECT_EQ(path_text(std::move(tracker).take_path()), "[0]");
  Reader enough(keybind, InputKind::File, 3);
  EXPECT_TRUE(read_value<Keybind>(enough, PathLink::root(), tracker).has_value());
}

TEST(MsgpackReadRecord, KeyCodesAreBareIntegers) {
  // The record holds the key code in a struct of its own, but the input has the plain integer:
  // 0x0000e048 is 57416.
  EXPECT_EQ(decoded<Keybind>(hex("92 94 c2 c3 c2 c2 ce 0000e048")), (Keybind{{false, true, false, false}, {57416}}));
  // An array of one integer (91 1e) is refused as a key code. In [0][0] the first index is the
  // modifiers and the second its first flag, where the text "true" does not pass for a boolean.
  expect_outcomes<Keybind>({
      {"key code past i32", hex("92 94 c2 c2 c2 c2 ce 80000000"),
       "[1]: invalid value: integer `2147483648`, expected i32"},
      {"key code as an array", hex("92 94 c2 c2 c2 c2 91 1e"), "[1]: wrong msgpack marker FixArray(1)"},
      {"flag as text", hex("92 94 a4 74727565 c2 c2 c2 00"), "[0][0]: wrong msgpack marker FixStr(4)"},
  });
}

}  // namespace
}  // namespace tessaly::codec::msgpack
