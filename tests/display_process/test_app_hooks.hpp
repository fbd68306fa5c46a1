#pragma once

// A host for the display process in tests: the instances state with one optional instance, under a lock,
// with the sync guard's log line and a count of the "set_instances_state" emits. `run_on_main` runs the
// task inline (tests have no framework loop), or refuses it once the main thread is said to have ended.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "display_process/app_hooks.hpp"

namespace tessaly::display_process::testing {

class TestAppHooks final : public AppHooks {
 public:
  explicit TestAppHooks(std::optional<InstanceStatus> instance = InstanceStatus::starting) : instance_(instance) {}

  Result<void> run_on_main(std::function<void()> task) const override {
    if (main_ended_.load()) return std::unexpected(Error::framework(GeneralError("The event loop has ended")));
    task();
    return {};
  }
  // From now on tasks are refused, as by a framework whose loop has ended (the program's exit).
  void end_main_thread() const { main_ended_.store(true); }

  void with_instances_state(const std::function<void(InstanceSlot&)>& f) const override {
    std::lock_guard lock(mutex_);
    Slot slot(instance_, failure_, cannot_censor_);
    f(slot);
    {
      constexpr std::string_view kLogTarget = "tessaly_lib::app::instances";
      TESSALY_INFO("Synchronizing instances state with frontend");
    }
    emitted_.push_back(instance_);
    changed_.notify_all();
  }

  std::optional<InstanceStatus> instance() const {
    std::lock_guard lock(mutex_);
    return instance_;
  }
  void set_status(InstanceStatus status) const {
    std::lock_guard lock(mutex_);
    instance_ = status;
  }
  // Why the instance ended, as the task handed it over with the instance.
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Why the running instance censors nothing, as the loop last said.
  std::optional<std::string> cannot_censor() const {
    std::lock_guard lock(mutex_);
    return cannot_censor_;
  }
  // Each emitted instances state: the instance's status, or none.
  std::vector<std::optional<InstanceStatus>> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Blocks until an emit shows the status (an event of the loop's own thread; no time involved).
  void wait_for_status(InstanceStatus status) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return instance_ == status; });
  }

 private:
  class Slot final : public InstanceSlot {
   public:
    Slot(std::optional<InstanceStatus>& instance, std::optional<std::string>& failure,
         std::optional<std::string>& cannot_censor)
        : instance_(instance), failure_(failure), cannot_censor_(cannot_censor) {}
    bool has_instance() const override { return instance_.has_value(); }
    InstanceStatus status() const override { return *instance_; }
    void set_status(InstanceStatus status) override { instance_ = status; }
    void set_cannot_censor(std::optional<std::string> why) override { cannot_censor_ = std::move(why); }
    bool take_instance(std::optional<std::string> failure) override {
      const bool had = instance_.has_value();
      instance_.reset();
      cannot_censor_.reset();
      failure_ = std::move(failure);
      return had;
    }

   private:
    std::optional<InstanceStatus>& instance_;
    std::optional<std::string>& failure_;
    std::optional<std::string>& cannot_censor_;
  };

  mutable std::atomic<bool> main_ended_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::optional<InstanceStatus> instance_;
  mutable std::optional<std::string> failure_;
  mutable std::optional<std::string> cannot_censor_;
  mutable std::vector<std::optional<InstanceStatus>> emitted_;
};

}  // namespace tessaly::display_process::testing
