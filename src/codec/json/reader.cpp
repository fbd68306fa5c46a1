/*
 * Turns single JSON values, numeric map keys and variant tags into typed C++ values, and words the
 * message when one does not fit. Tree numbers and key texts both become one Number, which
 * integer_from_number narrows to the target width, so the two sources share range checks and
 * wording. A key text first passes a grammar scan that finds where the number ends and whether it
 * is an integer, and only then is a value built from it. Nothing is kept between calls; a failure
 * travels back as a message.
 */
#include "codec/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "codec/float_text.hpp"

namespace tessaly::codec::json::read_detail {
namespace {

// A number as the tree or a numeric key holds it: exactly one of the three forms.
struct Number {
  // Only the member that `form` names has meaning. Signed always means below zero, because both
  // number_of and scan_key_number give zero and positive integers as Unsigned.
  enum class Form : std::uint8_t { Unsigned, Signed, Float };
  Form form = Form::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// A text between double quotes with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size(); ++k) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // the c < 0x20 test as control characters.
    const auto c = static_cast<unsigned char>(text[k]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else if (c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[k + 1]) <= 0x9F) {
          // U+0080 to U+009F, the second block of control characters.
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[k + 1]));
          ++k;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string number_text(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned:
      return fmt::format("integer `{}`", number.u);
    case Number::Form::Signed:
      return fmt::format("integer `{}`", number.i);
    case Number::Form::Float:
      return fmt::format("floating point `{}`", float_text(number.f));
  }
  return {};
}

std::optional<Number> number_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      return Number{Number::Form::Unsigned, value.get<std::uint64_t>(), 0, 0.0};
    case Json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A tree built in code can hold 5 as a signed integer. Folding it into Unsigned keeps Signed
      // for negatives, which integer_from_number relies on when it checks only the lower bound.
      if (i >= 0) return Number{Number::Form::Unsigned, static_cast<std::uint64_t>(i), 0, 0.0};
      return Number{Number::Form::Signed, 0, i, 0.0};
    }
    case Json::value_t::number_float:
      return Number{Number::Form::Float, 0, 0, value.get<double>()};
    default:
      return std::nullopt;
  }
}

// What was found, as the reading errors name it.
std::string found_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
      // These three types are the ones for which number_of returns a value, so the dereference
      // never meets an empty optional.
      return number_text(*number_of(value));
    case Json::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      return "null";
  }
  return {};
}

// Compares at 64 bits before narrowing, so the casts never cut off digits. For u8, 255 is stored
// while 256 leaves the switch and becomes an "invalid value" message. A floating point number is
// an "invalid type" even when it is whole, so 3.0 is not taken as 3.
template <class Int>
ReadStatus integer_from_number(const Number& number, Int& out, std::string_view expected) {
  constexpr auto kMin = std::numeric_limits<Int>::min();
  constexpr auto kMax = std::numeric_limits<Int>::max();
  switch (number.form) {
    case Number::Form::Unsigned:
      if (number.u <= static_cast<std::uint64_t>(kMax)) {
        out = static_cast<Int>(number.u);
        return {};
      }
      break;
    case Number::Form::Signed:
      // For unsigned targets kMin is 0, and a Signed number is below zero, so it always fails
      // here. For i32, -2147483648 still passes.
      if (number.i >= static_cast<std::int64_t>(kMin)) {
        out = static_cast<Int>(number.i);
        return {};
      }
      break;
    case Number::Form::Float:
      return std::unexpected(fmt::format("invalid type: {}, expected {}", number_text(number), expected));
  }
  return std::unexpected(fmt::format("invalid value: {}, expected {}", number_text(number), expected));
}

template <class Int>
ReadStatus read_integer(const Json& value, Int& out, std::string_view expected) {
  const auto number = number_of(value);
  if (!number) return std::unexpected(invalid_type_text(value, expected));
  return integer_from_number(*number, out, expected);
}

// ---- Numeric keys: a decimal number in the key's text, by the JSON number grammar -----------------------

constexpr std::string_view kNotANumericKey = "invalid value: expected key to be a number in quotes";

// A key counts as a text of one line, so only the column varies; it starts at 1.
std::string at_column(std::string message, std::size_t column) {
  return fmt::format("{} at line 1 column {}", message, column);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the number grammar found at the start of a key.
struct ScannedNumber {
  std::size_t end = 0;  // the count of characters taken
  bool negative = false;
  bool is_float = false;          // a fraction, an exponent, or digits beyond 64 bits
  // Magnitude without the sign. Not to be used once is_float is set, since a fraction, an exponent
  // or digits that did not fit are missing from it.
  std::uint64_t significand = 0;  // of an integer
};

// Reads the JSON number grammar from the start of `key`. Errors carry the position where reading stopped.
std::expected<ScannedNumber, std::string> scan_number_grammar(std::string_view key) {
  const std::size_t n = key.size();
  std::size_t pos = 0;
  ScannedNumber scanned;
  // Needs a key that is not empty; read_integer_key checks that first.
  scanned.negative = key[0] == '-';
  if (scanned.negative) pos = 1;
  // The position of the character looked at but not taken.
  const auto peek_column = [&] { return std::min(n, pos + 1); };

  if (pos == n) return std::unexpected(at_column("EOF while parsing a value", pos));
  const char first = key[pos++];
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at column 2, the digit looked at but not taken.
    if (pos < n && is_digit(key[pos])) return std::unexpected(at_column("invalid number", peek_column()));
  } else if (is_digit(first)) {
    scanned.significand = static_cast<std::uint64_t>(first - '0');
    while (pos < n && is_digit(key[pos])) {
      const auto digit = static_cast<std::uint64_t>(key[pos] - '0');
      // Tested before multiplying, so the product cannot wrap. After 1844674407370955161 a digit 5
      // still fits, giving the largest 64-bit value, while a 6 sets overflow. Later digits are
      // still stepped over so that `end` covers the whole number.
      if (scanned.significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        overflow = true;
      else
        scanned.significand = scanned.significand * 10 + digit;
      ++pos;
    }
  } else {
    // The offending character has been taken by now, so "-x" reports column 2.
    return std::unexpected(at_column("invalid number", pos));
  }

  scanned.is_float = overflow;
  if (pos < n && key[pos] == '.') {
    scanned.is_float = true;
    ++pos;
    const std::size_t digits_start = pos;
    while (pos < n && is_digit(key[pos])) ++pos;
    // At least one digit must follow the point: "1." ends too early at column 2, "1.x" is invalid
    // at column 3.
    if (pos == digits_start) {
      return std::unexpected(at_column(pos < n ? "invalid number" : "EOF while parsing a value", peek_column()));
    }
  }
  if (pos < n && (key[pos] == 'e' || key[pos] == 'E')) {
    scanned.is_float = true;
    ++pos;
    if (pos < n && (key[pos] == '+' || key[pos] == '-')) ++pos;
    if (pos == n) return std::unexpected(at_column("EOF while parsing a value", pos));
    // The character is taken before the test, so the error column points at it: "1ex" reports
    // column 3.
    if (!is_digit(key[pos++])) return std::unexpected(at_column("invalid number", pos));
    while (pos < n && is_digit(key[pos])) ++pos;
  }
  // Text after the number is no error here; "12ab" ends at 2, and read_integer_key refuses the
  // rest.
  scanned.end = pos;
  return scanned;
}

// Whether a number `double` cannot hold is huge rather than tiny: the decimal exponent of its leading digit
// tells which. `text` is the whole number, as the grammar took it.
bool beyond_double_range(std::string_view text, bool negative) {
  const std::size_t end = text.size();
  std::size_t k = negative ? 1 : 0;
  long long digits_before_point = 0, leading_zeros = 0;
  bool after_point = false, seen_nonzero = false;
  for (; k < end && text[k] != 'e' && text[k] != 'E'; ++k) {
    if (text[k] == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) ++digits_before_point;
    // Zeros ahead of the first other digit count on both sides of the point, since each lowers the
    // leading digit's exponent by one.
    if (!seen_nonzero && text[k] == '0')
      ++leading_zeros;
    else
      seen_nonzero = true;
  }
  long long written_exponent = 0;
  if (k < end) {
    std::size_t start = k + 1;
    const bool negative_exponent = text[start] == '-';
    // std::from_chars accepts no plus sign, so the sign is stepped over and applied afterwards.
    // The grammar guarantees a digit behind it.
    if (text[start] == '+' || text[start] == '-') ++start;
    if (std::from_chars(text.data() + start, text.data() + end, written_exponent).ec != std::errc())
      written_exponent = std::numeric_limits<int>::max();
    if (negative_exponent) written_exponent = -written_exponent;
  }
  // "1e400" gives 1 - 0 - 1 + 400 = 400, so it is huge; "0.001e-400" gives 1 - 3 - 1 - 400 = -403,
  // so it is tiny. Comparing with zero is enough only because the caller already knows that the
  // number does not fit.
  return digits_before_point - leading_zeros - 1 + written_exponent > 0;
}

// Reads a number from the start of `key` as a JSON text reader would; on success `consumed` is the count
// of characters it took. Errors carry the position where reading stopped.
std::expected<Number, std::string> scan_key_number(std::string_view key, std::size_t& consumed) {
  const auto scanned = scan_number_grammar(key);
  if (!scanned) return std::unexpected(scanned.error());
  const std::size_t pos = scanned->end;
  const bool negative = scanned->negative;
  const std::uint64_t significand = scanned->significand;
  consumed = pos;

  if (!scanned->is_float) {
    if (!negative) return Number{Number::Form::Unsigned, significand, 0, 0.0};
    // -0 and magnitudes beyond the signed range are floating point, as a JSON reader gives them.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      // Negating while unsigned wraps instead of overflowing, so a magnitude of
      // 9223372036854775808 becomes the smallest 64-bit integer.
      return Number{Number::Form::Signed, 0, static_cast<std::int64_t>(0 - significand), 0.0};
    }
  }
  double value = 0.0;
  // The range stops at `pos`, so only text the grammar accepted is converted.
  const auto [end, ec] = std::from_chars(key.data(), key.data() + pos, value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: tiny magnitudes become zero, huge ones are refused.
    if (beyond_double_range(key.substr(0, pos), negative))
      return std::unexpected(at_column("number out of range", pos));
    // "-1e-400" becomes -0.0 and keeps its sign.
    value = negative ? -0.0 : 0.0;
  }
  (void)end;
  return Number{Number::Form::Float, 0, 0, value};
}

template <class Int>
ReadStatus read_integer_key(std::string_view key, Int& out, std::string_view expected) {
  // Guards the key[0] access in the scan, and gives keys such as "+1" or " 1" the general message
  // without a column.
  if (key.empty() || !(is_digit(key[0]) || key[0] == '-')) return std::unexpected(std::string(kNotANumericKey));
  std::size_t consumed = 0;
  auto number = scan_key_number(key, consumed);
  if (!number) return std::unexpected(std::move(number.error()));
  // The range is checked before leftover text, so "300x" as a u8 key complains about 300 at column
  // 3, not about the x.
  if (auto status = integer_from_number(*number, out, expected); !status)
    return std::unexpected(at_column(std::move(status.error()), consumed));
  // For "12x" `out` already holds 12 at this point, so callers must not use it after a failure.
  if (consumed != key.size()) return std::unexpected(std::string(kNotANumericKey));
  return {};
}

// Splits the lookup result into a flag and two outputs: `index` is set only on success, `error`
// only on failure.
bool is_single_name(std::string_view name, std::span<const std::string_view> names, std::size_t& index,
                    std::string& error) {
  auto found = config::variant_index_from_name(name, names);
  if (!found) {
    error = std::move(found.error());
    return false;
  }
  index = *found;
  return true;
}

}  // namespace

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(found), expected);
}

std::string tagged_type_text(std::string_view name) { return fmt::format("adjacently tagged enum {}", name); }

// The last argument ends the message: 256 gives "invalid value: integer `256`, expected u8".
ReadStatus read_u8(const Json& value, std::uint8_t& out) { return read_integer(value, out, "u8"); }
ReadStatus read_u32(const Json& value, std::uint32_t& out) { return read_integer(value, out, "u32"); }
ReadStatus read_i32(const Json& value, std::int32_t& out) { return read_integer(value, out, "i32"); }

ReadStatus read_f32(const Json& value, float& out) {
  // Half-way between the largest f32 and 2^128: from here on a double rounds to an infinity.
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      // No range check is needed, as 64-bit integers lie far below the largest float. They may
      // still round: 16777217 becomes 16777216.
      out = static_cast<float>(value.get<std::uint64_t>());
      return {};
    case Json::value_t::number_integer:
      out = static_cast<float>(value.get<std::int64_t>());
      return {};
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // Written as a negated "less than" so that NaN, which fails every comparison, is refused
      // along with the infinities.
      if (!(std::fabs(number) < kRoundsToInfinity)) {
        return std::unexpected(
            fmt::format("invalid value: floating point `{}`, expected a finite f32", float_text(number)));
      }
      out = static_cast<float>(number);
      return {};
    }
    default:
      return std::unexpected(invalid_type_text(value, "f32"));
  }
}

ReadStatus read_bool(const Json& value, bool& out) {
  // Nothing is converted: 0, 1 and "true" are refused.
  if (!value.is_boolean()) return std::unexpected(invalid_type_text(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

ReadStatus read_text(const Json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

ReadStatus read_path(const Json& value, std::filesystem::path& out) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "path string"));
  // The text is not checked against the file system, and an empty one gives an empty path.
  out = value.get_ref<const std::string&>();
  return {};
}

ReadStatus read_color(const Json& value, config::Color& out) {
  if (!value.is_string()) return std::unexpected(invalid_type_text(value, "a string"));
  // The parsed colour is taken without a check, so only a value that is not a string fails.
  out = config::parse_color(value.get_ref<const std::string&>());
  return {};
}

// Keys such as "-1", "1.0" and "1e2" follow the number grammar but are still refused, the first by
// range and the others as floating point.
ReadStatus read_u8_key(std::string_view key, std::uint8_t& out) { return read_integer_key(key, out, "u8"); }
ReadStatus read_u32_key(std::string_view key, std::uint32_t& out) { return read_integer_key(key, out, "u32"); }

ReadStatus read_tag_member(const Json& tag, std::span<const std::string_view> names, std::size_t& index) {
  std::string error;
  if (tag.is_string()) {
    if (!is_single_name(tag.get_ref<const std::string&>(), names, index, error)) return std::unexpected(error);
    return {};
  }
  if (tag.is_object()) {
    const auto& object = tag.get_ref<const Json::object_t&>();
    // Must come before the dereference of begin(), which an empty object does not allow.
    if (object.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& [name, unit] = *object.begin();
    // The name is looked up before its value is checked, so an unknown name is reported even when
    // the value is not null.
    if (!is_single_name(name, names, index, error)) return std::unexpected(error);
    if (!unit.is_null()) return std::unexpected(invalid_type_text(unit, "unit"));
    return {};
  }
  return std::unexpected(invalid_type_text(tag, "string or map"));
}

ReadStatus read_tag_element(const Json& tag, std::span<const std::string_view> names, std::size_t& index) {
  // An object is refused here, with "invalid type: map, expected variant identifier".
  if (!tag.is_string()) return std::unexpected(invalid_type_text(tag, "variant identifier"));
  std::string error;
  if (!is_single_name(tag.get_ref<const std::string&>(), names, index, error)) return std::unexpected(error);
  return {};
}

}  // namespace tessaly::codec::json::read_detail
