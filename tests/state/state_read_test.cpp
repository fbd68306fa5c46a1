// The state file reader: what the writer saves reads back equal in both forms, and every failure of the
// state record names the path of the value at which it arose.
#include "state/state_reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/msgpack_read_support.hpp"
#include "state/state_read_support.hpp"

namespace tessaly::state {
namespace {

using codec::msgpack::RecordForm;
using config::PersistentState;
using testing::arr;
using testing::bin;
using testing::cat;
using testing::encode;
using testing::hex;
using testing::map;
using testing::MsgBytes;
using testing::replace_once;
using testing::str;

// Success and failure become one string, so a table of cases can compare both in the same way.
std::string outcome(std::span<const std::uint8_t> bytes) {
  const auto state = decode_persistent_state(bytes);
  return state ? std::string("ok") : state.error().text();
}

// For tests that need the state itself: a failed decode throws with its full text, which
// GoogleTest reports as the test's failure.
PersistentState decoded(std::span<const std::uint8_t> bytes) {
  auto state = decode_persistent_state(bytes);
  if (!state) throw std::runtime_error(state.error().text());
  return std::move(*state);
}

TEST(StateRead, WrittenStatesReadBackEqualInBothForms) {
  for (const PersistentState& state : {testing::default_state(), testing::full_state()}) {
    EXPECT_EQ(decoded(encode(state, RecordForm::Array)), state);
    EXPECT_EQ(decoded(encode(state, RecordForm::Map)), state);
    // In map form members are found by key, so the order in the file must not matter.
    EXPECT_EQ(decoded(testing::encode_reversed_map(state)), state);
  }
  // The full state really holds what the default one lacks.
  const PersistentState full = testing::full_state();
  // Guards the comparisons above: if full_state() lost its optional members, they would still pass
  // but prove less.
  EXPECT_TRUE(full.main_window_coords.width.has_value());
  ASSERT_TRUE(full.censor_config.censor_selections.back().splatter_censor_config.has_value());
  EXPECT_TRUE(full.censor_config.censor_selections.back().splatter_censor_config->caption.has_value());
}

TEST(StateRead, TrailingBytesAreIgnored) {
  MsgBytes bytes = encode(testing::default_state(), RecordForm::Array);
  // The decoder stops after the state and does not look at what follows, not even at a byte
  // MessagePack never assigns. Warning about such bytes happens in the load tests'
  // load_persistent_state_from.
  bytes.insert(bytes.end(), {0xc1, 0xc1});
  EXPECT_EQ(outcome(bytes), "ok");
}

TEST(StateRead, OtherKeysAreSkippedWhateverTheyHold) {
  const PersistentState state = testing::default_state();
  MsgBytes bytes = encode(state, RecordForm::Map);
  // The marker goes from 0x87 to 0x89, that is from seven entries to nine; without this the bytes
  // appended below would be trailing bytes and nothing would be skipped.
  bytes[0] = 0x89;  // two entries more
  // The key is the integer 7, one past the last member index 6, and its value is an array holding
  // a map. Skipping must walk through the nesting to find where the next key starts.
  bytes.insert(bytes.end(), {0x07, 0x91, 0x81, 0xa1, 'k', 0xc0});
  const MsgBytes comment = cat(str("comment"), str("kept for later"));
  bytes.insert(bytes.end(), comment.begin(), comment.end());
  EXPECT_EQ(decoded(bytes), state);
}

TEST(StateRead, StateRecordFailures) {
  const PersistentState state = testing::default_state();
  const MsgBytes array = encode(state, RecordForm::Array);
  const MsgBytes as_map = encode(state, RecordForm::Map);
  // Members as written, to build altered states from.
  MsgBytes eight = array;
  // 0x98 announces eight elements and the appended nil supplies the eighth, so the failure is
  // about the count and not about missing data.
  eight[0] = 0x98;
  eight.push_back(0xc0);
  MsgBytes twice = as_map;
  // 0x88 announces eight entries, and the eighth repeats the version with the same value. A
  // repeated key is refused even when both values agree.
  twice[0] = 0x88;
  const MsgBytes version = cat(str("version"), str("1.4.1"));
  twice.insert(twice.end(), version.begin(), version.end());
  MsgBytes without_coords = as_map;
  replace_once(without_coords,
               cat(str("mainWindowCoords"), hex("84 a1 78 c0 a1 79 c0 a5 7769647468 c0 a6 686569676874 c0")), {});
  // The marker must follow the removal: with six entries the reader reaches the end of the map and
  // reports the missing field, instead of running out of bytes while looking for a seventh.
  without_coords[0] = 0x86;
  MsgBytes empty_coords = as_map;
  // Here the member stays and only its content goes. Absent coordinates inside the record are
  // accepted, whereas an absent record is not.
  replace_once(empty_coords, hex("84 a1 78 c0 a1 79 c0 a5 7769647468 c0 a6 686569676874 c0"), map(0));
  MsgBytes version_number = array;
  replace_once(version_number, str("1.4.1"), hex("01"));
  MsgBytes version_number_map = as_map;
  replace_once(version_number_map, str("1.4.1"), hex("01"));
  MsgBytes version_empty = array;
  replace_once(version_empty, str("1.4.1"), str(""));

  // Failures of the record itself carry no path; failures inside a member start with its index in
  // array form and its key in map form. A bin value is read as a sequence of its bytes, so bin 9,
  // 1, 2 fails at [0] on the integer 9, and an empty bin fails like an empty array. The signed-key
  // case uses 0xd0, the marker of a signed integer: the key 6 written that way is refused, though
  // an unsigned integer key is accepted.
  const std::vector<std::pair<const char*, std::pair<MsgBytes, std::string>>> cases = {
      {"empty file", {{}, "IO error while reading marker: failed to fill whole buffer"}},
      {"nil", {hex("c0"), "invalid type: unit value, expected struct PersistentState"}},
      {"text", {str("1.4.1"), "invalid type: string \"1.4.1\", expected struct PersistentState"}},
      {"empty array", {arr(0), "invalid length 0, expected struct PersistentState with 7 elements"}},
      {"empty map", {map(0), "missing field `censorConfig`"}},
      {"eight elements", {eight, "array had incorrect length, expected 7"}},
      {"version twice", {twice, "duplicate field `version`"}},
      {"no window coordinates", {without_coords, "missing field `mainWindowCoords`"}},
      {"empty window coordinates", {empty_coords, "ok"}},
      {"empty version", {version_empty, "ok"}},
      {"version as a number", {version_number, "[6]: invalid type: integer `1`, expected a string"}},
      {"version as a number, map form", {version_number_map, "version: invalid type: integer `1`, expected a string"}},
      {"bin", {bin({9, 1, 2}), "[0]: invalid type: integer `9`, expected struct CensorConfig"}},
      {"empty bin", {bin({}), "invalid length 0, expected struct PersistentState with 7 elements"}},
      {"signed key",
       {cat(map(1), hex("d0 06"), str("1.4.1")), "6: invalid type: integer `6`, expected field identifier"}},
      {"float key",
       {cat(map(1), hex("ca 00000000"), str("1.4.1")),
        "invalid type: floating point `0.0`, expected field identifier"}},
  };
  for (const auto& [what, c] : cases) EXPECT_EQ(outcome(c.first), c.second) << what;
}

TEST(StateRead, FailuresDeepInsideNameTheirPathInEitherForm) {
  PersistentState state = testing::default_state();
  state.censor_config.censor_selections.resize(3);
  state.censor_config.censor_selections[2].name = "third name";
  // The cast makes a value that the reader does not know. The writer puts it out as a plain
  // number, so the failure arises on reading.
  state.scan_config.sectioning.mode = static_cast<config::SectioningMode>(3);
  struct Expected {
    RecordForm form;
    std::string name_path;
    std::string mode_path;
  };
  // The array path counts positions: [0][0][2][2] is the censor configuration, its selections, the
  // third selection and that record's third member, the name. The map path names the same place by
  // keys, with a position only for the list element.
  for (const auto& e :
       {Expected{RecordForm::Array, "[0][0][2][2]", "[1][3][0]"},
        Expected{RecordForm::Map, "censorConfig.censorSelections[2].name", "scanConfig.sectioning.mode"}}) {
    MsgBytes bytes = encode(state, e.form);
    EXPECT_EQ(outcome(bytes), e.mode_path + ": invalid value: 3, expected 0 or 1");
    // An earlier failure wins: the name comes before the scan configuration.
    replace_once(bytes, str("third name"), hex("05"));
    EXPECT_EQ(outcome(bytes), e.name_path + ": invalid type: integer `5`, expected a string");
  }
}

TEST(StateRead, AModelIsNamedByItsId) {
  PersistentState state = testing::default_state();
  // Copied before the map is replaced below. It needs the defaults to contain at least one model.
  config::MlModel model = state.scan_config.available_ml_models.begin()->second;
  model.name = "twelfth";
  // The only entry has id 12 at position 0, so a path that counted positions could not match the
  // expected text by chance.
  state.scan_config.available_ml_models = {{12, model}};
  MsgBytes bytes = encode(state, RecordForm::Map);
  replace_once(bytes, str("twelfth"), hex("c0"));
  EXPECT_EQ(outcome(bytes), "scanConfig.availableMlModels.12.name: invalid type: unit value, expected a string");
}

TEST(StateRead, AFileCutInsideATextSaysSo) {
  const MsgBytes bytes = encode(testing::default_state(), RecordForm::Map);
  const MsgBytes font_folder = {'a', 's', 's', 'e', 't', 's', '/', 'f', 'o', 'n', 't', 's'};
  const auto at = std::search(bytes.begin(), bytes.end(), font_folder.begin(), font_folder.end());
  ASSERT_NE(at, bytes.end());
  // Keeps three of the folder's twelve characters. The text's marker is intact but announces more
  // than is left, so the error speaks of reading data and not of reading a marker.
  const std::string text = outcome(MsgBytes(bytes.begin(), at + 3));
  // Only the start is compared because the rest of the path depends on which font entry the
  // encoder writes first.
  EXPECT_TRUE(text.starts_with("censorConfig.fontPaths.")) << text;
  EXPECT_TRUE(text.ends_with(": IO error while reading data: unexpected end of file")) << text;
}

TEST(StateRead, NonFiniteFloatsAreRefused) {
  PersistentState state = testing::default_state();
  // The state encodes without complaint, so the reader is the one that must refuse infinity. The
  // path [1][2] is the third member of the scan configuration.
  state.scan_config.rate_limit = std::numeric_limits<float>::infinity();
  EXPECT_EQ(outcome(encode(state, RecordForm::Array)),
            "[1][2]: invalid value: floating point `inf`, expected a finite f32");
}

TEST(StateRead, FailureBecomesTheCentralError) {
  // 0x97 announces seven elements and nothing follows. The count is right, so the failure moves to
  // the first element and gets the path [0].
  const auto state = decode_persistent_state(hex("97"));
  ASSERT_FALSE(state.has_value());
  const Error error = state.error().to_error();
  EXPECT_EQ(error.kind(), Error::Kind::MessagePackDecodeAtPath);
  // The chain puts the general text first and the cause, with its path, behind it. The load tests
  // see the same two parts separately, as the log message and its "cause" field.
  EXPECT_EQ(error_chain_text(error),
            "RMP decode at path error: [0]: IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace tessaly::state
