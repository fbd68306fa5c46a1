#pragma once

// Time as behaviour sees it. Code whose behaviour depends on the time takes a `Clock&`, so tests drive it
// with a ManualClock instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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

  // With `lock` held on the mutex that guards what `done` reads, waits on `cv` until `done()` holds or
  // this clock reaches `deadline`; returns with `lock` held, true when `done()` held. Whoever makes
  // `done()` true notifies `cv` under that mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) const;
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

  // Moves both clocks forward and wakes the waits of `wait_until`. Monotonic time cannot go back: a
  // negative step panics.
  void advance(std::chrono::nanoseconds step);

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) const override;

 private:
  // One wait of `wait_until`: `advance` notifies its condition under the waiter's own mutex (so the
  // notification cannot fall between the waiter's test and its sleep), as long as `alive` says the
  // waiter is still there. `guard` guards `alive`.
  struct Waiter {
    std::mutex guard;
    bool alive = true;
    std::mutex* mutex = nullptr;
    std::condition_variable* cv = nullptr;
  };

  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point system_now_;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;  // mutex_
};

}  // namespace tessaly::core
