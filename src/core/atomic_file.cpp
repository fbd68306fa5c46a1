/*
 * Replaces a file's content in two stages and clears away the leftovers of writes that never
 * reached the second. Each stage resolves the target's links for itself, so a caller running them
 * separately passes the same target to both; only the temporary path travels between them. The
 * name pattern built when writing is the one the cleanup parses, so the two have to change
 * together.
 */
#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "core/file_descriptor.hpp"

namespace tessaly::core {

namespace {
constexpr int kMaxLinks = 40;
constexpr std::string_view kSuffix = ".tmp";
}  // namespace

Result<std::filesystem::path> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  // Forty links use up i = 0 to 39 and the turn with i = 40 finds the file itself; a 41st link
  // ends the loop.
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st {};
    // Any lstat failure ends the walk without an error, which is how a target that does not exist
    // yet resolves.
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
  // "/d/app.conf" gives "/d/app.conf.XXXXXX.tmp". Staying in the target's folder matters because
  // rename cannot cross file systems.
  std::string name = file.native() + ".XXXXXX" + std::string(kSuffix);
  // A name of its own per write (mode 0600): concurrent writers of one target never share it.
  FileDescriptor fd(::mkostemps(name.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC));
  const std::filesystem::path temporary = name;
  if (fd.get() < 0) return std::unexpected(os_error("create a temporary file for", file, errno));
  // The flush has to come before the rename, or a power loss could leave the target's name on
  // incomplete data.
  if (!write_all(fd.get(), std::as_bytes(bytes)) || ::fsync(fd.get()) != 0 || !fd.close()) {
    // Built before the unlink, which may overwrite errno.
    auto error = os_error("write", temporary, errno);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return temporary;
}

Result<void> replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  const auto give_up = [&](Error error) -> Result<void> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  };
  // rename would replace a symbolic link itself, so the link is followed first.
  auto file = resolve_links(target);
  if (!file) return give_up(std::move(file).error());
  // The rename reaches the disk only with the folder, so the folder is opened before anything changes:
  // a save that could not flush it (no descriptor left, say) fails whole instead of reporting success.
  const std::filesystem::path folder = file->has_parent_path() ? file->parent_path() : ".";
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return give_up(os_error("open the folder of", *file, errno));
  if (::rename(temporary.c_str(), file->c_str()) != 0) return give_up(os_error("replace", *file, errno));
  // No give_up here: after the rename the temporary name no longer exists.
  if (::fsync(dir.get()) != 0) return std::unexpected(os_error("flush the folder of", *file, errno));
  return {};
}

bool is_interrupted_write_name(std::string_view name) {
  // "<name>.XXXXXX.tmp", XXXXXX as mkostemps fills it in.
  constexpr std::size_t kRandomPart = 6;
  // The shortest match has 12 characters, such as "a.b1C2d3.tmp"; the length check also keeps the
  // substr below in range.
  if (!name.ends_with(kSuffix) || name.size() < 1 + 1 + kRandomPart + kSuffix.size()) return false;
  name.remove_suffix(kSuffix.size());
  const std::string_view random = name.substr(name.size() - kRandomPart);
  name.remove_suffix(kRandomPart);
  const auto alphanumeric = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // For "app.conf.a1B2c3.tmp", random is "a1B2c3" and name is now "app.conf.".
  return name.size() >= 2 && name.back() == '.' && std::ranges::all_of(random, alphanumeric);
}

Result<std::vector<std::string>> remove_interrupted_writes(const std::filesystem::path& folder) {
  std::vector<std::string> removed;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) {
    if (errno == ENOENT) return removed;
    return std::unexpected(os_error("list the folder", folder, errno));
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error("list the folder", folder, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!is_interrupted_write_name(name)) continue;
    // Only files: a link or a folder of that name is not one of ours, and unlinkat never follows a link.
    struct stat st {};
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(::dirfd(listing.get()), entry->d_name, 0) != 0) {
      // Something else removed it first, so it is not reported as removed here.
      if (errno == ENOENT) continue;
      return std::unexpected(os_error("remove", folder / name, errno));
    }
    removed.emplace_back(name);
  }
  return removed;
}

}  // namespace tessaly::core
