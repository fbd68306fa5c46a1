#pragma once

// What the hot keys and the recording both need of the X keyboard: the modifier masks of the current
// key map, and XKB's detectable auto-repeat (a held key repeats its press without releases in between).

#include <cstdint>

#include "platform/x11.hpp"

namespace tessaly::shell::detail {

struct ModifierMasks {
  std::uint16_t alt = 0;       // the modifier that holds Alt_L
  std::uint16_t meta = 0;      // the modifier that holds Super_L
  std::uint16_t num_lock = 0;  // the modifier that holds Num_Lock
};

ModifierMasks read_modifier_masks(platform::Connection& c);

// False when the server has no XKB or refuses the flag.
bool enable_detectable_auto_repeat(platform::Connection& c);

// Whether X key code `keycode` has a key symbol in the current map.
bool keycode_has_keysym(platform::Connection& c, std::uint8_t keycode);

}  // namespace tessaly::shell::detail
