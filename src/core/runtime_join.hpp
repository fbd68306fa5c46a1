#pragma once

// Join handles: the shared outcome of one task. Any number of copies may wait on it, blocking or from a
// coroutine, each with its own time-out; waiting never disturbs the task or the other waiters, and
// dropping every handle does not cancel the task.

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/panic.hpp"
#include "core/runtime_wait.hpp"

namespace tessaly::core {

struct JoinError {
  enum class Kind : std::uint8_t {
    Panicked,   // the body threw; `panic` says where and what
    Cancelled,  // aborted, or the run time went away before the task finished
    TimedOut,   // only from wait_for / join_for: the task goes on
  };

  Kind kind = Kind::Cancelled;
  std::optional<PanicInfo> panic;  // set for Panicked

  static JoinError panicked(PanicInfo info) { return {Kind::Panicked, std::move(info)}; }
  static JoinError cancelled() { return {Kind::Cancelled, std::nullopt}; }
  static JoinError timed_out() { return {Kind::TimedOut, std::nullopt}; }

  bool is_panic() const { return kind == Kind::Panicked; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_timed_out() const { return kind == Kind::TimedOut; }

  // "panicked", "cancelled" or "timed out".
  std::string_view text() const;
};

template <class T>
using JoinResult = Result<T, JoinError>;

namespace detail {

// Turns what escaped a coroutine body into its join error: cancelled when the task was aborted and
// the body ended with asio's operation_aborted, panicked otherwise (running the panic hook for
// exceptions that did not come from TESSALY_PANIC).
JoinError join_error_from(std::exception_ptr error, bool abort_requested);

// Thread rule: shared by the task and its handles; every member may be called from any thread. All of it
// is guarded by the inherited `mutex`; the `_locked` members are for callers that hold it. The cancel
// function runs outside the lock.
template <class T>
class TaskState final : public SharedWaitState {
 public:
  // Called by the task before its body runs; false when it was cancelled first.
  bool begin() {
    std::lock_guard lock(mutex);
    if (outcome_) return false;
    started_ = true;
    return true;
  }

  // The first outcome wins; later ones are dropped.
  void complete(JoinResult<T> outcome) {
    std::lock_guard lock(mutex);
    complete_locked(std::move(outcome));
  }

  void abort() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex);
      if (outcome_ || abort_requested_) return;
      abort_requested_ = true;
      if (!started_) return complete_locked(std::unexpected(JoinError::cancelled()));
      cancel = cancel_running_;
    }
    if (cancel) cancel();
  }

  bool abort_requested() {
    std::lock_guard lock(mutex);
    return abort_requested_;
  }

  // Set by the spawner of a coroutine task: asks the running coroutine to stop.
  void set_cancel_running(std::function<void()> cancel) {
    std::lock_guard lock(mutex);
    cancel_running_ = std::move(cancel);
  }

  bool finished() {
    std::lock_guard lock(mutex);
    return outcome_.has_value();
  }

  // Under the lock: whether there is an outcome.
  bool finished_locked() const { return outcome_.has_value(); }

  // Under the lock: a copy of the outcome, if there is one.
  std::optional<JoinResult<T>> poll_locked() const { return outcome_; }

  // Under the lock: the outcome moved out, if there is one; the state keeps the moved-from outcome, so it
  // stays finished.
  std::optional<JoinResult<T>> take_locked() {
    if (!outcome_) return std::nullopt;
    return std::optional<JoinResult<T>>(std::move(*outcome_));
  }

 private:
  void complete_locked(JoinResult<T> outcome) {
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
    // It may hold an executor of the run time, which a handle can outlive.
    cancel_running_ = nullptr;
    waiters.notify_all();
  }

  std::optional<JoinResult<T>> outcome_;
  bool started_ = false;
  bool abort_requested_ = false;
  std::function<void()> cancel_running_;
};

// Owns the right to finish a task: completes it as cancelled when dropped unfinished, which is how a job
// thrown away by a stopping run time still wakes its waiters. Not shared: it moves with the job, and only
// the thread that runs (or drops) the job touches it.
template <class T>
class TaskCompleter {
 public:
  explicit TaskCompleter(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  TaskCompleter(TaskCompleter&&) noexcept = default;
  TaskCompleter& operator=(TaskCompleter&&) = delete;
  TaskCompleter(const TaskCompleter&) = delete;
  TaskCompleter& operator=(const TaskCompleter&) = delete;
  ~TaskCompleter() {
    if (state_) state_->complete(std::unexpected(JoinError::cancelled()));
  }

  TaskState<T>& state() const { return *state_; }

  void complete(JoinResult<T> outcome) { std::exchange(state_, nullptr)->complete(std::move(outcome)); }

  // Runs a plain callable as the task's body.
  template <class F>
  void run(F& f) {
    if (!state_->begin()) return;
    auto result = catch_panic(f);
    if (!result) return complete(std::unexpected(JoinError::panicked(std::move(result).error())));
    if constexpr (std::is_void_v<T>) {
      complete(JoinResult<T>());
    } else {
      complete(JoinResult<T>(std::in_place, std::move(*result)));
    }
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

}  // namespace detail

// A shareable handle on a task's outcome. Copies share it; the value is copied to every waiter.
// Blocking waits must not be made on the run time's own worker threads (await `join()` there).
// Thread rule: one handle object is used by one thread at a time; its copies may be used on any threads
// at once, since every member goes through the shared state's lock.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  JoinResult<T> wait() const { return wait_until(std::nullopt); }

  // Waits and moves the outcome out of the shared state, under the lock that the finishing task takes to
  // store it and wake its waiters. The finishing thread lets go of the state only after that wake-up, so
  // with `wait` the last owner of the value may be that thread; a taken value ends with the caller. For a
  // handle no one else waits on: other copies see the moved-from outcome afterwards.
  JoinResult<T> take() && {
    auto poll = [state = state_.get()] { return state->take_locked(); };
    return detail::wait_blocking(*state_, poll, std::nullopt, JoinResult<T>(std::unexpected(JoinError::timed_out())));
  }

  // TimedOut when the task has not finished in `timeout`; the task itself is not touched.
  template <class Rep, class Period>
  JoinResult<T> wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return wait_until(deadline_after(timeout));
  }

  boost::asio::awaitable<JoinResult<T>> join() const { return join_until(std::nullopt); }

  template <class Rep, class Period>
  boost::asio::awaitable<JoinResult<T>> join_for(std::chrono::duration<Rep, Period> timeout) const {
    return join_until(deadline_after(timeout));
  }

  // Cancels the task: one that has not started never runs; a coroutine stops at its next suspension
  // point (`co_await`), where asio's operation_aborted unwinds it; a plain callable or blocking job
  // that is already running cannot be interrupted and finishes with its own outcome. No-op once
  // finished.
  void abort() const { state_->abort(); }

  bool is_finished() const { return state_->finished(); }

  // Completes once the task has ended, its outcome in place; the outcome is neither copied nor taken, so
  // it stays for `take` and the waits, and ends where they put it.
  boost::asio::awaitable<void> finished() const {
    auto poll = [state = state_.get()] { return state->finished_locked() ? std::optional<bool>(true) : std::nullopt; };
    (void)co_await detail::wait_async(std::shared_ptr<detail::SharedWaitState>(state_), std::move(poll), std::nullopt,
                                      false);
  }

 private:
  JoinResult<T> wait_until(Deadline deadline) const {
    auto poll = [state = state_.get()] { return state->poll_locked(); };
    return detail::wait_blocking(*state_, poll, deadline, JoinResult<T>(std::unexpected(JoinError::timed_out())));
  }

  boost::asio::awaitable<JoinResult<T>> join_until(Deadline deadline) const {
    auto poll = [state = state_.get()] { return state->poll_locked(); };
    return detail::wait_async(std::shared_ptr<detail::SharedWaitState>(state_), std::move(poll), deadline,
                              JoinResult<T>(std::unexpected(JoinError::timed_out())));
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace tessaly::core

template <>
struct fmt::formatter<tessaly::core::JoinError> : fmt::formatter<std::string_view> {
  auto format(const tessaly::core::JoinError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
