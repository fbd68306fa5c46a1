#pragma once

// Binds one kept memory to the main thread for the whole test program, as a running instance binds its
// own while it paints: the tests' draws keep coverage, meshes and scratch buffers as the program's do.
// Included by one test file of each program that draws.

#include <optional>

#include <gtest/gtest.h>

#include "canvas/kept_memory.hpp"

namespace tessaly::testing_support {

class BoundKeptMemory final : public ::testing::Environment {
 public:
  void SetUp() override { use_.emplace(&memory_); }
  void TearDown() override { use_.reset(); }

 private:
  canvas::KeptMemory memory_;
  std::optional<canvas::KeptMemory::Use> use_;
};

inline ::testing::Environment* const kBoundKeptMemory = ::testing::AddGlobalTestEnvironment(new BoundKeptMemory);

}  // namespace tessaly::testing_support
