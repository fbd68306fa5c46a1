#include "core/backtrace.hpp"

#include <link.h>
#include <unwind.h>

#include <mutex>

namespace tessaly {
namespace {

int find_executable(dl_phdr_info* info, std::size_t, void* data) {
  // The first object dl_iterate_phdr reports is the executable itself.
  *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
  return 1;
}

_Unwind_Reason_Code collect_frame(_Unwind_Context* context, void* data) {
  auto& out = *static_cast<std::vector<std::uint64_t>*>(data);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  out.push_back(static_cast<std::uint64_t>(ip - executable_load_address()));
  return _URC_NO_REASON;
}

// Captures are serialised, process-wide: the unwinder's caches are the process's. A capture nested in a
// capture (a signal handler, say) re-enters.
std::recursive_mutex& backtrace_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

std::uintptr_t executable_load_address() {
  static const std::uintptr_t address = [] {
    std::uintptr_t base = 0;
    dl_iterate_phdr(find_executable, &base);
    return base;
  }();
  return address;
}

[[gnu::noinline]] RawBacktrace capture_raw_backtrace() {
  executable_load_address();
  RawBacktrace trace;
  trace.offsets.reserve(32);
  std::lock_guard guard(backtrace_lock());
  _Unwind_Backtrace(collect_frame, &trace.offsets);
  return trace;
}

}  // namespace tessaly
