// The local API's messages end to end through the real server and a WebSocket client of our own (see
// api_message_test.cpp).

#include "app/api_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../api/server_test_support.hpp"
#include "../packs/msgpack_hex.hpp"
#include "api_message_fixture.hpp"
#include "shell_harness.hpp"
#include "state/default_state.hpp"
#include "state/state_reader.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tessaly::testing::msgpack_hex;
using testing::content_first;
using testing::expected_report;
using testing::font_update;
using testing::harness;
using testing::Home;
using testing::kNotoFont;
using testing::tag_first;

// Waits until the page has had `count` `state_set` events and gives them.
Json wait_for_state_set_events(const shell::testing::Page& page, std::size_t count) {
  auto events = page.run(fmt::format(
      "return await new Promise(resolve => {{ const check = () => {{ const seen = window.events.filter(e => e.name "
      "=== 'state_set'); if (seen.length < {}) return false; resolve(seen); return true; }}; if (!check()) "
      "window.addEventListener('tessaly-event', check); }});",
      count));
  return events ? *events : Json("<script failed>");
}

// Through the real server: a bad message, then a font added, then removed, all in one write. They are
// applied in order, the bad one is logged with its reason, and the only frame the client ever receives
// is the answer to its close.
TEST(ApiMessage, MessagesThroughTheServerAreAppliedInOrderAndNothingIsSentBack) {
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    Home home;
    const fs::path noto = home.fonts() / "Noto.bin";
    {
      api::testing::TestServer server(make_api_message_handler(app, home.shared, home.services));
      api::testing::RawClient client(server.port);
      api::testing::open_websocket(client);
      auto frame = [](const std::string& hex) {
        const auto bytes = msgpack_hex(hex);
        return api::testing::websocket_frame(0x2, std::string(bytes.begin(), bytes.end()));
      };
      client.send(frame("92 04 91 80") +
                  frame(content_first("updateCensorFonts", font_update(fmt::format("81 'Noto {}", kNotoFont), "90"))) +
                  frame(tag_first("updateCensorFonts", font_update("80", "91 'Noto"))));

      const Json events = wait_for_state_set_events(page, 2);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0]["payload"]["censorConfig"]["fontPaths"]["Noto"], noto.string()) << "added first";
      EXPECT_FALSE(events[1]["payload"]["censorConfig"]["fontPaths"].contains("Noto")) << "then removed";
      EXPECT_FALSE(fs::exists(noto));
      EXPECT_FALSE(home.stored().censor_config.font_paths.contains("Noto"));
      EXPECT_EQ(home.state_file(), home.stored());

      std::vector<std::string> lines;
      for (const auto& line : server.log.api_messages()) {
        if (line.starts_with("Received message") || line.starts_with("Error handling")) lines.push_back(line);
      }
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "Received message from API client");
      EXPECT_THAT(lines[1],
                  ::testing::StartsWith("Error handling message: " +
                                        expected_report("RMP decode at path error",
                                                        "[0]: invalid value: integer `4`, expected variant index 0 "
                                                        "<= i < 4")));
      EXPECT_EQ(lines[2], "Received message from API client");
      EXPECT_EQ(lines[3], "Received message from API client");

      client.send(api::testing::websocket_frame(0x8, std::string("\x03\xE8", 2)));
      const auto answer = api::testing::read_websocket_frame(client);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->opcode, 0x8) << "the first frame from the server answers the close";
      client.close();
    }
  });
}

}  // namespace
}  // namespace tessaly::app
