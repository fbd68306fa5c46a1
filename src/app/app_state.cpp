/*
 * Gives commands and the display process their way to the shared application state. app_state()
 * turns a program state that is unset into an error, and required_app_state() turns that error
 * into a panic. The hooks take the record lock, open a sync guard and hand the callback a Slot on
 * the instance behind both.
 */
#include "app/app_state.hpp"

#include "core/panic.hpp"

namespace tessaly::app {
namespace {

class Slot final : public display_process::InstanceSlot {
 public:
  explicit Slot(InstancesState& state) : state_(state) {}
  bool has_instance() const override { return state_.instance.has_value(); }
  // Needs has_instance() to hold: unlike the setters, it reads the optional without a check.
  InstanceStatus status() const override { return state_.instance->status; }
  void set_status(InstanceStatus status) override {
    if (state_.instance) state_.instance->status = status;
  }
  void set_cannot_censor(std::optional<std::string> why) override {
    if (state_.instance) state_.instance->cannot_censor = std::move(why);
  }
  bool take_instance(std::optional<std::string> failure) override {
    if (!state_.instance) return false;
    state_.instance.reset();
    state_.ended_with = std::move(failure);
    return true;
  }

 private:
  InstancesState& state_;
};

}  // namespace

Result<std::shared_ptr<AppState>> app_state(const shell::AppHandle& app) {
  // The program sets no other program state.
  auto state = std::dynamic_pointer_cast<AppState>(app.program_state());
  if (!state) return std::unexpected(Error::whatever("The application state is not managed"));
  return state;
}

std::shared_ptr<AppState> required_app_state(const shell::AppHandle& app) {
  auto found = app_state(app);
  if (!found) TESSALY_PANIC("{}", found.error().display_text());
  return *std::move(found);
}

Result<void> AppHooksOverState::run_on_main(std::function<void()> task) const {
  return app_.run_on_main(std::move(task));
}

void AppHooksOverState::with_instances_state(const std::function<void(display_process::InstanceSlot&)>& f) const {
  // Locals end in reverse order, so the sync guard finishes while the lock is still held. `f` must
  // not lock the record again, as std::mutex is not recursive.
  auto locked = record_->lock();
  InstancesStateSyncGuard guard(app_, locked->instances_state);
  Slot slot(*guard);
  f(slot);
}

}  // namespace tessaly::app
