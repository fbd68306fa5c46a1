#pragma once

#include <future>

namespace tessaly::core {

// A gate a test opens when it is done looking at a task that must not finish before.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
};

}  // namespace tessaly::core
