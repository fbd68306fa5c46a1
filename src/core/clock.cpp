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

void ManualClock::advance(std::chrono::nanoseconds step) {
  if (step < std::chrono::nanoseconds::zero()) TESSALY_PANIC("a manual clock cannot go back ({}ns)", step.count());
  std::lock_guard lock(mutex_);
  now_ += step;
  system_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

}  // namespace tessaly::core
