#pragma once

// The bodies of the page's commands, as the router's table names them. A body reads its own arguments
// (rejecting the call when they are wrong), runs, and answers the call once.

#include <memory>
#include <string>

#include "app/commands.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace tessaly::shell {
class KeybindRecorder;
}

namespace tessaly::app {

// What a task body runs with.
struct CommandContext {
  shell::AppHandle app;
  core::Runtime* runtime;    // the bodies' own run time, whose blocking pool runs them
  const core::Clock* clock;  // times the stop command's wait
  UpdateCheck update_check;
};

// Runs on the run time's blocking pool: these block on the state lock, files and waits.
using TaskBody = void (*)(const CommandContext&, shell::Invocation);
// What an in-place body runs with: the application that received the call and the router's own hot-key
// recorder.
struct InPlaceContext {
  const shell::AppHandle& app;
  shell::KeybindRecorder& recorder;
};
// Runs in place, on the thread that received the call.
using InPlaceBody = void (*)(const InPlaceContext&, shell::Invocation);

// Of the application state.
void get_state_command(const CommandContext& context, shell::Invocation invocation);
void set_state_command(const CommandContext& context, shell::Invocation invocation);
void get_instances_state_command(const CommandContext& context, shell::Invocation invocation);
void get_default_configs_command(const InPlaceContext& context, shell::Invocation invocation);
void pick_file_for_ml_model_source_command(const CommandContext& context, shell::Invocation invocation);

// Of the instance and its creation.
void new_instance_command(const CommandContext& context, shell::Invocation invocation);
void stop_instance_command(const CommandContext& context, shell::Invocation invocation);
void stop_instance_creation_command(const CommandContext& context, shell::Invocation invocation);
void select_display_at_point_command(const CommandContext& context, shell::Invocation invocation);
void close_elevation_prompt_command(const CommandContext& context, shell::Invocation invocation);

}  // namespace tessaly::app
