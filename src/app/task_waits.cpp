/*
 * One coroutine per task waits for that task's end and stores the outcome in a shared slot, while
 * the calling thread sleeps on a condition variable, logs what has arrived and sleeps again. The
 * loop ends when no task is open or the deadline has passed, and the tasks still open are the
 * answer.
 */
#include "app/task_waits.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace tessaly::app {
namespace {

// The outcomes, filled by the joining coroutines; a slot is emptied once its line is logged.
struct Outcomes {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<core::JoinResult<void>>> results;  // mutex
};

void log_outcome(std::string_view name, const core::JoinResult<void>& result) {
  if (result) {
    TESSALY_INFO("{} task returned", name);
    return;
  }
  const auto& error = result.error();
  TESSALY_ERROR("{} task panicked: {}", name, error.panic ? panic_info_text(*error.panic) : std::string(error.text()));
}

}  // namespace

std::vector<std::string_view> wait_for_tasks(core::Runtime& runtime, std::vector<AwaitedTask> tasks,
                                             const core::Clock& clock, std::chrono::steady_clock::time_point deadline) {
  // Shared with the coroutines, because one whose task outlasts the deadline still writes its slot
  // after this function has returned.
  auto outcomes = std::make_shared<Outcomes>();
  outcomes->results.resize(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A task that never ends leaves its coroutine suspended until the process ends; nothing waits on it.
    (void)runtime.spawn([outcomes, i, task = tasks[i].task]() -> boost::asio::awaitable<void> {
      auto result = co_await task.join();
      std::lock_guard lock(outcomes->mutex);
      outcomes->results[i] = std::move(result);
      outcomes->cv.notify_all();
    });
  }
  std::vector<bool> open(tasks.size(), true);
  // `open` leaves out outcomes already logged; they stay in their slots, so without that test the
  // wait would end at once on every round.
  auto arrived = [&] {
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (open[i] && outcomes->results[i]) return true;
    return false;
  };
  std::unique_lock lock(outcomes->mutex);
  while (std::ranges::find(open, true) != open.end()) {
    const bool more = clock.wait_until(lock, outcomes->cv, deadline, arrived);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (!open[i] || !outcomes->results[i]) continue;
      log_outcome(tasks[i].name, *outcomes->results[i]);
      open[i] = false;
    }
    // Checked after the scan, so an outcome that came in right at the deadline is still logged and
    // not reported as running.
    if (!more) break;
  }
  std::vector<std::string_view> running;
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (open[i]) running.push_back(tasks[i].name);
  return running;
}

}  // namespace tessaly::app
