# tessaly_add_fuzzer(<name> SOURCES ... DEPS ... SEEDS <dir>)
#
# The normal build makes fuzz_<name>_replay with the project's compiler and registers "fuzz.<name>.replay",
# which runs every seed through the target. With TESSALY_FUZZ and afl-g++ present, the project is also
# configured as a sub-build with AFL++'s classic afl-g++ (its GCC plugin does not load with GCC 12), which
# builds only the fuzz targets and the libraries they need (it finds ccache itself); "fuzz.<name>.afl" (label
# fuzz) then runs afl-fuzz for TESSALY_FUZZ_SECONDS and fails when it saved a crash or a hang.
# The sub-build is not part of "all": the test "fuzz.afl_build" brings it up to date, and only the afl-fuzz
# runs need it, so building the program or the other tests never waits for it.

set(TESSALY_FUZZ_SECONDS 20 CACHE STRING "Length of each bounded afl-fuzz run in ctest")
set(_tessaly_fuzz_harness "${PROJECT_SOURCE_DIR}/fuzz/harness")

function(tessaly_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;DEPS" ${ARGN})
  if(TESSALY_FUZZ_BUILD)
    set(target fuzz_${name})
  else()
    set(target fuzz_${name}_replay)
  endif()
  add_executable(${target} "${_tessaly_fuzz_harness}/fuzz_main.cpp" ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE "${_tessaly_fuzz_harness}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} tessaly::build_flags)
  if(NOT TESSALY_FUZZ_BUILD)
    add_test(NAME fuzz.${name}.replay COMMAND ${target} "${ARG_SEEDS}")
    set_tests_properties(fuzz.${name}.replay PROPERTIES LABELS "unit")
    set_property(GLOBAL APPEND PROPERTY TESSALY_FUZZERS "${name}|${ARG_SEEDS}")
  endif()
endfunction()

function(tessaly_finish_fuzzers)
  if(TESSALY_FUZZ_BUILD OR NOT TESSALY_FUZZ)
    return()
  endif()
  find_program(TESSALY_AFL_CXX afl-g++)
  find_program(TESSALY_AFL_CC afl-gcc)
  find_program(TESSALY_AFL_FUZZ afl-fuzz)
  if(NOT TESSALY_AFL_CXX OR NOT TESSALY_AFL_CC OR NOT TESSALY_AFL_FUZZ)
    message(STATUS "AFL++ not found: fuzz targets are only replayed over their seeds")
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY TESSALY_FUZZERS)
  set(targets "")
  foreach(entry IN LISTS fuzzers)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND targets --target fuzz_${name})
  endforeach()

  include(ExternalProject)
  set(afl_dir "${CMAKE_BINARY_DIR}/fuzz-afl")
  ExternalProject_Add(fuzz_afl
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${afl_dir}"
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=${TESSALY_AFL_CC}
      -DCMAKE_CXX_COMPILER=${TESSALY_AFL_CXX} -DTESSALY_FUZZ_BUILD=ON -DTESSALY_WERROR=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} -E env AFL_QUIET=1 ${CMAKE_COMMAND} --build "${afl_dir}" ${targets}
    INSTALL_COMMAND ""
    # The sub-build's own Ninja knows when its sources changed.
    BUILD_ALWAYS ON
    EXCLUDE_FROM_ALL ON)

  add_test(NAME fuzz.afl_build COMMAND "${CMAKE_COMMAND}" --build "${CMAKE_BINARY_DIR}" --target fuzz_afl)
  # Two builds in one build directory at once would share Ninja's logs: the build steps run one at a time.
  set_tests_properties(fuzz.afl_build PROPERTIES
    LABELS "fuzz" FIXTURES_SETUP fuzz_afl RESOURCE_LOCK tessaly_build_dir TIMEOUT 1800)

  foreach(entry IN LISTS fuzzers)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 seeds)
    add_test(NAME fuzz.${name}.afl
      COMMAND "${PROJECT_SOURCE_DIR}/scripts/fuzz-run" "${afl_dir}/fuzz/fuzz_${name}" "${seeds}"
        "${CMAKE_BINARY_DIR}/fuzz-findings/${name}" "${TESSALY_FUZZ_SECONDS}")
    set_tests_properties(fuzz.${name}.afl PROPERTIES LABELS "fuzz" FIXTURES_REQUIRED fuzz_afl TIMEOUT 300)
  endforeach()
endfunction()
