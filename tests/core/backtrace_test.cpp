#include "core/backtrace.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

namespace tessaly {
namespace {

[[gnu::noinline]] RawBacktrace capture_here() {
  RawBacktrace trace = capture_raw_backtrace();
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return trace;
}

TEST(RawBacktrace, OffsetsAreRelativeToTheExecutable) {
  const RawBacktrace trace = capture_here();
  ASSERT_GE(trace.offsets.size(), 3u);
  const auto base = executable_load_address();
  const auto at = [&](std::size_t i) { return base + trace.offsets[i]; };

  // Frame 0 lies inside the capture function, frame 1 inside its caller.
  const auto capture = reinterpret_cast<std::uintptr_t>(&capture_raw_backtrace);
  const auto caller = reinterpret_cast<std::uintptr_t>(&capture_here);
  EXPECT_GT(at(0), capture);
  EXPECT_LT(at(0), capture + 512);
  EXPECT_GT(at(1), caller);
  EXPECT_LT(at(1), caller + 256);

  // The base is the executable's, so the offset of our own code is small (well inside the image).
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(caller), &info), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(info.dli_fbase), base);
}

}  // namespace
}  // namespace tessaly
