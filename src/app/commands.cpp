/*
 * Maps each command name the page can send to a function and decides which thread that function
 * runs on. An incoming call is looked up by name in one constant table, and the type of the stored
 * function pointer then selects between a direct call and a hand-over to the run time's blocking
 * pool. The hot-key recorder is shared state of the router, reached only by in-place bodies. The
 * small bodies defined here sit beside the larger ones that the table takes from elsewhere.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_bodies.hpp"
#include "app/http_transfer.hpp"
#include "app/services.hpp"
#include "app/startup_command.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "shell/keybind_recording.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kCommandsLogTarget = "tessaly_lib::commands";

using Json = nlohmann::json;

// ---- Bodies that need no more than this ------------------------------------------------------------

void start_keybind_recording_command(const InPlaceContext& context, shell::Invocation invocation) {
  // The callback holds its own copy of the application handle, because it may run after this
  // call's context is gone. With exceptions turned off, a payload that does not parse becomes a
  // discarded JSON value instead of a throw.
  context.recorder.start([app = context.app](std::string payload) {
    // The payload is our own writer's JSON; a failure to emit is not reported.
    app.emit("keybind_recorded", Json::parse(payload, nullptr, false));
  });
  // The answer carries no key: what was recorded reaches the page only through the event.
  invocation.resolver.resolve(nullptr);
}

void stop_keybind_recording_command(const InPlaceContext& context, shell::Invocation invocation) {
  context.recorder.stop();
  invocation.resolver.resolve(nullptr);
}

void should_show_main_window_on_startup_command(const InPlaceContext& context, shell::Invocation invocation) {
  TESSALY_INFO_TO(kCommandsLogTarget, "Received command to check if main window should be shown on startup");
  const auto& command = required_app_state(context.app)->services->startup_command;
  // Without a startup command the answer is true; with one, it is true unless that command asks
  // for the background.
  invocation.resolver.resolve(!command || !command->background);
}

void get_available_updates_info_command(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("get_available_updates_info_command");
  TESSALY_INFO_TO(kCommandsLogTarget, "Received command to get available updates info");
  if (!context.update_check.enabled) {
    TESSALY_INFO_TO(kCommandsLogTarget, "The update check is off {}", context.update_check.off_because);
    // An empty list, not a rejection: to the page a switched-off check looks the same as having no
    // updates.
    invocation.resolver.resolve(Json::array());
    return;
  }
  auto answer = request_available_updates_info(context.update_check.server);
  if (!answer) {
    // Offline is an ordinary state for a desktop: one line, no backtrace.
    if (is_network_failure(answer.error()))
      TESSALY_WARN_TO(kCommandsLogTarget, "{}", error_chain_text(answer.error()));
    else
      TESSALY_ERROR_TO(kCommandsLogTarget, "{}", render_error_report(answer.error()));
    // The page gets only this fixed text; the cause stays in the log.
    invocation.resolver.reject("Unknown error");
    return;
  }
  invocation.resolver.resolve(*answer);
}

// ---- Table -------------------------------------------------------------------------------------------

// A command's name and body; the body's kind says where it runs.
struct PageCommand {
  std::string_view name;
  // The two pointer types differ in their first parameter, so each function in the table converts
  // to exactly one alternative and cannot be filed under the wrong kind.
  std::variant<InPlaceBody, TaskBody> body;
};

// The lookup takes the first entry with a matching name, so a duplicate further down would never
// be reached.
constexpr std::array kPageCommands{
    PageCommand{"get_state", get_state_command},
    PageCommand{"set_state", set_state_command},
    PageCommand{"get_default_configs", get_default_configs_command},
    PageCommand{"new_instance", new_instance_command},
    PageCommand{"stop_instance", stop_instance_command},
    PageCommand{"get_instances_state", get_instances_state_command},
    PageCommand{"stop_instance_creation", stop_instance_creation_command},
    PageCommand{"select_display_at_point_for_instance_creation", select_display_at_point_command},
    PageCommand{"close_elevation_prompt", close_elevation_prompt_command},
    PageCommand{"start_keybind_recording", start_keybind_recording_command},
    PageCommand{"stop_keybind_recording", stop_keybind_recording_command},
    PageCommand{"pick_file_for_ml_model_source", pick_file_for_ml_model_source_command},
    PageCommand{"should_show_main_window_on_startup", should_show_main_window_on_startup_command},
    PageCommand{"get_available_updates_info", get_available_updates_info_command},
};

}  // namespace

std::vector<std::string_view> page_command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : kPageCommands) names.push_back(command.name);
  return names;
}

shell::Router make_page_router(core::Runtime& runtime, const core::Clock& clock, UpdateCheck update_check) {
  // The router owns the hot-key recorder: releasing the router ends a running recording.
  return [runtime = &runtime, clock = &clock, update_check, recorder = std::make_shared<shell::KeybindRecorder>()](
             const shell::AppHandle& app, shell::Invocation invocation) {
    const auto* command = std::ranges::find(kPageCommands, invocation.cmd, &PageCommand::name);
    if (command == kPageCommands.end())
      return invocation.resolver.reject(fmt::format("Unknown command `{}`", invocation.cmd));
    // This context only borrows the handle and the recorder, so it is valid just for the duration
    // of the direct call.
    if (const auto* in_place = std::get_if<InPlaceBody>(&command->body))
      return (*in_place)(InPlaceContext{app, *recorder}, std::move(invocation));
    // The job may run after the router has returned, so it owns its invocation and a context with
    // its own copy of the handle. The lambda must be mutable for the invocation to be moved out of
    // it.
    runtime->spawn_blocking([body = std::get<TaskBody>(command->body),
                             context = CommandContext{app, runtime, clock, update_check},
                             invocation = std::move(invocation)]() mutable { body(context, std::move(invocation)); });
  };
}

}  // namespace tessaly::app
