#pragma once

// Fuzz targets define their entry point with this macro; a failed invariant aborts, which the fuzzer
// records as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define TESSALY_FUZZ_ENTRY(data, size) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#define TESSALY_FUZZ_CHECK(condition)                                                        \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
