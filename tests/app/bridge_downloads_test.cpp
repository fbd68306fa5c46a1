// Model downloads started and cancelled by the page through the real bridge: the page makes a URL model
// active, the program downloads it from a loopback server that holds its answer until the test releases
// it, the bytes land in ml_models and the page hears of them through `state_set`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/model_downloads.hpp"
#include "app/services.hpp"
#include "bridge_downloads_fixture.hpp"
#include "error_lines.hpp"
#include "held_server.hpp"
#include "log_channel.hpp"
#include "page_support.hpp"
#include "temp_dir.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::DownloadFixture;
using testing::files_in;
using testing::HeldServer;
using ::testing::IsEmpty;
using testing::kId;
using testing::ok_head;

TEST(BridgeDownloads, MakingAUrlModelActiveDownloadsItAndPublishesItsFile) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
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

}  // namespace
}  // namespace tessaly::app
