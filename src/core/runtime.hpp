#pragma once

// The task run time: an asio io_context served by a pool of worker threads for coroutines and short
// jobs, plus a blocking pool for jobs that block. Every task body is run behind a panic boundary: an
// exception never leaves a task or a thread, it becomes the "panicked" outcome of the task's handle.
//
//   core::Runtime& rt = core::Runtime::global();
//   auto h = rt.spawn([]() -> boost::asio::awaitable<int> { co_return 1; });
//   auto b = rt.spawn_blocking([] { return read_file(); });
//   JoinResult<int> r = h.wait_for(std::chrono::seconds(10));   // or: co_await h.join_for(...)

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime_join.hpp"
#include "core/runtime_pool.hpp"

namespace tessaly::core {

struct RuntimeOptions {
  // 0: the hardware concurrency, at least 2.
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <class T>
struct AwaitableValue;
template <class T, class Executor>
struct AwaitableValue<boost::asio::awaitable<T, Executor>> {
  using type = T;
};

// The coroutine around a task's body: starts it unless it was cancelled first, and turns its end,
// whatever it is, into the handle's outcome. `body` is an awaitable, or a callable returning one that
// is kept alive here for as long as its coroutine runs (so a lambda's captures stay valid).
template <class T, class Body>
boost::asio::awaitable<void> run_task(TaskCompleter<T> completer, Body body) {
  if (!completer.state().begin()) co_return;
  std::exception_ptr error;
  try {
    if constexpr (IsAwaitable<Body>::value) {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        completer.complete(JoinResult<T>());
      } else {
        completer.complete(JoinResult<T>(std::in_place, co_await std::move(body)));
      }
    } else {
      if constexpr (std::is_void_v<T>) {
        co_await std::invoke(body);
        completer.complete(JoinResult<T>());
      } else {
        completer.complete(JoinResult<T>(std::in_place, co_await std::invoke(body)));
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const bool aborted = completer.state().abort_requested();
    completer.complete(std::unexpected(join_error_from(error, aborted)));
  }
}

struct CoroutineControl {
  boost::asio::cancellation_signal signal;
};

}  // namespace detail

// Thread rule: `spawn`, `spawn_blocking`, `io`, `executor` and the counts may be called from any thread,
// the run time's own included: posting to the io_context is thread-safe and the blocking pool guards its
// queue with its own lock. The rest is fixed at construction. The destructor must not run on one of the
// run time's threads.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Cancels queued blocking jobs, waits for the running ones, stops and joins the workers, then drops
  // every unfinished coroutine and queued job: their handles report cancelled. Must not run on one of
  // the run time's own threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide run time, made on first use. It is never destroyed: a task still running when the
  // process ends (a display process that ignored its stop, say) ends with the process instead of
  // holding up the exit. The program reaches it once, where it makes its services; every other part is
  // handed the run time it uses.
  static Runtime& global();

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  std::size_t blocking_thread_count() { return blocking_.thread_count(); }

  // A coroutine on the workers. Each runs on a strand of its own, which is what lets abort() reach it
  // safely from any thread.
  template <class T, class Executor>
  JoinHandle<T> spawn(boost::asio::awaitable<T, Executor> task) {
    return spawn_coroutine<T>(std::move(task));
  }

  // A callable on the workers: one returning an awaitable is run as a coroutine (the callable is kept
  // alive meanwhile); any other is run once as a short job that must not block.
  template <class F>
  requires std::invocable<F&>
  auto spawn(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (detail::IsAwaitable<R>::value) {
      return spawn_coroutine<typename detail::AwaitableValue<R>::type>(std::move(f));
    } else {
      auto state = std::make_shared<detail::TaskState<R>>();
      boost::asio::post(
          io_, [completer = detail::TaskCompleter<R>(state), f = std::move(f)]() mutable { completer.run(f); });
      return JoinHandle<R>(std::move(state));
    }
  }

  // A callable on the blocking pool.
  template <class F>
  requires std::invocable<F&>
  auto spawn_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    blocking_.submit([completer = detail::TaskCompleter<R>(state), f = std::move(f)]() mutable { completer.run(f); });
    return JoinHandle<R>(std::move(state));
  }

 private:
  template <class T, class Body>
  JoinHandle<T> spawn_coroutine(Body body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    auto strand = boost::asio::make_strand(io_);
    // The signal that cancels the coroutine belongs to its completion handler, which asio keeps until
    // the coroutine's very end (as a bound slot requires) and destroys with the io_context; so nothing
    // that outlives the run time holds one of its executors.
    auto control = std::make_shared<detail::CoroutineControl>();
    // The signal may only be emitted where the coroutine runs, so abort posts the emit to the strand.
    state->set_cancel_running([weak_state = std::weak_ptr(state), weak_control = std::weak_ptr(control), strand] {
      boost::asio::post(strand, [weak_state, weak_control] {
        auto state = weak_state.lock();
        auto control = weak_control.lock();
        if (state && control && !state->finished()) control->signal.emit(boost::asio::cancellation_type::terminal);
      });
    });
    auto& signal = control->signal;
    boost::asio::co_spawn(
        strand, detail::run_task<T>(detail::TaskCompleter<T>(state), std::move(body)),
        boost::asio::bind_cancellation_slot(signal.slot(), [control = std::move(control)](std::exception_ptr) {}));
    return JoinHandle<T>(std::move(state));
  }

  void run_worker(std::size_t index);

  // Shut down first by the destructor: its running jobs may still spawn onto the workers.
  BlockingPool blocking_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace tessaly::core
