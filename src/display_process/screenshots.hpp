#pragma once

// Screenshots: the captured and the painted picture of one frame, written as two PNG files under one
// local time stamp into the screenshots folder.

#include <filesystem>

#include "canvas/image.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"

namespace tessaly::display_process {

// The Pictures folder / "Tessaly" / "frames"; not created here.
Result<std::filesystem::path> screenshots_dir();

// Creates the folder and its missing parents when nothing is at the path; succeeds when something is,
// whatever it is.
Result<void> ensure_dir_exists(const std::filesystem::path& path);

// "%Y-%m-%d_%H-%M-%S" of the clock's wall time in the local time zone.
std::string screenshot_stamp(const core::Clock& clock);

// Encodes both pictures (8-bit RGBA, alpha unpremultiplied) before writing either, then writes
// "<stamp>_captured.png" and "<stamp>_rendered.png", replacing files of the same name.
Result<void> save_screenshot(const canvas::Image& captured, const canvas::Image& rendered, const core::Clock& clock);

}  // namespace tessaly::display_process
