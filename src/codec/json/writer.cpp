#include "codec/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessaly::codec::json {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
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
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0.0F) {
    out.append("0.0");
    return;
  }
  // Shortest round-trip digits in the form d[.ddd]e±xx.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = text.find('e');
  std::string digits(1, text[0]);
  if (e_pos > 1) digits.append(text.substr(2, e_pos - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  if (exponent >= -6 && exponent <= 12) {
    if (exponent >= n - 1) {
      out.append(digits).append(static_cast<std::size_t>(exponent - n + 1), '0').append(".0");
    } else if (exponent >= 0) {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1))
          .append(".")
          .append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) out.append(".").append(digits, 1);
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out.append(std::to_string(std::abs(exponent)));
}

}  // namespace tessaly::codec::json
