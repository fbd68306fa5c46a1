/*
 * Checks the rolling log file and the background writer in front of it. Lines go from the log
 * macros or `write_line` into a queue, from there to the file, and the file is rotated into
 * numbered gzip copies when a write would reach the limit. Releasing the guard writes out the
 * queue and stops the writer, so tests release it before they read the file; tests without a
 * writer call `flush` instead. A held writer queues lines but leaves the file alone until it is
 * settled or released.
 */
#include "core/log_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"

namespace tessaly::core::log {
namespace {

namespace fs = std::filesystem;
using tessaly::testing::read_bytes;
using tessaly::testing::read_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The guard ends its writer, so it must have one owner: it can be moved but not copied.
static_assert(!std::is_copy_constructible_v<LogWriterGuard>);
static_assert(std::is_nothrow_move_constructible_v<LogWriterGuard>);

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns what could be read: the loop ends at 0 for the end of the data and at a negative value
// for an error. zlib passes a file that is not gzip through unchanged, so this alone does not
// prove compression.
std::string gunzip(const fs::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "<cannot open>";
  std::string text;
  char buffer[4096];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(in);
  return text;
}

// True gzip: the magic bytes, not a plain copy.
bool has_gzip_magic(const fs::path& path) {
  const auto bytes = read_bytes(path);
  return bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory iterator gives no particular order, and the tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = root_ / "logs";
    // Lets every level through to the sinks, so that what is missing from the file was held back
    // by the writer's own minimum level.
    set_max_level(Level::Trace);
  }

  // A failure is recorded with its text and gives a null pointer, which callers that go on to use
  // the file check first where opening is the point of the test.
  std::shared_ptr<RollingFileSink> open(std::uint64_t max_size) {
    auto roller = build_log_roller({.folder = logs_, .max_size = max_size});
    EXPECT_TRUE(roller.has_value()) << (roller ? "" : roller.error().display_text());
    return roller ? *roller : nullptr;
  }

  tessaly::testing::TempDir dir_{"tessaly-log-test"};
  // Initialized from `dir_`, which must therefore stay declared before it.
  fs::path root_ = dir_.path();
  fs::path logs_;
};

TEST_F(LogFileTest, DefaultsAreThoseOfTheApplication) {
  const RollingFileOptions options;
  EXPECT_EQ(options.file_name, "tracing.log");
  // 10 * 1024 * 1024 bytes.
  EXPECT_EQ(options.max_size, 10'485'760u);
  EXPECT_EQ(options.max_rotated, 3u);
  EXPECT_EQ(LogWriterOptions{}.queue_lines, 128'000u);
  EXPECT_EQ(LogWriterOptions{}.min_level, Level::Info);
}

TEST_F(LogFileTest, OpenCreatesTheFolderWithItsParents) {
  logs_ = root_ / "a" / "b" / "logs";
  auto file = open(100);
  ASSERT_TRUE(file);
  file->write_text("x\n");
  file->flush();
  EXPECT_EQ(read_text(logs_ / "tracing.log"), "x\n");
}

TEST_F(LogFileTest, AnExistingFileIsContinued) {
  fs::create_directories(logs_);
  write_file(logs_ / "tracing.log", "old\n");
  auto file = open(100);
  ASSERT_TRUE(file);
  // The count starts at the 4 bytes already there, so the limit applies to the whole file and not
  // just to this run's part.
  EXPECT_EQ(file->current_size(), 4u);
  file->write_text("new\n");
  file->flush();
  EXPECT_EQ(read_text(logs_ / "tracing.log"), "old\nnew\n");
}

TEST_F(LogFileTest, BuildFailureIsAnIoError) {
  // A plain file stands where a parent folder is needed, so the log folder cannot be created.
  write_file(root_ / "not_a_folder", "");
  auto roller = build_log_roller({.folder = root_ / "not_a_folder" / "logs"});
  ASSERT_FALSE(roller.has_value());
  EXPECT_EQ(roller.error().kind(), Error::Kind::IO);
}

TEST_F(LogFileTest, AWriteReachingTheLimitExactlyRotatesFirst) {
  auto file = open(100);
  file->write_text(std::string(60, 'a'));
  file->write_text(std::string(40, 'b'));  // 60 + 40 = 100: rotate before the write
  file->flush();
  EXPECT_EQ(read_text(logs_ / "tracing.log"), std::string(40, 'b'));
  EXPECT_EQ(gunzip(logs_ / "tracing.log.1.gz"), std::string(60, 'a'));
  EXPECT_EQ(file->current_size(), 40u);
}

TEST_F(LogFileTest, AWriteOneByteShortOfTheLimitDoesNotRotate) {
  auto file = open(100);
  file->write_text(std::string(60, 'a'));
  file->write_text(std::string(39, 'b'));  // 99 < 100
  file->flush();
  EXPECT_EQ(read_text(logs_ / "tracing.log"), std::string(60, 'a') + std::string(39, 'b'));
  EXPECT_THAT(names_in(logs_), ElementsAre("tracing.log"));
}

TEST_F(LogFileTest, TheLimitCountsTheBytesOfAContinuedFile) {
  fs::create_directories(logs_);
  write_file(logs_ / "tracing.log", std::string(90, 'o'));
  auto file = open(100);
  // 90 + 10 reaches 100, so the old content moves away before a byte of the new is written.
  file->write_text(std::string(10, 'n'));
  file->flush();
  EXPECT_EQ(gunzip(logs_ / "tracing.log.1.gz"), std::string(90, 'o'));
  EXPECT_EQ(read_text(logs_ / "tracing.log"), std::string(10, 'n'));
}

TEST_F(LogFileTest, AtMostThreeRotatedFilesRemainCompressed) {
  auto file = open(10);
  // Six lines make five rotations, and each one pushes the older copies up by a number. Copy 1
  // ends up with line-4, copy 2 with line-3 and copy 3 with line-2, which is 5 - i; line-0 and
  // line-1 have dropped off the end.
  for (int i = 0; i < 6; ++i) file->write_text(fmt::format("line-{}\n", i));  // 7 bytes: each after the first rotates
  file->flush();
  EXPECT_THAT(names_in(logs_), ElementsAre("tracing.log", "tracing.log.1.gz", "tracing.log.2.gz", "tracing.log.3.gz"));
  EXPECT_EQ(read_text(logs_ / "tracing.log"), "line-5\n");
  for (int i = 1; i <= 3; ++i) {
    const auto path = logs_ / fmt::format("tracing.log.{}.gz", i);
    EXPECT_TRUE(has_gzip_magic(path)) << path;
    EXPECT_EQ(gunzip(path), fmt::format("line-{}\n", 5 - i));
  }
}

TEST_F(LogFileTest, TheWriterWritesInfoAndAboveInOrderAndFlushesOnRelease) {
  auto file = open(kLogFileMaxSize);
  auto writer = spawn_log_writer(file);
  register_sink(writer.sink);
  // With the two lines after the loop this stays far below the default queue of 128'000 lines, so
  // none may be dropped however slowly the writer runs.
  constexpr int kLines = 20'000;
  for (int i = 0; i < kLines; ++i) {
    TESSALY_TRACE("trace {}", i);
    TESSALY_DEBUG("debug {}", i);
    TESSALY_INFO("info {}", i);
  }
  TESSALY_WARN("warn");
  TESSALY_ERROR_FIELDS({{"message", "error"}});
  writer.guard.reset();  // writes out what is queued, then stops
  // The sink is still registered, so this line does reach it and must be discarded there.
  TESSALY_INFO("after the release");

  const auto text = read_text(logs_ / "tracing.log");
  EXPECT_THAT(text, Not(HasSubstr("TRACE")));
  EXPECT_THAT(text, Not(HasSubstr("DEBUG")));
  EXPECT_THAT(text, Not(HasSubstr("trace ")));
  EXPECT_THAT(text, Not(HasSubstr("debug ")));
  EXPECT_THAT(text, Not(HasSubstr("after the release")));
  // No escape character: the file gets plain text without terminal colours.
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  std::istringstream lines(text);
  std::string line;
  int index = 0;
  // The level is padded on the left to five characters, hence two spaces before INFO and WARN and
  // one before ERROR.
  const std::regex info(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO tessaly_lib: info (\d+))");
  std::smatch match;
  // The count is tested first: once all info lines are read, `getline` is not called again, which
  // would swallow the WARN line checked next.
  while (index < kLines && std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, match, info)) << line;
    ASSERT_EQ(match[1].str(), std::to_string(index));
    ++index;
  }
  EXPECT_EQ(index, kLines);
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_THAT(line, ::testing::EndsWith("  WARN tessaly_lib: warn"));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_THAT(line, ::testing::EndsWith(" ERROR tessaly_lib: error"));
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_EQ(writer.sink->dropped_lines(), 0u);
}

TEST_F(LogFileTest, AFullQueueDropsLinesAndTheShutdownSignalTimesOut) {
  auto file = open(kLogFileMaxSize);
  // With no room in the queue the line is refused and counted, and the stop signal does not fit
  // either. The release then gives up after a timeout and says so on standard output, which is why
  // the capture starts before it.
  auto writer = spawn_log_writer(file, {.queue_lines = 0});  // always full
  EXPECT_FALSE(writer.sink->write_line("dropped\n"));
  EXPECT_EQ(writer.sink->dropped_lines(), 1u);
  ::testing::internal::CaptureStdout();
  writer.guard.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Failed to send shutdown signal to logging worker. Error: Timeout(..)\n");
  EXPECT_EQ(read_text(logs_ / "tracing.log"), "");
}

TEST_F(LogFileTest, TheWriterRotatesThroughTheRollingFile) {
  auto file = open(64);
  auto writer = spawn_log_writer(file);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(writer.sink->write_line(fmt::format("{:015}\n", i)));  // 16 bytes
  writer.guard.reset();
  // 16 * 3 = 48; a fourth line would make 64: each file holds three lines.
  EXPECT_EQ(read_text(logs_ / "tracing.log"), fmt::format("{:015}\n", 9));
  EXPECT_EQ(gunzip(logs_ / "tracing.log.1.gz"), fmt::format("{:015}\n{:015}\n{:015}\n", 6, 7, 8));
  EXPECT_EQ(gunzip(logs_ / "tracing.log.3.gz"), fmt::format("{:015}\n{:015}\n{:015}\n", 0, 1, 2));
}

// A held writer leaves the file alone until it is settled: a start that hands over to a running copy
// writes nothing there and never rotates that copy's file; the owner's settle lets both go on.
TEST_F(LogFileTest, AHeldWriterWritesOrRotatesOnlyOnceItOwnsTheLog) {
  struct Case {
    std::string name;
    std::optional<bool> settle;  // none: released while held
    std::string file;
    bool rotated;
  };
  const std::string old(90, 'o');
  const std::string line = std::string(19, 'n') + "\n";
  // Settled as owner, the queued line finds 90 + 20 >= 100 and rotates first, so the file holds
  // just that line. Settled as not the owner, the line is thrown away and the old content stays.
  // Released unsettled, the line is appended past the limit without a rotation, since the file may
  // belong to another copy.
  for (const auto& c : {Case{"owner", true, line, true}, Case{"second start", false, old, false},
                        Case{"released unsettled", std::nullopt, old + line, false}}) {
    // Also removes the rotated copy of the case before, which would otherwise upset the check for
    // it.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    write_file(logs_ / "tracing.log", old);
    auto file = open(100);
    auto writer = spawn_log_writer(file, {.held = true});
    EXPECT_TRUE(writer.sink->write_line(line)) << c.name;  // 90 + 20 bytes: past the limit
    if (c.settle) writer.guard.settle(*c.settle);
    // An empty optional is not equal to `false`, so the unsettled case counts as accepting lines,
    // like the owner; only `settle(false)` makes the sink refuse them.
    EXPECT_EQ(writer.sink->write_line(line), c.settle != false) << c.name;
    writer.guard.reset();
    const std::string later = c.settle != false ? line : "";
    EXPECT_EQ(read_text(logs_ / "tracing.log"), c.file + later) << c.name;
    EXPECT_EQ(fs::exists(logs_ / "tracing.log.1.gz"), c.rotated) << c.name;
    if (c.rotated) {
      EXPECT_EQ(gunzip(logs_ / "tracing.log.1.gz"), old) << c.name;
    }
  }
}

TEST_F(LogFileTest, TheLogFolderAndFileAreTheOwnersOnly) {
  logs_ = root_ / "Tessaly" / "logs";
  auto file = open(100);
  ASSERT_TRUE(file);
  file->write_text("x\n");
  file->flush();
  struct stat st {};
  ASSERT_EQ(::stat(logs_.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so none of those may be set either. The
  // parent folder is checked too because opening the log creates it on the way.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((root_ / "Tessaly").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((logs_ / "tracing.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tessaly::core::log
