#pragma once

// Shared pieces of the inference tests: the generated models, frames, a run time whose blocking pool can
// be held shut, and a timer that records phases.

#include <cstdint>
#include <filesystem>
#include <future>
#include <string_view>
#include <vector>

#include "config/scan_records.hpp"
#include "core/runtime.hpp"
#include "inference/letterbox.hpp"
#include "inference/sectioner.hpp"

namespace tessaly::inference::testing_support {

inline std::filesystem::path model_path(std::string_view file) {
  return std::filesystem::path(TESSALY_TEST_MODELS_DIR) / file;
}

// The generated models report red at output class 4, which the default 24-class mapping gives kind 4.
inline config::MlModel red_model(std::string_view file, std::uint32_t size, std::uint32_t strides, std::uint32_t values,
                                 bool e2e) {
  config::MlModel m;
  m.name = std::string(file);
  m.path = model_path(file);
  m.input_name = "images";
  m.input_width = size;
  m.input_height = size;
  m.output_name = "output0";
  m.output_stride_count = strides;
  m.output_value_count = values;
  m.is_e2e = e2e;
  m.output_content_mapping = {{config::ContentKind::FemaleBreast, 4u}, {config::ContentKind::Tummy, 0u}};
  return m;
}
inline config::MlModel red_64() { return red_model("red_64.onnx", 64, 84, 28, false); }
inline config::MlModel red_e2e_64() { return red_model("red_e2e_64.onnx", 64, 10, 6, true); }
inline config::MlModel red_640() { return red_model("red_640.onnx", 640, 8400, 28, false); }

inline config::ScanConfig scan_config(config::MlModel model, std::uint32_t id = 0) {
  config::ScanConfig c;
  c.ml_model = id;
  c.mode = config::ScanMode::Sync;
  c.rate_limit = 60.0f;
  c.sectioning = {config::SectioningMode::Fixed, 1, 1, 0.25f};
  c.object_filtering = {0.16f, 0.4f, 0.4f};
  c.object_tracking = {0.25f, 0.3f, 0.2f, 1000.0f};
  c.performance = {1, 2, config::ExecutionProvider::DirectML};
  c.available_ml_models.emplace(id, std::move(model));
  return c;
}

// An opaque BGRA image.
struct Image {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;

  Image(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) { fill(40, 90, 60); }
  void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) { rect(0, 0, width, height, r, g, b); }
  void rect(std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
            std::uint8_t b) {
    for (std::uint32_t y = y0; y < y0 + h && y < height; ++y)
      for (std::uint32_t x = x0; x < x0 + w && x < width; ++x) {
        std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
      }
  }
  void red_square(std::uint32_t x, std::uint32_t y, std::uint32_t size) { rect(x, y, size, size, 255, 0, 0); }
  FrameView view() const { return FrameView{pixels, width, height, std::size_t{width} * 4}; }
};

// A run time with a single blocking thread that `hold` occupies until `open`, so that tasks started
// meanwhile are known not to have run.
class GatedRuntime {
 public:
  GatedRuntime() : runtime_(core::RuntimeOptions{2, 1, std::chrono::milliseconds(60'000)}) {}
  ~GatedRuntime() { open(); }

  void hold() {
    gate_ = std::promise<void>();
    open_ = false;
    runtime_.spawn_blocking([f = gate_.get_future().share()] { f.wait(); });
  }
  void open() {
    if (!open_) gate_.set_value();
    open_ = true;
  }
  core::Runtime& runtime() { return runtime_; }

 private:
  core::Runtime runtime_;
  std::promise<void> gate_;
  bool open_ = true;
};

class RecordingTimer final : public PhaseTimer {
 public:
  void timing_enter_phase(std::uint8_t phase) override { phases.push_back(phase); }
  std::vector<std::uint8_t> phases;
};

}  // namespace tessaly::inference::testing_support
