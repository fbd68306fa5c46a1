# tessaly_add_fuzzer(<name> SOURCES ... DEPS ... SEEDS <dir>)
#
# The normal build makes fuzz_<name>_replay with the project's compiler and registers "fuzz.<name>.replay",
# which runs every seed through the target. With TESSALY_FUZZ and libFuzzer's runtime present (Debian:
# libclang-rt-14-dev), the project is also configured as a sub-build (build/<preset>/fuzz-libfuzzer) with the
# same compiler, AddressSanitizer and UndefinedBehaviorSanitizer, and GCC's edge and comparison coverage,
# which builds only the fuzz targets, each linked to libFuzzer's runtime through fuzz/harness/coverage_shim.cpp
# (clang cannot build the tree against libstdc++ 12's std::expected, so the targets are GCC-built).
# The sub-build is not part of "all" and the fuzz runs are not ctest tests: `scripts/fuzz` builds the target
# "fuzz_libfuzzer" and runs each fuzzer in-process for a bounded time; CI runs it after the tests.

set(_tessaly_fuzz_harness "${PROJECT_SOURCE_DIR}/fuzz/harness")

if(TESSALY_FUZZ_BUILD)
  if(NOT TESSALY_LIBFUZZER_RUNTIME)
    message(FATAL_ERROR "the fuzz sub-build needs TESSALY_LIBFUZZER_RUNTIME")
  endif()
  # Edge coverage for every library the targets link (they all take the build flags); the shim is built
  # without it, as it is the callback itself.
  target_compile_options(tessaly_build_flags INTERFACE -fsanitize-coverage=trace-pc,trace-cmp)
  add_library(tessaly_fuzz_coverage STATIC "${_tessaly_fuzz_harness}/coverage_shim.cpp")
endif()

function(tessaly_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(TESSALY_FUZZ_BUILD)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    target_include_directories(fuzz_${name} PRIVATE "${_tessaly_fuzz_harness}")
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS} tessaly::build_flags tessaly_fuzz_coverage
      "${TESSALY_LIBFUZZER_RUNTIME}" Threads::Threads)
    target_link_options(fuzz_${name} PRIVATE -Wl,--wrap=__sanitizer_cov_trace_pc)
    return()
  endif()
  add_executable(fuzz_${name}_replay "${_tessaly_fuzz_harness}/fuzz_main.cpp" ${ARG_SOURCES})
  target_include_directories(fuzz_${name}_replay PRIVATE "${_tessaly_fuzz_harness}")
  target_link_libraries(fuzz_${name}_replay PRIVATE ${ARG_DEPS} tessaly::build_flags)
  add_test(NAME fuzz.${name}.replay COMMAND fuzz_${name}_replay "${ARG_SEEDS}")
  set_tests_properties(fuzz.${name}.replay PROPERTIES LABELS "unit")
  set_property(GLOBAL APPEND PROPERTY TESSALY_FUZZERS "${name}")
endfunction()

function(tessaly_finish_fuzzers)
  if(TESSALY_FUZZ_BUILD OR NOT TESSALY_FUZZ)
    return()
  endif()
  file(GLOB runtimes "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
  if(NOT runtimes)
    message(STATUS "libFuzzer's runtime not found: fuzz targets are only replayed over their seeds")
    return()
  endif()
  list(GET runtimes -1 runtime)
  get_property(fuzzers GLOBAL PROPERTY TESSALY_FUZZERS)
  set(targets "")
  foreach(name IN LISTS fuzzers)
    list(APPEND targets --target fuzz_${name})
  endforeach()

  include(ExternalProject)
  set(fuzz_dir "${CMAKE_BINARY_DIR}/fuzz-libfuzzer")
  ExternalProject_Add(fuzz_libfuzzer
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${fuzz_dir}"
    CMAKE_GENERATOR Ninja
    # -O1: the sanitizers' usual level, and the sub-build compiles in about half the time of -O2.
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
      "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DTESSALY_FUZZ_BUILD=ON -DTESSALY_SANITIZE=ON
      -DTESSALY_WERROR=${TESSALY_WERROR} -DTESSALY_DEBUG_LEVEL=${TESSALY_DEBUG_LEVEL}
      -DTESSALY_LIBFUZZER_RUNTIME=${runtime}
    BUILD_COMMAND ${CMAKE_COMMAND} --build "${fuzz_dir}" ${targets}
    INSTALL_COMMAND ""
    # The sub-build's own Ninja knows when its sources changed.
    BUILD_ALWAYS ON
    # Ninja's progress lines of the sub-build as they come.
    USES_TERMINAL_BUILD ON
    EXCLUDE_FROM_ALL ON)
endfunction()
