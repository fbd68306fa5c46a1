# Build-wide switches: warnings, sanitizers, fuzzing.

option(TESSALY_WERROR "Treat warnings as errors" OFF)
# CI builds everything once to run the tests, and debugs nothing: line tables only (backtraces and gdb still
# name functions and lines) and the files of the test executables and of src's libraries compiled in batches.
# Kept out of the developer build, where a change rebuilds one file and each file is seen to compile on its own.
# The fuzz sub-build is handed its parent's choices.
set(TESSALY_DEBUG_LEVEL "" CACHE STRING
  "Debug information level added after the build type's flags (1: functions and lines only); empty: the build type's")
option(TESSALY_UNITY_TESTS "Compile each test executable's files in batches (unity builds)" OFF)
option(TESSALY_UNITY_LIBRARIES "Compile each library's files under src/ in batches (unity builds)" OFF)
if(NOT TESSALY_FUZZ_BUILD AND DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  set(TESSALY_WERROR ON CACHE BOOL "Treat warnings as errors" FORCE)
  set(TESSALY_DEBUG_LEVEL 1 CACHE STRING "Debug information level added after the build type's flags" FORCE)
  set(TESSALY_UNITY_TESTS ON CACHE BOOL "Compile each test executable's files in batches (unity builds)" FORCE)
  set(TESSALY_UNITY_LIBRARIES ON CACHE BOOL "Compile each library's files under src/ in batches (unity builds)" FORCE)
endif()
if(NOT TESSALY_DEBUG_LEVEL STREQUAL "")
  # After CMAKE_<LANG>_FLAGS_<CONFIG> on the command line, so it overrides their -g.
  add_compile_options(-g${TESSALY_DEBUG_LEVEL})
endif()
option(TESSALY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TESSALY_FUZZ "Offer the libFuzzer build of the fuzz targets (scripts/fuzz)" ON)
# The page's update check asks the maker's server for newer versions whenever the page loads. A distribution
# package turns it off: its updates come from the package manager (scripts/package does).
option(TESSALY_UPDATE_CHECK "Ask the maker's server for newer versions when the page loads" ON)

add_library(tessaly_build_flags INTERFACE)
add_library(tessaly::build_flags ALIAS tessaly_build_flags)
target_compile_options(tessaly_build_flags INTERFACE
  -Wall -Wextra -Wpedantic
  # GCC 12 reports these falsely inside libstdc++ and fmt when inlining at -O2.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-restrict>
  $<$<BOOL:${TESSALY_WERROR}>:-Werror>)

if(TESSALY_SANITIZE)
  target_compile_options(tessaly_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tessaly_build_flags INTERFACE -fsanitize=address,undefined)
endif()
