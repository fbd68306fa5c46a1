#pragma once

// The state at start-up: "data.bin" of the data folder, or the default state when there is no usable file.
// A file that exists but cannot be read is kept beside it as "data.bin.unreadable-<YYYYmmdd-HHMMSS>" (local
// time), so that the next save, which replaces "data.bin", cannot destroy it; so is a copy of a file whose
// state is followed by stray bytes, which the next save would leave out.

#include <cstdint>
#include <filesystem>

#include "config/records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace tessaly::state {

// A state file larger than this is not loaded (a state of hundreds of selections takes a few hundred KiB).
inline constexpr std::uintmax_t kMaxStateFileSize = std::uintmax_t{64} << 20;

// Loads the state from the data folder. Every failure to load is logged as one warning and gives the
// default state; stray bytes after a state are one warning too, and that state is used. Only a failure to
// build the defaults is returned.
Result<config::PersistentState> load_persistent_state();
// The same with a given data folder and the clock that names a kept file.
Result<config::PersistentState> load_persistent_state_from(const std::filesystem::path& data_dir,
                                                           const core::Clock& clock);

}  // namespace tessaly::state
