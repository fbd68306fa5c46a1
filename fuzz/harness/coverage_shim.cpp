// Coverage for libFuzzer from GCC's instrumentation. GCC has only -fsanitize-coverage=trace-pc (a call at
// every edge, no guard) and trace-cmp; libFuzzer's own trace-pc callback only reports that it is not
// supported. The fuzz targets are linked with --wrap=__sanitizer_cov_trace_pc, so every edge lands here and
// counts in a table of counters that libFuzzer reads from its extra-counters section. Edges are told
// apart by their address, hashed into the table. Not instrumented itself (it is not built with the
// coverage flags).
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounterBits = 16;
constexpr std::size_t kCounterCount = std::size_t{1} << kCounterBits;

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t edge_counters[kCounterCount];

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uint64_t hash = static_cast<std::uint64_t>(pc) * 0x9e3779b97f4a7c15ULL;
  ++edge_counters[hash >> (64 - kCounterBits)];
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer does not take.
extern "C" void __sanitizer_cov_trace_cmpf(float /*a*/, float /*b*/) {}
extern "C" void __sanitizer_cov_trace_cmpd(double /*a*/, double /*b*/) {}
