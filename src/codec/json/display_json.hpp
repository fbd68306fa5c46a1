#pragma once

#include <string>

#include "core/display.hpp"

namespace tessaly::codec::json {

// Appends the member "displayKind" ("Monitor" or "Window") to a JSON object being written: a comma first
// unless the object has no member yet. Marks the object as having members.
void write_display_kind_entry_json(DisplayKind kind, std::string& out, bool& has_members);

}  // namespace tessaly::codec::json
