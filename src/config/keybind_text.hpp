#pragma once

// The text forms of a hot key: its modifiers ("CTRL + SHIFT"), its key's name ("F12"), and the two
// together as the exit hint shows them ("CTRL + SHIFT + F12").

#include <cstdint>
#include <string>
#include <string_view>

#include "config/settings_records.hpp"

namespace tessaly::config {

// The set modifiers named "CTRL", "META", "ALT", "SHIFT", in that order, joined by " + "; empty for none.
std::string keybind_display_text(const KeybindModifiers& modifiers);

// The name of a set-1 scan code (extended keys as 0xE000 plus the code); "Unknown" for codes without one.
std::string_view key_name(KeybindKey key);

// The modifier text, " + " and the key's name; the key's name alone without modifiers.
std::string keybind_text(const Keybind& keybind);

}  // namespace tessaly::config
