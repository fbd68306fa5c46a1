#include "canvas/kept_memory.hpp"

namespace tessaly::canvas {
namespace {

// Which owner's memory the work this thread runs now keeps things in: a binding, not a store (what is
// kept lives in the owner's memory). Set for the length of a paint or of a pool task.
thread_local KeptMemory* bound_memory = nullptr;

}  // namespace

KeptMemory::Use::Use(KeptMemory* memory) : before_(bound_memory) { bound_memory = memory; }
KeptMemory::Use::~Use() { bound_memory = before_; }

KeptMemory* KeptMemory::bound() { return bound_memory; }

}  // namespace tessaly::canvas
