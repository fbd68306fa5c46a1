/*
 * Wraps POSIX calls on descriptors and on the process's descriptor limit. read_regular_file opens
 * a path, checks the opened descriptor with fstat, then reads into a buffer of the checked size,
 * while a FileDescriptor closes it on each way out. Its failed system calls become errors through
 * os_error, which takes errno as it stood right after the call. write_all works on a descriptor
 * the caller keeps and leaves errno for the caller to report.
 */
#include "core/file_descriptor.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace tessaly::core {

namespace {

// Has no case for a regular file, since read_regular_file asks only after S_ISREG has failed.
std::string_view file_type_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

}  // namespace

// The error number is a parameter because formatting the text could itself change errno.
Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
  const std::error_code code(err, std::system_category());
  return Error::io(
      IoError(code, fmt::format("Failed to {} `{}`: {} (os error {})", what, path.native(), code.message(), err)));
}

bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same span is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // Drops what was taken: if 4 of 10 bytes went out, the next round offers the last 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (regular files ignore the flag when read);
  // O_NOCTTY: a terminal in the file's place must not become our controlling terminal.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(os_error("open", path, errno));
  struct stat info {};
  // Asks the descriptor, not the path, so a file swapped in at the path after the open cannot pass
  // for the one read.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error("inspect", path, errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(Error::io(
        IoError(std::make_error_code(std::errc::invalid_argument),
                fmt::format("`{}` is not a regular file but {}", path.native(), file_type_text(info.st_mode)))));
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  // Checked before the buffer is allocated, so max_bytes also bounds the memory used; a file of
  // exactly max_bytes passes.
  if (size > max_bytes)
    return std::unexpected(
        Error::io(IoError(std::make_error_code(std::errc::file_too_large),
                          fmt::format("`{}` is larger than {} bytes ({} bytes)", path.native(), max_bytes, size))));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    if (n == 0) break;  // the file shrank while being read: what is there is the content
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unread zeros: with a size of 100 and 60 bytes read, 60 remain.
  bytes.resize(filled);
  return bytes;
}

Result<OpenFileLimit> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(Error::io(IoError::last_os_error()));
  // Filled before the soft limit is changed below: soft 1024 and hard 4096 give before 1024, after
  // 4096.
  const OpenFileLimit raised{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return raised;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(Error::io(IoError::last_os_error()));
  return raised;
}

std::uint64_t open_file_limit() {
  rlimit limit{};
  // getrlimit cannot fail for a valid resource and a valid address.
  (void)::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace tessaly::core
