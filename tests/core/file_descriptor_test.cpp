// Reading whole files from outside: only regular files within the size cap, and nothing in a file's place
// (a FIFO, a device, a folder) can make the read wait.
#include "core/file_descriptor.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "core/fifo_guard.hpp"

namespace tessaly::core {
namespace {

class ReadRegularFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }

  tessaly::testing::TempDir temp_{"tessaly-read"};
  std::filesystem::path dir_ = temp_.path();
};

// The IO error's own text, which names the file and the reason.
std::string reason(const Result<std::vector<std::uint8_t>>& r) {
  if (r.has_value()) return "read " + std::to_string(r->size()) + " bytes";
  EXPECT_EQ(r.error().kind(), Error::Kind::IO);
  const ErrorLink* source = r.error().source();
  return source ? source->display_text() : "no reason";
}

TEST_F(ReadRegularFileTest, ReadsARegularFileUpToTheCapInclusive) {
  const auto file = write("f.bin", std::string("ab\0cd", 5));
  EXPECT_EQ(read_regular_file(file, 5).value(), (std::vector<std::uint8_t>{'a', 'b', 0, 'c', 'd'}));
  EXPECT_EQ(read_regular_file(write("empty.bin", ""), 0).value(), std::vector<std::uint8_t>{});
}

TEST_F(ReadRegularFileTest, RefusesWhatIsNoRegularFileOrTooLarge) {
  const auto fifo = dir_ / "fifo";
  testing_fifo::make_fifo(fifo);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::uintmax_t max_bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"too large", write("big.bin", "123456"), 5,
       "`" + (dir_ / "big.bin").native() + "` is larger than 5 bytes (6 bytes)"},
      {"folder", dir_, 100, "`" + dir_.native() + "` is not a regular file but a folder"},
      {"character device", "/dev/null", 100, "`/dev/null` is not a regular file but a character device"},
      {"missing", dir_ / "missing.bin", 100,
       "Failed to open `" + (dir_ / "missing.bin").native() + "`: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason(read_regular_file(c.path, c.max_bytes)), c.reason);
  }

  // No writer ever opens it: a blocking open would wait for ever.
  const auto from_fifo = testing_fifo::load_without_blocking(fifo, [&] { return read_regular_file(fifo, 100); });
  EXPECT_EQ(reason(from_fifo), "`" + fifo.native() + "` is not a regular file but a named pipe");
}

// The owner of a pipe's only write end: the read end sees the end of the data once it has closed.
TEST(FileDescriptor, MovingHandsTheDescriptorOverAndReplacingClosesTheOldOne) {
  const auto write_end_closed = [](int read_end) {
    char byte = 0;
    return ::read(read_end, &byte, 1) == 0;
  };
  int first[2], second[2];
  ASSERT_EQ(::pipe(first), 0);
  ASSERT_EQ(::pipe(second), 0);
  const FileDescriptor first_read(first[0]), second_read(second[0]);

  FileDescriptor held(first[1]);
  FileDescriptor taken(std::move(held));
  EXPECT_FALSE(held.valid());
  EXPECT_EQ(taken.get(), first[1]);
  held = FileDescriptor(second[1]);  // replacing nothing closes nothing
  EXPECT_EQ(::write(taken.get(), "x", 1), 1) << "the moved descriptor is still open";
  taken = std::move(held);
  EXPECT_EQ(taken.get(), second[1]);
  char byte = 0;
  ASSERT_EQ(::read(first_read.get(), &byte, 1), 1);
  EXPECT_TRUE(write_end_closed(first_read.get())) << "the replaced descriptor was closed";
  taken = FileDescriptor();
  EXPECT_TRUE(write_end_closed(second_read.get())) << "and so was the last one";
}

}  // namespace
}  // namespace tessaly::core
