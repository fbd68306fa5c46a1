#pragma once

// Test helpers for the MessagePack readers: inputs built from hex and small pieces, and the outcome of a
// read as one text ("ok", or the failure as the program shows it: "path: message").

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec/msgpack/engine.hpp"

namespace tessaly::testing {

using MsgBytes = std::vector<std::uint8_t>;

// "92 c3 c2" → {0x92, 0xc3, 0xc2}; spaces are ignored.
inline MsgBytes hex(std::string_view text) {
  MsgBytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) throw std::invalid_argument("not hex");
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

// A str in its shortest form.
inline MsgBytes str(std::string_view text) {
  MsgBytes out;
  if (text.size() < 32) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
  } else {
    out = {0xd9, static_cast<std::uint8_t>(text.size())};
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

inline MsgBytes bin(std::initializer_list<std::uint8_t> bytes) {
  MsgBytes out;
  out.push_back(0xc4);
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

inline MsgBytes bin_text(std::string_view text) {
  MsgBytes out{0xc4, static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

inline MsgBytes f64(double value) {
  MsgBytes out{0xcb};
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  return out;
}

// Fix headers (up to 15 entries or elements).
inline MsgBytes map(std::uint8_t entries) { return {static_cast<std::uint8_t>(0x80 | entries)}; }
inline MsgBytes arr(std::uint8_t elements) { return {static_cast<std::uint8_t>(0x90 | elements)}; }

template <class... Parts>
MsgBytes cat(const Parts&... parts) {
  MsgBytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// `levels` arrays nested in one another, the innermost empty.
inline MsgBytes nested_arrays(std::size_t levels) {
  MsgBytes out(levels - 1, 0x91);
  out.push_back(0x90);
  return out;
}

template <class T>
std::string outcome(std::span<const std::uint8_t> bytes,
                    codec::msgpack::InputKind kind = codec::msgpack::InputKind::File) {
  const auto result = codec::msgpack::decode_msgpack_with_path<T>(bytes, kind);
  return result ? std::string("ok") : result.error().text();
}

// The value read; throws with the failure's text when the read fails.
template <class T>
T decoded(std::span<const std::uint8_t> bytes) {
  auto result = codec::msgpack::decode_msgpack_with_path<T>(bytes, codec::msgpack::InputKind::File);
  if (!result) throw std::runtime_error(result.error().text());
  return std::move(*result);
}

}  // namespace tessaly::testing
