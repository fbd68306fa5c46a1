#pragma once

// A log sink that keeps the program's error lines as they were logged, for a test to read at its end.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace tessaly::app::testing {

class ErrorLines final : public core::log::Sink {
 public:
  // Only lines whose target starts with `target_prefix`: a test with a toolkit running passes the
  // program's own ("tessaly_lib"), as the toolkit's forwarded records come at any moment.
  explicit ErrorLines(std::string target_prefix = {})
      : core::log::Sink(core::log::Level::Error), target_prefix_(std::move(target_prefix)) {}
  void write(const core::log::Event& event) override {
    if (!event.target.starts_with(target_prefix_)) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(event.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  const std::string target_prefix_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessaly::app::testing
