#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace tessaly::display_process {

// Written to the page under these names; nothing in the program sets `error`.
enum class InstanceStatus : std::uint8_t { starting, running, stopping, error };

// The instances state's one running instance, as the display process sees it while the application state's
// lock is held.
class InstanceSlot {
 public:
  virtual bool has_instance() const = 0;
  // Only when has_instance().
  virtual InstanceStatus status() const = 0;
  virtual void set_status(InstanceStatus status) = 0;
  // Why the running instance censors nothing (its model could not be loaded), or none once it can again.
  // Only when has_instance().
  virtual void set_cannot_censor(std::optional<std::string> why) = 0;
  // Takes the instance out and releases it, keeping why it ended when that was a failure (the text the
  // user reads); false when there was none.
  virtual bool take_instance(std::optional<std::string> failure) = 0;

 protected:
  ~InstanceSlot() = default;
};

// What the display process needs of the application around it. The application shell implements it over
// its application state and the framework's main thread; tests plug a host of their own.
class AppHooks {
 public:
  virtual ~AppHooks() = default;

  // Runs `task` on the framework's main thread, inline when called there. Fails once the main loop has quit.
  virtual Result<void> run_on_main(std::function<void()> task) const = 0;

  // Runs `f` under the application state's lock, then releases the instances-state sync guard (which logs
  // "Synchronizing instances state with frontend" and emits "set_instances_state") before unlocking.
  virtual void with_instances_state(const std::function<void(InstanceSlot&)>& f) const = 0;
};

}  // namespace tessaly::display_process
