/*
 * Builds ONNX Runtime sessions that run on the CPU, keeps them in step with a changing
 * configuration, and runs one batch through them. Building goes from the configured model id to a
 * model file read into memory, then to a runtime session, its input and output names and an input
 * buffer sized for the batch. An update copies the cheap settings across and replaces the session
 * parts when a change affects how they were built. Inference expects the input buffer to have been
 * filled already, wraps it as a tensor, runs the model and hands the output named "output0" to the
 * decoder. Runtime exceptions caught here leave as error results.
 */
#include "inference/session.hpp"

#include <new>

#include "config/enums.hpp"
#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "inference/model_file_limit.hpp"

namespace tessaly::inference {

namespace {

// Keeps both the runtime's numeric code and its text, so a caller sees the same failure that the
// exception described.
Error ort_error(const Ort::Exception& e) {
  return Error::ort(OrtError(static_cast<int>(e.GetOrtErrorCode()), e.what()));
}

// For conditions this code detects itself: they get the runtime's invalid-argument code and so
// look like errors that ONNX Runtime raised.
Error ort_invalid(std::string message) { return Error::ort(OrtError(ORT_INVALID_ARGUMENT, std::move(message))); }

// The switch has no default case, so a value outside the three listed falls through to "unknown".
std::string_view provider_name(config::ExecutionProvider provider) {
  switch (provider) {
    case config::ExecutionProvider::TensorRTRTX:
      return "TensorRT RTX";
    case config::ExecutionProvider::CUDA:
      return "CUDA";
    case config::ExecutionProvider::DirectML:
      return "DirectML";
  }
  return "unknown";
}

}  // namespace

// The static is initialised once, under the language's own guard, so concurrent first callers wait
// for one result. A failed creation is kept as well: later calls return the same error and do not
// try again.
Result<Ort::Env*> ort_environment() {
  // Process-wide as ONNX Runtime has it: one environment per process, whose logger every session shares.
  // Never destroyed: sessions held by tasks that outlive main must not find it gone at exit.
  static const auto* env = new Result<Ort::Env*>([]() -> Result<Ort::Env*> {
    // An exception leaving the initialiser would leave the static unset; caught here, it becomes
    // the stored result instead.
    try {
      // The runtime's own records go into our log.
      const OrtLoggingFunction forward = [](void*, OrtLoggingLevel severity, const char* category, const char*,
                                            const char* code_location, const char* message) {
        // Presumably unused by name in the calls below, the constant carries the target that log
        // records from the runtime are given.
        constexpr std::string_view kLogTarget = "ort";
        // Severities grow with seriousness, so this branch takes ERROR and FATAL alike, and what
        // is below WARNING ends up at INFO.
        if (severity >= ORT_LOGGING_LEVEL_ERROR) {
          TESSALY_ERROR("{} ({}, {})", message, category, code_location);
        } else if (severity == ORT_LOGGING_LEVEL_WARNING) {
          TESSALY_WARN("{} ({}, {})", message, category, code_location);
        } else {
          TESSALY_INFO("{} ({}, {})", message, category, code_location);
        }
      };
      // The forwarding lambda captures nothing, which is what lets it convert to the plain
      // function pointer that the runtime takes; the null last argument is the parameter the
      // lambda ignores.
      return new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "default", forward, nullptr);
    } catch (const Ort::Exception& e) {
      return std::unexpected(ort_error(e));
    }
  }());
  return *env;
}

void ExecutionProviderNotice::select(config::ExecutionProvider provider) {
  {
    // The lock covers just the set, and is released before the message is written, so logging does
    // not hold up other callers.
    std::lock_guard lock(mutex_);
    // insert reports false when the provider is already in the set, so checking and recording are
    // one step and two threads cannot both go on to log the same provider.
    if (!said_.insert(provider).second) return;
  }
  const auto level = provider == config::ExecutionProvider::DirectML ? core::log::Level::Info : core::log::Level::Warn;
  TESSALY_LOG_AT(level,
                 "{} execution provider selected but not available on this platform, running on the CPU execution "
                 "provider",
                 provider_name(provider));
}

Result<Ort::SessionOptions> detection_session_options(std::size_t batch_count, std::uint32_t input_width,
                                                      std::uint32_t input_height, std::uint32_t intra_thread_count,
                                                      std::uint32_t inter_thread_count) {
  // The option setters throw on failure, and the C calls below are made to throw too, so one
  // handler serves them all.
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    options.DisableMemPattern();
    // The runtime takes signed int counts. By its convention 0 leaves the number of threads for it
    // to choose.
    options.SetIntraOpNumThreads(static_cast<int>(intra_thread_count));
    options.SetInterOpNumThreads(static_cast<int>(inter_thread_count));
    // This C API call returns a status instead of throwing; ThrowOnError turns a bad status into
    // the exception handled below. Fixing the dimensions lets the optimiser work with concrete
    // shapes, but also ties the session to this batch count and input size, so a change of either
    // needs a new session.
    Ort::ThrowOnError(
        Ort::GetApi().AddFreeDimensionOverrideByName(options, "batch", static_cast<std::int64_t>(batch_count)));
    Ort::ThrowOnError(
        Ort::GetApi().AddFreeDimensionOverrideByName(options, "width", static_cast<std::int64_t>(input_width)));
    Ort::ThrowOnError(
        Ort::GetApi().AddFreeDimensionOverrideByName(options, "height", static_cast<std::int64_t>(input_height)));
    // Part of the CPU provider standing in for a GPU one: spinning worker threads suit a GPU provider,
    // whose CPU threads are otherwise idle, but here they spin on the cores that capture and painting
    // share between scans (measured with the 640 test model, 4 threads, 10 scans/s: 60 to 99 ms of CPU
    // per scan spinning, 12 to 22 ms not, the same wall time).
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.graph_optimizations_loop_level", "2");
    options.AddConfigEntry("session.use_device_allocator_for_initializers", "1");
    options.AddConfigEntry("session.disable_prepacking", "0");
    return options;
  } catch (const Ort::Exception& e) {
    return std::unexpected(ort_error(e));
  }
}

Result<Ort::Session> create_ort_session(std::span<const std::byte> model_bytes, std::size_t batch_count,
                                        std::uint32_t input_width, std::uint32_t input_height,
                                        std::uint32_t intra_thread_count, std::uint32_t inter_thread_count) {
  TESSALY_INFO("Creating CPU execution strategy");
  // The environment has to exist before the session, which refers to it for its whole life.
  Ort::Env* env = TESSALY_TRY(ort_environment());
  const Ort::SessionOptions options = TESSALY_TRY(
      detection_session_options(batch_count, input_width, input_height, intra_thread_count, inter_thread_count));
  try {
    // Reads the model from the caller's memory, which has to stay valid until the constructor
    // returns.
    return Ort::Session(*env, model_bytes.data(), model_bytes.size(), options);
  } catch (const Ort::Exception& e) {
    return std::unexpected(ort_error(e));
  }
}

// Inverts the mapping from kind → index to index → kind, the direction in which decoding looks
// things up. A kind without an index is left out.
OutputContentKinds output_content_kinds_of(const config::OutputContentMapping& mapping) {
  OutputContentKinds table;
  for (const auto& [kind, index] : mapping)
    if (index) table.insert_or_assign(*index, kind);
  return table;
}

// Each step depends on the one before: the path, the bytes, the session, then the names asked of
// that session. The buffers come last, and a failure at any step returns an error and drops the
// partly filled parts.
Result<SessionParts> new_inference_session(std::size_t batch_count, std::uint32_t ml_model_id,
                                           const config::MlModel& ml_model, std::uint32_t intra_thread_count,
                                           std::uint32_t inter_thread_count) {
  TESSALY_INFO("Creating session with model by name `{}` and id `{}`", ml_model.name, ml_model_id);
  if (!ml_model.path)
    return std::unexpected(Error::ml_model_load(MlModelLoadError::missing_ml_model_bytes(ml_model_id)));
  const std::filesystem::path path = TESSALY_TRY(config::resolve_ml_model_path(*ml_model.path));

  SessionParts parts;
  {
    // The size limit goes to the reader, so a file beyond it is refused there. The surrounding
    // block ends the life of the file's bytes once the session exists, so they are not held in
    // memory together with the input buffer allocated further down.
    auto bytes = core::read_regular_file(path, kMaxMlModelBytes);
    if (!bytes) {
      // read_regular_file fails with IO errors alone; the model-load error carries their reason.
      const auto* reason = bytes.error().source_as<IoError>();
      // If the error does not carry an IoError, the text of its whole chain is wrapped in one, so
      // the reason still reaches the model-load error.
      IoError source = reason ? *reason : IoError::other(error_chain_text(bytes.error()));
      return std::unexpected(
          Error::ml_model_load(MlModelLoadError::read_ml_model_bytes(std::move(source), ml_model_id, path)));
    }
    parts.onnx_session =
        TESSALY_TRY(create_ort_session(std::as_bytes(std::span(*bytes)), batch_count, ml_model.input_width,
                                       ml_model.input_height, intra_thread_count, inter_thread_count));
  }

  try {
    Ort::AllocatorWithDefaultOptions allocator;
    // Input 0 is asked for next, so a model without inputs has to be turned away first.
    if (parts.onnx_session.GetInputCount() == 0) return std::unexpected(ort_invalid("The model has no input"));
    // The runtime hands out the name in memory owned by a temporary; assigning to the string
    // copies it before that temporary frees it at the end of the statement.
    parts.input_name = parts.onnx_session.GetInputNameAllocated(0, allocator).get();
    const std::size_t outputs = parts.onnx_session.GetOutputCount();
    for (std::size_t i = 0; i < outputs; ++i)
      parts.output_names.emplace_back(parts.onnx_session.GetOutputNameAllocated(i, allocator).get());
  } catch (const Ort::Exception& e) {
    return std::unexpected(ort_error(e));
  }

  // Starting from a 64-bit 3 keeps the product in 64 bits. Two sections of 640 × 640 need 3 × 2 ×
  // 640 × 640 = 2,457,600 floats, or 9,830,400 bytes.
  const std::uint64_t elements = std::uint64_t{3} * batch_count * ml_model.input_width * ml_model.input_height;
  try {
    parts.input_data.assign(static_cast<std::size_t>(elements), 0.0f);
    // Reserves room for one record per section; the vector itself stays empty here.
    parts.section_records.reserve(batch_count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Error::whatever(fmt::format("Not enough memory for the model input of {} sections of {} × {} pixels",
                                    batch_count, ml_model.input_width, ml_model.input_height)));
  }
  return parts;
}

Result<std::unique_ptr<CpuMemoryInferenceSession>> new_cpu_memory_inference_session(std::size_t batch_count,
                                                                                    const config::ScanConfig& config) {
  TESSALY_INFO("Creating CPU memory inference session");
  // The configuration names the active model by id, and an id absent from the table is an error,
  // not a reason to pick another model.
  const auto it = config.available_ml_models.find(config.ml_model);
  if (it == config.available_ml_models.end())
    return std::unexpected(Error::ml_model_load(MlModelLoadError::missing_ml_model(config.ml_model)));
  auto session = std::make_unique<CpuMemoryInferenceSession>();
  // The session keeps its own copy of the model's settings, so later changes to the configuration
  // reach it through an update alone.
  session->ml_model = it->second;
  session->parts =
      TESSALY_TRY(new_inference_session(batch_count, config.ml_model, session->ml_model,
                                        config.performance.intra_thread_count, config.performance.inter_thread_count));
  session->output_content_kinds = output_content_kinds_of(session->ml_model.output_content_mapping);
  session->batch_count = batch_count;
  session->ml_model_id = config.ml_model;
  session->intra_thread_count = config.performance.intra_thread_count;
  session->inter_thread_count = config.performance.inter_thread_count;
  session->score_threshold = config.object_filtering.score_threshold;
  session->iou_threshold = config.object_filtering.iou_threshold;
  return session;
}

Result<void> update_inference_session_with_config(std::unique_ptr<CpuMemoryInferenceSession>& session,
                                                  const config::ScanConfig& config, const ScanConfigChangeSet& changes,
                                                  ExecutionProviderNotice* provider_notice) {
  namespace k = scan_config_change;
  // A provider change replaces the whole session object, so references into the old one end here.
  // The batch count is carried over from the old session because the configuration does not supply
  // it. The pointer is assigned after the new session was made, so a failure leaves the old object
  // in place.
  if (changes.contains(k::kExecutionProvider)) {
    if (provider_notice != nullptr) provider_notice->select(config.performance.execution_provider);
    session = TESSALY_TRY(new_cpu_memory_inference_session(session->batch_count, config));
    return {};
  }
  CpuMemoryInferenceSession& s = *session;
  s.ml_model_id = config.ml_model;
  const auto it = config.available_ml_models.find(config.ml_model);
  if (it == config.available_ml_models.end())
    return std::unexpected(Error::ml_model_load(MlModelLoadError::missing_ml_model(config.ml_model)));
  // These values are read at each inference or derived from the model's settings, so they are
  // copied whatever was changed. A new score threshold, for example, takes effect at the next
  // inference without reloading the model.
  s.ml_model = it->second;
  s.score_threshold = config.object_filtering.score_threshold;
  s.iou_threshold = config.object_filtering.iou_threshold;
  s.intra_thread_count = config.performance.intra_thread_count;
  s.inter_thread_count = config.performance.inter_thread_count;
  s.output_content_kinds = output_content_kinds_of(s.ml_model.output_content_mapping);

  // The changes that make the existing parts unusable: another model, possibly edited model
  // settings under the same id, or thread counts, which are fixed when a session is created.
  const ScanConfigChangeSet rebuild{k::kMlModel, k::kAvailableMlModels, k::kInterThreadCount, k::kIntraThreadCount,
                                    k::kExecutionProvider};
  if (!changes.intersects(rebuild)) return {};
  // All parts are replaced in one assignment, so the names and the buffer size belong to the same
  // model as the runtime session.
  s.parts = TESSALY_TRY(
      new_inference_session(s.batch_count, s.ml_model_id, s.ml_model, s.intra_thread_count, s.inter_thread_count));
  return {};
}

Result<std::vector<std::vector<Detection>>> infer_and_decode(CpuMemoryInferenceSession& session,
                                                             std::span<const InferenceSection> sections) {
  const config::MlModel& model = session.ml_model;
  // The same product that sized the buffer, recomputed from the current settings, so a buffer made
  // for another shape is caught before the runtime reads from it.
  const std::uint64_t expected = std::uint64_t{3} * session.batch_count * model.input_width * model.input_height;
  // The zero checks are separate because a zero factor makes the expected size 0, which an empty
  // buffer would match.
  if (session.batch_count == 0 || model.input_width == 0 || model.input_height == 0 ||
      session.parts.input_data.size() != expected)
    return std::unexpected(ort_invalid(fmt::format("Model input of {} values does not fit the shape [{}, 3, {}, {}]",
                                                   session.parts.input_data.size(), session.batch_count,
                                                   model.input_height, model.input_width)));

  // The span only views memory owned by the values in `outputs`. Both are declared outside the try
  // block so that the memory is still there when decoding reads it at the end.
  std::span<const float> output;
  std::vector<Ort::Value> outputs;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    // The order is batch, channels, height, width. Height comes before width, and swapping them
    // would give the same element count with scrambled rows.
    const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(session.batch_count), 3,
                                            static_cast<std::int64_t>(model.input_height),
                                            static_cast<std::int64_t>(model.input_width)};
    // The tensor borrows the session's buffer without copying it, so input_data must not be
    // resized or refilled until Run has returned.
    Ort::Value input = Ort::Value::CreateTensor<float>(memory, session.parts.input_data.data(),
                                                       session.parts.input_data.size(), shape.data(), shape.size());
    const char* input_name = session.parts.input_name.c_str();
    // These pointers refer to the strings in the session parts, which stay unchanged during the
    // run.
    std::vector<const char*> output_names;
    for (const std::string& name : session.parts.output_names) output_names.push_back(name.c_str());
    outputs = session.parts.onnx_session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, output_names.data(),
                                             output_names.size());

    // The number of names serves as the mark for "not found". Outputs come back in the order in
    // which their names were passed, so an index into the names is also an index into `outputs`.
    std::size_t found = output_names.size();
    for (std::size_t i = 0; i < output_names.size(); ++i)
      if (session.parts.output_names[i] == "output0") found = i;
    if (found == output_names.size())
      return std::unexpected(Error::whatever("Missing output0 on outputs from inference session run"));
    const Ort::Value& out = outputs[found];
    if (!out.IsTensor()) return std::unexpected(ort_invalid("Output output0 is not a tensor"));
    const auto info = out.GetTensorTypeAndShapeInfo();
    // The data is read as float below without conversion, so another element type would be
    // misread.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return std::unexpected(ort_invalid("Output output0 does not hold 32-bit floats"));
    const Ort::ConstMemoryInfo where = out.GetTensorMemoryInfo();
    // Decoding follows the data pointer directly, which works for memory the CPU can reach.
    if (where.GetDeviceType() != OrtMemoryInfoDeviceType_CPU)
      return std::unexpected(ort_invalid("Output output0 is not in CPU memory"));
    output = std::span(out.GetTensorData<float>(), info.GetElementCount());
  } catch (const Ort::Exception& e) {
    return std::unexpected(ort_error(e));
  }

  // The decoder learns the output layout from the model's settings, not from the tensor's shape;
  // of the tensor it gets the values and their count.
  DecodeParams params;
  params.model_name = model.name;
  params.input_width = model.input_width;
  params.input_height = model.input_height;
  params.stride_count = model.output_stride_count;
  params.value_count = model.output_value_count;
  params.is_e2e = model.is_e2e;
  params.batch_count = session.batch_count;
  params.score_threshold = session.score_threshold;
  params.iou_threshold = session.iou_threshold;
  // Passed by pointer, so the table has to outlive the call; it belongs to the session, which
  // does.
  params.output_content_kinds = &session.output_content_kinds;
  return decode_output(output, params, sections);
}

}  // namespace tessaly::inference
