# Finds the ONNX Runtime that scripts/setup unpacks into third_party/onnxruntime (or under
# onnxruntime_ROOT) and defines the imported target onnxruntime::onnxruntime.

find_path(onnxruntime_INCLUDE_DIR onnxruntime_cxx_api.h
  HINTS "${onnxruntime_ROOT}" "${PROJECT_SOURCE_DIR}/third_party/onnxruntime"
  PATH_SUFFIXES include include/onnxruntime NO_DEFAULT_PATH)
find_library(onnxruntime_LIBRARY NAMES onnxruntime
  HINTS "${onnxruntime_ROOT}" "${PROJECT_SOURCE_DIR}/third_party/onnxruntime"
  PATH_SUFFIXES lib NO_DEFAULT_PATH)

if(onnxruntime_INCLUDE_DIR AND EXISTS "${onnxruntime_INCLUDE_DIR}/onnxruntime_c_api.h")
  file(STRINGS "${onnxruntime_INCLUDE_DIR}/onnxruntime_c_api.h" _ort_api_line REGEX "^#define ORT_API_VERSION [0-9]+")
  string(REGEX REPLACE ".* ([0-9]+)$" "1.\\1.0" onnxruntime_VERSION "${_ort_api_line}")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(onnxruntime
  REQUIRED_VARS onnxruntime_LIBRARY onnxruntime_INCLUDE_DIR
  VERSION_VAR onnxruntime_VERSION
  REASON_FAILURE_MESSAGE "run scripts/setup to fetch ONNX Runtime into third_party/onnxruntime")

if(onnxruntime_FOUND AND NOT TARGET onnxruntime::onnxruntime)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${onnxruntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${onnxruntime_INCLUDE_DIR}")
endif()
mark_as_advanced(onnxruntime_INCLUDE_DIR onnxruntime_LIBRARY)
