// Applying a picked model file: the copy is made before the state's lock, checked again under it, and
// anything but a regular file is refused. Called directly: the dialog itself is the framework's.

#include "app/model_file_picking.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "error_lines.hpp"
#include "inference/model_file_limit.hpp"
#include "state/state_file.hpp"
#include "temp_dir.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ErrorLines;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::uint32_t kId = 7;

// Calls apply_picked_ml_model_file on a record whose list holds one default model, with the copies
// going to a temporary folder. The picked originals lie outside ml_models, so files() lists the
// copies alone.
class ModelFilePicking : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    core::log::register_sink(errors_);
    auto locked = shared_->lock();
    locked->persistent_state.scan_config.available_ml_models = {{kId, config::MlModel{}}};
  }
  void TearDown() override { core::log::unregister_sink(errors_.get()); }

  fs::path models_folder() const { return *state::app_data_dir() / "ml_models"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(models_folder(), ec)) names.push_back(entry.path().filename());
    return names;
  }
  fs::path picked(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  MlModelDownloader downloader() {
    return MlModelDownloader{.runtime = &core::Runtime::global(),
                             .record = shared_,
                             .publish = [this](AppRecord&, config::PartialPersistentState update) -> Result<void> {
                               published_.push_back(std::move(update));
                               return {};
                             },
                             .clock = &clock_};
  }

  testing::TempDir dir_;
  std::shared_ptr<ErrorLines> errors_ = std::make_shared<ErrorLines>();
  std::shared_ptr<LockedAppRecord> shared_ = std::make_shared<LockedAppRecord>(AppRecord{});
  // Set by hand, because the copy's name ends in these milliseconds: 7-5000.onnx at first.
  core::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::milliseconds(5000))};
  std::vector<config::PartialPersistentState> published_;
};

TEST_F(ModelFilePicking, CopiesARegularFileAndReplacesTheEarlierCopy) {
  // A download of the model runs: the pick stops it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // A download entry without a transfer behind it: its task state is never completed, and the
  // shared flag shows whether the pick cancelled it.
  shared_->lock()->ml_model_downloads.emplace(
      kId, MlModelDownload{core::JoinHandle<void>(std::make_shared<core::detail::TaskState<void>>()), cancelled, 1});

  ASSERT_TRUE(apply_picked_ml_model_file(downloader(), kId, picked("first.onnx", "one")));
  EXPECT_TRUE(cancelled->load());
  // One millisecond later the second copy is named 7-5001.onnx and not 7-5000.onnx, so the first
  // has to be deleted and is not merely overwritten.
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(apply_picked_ml_model_file(downloader(), kId, picked("second.onnx", std::string("two\0", 4))));

  EXPECT_THAT(files(), ElementsAre("7-5001.onnx"));
  EXPECT_EQ(testing::read_text(models_folder() / "7-5001.onnx"), std::string("two\0", 4));
  auto locked = shared_->lock();
  EXPECT_TRUE(locked->ml_model_downloads.empty());
  const auto& models = locked->persistent_state.scan_config.available_ml_models;
  EXPECT_EQ(models.at(kId).path, models_folder() / "7-5001.onnx");
  // Only the file name is kept, without the folder it was picked from.
  EXPECT_EQ(models.at(kId).file_source, "second.onnx");
  ASSERT_EQ(published_.size(), 2U);
  config::PartialPersistentState expected;
  expected.scan_config.emplace();
  expected.scan_config->available_ml_models = models;
  // models is the final state, so it is compared with the second update, the first having named
  // the earlier copy.
  EXPECT_EQ(published_[1], expected);
  EXPECT_THAT(errors_->lines(), IsEmpty());
}

TEST_F(ModelFilePicking, FailuresChangeNothingAndLeaveNoCopy) {
  struct Case {
    std::string name;
    std::function<fs::path()> pick;
    bool remove_model;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"a FIFO",
       [&] {
         const fs::path path = dir_.path() / "pipe.onnx";
         // A plain open for reading waits for a writer, and this pipe never gets one, so the test
         // would hang if the file were opened that way before its kind is checked.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       false, "is not a regular file"},
      {"a missing file", [&] { return dir_.path() / "missing.onnx"; }, false, "Failed to open"},
      {"a file over the model size limit (sparse: nothing is written or read)",
       [&] {
         const fs::path path = picked("huge.onnx", "");
         fs::resize_file(path, inference::kMaxMlModelBytes + 1);
         return path;
       },
       false, "is larger than"},
      {"the model removed while the dialog was open", [&] { return picked("model.onnx", "bytes"); }, true,
       "ML model with the given ID not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is made before the missing model is noticed under the lock, so the empty folder
    // checked below shows that it was deleted again. The list stays cleared, which does not matter
    // in the last row; a row added after it would need the model back.
    if (c.remove_model) shared_->lock()->persistent_state.scan_config.available_ml_models.clear();
    // Taken after the removal, so the comparison below covers the pick alone.
    const auto before = shared_->lock()->persistent_state;
    auto applied = apply_picked_ml_model_file(downloader(), kId, c.pick());
    ASSERT_FALSE(applied);
    EXPECT_THAT(render_error_report(applied.error()), HasSubstr(c.report));
    EXPECT_THAT(errors_->lines().back(), StartsWith("Failed to save state: "));
    // Error lines pile up over the rows, so just the latest belongs to this one. The cause is both
    // returned and logged.
    EXPECT_THAT(errors_->lines().back(), HasSubstr(c.report));
    EXPECT_THAT(files(), IsEmpty());
    EXPECT_EQ(shared_->lock()->persistent_state, before);
    EXPECT_THAT(published_, IsEmpty());
  }
}

}  // namespace
}  // namespace tessaly::app
