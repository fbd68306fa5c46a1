#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_descriptor.hpp"

namespace tessaly::core {

Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const auto temporary = TESSALY_TRY(write_temporary_file(target, bytes));
  return replace_with_temporary(temporary, target);
}

Result<std::filesystem::path> write_temporary_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary = target;
  temporary += ".tmp";
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(os_error("create", temporary, errno));
  if (!write_all(fd.get(), std::as_bytes(bytes)) || ::fsync(fd.get()) != 0 || !fd.close()) {
    auto error = os_error("write", temporary, errno);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return temporary;
}

Result<void> replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    auto error = os_error("replace", target, errno);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  // The rename itself reaches the disk only with the folder.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace tessaly::core
