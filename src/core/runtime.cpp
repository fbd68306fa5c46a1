/*
 * Runs tasks on worker threads that share one io_context, and supplies the outcome and wake-up
 * code behind join handles. An exception that escapes a coroutine body becomes a join error here,
 * and notify_all() wakes whoever waits on a shared state. The destructor depends on its order:
 * blocking jobs end first, while the workers still run.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"

namespace tessaly::core {

namespace {
constexpr std::string_view kRuntimeLogTarget = "tessaly_lib::core::runtime";
}

std::string_view JoinError::text() const {
  switch (kind) {
    case Kind::Panicked:
      return "panicked";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::TimedOut:
      return "timed out";
  }
  return "cancelled";
}

namespace detail {

JoinError join_error_from(std::exception_ptr error, bool abort_requested) {
  // Without an abort request, operation_aborted counts as a panic like any other exception.
  if (abort_requested) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) return JoinError::cancelled();
    } catch (...) {
    }
  }
  auto stopped = catch_panic([&] { std::rethrow_exception(error); });
  return JoinError::panicked(std::move(stopped).error());
}

std::shared_ptr<WaitList::Signal> WaitList::add(const boost::asio::any_io_executor& executor) {
  // The one-slot buffer keeps a wake-up sent after the waiter unlocks but before it starts to
  // receive.
  auto signal = std::make_shared<Signal>(executor, 1);
  signals_.push_back(signal);
  return signal;
}

void WaitList::remove(const Signal* signal) {
  std::erase_if(signals_, [signal](const auto& s) { return s.get() == signal; });
}

void WaitList::notify_all() {
  cv.notify_all();
  for (auto& signal : signals_) (void)signal->try_send(boost::system::error_code());
  // Signals serve once: a waiter whose poll still finds nothing adds a new one.
  signals_.clear();
  for (auto& wake : wakes_) wake->signal();
}

}  // namespace detail

namespace {
std::size_t worker_thread_count(std::size_t requested) {
  if (requested != 0) return requested;
  // hardware_concurrency() may return 0, which gives 2 here.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}
}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : blocking_(options.max_blocking_threads, options.blocking_keep_alive),
      io_(static_cast<int>(worker_thread_count(options.worker_threads))),
      work_(io_.get_executor()) {
  const std::size_t count = worker_thread_count(options.worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this, i] { run_worker(i); });
}

Runtime::~Runtime() {
  blocking_.shutdown();
  work_.reset();
  // stop() makes run() return without draining the queue, so the joins wait only for handlers
  // already running.
  io_.stop();
  for (auto& worker : workers_) worker.join();
  // io_ is destroyed next, and with it every coroutine frame and queued job it still holds.
}

Runtime& Runtime::global() {
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

void Runtime::run_worker(std::size_t index) {
  run_thread_start_hook();
  set_current_thread_name(fmt::format("tessaly-worker-{}", index));
  // work_ keeps run() from returning while idle; after a throw it can be called again without a
  // restart.
  for (;;) {
    // Task bodies stop their own panics; anything else a handler throws is logged by the panic hook
    // and the worker goes back to work.
    if (catch_panic([&] { io_.run(); })) return;
    TESSALY_ERROR_TO(kRuntimeLogTarget, "A run time worker's handler threw; the worker continues");
  }
}

}  // namespace tessaly::core
