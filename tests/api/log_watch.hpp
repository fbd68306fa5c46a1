#pragma once

// Captures log events and lets a test block until a given message has been logged: the event the server
// tests wait on instead of sleeping.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace tessaly::api::testing {

class LogWatch {
 public:
  LogWatch();

  // Blocks until `count` events whose message starts with `prefix` have been logged in all.
  void wait_for(std::string_view prefix, std::size_t count = 1);
  // Blocks until `count` events whose message starts with any of `prefixes` have been logged in all.
  void wait_for_any(const std::vector<std::string_view>& prefixes, std::size_t count);
  std::vector<core::log::Event> events() const;
  // The messages of the events at `level` or above of the API's target, in order.
  std::vector<std::string> api_messages(core::log::Level level = core::log::Level::Info) const;
  std::size_t count(std::string_view prefix) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  core::log::ScopedSink registration_;
};

}  // namespace tessaly::api::testing
