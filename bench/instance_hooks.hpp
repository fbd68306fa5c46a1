#pragma once

// What a display-process bench runs its instance with: hooks that run main-thread work in place and keep
// one instance slot, and the generated red test model (TESSALY_TEST_MODELS_DIR).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "display_process/task.hpp"
#include "red_model.hpp"

namespace tessaly::display_process {

class NoInstanceLock final : public AppHooks {
 public:
  Result<void> run_on_main(std::function<void()> task) const override {
    task();
    return {};
  }
  void with_instances_state(const std::function<void(InstanceSlot&)>& f) const override {
    std::lock_guard lock(mutex_);
    Slot slot(present_);
    f(slot);
  }

 private:
  class Slot final : public InstanceSlot {
   public:
    explicit Slot(bool& present) : present_(present) {}
    bool has_instance() const override { return present_; }
    InstanceStatus status() const override { return InstanceStatus::starting; }
    void set_status(InstanceStatus) override {}
    void set_cannot_censor(std::optional<std::string>) override {}
    bool take_instance(std::optional<std::string>) override { return std::exchange(present_, false); }

   private:
    bool& present_;
  };
  mutable std::mutex mutex_;
  mutable bool present_ = true;
};

}  // namespace tessaly::display_process
