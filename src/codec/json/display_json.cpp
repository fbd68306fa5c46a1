/*
 * Writes one member of a JSON object whose braces are the caller's, with has_members carrying the
 * comma state between members.
 */
#include "codec/json/display_json.hpp"

#include "codec/json/writer.hpp"

namespace tessaly::codec::json {

void write_display_kind_entry_json(DisplayKind kind, std::string& out, bool& has_members) {
  if (has_members) out.push_back(',');
  codec::json::append_escaped(out, "displayKind");
  out.push_back(':');
  codec::json::append_escaped(out, kind == DisplayKind::Monitor ? "Monitor" : "Window");
  has_members = true;
}

}  // namespace tessaly::codec::json
