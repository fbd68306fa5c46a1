#pragma once

// The two routes of the local API, tried in order against one request: the WebSocket route admits a
// complete opening handshake that asks for API version "3", and refuses one whose Origin is not admitted
// (403 with a short reason); whatever else it does not admit goes to the preflight route, which answers
// every GET at the root path with a small JSON document. Pure logic over a view of
// the request, shared by the HTTP/1.1 and the HTTP/2 connections.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessaly::api::detail {

inline constexpr std::string_view kSupportedApiVersion = "3";

// name -> value; a name that comes again replaces the earlier value.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// The application/x-www-form-urlencoded parser of the WHATWG URL Standard over the query string. Never
// fails.
QueryMap decode_form_urlencoded(std::string_view query);

struct RequestView {
  std::string_view method;
  std::string_view target;  // as sent: origin form ("/?a=b"), absolute form or "*"
  // Every header line in order, names as sent.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  // :authority of an HTTP/2 request (checked like Host).
  std::string_view authority;
};

// An answer to send; an empty `content_type` sends none.
struct Answer {
  unsigned status = 0;
  std::string_view content_type;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// The handshake passed and asks for the supported version: switch protocols with the client's key.
struct Admit {
  std::string key;
};

// Read once when the server starts; shared read-only by every request.
struct RouteConfig {
  // Exact `Origin` values a handshake may carry (TESSALY_API_ALLOWED_ORIGINS, comma separated); a
  // handshake with another, or with more than one Origin field, is answered 403.
  std::vector<std::string> allowed_origins;

  static RouteConfig from_environment();
};

// Routes one request. `can_upgrade` is false for HTTP/2 streams, where no handshake can complete. Logs the
// routes' lines (target tessaly_lib::api).
std::variant<Answer, Admit> route_api_request(const RouteConfig& config, const RequestView& request, bool can_upgrade);

// The Sec-WebSocket-Accept value for a client key: base64 of the SHA-1 of the key and RFC 6455's GUID.
std::string websocket_accept_key(std::string_view client_key);

}  // namespace tessaly::api::detail
