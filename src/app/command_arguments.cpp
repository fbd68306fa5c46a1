/*
 * Reads a command's named arguments out of its JSON object. Each reader fetches its value through
 * argument(), checks the type and returns it, or rejects the invocation and returns an empty
 * optional. An empty result therefore means the rejection has already been given to the resolver,
 * and the caller should just stop.
 */
#include "app/command_arguments.hpp"

#include <utility>

#include <fmt/format.h>

#include "codec/json/reader.hpp"

namespace tessaly::app {
namespace {

using Json = nlohmann::json;
namespace read_detail = codec::json::read_detail;

// `read` fills `out` and returns a status; its error text becomes the rejection, and a partly read
// value is never returned.
template <class T, class Read>
std::optional<T> read_scalar(shell::Invocation& invocation, std::string_view key, Read read) {
  const Json* value = argument(invocation, key);
  if (!value) return std::nullopt;
  T out{};
  if (auto status = read(*value, out); !status) {
    reject_argument(invocation, key, status.error());
    return std::nullopt;
  }
  return out;
}

}  // namespace

// All failures in these readers pass through here, which gives them one message form with the key
// and the command.
void reject_argument(shell::Invocation& invocation, std::string_view key, std::string_view message) {
  invocation.resolver.reject(fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.cmd, message));
}

// The pointer leads into `invocation.args` and is good only while that stays unchanged. A key
// holding JSON null counts as present and is left to the reader's type check. Arguments that are
// no object are reported as a missing key.
const Json* argument(shell::Invocation& invocation, std::string_view key) {
  if (invocation.args.is_object()) {
    auto found = invocation.args.find(key);
    if (found != invocation.args.end()) return &*found;
  }
  reject_argument(invocation, key, fmt::format("command {} missing required key {}", invocation.cmd, key));
  return nullptr;
}

std::optional<DisplayKind> read_display_kind(shell::Invocation& invocation) {
  const Json* value = argument(invocation, "displayKind");
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    reject_argument(invocation, "displayKind", read_detail::invalid_type_text(*value, "a string"));
    return std::nullopt;
  }
  const auto& text = value->get_ref<const std::string&>();
  // Compared exactly, so "monitor" in lower case is rejected as an unknown variant.
  if (text == "Monitor") return DisplayKind::Monitor;
  if (text == "Window") return DisplayKind::Window;
  reject_argument(invocation, "displayKind", fmt::format("unknown variant `{}`, expected `Monitor` or `Window`", text));
  return std::nullopt;
}

std::optional<Point> read_point(shell::Invocation& invocation) {
  const Json* value = argument(invocation, "point");
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    reject_argument(invocation, "point", read_detail::invalid_type_text(*value, "struct Point"));
    return std::nullopt;
  }
  Point point;
  // Reads x, then y, through pointers into `point`. The first missing or bad field rejects and
  // returns, so one call never rejects twice; other fields of the object are ignored.
  for (auto [name, out] : {std::pair<std::string_view, std::int32_t*>{"x", &point.x}, {"y", &point.y}}) {
    auto found = value->find(name);
    if (found == value->end()) {
      reject_argument(invocation, "point", fmt::format("missing field `{}`", name));
      return std::nullopt;
    }
    if (auto read = read_detail::read_i32(*found, *out); !read) {
      reject_argument(invocation, "point", read.error());
      return std::nullopt;
    }
  }
  return point;
}

std::optional<bool> read_bool(shell::Invocation& invocation, std::string_view key) {
  return read_scalar<bool>(invocation, key, read_detail::read_bool);
}

std::optional<std::uint32_t> read_u32(shell::Invocation& invocation, std::string_view key) {
  return read_scalar<std::uint32_t>(invocation, key, read_detail::read_u32);
}

}  // namespace tessaly::app
