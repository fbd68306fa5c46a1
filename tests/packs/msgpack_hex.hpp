#pragma once

// Test inputs written as hex bytes, with 'word as a shorthand for the fixstr holding "word":
// "82 'data C4 00" is the bytes 82 A4 64 61 74 61 C4 00.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::testing {

inline std::vector<std::uint8_t> msgpack_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string token;
  while (in >> token) {
    if (token.front() == '\'') {
      const std::string word = token.substr(1);
      if (word.size() >= 32) throw std::invalid_argument("fixstr shorthand longer than 31 bytes");
      out.push_back(static_cast<std::uint8_t>(0xa0 + word.size()));
      out.insert(out.end(), word.begin(), word.end());
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
  }
  return out;
}

}  // namespace tessaly::testing
