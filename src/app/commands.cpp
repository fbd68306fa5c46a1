#include "app/commands.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/display_choice.hpp"
#include "app/elevation_prompt.hpp"
#include "app/instance_creation.hpp"
#include "app/instances.hpp"
#include "app/model_file_picking.hpp"
#include "app/state_update.hpp"
#include "codec/json/read_partial_state.hpp"
#include "codec/json/reader.hpp"
#include "codec/json/record_writer.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/runtime.hpp"
#include "display_process/messages.hpp"
#include "state/default_state.hpp"

namespace tessaly::app {
namespace {

constexpr std::string_view kLogTarget = "tessaly_lib::commands";
constexpr auto kStopWait = std::chrono::seconds(10);

using Json = nlohmann::json;

// ---- Arguments ----------------------------------------------------------------------------------------

// The framework's argument error: names the key, the command and the reader's message.
void reject_argument(shell::Invocation& invocation, std::string_view key, std::string_view message) {
  invocation.resolver.reject(fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.cmd, message));
}

// The value under `key`, or a rejection when the page gave none.
const Json* argument(shell::Invocation& invocation, std::string_view key) {
  if (invocation.args.is_object()) {
    auto found = invocation.args.find(key);
    if (found != invocation.args.end()) return &*found;
  }
  reject_argument(invocation, key, fmt::format("command {} missing required key {}", invocation.cmd, key));
  return nullptr;
}

std::optional<DisplayKind> read_display_kind(shell::Invocation& invocation) {
  const Json* value = argument(invocation, "displayKind");
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    reject_argument(invocation, "displayKind", codec::json::read_detail::invalid_type_text(*value, "a string"));
    return std::nullopt;
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text == "Monitor") return DisplayKind::Monitor;
  if (text == "Window") return DisplayKind::Window;
  reject_argument(invocation, "displayKind", fmt::format("unknown variant `{}`, expected `Monitor` or `Window`", text));
  return std::nullopt;
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

std::optional<Point> read_point(shell::Invocation& invocation) {
  const Json* value = argument(invocation, "point");
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    reject_argument(invocation, "point", codec::json::read_detail::invalid_type_text(*value, "struct Point"));
    return std::nullopt;
  }
  Point point;
  for (auto [name, out] : {std::pair<std::string_view, std::int32_t*>{"x", &point.x}, {"y", &point.y}}) {
    auto found = value->find(name);
    if (found == value->end()) {
      reject_argument(invocation, "point", fmt::format("missing field `{}`", name));
      return std::nullopt;
    }
    if (auto read = codec::json::read_detail::read_i32(*found, *out); !read) {
      reject_argument(invocation, "point", read.error());
      return std::nullopt;
    }
  }
  return point;
}

template <class T, class Read>
std::optional<T> read_scalar(shell::Invocation& invocation, std::string_view key, Read read) {
  const Json* value = argument(invocation, key);
  if (!value) return std::nullopt;
  T out{};
  if (auto status = read(*value, out); !status) {
    reject_argument(invocation, key, status.error());
    return std::nullopt;
  }
  return out;
}

std::optional<config::PartialPersistentState> read_update(shell::Invocation& invocation) {
  const Json* value = argument(invocation, "value");
  if (!value) return std::nullopt;
  auto update = codec::json::partial_persistent_state_from_json_value(*value);
  if (!update) {
    const auto* reader = update.error().source_as<GeneralError>();
    reject_argument(invocation, "value", reader ? reader->display_text() : update.error().display_text());
    return std::nullopt;
  }
  return std::move(*update);
}

// ---- Bodies -------------------------------------------------------------------------------------------

// The registered state: the page runs only once the set-up has registered it.
std::shared_ptr<AppState> registered_state(const shell::AppHandle& app) {
  auto state = app_state(app);
  if (!state) TESSALY_PANIC("{}", state.error().display_text());
  return std::move(*state);
}

void get_state(const shell::AppHandle& app, shell::Invocation invocation) {
  TESSALY_SPAN("get_state_command", {{"window_label", invocation.window_label}});
  TESSALY_INFO("Received command to get state");
  config::PersistentState copy;
  {
    auto state = registered_state(app);
    auto locked = state->record->lock();
    copy = locked->persistent_state;
  }
  auto text = codec::json::write_state_json(copy);
  if (!text) {
    // Our own writer over our own records: a failure is a fault of the program.
    TESSALY_PANIC("Failed to write the state as JSON: {}", render_error_report(text.error()));
  }
  invocation.resolver.resolve(Json::parse(*text));
}

void set_state(const shell::AppHandle& app, shell::Invocation invocation, config::PartialPersistentState update) {
  TESSALY_SPAN("set_state_command", {{"window_label", invocation.window_label}});
  TESSALY_INFO("Received command to set state");
  Result<void> applied;
  {
    auto state = registered_state(app);
    auto locked = state->record->lock();
    applied = apply_partial_persistent_state(*locked, *state->services, app, std::move(update), invocation.origin());
  }
  if (!applied) TESSALY_ERROR("{}", render_error_report(applied.error()));
  invocation.resolver.resolve(nullptr);
}

void get_instances_state(const shell::AppHandle& app, shell::Invocation invocation) {
  TESSALY_SPAN("get_instances_state_command");
  TESSALY_INFO("Received command to get instances state");
  std::string text;
  {
    auto state = registered_state(app);
    auto locked = state->record->lock();
    text = serialize_instances_state(locked->instances_state);
  }
  invocation.resolver.resolve(text);
}

// The task's outcome, or none when `clock` reached `deadline` first. The join runs as a coroutine on the
// run time, so a task that never ends holds no thread.
std::optional<core::JoinResult<void>> wait_for_task(const core::JoinHandle<void>& task, const core::Clock& clock,
                                                    std::chrono::steady_clock::time_point deadline) {
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<core::JoinResult<void>> outcome;  // mutex
  };
  auto wait = std::make_shared<Wait>();
  (void)core::Runtime::global().spawn([task, wait]() -> boost::asio::awaitable<void> {
    auto outcome = co_await task.join();
    std::lock_guard lock(wait->mutex);
    wait->outcome = std::move(outcome);
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  (void)clock.wait_until(lock, wait->cv, deadline, [&] { return wait->outcome.has_value(); });
  return wait->outcome;
}

void stop_instance(const shell::AppHandle& app, const core::Clock& clock, shell::Invocation invocation) {
  TESSALY_SPAN("stop_instance_command");
  TESSALY_INFO("Received command to stop instance");
  std::optional<core::JoinHandle<void>> task;
  {
    auto state = registered_state(app);
    auto locked = state->record->lock();
    InstancesStateSyncGuard guard(app, locked->instances_state);
    if (auto& instance = guard->instance) {
      instance->status = InstanceStatus::stopping;
      // A display process that has ended no longer receives; the message is dropped.
      (void)display_process::send_display_process_message(instance->sender, display_process::message::Return{});
      task = instance->task;
    }
  }
  if (!task) {
    TESSALY_ERROR("{}", render_error_report(Error::whatever("An instance must exist")));
    invocation.resolver.resolve(nullptr);
    return;
  }
  // The deadline is read before the line that tells a waiting test the clock may move.
  const auto deadline = clock.now() + kStopWait;
  TESSALY_INFO("Waiting for display process task to return");
  auto outcome = wait_for_task(*task, clock, deadline);
  if (!outcome) {
    TESSALY_ERROR("{}",
                  render_error_report(Error::whatever("Display process task did not return in a reasonable time")));
  } else if (*outcome) {
    TESSALY_INFO("Display process task returned");
  } else {
    // The task removes its own record; one that panicked could not, and its wrapper did. Answering keeps
    // the page's call from hanging.
    const auto& error = outcome->error();
    TESSALY_ERROR("Display process task panicked: {}",
                  error.panic ? panic_info_text(*error.panic) : std::string(error.text()));
  }
  invocation.resolver.resolve(nullptr);
}

void get_default_configs(shell::Invocation invocation) {
  TESSALY_SPAN("get_default_configs_command");
  TESSALY_INFO("Received command to get default configs");
  auto defaults = state::default_persistent_state();
  if (!defaults) {
    TESSALY_ERROR("{}", render_error_report(defaults.error()));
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

// ---- Table --------------------------------------------------------------------------------------------

// Each task body reads its own arguments (rejecting on failure) and then runs.
struct CommandContext {
  shell::AppHandle app;
  const core::Clock* clock;
  std::string update_server;
};
using TaskBody = void (*)(const CommandContext&, shell::Invocation);

void run_new_instance(const CommandContext& context, shell::Invocation invocation) {
  auto kind = read_display_kind(invocation);
  if (!kind) return;
  new_instance(context.app, *kind);
  invocation.resolver.resolve(nullptr);
}

void run_select_display(const CommandContext& context, shell::Invocation invocation) {
  auto point = read_point(invocation);
  if (!point) return;
  select_display_at_point(context.app, point->x, point->y);
  invocation.resolver.resolve(nullptr);
}

void run_close_elevation_prompt(const CommandContext& context, shell::Invocation invocation) {
  auto result = read_scalar<bool>(invocation, "result", codec::json::read_detail::read_bool);
  if (!result) return;
  close_elevation_prompt(context.app, *result);
  invocation.resolver.resolve(nullptr);
}

void run_pick_file(const CommandContext& context, shell::Invocation invocation) {
  auto id = read_scalar<std::uint32_t>(invocation, "mlModelId", codec::json::read_detail::read_u32);
  if (!id) return;
  pick_file_for_ml_model_source(context.app, *id, std::move(invocation));
}

void run_updates_info(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("get_available_updates_info_command");
  TESSALY_INFO("Received command to get available updates info");
  auto answer = request_available_updates_info(context.update_server);
  if (!answer) {
    // Offline is an ordinary state for a desktop: one line, no backtrace.
    if (is_network_failure(answer.error()))
      TESSALY_WARN("{}", error_chain_text(answer.error()));
    else
      TESSALY_ERROR("{}", render_error_report(answer.error()));
    invocation.resolver.reject("Unknown error");
    return;
  }
  invocation.resolver.resolve(*answer);
}

void run_stop_instance_creation(const CommandContext& context, shell::Invocation invocation) {
  TESSALY_SPAN("stop_instance_creation_command");
  TESSALY_INFO("Received command to stop instance creation");
  const auto& app = context.app;
  std::optional<Error> failure;
  {
    auto state = registered_state(app);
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
  if (failure) TESSALY_ERROR("{}", render_error_report(*failure));
  invocation.resolver.resolve(nullptr);
}

void run_set_state(const CommandContext& context, shell::Invocation invocation) {
  auto update = read_update(invocation);
  if (!update) return;
  set_state(context.app, std::move(invocation), std::move(*update));
}

void run_get_state(const CommandContext& context, shell::Invocation invocation) {
  get_state(context.app, std::move(invocation));
}

void run_get_instances_state(const CommandContext& context, shell::Invocation invocation) {
  get_instances_state(context.app, std::move(invocation));
}

void run_stop_instance(const CommandContext& context, shell::Invocation invocation) {
  stop_instance(context.app, *context.clock, std::move(invocation));
}

struct TaskCommand {
  std::string_view name;
  TaskBody body;
};

constexpr std::array kTaskCommands{
    TaskCommand{"get_state", run_get_state},
    TaskCommand{"set_state", run_set_state},
    TaskCommand{"new_instance", run_new_instance},
    TaskCommand{"stop_instance", run_stop_instance},
    TaskCommand{"get_instances_state", run_get_instances_state},
    TaskCommand{"stop_instance_creation", run_stop_instance_creation},
    TaskCommand{"close_elevation_prompt", run_close_elevation_prompt},
    TaskCommand{"get_available_updates_info", run_updates_info},
    TaskCommand{"pick_file_for_ml_model_source", run_pick_file},
    TaskCommand{"select_display_at_point_for_instance_creation", run_select_display},
};

}  // namespace

shell::Router make_page_router(const core::Clock& clock, std::string update_server) {
  return [clock = &clock, update_server](const shell::AppHandle& app, shell::Invocation invocation) {
    if (invocation.cmd == "get_default_configs") return get_default_configs(std::move(invocation));
    for (const auto& command : kTaskCommands) {
      if (command.name != invocation.cmd) continue;
      core::Runtime::global().spawn_blocking(
          [body = command.body, context = CommandContext{app, clock, update_server},
           invocation = std::move(invocation)]() mutable { body(context, std::move(invocation)); });
      return;
    }
    invocation.resolver.reject(fmt::format("Unknown command `{}`", invocation.cmd));
  };
}

}  // namespace tessaly::app
