#pragma once

// A test host for the display process's seam: a "main thread" of its own that runs posted tasks in order
// (inline when posted from itself), and an instances state with one optional instance under a lock.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/channel.hpp"
#include "display_process/app_hooks.hpp"

namespace tessaly::display_process::testing {

class TestAppHooks final : public AppHooks {
 public:
  TestAppHooks() {
    auto [tx, rx] = core::unbounded_channel<std::function<void()>>();
    tasks_.emplace(std::move(tx));
    main_ = std::thread([rx = std::move(rx)]() mutable {
      while (auto task = rx.recv()) (*task)();
    });
    main_id_ = main_.get_id();
  }
  // The last holder may be a task on the main thread itself: that thread then ends on its own.
  ~TestAppHooks() override {
    if (!on_main_thread()) {
      quit();
      return;
    }
    std::lock_guard lock(tasks_lock_);
    tasks_.reset();
    main_.detach();
  }

  // Ends the main thread after the tasks already queued; later tasks are refused.
  void quit() {
    {
      std::lock_guard lock(tasks_lock_);
      tasks_.reset();
    }
    if (main_.joinable()) main_.join();
  }
  // Runs `f` on the main thread after every task queued before it, and waits for it.
  void on_main_and_wait(const std::function<void()>& f) {
    auto [tx, rx] = core::oneshot_channel<bool>();
    auto done = std::make_shared<core::OneshotSender<bool>>(std::move(tx));
    (void)run_on_main([&f, done] {
      f();
      (void)std::move(*done).send(true);
    });
    (void)rx.recv();
  }
  // Waits until every task queued so far has run.
  void drain() {
    on_main_and_wait([] {});
  }
  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

  Result<void> run_on_main(std::function<void()> task) const override {
    if (on_main_thread()) {
      task();
      return {};
    }
    std::lock_guard lock(tasks_lock_);
    if (!tasks_ || !tasks_->send(std::move(task)))
      return std::unexpected(Error::framework(GeneralError("The event loop has quit")));
    return {};
  }

  void with_instances_state(const std::function<void(InstanceSlot&)>& f) const override {
    std::lock_guard lock(state_lock_);
    f(slot_);
    ++syncs_;  // the guard's release sends the instances state to the page
  }

  // The instances state, read under its lock.
  std::optional<InstanceStatus> status() const {
    std::lock_guard lock(state_lock_);
    return slot_.status_;
  }
  void set_instance(std::optional<InstanceStatus> status) {
    std::lock_guard lock(state_lock_);
    slot_.status_ = status;
  }
  int syncs() const {
    std::lock_guard lock(state_lock_);
    return syncs_;
  }

 private:
  struct Slot final : InstanceSlot {
    bool has_instance() const override { return status_.has_value(); }
    InstanceStatus status() const override { return *status_; }
    void set_status(InstanceStatus status) override { status_ = status; }
    void set_cannot_censor(std::optional<std::string>) override {}
    bool take_instance(std::optional<std::string>) override { return std::exchange(status_, std::nullopt).has_value(); }
    std::optional<InstanceStatus> status_ = InstanceStatus::running;
  };

  mutable std::mutex tasks_lock_;
  std::optional<core::Sender<std::function<void()>>> tasks_;
  std::thread main_;
  std::thread::id main_id_;
  mutable std::mutex state_lock_;
  mutable Slot slot_;
  mutable int syncs_ = 0;
};

}  // namespace tessaly::display_process::testing
