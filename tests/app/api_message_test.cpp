// The local API's messages applied to a real application state: the files they leave in a temporary XDG
// home, the state file read back, and the `state_set` events a real page receives. One test goes end to
// end through the real server and a WebSocket client of our own.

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

// The 72-byte font file of Noto Sans (data 00 01 02, weight 400, width 5, slant 0).
constexpr std::string_view kNotoFont =
    "82 A4 64 61 74 61 C4 03 00 01 02 A7 64 65 74 61 69 6C 73 82 AA 66 61 6D 69 6C 79 4E 61 6D 65 A9 4E 6F 74 6F "
    "20 53 61 6E 73 A5 73 74 79 6C 65 83 A6 77 65 69 67 68 74 CD 01 90 A5 77 69 64 74 68 05 A5 73 6C 61 6E 74 00";

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The report the receive loop logs after "Error handling message: ", without the backtrace's addresses.
std::string report_without_backtrace(const Error& error) {
  std::string report = render_error_report(error);
  if (const auto at = report.find("\nWith backtrace:"); at != std::string::npos) report.resize(at);
  return report;
}

// What the report reads for an error of kind `kind` (its top line) whose cause is `cause`.
std::string expected_report(std::string_view kind, std::string_view cause) {
  return fmt::format("{}\n\nWith cause chain:\n   0: {}\n   1: {}\n", kind, kind, cause);
}

Json json_of(const config::PackPaths& paths) {
  Json out = Json::object();
  for (const auto& [name, path] : paths) out[name] = path.string();
  return out;
}

// One application state with its data folder in a fresh XDG home; the state starts as the defaults
// with one font "Old" whose file exists.
struct Home {
  testing::TempDir dir;
  std::shared_ptr<LockedAppRecord> shared;
  std::shared_ptr<const AppServices> services = std::make_shared<const AppServices>(testing::test_services());

  Home() {
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    auto defaults = state::default_persistent_state();
    if (!defaults) ADD_FAILURE() << render_error_report(defaults.error());
    AppRecord record;
    record.persistent_state = state::persistent_state_from_defaults(std::move(*defaults));
    fs::create_directories(fonts());
    std::ofstream(old_font()) << "old font";
    record.persistent_state.censor_config.font_paths["Old"] = old_font();
    shared = std::make_shared<LockedAppRecord>(std::move(record));
  }
  fs::path data() const { return dir.path() / "Tessaly"; }
  fs::path fonts() const { return data() / "fonts"; }
  fs::path old_font() const { return fonts() / "Old.bin"; }
  config::PersistentState stored() { return shared->lock()->persistent_state; }
  config::PersistentState state_file() const {
    const auto bytes = read_bytes(data() / "data.bin");
    auto decoded = state::decode_persistent_state(bytes);
    if (!decoded) ADD_FAILURE() << "data.bin does not decode";
    return decoded ? *decoded : config::PersistentState{};
  }
};

shell::testing::HarnessOptions harness() {
  shell::testing::HarnessOptions options;
  options.assets = shell::testing::test_page_assets();
  options.router = [](const shell::AppHandle&, shell::Invocation invocation) {
    invocation.resolver.reject("no commands here");
  };
  return options;
}

// The page's `state_set` events so far, and a fresh start for the next case.
Json take_state_set_events(const shell::testing::Page& page) {
  auto events = page.run(
      "const seen = window.events.filter(e => e.name === 'state_set'); window.events.length = 0; return seen;");
  return events ? *events : Json("<script failed>");
}

// Waits until the page has had `count` `state_set` events and gives them.
Json wait_for_state_set_events(const shell::testing::Page& page, std::size_t count) {
  auto events = page.run(fmt::format(
      "return await new Promise(resolve => {{ const check = () => {{ const seen = window.events.filter(e => e.name "
      "=== 'state_set'); if (seen.length < {}) return false; resolve(seen); return true; }}; if (!check()) "
      "window.addEventListener('tessaly-event', check); }});",
      count));
  return events ? *events : Json("<script failed>");
}

std::string tag_first(std::string_view tag, std::string_view value) {
  return fmt::format("82 '{} '{} '{} 81 'value {}", "tag", tag, "content", value);
}
std::string content_first(std::string_view tag, std::string_view value) {
  return fmt::format("82 '{} 81 'value {} '{} '{}", "content", value, "tag", tag);
}
std::string font_update(std::string_view added, std::string_view removed) {
  return fmt::format("82 'added {} 'removed {}", added, removed);
}

TEST(ApiMessage, SetCensorConfigInEveryEnvelopeReplacesThePathMapWithoutTouchingFiles) {
  // fontPaths = {"Mono": "/nowhere/mono.bin"}: a path that names no file is stored as it is.
  const std::string config = "81 'fontPaths 81 'Mono B1 2F 6E 6F 77 68 65 72 65 2F 6D 6F 6E 6F 2E 62 69 6E";
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"map, tag first", tag_first("setCensorConfig", config)},
      {"map, content first", content_first("setCensorConfig", config)},
      {"array", "92 00 91 " + config},
      {"integer keys", "82 00 00 01 81 00 " + config},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& c : cases) {
      Home home;
      auto expected = home.stored();
      expected.censor_config.font_paths = {{"Mono", "/nowhere/mono.bin"}};

      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(c.message));
      ASSERT_TRUE(result) << c.name << ": " << render_error_report(result.error());
      EXPECT_EQ(home.stored(), expected) << c.name << ": only the font map changed, replaced whole";
      EXPECT_EQ(home.state_file(), expected) << c.name;
      EXPECT_TRUE(fs::exists(home.old_font())) << c.name << ": a file leaving the map is not deleted";
      const Json events = take_state_set_events(page);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["payload"], Json::parse(R"({"censorConfig":{"fontPaths":{"Mono":"/nowhere/mono.bin"}}})"))
          << c.name;
      EXPECT_TRUE(events[0]["origin"].is_null()) << c.name;
    }
  });
}

TEST(ApiMessage, FontsAreWrittenDeletedAndTheirWholeMapPublished) {
  struct Case {
    std::string name;
    std::string message;
    bool noto_file;
    bool noto_entry;
    bool old_file;
    bool old_entry;
  };
  const std::string add_noto = font_update(fmt::format("81 'Noto {}", kNotoFont), "90");
  const std::vector<Case> cases = {
      {"added, tag first", tag_first("updateCensorFonts", add_noto), true, true, true, true},
      {"added, content first", content_first("updateCensorFonts", add_noto), true, true, true, true},
      {"removed", tag_first("updateCensorFonts", font_update("80", "91 'Old")), false, false, false, false},
      {"removed without a file", tag_first("updateCensorFonts", font_update("80", "91 'Noto")), false, false, true,
       true},
      {"added and removed at once",
       content_first("updateCensorFonts", font_update(fmt::format("81 'Noto {}", kNotoFont), "92 'Noto 'Noto")), false,
       false, true, true},
      {"nothing added or removed", tag_first("updateCensorFonts", font_update("80", "90")), false, false, true, true},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& c : cases) {
      Home home;
      const fs::path noto = home.fonts() / "Noto.bin";
      const auto before = home.stored();

      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(c.message));
      ASSERT_TRUE(result) << c.name << ": " << render_error_report(result.error());

      EXPECT_EQ(fs::exists(noto), c.noto_file) << c.name;
      if (c.noto_file) {
        EXPECT_EQ(read_bytes(noto), msgpack_hex(kNotoFont)) << c.name << ": the file, byte for byte";
      }
      EXPECT_EQ(fs::exists(home.old_font()), c.old_file) << c.name;

      const auto stored = home.stored();
      const auto& paths = stored.censor_config.font_paths;
      EXPECT_EQ(paths.contains("Noto"), c.noto_entry) << c.name;
      if (c.noto_entry) {
        EXPECT_EQ(paths.at("Noto"), noto) << c.name << ": the joined path, not resolved";
      }
      EXPECT_EQ(paths.contains("Old"), c.old_entry) << c.name;
      auto others = stored;
      others.censor_config.font_paths = before.censor_config.font_paths;
      EXPECT_EQ(others, before) << c.name << ": nothing but the font map changed";
      EXPECT_EQ(home.state_file(), stored) << c.name << ": data.bin holds the new map";

      const Json events = take_state_set_events(page);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["payload"], (Json{{"censorConfig", {{"fontPaths", json_of(paths)}}}}))
          << c.name << ": the whole map, shipped fonts included";
      EXPECT_GT(events[0]["payload"]["censorConfig"]["fontPaths"].size(), 1u) << c.name;
      EXPECT_TRUE(events[0]["origin"].is_null()) << c.name;
    }
  });
}

// Packs are stored under their key in `added`, whatever their own name, in the map form of the file.
TEST(ApiMessage, PacksAreStoredInMapFormUnderTheirKey) {
  // The 95-byte sticker pack "Pack" and the 103-byte caption pack "Demo".
  const std::string sticker_file =
      "82 A8 73 74 69 63 6B 65 72 73 91 88 A4 6E 61 6D 65 A1 61 A3 69 6D 67 C4 04 00 00 00 00 A5 77 69 64 "
      "74 68 01 A6 68 65 69 67 68 74 01 A5 73 63 61 6C 65 CA 3F 80 00 00 A6 63 68 61 6E 63 65 CA 3F 80 00 "
      "00 A6 67 72 6F 75 70 73 90 A7 63 6C 61 73 73 65 73 91 04 A4 6E 61 6D 65 A4 50 61 63 6B";
  const std::string caption_file =
      "83 A4 6E 61 6D 65 A4 44 65 6D 6F A4 74 61 67 73 81 A1 74 82 A4 6E 61 6D 65 A3 54 61 67 A5 63 6F 6C 6F 72 "
      "A7 23 46 46 30 30 30 30 A7 65 6E 74 72 69 65 73 81 A5 48 65 6C 6C 6F 84 A5 76 61 6C 75 65 A5 48 65 6C 6C "
      "6F A9 6F 6E 43 6F 6E 74 65 6E 74 91 04 A6 63 68 61 6E 63 65 CA 3F 00 00 00 A4 74 61 67 73 91 A1 74";
  struct Case {
    std::string name;
    std::string message;
    std::string folder;
    std::string key;
    std::string file;
    std::string map;
  };
  const std::vector<Case> cases = {
      // The message, the update and the pack as arrays: [1, [[{"Cats": pack}, []]]], the pack
      // [[sticker], "Pack"] and the sticker [a, 4 zero bytes, 1, 1, 1.0, 1.0 as a double, [], [4]].
      {"sticker pack, all arrays",
       "92 01 91 92 81 'Cats 92 91 98 'a C4 04 00 00 00 00 01 01 CA 3F 80 00 00 CB 3F F0 00 00 00 00 00 00 90 91 04 "
       "'Pack 90",
       "sticker_packs", "Cats", sticker_file, "stickerPackPaths"},
      {"caption pack, content first",
       content_first("updateCensorCaptionPacks", "82 'added 81 'Greetings " + caption_file + " 'removed 90"),
       "caption_packs", "Greetings", caption_file, "captionPackPaths"},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& c : cases) {
      Home home;
      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(c.message));
      ASSERT_TRUE(result) << c.name << ": " << render_error_report(result.error());
      const fs::path path = home.data() / c.folder / (c.key + ".bin");
      EXPECT_EQ(read_bytes(path), msgpack_hex(c.file)) << c.name << ": the map form, the pack's own name inside";
      const Json map = {{c.key, path.string()}};
      EXPECT_EQ(home.state_file(), home.stored()) << c.name;
      const Json events = take_state_set_events(page);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["payload"], (Json{{"censorConfig", {{c.map, map}}}})) << c.name;
    }
  });
}

TEST(ApiMessage, AFailedMessageChangesNothingAndSaysWhy) {
  const std::string add_noto = font_update(fmt::format("81 'Noto {}", kNotoFont), "90");
  struct Case {
    std::string name;
    std::string message;
    std::string kind;
    std::string cause;
    // Puts something in the way before the message.
    std::function<void(const Home&)> prepare = [](const Home&) {};
    bool old_file = true;
  };
  const std::string decode = "RMP decode at path error";
  const std::vector<Case> cases = {
      {"empty", "", decode, "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", "80", decode, "missing field `tag`"},
      {"a text alone", "'setCensorConfig", decode,
       "invalid type: string \"setCensorConfig\", expected adjacently tagged enum IncomingMessage"},
      {"tag in the wrong case", tag_first("SetCensorConfig", "80"), decode,
       "tag: unknown variant `SetCensorConfig`, expected one of `setCensorConfig`, `updateCensorStickerPacks`, "
       "`updateCensorCaptionPacks`, `updateCensorFonts`"},
      {"variant index 4", "92 04 91 80", decode, "[0]: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"array of one", "91 00", decode, "invalid length 1, expected adjacently tagged enum IncomingMessage"},
      {"nil content", "82 'tag 03 'content C0", decode,
       "content: invalid type: unit value, expected struct UpdateCensorFontsIncomingMessage"},
      {"content without its tag", "81 'content 91 80", decode, "missing field `tag`"},
      {"a name leaving the folder", tag_first("updateCensorFonts", font_update("80", "92 'Old A4 2E 2E 2F 78")),
       "Custom error", "refusing the pack update: invalid name \"../x\" in `removed`: it contains \"/\""},
      {"the folder is a file", tag_first("updateCensorFonts", add_noto), "IO error", "",
       [](const Home& home) {
         fs::remove_all(home.fonts());
         std::ofstream(home.fonts()) << "in the way";
       },
       false},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& c : cases) {
      Home home;
      c.prepare(home);
      const auto before = home.stored();
      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(c.message));
      ASSERT_FALSE(result) << c.name;
      if (c.cause.empty()) {
        EXPECT_EQ(result.error().display_text(), c.kind) << c.name;
        EXPECT_THAT(render_error_report(result.error()), ::testing::HasSubstr(home.fonts().string())) << c.name;
      } else {
        EXPECT_EQ(report_without_backtrace(result.error()), expected_report(c.kind, c.cause)) << c.name;
      }
      EXPECT_EQ(home.stored(), before) << c.name;
      EXPECT_FALSE(fs::exists(home.data() / "data.bin")) << c.name << ": nothing saved";
      EXPECT_FALSE(fs::exists(home.fonts() / "Noto.bin")) << c.name;
      EXPECT_EQ(fs::exists(home.old_font()), c.old_file) << c.name;
      EXPECT_EQ(take_state_set_events(page), Json::array()) << c.name;
    }
  });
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
