// Model downloads started and cancelled by the page through the real bridge: the page makes a URL model
// active, the program downloads it from a loopback server that holds its answer until the test releases
// it, the bytes land in ml_models and the page hears of them through `state_set`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/model_downloads.hpp"
#include "app/services.hpp"
#include "error_lines.hpp"
#include "held_server.hpp"
#include "log_channel.hpp"
#include "page_support.hpp"
#include "temp_dir.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ErrorLines;
using testing::HeldServer;
using ::testing::IsEmpty;
using testing::ok_head;

constexpr std::uint32_t kId = 7;

// The program's state with an instance (its channel held by the test) and the URL model `kId`, not
// active yet.
struct DownloadFixture {
  std::pair<display_process::MessageSender, display_process::MessageReceiver> messages =
      core::unbounded_channel<display_process::DisplayProcessMessage>();
  std::shared_ptr<core::detail::TaskState<void>> task = std::make_shared<core::detail::TaskState<void>>();
  std::shared_ptr<ErrorLines> errors = std::make_shared<ErrorLines>("tessaly_lib");
  core::log::ScopedSink error_sink{errors};

  ~DownloadFixture() { task->complete(core::JoinResult<void>()); }

  std::shared_ptr<LockedAppRecord> manage(const shell::AppHandle& app, const std::string& url) {
    AppRecord record;
    record.persistent_state = testing::default_state();
    config::MlModel model;
    model.name = "downloaded";
    model.source_kind = config::MlModelSourceKind::Url;
    model.url_source = url;
    record.persistent_state.scan_config.available_ml_models[kId] = model;
    record.instances_state.instance = Instance{.sender = messages.first,
                                               .task = core::JoinHandle<void>(task),
                                               .display_name = "LEFT",
                                               .id = 0,
                                               .display_kind = DisplayKind::Monitor,
                                               .status = InstanceStatus::running};
    // The program's own downloads over the registered state.
    auto services = testing::test_services();
    services.start_ml_model_bytes_download = program_services().start_ml_model_bytes_download;
    return testing::manage(app, std::move(record), std::move(services));
  }

  // The running download of the model, taken under the lock.
  static std::optional<MlModelDownload> running(LockedAppRecord& shared) {
    auto locked = shared.lock();
    auto found = locked->ml_model_downloads.find(kId);
    if (found == locked->ml_model_downloads.end()) return std::nullopt;
    return found->second;
  }

  std::size_t configurations_sent() {
    std::size_t count = 0;
    while (auto message = messages.second.try_recv())
      count += std::holds_alternative<display_process::message::SetConfiguration>(*message) ? 1 : 0;
    return count;
  }
};

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  return names;
}

TEST(BridgeDownloads, MakingAUrlModelActiveDownloadsItAndPublishesItsFile) {
  testing::RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("bridge-downloads");
    DownloadFixture f;
    HeldServer server(ok_head(10), std::string("onnx\0bytes", 10));
    auto shared = f.manage(app, server.url());

    testing::LogChannel log;
    EXPECT_EQ(testing::call(page, "set_state", {{"value", {{"scanConfig", {{"mlModel", kId}}}}}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(log.until("Received successful response status `200 OK`").back(),
              "Received successful response status `200 OK`");
    auto download = DownloadFixture::running(*shared);
    ASSERT_TRUE(download) << "registered while its body is held";
    server.release();
    ASSERT_TRUE(download->task.wait());

    // The echo of the page's own change, then the download's publication, which answers no call.
    const Json events = testing::events_named(page, "state_set", 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["origin"]["window"], "main");
    EXPECT_TRUE(events[1]["origin"].is_null());
    const Json published = events[1]["payload"];
    ASSERT_EQ(published.size(), 1u) << published.dump();
    ASSERT_EQ(published["scanConfig"].size(), 1u) << "only the model map: " << published.dump();
    const Json model = published["scanConfig"]["availableMlModels"][std::to_string(kId)];
    ASSERT_TRUE(model["path"].is_string()) << published.dump();

    const fs::path file = model["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), home.models());
    EXPECT_THAT(files_in(home.models()), ::testing::ElementsAre(file.filename())) << "no temporary file stays";
    EXPECT_EQ(testing::read_text(file), std::string("onnx\0bytes", 10));
    EXPECT_EQ(testing::read_state_file(home.data() / "data.bin").scan_config.available_ml_models.at(kId).path, file);
    EXPECT_EQ(f.configurations_sent(), 2u) << "the page's change and the model's file both reach the instance";
    EXPECT_FALSE(DownloadFixture::running(*shared)) << "a finished download leaves the registry";
    EXPECT_THAT(f.errors->lines(), IsEmpty());
  });
}

// The page gives the downloading model another URL while its body stalls: the old transfer ends without a
// file or an error, and the new URL's bytes are the ones stored.
TEST(BridgeDownloads, ANewUrlFromThePageCancelsTheStalledDownload) {
  testing::RouterCell cell;
  shell::testing::run_app(cell.harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("bridge-downloads");
    DownloadFixture f;
    HeldServer stalled(ok_head(8) + "half", "more");
    HeldServer replacement(ok_head(3) + "new", "");
    auto shared = f.manage(app, stalled.url());

    testing::LogChannel log;
    ASSERT_EQ(testing::call(page, "set_state", {{"value", {{"scanConfig", {{"mlModel", kId}}}}}})["ok"], true);
    ASSERT_EQ(log.until("Received successful response status `200 OK`").back(),
              "Received successful response status `200 OK`");
    auto old = DownloadFixture::running(*shared);
    ASSERT_TRUE(old);

    // The page edits the model as it does: the whole map, from the state it holds.
    auto changed =
        page.run(fmt::format("const state = await call('get_state');"
                             " const models = state.scanConfig.availableMlModels;"
                             " models['{}'].urlSource = {};"
                             " await call('set_state', {{value: {{scanConfig: {{availableMlModels: models}}}}}});"
                             " return null;",
                             kId, Json(replacement.url()).dump()));
    ASSERT_TRUE(changed) << changed.error().display_text();
    EXPECT_EQ(log.until("ML model with ID `7` changed URL source; cancelling bytes download for it").back(),
              "ML model with ID `7` changed URL source; cancelling bytes download for it");
    // The old transfer was cancelled with its body still held by the server.
    EXPECT_TRUE(old->cancelled->load());
    (void)old->task.wait();
    stalled.release();

    auto later = DownloadFixture::running(*shared);
    if (later) {
      EXPECT_NE(later->token, old->token);
      ASSERT_TRUE(later->task.wait());
    }
    const Json events = testing::events_named(page, "state_set", 3);
    ASSERT_EQ(events.size(), 3u);
    const Json model = events[2]["payload"]["scanConfig"]["availableMlModels"][std::to_string(kId)];
    ASSERT_TRUE(model["path"].is_string()) << events[2].dump();
    EXPECT_EQ(model["urlSource"], replacement.url());
    const fs::path file = model["path"].get<std::string>();
    EXPECT_THAT(files_in(home.models()), ::testing::ElementsAre(file.filename()));
    EXPECT_EQ(testing::read_text(file), "new");
    EXPECT_THAT(f.errors->lines(), IsEmpty()) << "a cancelled download logs no error";
  });
}

}  // namespace
}  // namespace tessaly::app
