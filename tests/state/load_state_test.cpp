// Loading the state at start-up: the file as saved, or the default state after one warning; a file that
// cannot be read is kept under another name before anything could overwrite it.
#include "state/load_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "core/fifo_guard.hpp"
#include "core/log.hpp"
#include "state/state_read_support.hpp"

namespace tessaly::state {
namespace {

using codec::msgpack::RecordForm;
using config::PersistentState;
using tessaly::testing::read_bytes;

// Opening the stream empties a file that is already there, so a second call replaces the content
// instead of adding to it. The folder must exist beforehand.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the program falls back on (built for the running test executable).
PersistentState fallback_state() { return persistent_state_from_defaults(default_persistent_state().value()); }

// GoogleTest builds a new fixture for each test. No test here moves the clock, so two loads in one
// test fall in the same second, which is how KeptFilesNeverReplaceOneAnother gets its name clash.
class LoadStateTest : public ::testing::Test {
 protected:
  void SetUp() override { file_ = dir_ / "data.bin"; }

  // Bare file names, sorted because a directory iterator promises no order. "data.bin" is a prefix
  // of the kept names and so sorts first: while the state file is still in place it is names[0]
  // and the kept copy is names[1].
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The tests check the stamp in a kept file's name by its shape alone (eight digits, a dash, six
  // digits), so the instant chosen here can change without breaking them.
  core::ManualClock clock_{std::chrono::system_clock::from_time_t(1'700'000'000)};
  // Members are initialised in declaration order, so temp_ must stay above dir_, which takes its
  // path.
  tessaly::testing::TempDir temp_{"tessaly-load"};
  std::filesystem::path dir_ = temp_.path();
  std::filesystem::path file_;
};

TEST_F(LoadStateTest, SavedStateIsTakenAsRead) {
  PersistentState state = testing::full_state();
  state.version = "0.9.0";  // another version is neither compared nor changed
  write_file(file_, testing::encode(state, RecordForm::Array));
  core::log::ScopedCapture capture(core::log::Level::Warn);
  EXPECT_EQ(load_persistent_state_from(dir_, clock_).value(), state);
  EXPECT_TRUE(capture.events().empty());

  // The same path again, now in map form: the loaded state must not depend on which of the two
  // forms is on disk.
  write_file(file_, testing::encode(state, RecordForm::Map));
  EXPECT_EQ(load_persistent_state_from(dir_, clock_).value(), state);
  EXPECT_EQ(files(), std::vector<std::filesystem::path>{"data.bin"}) << "loading writes nothing";
}

// The state before them is used, but the next save would drop them: one warning, and the file copied aside
// as it is, "data.bin" left in place until that save.
TEST_F(LoadStateTest, StrayBytesAfterTheStateAreOneWarningAndTheFileIsKeptAsItWas) {
  const PersistentState state = testing::full_state();
  const std::vector<std::uint8_t> encoded = testing::encode(state, RecordForm::Array);
  // Three kinds of remainder: a byte MessagePack never assigns, a complete second state, and zeros
  // that would each read as a valid integer. The warning must depend on bytes being left over, not
  // on whether they can be decoded.
  const std::vector<std::vector<std::uint8_t>> strays = {{0xc1}, encoded, {0x00, 0x00, 0x00}};
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.size());
    // Each round needs an empty folder. The clock stands still, so a copy kept in the round before
    // would take the name this round expects and raise the file count above two.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::vector<std::uint8_t> bytes = encoded;
    bytes.insert(bytes.end(), stray.begin(), stray.end());
    write_file(file_, bytes);
    core::log::ScopedCapture capture(core::log::Level::Warn);

    EXPECT_EQ(load_persistent_state_from(dir_, clock_).value(), state);

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, fmt::format("Persistent state file `{}` has {} stray byte(s) after its state: the "
                                             "state is loaded, and the file is kept as it was, since the next save "
                                             "leaves them out",
                                             file_.native(), stray.size()));
    const auto names = files();
    ASSERT_EQ(names.size(), 2U);
    EXPECT_EQ(names[0], "data.bin");
    EXPECT_TRUE(std::regex_match(names[1].native(), std::regex(R"(data\.bin\.unreadable-\d{8}-\d{6})"))) << names[1];
    // field() may yield a null pointer, so the fatal assertion has to come before the dereference.
    ASSERT_NE(events[0].field("kept_as"), nullptr);
    EXPECT_EQ(*events[0].field("kept_as"), (dir_ / names[1]).native());
    // Both files must hold the state together with its stray bytes; a copy made from the decoded
    // state would have lost them.
    EXPECT_EQ(read_bytes(dir_ / names[1]), bytes);
    EXPECT_EQ(read_bytes(file_), bytes);
  }
}

TEST_F(LoadStateTest, MissingFileGivesTheDefaultsAfterOneWarning) {
  core::log::ScopedCapture capture(core::log::Level::Warn);
  const PersistentState state = load_persistent_state_from(dir_, clock_).value();
  EXPECT_EQ(state, fallback_state());
  // The defaults carry the running program's version, in contrast to a loaded file, whose version
  // is kept as it was saved.
  EXPECT_EQ(state.version, std::string(app_version()));
  EXPECT_EQ(state.main_window_coords, config::PartialWindowCoords{});
  // An absent file has nothing to keep, so the one warning gives the path in its message, and the
  // folder must still be empty afterwards.
  ASSERT_EQ(capture.messages().size(), 1U);
  EXPECT_EQ(capture.messages()[0],
            "Failed to load persistent state from disk: Persistent state file does not exist at path `" +
                file_.native() + "`... Falling back to reasonable default state");
  EXPECT_TRUE(files().empty()) << "loading writes nothing";
}

TEST_F(LoadStateTest, UnreadableFileIsKeptAndItsFailureLogged) {
  std::vector<std::uint8_t> bytes = testing::encode(testing::default_state(), RecordForm::Array);
  // Version is the last of the seven array elements, so dropping two bytes from the end leaves a
  // text whose marker announces more characters than follow. The first six elements still decode,
  // which is why the cause below starts at path [6].
  bytes.resize(bytes.size() - 2);  // cut inside the version text
  write_file(file_, bytes);
  core::log::ScopedCapture capture(core::log::Level::Warn);

  // One damaged member discards the whole file: the six members that did decode are not mixed into
  // the result.
  EXPECT_EQ(load_persistent_state_from(dir_, clock_).value(), fallback_state());

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message,
            "Failed to load persistent state from disk: RMP decode at path error... Falling back to reasonable default "
            "state");
  ASSERT_NE(events[0].field("cause"), nullptr);
  EXPECT_EQ(*events[0].field("cause"), "[6]: IO error while reading data: unexpected end of file");
  const auto names = files();
  // A single file is left, under the new name. Here the unreadable file is moved, while a file
  // with mere stray bytes is copied and stays in place.
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(std::regex_match(names[0].native(), std::regex(R"(data\.bin\.unreadable-\d{8}-\d{6})"))) << names[0];
  ASSERT_NE(events[0].field("kept_as"), nullptr);
  EXPECT_EQ(*events[0].field("kept_as"), (dir_ / names[0]).native());
  EXPECT_EQ(read_bytes(dir_ / names[0]), bytes);
}

TEST_F(LoadStateTest, KeptFilesNeverReplaceOneAnother) {
  // An empty file fails at its first marker. It is kept like other unreadable files although it
  // holds nothing.
  write_file(file_, {});
  ASSERT_TRUE(load_persistent_state_from(dir_, clock_).has_value());
  // 0xc0 is MessagePack's nil: well-formed, but not a state record. The one-byte content also
  // tells this kept file apart from the empty one.
  write_file(file_, {0xc0});
  ASSERT_TRUE(load_persistent_state_from(dir_, clock_).has_value());  // the same second
  const auto names = files();
  ASSERT_EQ(names.size(), 2U);
  // The second file would get the same stamp, so its name takes the suffix "-2". The shorter name
  // sorts first, which makes names[0] the earlier file.
  EXPECT_EQ(names[1].native(), names[0].native() + "-2");
  EXPECT_EQ(read_bytes(dir_ / names[0]).size(), 0U);
  EXPECT_EQ(read_bytes(dir_ / names[1]), std::vector<std::uint8_t>{0xc0});
}

TEST_F(LoadStateTest, AFolderInPlaceOfTheFileIsAnInputError) {
  // The path exists, so this is not the missing-file case: the message says "IO error" and not
  // that the file does not exist.
  std::filesystem::create_directory(file_);
  core::log::ScopedCapture capture(core::log::Level::Warn);
  EXPECT_EQ(load_persistent_state_from(dir_, clock_).value(), fallback_state());
  ASSERT_EQ(capture.messages().size(), 1U);
  EXPECT_EQ(capture.messages()[0],
            "Failed to load persistent state from disk: IO error... Falling back to reasonable default state");
}

TEST_F(LoadStateTest, AFifoInPlaceOfTheFileIsKeptWithoutWaitingForAWriter) {
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and the
  // test itself opens no writer. A load that simply opened the path could therefore hang at
  // start-up.
  testing_fifo::make_fifo(file_);
  core::log::ScopedCapture capture(core::log::Level::Warn);
  const auto state =
      testing_fifo::load_without_blocking(file_, [&] { return load_persistent_state_from(dir_, clock_); });
  EXPECT_EQ(state.value(), fallback_state());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message,
            "Failed to load persistent state from disk: IO error... Falling back to reasonable default state");
  ASSERT_NE(events[0].field("cause"), nullptr);
  // The cause names the path that was looked at, "data.bin", while kept_as below names the place
  // where the pipe is now.
  EXPECT_EQ(*events[0].field("cause"), "`" + file_.native() + "` is not a regular file but a named pipe");
  const auto names = files();
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(std::regex_match(names[0].native(), std::regex(R"(data\.bin\.unreadable-\d{8}-\d{6})"))) << names[0];
  // The pipe itself must have been renamed; a regular file created under the kept name would pass
  // the name check but fail here.
  EXPECT_TRUE(std::filesystem::is_fifo(dir_ / names[0]));
  ASSERT_NE(events[0].field("kept_as"), nullptr);
  EXPECT_EQ(*events[0].field("kept_as"), (dir_ / names[0]).native()) << "the kept file, not the one it was";
}

}  // namespace
}  // namespace tessaly::state
