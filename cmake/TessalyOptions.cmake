# Build-wide switches: warnings, sanitizers, fuzzing.

option(TESSALY_WERROR "Treat warnings as errors" OFF)
if(NOT TESSALY_FUZZ_BUILD AND DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  set(TESSALY_WERROR ON CACHE BOOL "Treat warnings as errors" FORCE)
endif()
option(TESSALY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TESSALY_FUZZ "Offer the libFuzzer build of the fuzz targets (scripts/fuzz)" ON)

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
