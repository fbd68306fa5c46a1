/*
 * Collects log events in one mutex-guarded list that the logging side appends to and a test
 * queries or blocks on. Each write wakes the waiters, which recount the whole list, so events
 * logged before a wait began count too. Waits have no timeout.
 */
#include "log_watch.hpp"

#include <algorithm>

namespace tessaly::api::testing {

class LogWatch::Sink final : public core::log::Sink {
 public:
  void write(const core::log::Event& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }

  std::size_t count_locked(std::string_view prefix) const { return count_locked(std::vector{prefix}); }

  // The caller must hold `mutex`. An event matching several prefixes counts once, and an empty
  // list of prefixes matches nothing.
  std::size_t count_locked(const std::vector<std::string_view>& prefixes) const {
    std::size_t n = 0;
    for (const auto& event : events) {
      n += std::ranges::any_of(prefixes, [&](std::string_view prefix) { return event.message.starts_with(prefix); })
               ? 1
               : 0;
    }
    return n;
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<core::log::Event> events;
};

// `sink_` is declared before `registration_`, so it exists before it is registered and is released
// after.
LogWatch::LogWatch() : sink_(std::make_shared<Sink>()), registration_(sink_) {}

void LogWatch::wait_for(std::string_view prefix, std::size_t count) {
  std::unique_lock lock(sink_->mutex);
  sink_->changed.wait(lock, [&] { return sink_->count_locked(prefix) >= count; });
}

void LogWatch::wait_for_any(const std::vector<std::string_view>& prefixes, std::size_t count) {
  std::unique_lock lock(sink_->mutex);
  sink_->changed.wait(lock, [&] { return sink_->count_locked(prefixes) >= count; });
}

std::vector<core::log::Event> LogWatch::events() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->events;
}

std::vector<std::string> LogWatch::api_messages(core::log::Level level) const {
  std::vector<std::string> out;
  // Iterates over a copy, so the lock is not held while filtering.
  for (const auto& event : events()) {
    if (event.target == "tessaly_lib::api" && event.level >= level) out.push_back(event.message);
  }
  return out;
}

std::size_t LogWatch::count(std::string_view prefix) const {
  std::lock_guard lock(sink_->mutex);
  return sink_->count_locked(prefix);
}

void LogWatch::clear() {
  std::lock_guard lock(sink_->mutex);
  // Counts restart from zero, so a later wait needs `count` fresh events.
  sink_->events.clear();
}

}  // namespace tessaly::api::testing
