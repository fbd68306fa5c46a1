#pragma once

// The generated detection model that reports red (output class 4) as a female breast, as the tests that run
// a whole display process or program configure it. Needs TESSALY_TEST_MODELS_DIR.

#include <filesystem>

#include "config/scan_records.hpp"

namespace tessaly::testing {

inline config::MlModel red_640_model() {
  config::MlModel m;
  m.name = "red_640";
  m.path = std::filesystem::path(TESSALY_TEST_MODELS_DIR) / "red_640.onnx";
  m.input_name = "images";
  m.input_width = m.input_height = 640;
  m.output_name = "output0";
  m.output_stride_count = 8400;
  m.output_value_count = 28;
  m.output_content_mapping = {{config::ContentKind::FemaleBreast, 4u}};
  return m;
}

}  // namespace tessaly::testing
