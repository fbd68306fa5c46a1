/*
 * Checks what a save leaves on disk: the bytes, the names in the folder and the permissions, after
 * saves that succeed and saves that fail. The fixture only computes paths below a temporary root,
 * so the data folder does not exist until a save or a test creates it. Expected contents come from
 * encoding the same state separately in array form. The failure tests first save one state, then
 * make a second save fail, and compare the file with the first state's bytes and the folder
 * listing with "data.bin" alone.
 */
#include "state/state_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "../support/file_size_limit.hpp"
#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "core/atomic_file.hpp"
#include "state/default_state.hpp"

namespace tessaly::state {
namespace {

using config::PersistentState;
using tessaly::testing::read_bytes;

// Sorted because a directory iterator promises no order. It throws if the folder does not exist,
// so call it only after something has created the folder.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so an
// unexpected special bit fails the comparison too. If stat fails, the zeroed struct gives 0, which
// matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Array is fixed here on purpose: comparing with these bytes also pins the form in which the
// program saves.
std::vector<std::uint8_t> encode(const PersistentState& state) {
  codec::msgpack::Writer writer(codec::msgpack::RecordForm::Array);
  EXPECT_TRUE(codec::msgpack::write_persistent_state_msgpack(writer, state).has_value());
  return writer.bytes();
}

// All other members keep their C++ initial values, not the program's defaults; the version is just
// enough to tell one save from another.
PersistentState state_with_version(std::string version) {
  PersistentState state;
  state.version = std::move(version);
  return state;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels that do not exist yet, so a first save has to create both. The config-home test
    // points XDG_CONFIG_HOME at the upper one and expects the lower one to be added.
    data_dir_ = root_ / "config" / "Tessaly";
    file_ = data_dir_ / "data.bin";
  }
  // Declared before root_, which is initialised from its path.
  tessaly::testing::TempDir dir_{"tessaly-state"};
  std::filesystem::path root_ = dir_.path();
  std::filesystem::path data_dir_;
  std::filesystem::path file_;
};

TEST_F(StateFileTest, FirstSaveCreatesTheFolderAndTheFile) {
  const PersistentState state = persistent_state_from_defaults(default_persistent_state().value());
  ASSERT_TRUE(save_persistent_state_in(data_dir_, state).has_value());
  EXPECT_EQ(read_bytes(file_), encode(state));
  EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"data.bin"});  // no temporary file left
  // What a person censors is theirs alone.
  EXPECT_EQ(mode_of(data_dir_), 0700u);
  // The parent was missing as well, so the save created it and must have given it the same private
  // mode.
  EXPECT_EQ(mode_of(data_dir_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file_), 0600u);
}

// A symbolic link in the state file's place (a file kept in another folder) keeps getting the saves.
TEST_F(StateFileTest, ALinkedStateFileIsSavedThroughTheLink) {
  const auto elsewhere = root_ / "synced";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directories(data_dir_);
  // The link's target does not exist yet, so the first round has to create it through a dangling
  // link and the second has to replace an existing target.
  std::filesystem::create_symlink(elsewhere / "tessaly.bin", file_);
  for (const std::string version : {"first", "second"}) {
    ASSERT_TRUE(save_persistent_state_in(data_dir_, state_with_version(version)).has_value()) << version;
    // Renaming a temporary file onto the link's own path would put a regular file in its place and
    // leave the target with old content.
    EXPECT_TRUE(std::filesystem::is_symlink(file_)) << version;
    EXPECT_EQ(read_bytes(elsewhere / "tessaly.bin"), encode(state_with_version(version))) << version;
  }
}

TEST_F(StateFileTest, SmallerStateReplacesTheWholeFile) {
  // The 300-character version makes the first file much longer than the second. Overwriting in
  // place without truncating would leave the old tail behind the new state.
  ASSERT_TRUE(save_persistent_state_in(data_dir_, state_with_version(std::string(300, 'v'))).has_value());
  const PersistentState small = state_with_version("1");
  ASSERT_TRUE(save_persistent_state_in(data_dir_, small).has_value());
  EXPECT_EQ(read_bytes(file_), encode(small));
}

// A save that stops after the temporary file is written (a crash before the rename) leaves the previous
// state file whole; the next save goes through with a temporary file of its own.
TEST_F(StateFileTest, InterruptedSaveKeepsThePreviousFile) {
  const PersistentState before = state_with_version("before");
  ASSERT_TRUE(save_persistent_state_in(data_dir_, before).has_value());

  const auto after_bytes = encode(state_with_version("after"));
  // Runs just the first half of a save, without the rename, which is the situation after a crash
  // between the two steps.
  const auto temporary = core::write_temporary_file(file_, after_bytes);
  ASSERT_TRUE(temporary.has_value());
  // The temporary file has to be in the target's folder because a rename replaces a file in one
  // step only within one file system.
  EXPECT_EQ(temporary->parent_path(), data_dir_);
  EXPECT_TRUE(temporary->filename().string().starts_with("data.bin.")) << *temporary;
  EXPECT_TRUE(temporary->filename().string().ends_with(".tmp")) << *temporary;
  EXPECT_EQ(read_bytes(file_), encode(before));

  ASSERT_TRUE(save_persistent_state_in(data_dir_, state_with_version("after")).has_value());
  EXPECT_EQ(read_bytes(file_), after_bytes);
  EXPECT_EQ(read_bytes(*temporary), after_bytes);  // another writer's file is not touched
}

TEST_F(StateFileTest, UnwritableTemporaryFileFailsAndKeepsThePreviousFile) {
  const PersistentState before = state_with_version("before");
  ASSERT_TRUE(save_persistent_state_in(data_dir_, before).has_value());

  // The lambda bounds the limit's lifetime: the save runs under it, and the checks below run after
  // the limit object is gone.
  const auto result = [&] {
    tessaly::testing::FileSizeLimit limit(4);  // the temporary file cannot be written
    return save_persistent_state_in(data_dir_, state_with_version("after"));
  }();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::IO);
  EXPECT_EQ(read_bytes(file_), encode(before));
  // A failed write must clean up its own temporary file, unlike the abandoned one in the
  // interrupted save, which no running save owns.
  EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(StateFileTest, EncodeFailureLeavesTheFileUntouched) {
  const PersistentState before = state_with_version("before");
  ASSERT_TRUE(save_persistent_state_in(data_dir_, before).has_value());

  PersistentState bad = before;
  // The byte 0xff occurs in no valid UTF-8 text, yet a Linux path may contain it. MessagePack text
  // is UTF-8, so this path cannot be encoded.
  bad.censor_config.caption_pack_paths.emplace("pack", std::filesystem::path("/packs/\xff.bin"));
  const auto result = save_persistent_state_in(data_dir_, bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display_text(), "RMP encode error");
  EXPECT_EQ(read_bytes(file_), encode(before));
  EXPECT_EQ(names_in(data_dir_), std::vector<std::string>{"data.bin"});
}

TEST_F(StateFileTest, DataFolderComesFromTheConfigHome) {
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards `previous`
  // serves only as a null check.
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);

  const auto dir = app_data_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, data_dir_);
  EXPECT_FALSE(std::filesystem::exists(*dir));  // asking creates nothing
  const auto saved_result = save_persistent_state(state_with_version("x"));

  // An unset variable and an empty one are different settings, so the pointer decides which to
  // bring back, not the saved text.
  if (previous)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(saved_result.has_value());
  EXPECT_TRUE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace tessaly::state
