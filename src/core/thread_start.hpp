#pragma once

// Per-thread set-up that a higher layer needs on every thread core starts (the crash handler's alternate
// signal stack). Thread rule: the hook is set once at start-up, before it matters, from any thread; each
// thread core starts runs it first thing. Threads started before it was set do not run it.
//
// Every thread of the program outside the run time's pools is started here, named, with its panics
// stopped at its edge; a thread that may hang (an action calling out) is joined against a limit.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/panic.hpp"

namespace tessaly::core {

using ThreadStartHook = void (*)();

void set_thread_start_hook(ThreadStartHook hook);
// Runs the hook, when one is set, on the calling thread.
void run_thread_start_hook();

// Starts a thread that runs the hook, takes `name` for its log and panic records, then runs `body` once.
// A panic that escapes `body` stops at the thread's edge (the panic hook has logged it) and is handed to
// `on_panic`, when one is given, on that thread.
template <class Body>
std::thread start_named_thread(std::string name, Body body, std::function<void(const PanicInfo&)> on_panic = {}) {
  return std::thread([name = std::move(name), body = std::move(body), on_panic = std::move(on_panic)]() mutable {
    run_thread_start_hook();
    set_current_thread_name(std::move(name));
    if (auto ended = catch_panic(body); !ended && on_panic) on_panic(ended.error());
  });
}

// Joins `thread` when it ends within `limit` and returns true; otherwise leaves it running on its own
// (detached, undisturbed) and returns false. A thread that is not joinable counts as ended.
[[nodiscard]] bool join_within(std::thread& thread, std::chrono::nanoseconds limit);

}  // namespace tessaly::core
