// Frames per second of the whole inference path (letterbox, run, decode, fuse, merge, track) against a
// bare ONNX Runtime Session::Run on the same prepared input, for the 640 test model with 1 and 4
// sections (grid 1 and 2) of a 1920 × 1080 frame; the counter "ratio" is path time over bare time. Besides,
// where the time of a session rebuilt for a new section count goes, against a scan of the loaded session.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "benchmark_main.hpp"
#include "core/clock.hpp"
#include "core/file_descriptor.hpp"
#include "core/runtime.hpp"
#include "inference/model_file_limit.hpp"
#include "inference/section_merge.hpp"
#include "inference/sectioner.hpp"

namespace {

using namespace tessaly;
using namespace tessaly::inference;

config::ScanConfig bench_config(std::uint32_t columns, std::uint32_t rows) {
  config::MlModel m;
  m.name = "red_640";
  m.path = std::filesystem::path(TESSALY_TEST_MODELS_DIR) / "red_640.onnx";
  m.input_width = 640;
  m.input_height = 640;
  m.output_stride_count = 8400;
  m.output_value_count = 28;
  m.output_content_mapping = {{config::ContentKind::FemaleBreast, 4u}};
  config::ScanConfig c;
  c.sectioning = {config::SectioningMode::Fixed, columns, rows, 0.25f};
  c.object_filtering = {0.16f, 0.4f, 0.4f};
  c.object_tracking = {0.25f, 0.3f, 0.2f, 1000.0f};
  c.performance = {4, 4, config::ExecutionProvider::DirectML};
  c.available_ml_models.emplace(0, std::move(m));
  return c;
}

struct Frame {
  std::uint32_t width = 1920, height = 1080;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4, 60);
  Frame() {
    for (std::uint32_t y = 400; y < 520; ++y)
      for (std::uint32_t x = 900; x < 1020; ++x) {
        std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
        p[0] = 0;
        p[1] = 0;
        p[2] = 255;
      }
  }
  FrameView view() const { return FrameView{pixels, width, height, std::size_t{width} * 4}; }
};

// A sectioner whose session is loaded and sized for the frame's sections.
std::unique_ptr<InferenceSectioner> ready_sectioner(std::uint32_t columns, std::uint32_t rows, const Frame& frame) {
  auto s = new_inference_sectioner(bench_config(columns, rows), InferenceContext::global());
  s->session.wait_finished();
  if (!dispatch_frame_inference(*s, frame.view())) return nullptr;
  if (s->session.is_running()) return nullptr;  // the batch should already fit
  return s;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

// The loaded session's model run alone on its own input buffer, with none of the path around it.
class BareRun {
 public:
  explicit BareRun(CpuMemoryInferenceSession& session)
      : session_(session),
        memory_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)),
        shape_{static_cast<std::int64_t>(session.batch_count), 3, 640, 640},
        input_(Ort::Value::CreateTensor<float>(memory_, session.parts.input_data.data(),
                                               session.parts.input_data.size(), shape_.data(), shape_.size())) {}

  std::vector<Ort::Value> operator()() {
    const char* input_name = session_.parts.input_name.c_str();
    const char* output_name = "output0";
    auto outputs = session_.parts.onnx_session.Run(Ort::RunOptions{nullptr}, &input_name, &input_, 1, &output_name, 1);
    benchmark::DoNotOptimize(outputs.data());
    return outputs;
  }

 private:
  CpuMemoryInferenceSession& session_;
  Ort::MemoryInfo memory_;
  std::array<std::int64_t, 4> shape_;
  Ort::Value input_;
};

// One bare run and one pass of the whole path per iteration, timed separately, so that the load of the
// machine weighs on both alike; the ratio of the medians is the path's cost over the bare run.
void path_over_bare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto grid = static_cast<std::uint32_t>(state.range(0));
  const Frame frame;
  auto s = ready_sectioner(grid, grid, frame);
  if (!s) return state.SkipWithError("session did not load");
  CpuMemoryInferenceSession& session = *s->session.value()->loaded();
  BareRun bare_run(session);

  std::vector<double> bare;  // milliseconds per call
  std::vector<double> path;
  std::size_t detections = 0;
  auto run_bare = [&] {
    const auto t0 = Clock::now();
    bare_run();
    bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  auto run_path = [&] {
    const auto t0 = Clock::now();
    if (!dispatch_frame_inference(*s, frame.view())) return false;
    auto r = run_inference_session(*s, nullptr);
    if (!r) return false;
    detections = r->size();
    path.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };
  // The order alternates: whichever runs second finds the runtime's worker threads warm.
  bool bare_first = true;
  for (auto _ : state) {
    if (bare_first) run_bare();
    if (!run_path()) return state.SkipWithError("the inference path failed");
    if (!bare_first) run_bare();
    bare_first = !bare_first;
  }
  // Medians: a machine busy with other work delays single calls a lot and both kinds alike.
  const double bare_ms = median(bare);
  const double path_ms = median(path);
  state.counters["bare_ms"] = bare_ms;
  state.counters["path_ms"] = path_ms;
  state.counters["bare_fps"] = 1000.0 / bare_ms;
  state.counters["path_fps"] = 1000.0 / path_ms;
  state.counters["ratio"] = path_ms / bare_ms;
  state.counters["detections"] = static_cast<double>(detections);
}

// The preparation and post-processing alone, to see where the path's extra time goes.
void letterbox_only(benchmark::State& state) {
  const auto grid = static_cast<std::uint32_t>(state.range(0));
  const Frame frame;
  auto s = ready_sectioner(grid, grid, frame);
  if (!s) return state.SkipWithError("session did not load");
  CpuMemoryInferenceSession& session = *s->session.value()->loaded();
  for (auto _ : state) {
    auto r = letterbox_sections(frame.view(), session.parts.section_records, session.parts.input_data);
    benchmark::DoNotOptimize(r);
  }
}

// Decoding, fusion, the section merge and tracking of one real output, on one thread.
void decode_fuse_track_only(benchmark::State& state) {
  const auto grid = static_cast<std::uint32_t>(state.range(0));
  const Frame frame;
  auto s = ready_sectioner(grid, grid, frame);
  if (!s) return state.SkipWithError("session did not load");
  CpuMemoryInferenceSession& session = *s->session.value()->loaded();
  BareRun bare_run(session);
  auto outputs = bare_run();
  const std::span<const float> output(outputs[0].GetTensorData<float>(),
                                      outputs[0].GetTensorTypeAndShapeInfo().GetElementCount());
  DecodeParams params;
  params.input_width = 640;
  params.input_height = 640;
  params.stride_count = 8400;
  params.value_count = 28;
  params.batch_count = session.batch_count;
  params.score_threshold = session.score_threshold;
  params.iou_threshold = session.iou_threshold;
  params.output_content_kinds = &session.output_content_kinds;
  const auto& sections = s->last_sections->sections;
  ByteTracker tracker(tracker_params_of(bench_config(grid, grid).object_tracking));
  double t = 0.0;
  for (auto _ : state) {
    auto slots = decode_output(output, params, sections);
    if (!slots) return state.SkipWithError("decoding failed");
    auto merged = merge_frame_detections(std::move(*slots), sections, grid, 0.4f);
    auto tracked = tracker.update(merged, t += 0.01);
    benchmark::DoNotOptimize(tracked);
  }
}

// Where a session rebuilt for a new section count spends its time: reading the model file, and making the
// ONNX Runtime session for that batch; against one bare run of a loaded session of the same batch, timed in
// the same iterations. The rebuild is made beside the loaded session, which scans meanwhile: the ratio says
// how many scans run while one is built.
void rebuild_over_scan(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto batch = static_cast<std::uint32_t>(state.range(0));
  const Frame frame;
  auto s = ready_sectioner(batch, 1, frame);
  if (!s) return state.SkipWithError("session did not load");
  CpuMemoryInferenceSession& session = *s->session.value()->loaded();
  BareRun bare_run(session);
  const auto since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> read, build, run;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bytes = core::read_regular_file(*session.ml_model.path, kMaxMlModelBytes);
    if (!bytes) return state.SkipWithError("the model file could not be read");
    read.push_back(since(t0));
    t0 = Clock::now();
    auto built = create_ort_session(std::as_bytes(std::span(*bytes)), batch, 640, 640, session.intra_thread_count,
                                    session.inter_thread_count);
    if (!built) return state.SkipWithError("the session could not be made");
    build.push_back(since(t0));
    t0 = Clock::now();
    bare_run();
    run.push_back(since(t0));
  }
  state.counters["read_ms"] = median(read);
  state.counters["session_ms"] = median(build);
  state.counters["run_ms"] = median(run);
  state.counters["ratio"] = (median(read) + median(build)) / median(run);
}

BENCHMARK(path_over_bare)->Arg(1)->Arg(2)->ArgName("grid")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10.0);
BENCHMARK(letterbox_only)->Arg(1)->Arg(2)->ArgName("grid")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(decode_fuse_track_only)->Arg(1)->Arg(2)->ArgName("grid")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rebuild_over_scan)->Arg(1)->Arg(2)->Arg(3)->ArgName("batch")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

TESSALY_BENCHMARK_MAIN();
