/*
 * Runs condition-variable waits either against the system's steady clock or against a time that
 * moves only when a caller steps it. In the manual case each wait registers a shared record of its
 * mutex and condition variable, and a step notifies the registered records so that their loops
 * test the deadline again. Locks nest in the order waiter guard, waiter mutex, clock mutex.
 */
#include "core/clock.hpp"

#include "core/panic.hpp"

namespace tessaly::core {

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point system_start)
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::seconds(1)), system_now_(system_start) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

bool Clock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) const {
  return cv.wait_until(lock, deadline, done);
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step < std::chrono::nanoseconds::zero()) TESSALY_PANIC("a manual clock cannot go back ({}ns)", step.count());
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    now_ += step;
    system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    // The copy lets `mutex_` go before a waiter is locked: a waiting thread calls `now()` with its
    // own mutex held, so nesting the two the other way round here could deadlock.
    waiters = waiters_;
  }
  for (const auto& waiter : waiters) {
    std::lock_guard guard(waiter->guard);
    // A wait may have ended since the copy was taken; the shared pointer keeps its record alive,
    // but not the mutex and condition variable it points to.
    if (!waiter->alive) continue;
    std::lock_guard lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) const {
  auto waiter = std::make_shared<Waiter>();
  waiter->mutex = lock.mutex();
  waiter->cv = &cv;
  {
    std::lock_guard clock_lock(mutex_);
    waiters_.push_back(waiter);
  }
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (now() >= deadline) break;
    cv.wait(lock);
  }
  // `advance` takes the waiter's guard and then its mutex: let go of the mutex before the guard.
  lock.unlock();
  {
    std::lock_guard guard(waiter->guard);
    waiter->alive = false;
  }
  {
    std::lock_guard clock_lock(mutex_);
    std::erase(waiters_, waiter);
  }
  lock.lock();
  // The state may have changed while unlocked; report what holds now.
  return result || done();
}

}  // namespace tessaly::core
