/*
 * Turns a float into text by taking its shortest scientific digits, splitting them into a digit
 * string and a decimal exponent, and placing the point by comparing the two. Both overloads share
 * one template, so each width gets its own shortest digits. The template needs a finite value,
 * since it relies on finding an 'e'; float_text answers NaN and the infinities before calling it.
 */
#include "codec/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tessaly::codec {
namespace {

template <class F>
void append_shortest_of(std::string& out, F value, PlainExponents plain) {
  // The sign bit also catches -0.0, which a comparison with zero would miss.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // The shortest round-trip digits come in scientific form ("1.25e+02"); fixed-form conversion would print
  // the exact expansion instead, so the digits are laid out here.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string digits(1, scientific[0]);
  if (e_at > 1) digits.append(scientific.substr(2, e_at - 2));
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e_at + 1);
  // from_chars does not accept a leading plus, so it is skipped; a minus is read.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0), exponent_text.data() + exponent_text.size(),
                  exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent < plain.min || exponent > plain.max) {
    out.push_back(digits[0]);
    if (count > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
  } else if (exponent < 0) {
    // 0.00125 has digits 125 and exponent -3, so two zeros follow the point.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent >= count - 1) {
    // 1200 has digits 12 and exponent 3, so 3 - 1 = 2 zeros are added.
    out.append(digits).append(static_cast<std::size_t>(exponent - (count - 1)), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1))
        .append(".")
        .append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

}  // namespace

void append_shortest(std::string& out, double value, PlainExponents plain) { append_shortest_of(out, value, plain); }

void append_shortest(std::string& out, float value, PlainExponents plain) { append_shortest_of(out, value, plain); }

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text;
  append_shortest(text, value);
  return text;
}

}  // namespace tessaly::codec
