#pragma once

// The defaults of every configuration record, and the state used when no usable state file exists.

#include <filesystem>
#include <string_view>

#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::state {

inline constexpr std::string_view kLogTarget = "tessaly_lib::state";

// The running program's version, which a state built from the defaults carries ("1.4.1").
std::string_view app_version();

// Fresh defaults on every call. The built-in font files are named by absolute paths in the folder
// "assets/fonts" of the running program's data folder (core::program_folders); the built-in model's path
// stays relative.
Result<config::DefaultConfigs> default_persistent_state();
// The same for an executable at `executable_path`; fails when that path has no parent folder.
Result<config::DefaultConfigs> default_persistent_state_for(const std::filesystem::path& executable_path);

// The fallback state: the defaults' configurations, no window coordinates, the running version.
config::PersistentState persistent_state_from_defaults(config::DefaultConfigs defaults);

}  // namespace tessaly::state
