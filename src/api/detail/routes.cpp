#include "api/detail/routes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "codec/msgpack/reader.hpp"
#include "core/log.hpp"
#include "state/default_state.hpp"

namespace tessaly::api::detail {
namespace {

inline constexpr std::string_view kRoutesLogTarget = "tessaly_lib::api";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] == '+' ? ' ' : text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  // Each maximal invalid subpart becomes one U+FFFD, as the URL Standard decodes.
  return codec::msgpack::utf8_lossy({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The authority of an absolute-form target ("http://host:port/path?query"), nothing for any other form.
std::optional<std::string_view> absolute_form_authority(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.find('/') < scheme) return std::nullopt;
  const auto rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?"));
}

// The path and the query string of a request target; an absolute-form target loses its scheme and
// authority first.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  if (const auto authority = absolute_form_authority(target)) {
    target.remove_prefix(static_cast<std::size_t>(authority->data() + authority->size() - target.data()));
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

bool is_root(std::string_view path) { return path.empty() || path == "/"; }

// The first value of a header, if the request has it.
const std::string_view* first_header(const RequestView& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

// RFC 9110's tchar: what a token is made of.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// All `Connection` lines joined with ", ", visible ASCII and tabs only, holding the option "upgrade"
// (compared ignoring ASCII case). The field is RFC 9110's list of tokens: elements split at commas,
// trimmed of blanks, empty ones skipped. A quoted string is not a token, so a field holding one (or any
// element that is not a token) is malformed and asks for nothing, whatever its quotes enclose.
bool connection_asks_upgrade(const RequestView& request) {
  std::string joined;
  bool any = false;
  for (const auto& [key, value] : request.headers) {
    if (!iequals(key, "connection")) continue;
    if (any) joined += ", ";
    joined += value;
    any = true;
  }
  if (!any) return false;
  for (const char c : joined) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 32 && byte <= 126))) return false;
  }
  bool upgrade = false;
  std::string_view rest = joined;
  for (;;) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    if (!std::ranges::all_of(item, is_token_char)) return false;
    if (iequals(item, "upgrade")) upgrade = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return upgrade;
}

// Host names a loopback name: 127.0.0.1, localhost or [::1], with any port or none.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || iequals(name, "localhost") || name == "[::1]";
}

// The authority of an absolute-form target (which takes the Host's place, RFC 9112 section 3.2.2), the
// Host lines and the :authority, each checked; a request with none of them passes.
std::optional<std::string_view> refused_host(const RequestView& request) {
  if (const auto authority = absolute_form_authority(request.target); authority && !is_loopback_host(*authority)) {
    return authority;
  }
  for (const auto& [key, value] : request.headers) {
    if (iequals(key, "host") && !is_loopback_host(value)) return value;
  }
  if (!request.authority.empty() && !is_loopback_host(request.authority)) return request.authority;
  return std::nullopt;
}

void log_unsupported_version(std::string_view version) {
  TESSALY_INFO_TO(kRoutesLogTarget, "API client requested an unsupported API version `{}`", version);
}

Answer json(unsigned status, std::string body) { return {status, "application/json", std::move(body)}; }

std::optional<Answer> refuse_path_or_method(std::string_view path, std::string_view method) {
  if (!is_root(path)) return Answer{404, {}, {}};
  if (method != "GET") return Answer{405, "text/plain; charset=utf-8", "HTTP method not allowed"};
  return std::nullopt;
}

Answer origin_refused(std::string_view reason) { return {403, "text/plain; charset=utf-8", std::string(reason)}; }

// A handshake's Origin fields: an answer when they refuse it. A browser page names itself in Origin (one
// field, RFC 6454); native clients send none.
std::optional<Answer> refused_origin(const RouteConfig& config, const RequestView& request) {
  const auto origins =
      std::ranges::count_if(request.headers, [](const auto& field) { return iequals(field.first, "origin"); });
  if (origins > 1) {
    TESSALY_WARN_TO(kRoutesLogTarget, "API client handshake refused: more than one Origin field");
    return origin_refused("More than one Origin field");
  }
  const auto* origin = first_header(request, "origin");
  if (origin && std::ranges::find(config.allowed_origins, *origin) == config.allowed_origins.end()) {
    TESSALY_WARN_TO(kRoutesLogTarget, "API client handshake refused: origin `{}` is not allowed", *origin);
    return origin_refused("Origin not allowed");
  }
  return std::nullopt;
}

// The WebSocket route after the path and method checks: nothing when the request is no complete handshake
// for the supported version (the preflight route answers it), the refusal of a handshake whose Origin is
// not admitted, or the client's key.
std::optional<std::variant<Answer, Admit>> websocket_route(const RouteConfig& config, const RequestView& request,
                                                           std::string_view query) {
  if (!connection_asks_upgrade(request)) return std::nullopt;
  const auto* upgrade = first_header(request, "upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return std::nullopt;
  const auto* version = first_header(request, "sec-websocket-version");
  if (!version || *version != "13") return std::nullopt;
  const auto* key = first_header(request, "sec-websocket-key");
  if (!key) return std::nullopt;
  // Refused outright, whatever the version: a page must learn nothing from the preflight's answer either.
  if (auto refusal = refused_origin(config, request)) return std::move(*refusal);
  const QueryMap map = decode_form_urlencoded(query);
  const auto version_param = map.find("api_version");
  if (version_param == map.end()) return std::nullopt;
  if (version_param->second != kSupportedApiVersion) {
    log_unsupported_version(version_param->second);
    return std::nullopt;
  }
  return Admit{std::string(*key)};
}

Answer preflight_route(std::string_view query) {
  const QueryMap map = decode_form_urlencoded(query);
  const auto version = map.find("api_version");
  if (version == map.end()) return json(404, R"({"error":"not_found"})");
  if (version->second == kSupportedApiVersion) {
    TESSALY_INFO_TO(kRoutesLogTarget, "API client performed successful preflight check");
    return json(200, R"({"status":"ok"})");
  }
  log_unsupported_version(version->second);
  return json(400, fmt::format(R"({{"app_version":"{}","error":"unsupported_api_version"}})", state::app_version()));
}

}  // namespace

QueryMap decode_form_urlencoded(std::string_view query) {
  QueryMap map;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    std::string name = percent_decode(piece.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : percent_decode(piece.substr(equals + 1));
    map.insert_or_assign(std::move(name), std::move(value));
  }
  return map;
}

RouteConfig RouteConfig::from_environment() {
  RouteConfig config;
  const char* listed = std::getenv("TESSALY_API_ALLOWED_ORIGINS");
  std::string_view rest = listed ? listed : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = trim(rest.substr(0, comma));
    if (!item.empty()) config.allowed_origins.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return config;
}

std::variant<Answer, Admit> route_api_request(const RouteConfig& config, const RequestView& request, bool can_upgrade) {
  // A page on another site that resolves its own name to 127.0.0.1 (DNS rebinding) is stopped here.
  if (const auto host = refused_host(request)) {
    TESSALY_WARN_TO(kRoutesLogTarget, "API request refused: host `{}` is not a loopback address", *host);
    return Answer{403, {}, {}};
  }
  const auto [path, query] = split_target(request.target);
  if (auto refusal = refuse_path_or_method(path, request.method)) return std::move(*refusal);
  if (can_upgrade) {
    if (auto routed = websocket_route(config, request, query)) return std::move(*routed);
  }
  return preflight_route(query);
}

std::string websocket_accept_key(std::string_view client_key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string input = std::string(client_key) + std::string(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

}  // namespace tessaly::api::detail
