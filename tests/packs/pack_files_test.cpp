/*
 * Exercises pack name validation, the maps from pack name to file path, and the writing and
 * deleting of pack files. The map tests work in memory, while the fixture tests call
 * write_pack_files under a temporary data directory and then look at both the update it returns
 * and the files on disk. One test passes the returned update on to apply_pack_paths_update, the
 * step that brings a path map in line with the folder. Expected file contents come from the
 * msgpack record writers, so the helpers here must build an equal record on each call.
 */
#include "packs/pack_files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../support/file_size_limit.hpp"
#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "codec/msgpack/record_writer.hpp"

namespace tessaly::packs {
namespace {

namespace fs = std::filesystem;
using config::CaptionPack;
using config::Font;
using config::PackPaths;
using config::StickerPack;
using tessaly::testing::read_bytes;

// Truncates a file that already exists. Binary mode keeps the bytes as given, which the later
// read_bytes comparisons rely on.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Only the pack name varies; the single sticker is fixed, so two calls with the same name
// serialize to the same bytes.
StickerPack sticker_pack(std::string name) {
  StickerPack pack;
  pack.name = std::move(name);
  config::Sticker sticker;
  sticker.name = "a";
  sticker.img = {std::byte{1}, std::byte{2}};
  sticker.width = 1;
  sticker.height = 1;
  sticker.scale = 1.0F;
  sticker.chance = 1.0F;
  sticker.classes = {4};
  pack.stickers.push_back(std::move(sticker));
  return pack;
}

Font font(std::string family) {
  Font f;
  f.data = {std::byte{0}, std::byte{1}, std::byte{2}};
  f.details.family_name = std::move(family);
  f.details.style = {400, 5, 0};
  return f;
}

// SetUp only computes data_dir_ and does not create it, so a test can tell from its existence
// whether write_pack_files got as far as making folders.
class PackFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { data_dir_ = root_ / "config" / "Tessaly"; }
  tessaly::testing::TempDir dir_{"tessaly-packs"};
  // Initialized from dir_, so it has to stay declared after it.
  fs::path root_ = dir_.path();
  fs::path data_dir_;
};

TEST(PackNames, RefusesNamesThatAreNoPlainFileName) {
  // The explicit length keeps the embedded NUL. Built from the literal alone, the string would end
  // at "a", which is a valid name.
  const std::string with_nul("a\0b", 3);
  for (const std::string_view name :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("/etc"), std::string_view("..\\x"), std::string_view(with_nul)}) {
    const auto result = validate_pack_name(name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind(), Error::Kind::Custom);
  }
  // The NUL appears as the four characters \x00 in the message, so the text is not cut short where
  // it is printed.
  EXPECT_EQ(error_chain_text(validate_pack_name(with_nul).error()),
            "Custom error: invalid pack name \"a\\x00b\": it contains NUL");
  // Dots are refused only when they make up the whole name "." or ".."; "..a", "a.." and ".hidden"
  // are ordinary file names.
  for (const std::string_view name : {"Cats", "..a", "a..", ".hidden", "a b", "Ünïcode", "a.bin"})
    EXPECT_TRUE(validate_pack_name(name).has_value()) << name;
}

TEST(PackPathsMap, InsertReplacesAndGivesTheOldPath) {
  PackPaths paths;
  EXPECT_EQ(insert_pack_path(paths, "a", "/x/a.bin"), std::nullopt);
  EXPECT_EQ(insert_pack_path(paths, "a", "/y/a.bin"), fs::path("/x/a.bin"));
  EXPECT_EQ(paths, (PackPaths{{"a", "/y/a.bin"}}));
}

// "both" is added and removed in one update and ends up absent, which proves the order. "moved"
// takes its new path, and removing "absent" does nothing.
TEST(PackPathsMap, AddsBeforeRemoving) {
  PackPaths paths{{"old", "/p/old.bin"}, {"keep", "/p/keep.bin"}, {"moved", "/elsewhere/moved.bin"}};
  PackPathsUpdate update;
  update.added = {{"new", "/p/new.bin"}, {"moved", "/p/moved.bin"}, {"both", "/p/both.bin"}};
  update.removed = {"old", "absent", "both"};
  apply_pack_paths_update(std::move(update), paths);
  EXPECT_EQ(paths, (PackPaths{{"keep", "/p/keep.bin"}, {"new", "/p/new.bin"}, {"moved", "/p/moved.bin"}}));
}

TEST(PackPathsMap, KindsAndPartialConfig) {
  config::CensorConfig config;
  // The assignment goes through the returned reference, so the entry must show up in the config
  // itself and not in a copy.
  pack_paths_of(config, PackKind::CaptionPacks)["c"] = "/c.bin";
  EXPECT_EQ(config.caption_pack_paths.size(), 1U);
  EXPECT_EQ(pack_folder_name(PackKind::StickerPacks), "sticker_packs");
  EXPECT_EQ(pack_folder_name(PackKind::CaptionPacks), "caption_packs");
  EXPECT_EQ(pack_folder_name(PackKind::Fonts), "fonts");
  const auto partial = partial_config_with_pack_paths(PackKind::Fonts, {{"f", "/f.bin"}});
  config::PartialCensorConfig expected;
  expected.font_paths = PackPaths{{"f", "/f.bin"}};
  EXPECT_EQ(partial, expected);
}

// The suffix is appended, never swapped for an existing extension: "a.bin" becomes "a.bin.bin".
// Otherwise names that differ only after the last dot would share one file.
TEST(PackPathsMap, FilePathIsTheNameWithBinJoinedAsIs) {
  EXPECT_EQ(pack_file_path("/data/Tessaly/fonts", "Noto Sans"), fs::path("/data/Tessaly/fonts/Noto Sans.bin"));
  EXPECT_EQ(pack_file_path("/data/Tessaly/fonts", "a.bin"), fs::path("/data/Tessaly/fonts/a.bin.bin"));
}

// The map key decides the file name, while the record keeps its own name: Cats.bin holds a pack
// called "Not the key".
TEST_F(PackFilesTest, WritesEachAddedRecordInMapFormUnderItsKey) {
  config::HashMapUpdate<StickerPack> update;
  update.added.emplace("Cats", sticker_pack("Not the key"));
  update.added.emplace("Dogs", sticker_pack("Dogs"));
  const auto result = write_pack_files(data_dir_, update);
  ASSERT_TRUE(result.has_value()) << error_chain_text(result.error());

  const fs::path folder = data_dir_ / "sticker_packs";
  EXPECT_EQ(result->added, (PackPaths{{"Cats", folder / "Cats.bin"}, {"Dogs", folder / "Dogs.bin"}}));
  EXPECT_TRUE(result->removed.empty());
  EXPECT_EQ(read_bytes(folder / "Cats.bin"), *codec::msgpack::write_sticker_pack_msgpack(sticker_pack("Not the key")));
  EXPECT_EQ(read_bytes(folder / "Dogs.bin"), *codec::msgpack::write_sticker_pack_msgpack(sticker_pack("Dogs")));
  // Nothing but the packs is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

// The folder is made even when there is nothing to put in it, and the empty update counts as
// success.
TEST_F(PackFilesTest, EmptyUpdateStillCreatesTheFolder) {
  const auto result = write_pack_files(data_dir_, config::HashMapUpdate<CaptionPack>{});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(fs::is_directory(data_dir_ / "caption_packs"));
  EXPECT_TRUE(result->added.empty());
}

// Covers each fate of a file: A is overwritten, Gone is deleted, Both is written and then deleted,
// and Other is left alone because the update does not mention it. NoFile has no file, and that is
// not an error.
TEST_F(PackFilesTest, ReplacesExistingFilesAndDeletesRemovedOnes) {
  const fs::path folder = data_dir_ / "fonts";
  fs::create_directories(folder);
  write_text(folder / "A.bin", "old");
  write_text(folder / "Gone.bin", "old");
  write_text(folder / "Other.bin", "untouched");

  config::HashMapUpdate<Font> update;
  update.added.emplace("A", font("A"));
  update.added.emplace("Both", font("Both"));
  update.removed = {"Gone", "NoFile", "Both"};
  const auto result = write_pack_files(data_dir_, update);
  ASSERT_TRUE(result.has_value()) << error_chain_text(result.error());

  EXPECT_EQ(read_bytes(folder / "A.bin"), *codec::msgpack::write_font_msgpack(font("A")));
  EXPECT_FALSE(fs::exists(folder / "Gone.bin"));
  EXPECT_FALSE(fs::exists(folder / "Both.bin"));
  EXPECT_TRUE(fs::exists(folder / "Other.bin"));
  // Every requested removal is reported, even NoFile, so a stale map entry goes away although
  // there was no file to delete.
  EXPECT_EQ(result->removed, (std::unordered_set<std::string>{"Gone", "NoFile", "Both"}));

  PackPaths paths{{"Gone", folder / "Gone.bin"}};
  apply_pack_paths_update(*result, paths);
  EXPECT_EQ(paths, (PackPaths{{"A", folder / "A.bin"}}));
}

// One bad name anywhere refuses the whole update before the folder, a write or a deletion.
TEST_F(PackFilesTest, InvalidNameRefusesTheWholeUpdate) {
  const fs::path folder = data_dir_ / "fonts";
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::string text;
  };
  // Each case has exactly one bad name, so the expected text does not depend on the iteration
  // order of the hash containers. In the last case the quoted name shows its backslash doubled,
  // while the reason shows it single.
  const std::vector<Case> cases = {
      {{"A", "../escape"},
       {},
       "Custom error: refusing the pack update: invalid name \"../escape\" in `added`: it contains \"/\""},
      {{"A"}, {".."}, "Custom error: refusing the pack update: invalid name \"..\" in `removed`: it names a folder"},
      {{"A"}, {"Keep", ""}, "Custom error: refusing the pack update: invalid name \"\" in `removed`: it is empty"},
      {{"A", "a\\b"},
       {"Keep"},
       "Custom error: refusing the pack update: invalid name \"a\\\\b\" in `added`: it contains \"\\\""},
  };
  for (const Case& c : cases) {
    config::HashMapUpdate<Font> update;
    for (const auto& name : c.added) update.added.emplace(name, font(name));
    update.removed.insert(c.removed.begin(), c.removed.end());
    const auto result = write_pack_files(data_dir_, update);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(error_chain_text(result.error()), c.text);
    // Holds only while nothing has created data_dir_ yet, so this loop must run before the folder
    // is set up below.
    EXPECT_FALSE(fs::exists(data_dir_)) << c.text;
  }

  // The same rule with real files present: "." spoils the update, so the valid removal of Keep and
  // the valid addition of A must not happen either.
  fs::create_directories(folder);
  write_text(folder / "Keep.bin", "kept");
  config::HashMapUpdate<Font> update;
  update.added.emplace("A", font("A"));
  update.removed = {"Keep", "."};
  ASSERT_FALSE(write_pack_files(data_dir_, update).has_value());
  EXPECT_EQ(read_bytes(folder / "Keep.bin"), std::vector<std::uint8_t>({'k', 'e', 'p', 't'}));
  EXPECT_FALSE(fs::exists(folder / "A.bin"));
}

// A write that fails leaves the previous pack whole.
TEST_F(PackFilesTest, FailedWriteKeepsThePreviousFile) {
  const fs::path folder = data_dir_ / "caption_packs";
  fs::create_directories(folder);
  write_text(folder / "P.bin", "previous");
  config::HashMapUpdate<CaptionPack> update;
  update.added.emplace("P", CaptionPack{.name = "P", .tags = {}, .entries = {}});
  // The lambda ends the lifetime of the limit before the checks run. The previous file is written
  // before the limit exists.
  const auto result = [&] {
    tessaly::testing::FileSizeLimit limit(1);  // the temporary file cannot be written
    return write_pack_files(data_dir_, update);
  }();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::IO);
  EXPECT_EQ(read_bytes(folder / "P.bin"), std::vector<std::uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
}

TEST_F(PackFilesTest, FailedDeletionIsAnErrorAfterTheWrites) {
  const fs::path folder = data_dir_ / "fonts";
  // The inner folder matters: an empty directory can be deleted by a plain filesystem remove, a
  // non-empty one cannot.
  fs::create_directories(folder / "Dir.bin" / "inside");
  config::HashMapUpdate<Font> update;
  update.added.emplace("A", font("A"));
  update.removed = {"Dir"};
  const auto result = write_pack_files(data_dir_, update);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::IO);
  EXPECT_NE(error_chain_text(result.error()).find("Failed to delete"), std::string::npos);
  // Nothing is rolled back: the pack written before the failed deletion stays on disk, although
  // the caller gets an error and no update.
  EXPECT_TRUE(fs::exists(folder / "A.bin"));
  EXPECT_TRUE(fs::is_directory(folder / "Dir.bin"));
}

// The update is empty, so the error can only come from the folder step: a regular file already
// occupies its path.
TEST_F(PackFilesTest, FolderThatCannotBeCreatedIsAnIoError) {
  fs::create_directories(data_dir_);
  write_text(data_dir_ / "fonts", "a file where the folder should be");
  const auto result = write_pack_files(data_dir_, config::HashMapUpdate<Font>{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::IO);
}

}  // namespace
}  // namespace tessaly::packs
