/*
 * Appends JSON tokens for texts and floats to the end of the caller's string.
 */
#include "codec/json/writer.hpp"

#include <cmath>

#include "codec/float_text.hpp"

namespace tessaly::codec::json {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // bytes below; as unsigned they pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_f32(std::string& out, float value) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_shortest(out, value, {.min = -6, .max = 12});
}

}  // namespace tessaly::codec::json
