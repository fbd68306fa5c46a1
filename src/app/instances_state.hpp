#pragma once

// The instances state (the pending choice of a display and the running instance), its JSON form and the
// guard through which it changes, which publishes it to the page when released.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/display.hpp"
#include "core/runtime_join.hpp"
#include "display_process/app_hooks.hpp"
#include "display_process/messages.hpp"
#include "shell/app.hpp"

namespace tessaly::app {

using InstanceStatus = display_process::InstanceStatus;

struct InstanceCreation {
  DisplayKind display_kind = DisplayKind::Monitor;
  std::vector<std::string> display_selector_windows_labels;
};

struct Instance {
  // Looked up through the instances state under the lock; the display process keeps a sender of its own.
  display_process::MessageSender sender;
  core::JoinHandle<void> task;
  std::optional<std::string> display_name;
  std::uint32_t id = 0;
  DisplayKind display_kind = DisplayKind::Monitor;
  InstanceStatus status = InstanceStatus::starting;
  // Why the instance censors nothing while it runs (its model could not be loaded); none while it can.
  std::optional<std::string> cannot_censor{};
};

struct InstancesState {
  std::optional<InstanceCreation> instance_creation;
  std::optional<Instance> instance;
  // Why the last instance failed, for the page to say; kept while neither a creation nor an instance
  // exists (the sync guard drops it once one does).
  std::optional<std::string> ended_with;
};

// Compact JSON, members in the page's order.
std::string serialize_instances_state(const InstancesState& state);

// Made while the application state's lock is held and released before it. Its release logs
// "Synchronizing instances state with frontend" and emits "set_instances_state" with the whole state,
// whether or not anything changed.
class InstancesStateSyncGuard {
 public:
  InstancesStateSyncGuard(shell::AppHandle app, InstancesState& state) : app_(std::move(app)), state_(&state) {}
  InstancesStateSyncGuard(const InstancesStateSyncGuard&) = delete;
  InstancesStateSyncGuard& operator=(const InstancesStateSyncGuard&) = delete;
  ~InstancesStateSyncGuard();

  InstancesState& operator*() const { return *state_; }
  InstancesState* operator->() const { return state_; }

 private:
  shell::AppHandle app_;
  InstancesState* state_;
};

// Marks the instance `stopping`, asks its display process to return and gives its task to wait for; none
// when there is no instance. Called with the application state's lock held; the page learns the status
// when the lock's holder releases `guard`.
std::optional<core::JoinHandle<void>> ask_instance_to_return(InstancesStateSyncGuard& guard);

}  // namespace tessaly::app
