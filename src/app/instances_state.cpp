#include "app/instances_state.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kInstancesStateLogTarget = "tessaly_lib::state";

const char* status_text(InstanceStatus status) {
  switch (status) {
    case InstanceStatus::starting:
      return "starting";
    case InstanceStatus::running:
      return "running";
    case InstanceStatus::stopping:
      return "stopping";
    case InstanceStatus::error:
      return "error";
  }
  return "error";
}

}  // namespace

std::string serialize_instances_state(const InstancesState& state) {
  nlohmann::ordered_json json;
  json["instanceCreation"] = nullptr;
  if (const auto& creation = state.instance_creation) {
    nlohmann::ordered_json c;
    c["displayKind"] = display_kind_text(creation->display_kind);
    c["displaySelectorWindowsLabels"] = creation->display_selector_windows_labels;
    json["instanceCreation"] = std::move(c);
  }
  json["instance"] = nullptr;
  if (const auto& instance = state.instance) {
    nlohmann::ordered_json i;
    i["id"] = instance->id;
    i["displayName"] = instance->display_name ? nlohmann::ordered_json(*instance->display_name) : nullptr;
    i["displayKind"] = display_kind_text(instance->display_kind);
    i["status"] = status_text(instance->status);
    // Only while the instance cannot censor, like "endedWith" below.
    if (instance->cannot_censor) i["cannotCensor"] = *instance->cannot_censor;
    json["instance"] = std::move(i);
  }
  // Only after a failure: the usual form stays as every reader knows it.
  if (state.ended_with) json["endedWith"] = *state.ended_with;
  // Replaces invalid UTF-8 in a display name or a failure's text rather than throwing.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

InstancesStateSyncGuard::~InstancesStateSyncGuard() {
  TESSALY_SPAN("instances_state_sync_guard_drop");
  TESSALY_INFO_TO(kInstancesStateLogTarget, "Synchronizing instances state with frontend");
  if (state_->instance_creation || state_->instance) state_->ended_with.reset();
  const std::string text = serialize_instances_state(*state_);
  app_.emit("set_instances_state", nlohmann::json::parse(text));
}

std::optional<core::JoinHandle<void>> ask_instance_to_return(InstancesStateSyncGuard& guard) {
  auto& instance = guard->instance;
  if (!instance) return std::nullopt;
  instance->status = InstanceStatus::stopping;
  // A display process that has ended no longer receives; the message is dropped.
  (void)display_process::send_display_process_message(instance->sender, display_process::message::Return{});
  return instance->task;
}

}  // namespace tessaly::app
