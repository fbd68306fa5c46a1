#pragma once

// The waiting machinery shared by join handles and channels. A shared state (a task's outcome, a
// channel's queue) is guarded by one mutex; whoever waits for it to change is either a blocked thread
// (woken through a condition variable) or a coroutine (woken through a one-slot asio channel of its own).
// The asio channel is used rather than a hand-stored completion handler because asio owns its pending
// operation: cancellation (`||` time-outs, task abort) and the destruction of the io_context reach a
// suspended waiter without any help from us.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tessaly::core {

// No deadline means wait for ever.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `now + d`, or no deadline when that would not fit in a time point (hours::max() and the like).
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> d) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (d <= decltype(d)::zero()) return now;
  // Compared in double so that huge durations of any representation cannot overflow.
  const double left = std::chrono::duration<double>(Clock::time_point::max() - now).count();
  if (std::chrono::duration<double>(d).count() >= left) return std::nullopt;
  return now + std::chrono::ceil<Clock::duration>(d);
}

namespace detail {

// A blocked thread that waits on several shared states at once: each state's `notify_all` raises it.
// Thread rule: any thread signals; the one waiting thread waits. Its own lock is taken after a state's
// lock (by `signal`) and never while holding one (by `wait`).
class ThreadWake {
 public:
  void signal() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }
  // Returns once signalled since the last return (at once when that already happened).
  void wait() { (void)wait_until(std::nullopt); }
  // The same with a deadline; false when it passed unsignalled.
  bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (!deadline) {
      cv_.wait(lock, [this] { return woken_; });
    } else if (!cv_.wait_until(lock, *deadline, [this] { return woken_; })) {
      return false;
    }
    woken_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The waiters of one shared state. Every member is used with the state's mutex held.
class WaitList {
 public:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<Signal> add(const boost::asio::any_io_executor& executor);
  void remove(const Signal* signal);
  // A thread waking on this state among others; stays until removed (not cleared by a notify).
  void add_wake(std::shared_ptr<ThreadWake> wake) { wakes_.push_back(std::move(wake)); }
  void remove_wake(const ThreadWake* wake) {
    std::erase_if(wakes_, [wake](const auto& w) { return w.get() == wake; });
  }
  // Wakes every waiter; each checks the state again, so spurious wake-ups are harmless.
  void notify_all();

  std::condition_variable cv;

 private:
  std::vector<std::shared_ptr<Signal>> signals_;
  std::vector<std::shared_ptr<ThreadWake>> wakes_;
};

struct SharedWaitState {
  std::mutex mutex;
  WaitList waiters;
};

// Takes a coroutine waiter off the list however its wait ends: woken, cancelled, or its frame destroyed
// with the io_context.
class SignalGuard {
 public:
  SignalGuard(std::shared_ptr<SharedWaitState> state, const WaitList::Signal* signal)
      : state_(std::move(state)), signal_(signal) {}
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
  ~SignalGuard() {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(signal_);
  }

 private:
  std::shared_ptr<SharedWaitState> state_;
  const WaitList::Signal* signal_;
};

// Blocks until `poll` (called with the lock held; returns std::optional<R>) has a result, or returns
// `timed_out` once the deadline has passed.
template <class R, class Poll>
R wait_blocking(SharedWaitState& state, Poll& poll, Deadline deadline, R timed_out) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (auto result = poll()) return std::move(*result);
    if (!deadline) {
      state.waiters.cv.wait(lock);
    } else if (state.waiters.cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      if (auto result = poll()) return std::move(*result);
      return timed_out;
    }
  }
}

// The coroutine form of `wait_blocking`. The value is taken under the lock after the wake-up, never
// inside a cancellable operation, so a time-out or a cancellation can never swallow a value. Throws
// operation_aborted when the awaiting coroutine is cancelled.
template <class R, class Poll>
boost::asio::awaitable<R> wait_async(std::shared_ptr<SharedWaitState> state, Poll poll, Deadline deadline,
                                     R timed_out) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WaitList::Signal> signal;
    {
      std::lock_guard lock(state->mutex);
      if (auto result = poll()) co_return std::move(*result);
      if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::move(timed_out);
      signal = state->waiters.add(executor);
    }
    SignalGuard guard(state, signal.get());
    if (deadline) {
      boost::asio::steady_timer timer(executor, *deadline);
      co_await (signal->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    } else {
      co_await signal->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
}

}  // namespace detail
}  // namespace tessaly::core
