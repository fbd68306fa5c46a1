/*
 * Converts colours between the packed 32-bit value and their text forms. Parsing picks a form by
 * its opening characters and hands the text to small helpers that keep no state between calls. A
 * helper gives up with an empty optional at the first malformed piece, and only the outermost step
 * turns that into opaque black. A caller therefore can't tell rejected text from a real "#000000".
 */
#include "config/color.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace tessaly::config {

std::string color_to_hex_string(Color color) {
  // Alpha 255 is left out here and parse_hex puts it back, so both lengths read back to the same
  // colour. Alpha is written last although it sits in the top byte: 0x80FF0000 becomes
  // "#FF000080".
  if (color.alpha() == 0xFF) return fmt::format("#{:02X}{:02X}{:02X}", color.red(), color.green(), color.blue());
  return fmt::format("#{:02X}{:02X}{:02X}{:02X}", color.red(), color.green(), color.blue(), color.alpha());
}

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Two hex digits, or "+" and one digit ("+F" is 15).
std::optional<std::uint8_t> hex_pair(char a, char b) {
  const auto low = hex_digit(b);
  if (!low) return std::nullopt;
  // The plus sign counts only in first place: "F+" has already failed on its low digit.
  if (a == '+') return *low;
  const auto high = hex_digit(a);
  if (!high) return std::nullopt;
  return static_cast<std::uint8_t>(*high * 16 + *low);
}

std::optional<Color> parse_hex(std::string_view text) {
  // The length counts bytes, "#" included, and keeps the indexing below in bounds: with 9 bytes, i
  // stops at 3 and the last read is text[8].
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  // Seven-character text fills only the first three entries, so alpha keeps its 0xFF.
  std::uint8_t channels[4] = {0, 0, 0, 0xFF};  // r, g, b, a
  for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i) {
    const auto value = hex_pair(text[1 + i * 2], text[2 + i * 2]);
    if (!value) return std::nullopt;
    channels[i] = *value;
  }
  return Color::from_argb(channels[3], channels[0], channels[1], channels[2]);
}

// The length of the Unicode white-space character that starts (or, with `at_end`, ends) `s`, or 0.
std::size_t white_space_length(std::string_view s, bool at_end) {
  // UTF-8 sequences. Each begins with a lead byte, so in valid UTF-8 a match at the end can't
  // start inside another character.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = at_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte)
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

// Removes one character per round from either end. An empty view has length 0, so all-blank text
// ends as an empty view and the loops stop.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_length(s, false)) s.remove_prefix(n);
  while (std::size_t n = white_space_length(s, true)) s.remove_suffix(n);
  return s;
}

// Decimal 0…255: an optional "+", then one or more digits.
std::optional<std::uint8_t> parse_channel(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value at or below 255 * 10 + 9 = 2559, so long input
    // can't overflow it. Leading zeros pass: "007" is 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only the left side is folded, so the right side must be given in lower case.
           return (x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x) == y;
         });
}

// A decimal float: [sign] (digits [. digits] | . digits) [e [sign] digits], or inf, infinity, nan in
// any case. Rounded to the nearest f32.
std::optional<float> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // from_chars takes no leading "+", so the sign comes off here and is applied at the end. A
    // second sign, as in "+-1", then fails the digit scan.
    s.remove_prefix(1);
  }
  float magnitude = 0.0F;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    magnitude = INFINITY;
  } else if (equals_ignoring_case(s, "nan")) {
    magnitude = NAN;
  } else {
    // The scan checks the whole shape first, because from_chars would accept a valid prefix and
    // stop. "1." and ".5" pass; "." has no mantissa digit and fails.
    std::size_t i = 0;
    const auto digits = [&] {
      const std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      return i - start;
    };
    std::size_t mantissa_digits = digits();
    if (i < s.size() && s[i] == '.') {
      ++i;
      mantissa_digits += digits();
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      // An exponent mark needs digits after it: "1e" and "1e+" are refused.
      if (digits() == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone out of range; strtod gives the overflow or underflow.
      const std::string copy(s);
      magnitude = static_cast<float>(std::strtod(copy.c_str(), nullptr));
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return negative ? -magnitude : magnitude;
}

// "r, g, b" or "r, g, b, a" between the parentheses.
std::optional<Color> parse_components(std::string_view inner, bool with_alpha) {
  std::string_view parts[4];
  std::size_t count = 0;
  const std::size_t wanted = with_alpha ? 4 : 3;
  while (true) {
    const std::size_t comma = inner.find(',');
    // Tested before storing, so a surplus part is never written past the array. A trailing comma
    // counts as another, empty part, which makes "1,2,3," fail for rgb here and for rgba in
    // parse_float.
    if (count == wanted) return std::nullopt;
    parts[count++] = trim(inner.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (count != wanted) return std::nullopt;
  const auto r = parse_channel(parts[0]);
  const auto g = parse_channel(parts[1]);
  const auto b = parse_channel(parts[2]);
  if (!r || !g || !b) return std::nullopt;
  std::uint8_t alpha = 0xFF;
  if (with_alpha) {
    const auto value = parse_float(parts[3]);
    if (!value) return std::nullopt;
    // Halves round away from zero: 0.5 gives 127.5, then 128.
    const float scaled = std::round(*value * 255.0F);
    // NaN passes through clamp unchanged and has no defined conversion to an integer, so it is
    // mapped to 0 first. Infinities clamp to 0 or 255.
    alpha = std::isnan(scaled) ? 0 : static_cast<std::uint8_t>(std::clamp(scaled, 0.0F, 255.0F));
  }
  return Color::from_argb(alpha, *r, *g, *b);
}

}  // namespace

Color parse_color(std::string_view text) {
  std::optional<Color> color;
  if (text.starts_with('#')) {
    color = parse_hex(text);
  } else if (text.starts_with("rgba(") && text.ends_with(')')) {
    // Drops the five characters of "rgba(" and the closing parenthesis. The prefix ends in "(", so
    // the two tests can't share a character and the length is at least 6.
    color = parse_components(text.substr(5, text.size() - 6), true);
  } else if (text.starts_with("rgb(") && text.ends_with(')')) {
    color = parse_components(text.substr(4, text.size() - 5), false);
  }
  return color.value_or(kOpaqueBlack);
}

}  // namespace tessaly::config
