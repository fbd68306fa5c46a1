#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/file_descriptor.hpp"

namespace tessaly::core {

namespace {
constexpr int kMaxLinks = 40;
constexpr std::string_view kSuffix = ".tmp";
}  // namespace

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(current, ec);
    if (ec) return std::unexpected(os_error("read the link", current, ec.value()));
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return std::unexpected(os_error("resolve", path, ELOOP));
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const auto temporary = TESSALY_TRY(write_temporary_file(target, bytes));
  return replace_with_temporary(temporary, target);
}

Result<std::filesystem::path> write_temporary_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes) {
  const auto file = TESSALY_TRY(resolve_links(target));
  std::string name = file.native() + ".XXXXXX" + std::string(kSuffix);
  // A name of its own per write (mode 0600): concurrent writers of one target never share it.
  FileDescriptor fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
  const std::filesystem::path temporary = name;
  if (fd.get() < 0) return std::unexpected(os_error("create a temporary file for", file, errno));
  if (!write_all(fd.get(), std::as_bytes(bytes)) || ::fsync(fd.get()) != 0 || !fd.close()) {
    auto error = os_error("write", temporary, errno);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return temporary;
}

Result<void> replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  auto file = resolve_links(target);
  if (!file) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(file).error());
  }
  if (::rename(temporary.c_str(), file->c_str()) != 0) {
    auto error = os_error("replace", *file, errno);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  // The rename itself reaches the disk only with the folder.
  const std::filesystem::path folder = file->has_parent_path() ? file->parent_path() : ".";
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace tessaly::core
