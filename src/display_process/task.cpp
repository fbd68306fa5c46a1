/*
 * Runs an instance's main loop and turns its end into one of three outcomes: a clean return, an
 * error or a panic. The spawned closure owns the arguments and passes them down to the loop, which
 * runs inside a panic catcher. Whatever the outcome, control then reaches the instances state,
 * where the instance is taken out along with the failure text, if there is one.
 */
#include "display_process/task.hpp"

#include "core/log.hpp"
#include "core/panic.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kTaskLogTarget = "tessaly_lib::display_process";

// Bypasses the logging macros to use the target "panic", so the caller has to check the level
// itself. The file and line logged are those of this function, not of the panic.
void log_panic(const PanicInfo& info) {
  core::log::detail::emit_fields(core::log::Level::Error, "panic", __FILE__, __LINE__,
                                 {{"err_msg", info.payload.value_or("-")}});
}
}  // namespace

void run_display_process_task(const AppHooks& hooks, const std::function<Result<void>()>& main_loop) {
  TESSALY_SPAN("display_process_task");
  // Two results are nested: the outer one fails on a panic, the inner one is the loop's own. The
  // outer one must be tested first, as `*outcome` exists only without a panic.
  auto outcome = catch_panic(main_loop);
  // Stays empty after a clean return and after the censored window was closed, so `take_instance`
  // sees both as an ordinary end.
  std::optional<std::string> failure;
  if (!outcome) {
    if (core::log::enabled(core::log::Level::Error)) log_panic(outcome.error());
    failure = outcome.error().payload.value_or("-");
  } else if (!*outcome) {
    const Error& error = outcome->error();
    // The user closing the censored window ends the instance as an ordinary action.
    if (error.kind() == Error::Kind::InvalidDisplay && error.display() && error.display()->as_window()) {
      TESSALY_INFO_TO(kTaskLogTarget, "{}", error.display_text());
    } else {
      TESSALY_ERROR_TO(kTaskLogTarget, "{}", render_error_report(error));
      failure = error_chain_text(error);
    }
  }
  std::optional<Error> missing;
  hooks.with_instances_state([&](InstanceSlot& slot) {
    if (!slot.take_instance(std::move(failure))) missing.emplace(Error::whatever("An instance must exist"));
  });
  // Logged once the lock is released.
  if (missing) TESSALY_ERROR_TO(kTaskLogTarget, "{}", render_error_report(*missing));
}

void display_process_task(std::shared_ptr<const AppHooks> hooks, Display display, MessageReceiver receiver,
                          MessageSender sender, config::PersistentState state, double text_scale_factor,
                          DisplayProcessOptions options) {
  run_display_process_task(*hooks, [&] {
    return display_process_main_loop(hooks, std::move(state), text_scale_factor, display, std::move(sender),
                                     std::move(receiver), options);
  });
}

core::JoinHandle<void> spawn_display_process_task(core::Runtime& runtime, std::shared_ptr<const AppHooks> hooks,
                                                  Display display, MessageReceiver receiver, MessageSender sender,
                                                  config::PersistentState state, double text_scale_factor,
                                                  DisplayProcessOptions options) {
  // Mutable, so that the captures can be moved on into the task; the closure can therefore run
  // only once.
  return runtime.spawn_blocking([hooks = std::move(hooks), display, receiver = std::move(receiver),
                                 sender = std::move(sender), state = std::move(state), text_scale_factor,
                                 options]() mutable {
    display_process_task(std::move(hooks), display, std::move(receiver), std::move(sender), std::move(state),
                         text_scale_factor, options);
  });
}

}  // namespace tessaly::display_process
