// Model downloads against a loopback HTTP server that holds its answer until the test releases it, so a
// transfer can be caught mid-body without any timing.

#include "app/model_downloads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_lines.hpp"
#include "held_server.hpp"
#include "log_channel.hpp"
#include "state/default_state.hpp"
#include "state/state_file.hpp"
#include "temp_dir.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using testing::ErrorLines;
using ::testing::HasSubstr;
using testing::HeldServer;
using ::testing::IsEmpty;
using testing::ok_head;
using ::testing::StartsWith;

constexpr std::uint32_t kId = 7;

// Runs real downloads into a temporary folder. A test puts a model into shared_, starts the
// download under the record's lock, waits for its task and then looks at the folder, the record,
// the published updates and the error lines. Waiting comes before looking, as the download's last
// step changes the record and published_ from its own task.
class ModelDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    errors_ = std::make_shared<ErrorLines>();
    core::log::register_sink(errors_);
  }
  void TearDown() override { core::log::unregister_sink(errors_.get()); }

  fs::path models_folder() const { return *state::app_data_dir() / "ml_models"; }

  // The record with an instance and the URL model `kId` active.
  void use_model(const std::string& url) {
    auto locked = shared_->lock();
    // The new instance and the one-entry model list replace whatever an earlier row left there,
    // such as a stored path.
    locked->instances_state.instance =
        Instance{.sender = core::unbounded_channel<display_process::DisplayProcessMessage>().first,
                 .task = core::JoinHandle<void>(std::make_shared<core::detail::TaskState<void>>()),
                 .display_name = std::nullopt};
    config::MlModel model;
    model.source_kind = config::MlModelSourceKind::Url;
    model.url_source = url;
    locked->persistent_state.scan_config.available_ml_models = {{kId, model}};
    locked->persistent_state.scan_config.ml_model = kId;
  }

  // Holds plain pointers to the clock and, through the publish function, to this fixture, so both
  // must outlive the download. Published updates are kept for comparison instead of being sent on.
  MlModelDownloader downloader(const core::Clock& clock) {
    return MlModelDownloader{.runtime = &core::Runtime::global(),
                             .record = shared_,
                             .publish = [this](AppRecord&, config::PartialPersistentState update) -> Result<void> {
                               published_.push_back(std::move(update));  // under the state's lock
                               return {};
                             },
                             .clock = &clock};
  }

  // Starts under the lock and gives the registered download, if any.
  std::optional<MlModelDownload> start(const core::Clock& clock) {
    auto locked = shared_->lock();
    start_ml_model_bytes_download(*locked, downloader(clock));
    auto found = locked->ml_model_downloads.find(kId);
    if (found == locked->ml_model_downloads.end()) return std::nullopt;
    // A copy, so the caller can still wait for the task after the download has taken its entry out
    // of the map.
    return found->second;
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // With the error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(models_folder(), ec)) names.push_back(entry.path().filename());
    return names;
  }

  testing::TempDir dir_;
  std::shared_ptr<ErrorLines> errors_;
  std::shared_ptr<LockedAppRecord> shared_ = std::make_shared<LockedAppRecord>(AppRecord{});
  std::vector<config::PartialPersistentState> published_;
};

TEST_F(ModelDownloads, StoresTheBodyUnderItsFinalName) {
  struct Case {
    std::string name;
    std::string body;
    std::chrono::system_clock::time_point clock_start;
    std::string file;
  };
  // The file name is the model's ID and the clock's milliseconds since 1970: 1234567 ms gives
  // 7-1234567.onnx, and five seconds before 1970 gives 0 and not -5000. The first body passes its
  // length 10 because a plain C string would end at the zero byte after onnx.
  const std::vector<Case> cases = {
      {"bytes", std::string("onnx\0bytes", 10),
       std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567)), "7-1234567.onnx"},
      {"empty body, clock before 1970", "", std::chrono::system_clock::time_point(-std::chrono::seconds(5)),
       "7-0.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    published_.clear();
    // Head and body are both in the first part and the held part is empty, so this test needs no
    // release.
    HeldServer server(ok_head(c.body.size()) + c.body, "");
    use_model(server.url());
    core::ManualClock clock(c.clock_start);
    auto download = start(clock);
    ASSERT_TRUE(download);
    ASSERT_TRUE(download->task.wait());

    const std::string& request = server.request();
    EXPECT_THAT(request, StartsWith("GET /models/a.onnx HTTP/1.1\r\n"));
    EXPECT_THAT(request, Not(HasSubstr("User-Agent")));
    EXPECT_THAT(files(), ::testing::ElementsAre(c.file));
    EXPECT_EQ(testing::read_text(models_folder() / c.file), c.body);
    auto locked = shared_->lock();
    const auto& models = locked->persistent_state.scan_config.available_ml_models;
    EXPECT_EQ(models.at(kId).path, models_folder() / c.file);
    EXPECT_TRUE(locked->ml_model_downloads.empty());
    ASSERT_EQ(published_.size(), 1U);
    // The update carries the model list alone, so equality also shows that no other setting is
    // published.
    config::PartialPersistentState expected;
    expected.scan_config.emplace();
    expected.scan_config->available_ml_models = models;
    EXPECT_EQ(published_[0], expected);
    // The next row expects its own file to be the only one in the folder.
    fs::remove(models_folder() / c.file);
  }
  EXPECT_THAT(errors_->lines(), IsEmpty());
}

TEST_F(ModelDownloads, NotFoundLogsOneErrorAndKeepsTheModelWithoutBytes) {
  HeldServer server("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found", "");
  use_model(server.url());
  auto download = start(core::real_clock());
  ASSERT_TRUE(download);
  ASSERT_TRUE(download->task.wait());
  EXPECT_THAT(errors_->lines(),
              ::testing::ElementsAre(StartsWith("Non-success status code request response: 404 Not Found")));
  EXPECT_THAT(files(), IsEmpty());
  auto locked = shared_->lock();
  EXPECT_FALSE(locked->persistent_state.scan_config.available_ml_models.at(kId).path);
  EXPECT_TRUE(locked->ml_model_downloads.empty());
  EXPECT_THAT(published_, IsEmpty());
}

TEST_F(ModelDownloads, CancelWhileTheBodyStallsLeavesNoFileAndNoError) {
  testing::LogChannel log;
  // The head promises 8 bytes but 4 are sent and 4 held, so the transfer cannot finish before the
  // abort.
  HeldServer server(ok_head(8) + "half", "more");
  use_model(server.url());
  auto download = start(core::real_clock());
  ASSERT_TRUE(download);
  // This line shows that the head has arrived, so the abort falls into the body and not into the
  // connecting.
  const auto seen = log.until("Received successful response status `200 OK`");
  ASSERT_EQ(seen.back(), "Received successful response status `200 OK`");
  {
    auto locked = shared_->lock();
    locked->ml_model_downloads.at(kId).abort();
    locked->ml_model_downloads.erase(kId);
  }
  (void)download->task.wait();
  // Released after the task has ended: the held bytes can no longer complete the file.
  server.release();
  EXPECT_THAT(files(), IsEmpty());
  EXPECT_THAT(errors_->lines(), IsEmpty());
  auto locked = shared_->lock();
  EXPECT_FALSE(locked->persistent_state.scan_config.available_ml_models.at(kId).path);
  EXPECT_THAT(published_, IsEmpty());
}

// The old download ends (body arrived, or failed) while the test holds the lock and registers a new
// download of the same model; the old one's last step must leave the new entry alone.
TEST_F(ModelDownloads, AnEndingDownloadLeavesALaterOneOfTheSameModelRegistered) {
  struct Case {
    std::string name;
    std::string answer;
    std::string ended;  // the old download's last line before it takes the lock
  };
  const std::vector<Case> cases = {
      {"body arrived", ok_head(3) + "old", "Received `3` bytes"},
      {"failed", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "Non-success status code request response: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogChannel log;
    // first holds its whole answer, so the old download cannot end before the test has the lock.
    // second sends its head but holds the body, which keeps the later download registered while
    // the map is checked.
    HeldServer first("", c.answer);
    HeldServer second(ok_head(3), "new");
    use_model(first.url());
    auto old = start(core::real_clock());
    ASSERT_TRUE(old);
    std::optional<MlModelDownload> later;
    {
      auto locked = shared_->lock();
      // The lock is already held, so the old download can receive and log its answer but then has
      // to wait, which leaves time to replace its entry.
      first.release();
      const auto seen = log.until(c.ended, true);
      ASSERT_THAT(seen.back(), StartsWith(c.ended));
      // Too late to stop the old transfer: it waits for this lock.
      locked->ml_model_downloads.at(kId).abort();
      locked->ml_model_downloads.erase(kId);
      locked->persistent_state.scan_config.available_ml_models.at(kId).url_source = second.url();
      // Called directly, because start would lock the record a second time.
      start_ml_model_bytes_download(*locked, downloader(core::real_clock()));
      later = locked->ml_model_downloads.at(kId);
    }
    // The token is what tells the two entries of one model ID apart.
    EXPECT_NE(later->token, old->token);
    // The lock must be free by now, or the old download could not take its last step and this wait
    // would not end.
    ASSERT_TRUE(old->task.wait());
    {
      auto locked = shared_->lock();
      ASSERT_TRUE(locked->ml_model_downloads.contains(kId));
      EXPECT_EQ(locked->ml_model_downloads.at(kId).token, later->token);
    }
    second.release();
    ASSERT_TRUE(later->task.wait());
    // Only the later download's bytes were stored.
    EXPECT_EQ(files().size(), 1U);
    auto locked = shared_->lock();
    EXPECT_TRUE(locked->ml_model_downloads.empty());
    const auto& path = locked->persistent_state.scan_config.available_ml_models.at(kId).path;
    ASSERT_TRUE(path);
    EXPECT_EQ(testing::read_text(*path), "new");
    fs::remove(*path);
  }
}

TEST_F(ModelDownloads, StartsOnlyForAnActiveUrlModelWithoutBytes) {
  struct Case {
    std::string name;
    // Breaks one condition of a record that would otherwise start a download.
    std::function<void(AppRecord&)> change;
  };
  // In the last row the active ID becomes 8, which has no entry in the model list.
  const std::vector<Case> cases = {
      {"no instance", [](AppRecord& s) { s.instances_state.instance.reset(); }},
      {"file model",
       [](AppRecord& s) {
         s.persistent_state.scan_config.available_ml_models.at(kId).source_kind = config::MlModelSourceKind::File;
       }},
      {"bytes stored", [](AppRecord& s) { s.persistent_state.scan_config.available_ml_models.at(kId).path = "/x"; }},
      {"no URL", [](AppRecord& s) { s.persistent_state.scan_config.available_ml_models.at(kId).url_source.reset(); }},
      {"another model active", [](AppRecord& s) { s.persistent_state.scan_config.ml_model = kId + 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_model("http://127.0.0.1:9/never");
    // The temporary lock lives until the end of this statement, so it is free again when start
    // takes it.
    c.change(*shared_->lock());
    EXPECT_FALSE(start(core::real_clock()));
  }
}

}  // namespace
}  // namespace tessaly::app
