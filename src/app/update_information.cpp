/*
 * Settles whether the update check may run, and carries out its request. The build's setting comes
 * first, and the start's option and environment variable can then only switch it off. A request
 * posts the program's version as a form and collects the body in a string. That body goes through
 * a parse that also looks for repeated members, then through a field-by-field check that builds a
 * new array under the page's names. The first problem found ends the work with an error, so a
 * partly read answer is never returned.
 */
#include "app/update_information.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/build_options.hpp"
#include "app/http_transfer.hpp"
#include "core/log.hpp"
#include "state/default_state.hpp"

namespace tessaly::app {
namespace {

using Json = nlohmann::json;

// Which record an object of the body is, from where it stands: the top array holds versions, a version's
// "localized_features" holds features. Only their members are checked for repetition; a language map
// keeps the later of two equal keys, as the parse does.
enum class Kind : std::uint8_t { Version, Feature, Other, TopArray, FeatureArray };

// One entry per object or array still open during the parse. `seen` holds the known members met so
// far in that object, and `last_key` is the key whose value comes next, which is how an array
// learns that it belongs to "localized_features".
struct Frame {
  Kind kind;
  std::set<std::string> seen;
  std::string last_key;
};

// Keys outside these lists may repeat without the body being refused.
bool is_member(Kind kind, const std::string& key) {
  if (kind == Kind::Version) return key == "version" || key == "localized_features";
  if (kind == Kind::Feature) return key == "title" || key == "desc" || key == "is_main_feature";
  return false;
}

// The parse, refusing a known member given twice in one record.
std::expected<Json, std::string> parse_without_duplicates(std::string_view body) {
  std::vector<Frame> stack;
  std::string duplicate;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    switch (event) {
      case Event::object_start: {
        // The kind follows from the enclosing frame alone. In
        // `[{"localized_features":[{"title":{}}]}]` the frames from the outside in are TopArray,
        // Version, FeatureArray, Feature and, for the title's map, Other.
        Kind kind = Kind::Other;
        if (!stack.empty() && stack.back().kind == Kind::TopArray) kind = Kind::Version;
        if (!stack.empty() && stack.back().kind == Kind::FeatureArray) kind = Kind::Feature;
        stack.push_back({kind, {}, {}});
        break;
      }
      case Event::array_start: {
        Kind kind = Kind::Other;
        // An empty stack means the outermost value. An outermost object becomes Other instead, so
        // its members go unchecked here and the reader turns it down for not being an array.
        if (stack.empty()) kind = Kind::TopArray;
        if (!stack.empty() && stack.back().kind == Kind::Version && stack.back().last_key == "localized_features")
          kind = Kind::FeatureArray;
        stack.push_back({kind, {}, {}});
        break;
      }
      case Event::key: {
        auto& frame = stack.back();
        frame.last_key = parsed.get<std::string>();
        // `insert` reports false when the name was already in the set. Only the first repeated
        // name is kept, and the parse runs on to the end of the body.
        if (is_member(frame.kind, frame.last_key) && !frame.seen.insert(frame.last_key).second && duplicate.empty())
          duplicate = frame.last_key;
        break;
      }
      case Event::object_end:
      case Event::array_end:
        stack.pop_back();
        break;
      case Event::value:
        break;
    }
    return true;
  };
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  // That is tested first: a body both malformed and holding a repeated member is reported as
  // malformed.
  Json value = Json::parse(body.begin(), body.end(), callback, false);
  if (value.is_discarded()) return std::unexpected("the body is not one JSON value");
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

// Gives back a copy of the map once every value has proved to be a string; a map with no entries
// passes.
std::expected<Json, std::string> text_map(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::unexpected(fmt::format("`{}` is not a map", name));
  for (const auto& [key, text] : value.items())
    if (!text.is_string()) return std::unexpected(fmt::format("a value of `{}` is not a string", name));
  return value;
}

// The pointer leads into `object` and lasts only as long as that does. A member present with the
// value null gives a non-null pointer, so it fails the caller's type check rather than counting as
// missing.
const Json* member(const Json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// libcurl may call this several times for one body, so each piece is appended. Returning any other
// number than the bytes offered would make it abort the transfer.
std::size_t write_info_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

UpdateCheck built_update_check() {
  UpdateCheck check{.enabled = kUpdateCheckBuilt};
  if (!check.enabled) check.off_because = "in this build: updates come from the package manager";
  return check;
}

// `built` is a copy, so the caller's check stays as it was. The option is looked at before the
// variable, so with the option given the variable is not read and cannot cause a warning.
UpdateCheck runtime_update_check(UpdateCheck built, bool no_update_check_option,
                                 std::optional<std::string_view> variable) {
  if (!built.enabled) return built;
  if (no_update_check_option) {
    built.enabled = false;
    built.off_because = fmt::format("by {}", kNoUpdateCheckOption);
    return built;
  }
  if (!variable) return built;
  std::string value(*variable);
  // Only this copy is lowercased; the messages show the value as it was set. `No` matches "no" and
  // gives the reason "by TESSALY_UPDATE_CHECK=No". Blanks are not trimmed, so "no " is an unknown
  // value.
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 4> kOn = {"1", "on", "yes", "true"};
  constexpr std::array<std::string_view, 4> kOff = {"0", "off", "no", "false"};
  if (std::ranges::find(kOn, value) != kOn.end()) return built;
  if (std::ranges::find(kOff, value) == kOff.end()) {
    TESSALY_WARN(
        "{} has the value `{}`, which is none of 0, off, no, false, 1, on, yes and true: the update check "
        "is off",
        kUpdateCheckVariable, *variable);
  }
  built.enabled = false;
  built.off_because = fmt::format("by {}={}", kUpdateCheckVariable, *variable);
  return built;
}

// The answer is built from the named members alone, so anything else the server sends is dropped.
// An empty array is valid and gives an empty array.
std::expected<Json, std::string> read_available_updates_info(std::string_view body) {
  auto parsed = parse_without_duplicates(body);
  if (!parsed) return parsed;
  if (!parsed->is_array()) return std::unexpected("the body is not an array");
  Json answer = Json::array();
  for (const auto& info : *parsed) {
    if (!info.is_object()) return std::unexpected("an update is not an object");
    const Json* version = member(info, "version");
    if (!version) return std::unexpected("missing field `version`");
    if (!version->is_string()) return std::unexpected("`version` is not a string");
    const Json* features = member(info, "localized_features");
    if (!features) return std::unexpected("missing field `localized_features`");
    if (!features->is_array()) return std::unexpected("`localized_features` is not an array");
    Json out_features = Json::array();
    for (const auto& feature : *features) {
      if (!feature.is_object()) return std::unexpected("a feature is not an object");
      Json out = Json::object();
      for (const char* name : {"title", "desc"}) {
        const Json* map = member(feature, name);
        if (!map) return std::unexpected(fmt::format("missing field `{}`", name));
        auto checked = text_map(*map, name);
        if (!checked) return std::unexpected(checked.error());
        out[name] = *checked;
      }
      const Json* main = member(feature, "is_main_feature");
      if (!main) return std::unexpected("missing field `is_main_feature`");
      if (!main->is_boolean()) return std::unexpected("`is_main_feature` is not a boolean");
      out["isMainFeature"] = *main;
      out_features.push_back(std::move(out));
    }
    // Renames as it copies: `{"version":"2.0","localized_features":[]}` becomes
    // `{"version":"2.0","localizedFeatures":[]}`.
    answer.push_back(Json{{"version", *version}, {"localizedFeatures", std::move(out_features)}});
  }
  return answer;
}

Result<Json> request_available_updates_info(const std::string& server) {
  auto transfer = TESSALY_TRY(HttpTransfer::create(server + std::string(kAvailableUpdatesInfoPath)));
  CURL* curl = transfer.get();
  const std::string version(state::app_version());
  // Percent-encoding matters for a version with a `+` in it, which a form reader would otherwise
  // take for a space. The result belongs to libcurl and is released with `curl_free` once copied
  // into the form.
  char* escaped = curl_easy_escape(curl, version.data(), static_cast<int>(version.size()));
  const std::string form = "version=" + std::string(escaped ? escaped : "");
  curl_free(escaped);
  const std::string agent = "tessaly/" + version;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"), curl_slist_free_all);
  std::string body;
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps only the pointer to these bytes, as it does with the header list, so `form` and
  // `headers` must live until the transfer has been performed. Setting the fields also makes the
  // request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_info_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (auto failure = transfer.failure(curl_easy_perform(curl))) return std::unexpected(std::move(*failure));
  auto answer = read_available_updates_info(body);
  // A body the reader refuses becomes an HTTP client error, with the reader's message as the inner
  // error.
  if (!answer)
    return std::unexpected(Error::http_client(
        GeneralError("error decoding response body", std::make_shared<GeneralError>(answer.error()))));
  return std::move(*answer);
}

}  // namespace tessaly::app
