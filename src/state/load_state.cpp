#include "state/load_state.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/file_descriptor.hpp"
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
  std::string cause;  // why the file cannot be read, or the path and decode error of one that holds no state
};

// A state read whole, and how many bytes of the file followed it.
struct LoadedState {
  config::PersistentState state;
  std::size_t stray_bytes = 0;
};

std::expected<LoadedState, LoadFailure> read_state_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)) || ec) {
    return std::unexpected(LoadFailure{
        Error::whatever(fmt::format("Persistent state file does not exist at path `{}`", file.native())), false, {}});
  }
  auto bytes = core::read_regular_file(file, kMaxStateFileSize);
  if (!bytes) {
    const ErrorLink* reason = bytes.error().source();  // names the file and why it cannot be read
    std::string cause = reason ? reason->display_text() : std::string();
    return std::unexpected(LoadFailure{std::move(bytes.error()), true, std::move(cause)});
  }
  auto state = decode_persistent_state_prefix(*bytes);
  if (!state) return std::unexpected(LoadFailure{state.error().to_error(), true, state.error().text()});
  return LoadedState{std::move(state->value), bytes->size() - state->length};
}

// How a file is kept aside: moved, when the defaults take its place, or copied, when its state is used
// and the next save replaces it.
enum class Keep : std::uint8_t { Move, Copy };

// Keeps the file under a name no other file has; gives the new path.
std::expected<std::filesystem::path, std::string> keep_file_aside(const std::filesystem::path& file,
                                                                  const core::Clock& clock, Keep how) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.system_now());
  const std::string base = fmt::format("{}.unreadable-{:%Y%m%d-%H%M%S}", file.filename().native(), fmt::localtime(now));
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path kept = file.parent_path() / (attempt == 1 ? base : fmt::format("{}-{}", base, attempt));
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(kept, ec))) continue;
    if (how == Keep::Move) {
      std::filesystem::rename(file, kept, ec);
    } else if (!std::filesystem::copy_file(file, kept, std::filesystem::copy_options::none, ec) &&
               ec == std::errc::file_exists) {
      continue;  // made since the look
    }
    if (ec) return std::unexpected(ec.message());
    return kept;
  }
}

void push_kept(std::vector<core::log::Field>& fields, const std::filesystem::path& file, const core::Clock& clock,
               Keep how) {
  auto kept = keep_file_aside(file, clock, how);
  if (kept)
    fields.push_back({"kept_as", kept->native()});
  else
    fields.push_back({"keep_failed", kept.error()});
}

void warn_fallback(const LoadFailure& failure, const std::filesystem::path& file, const core::Clock& clock) {
  std::vector<core::log::Field> fields;
  if (!failure.cause.empty()) fields.push_back({"cause", failure.cause});
  if (failure.file_present) push_kept(fields, file, clock, Keep::Move);
  TESSALY_WARN_FIELDS(std::move(fields),
                      "Failed to load persistent state from disk: {}... Falling back to reasonable default state",
                      failure.error.display_text());
}

// The state is used, but the next save would drop what follows it: the file is kept as it is first.
void warn_stray_bytes(std::size_t stray_bytes, const std::filesystem::path& file, const core::Clock& clock) {
  std::vector<core::log::Field> fields;
  push_kept(fields, file, clock, Keep::Copy);
  TESSALY_WARN_FIELDS(std::move(fields),
                      "Persistent state file `{}` has {} stray byte(s) after its state: the state is loaded, and the "
                      "file is kept as it was, since the next save leaves them out",
                      file.native(), stray_bytes);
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
  auto loaded = read_state_file(file);
  if (!loaded) {
    warn_fallback(loaded.error(), file, clock);
    return default_state();
  }
  if (loaded->stray_bytes > 0) warn_stray_bytes(loaded->stray_bytes, file, clock);
  return std::move(loaded->state);
}

}  // namespace tessaly::state
