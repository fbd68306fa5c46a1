/*
 * Prepares a libcurl handle for one request and turns its outcome into the program's error type.
 * The caller performs the transfer itself and then passes the result code back to be judged.
 */
#include "app/http_transfer.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessaly::app {
namespace {

// Both the error's text and the network-failure test use this prefix; wording it separately in
// either place would break the test.
constexpr std::string_view kSendFailure = "error sending request for url";

}  // namespace

HttpTransfer::HttpTransfer(std::unique_ptr<CURL, CurlCleanup> curl, std::string url)
    : curl_(std::move(curl)), url_(std::move(url)), error_text_(std::make_unique<std::array<char, CURL_ERROR_SIZE>>()) {
  curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl_.get(), CURLOPT_ERRORBUFFER, error_text_->data());
  curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
}

Result<HttpTransfer> HttpTransfer::create(std::string url) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error::http_client(GeneralError("the HTTP client could not be built")));
  return HttpTransfer(std::move(curl), std::move(url));
}

std::optional<Error> HttpTransfer::failure(CURLcode sent) const {
  long status = 0;
  curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
  // The status decides even when the transfer itself succeeded: 204 passes, 304 is an error.
  if (sent == CURLE_HTTP_RETURNED_ERROR || (sent == CURLE_OK && (status < 200 || status > 299)))
    return Error::non_success_status_code_request_response(static_cast<std::uint16_t>(status));
  if (sent == CURLE_OK) return std::nullopt;
  // libcurl may leave the buffer empty, in which case its generic text for the code is used.
  const std::string detail = (*error_text_)[0] != '\0' ? error_text_->data() : curl_easy_strerror(sent);
  return Error::http_client(
      GeneralError(fmt::format("{} ({})", kSendFailure, url_), std::make_shared<GeneralError>(detail)));
}

bool is_network_failure(const Error& error) {
  const auto* request = error.source_as<GeneralError>();
  // The kind alone is not enough: a handle that could not be created has the same kind but another
  // message, and gives false.
  return error.kind() == Error::Kind::HttpClient && request != nullptr && request->message().starts_with(kSendFailure);
}

}  // namespace tessaly::app
