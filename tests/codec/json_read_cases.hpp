#pragma once

// Shared by the JSON reader tests: a reading outcome as one text ("ok" or the error's message), and rows
// of (input, outcome, expected outcome) checked in one loop.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "codec/json/reader.hpp"
#include "codec/json/record_writer.hpp"

namespace tessaly::codec::json::testing {

using Json = nlohmann::json;

template <class T>
std::string outcome(const Json& value) {
  const auto result = from_json_value<T>(value);
  if (result) return "ok";
  EXPECT_EQ(result.error().kind(), Error::Kind::JSON);
  return result.error().source()->display_text();
}

// JSON text; a const char* so that it is never taken for a JSON string value.
template <class T>
std::string outcome(const char* text) {
  return outcome<T>(Json::parse(text));
}

template <class T>
T read_ok(const Json& value) {
  auto result = from_json_value<T>(value);
  EXPECT_TRUE(result.has_value()) << value.dump() << ": " << result.error().source()->display_text();
  return result ? std::move(*result) : T{};
}

template <class T>
T read_ok(const char* text) {
  return read_ok<T>(Json::parse(text));
}

struct Case {
  std::string input;
  std::string got;
  std::string expected;
};

template <class T>
Case row(const char* input, std::string_view expected) {
  return {std::string(input), outcome<T>(input), std::string(expected)};
}

template <class T>
Case row(const Json& input, std::string_view expected) {
  return {input.dump(), outcome<T>(input), std::string(expected)};
}

inline void expect_rows(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "input: " << c.input;
}

// A value as the page writes it (get_state's form).
template <class T>
Json json_of(const T& value) {
  std::string out;
  EXPECT_TRUE(write_value(out, value).has_value());
  return Json::parse(out);
}

// `base` with one member replaced (or added).
inline Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

// `base` without one member.
inline Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

}  // namespace tessaly::codec::json::testing
