#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessaly::core {

// Owns a POSIX file descriptor (or none: -1) and closes it when it goes out of scope or is replaced.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    FileDescriptor gone(std::exchange(fd_, std::exchange(other.fd_, -1)));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, so that a failed close (a write that did not reach the disk) is seen.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_ = -1;
};

// The IO error of a failed system call on `path`: "Failed to <what> `<path>`: <reason> (os error <err>)".
Error os_error(std::string_view what, const std::filesystem::path& path, int err);

// Writes all of `bytes`, going on after short and interrupted writes; false with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::span<const std::byte> bytes);

// The whole content of a regular file of at most `max_bytes` bytes: the one way files from outside (state,
// models, packs, fonts) are read. The open never blocks, so a FIFO or a device in a file's place is
// refused at once instead of waiting for a writer; the type and the size are checked on the opened file
// before anything is read. Every failure is an IO error whose text names the file and the reason.
Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The soft limit of open descriptors (RLIMIT_NOFILE) before and after `raise_open_file_limit`.
struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
// Raises this process's soft limit of open descriptors to its hard limit, as a program that serves many
// connections needs (the usual soft limit is 1,024). A failure is an IO error; the limit then stays.
Result<OpenFileLimit> raise_open_file_limit();
// The soft limit of open descriptors now in force.
std::uint64_t open_file_limit();

}  // namespace tessaly::core
