#pragma once

// PC scan codes of set 1 (extended keys as 0xE000 plus the code), as hot keys are stored, and the Linux
// evdev key codes that X11 key codes are made of (X key code = evdev code + 8).

#include <cstdint>
#include <optional>

namespace tessaly::shell {

// The evdev code of a named key (the 143 codes that have a key name), else none.
std::optional<std::uint16_t> scan_code_to_evdev(std::uint32_t scan_code);
// The inverse; none for a key without a set-1 code of ours.
std::optional<std::uint32_t> evdev_to_scan_code(std::uint16_t evdev);

}  // namespace tessaly::shell
