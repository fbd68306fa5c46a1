// A model download the page cancels by giving the model another URL, through the real bridge (see
// bridge_downloads_test.cpp).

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

// The page gives the downloading model another URL while its body stalls: the old transfer ends without a
// file or an error, and the new URL's bytes are the ones stored.
TEST(BridgeDownloads, ANewUrlFromThePageCancelsTheStalledDownload) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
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
