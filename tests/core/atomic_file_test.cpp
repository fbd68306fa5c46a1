/*
 * Saves files through a temporary file that is renamed over the target, and checks what readers,
 * links and failed saves see of it. Most tests call write_file_atomically; two use
 * write_temporary_file on its own, to stop a save halfway and then either break the replacing step
 * or leave a file for remove_interrupted_writes to find. Each test works in its own temporary
 * folder, and listing that folder afterwards shows whether a temporary file stayed behind. The
 * last test covers the private folders such files can live in.
 */
#include "core/atomic_file.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "core/folders.hpp"

namespace tessaly::core {
namespace {

namespace fs = std::filesystem;
using tessaly::testing::read_bytes;

// Follows links, as stat does. If stat fails, the test is marked failed and the zeroed struct
// yields mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, which would otherwise make a comparison with 0600 fail for a regular
  // file.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare as plain lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Writers of one target (two copies of the program once did this) each get a temporary file of their own:
// every write succeeds and a reader only ever sees one whole content.
TEST(AtomicFile, ConcurrentWritersNeverLeaveAnEmptyOrMixedFile) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "data.bin";
  constexpr std::size_t kSize = 32 * 1024;
  // The target exists before any thread starts, so even the first read finds a file. Its zero
  // bytes count as one whole content.
  ASSERT_TRUE(write_file_atomically(target, std::vector<std::uint8_t>(kSize, 0)));

  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  std::atomic<int> failures{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        // One fill byte for the whole file lets the reader spot a mix without knowing which write
        // it saw. The cast wraps: writer 1 at i = 105 gives 1 + 150 + 105 = 256, stored as 0.
        const std::vector<std::uint8_t> bytes(kSize, static_cast<std::uint8_t>(1 + w * kWrites + i));
        if (!write_file_atomically(target, bytes)) ++failures;
      }
      --writers_left;
    });
  }
  int reads = 0;
  int bad_reads = 0;
  // The second condition forces at least one read even if all the writers finish before the loop
  // is reached.
  while (writers_left.load() > 0 || reads == 0) {
    const auto bytes = read_bytes(target);
    ++reads;
    // A truncated or empty read fails the size test; a blend of two writes fails the comparison
    // with the first byte.
    const bool whole = bytes.size() == kSize &&
                       std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes.front(); });
    if (!whole) ++bad_reads;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  // After 600 successful writes only the target may remain, with no temporary file beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicFile, ALinkIsWrittenThroughAndStaysALink) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directories(dir.path() / "config");
  const fs::path real = dir.path() / "elsewhere" / "real.bin";
  std::ofstream(real) << "old";
  struct Case {
    std::string name;
    fs::path link_to;
  };
  // A relative link target counts from the folder holding the link, here config, and not from the
  // working directory of the process.
  for (const auto& c : {Case{"absolute", real}, Case{"relative", fs::path("..") / "elsewhere" / "real.bin"}}) {
    const fs::path link = dir.path() / "config" / "data.bin";
    // Removes the link itself and not the file it points to. On the first pass there is nothing to
    // remove, which is not an error.
    fs::remove(link);
    fs::create_symlink(c.link_to, link);
    const std::vector<std::uint8_t> bytes = {'n', 'e', 'w', static_cast<std::uint8_t>(c.name.size())};
    ASSERT_TRUE(write_file_atomically(link, bytes)) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(fs::read_symlink(link), c.link_to) << c.name;
    EXPECT_EQ(read_bytes(real), bytes) << c.name;
    // Checks the folder of the real file, not that of the link, for a temporary file left behind.
    EXPECT_EQ(names_in(dir.path() / "elsewhere"), std::vector<std::string>{"real.bin"}) << c.name;
  }
  // A dangling link gets its target created; a loop is an error that changes nothing.
  const fs::path dangling = dir.path() / "config" / "dangling.bin";
  fs::create_symlink(dir.path() / "elsewhere" / "new.bin", dangling);
  ASSERT_TRUE(write_file_atomically(dangling, std::vector<std::uint8_t>{'x'}));
  EXPECT_EQ(read_bytes(dir.path() / "elsewhere" / "new.bin"), std::vector<std::uint8_t>{'x'});
  // The link's target is its own name in the same folder, so resolving it never ends at a file.
  fs::create_symlink("loop", dir.path() / "config" / "loop");
  const auto looped = write_file_atomically(dir.path() / "config" / "loop", std::vector<std::uint8_t>{'x'});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind(), Error::Kind::IO);
}

TEST(AtomicFile, NewFilesAreReadableByTheOwnerOnly) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "file.bin";
  ASSERT_TRUE(write_file_atomically(target, std::vector<std::uint8_t>{'x'}));
  // 0600 is read and write for the owner and nothing for group or others.
  EXPECT_EQ(mode_of(target), 0600u);
}

// Out of descriptors between the temporary file and the rename: the save fails whole. Reporting success
// with the folder unflushed would acknowledge a save that may not survive a power loss.
TEST(AtomicFile, ASaveWithoutADescriptorForItsFolderReplacesNothing) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "data.bin";
  ASSERT_TRUE(write_file_atomically(target, std::vector<std::uint8_t>{'o', 'l', 'd'}));
  // Written while descriptors are still available, so the shortage below can only hit the
  // replacing step.
  const auto temporary = write_temporary_file(target, std::vector<std::uint8_t>{'n', 'e', 'w'});
  ASSERT_TRUE(temporary);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The next descriptor this process would get is refused: the limit is set to its number.
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit exhausted = saved;
  // The limit is one more than the highest number allowed. If next is 5, descriptors 0 to 4 stay
  // usable and the next open, which would get 5, is refused. Only the soft limit changes, so it
  // can be raised again without privileges.
  exhausted.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  const auto replaced = replace_with_temporary(*temporary, target);
  // Restored before the result is looked at, because the checks below open files and folders
  // themselves.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), Error::Kind::IO);
  // Other failures are IO errors too; the text proves that opening the folder was the step that
  // failed.
  EXPECT_NE(error_chain_text(replaced.error()).find("Failed to open the folder of"), std::string::npos)
      << error_chain_text(replaced.error());
  EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  // The failed replacement must also have removed the temporary file it was given.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicFile, InterruptedWritesAreRemovedAndNothingElse) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Tessaly";
  fs::create_directories(folder);
  // A temporary file as a write leaves it when it is killed before its rename.
  const auto left = write_temporary_file(folder / "data.bin", std::vector<std::uint8_t>{'x'});
  ASSERT_TRUE(left);
  // The first name has a random part that differs on each run. The others fix the pattern: a name,
  // which may hold dots, then six letters or digits, then .tmp.
  const std::vector<std::string> removed = {left->filename().string(), "data.bin.Ab12Cd.tmp", "a.b.000000.tmp",
                                            "Old.bin.zZ9yY8.tmp"};
  const std::vector<std::string> kept = {
      "data.bin",
      "data.bin.tmp",             // no random part
      "data.bin.Ab12C.tmp",       // five characters
      "data.bin.Ab12C-.tmp",      // not one mkostemps makes
      ".Ab12Cd.tmp",              // no name before it
      "data.bin.Ab12Cd.tmp.bak",  // another suffix
      "notes.txt",
  };
  for (const auto& name : removed) std::ofstream(folder / name) << "half";
  for (const auto& name : kept) std::ofstream(folder / name) << "mine";
  // This folder and the link below have names that match the pattern, but only regular files may
  // be removed.
  fs::create_directory(folder / "folder.AAAAAA.tmp");
  fs::create_symlink(folder / "notes.txt", folder / "link.bin.BBBBBB.tmp");

  auto gone = remove_interrupted_writes(folder);
  ASSERT_TRUE(gone) << error_chain_text(gone.error());
  // Sorted on both sides, so the test does not depend on the order in which files are reported.
  std::sort(gone->begin(), gone->end());
  auto expected_gone = removed;
  std::sort(expected_gone.begin(), expected_gone.end());
  EXPECT_EQ(*gone, expected_gone);
  auto expected_left = kept;
  expected_left.insert(expected_left.end(), {"folder.AAAAAA.tmp", "link.bin.BBBBBB.tmp"});
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(names_in(folder), expected_left);
  // The matching link points here, so a removal or write through it would show in this file.
  EXPECT_EQ(read_bytes(folder / "notes.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));

  // A folder that does not exist is a success with nothing removed, so callers need not create it
  // first.
  const auto missing = remove_interrupted_writes(dir.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(PrivateFolders, CreatedLevelsAre0700AndExistingOnesKeepTheirMode) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "home");
  // Set explicitly, so the starting mode does not depend on the umask and differs from the 0700
  // given to new levels.
  fs::permissions(dir.path() / "home", fs::perms(0755));
  // The result is an error code, so false means success.
  EXPECT_FALSE(create_private_directories(dir.path() / "home" / "Tessaly" / "logs"));
  EXPECT_EQ(mode_of(dir.path() / "home"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "home" / "Tessaly"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "home" / "Tessaly" / "logs"), 0700u);
  EXPECT_FALSE(create_private_directories(dir.path() / "home" / "Tessaly" / "logs"));  // exists: fine
  std::ofstream(dir.path() / "file") << "x";
  // A regular file in the middle of the path is reported as an error, unlike a folder that already
  // exists.
  EXPECT_EQ(create_private_directories(dir.path() / "file" / "sub"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tessaly::core
