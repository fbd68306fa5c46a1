#pragma once

// What the program's two HTTP requests (the update information, the model downloads) share of the
// client: its handle, and one mapping of a finished transfer to the program's errors.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tessaly::app {

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One transfer's handle with the options both requests set: its URL, signals off, and an error buffer
// that the mapping below reads.
class HttpTransfer {
 public:
  static Result<HttpTransfer> create(std::string url);

  CURL* get() const { return curl_.get(); }
  const std::string& url() const { return url_; }

  // The transfer's failure as the program's error, none for a success with a 2xx status: a status
  // outside 2xx (also when the client ended the transfer on it) is a non-success status error, anything
  // else an HTTP client error "error sending request for url (<url>)" caused by the client's message.
  // A cancelled transfer is the caller's to recognise first.
  std::optional<Error> failure(CURLcode sent) const;

 private:
  HttpTransfer(std::unique_ptr<CURL, CurlCleanup> curl, std::string url);

  std::unique_ptr<CURL, CurlCleanup> curl_;
  std::string url_;
  // Where the client writes its message; on the heap, so that the handle's pointer to it survives a move.
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> error_text_;
};

// Whether a failure is the network's (no connection, no name resolution, a time-out): to be expected
// offline, unlike a refused or unreadable answer.
bool is_network_failure(const Error& error);

}  // namespace tessaly::app
