#pragma once

// Time as behaviour sees it. Code whose behaviour depends on the time takes a `Clock&`, so tests drive it
// with a ManualClock instead of sleeping.

#include <chrono>
#include <mutex>

namespace tessaly::core {

// Thread rule: every clock may be read from any thread at once (`now` and `system_now` are const and
// thread-safe in each implementation).
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for time stamps shown to people or written to files.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
};

// The process's real clock, shared by every thread.
const Clock& real_clock();

// A clock that moves only when told to. Thread rule: `now`, `system_now` and `advance` from any thread;
// both time points are guarded by `mutex_`.
class ManualClock final : public Clock {
 public:
  // Starts one second after the steady clock's epoch (so that a zero time point never looks like "now")
  // and at `system_start` on the wall clock.
  explicit ManualClock(std::chrono::system_clock::time_point system_start = std::chrono::system_clock::time_point{});

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;

  // Moves both clocks forward. Monotonic time cannot go back: a negative step panics.
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point system_now_;
};

}  // namespace tessaly::core
