#pragma once

// Per-thread set-up that a higher layer needs on every thread core starts (the crash handler's alternate
// signal stack). Thread rule: the hook is set once at start-up, before it matters, from any thread; each
// thread core starts runs it first thing. Threads started before it was set do not run it.

namespace tessaly::core {

using ThreadStartHook = void (*)();

void set_thread_start_hook(ThreadStartHook hook);
// Runs the hook, when one is set, on the calling thread.
void run_thread_start_hook();

}  // namespace tessaly::core
