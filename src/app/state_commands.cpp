// The page's commands that read or change the application state.

#include "app/app_state.hpp"
#include "app/command_arguments.hpp"
#include "app/command_bodies.hpp"
#include "app/model_file_picking.hpp"
#include "app/state_update.hpp"
#include "codec/json/read_partial_state.hpp"
#include "codec/json/record_writer.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "state/default_state.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kStateCommandsLogTarget = "tessaly_lib::commands";

using Json = nlohmann::json;

// A value that cannot be decoded is rejected in here, so on an empty result the caller returns
// without answering the invocation itself.
std::optional<config::PartialPersistentState> read_update(shell::Invocation& invocation) {
  const Json* value = argument(invocation, "value");
  if (!value) return std::nullopt;
  auto update = codec::json::partial_persistent_state_from_json_value(*value);
  if (!update) {
    // The text of a `GeneralError` source is preferred when the error carries one; otherwise the
    // error's own text goes to the page.
    const auto* reader = update.error().source_as<GeneralError>();
    reject_argument(invocation, "value", reader ? reader->display_text() : update.error().display_text());
    return std::nullopt;
  }
  return std::move(*update);
}

}  // namespace

void get_state_command(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("get_state_command", {{"window_label", invocation.window_label}});
  TESSALY_INFO_TO(kStateCommandsLogTarget, "Received command to get state");
  config::PersistentState copy;
  {
    // Declared before `locked`, so the lock is released first and the reference to the state
    // dropped after it. The copy lets the writing and parsing below run without holding up other
    // users of the record.
    const auto state = required_app_state(context.app);
    auto locked = state->record->lock();
    copy = locked->persistent_state;
  }
  auto text = codec::json::write_state_json(copy);
  if (!text) {
    // Our own writer over our own records: a failure is a fault of the program.
    TESSALY_PANIC("Failed to write the state as JSON: {}", render_error_report(text.error()));
  }
  // Parsed back so that the page receives an object and not a string holding JSON.
  invocation.resolver.resolve(Json::parse(*text));
}

// The argument is decoded before the lock is taken, so a malformed update never touches the state.
void set_state_command(const CommandContext& context, shell::Invocation invocation) {
  auto update = read_update(invocation);
  if (!update) return;
  TESSALY_SPAN("set_state_command", {{"window_label", invocation.window_label}});
  TESSALY_INFO_TO(kStateCommandsLogTarget, "Received command to set state");
  Result<void> applied;
  {
    const auto state = required_app_state(context.app);
    // Held over the whole update: merging, saving, telling the instance and emitting `state_set`
    // happen as one step, and two updates cannot mix.
    auto locked = state->record->lock();
    applied =
        apply_partial_persistent_state(*locked, *state->services, context.app, std::move(*update), invocation.origin());
  }
  // A failed update is only logged; the page gets null either way and cannot tell from the answer.
  if (!applied) TESSALY_ERROR_TO(kStateCommandsLogTarget, "{}", render_error_report(applied.error()));
  invocation.resolver.resolve(nullptr);
}

void get_instances_state_command(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("get_instances_state_command");
  TESSALY_INFO_TO(kStateCommandsLogTarget, "Received command to get instances state");
  std::string text;
  {
    const auto state = required_app_state(context.app);
    auto locked = state->record->lock();
    // Serialized under the lock because it reads the live record, not a copy. The page gets this
    // text as a string, unlike the parsed object of `get_state_command`.
    text = serialize_instances_state(locked->instances_state);
  }
  invocation.resolver.resolve(text);
}

// Works without the application state or its lock, since the defaults are built anew on each call.
// Defaults that cannot be built resolve to null after a log line, while a failure to write them as
// JSON rejects the invocation.
void get_default_configs_command(const InPlaceContext&, shell::Invocation invocation) {
  TESSALY_SPAN("get_default_configs_command");
  TESSALY_INFO_TO(kStateCommandsLogTarget, "Received command to get default configs");
  auto defaults = state::default_persistent_state();
  if (!defaults) {
    TESSALY_ERROR_TO(kStateCommandsLogTarget, "{}", render_error_report(defaults.error()));
    invocation.resolver.resolve(nullptr);
    return;
  }
  auto text = codec::json::write_default_configs_json(*defaults);
  if (!text) {
    invocation.resolver.reject(text.error().display_text());
    return;
  }
  invocation.resolver.resolve(Json::parse(*text));
}

void pick_file_for_ml_model_source_command(const CommandContext& context, shell::Invocation invocation) {
  auto id = read_u32(invocation, "mlModelId");
  if (!id) return;
  // The invocation moves along with the call, so nothing here may answer it afterwards.
  pick_file_for_ml_model_source(context.app, *id, std::move(invocation));
}

}  // namespace tessaly::app
