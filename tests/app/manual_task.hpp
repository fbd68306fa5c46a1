#pragma once

// A task handle the test finishes by hand: a display process's or the API server's, as the program awaits
// them.

#include <expected>
#include <memory>

#include "core/panic.hpp"
#include "core/runtime_join.hpp"

namespace tessaly::app::testing {

struct ManualTask {
  std::shared_ptr<core::detail::TaskState<void>> state = std::make_shared<core::detail::TaskState<void>>();
  core::JoinHandle<void> handle() const { return core::JoinHandle<void>(state); }
  void finish() { state->complete(core::JoinResult<void>()); }
  void panic() {
    state->complete(std::unexpected(core::JoinError::panicked(PanicInfo{PanicLocation{"display.cpp", 7, 1}, "boom"})));
  }
};

}  // namespace tessaly::app::testing
