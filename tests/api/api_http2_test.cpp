// HTTP/2 with prior knowledge, through libcurl: every preflight answer is the HTTP/1.1 one.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;

// The parts of an answer that must agree between the protocols. The defaulted comparison covers
// all four fields, so one EXPECT_EQ checks the whole answer, while headers not listed here may
// differ.
struct Exchange {
  long status = 0;
  std::string content_type;  // empty when none was sent
  std::string content_length;
  std::string body;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a header in a block of "Name: value\r\n" lines, or empty.
std::string header_value(const std::string& head, std::string_view name) {
  // The leading line break ties the match to the start of a line, so "content-type" is not found
  // inside "x-content-type". `name` must be lower case, as it is searched for in a lowered copy.
  const std::string needle = "\r\n" + std::string(name) + ":";
  const auto at = lower(head).find(needle);
  if (at == std::string::npos) return {};
  // Lowering keeps the length, so a position found in the copy also fits the original, and the
  // value keeps its case.
  auto value = head.substr(at + needle.size(), head.find("\r\n", at + needle.size()) - at - needle.size());
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

Exchange over_http1(std::uint16_t port, std::string_view method, std::string_view target) {
  RawClient client(port);
  client.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string answer = client.read_http_response();
  const auto split = answer.find("\r\n\r\n");
  // Keeps the line break that ends the last header, which header_value needs to find the end of
  // that value.
  const std::string head = answer.substr(0, split + 2);
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at position 9.
  return {std::stol(answer.substr(9, 3)), header_value(head, "content-type"), header_value(head, "content-length"),
          answer.substr(split + 4)};
}

// Serves both body and headers. libcurl aborts the transfer when the returned count differs from
// the bytes it passed.
size_t append_to(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct CurlResult {
  Exchange exchange;
  long http_version = 0;
};

CurlResult over_http2(const std::string& url, std::string_view method, curl_slist* resolve = nullptr) {
  CURL* curl = curl_easy_init();
  std::string head;
  CurlResult result;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Speaks HTTP/2 from the first byte, with no upgrade from HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  // libcurl copies string options, so the temporary may end with this statement.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.exchange.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append_to);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  // Keeps proxy settings in the environment from diverting the request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The list is not copied: the caller keeps it until the transfer is over and then frees it.
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  const CURLcode code = curl_easy_perform(curl);
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.exchange.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.http_version);
  curl_easy_cleanup(curl);
  result.exchange.content_type = header_value("\r\n" + head, "content-type");
  result.exchange.content_length = header_value("\r\n" + head, "content-length");
  return result;
}

struct Http2Case {
  const char* method;
  const char* target;
};

TEST(ApiHttp2, PreflightAnswersEqualTheHttp1Ones) {
  // "%33" is the percent-encoded "3", so the fourth query carries the same version as the first.
  const std::vector<Http2Case> cases = {
      {"GET", "/?api_version=3"}, {"GET", "/?api_version=2"},  {"GET", "/"},   {"GET", "/?api_version=%33"},
      {"GET", "/other"},          {"POST", "/?api_version=3"}, {"HEAD", "/x"},
  };
  TestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Exchange expected = over_http1(server.port, c.method, c.target);
    const auto got = over_http2("http://127.0.0.1:" + std::to_string(server.port) + c.target, c.method);
    EXPECT_EQ(got.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(got.exchange, expected);
  }
  // Each case is sent over both protocols, so four entries stand for two successful cases out of
  // seven.
  EXPECT_EQ(server.log.count("API client performed successful preflight check"), 4u);
}

TEST(ApiHttp2, AForeignAuthorityIsRefused) {
  TestServer server;
  // The form is host:port:address. The name resolves to the local server without DNS, so the
  // request arrives there with a foreign authority.
  const std::string entry = "evil.example:" + std::to_string(server.port) + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, entry.c_str());
  const auto got = over_http2("http://evil.example:" + std::to_string(server.port) + "/?api_version=3", "GET", resolve);
  curl_slist_free_all(resolve);
  EXPECT_EQ(got.exchange, (Exchange{403, "", "0", ""}));
  EXPECT_EQ(server.log.count("API request refused: host `evil.example:"), 1u);
}

}  // namespace
}  // namespace tessaly::api
