#pragma once

// Compact JSON text for the page: no white space, texts escaped byte by byte, 32-bit floats in their
// shortest round-trip form. The record writer over the field tables is codec/json/record_writer.hpp.

#include <string>
#include <string_view>

namespace tessaly::codec::json {

// A JSON string: '"' and '\' escaped, 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r, other bytes below 0x20
// as \u00xx (lower-case digits); every other byte, non-ASCII included, unchanged.
void append_escaped(std::string& out, std::string_view text);

// The shortest digits that read back as the same f32: plain notation for exponents -6…12 with ".0" on
// whole values (1.0, 100.0, 0.000001), else d.ddde±x (1e-7, 1e+13); null when not finite.
void append_f32(std::string& out, float value);

}  // namespace tessaly::codec::json
