// The routes over real sockets: a client of our own writes every byte of the request and reads every
// byte of the answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/detail/routes.hpp"
#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;

// Header lines of a complete WebSocket handshake. They hold neither a Host line nor the closing
// blank line, because request() writes both; a case that builds its request by hand has to add
// them itself.
constexpr std::string_view kHandshake =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Each line passed in `headers` must end with its own CRLF, because the CRLF appended after them
// is the blank line that ends the head. A Host line is written regardless, so another one in
// `headers` makes two; requests that need none or a different one are written out by hand.
std::string request(std::string_view method, std::string_view target, std::string_view headers = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "\r\n";
}

// Builds the exact bytes to compare with, so the order of the fields matters as much as their
// values. An empty `content_type` leaves that field out altogether, and the length is counted from
// the body: `{"status":"ok"}` gives Content-Length: 15.
std::string answer(std::string_view status_line, std::string_view content_type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status_line) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  return out + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Also the answer to a GET for version 3 whose upgrade fields do not make a valid handshake, such
// as WebSocket version 8, two Upgrade tokens or a missing key: it is served as a plain preflight,
// not refused.
const std::string kOk = answer("200 OK", "application/json", R"({"status":"ok"})");
// The same for whatever version was asked; only the log line repeats the value. The app_version is
// written out here, so this string has to change whenever the server reports another one.
const std::string kUnsupported =
    answer("400 Bad Request", "application/json", R"({"app_version":"1.4.1","error":"unsupported_api_version"})");
// The root path without an api_version parameter. The JSON body tells it apart from the empty 404
// below, which stands for a path that has no route.
const std::string kNoVersion = answer("404 Not Found", "application/json", R"({"error":"not_found"})");
const std::string kNotFound = answer("404 Not Found", "", "");
// The path is judged before the method: POST to `/` gets this 405, while POST to `/x` gets the 404
// above.
const std::string kNotAllowed =
    answer("405 Method Not Allowed", "text/plain; charset=utf-8", "HTTP method not allowed");

// Used in two ways: as the whole expected line after a preflight, and as a search text whose count
// of 0 shows that a refused request never reached the route.
constexpr std::string_view kPreflightLine = "API client performed successful preflight check";
// Takes the value after decoding, as the server logs it: the query `api_version=3+` is logged as
// `3 ` with a space, and an empty value leaves nothing between the backticks.
std::string unsupported_line(std::string_view value) {
  return "API client requested an unsupported API version `" + std::string(value) + "`";
}

// `log` is the complete list of API lines expected for one sending of the request, in order; an
// empty list means that nothing may be logged.
struct RouteCase {
  const char* name;
  std::string request;
  std::string answer;
  std::vector<std::string> log;
};

TEST(ApiRoutes, EveryAnswerByteForByte) {
  // A handshake for version 2 logs the unsupported version twice where a plain GET logs it once,
  // though the answer is the same. The requests with a body are written out because request() adds
  // headers only.
  const std::vector<RouteCase> cases = {
      {"preflight for 3", request("GET", "/?api_version=3"), kOk, {std::string(kPreflightLine)}},
      {"preflight for 2", request("GET", "/?api_version=2"), kUnsupported, {unsupported_line("2")}},
      {"no query", request("GET", "/"), kNoVersion, {}},
      {"other parameters only", request("GET", "/?version=3&x"), kNoVersion, {}},
      {"other path", request("GET", "/api?api_version=3", kHandshake), kNotFound, {}},
      {"second slash", request("GET", "//?api_version=3"), kNotFound, {}},
      {"POST at the root", request("POST", "/?api_version=3"), kNotAllowed, {}},
      {"POST elsewhere", request("POST", "/x"), kNotFound, {}},
      {"HEAD", request("HEAD", "/?api_version=3"), kNotAllowed, {}},
      {"OPTIONS", request("OPTIONS", "/"), kNotAllowed, {}},
      {"handshake for 2",
       request("GET", "/?api_version=2", kHandshake),
       kUnsupported,
       {unsupported_line("2"), unsupported_line("2")}},
      {"handshake without version", request("GET", "/", kHandshake), kNoVersion, {}},
      {"handshake, WebSocket version 8",
       request("GET", "/?api_version=3",
               "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
       kOk,
       {std::string(kPreflightLine)}},
      {"two Upgrade tokens",
       request("GET", "/?api_version=3",
               "Connection: Upgrade\r\nUpgrade: websocket, h2c\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: abc\r\n"),
       kOk,
       {std::string(kPreflightLine)}},
      {"no key",
       request("GET", "/?api_version=3", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"),
       kOk,
       {std::string(kPreflightLine)}},
      {"POST with a body (read and dropped)",
       "POST /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
       kNotAllowed,
       {}},
      {"GET with a chunked body",
       "GET /?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       kOk,
       {std::string(kPreflightLine)}},
      {"absolute form",
       "GET http://127.0.0.1/?api_version=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       kOk,
       {std::string(kPreflightLine)}},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and its log are shared by the cases, so the log must be emptied before the
    // request goes out; otherwise the exact comparison below would see the lines of the case
    // before.
    server.log.clear();
    RawClient client(server.port);
    client.send(c.request);
    // Reads a single response and leaves the connection open, which the second request on it
    // depends on.
    EXPECT_EQ(client.read_http_response(), c.answer);
    // The answer was written after the routes logged: every line is in.
    EXPECT_EQ(server.log.api_messages(), c.log);
    // Twice on one connection: keep-alive works and the second answer is the same.
    client.send(c.request);
    // For the cases with a body this also shows that the body was consumed the first time: a
    // leftover `hello` would be taken as the start of the next request line and spoil this answer.
    EXPECT_EQ(client.read_http_response(), c.answer);
  }
}

// These requests fail while being read, before any route sees them. Each one gets a bare status
// with `Connection: close` and leaves a single error in the log.
TEST(ApiRoutes, AMalformedRequestIsAnsweredAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  // The answers are spelled out because answer() writes no Connection field. The filler of 17000
  // bytes alone exceeds the limit of 16 * 1024 = 16384, and the case with two Host lines passes
  // just one, since request() supplies the other.
  const std::vector<Case> cases = {
      {"no request line", "garbage\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"a head over 16 KiB", request("GET", "/", "X-Filler: " + std::string(17000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // Connection is a list of tokens; a quoted string is none, so the field is malformed, never an upgrade.
      {"Connection: a quoted string only",
       request("GET", "/?api_version=3",
               "Connection: \"upgrade, x\"\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n"),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"Connection: an escaped quote inside a quoted string",
       request("GET", "/?api_version=3",
               "Connection: \"x\\\", upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n"),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // An HTTP/1.1 request has exactly one Host field (RFC 9112, section 3.2), an upgrade included.
      {"HTTP/1.1 without Host", "GET /?api_version=3 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"a handshake without Host", "GET /?api_version=3 HTTP/1.1\r\n" + std::string(kHandshake) + "\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"two Host lines", request("GET", "/?api_version=3", "Host: 127.0.0.1\r\n"),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.log.clear();
    RawClient client(server.port);
    client.send(c.request);
    // Nothing more comes: a server that took the request for a good one ends the connection all the same.
    client.shutdown_send();
    // Reading to the end checks two things at once: that the answer is complete with nothing after
    // it, and that the server closes the connection.
    EXPECT_EQ(client.read_to_end(), c.answer);
    const auto errors = server.log.api_messages(core::log::Level::Error);
    // An ASSERT, because the next line reads the first element and must not run on an empty list.
    ASSERT_EQ(errors.size(), 1u);
    // Only the common start is compared; what follows is the reason, which depends on the case.
    EXPECT_TRUE(errors[0].starts_with("server connection error: reading a request: ")) << errors[0];
    EXPECT_EQ(server.log.count(kPreflightLine), 0u);  // never routed
  }
  // HTTP/1.0 has no Host requirement.
  RawClient old(server.port);
  // Nothing here ends the sending side, so read_to_end() returns only because the server closes
  // after answering an HTTP/1.0 request that did not ask for keep-alive.
  old.send("GET /?api_version=3 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.read_to_end().starts_with("HTTP/1.0 200 OK\r\n"));
}

// `query` is the text after the question mark, still encoded; the loop below puts `/?` in front of
// it.
struct QueryCase {
  const char* name;
  std::string query;
  std::string answer;
  std::vector<std::string> log;
};

TEST(ApiRoutes, QueryDecoding) {
  // Names and values are decoded first and then compared as text, not as numbers. So `%33` (byte
  // 0x33, the digit 3) is accepted and `api%5Fversion` names the parameter, while `03` and `3 `
  // are other versions. A parameter with an empty value counts as present and gets the 400, not
  // the 404 of a missing one.
  const std::vector<QueryCase> cases = {
      {"percent-escaped digit", "api_version=%33", kOk, {std::string(kPreflightLine)}},
      {"plus is a space", "api_version=3+", kUnsupported, {unsupported_line("3 ")}},
      {"2 then 3: the last counts", "api_version=2&api_version=3", kOk, {std::string(kPreflightLine)}},
      {"3 then 2: the last counts", "api_version=3&api_version=2", kUnsupported, {unsupported_line("2")}},
      {"empty value", "api_version=", kUnsupported, {unsupported_line("")}},
      {"no equals sign", "api_version", kUnsupported, {unsupported_line("")}},
      {"capitals name another parameter", "API_VERSION=3", kNoVersion, {}},
      {"empty pieces skipped", "&&api_version=3&", kOk, {std::string(kPreflightLine)}},
      {"escaped name", "api%5Fversion=3", kOk, {std::string(kPreflightLine)}},
      {"bad escape stays", "api_version=%3", kUnsupported, {unsupported_line("%3")}},
      {"invalid UTF-8 becomes U+FFFD",
       "api_version=%FF3",
       kUnsupported,
       {unsupported_line("\xEF\xBF\xBD"
                         "3")}},
      {"leading zero", "api_version=03", kUnsupported, {unsupported_line("03")}},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.log.clear();
    RawClient client(server.port);
    client.send(request("GET", "/?" + c.query));
    EXPECT_EQ(client.read_http_response(), c.answer);
    EXPECT_EQ(server.log.api_messages(), c.log);
  }
}

TEST(ApiRoutes, FormDecoderFollowsTheUrlStandard) {
  // Empty input gives an empty map, not one entry with an empty name.
  EXPECT_EQ(detail::decode_form_urlencoded(""), detail::QueryMap{});
  // Traced by piece: `a=1=2` splits at the first equals sign only; `b` has none and gets an empty
  // value; in `%2B=%2b+x` the escaped plus signs stay plus signs while the bare one becomes a
  // space. Turning plus signs into spaces after undoing the escapes would lose that difference.
  EXPECT_EQ(detail::decode_form_urlencoded("a=1=2&b&%2B=%2b+x"),
            (detail::QueryMap{{"a", "1=2"}, {"b", ""}, {"+", "+ x"}}));
  // Maximal invalid subparts each become one U+FFFD: a truncated 3-byte sequence is one, a lone
  // continuation byte another.
  EXPECT_EQ(detail::decode_form_urlencoded("k=%E2%82%80%E2%82x%80"),
            (detail::QueryMap{{"k", "\xE2\x82\x80\xEF\xBF\xBDx\xEF\xBF\xBD"}}));
}

// The cases vary in how the fields are written, not in the key, so a single expected answer serves
// for the whole table.
struct HandshakeCase {
  const char* name;
  std::string headers;
};

TEST(ApiRoutes, AdmittedHandshakesSwitchWithRfc6455Accept) {
  // The names `Upgrade` and `websocket` are matched without regard to case, and the Connection
  // value may be spread over several lines or hold empty elements.
  const std::vector<HandshakeCase> cases = {
      {"plain", std::string(kHandshake)},
      {"keep-alive, Upgrade and mixed case",
       "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
      {"Connection split over two lines",
       "Connection: keep-alive\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
      {"Connection list with empty elements and blanks",
       "Connection: , ,\tUpgrade ,\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port);
    client.send(request("GET", "/?api_version=3", c.headers));
    // RFC 6455, section 1.3: this key's accept value.
    EXPECT_EQ(client.read_http_response(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  }
  // A key of any form is used as sent.
  RawClient client(server.port);
  // `x` is not the base64 form of 16 bytes that a proper client sends, yet the handshake is
  // accepted and the key goes into the hash unchanged.
  client.send(
      request("GET", "/?api_version=3",
              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n"));
  // The expected value comes from the server's own helper, so this shows only that the key was
  // passed on as sent, not that the hash is right.
  EXPECT_EQ(client.read_http_response(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                detail::websocket_accept_key("x") + "\r\n\r\n");
  // Pins the helper to a fixed value. Without it, a wrong hash would appear on both sides of the
  // comparison above and still match.
  EXPECT_EQ(detail::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each entry of `lines` becomes a separate Connection header, and `upgrade` says whether the
// request must be admitted as a WebSocket.
struct ConnectionCase {
  const char* name;
  std::vector<std::string_view> lines;  // the Connection lines
  bool upgrade;
};

// The list rule itself (RFC 9110, sections 5.6.1 and 7.6.1), below the HTTP/1.1 parser, which already
// refuses a Connection field that is no token list: comma-separated tokens, blanks and empty elements
// allowed; a quoted string (with its escapes) is not a token, so a field holding one asks for nothing.
TEST(ApiRoutes, TheConnectionFieldIsAListOfTokens) {
  // Whole elements are compared, so `upgrades` does not count, nor does `x upgrade`, which is two
  // words in one element. In `"x\", upgrade` the escaped quote does not close the string, so the
  // word upgrade is still inside it. One bad element spoils the field even when a proper `upgrade`
  // stands beside it.
  const std::vector<ConnectionCase> cases = {
      {"upgrade", {"upgrade"}, true},
      {"mixed case among others", {"keep-alive, UpGrade"}, true},
      {"over two lines", {"keep-alive", "upgrade"}, true},
      {"empty elements and blanks", {" , ,\tupgrade ,"}, true},
      {"no such token", {"keep-alive, upgrades"}, false},
      {"a quoted string only", {"\"upgrade, x\""}, false},
      {"a quoted upgrade", {"\"upgrade\""}, false},
      {"an escaped quote inside a quoted string", {"\"x\\\", upgrade"}, false},
      {"a quoted string beside upgrade", {"\"x\", upgrade"}, false},
      {"a token with a separator in it", {"up/grade, x upgrade"}, false},
      {"a byte outside visible ASCII", {"upgrade, \x7F"}, false},
  };
  // The default configuration is enough: the views below carry no Origin, and everything but the
  // Connection lines is the same in each case, so those lines alone decide the result.
  const detail::RouteConfig config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::RequestView view{"GET", "/?api_version=3", {}, {}};
    // Added as separate entries rather than joined with commas, so the rule has to gather the
    // lines itself, as in the case split over two.
    for (const auto line : c.lines) view.headers.emplace_back("Connection", line);
    view.headers.emplace_back("Upgrade", "websocket");
    view.headers.emplace_back("Sec-WebSocket-Version", "13");
    view.headers.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    const auto routed = detail::route_api_request(config, view, /*can_upgrade=*/true);
    // Only admission is checked; which answer a request gets when it is not admitted is left to
    // the tests over real sockets.
    EXPECT_EQ(std::holds_alternative<detail::Admit>(routed), c.upgrade);
  }
}

// Sets a variable for the fixture's lifetime (read by the server when it starts).
struct ScopedEnv {
  // The 1 makes setenv replace a value that is already there. The destructor unsets the variable
  // whatever it held before.
  ScopedEnv(const char* name, const char* value) : name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  // Only the pointer is kept, and the destructor uses it again, so the text must outlive this
  // object; a string literal does.
  const char* name;
};

// The accept value is computed from the key in kHandshake, so the two have to be changed together.
constexpr std::string_view kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// `log` is compared only when the answer is not kSwitch, as an admitted session writes lines of
// its own. `target` comes last with a default, so just the case that needs another one names it.
struct OriginCase {
  const char* name;
  std::string headers;
  std::string answer;
  std::vector<std::string> log;
  std::string target = "/?api_version=3";
};

const std::string kOriginNotAllowed = answer("403 Forbidden", "text/plain; charset=utf-8", "Origin not allowed");
// Two Origin fields are refused even when both hold the same listed origin, so the server never
// has to choose between them.
const std::string kTwoOrigins = answer("403 Forbidden", "text/plain; charset=utf-8", "More than one Origin field");

TEST(ApiRoutes, BrowserOriginsAndForeignHostNamesAreRefused) {
  // The value tests the parsing as well: the blanks around the first origin are trimmed and the
  // empty element between the commas is dropped, which leaves two origins. It must be declared
  // before the server, which reads it at start.
  const ScopedEnv origins("TESSALY_API_ALLOWED_ORIGINS", " http://localhost:5173 ,,tessaly://localhost");
  const std::string handshake(kHandshake);
  // An origin has to match a listed one byte for byte, so other capitals or a trailing slash are
  // refused. The check comes before the version is looked at: a handshake to `/` with an unlisted
  // origin gets 403, not the 404 for a missing version. A plain preflight is not checked for its
  // origin.
  const std::vector<OriginCase> cases = {
      {"no Origin (a native client)", handshake, std::string(kSwitch), {}},
      {"listed Origin", handshake + "Origin: http://localhost:5173\r\n", std::string(kSwitch), {}},
      {"second listed Origin", handshake + "Origin: tessaly://localhost\r\n", std::string(kSwitch), {}},
      {"unlisted Origin",
       handshake + "Origin: https://example.com\r\n",
       kOriginNotAllowed,
       {"API client handshake refused: origin `https://example.com` is not allowed"}},
      {"listed Origin but another case",
       handshake + "Origin: HTTP://LOCALHOST:5173\r\n",
       kOriginNotAllowed,
       {"API client handshake refused: origin `HTTP://LOCALHOST:5173` is not allowed"}},
      {"listed Origin and a slash",
       handshake + "Origin: http://localhost:5173/\r\n",
       kOriginNotAllowed,
       {"API client handshake refused: origin `http://localhost:5173/` is not allowed"}},
      {"the opaque origin of a sandboxed or local page",
       handshake + "Origin: null\r\n",
       kOriginNotAllowed,
       {"API client handshake refused: origin `null` is not allowed"}},
      {"unlisted Origin without a version",
       handshake + "Origin: https://example.com\r\n",
       kOriginNotAllowed,
       {"API client handshake refused: origin `https://example.com` is not allowed"},
       "/"},
      {"a listed Origin and an unlisted one",
       handshake + "Origin: http://localhost:5173\r\nOrigin: https://example.com\r\n",
       kTwoOrigins,
       {"API client handshake refused: more than one Origin field"}},
      {"a listed Origin twice",
       handshake + "Origin: http://localhost:5173\r\nOrigin: http://localhost:5173\r\n",
       kTwoOrigins,
       {"API client handshake refused: more than one Origin field"}},
      {"Origin on a plain preflight", "Origin: https://example.com\r\n", kOk, {std::string(kPreflightLine)}},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.log.clear();
    RawClient client(server.port);
    client.send(request("GET", c.target, c.headers));
    EXPECT_EQ(client.read_http_response(), c.answer);
    if (c.answer == kSwitch) {
      // Admitted: its session ends when the client goes, before the next case.
      client.close();
      // The server notices the close on its own time. Without this wait, the session's last line
      // could arrive after the next case has cleared the log and break its exact comparison.
      server.log.wait_for("API client session ended");
      EXPECT_EQ(server.log.count("API client handshake refused"), 0u);
    } else {
      // The answer has been read by now, so the refusal, or the preflight line of the last case,
      // is already in the log.
      EXPECT_EQ(server.log.api_messages(), c.log);
    }
  }
}

// `host_lines` is the full header text with its CRLF. `target` may be a whole URL, whose authority
// then decides instead of the Host line.
struct HostCase {
  const char* name;
  std::string host_lines;
  bool allowed;
  std::string target = "/?api_version=3";
};

TEST(ApiRoutes, OnlyLoopbackHostNamesAreRouted) {
  const std::vector<HostCase> cases = {
      {"127.0.0.1 with the port", "Host: 127.0.0.1:9455\r\n", true},
      {"localhost in capitals", "Host: LOCALHOST\r\n", true},
      {"[::1] with a port", "Host: [::1]:80\r\n", true},
      {"a rebound name", "Host: evil.example:9455\r\n", false},
      {"a suffix of localhost", "Host: localhost.evil.example\r\n", false},
      {"another loopback address", "Host: 127.0.0.2\r\n", false},
      {"a port that is no number", "Host: 127.0.0.1:x\r\n", false},
      // An absolute-form target's authority stands in for the Host (RFC 9112, section 3.2.2).
      {"absolute form naming loopback", "Host: 127.0.0.1\r\n", true, "http://localhost:9455/?api_version=3"},
      {"absolute form naming another host", "Host: 127.0.0.1\r\n", false, "http://evil.example/?api_version=3"},
      {"absolute form without a path", "Host: 127.0.0.1\r\n", false, "http://evil.example?api_version=3"},
      {"absolute form with loopback as user part", "Host: 127.0.0.1\r\n", false,
       "http://127.0.0.1@evil.example/?api_version=3"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.log.clear();
    RawClient client(server.port);
    // Written out because request() would add its own Host line, and a second one makes the
    // request malformed before its host is ever judged.
    client.send("GET " + c.target + " HTTP/1.1\r\n" + c.host_lines + "\r\n");
    const auto warns = server.log.api_messages(core::log::Level::Warn);
    if (c.allowed) {
      EXPECT_EQ(client.read_http_response(), kOk);
      EXPECT_TRUE(server.log.api_messages(core::log::Level::Warn).empty());
    } else {
      // This refusal has neither a Content-Type nor a body, unlike the 403 for an origin, which
      // explains itself in plain text.
      EXPECT_EQ(client.read_http_response(), answer("403 Forbidden", "", ""));
      // An ASSERT guards the index on the next line. Just the start of the warning is compared,
      // since the host in it changes with the case.
      ASSERT_EQ(server.log.api_messages(core::log::Level::Warn).size(), 1u);
      EXPECT_TRUE(server.log.api_messages(core::log::Level::Warn)[0].starts_with("API request refused: host `"));
      EXPECT_EQ(server.log.count(kPreflightLine), 0u);
    }
  }
  // Before any route: a rebound handshake never reaches the session.
  RawClient client(server.port);
  // The handshake is valid apart from its Host, so without the host check it would be answered
  // with 101 and begin a session.
  client.send("GET /?api_version=3 HTTP/1.1\r\nHost: evil.example\r\n" + std::string(kHandshake) + "\r\n");
  EXPECT_EQ(client.read_http_response(), answer("403 Forbidden", "", ""));
}

}  // namespace
}  // namespace tessaly::api
