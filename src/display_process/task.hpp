#pragma once

// The body every instance runs on its own thread of the blocking pool: the main loop, its failure or
// panic logged, then the instance taken out of the instances state. Its join handle is the instance's
// shared completion: when it completes, the instance is gone and the page has been told.

#include <functional>
#include <memory>

#include "core/runtime.hpp"
#include "display_process/main_loop.hpp"

namespace tessaly::display_process {

// Never fails and never panics out: an error of the loop is logged at ERROR with its report, a panic
// with target "panic" and the field `err_msg` (its text, or "-" when its payload is none).
void display_process_task(std::shared_ptr<const AppHooks> hooks, Display display, MessageReceiver receiver,
                          MessageSender sender, config::PersistentState state, double text_scale_factor,
                          DisplayProcessOptions options = {});

// The task around any main loop body: what `display_process_task` does with its loop's outcome.
void run_display_process_task(const AppHooks& hooks, const std::function<Result<void>()>& main_loop);

// Starts the task on the run time's blocking pool.
core::JoinHandle<void> spawn_display_process_task(core::Runtime& runtime, std::shared_ptr<const AppHooks> hooks,
                                                  Display display, MessageReceiver receiver, MessageSender sender,
                                                  config::PersistentState state, double text_scale_factor,
                                                  DisplayProcessOptions options = {});

}  // namespace tessaly::display_process
