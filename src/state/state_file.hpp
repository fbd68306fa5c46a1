#pragma once

// The data folder and the state file "data.bin" in it. Saves replace the file atomically: the new content
// goes to a "data.bin.XXXXXX.tmp" of its own in the same folder, is flushed to the disk, and is then
// renamed over "data.bin", so an interrupted save leaves the previous state whole (and its temporary file,
// which the next start removes).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::state {

inline constexpr std::string_view kStateFileName = "data.bin";
// The folder in the data folder that holds the model files the program downloaded or copied.
inline constexpr std::string_view kMlModelsFolderName = "ml_models";

// $XDG_CONFIG_HOME/Tessaly; asked anew on every call, never created here.
Result<std::filesystem::path> app_data_dir();

// Encodes the whole state (array form) and replaces "data.bin" in the data folder, creating the folder
// when it is missing. Encoding failures leave the file untouched (MessagePackEncode); file failures are IO.
Result<void> save_persistent_state(const config::PersistentState& state);
// The same in a given data folder.
Result<void> save_persistent_state_in(const std::filesystem::path& data_dir, const config::PersistentState& state);

}  // namespace tessaly::state
