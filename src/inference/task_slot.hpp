#pragma once

// Lending a single-owner value to a background task instead of sharing it: the slot holds either the
// value (ready) or the join handle of the blocking task that has it (running); the task's output gives
// the value back together with whatever the task produced.
//
// Thread rule: the slot is not shared. Its owner (the thread holding whatever contains it) calls every
// member, one call at a time, and nothing is locked. The value is handed over through the blocking
// pool and back through the task's join handle, so at any moment exactly one thread touches it; `collect`
// and `release` take the output out under the handle's own synchronisation, so it ends on the owner's
// thread.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/panic.hpp"
#include "core/runtime.hpp"

namespace tessaly::inference {

template <class V, class Output>
class TaskSlot {
 public:
  // Ready and empty.
  TaskSlot() = default;
  explicit TaskSlot(V value) : state_(std::in_place_index<0>, std::move(value)) {}

  TaskSlot(TaskSlot&& other) noexcept : state_(std::exchange(other.state_, Ready{})) {}
  TaskSlot& operator=(TaskSlot&& other) {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, Ready{});
    }
    return *this;
  }
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;

  ~TaskSlot() {
    try {
      release();
    } catch (const Panic&) {
      // The panic hook has reported it; a destructor cannot pass it on.
    }
  }

  bool is_ready() const { return state_.index() == 0; }
  bool is_running() const { return state_.index() == 1; }
  // Ready and holding a value.
  bool has_value() const { return is_ready() && std::get<0>(state_).has_value(); }
  V& value() { return *std::get<0>(state_); }
  const V& value() const { return *std::get<0>(state_); }

  // Takes the value out of a ready slot, which stays ready and empty.
  V take() {
    if (!has_value()) TESSALY_PANIC("Took the value of a task slot that holds none");
    V value = std::move(*std::get<0>(state_));
    std::get<0>(state_).reset();
    return value;
  }

  void set_ready(V value) {
    if (is_running()) TESSALY_PANIC("Task slot set ready while its task runs");
    state_.template emplace<0>(std::move(value));
  }

  // Moves the value into `body` (V → Output), run on the blocking pool; the slot becomes running. When
  // given, `on_finished` is called once the task has ended (ran, panicked or was cancelled), on a worker
  // of the run time and after `is_finished` has become true: whoever it wakes finds the output in place.
  template <class F>
  void start(core::Runtime& runtime, F body, std::function<void()> on_finished = {}) {
    V value = take();
    auto handle =
        runtime.spawn_blocking([body = std::move(body), value = std::move(value)]() mutable -> std::shared_ptr<Output> {
          return std::make_shared<Output>(body(std::move(value)));
        });
    if (on_finished)
      (void)runtime.spawn([handle, on_finished = std::move(on_finished)]() -> boost::asio::awaitable<void> {
        co_await handle.finished();
        on_finished();
      });
    state_.template emplace<1>(std::move(handle));
  }

  // Whether the running task has ended; never blocks.
  bool is_finished() const { return is_running() && std::get<1>(state_).is_finished(); }

  // Blocks until the running task has ended, leaving its output in place for `collect`.
  void wait_finished() const {
    if (is_running()) (void)std::get<1>(state_).wait();
  }

  // Joins a finished task (without waiting) or waits for a running one without asking it to stop. The
  // slot becomes ready and empty; the caller puts the value back. Empty when the task was cancelled before
  // it started (its value was released unused). A task that panicked panics here with "Task panicked".
  std::optional<Output> collect() {
    if (!is_running()) TESSALY_PANIC("Collected a task slot that runs no task");
    Handle handle = std::move(std::get<1>(state_));
    state_.template emplace<0>();
    auto result = std::move(handle).take();
    if (!result) {
      if (result.error().is_panic()) TESSALY_PANIC("Task panicked");
      return std::nullopt;
    }
    return std::move(**result);
  }

  // Running: asks a task that has not started not to start, waits for one that has, and releases what
  // it returns. Ready: releases the value. The slot is ready and empty afterwards.
  void release() {
    if (is_ready()) {
      std::get<0>(state_).reset();
      return;
    }
    Handle handle = std::move(std::get<1>(state_));
    state_.template emplace<0>();
    handle.abort();
    // Taken, not copied: what the task returned ends here, on the caller's thread, not on the task's
    // thread when it lets go of the task's state.
    auto result = std::move(handle).take();
    if (!result && result.error().is_panic()) {
      const auto& info = result.error().panic;
      TESSALY_PANIC("Task panicked: {}", info ? panic_info_text(*info) : std::string("panicked"));
    }
  }

 private:
  using Handle = core::JoinHandle<std::shared_ptr<Output>>;
  using Ready = std::optional<V>;
  std::variant<Ready, Handle> state_;
};

}  // namespace tessaly::inference
