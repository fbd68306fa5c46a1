#pragma once

// What the channel tests share: a receive result's error kind and a finished task's value.

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/runtime.hpp"

namespace tessaly::core {

template <class T>
bool is(const RecvResult<T>& result, RecvError::Kind kind) {
  return !result.has_value() && result.error().kind == kind;
}

// The value of a task that must have finished normally.
template <class T>
T joined(const JoinHandle<T>& task) {
  auto result = task.wait();
  if (!result) throw std::runtime_error(fmt::format("task {}", result.error()));
  return *std::move(result);
}

}  // namespace tessaly::core
