# Helpers that give every library, executable and test of the project the same shape.

# tessaly_add_library(<folder> SOURCES ... [DEPS ...])
# Defines the static library tessaly_<folder> (alias tessaly::<folder>) whose headers are included as
# "<folder>/<file>.hpp" from src/.
function(tessaly_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tessaly_${name} STATIC ${ARG_SOURCES})
  add_library(tessaly::${name} ALIAS tessaly_${name})
  target_include_directories(tessaly_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tessaly_${name} PUBLIC ${ARG_DEPS} PRIVATE tessaly::build_flags ${ARG_PRIVATE_DEPS})
  if(TESSALY_UNITY_LIBRARIES)
    # As for the tests: GCC takes a batch's files for headers; built one by one they show the warning where it
    # is real. Files that cannot share a batch are kept out where their library is defined.
    set_target_properties(tessaly_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(tessaly_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# tessaly_add_test(<name> SOURCES ... [DEPS ...] [LABELS label] [DISPLAY] [ONE_PROCESS] [ENVIRONMENT VAR=value...]
#                  [TIMEOUT seconds] [FILTER gtest-filter] [RESOURCE_LOCK name])
# A GoogleTest executable whose cases ctest lists one by one. ONE_PROCESS (unit ones: no DISPLAY, LABELS or
# emulator) also runs it whole, in one process, as <name>.one_process: for code that installs process-wide
# hooks, where a hook a case leaves behind breaks only a later case or the exit. DISPLAY runs it under a
# fresh Xvfb display and D-Bus session bus. ENVIRONMENT sets variables for the test processes only (with DISPLAY). FILTER keeps
# cases out of ctest's list (a case the binary runs only as its own child process). One label only: test
# discovery passes the properties on as one flat list, where a second label would shift the rest. RESOURCE_LOCK
# lets ctest run no two of the cases that name one lock at once.
function(tessaly_add_test name)
  cmake_parse_arguments(ARG "DISPLAY;ONE_PROCESS" "TIMEOUT;FILTER;RESOURCE_LOCK" "SOURCES;DEPS;LABELS;ENVIRONMENT"
    ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main tessaly::build_flags)
  if(TESSALY_UNITY_TESTS)
    # A batch includes each file as a header would be, which GCC takes for a header's types of internal
    # linkage; the same files built one by one show the warning where it is real.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  if(ARG_DISPLAY)
    # Discovery and every case run through the wrapper, each with a display of its own.
    set(emulator "${PROJECT_SOURCE_DIR}/scripts/with-display")
    if(ARG_ENVIRONMENT)
      set(emulator "${CMAKE_COMMAND}" -E env ${ARG_ENVIRONMENT} ${emulator})
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endif()
  set(extra_properties)
  if(ARG_TIMEOUT)
    list(APPEND extra_properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set(discovery_filter)
  if(ARG_FILTER)
    set(discovery_filter TEST_FILTER "${ARG_FILTER}")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    ${discovery_filter} PROPERTIES LABELS "${labels}" ${extra_properties})
  if(ARG_ONE_PROCESS AND NOT ARG_DISPLAY AND NOT ARG_LABELS AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # The cases above each get a process of their own; a program does not. Running them all in one process
    # shows state a case leaves behind (a hook, a thread, a global) crashing a later case or the exit.
    add_test(NAME ${name}.one_process COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.one_process PROPERTIES LABELS "${labels}" ${extra_properties})
  endif()
endfunction()
