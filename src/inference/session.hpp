#pragma once

// The model session: an ONNX Runtime session over the active model with the buffers that one batch of
// frame sections needs. Sessions run on ONNX Runtime's CPU execution provider; the GPU providers a
// configuration may name do not exist on this platform.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "config/scan_records.hpp"
#include "core/error.hpp"
#include "inference/decode.hpp"
#include "inference/detection.hpp"
#include "inference/letterbox.hpp"
#include "inference/scan_config_change.hpp"

namespace tessaly::inference {

// The process-wide ONNX Runtime environment, created on first use (thread-safe) and never destroyed.
// Every session lives in it.
Result<Ort::Env*> ort_environment();

// Says once per provider that a configured provider is not available here and the CPU execution provider
// runs instead: at INFO for DirectML, the default setting, which the CPU provider stands in for on this
// platform; at WARN for TensorRT RTX and CUDA, which a user chose. Thread-safe: the set of providers said
// has its own lock.
class ExecutionProviderNotice {
 public:
  void select(config::ExecutionProvider provider);

 private:
  std::mutex mutex_;
  std::set<config::ExecutionProvider> said_;  // mutex_
};

// The session settings of detection inference: all graph optimisations, sequential execution, no memory
// pattern, the two thread counts as given, the free dimensions "batch", "width" and "height" fixed to the
// batch count and the input size, and worker threads that do not spin (the CPU provider runs here).
Result<Ort::SessionOptions> detection_session_options(std::size_t batch_count, std::uint32_t input_width,
                                                      std::uint32_t input_height, std::uint32_t intra_thread_count,
                                                      std::uint32_t inter_thread_count);

// An ONNX Runtime session from model bytes in memory with the session settings above.
Result<Ort::Session> create_ort_session(std::span<const std::byte> model_bytes, std::size_t batch_count,
                                        std::uint32_t input_width, std::uint32_t input_height,
                                        std::uint32_t intra_thread_count, std::uint32_t inter_thread_count);

// The parts of a session that depend on the model and on the batch count, made and replaced together.
struct SessionParts {
  Ort::Session onnx_session{nullptr};
  std::string input_name;                 // the model's first input
  std::vector<std::string> output_names;  // every output of the model
  std::vector<float> input_data;          // batch × 3 × inputHeight × inputWidth
  std::vector<SectionInputRecord> section_records;
};

// Thread rule: not shared. A session is owned by one thread at a time: the sectioner's owner, or the
// build, rebuild or run task it is lent to; its input buffers are written and read by that thread alone.
struct CpuMemoryInferenceSession {
  SessionParts parts;
  config::MlModel ml_model;
  OutputContentKinds output_content_kinds;
  std::size_t batch_count = 0;
  std::uint32_t ml_model_id = 0;
  std::uint32_t intra_thread_count = 0;
  std::uint32_t inter_thread_count = 0;
  float score_threshold = 0.0f;
  float iou_threshold = 0.0f;
};

// Output class index → content kind; of two kinds naming one index, either may win.
OutputContentKinds output_content_kinds_of(const config::OutputContentMapping& mapping);

// Loads the model file (a relative path lies in the executable's folder) and makes the session parts.
// A model without a path or whose file cannot be read fails with the model-load variant.
Result<SessionParts> new_inference_session(std::size_t batch_count, std::uint32_t ml_model_id,
                                           const config::MlModel& ml_model, std::uint32_t intra_thread_count,
                                           std::uint32_t inter_thread_count);

// A whole session for the configuration's active model.
Result<std::unique_ptr<CpuMemoryInferenceSession>> new_cpu_memory_inference_session(std::size_t batch_count,
                                                                                    const config::ScanConfig& config);

// Applies a changed configuration to a loaded session, rebuilding the ONNX Runtime session only when
// the model, the model table or a performance setting was sent. On failure the old ONNX Runtime
// session stays. A changed execution provider is told to `provider_notice` (none: nothing is said).
Result<void> update_inference_session_with_config(std::unique_ptr<CpuMemoryInferenceSession>& session,
                                                  const config::ScanConfig& config, const ScanConfigChangeSet& changes,
                                                  ExecutionProviderNotice* provider_notice = nullptr);

// Runs the model over the prepared input and decodes one fused detection list per batch slot.
Result<std::vector<std::vector<Detection>>> infer_and_decode(CpuMemoryInferenceSession& session,
                                                             std::span<const InferenceSection> sections);

}  // namespace tessaly::inference
