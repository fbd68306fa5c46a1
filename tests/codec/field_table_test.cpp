// Every record's field table and both writers agree: map-form keys and JSON member names are the table's
// wire keys in table order, and the array form has one element per field.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/json/record_writer.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "codec/msgpack_tree.hpp"

namespace tessaly::codec {
namespace {

using namespace tessaly::config;
using testing::MsgpackNode;

// An empty tag that carries record types as a parameter pack: passing one by value lets the
// check_*_all functions deduce the pack, and no record is built for it.
template <class... Ts>
struct TypeList {};

// Records with a JSON form (no byte strings).
using JsonRecords =
    TypeList<AutomaticColor, GradientColorStop, GradientColor, CensorAreaConfig, CensorSimpleAreaConfig,
             CensorAreaJoiningConfig, CensorSimpleAreaJoiningConfig, CensorStrokeConfig, CensorShadowConfig,
             CensorWallOfTextConfig, CensorCaptionConfig, BarCensorEffectConfig, PixelCensorEffectConfig,
             BlurCensorEffectConfig, NoiseCensorEffectConfig, TriangleCensorEffectConfig, BoxCensorEffectConfig,
             GlitchCensorEffectConfig, StickerCensorEffectConfig, SobelCensorEffectConfig,
             SplatterCensorEffectColorPoolEntry, SplatterCensorEffectConfig, BarCensorConfig, PixelCensorConfig,
             BlurCensorConfig, NoiseCensorConfig, TriangleCensorConfig, SobelCensorConfig, BoxCensorConfig,
             StickerCensorConfig, SplatterCensorConfig, GlitchCensorConfig, RandomCensorConfig, CensorSelection,
             CensorSelectionSave, CensorConfig, PartialCensorConfig, ScanSectioningConfig, ScanObjectFilteringConfig,
             ScanObjectTrackingConfig, ScanPerformanceConfig, MlModel, ScanConfig, PartialScanSectioningConfig,
             PartialScanObjectFilteringConfig, PartialScanObjectTrackingConfig, PartialScanPerformanceConfig,
             PartialScanConfig, KeybindModifiers, Keybind, KeybindsConfig, DebugConfig, InstancesConfig,
             PartialWindowCoords, PersistentState, PartialPersistentState, DefaultConfigs, ParsableFontStyle,
             ParsableTypefaceDetails, CaptionTag, CaptionEntry, CaptionPack>;
// Records of the pack files that hold byte strings; MessagePack only.
using BinaryRecords = TypeList<Font, Sticker, StickerPack>;

// Copies the table's keys into owned strings, so that they compare directly with the key lists
// taken from decoded output.
template <class R>
std::vector<std::string> table_keys() {
  const auto keys = field_keys<R>();
  return {keys.begin(), keys.end()};
}

// Writes one record in the given form and hands back its bytes. The write is checked with EXPECT
// because gtest's ASSERT macros return without a value, which a function with a result cannot do.
template <class R>
std::vector<std::uint8_t> encoded(const R& record, msgpack::RecordForm form) {
  msgpack::Writer writer(form);
  EXPECT_TRUE(msgpack::write_record(writer, record).has_value());
  // take_bytes is called on an rvalue, so this must stay the writer's last use.
  return std::move(writer).take_bytes();
}

// The checks take what was written; only the writing depends on the record's type, so that the checks are
// compiled once rather than once per record.
void check_msgpack_forms(const std::string& name, const std::vector<std::string>& keys,
                         const std::vector<std::uint8_t>& map_bytes, const std::vector<std::uint8_t>& array_bytes) {
  // Without a map there are no keys to compare, hence ASSERT on the kind first. It leaves this
  // function only; the remaining records are still checked.
  const MsgpackNode map_form = testing::decode_msgpack(map_bytes);
  ASSERT_EQ(map_form.kind, MsgpackNode::Kind::Map) << name;
  EXPECT_EQ(map_form.keys(), keys) << name;

  const MsgpackNode array_form = testing::decode_msgpack(array_bytes);
  ASSERT_EQ(array_form.kind, MsgpackNode::Kind::Array) << name;
  // The array form carries no keys, so its element count is what can be held against the table.
  EXPECT_EQ(array_form.items.size(), keys.size()) << name;
}

void check_json_members(const std::string& name, const std::string& out, const std::vector<std::string>& expected) {
  // ordered_json keeps the members as they were written; plain nlohmann::json sorts them by key
  // and would hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(out);
  std::vector<std::string> members;
  for (const auto& item : parsed.items()) members.push_back(item.key());
  EXPECT_EQ(members, expected) << name;
}

template <class R>
void check_msgpack(const std::string& name) {
  // A value-initialised record. The full key list is expected for partial records too: in
  // MessagePack an absent member still takes its key or its array slot, unlike in JSON.
  const R record{};
  check_msgpack_forms(name, table_keys<R>(), encoded(record, msgpack::RecordForm::Map),
                      encoded(record, msgpack::RecordForm::Array));
}

template <class R>
void check_json(const std::string& name) {
  std::string out;
  ASSERT_TRUE(json::write_record(out, R{}).has_value()) << name;
  // A partial record leaves absent members out; a default-built one holds none.
  check_json_members(name, out, is_partial_record<R>() ? std::vector<std::string>{} : table_keys<R>());
}

// The fold runs the checks from left to right, and a failed record does not stop those after it.
template <class... Rs>
void check_msgpack_all(TypeList<Rs...>) {
  (check_msgpack<Rs>(std::string(RecordTable<Rs>::kName)), ...);
}

template <class... Rs>
void check_json_all(TypeList<Rs...>) {
  (check_json<Rs>(std::string(RecordTable<Rs>::kName)), ...);
}

TEST(FieldTables, WritersUseTheTableKeysInOrder) {
  check_msgpack_all(JsonRecords{});
  check_msgpack_all(BinaryRecords{});
  check_json_all(JsonRecords{});
}

TEST(FieldTables, KindsAndOptionalityComeFromTheMemberTypes) {
  // The index is the field's place in the table, so moving a member of CensorSelection shifts
  // these expectations. Places 0 to 4 are id, joined flag, name, censor kind and content kinds; 5
  // is the mode, and 6 is the first of the optional per-kind configurations.
  constexpr auto kinds = field_kinds<CensorSelection>();
  EXPECT_EQ(kinds[0], FieldKind::U32);
  EXPECT_EQ(kinds[1], FieldKind::Bool);
  EXPECT_EQ(kinds[2], FieldKind::Text);
  EXPECT_EQ(kinds[3], FieldKind::Code);
  EXPECT_EQ(kinds[4], FieldKind::Map);
  EXPECT_EQ(kinds[6], FieldKind::Optional);
  // Place 7 of the wall of text is its colour, which is solid or automatic and therefore written
  // with a tag.
  EXPECT_EQ(field_kinds<CensorWallOfTextConfig>()[7], FieldKind::Tagged);
  EXPECT_EQ(field_kinds<Keybind>()[1], FieldKind::Newtype);
  EXPECT_EQ(field_kinds<CensorCaptionConfig>()[0], FieldKind::Set);
  EXPECT_EQ(field_kinds<Font>()[0], FieldKind::Bytes);
  EXPECT_EQ(field_kinds<MlModel>()[1], FieldKind::Optional);
  EXPECT_EQ(field_kinds<CensorConfig>()[15], FieldKind::Map);

  EXPECT_TRUE(is_partial_record<PartialScanConfig>());
  EXPECT_FALSE(is_partial_record<PartialWindowCoords>());  // written whole, absent members as null
  // These texts end the reader's "expected ..." messages, so a change here also changes the error
  // rows of the JSON reader tests.
  EXPECT_EQ(record_type_text<PersistentState>(), "struct PersistentState");
  EXPECT_EQ(record_length_text<InstancesConfig>(), "struct InstancesConfig with 2 elements");
  EXPECT_EQ(record_length_text<Font>(), "struct Font with 2 elements");
  EXPECT_EQ(RecordTable<PixelCensorConfig>::kName, "PixelCensorConfig");
  // Adding a field to DefaultConfigs, or taking one away, means changing this count.
  EXPECT_EQ(kFieldCount<DefaultConfigs>, 35U);
}

}  // namespace
}  // namespace tessaly::codec
