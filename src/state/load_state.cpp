#include "state/load_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "state/default_state.hpp"
#include "state/state_file.hpp"
#include "state/state_reader.hpp"

namespace tessaly::state {
namespace {

// Why loading failed, and whether the file is there to be kept.
struct LoadFailure {
  Error error;
  bool file_present = false;
  std::string cause;  // the path and decode error of a file that does not hold a state
};

Error io_error(const std::filesystem::path& path, std::string_view what, int err) {
  return Error::io(IoError(std::error_code(err, std::system_category()),
                           fmt::format("{} `{}`: {}", what, path.native(),
                                       std::error_code(err, std::system_category()).message())));
}

std::expected<std::vector<std::uint8_t>, Error> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(path, "Failed to open", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(io_error(path, "Failed to inspect", errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(io_error(path, "Not a regular file", EINVAL));
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxStateFileSize)
    return std::unexpected(io_error(path, "Too large to load", EFBIG));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(path, "Failed to read", errno));
    if (n == 0) break;  // the file shrank meanwhile
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<config::PersistentState, LoadFailure> read_state_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)) || ec) {
    return std::unexpected(LoadFailure{
        Error::whatever(fmt::format("Persistent state file does not exist at path `{}`", file.native())), false, {}});
  }
  auto bytes = read_whole_file(file);
  if (!bytes) return std::unexpected(LoadFailure{std::move(bytes.error()), true, {}});
  auto state = decode_persistent_state(*bytes);
  if (!state) return std::unexpected(LoadFailure{state.error().to_error(), true, state.error().text()});
  return std::move(*state);
}

// Moves the file aside under a name no other file has; gives the new path.
std::expected<std::filesystem::path, std::string> keep_unreadable_file(const std::filesystem::path& file,
                                                                       const core::Clock& clock) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  const std::string base = fmt::format("{}.unreadable-{:%Y%m%d-%H%M%S}", file.filename().native(), fmt::localtime(now));
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path kept = file.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
    std::filesystem::rename(file, kept, ec);
    if (ec) return std::unexpected(ec.message());
    return kept;
  }
}

void warn_fallback(const LoadFailure& failure, const std::filesystem::path& file, const core::Clock& clock) {
  std::vector<log::Field> fields;
  if (!failure.cause.empty()) fields.push_back({"cause", failure.cause});
  if (failure.file_present) {
    auto kept = keep_unreadable_file(file, clock);
    if (kept) fields.push_back({"kept_as", kept->native()});
    else fields.push_back({"keep_failed", kept.error()});
  }
  TESSALY_WARN_FIELDS(std::move(fields),
                      "Failed to load persistent state from disk: {}... Falling back to reasonable default state",
                      failure.error.display_text());
}

Result<config::PersistentState> default_state() {
  return persistent_state_from_defaults(TESSALY_TRY(default_persistent_state()));
}

}  // namespace

Result<config::PersistentState> load_persistent_state() {
  auto data_dir = app_data_dir();
  if (!data_dir) {
    TESSALY_WARN("Failed to load persistent state from disk: {}... Falling back to reasonable default state",
                 data_dir.error().display_text());
    return default_state();
  }
  return load_persistent_state_from(*data_dir, core::real_clock());
}

Result<config::PersistentState> load_persistent_state_from(const std::filesystem::path& data_dir,
                                                           const core::Clock& clock) {
  const std::filesystem::path file = data_dir / kStateFileName;
  auto state = read_state_file(file);
  if (state) return std::move(*state);
  warn_fallback(state.error(), file, clock);
  return default_state();
}

}  // namespace tessaly::state
