// The page's commands that start, choose and stop the instance.

#include <chrono>

#include "app/app_state.hpp"
#include "app/command_arguments.hpp"
#include "app/command_bodies.hpp"
#include "app/display_choice.hpp"
#include "app/elevation_prompt.hpp"
#include "app/instance_creation.hpp"
#include "app/task_waits.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kInstanceCommandsLogTarget = "tessaly_lib::commands";
constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

void new_instance_command(const CommandContext& context, shell::Invocation invocation) {
  auto kind = read_display_kind(invocation);
  if (!kind) return;
  new_instance(context.app, *kind);
  invocation.resolver.resolve(nullptr);
}

void select_display_at_point_command(const CommandContext& context, shell::Invocation invocation) {
  auto point = read_point(invocation);
  if (!point) return;
  // The page tells the user when the click found nothing and the selection goes on.
  invocation.resolver.resolve(select_display_at_point(context.app, point->x, point->y));
}

void close_elevation_prompt_command(const CommandContext& context, shell::Invocation invocation) {
  auto result = read_bool(invocation, "result");
  if (!result) return;
  close_elevation_prompt(context.app, *result);
  invocation.resolver.resolve(nullptr);
}

void stop_instance_command(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("stop_instance_command");
  TESSALY_INFO_TO(kInstanceCommandsLogTarget, "Received command to stop instance");
  std::optional<core::JoinHandle<void>> task;
  {
    const auto state = required_app_state(context.app);
    auto locked = state->record->lock();
    InstancesStateSyncGuard guard(context.app, locked->instances_state);
    task = ask_instance_to_return(guard);
  }
  if (!task) {
    TESSALY_ERROR_TO(kInstanceCommandsLogTarget, "{}", render_error_report(Error::whatever("An instance must exist")));
    invocation.resolver.resolve(nullptr);
    return;
  }
  // The deadline is read before the line that tells a waiting test the clock may move.
  const auto deadline = context.clock->now() + kStopWait;
  TESSALY_INFO_TO(kInstanceCommandsLogTarget, "Waiting for display process task to return");
  // The task removes its own record; one that panicked could not, and its wrapper did. Answering keeps
  // the page's call from hanging either way.
  if (!wait_for_tasks(*context.runtime, {{"Display process", std::move(*task)}}, *context.clock, deadline).empty()) {
    TESSALY_ERROR_TO(kInstanceCommandsLogTarget, "{}",
                     render_error_report(Error::whatever("Display process task did not return in a reasonable time")));
  }
  invocation.resolver.resolve(nullptr);
}

void stop_instance_creation_command(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("stop_instance_creation_command");
  TESSALY_INFO_TO(kInstanceCommandsLogTarget, "Received command to stop instance creation");
  const auto& app = context.app;
  std::optional<Error> failure;
  {
    const auto state = required_app_state(app);
    auto locked = state->record->lock();
    InstancesStateSyncGuard guard(app, locked->instances_state);
    if (!guard->instance_creation) {
      failure = Error::whatever("An instance creation must exist");
    } else {
      // Every window found is asked to close, even after one failed: a selector left open would cover
      // the screen with nothing behind it to end it.
      for (const auto& window :
           find_display_selector_windows(app, guard->instance_creation->display_selector_windows_labels)) {
        keep_first_error(failure, window.close());
      }
      guard->instance_creation.reset();
    }
  }
  if (failure) TESSALY_ERROR_TO(kInstanceCommandsLogTarget, "{}", render_error_report(*failure));
  invocation.resolver.resolve(nullptr);
}

}  // namespace tessaly::app
