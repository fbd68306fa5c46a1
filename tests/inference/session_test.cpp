// Sessions over the generated models, through real ONNX Runtime sessions.

#include "inference/session.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "core/fifo_guard.hpp"
#include "core/log.hpp"
#include "inference/sections.hpp"
#include "test_support.hpp"

namespace tessaly::inference {
namespace {

using namespace testing_support;
using config::ContentKind;

// Gives null for an error of another kind, so a test checks the pointer before it reads the cause.
const MlModelLoadError* load_error(const Error& e) {
  return e.kind() == Error::Kind::MlModelLoad ? e.source_as<MlModelLoadError>() : nullptr;
}

// Prepares the session's input from the frame's sections and runs it.
Result<std::vector<std::vector<Detection>>> detect(CpuMemoryInferenceSession& s, const Image& image,
                                                   const std::vector<InferenceSection>& sections) {
  // The records must be filled first: letterboxing reads them to learn which part of the frame
  // goes where in the model input.
  fill_section_records(s.parts.section_records, image.width, image.height, s.ml_model.input_width,
                       s.ml_model.input_height, sections);
  // Writes the scaled pixels into the session's own input buffer, which the inference step then
  // reads. Skipping this would run the model on whatever the buffer held before.
  TESSALY_TRY(letterbox_sections(image.view(), s.parts.section_records, s.parts.input_data));
  return infer_and_decode(s, sections);
}

TEST(InferenceSession, ARedSquareComesOutAsKindFourWithItsBox) {
  // One model is marked end-to-end and the other is not, and their output shapes differ (84 × 28
  // and 10 × 6). Both must lead to the same detection.
  for (const config::MlModel& model : {red_64(), red_e2e_64()}) {
    SCOPED_TRACE(model.name);
    auto session = new_cpu_memory_inference_session(1, scan_config(model));
    ASSERT_TRUE(session.has_value()) << session.error().display_text();
    Image image(128, 128);
    image.red_square(32, 48, 20);  // at scale 2: 16 × 10 model pixels
    auto slots = detect(**session, image, {{0, 0, 128, 128}});
    ASSERT_TRUE(slots.has_value()) << slots.error().display_text();
    // The outer vector has one slot per section, the inner one that section's detections.
    ASSERT_EQ(slots->size(), 1u);
    ASSERT_EQ((*slots)[0].size(), 1u);
    const Detection& d = (*slots)[0][0];
    // The model reports red at output index 4, and the mapping in the test configuration turns
    // that index into this kind.
    EXPECT_EQ(d.content_kind, ContentKind::FemaleBreast);
    EXPECT_FLOAT_EQ(d.score, 1.0f);
    // In model pixels the box starts at 15.5, 23.5 and is 11 wide; times 2 that is 31, 47 and 22.
    EXPECT_EQ(d.rect, (Rect{31, 47, 22, 22}));  // one frame pixel (half a model pixel) more each side
  }
}

TEST(InferenceSession, BatchesCarryOneSectionEach) {
  // The first argument is the batch count, here equal to the number of sections passed below.
  auto session = new_cpu_memory_inference_session(2, scan_config(red_64()));
  ASSERT_TRUE(session.has_value()) << session.error().display_text();
  Image image(256, 128);
  // The square spans x 160 to 192, wholly inside the second section, which starts at x 128. The
  // first slot must therefore stay empty.
  image.red_square(160, 64, 32);
  auto slots = detect(**session, image, {{0, 0, 128, 128}, {128, 0, 128, 128}});
  ASSERT_TRUE(slots.has_value()) << slots.error().display_text();
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_TRUE((*slots)[0].empty());
  ASSERT_EQ((*slots)[1].size(), 1u);
  // Boxes come back in frame coordinates, not relative to their section: the square is at 32
  // within the section, and 128 + 32 - 1 = 159. The size is 32 plus one pixel on each side.
  EXPECT_EQ((*slots)[1][0].rect, (Rect{159, 63, 34, 34}));
}

TEST(InferenceSession, ModelLoadFailuresNameTheirCause) {
  config::ScanConfig unknown = scan_config(red_64(), 3);
  // The configuration holds a model under id 3 only, so selecting 9 fails at the lookup, before a
  // path matters.
  unknown.ml_model = 9;
  auto r = new_cpu_memory_inference_session(1, unknown);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(load_error(r.error()), nullptr);
  EXPECT_EQ(load_error(r.error())->kind(), MlModelLoadError::Kind::MissingMlModel);
  EXPECT_EQ(load_error(r.error())->ml_model_id(), 9u);

  config::MlModel no_path = red_64();
  // The model is found this time but has no file to read, which is a different cause from an
  // unknown id.
  no_path.path.reset();
  {
    // Has to exist before the session is created, or the messages checked below would not be
    // captured.
    core::log::ScopedCapture capture;
    r = new_cpu_memory_inference_session(1, scan_config(no_path, 5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(load_error(r.error())->kind(), MlModelLoadError::Kind::MissingMlModelBytes);
    const auto messages = capture.messages();
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "Creating session with model by name `red_64.onnx` and id `5`"),
        messages.end());
    // The missing path must be noticed before the execution strategy is set up, so this message
    // may not appear.
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "Creating CPU execution strategy"), messages.end());
  }

  // A path that does not exist and a path that is a directory count as the same cause: the bytes
  // could not be read.
  for (const std::filesystem::path& bad : {std::filesystem::path(TESSALY_TEST_MODELS_DIR) / "missing.onnx",
                                           std::filesystem::path(TESSALY_TEST_MODELS_DIR)}) {
    config::MlModel m = red_64();
    m.path = bad;
    r = new_cpu_memory_inference_session(1, scan_config(m));
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(load_error(r.error()), nullptr);
    EXPECT_EQ(load_error(r.error())->kind(), MlModelLoadError::Kind::ReadMlModelBytes);
    // The path must appear somewhere in the error chain, so that the user can tell which file
    // failed.
    EXPECT_NE(error_chain_text(r.error()).find(bad.string()), std::string::npos);
  }

  // Bytes that are no model: the runtime's own error.
  const auto junk = std::filesystem::temp_directory_path() / "tessaly_inference_junk.onnx";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the session reads it.
  std::ofstream(junk) << "not a model";
  config::MlModel m = red_64();
  m.path = junk;
  r = new_cpu_memory_inference_session(1, scan_config(m));
  // Removed before the assertions, because a failing ASSERT returns from the test and would leave
  // the file behind.
  std::filesystem::remove(junk);
  ASSERT_FALSE(r.has_value());
  // Reading succeeded here, so the error is not a model load error; it arises when ONNX Runtime
  // parses the bytes.
  EXPECT_EQ(r.error().kind(), Error::Kind::ORT);
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, so a loader
// that simply opened the path could hang.
TEST(InferenceSession, AFifoAsModelFileFailsWithoutWaitingForAWriter) {
  const tessaly::testing::TempDir dir("tessaly-model");
  const std::filesystem::path fifo = dir.path() / "model.onnx";
  testing_fifo::make_fifo(fifo);
  config::MlModel m = red_64();
  m.path = fifo;
  const auto r =
      testing_fifo::load_without_blocking(fifo, [&] { return new_cpu_memory_inference_session(1, scan_config(m)); });
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(load_error(r.error()), nullptr);
  EXPECT_EQ(load_error(r.error())->kind(), MlModelLoadError::Kind::ReadMlModelBytes);
  // Shares its kind with the missing file and the directory, so the text is what shows that the
  // file type was the reason.
  EXPECT_NE(error_chain_text(r.error()).find("not a regular file"), std::string::npos) << error_chain_text(r.error());
}

// DirectML, the default setting, is what the CPU provider stands in for here: a note, not a warning at every
// start. A GPU provider the user chose is a warning. Each is said once.
TEST(InferenceSession, AnUnavailableProviderIsSaidOnceAndWarnedOnlyWhenChosen) {
  using config::ExecutionProvider;
  using core::log::Level;
  // One object receives all five selections, since it is what remembers which providers were
  // already mentioned.
  ExecutionProviderNotice notice;
  // Captures from Debug up, so the Info note for DirectML is recorded along with the warnings.
  core::log::ScopedCapture logs(Level::Debug);
  for (const auto provider : {ExecutionProvider::DirectML, ExecutionProvider::CUDA, ExecutionProvider::DirectML,
                              ExecutionProvider::TensorRTRTX, ExecutionProvider::CUDA})
    notice.select(provider);
  std::vector<std::pair<Level, std::string>> said;
  for (const auto& e : logs.events()) said.emplace_back(e.level, e.message);
  const auto text = [](std::string_view name) {
    return fmt::format(
        "{} execution provider selected but not available on this platform, running on the CPU execution provider",
        name);
  };
  // Five selections leave three messages, in the order of first selection; the second DirectML and
  // the second CUDA add nothing.
  EXPECT_EQ(said,
            (std::vector<std::pair<Level, std::string>>{
                {Level::Info, text("DirectML")}, {Level::Warn, text("CUDA")}, {Level::Warn, text("TensorRT RTX")}}));
}

TEST(InferenceSession, WorkerThreadsOfTheCpuProviderDoNotSpin) {
  auto options = detection_session_options(2, 64, 64, 4, 4);
  ASSERT_TRUE(options.has_value()) << options.error().display_text();
  // ONNX Runtime keeps these entries as strings, and "0" turns spinning off. Spinning workers
  // busy-wait for more work and use processor time while idle.
  EXPECT_EQ(options->GetConfigEntry("session.intra_op.allow_spinning"), "0");
  EXPECT_EQ(options->GetConfigEntry("session.inter_op.allow_spinning"), "0");
}

TEST(InferenceSession, ConfigurationUpdatesRebuildOnlyWhatTheyTouch) {
  namespace k = scan_config_change;
  config::ScanConfig c = scan_config(red_64());
  auto created = new_cpu_memory_inference_session(1, c);
  ASSERT_TRUE(created.has_value());
  std::unique_ptr<CpuMemoryInferenceSession> session = std::move(*created);
  // Kept only to compare addresses. It does not own the session and must not be dereferenced after
  // an update that may replace it.
  const OrtSession* first = session->parts.onnx_session;

  c.object_filtering.score_threshold = 0.9f;
  // The set names the settings that changed. A score threshold does not concern the ONNX session,
  // so that session must survive.
  ASSERT_TRUE(update_inference_session_with_config(session, c, {k::kScoreThreshold}).has_value());
  EXPECT_EQ(static_cast<const OrtSession*>(session->parts.onnx_session), first);
  EXPECT_FLOAT_EQ(session->score_threshold, 0.9f);

  c.performance.intra_thread_count = 1;
  // ONNX Runtime fixes the thread count when a session is created, so this change needs a new one.
  ASSERT_TRUE(update_inference_session_with_config(session, c, {k::kIntraThreadCount}).has_value());
  EXPECT_NE(static_cast<const OrtSession*>(session->parts.onnx_session), first);
  EXPECT_EQ(session->intra_thread_count, 1u);
  // The batch count was an argument at creation, so a rebuild has to carry it over from the old
  // session.
  EXPECT_EQ(session->batch_count, 1u);

  // An unknown model: the id is taken, everything else stays.
  const OrtSession* second = session->parts.onnx_session;
  c.ml_model = 7;
  // The configuration still lists its model under id 0 alone, so looking up 7 fails. The previous
  // ONNX session must remain in place after the error.
  auto r = update_inference_session_with_config(session, c, {k::kMlModel});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(session->ml_model_id, 7u);
  EXPECT_EQ(static_cast<const OrtSession*>(session->parts.onnx_session), second);
}

TEST(InferenceSession, OutputContentKindsInvertTheMapping) {
  // The configuration maps a kind to an output index, decoding needs the reverse. Eye has no index
  // and so gets no entry.
  const OutputContentKinds table =
      output_content_kinds_of({{ContentKind::Foot, 3u}, {ContentKind::Eye, std::nullopt}, {ContentKind::Hand, 7u}});
  EXPECT_EQ(table, (OutputContentKinds{{3u, ContentKind::Foot}, {7u, ContentKind::Hand}}));
  // Two kinds on one index leave one entry.
  EXPECT_EQ(output_content_kinds_of({{ContentKind::Foot, 3u}, {ContentKind::FootCovered, 3u}}).size(), 1u);
}

TEST(InferenceSession, AnOutputThatDoesNotMatchTheDescriptionIsAnError) {
  config::MlModel m = red_64();
  m.output_stride_count = 8400;  // the 64 model has 84 candidates
  auto session = new_cpu_memory_inference_session(1, scan_config(m));
  // Creation succeeds despite the wrong count; the mismatch surfaces only when the model is run.
  ASSERT_TRUE(session.has_value());
  Image image(64, 64);
  auto r = detect(**session, image, {{0, 0, 64, 64}});
  ASSERT_FALSE(r.has_value());
  // The message has to name the model whose description is wrong.
  EXPECT_NE(r.error().display_text().find("red_64.onnx"), std::string::npos);
}

}  // namespace
}  // namespace tessaly::inference
