/*
 * Covers the tables that tie models to ids and content kinds to output indices, and the resolving
 * of model paths. A kind mapped to no index is still an entry of the mapping, which is not the
 * same as a missing kind, so the tests check size and value separately. Both insert helpers
 * overwrite an earlier entry.
 */
#include "config/scan_records.hpp"

#include <gtest/gtest.h>

#include "core/folders.hpp"

namespace tessaly::config {
namespace {

// Built from the enum's own code list, so a newly listed kind also enters the sequential tests and
// changes their expected size of 26.
std::unordered_set<ContentKind> all_content_kinds() {
  std::unordered_set<ContentKind> all;
  for (std::uint8_t code : EnumCodes<ContentKind>::codes()) all.insert(static_cast<ContentKind>(code));
  return all;
}

TEST(InsertMlModel, ReplacesAndGivesBackTheEarlierModel) {
  AvailableMlModels models;
  MlModel first;
  first.name = "first";
  MlModel second;
  second.name = "second";

  EXPECT_FALSE(insert_ml_model(models, 7, first).has_value());
  const auto replaced = insert_ml_model(models, 7, second);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->name, "first");
  ASSERT_EQ(models.size(), 1U);
  EXPECT_EQ(models.at(7).name, "second");
}

TEST(InsertOutputContentMapping, NoneReplacesAnIndexAndKeepsTheKind) {
  OutputContentMapping mapping;
  insert_output_content_mapping(mapping, ContentKind::Foot, 3U);
  insert_output_content_mapping(mapping, ContentKind::Foot, std::nullopt);
  ASSERT_EQ(mapping.size(), 1U);
  ASSERT_TRUE(mapping.contains(ContentKind::Foot));
  EXPECT_FALSE(mapping.at(ContentKind::Foot).has_value());
}

TEST(OutputContentMappingFromList, LaterPairForAKindWins) {
  const auto mapping = output_content_mapping_from_list(
      {{ContentKind::Tummy, 1U}, {ContentKind::Eye, std::nullopt}, {ContentKind::Tummy, 9U}});
  EXPECT_EQ(mapping.size(), 2U);
  EXPECT_EQ(mapping.at(ContentKind::Tummy), 9U);
  EXPECT_EQ(mapping.at(ContentKind::Eye), std::nullopt);
}

TEST(SequentialOutputContentMapping, SkipsExcludedKinds) {
  const auto identity = sequential_output_content_mapping(all_content_kinds(), {});
  ASSERT_EQ(identity.size(), 26U);
  // With nothing excluded, the running index and the kind's code are the same number.
  for (const auto& [kind, index] : identity) EXPECT_EQ(index, enum_code(kind));

  const auto mapping =
      sequential_output_content_mapping(all_content_kinds(), {ContentKind::ArmpitCovered, ContentKind::AnusCovered});
  // Excluded kinds stay in the mapping without an index and use up no number: Foot has 15,
  // ArmpitCovered none, Armpit 16, AnusCovered none, Anus 17. That leaves 24 indices, 0 to 23.
  ASSERT_EQ(mapping.size(), 26U);
  EXPECT_EQ(mapping.at(ContentKind::Tummy), 0U);
  EXPECT_EQ(mapping.at(ContentKind::Foot), 15U);
  EXPECT_EQ(mapping.at(ContentKind::ArmpitCovered), std::nullopt);
  EXPECT_EQ(mapping.at(ContentKind::Armpit), 16U);
  EXPECT_EQ(mapping.at(ContentKind::AnusCovered), std::nullopt);
  EXPECT_EQ(mapping.at(ContentKind::Anus), 17U);
  EXPECT_EQ(mapping.at(ContentKind::Hand), 23U);
}

TEST(ResolveMlModelPath, RelativePathsLieBesideTheExecutable) {
  const auto exe_dir = core::executable_dir();
  ASSERT_TRUE(exe_dir.has_value());
  // The relative path is joined to the executable's folder, not the working directory; the
  // absolute one comes back unchanged.
  EXPECT_EQ(resolve_ml_model_path("assets/ml_models/m.onnx").value(), *exe_dir / "assets/ml_models/m.onnx");
  EXPECT_EQ(resolve_ml_model_path("/data/m.onnx").value(), std::filesystem::path("/data/m.onnx"));
}

}  // namespace
}  // namespace tessaly::config
