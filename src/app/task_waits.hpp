#pragma once

// Waiting for the program's long tasks (the display process, the local API server) to return, bounded by
// a deadline on an injected clock.

#include <chrono>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/runtime_join.hpp"

namespace tessaly::app {

// A task waited for under its log name: "Display process" gives "Display process task returned".
struct AwaitedTask {
  std::string_view name;
  core::JoinHandle<void> task;
};

// Joins every task at once until `clock` reaches `deadline`, logging each outcome as it comes
// ("<name> task returned" or "<name> task panicked: …"). Gives the names of the tasks still running at the
// deadline, in the given order. The joins run as coroutines on the run time, so a task that never ends
// holds no thread.
std::vector<std::string_view> wait_for_tasks(core::Runtime& runtime, std::vector<AwaitedTask> tasks,
                                             const core::Clock& clock, std::chrono::steady_clock::time_point deadline);

}  // namespace tessaly::app
