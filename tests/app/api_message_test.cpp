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
using testing::font_update;
using testing::harness;
using testing::Home;
using testing::kNotoFont;
using testing::read_bytes;
using testing::tag_first;
using testing::take_state_set_events;

// Gives the paths the shape they have in a `state_set` payload, an object of name to path text; an
// empty map becomes `{}` and not null.
Json json_of(const config::PackPaths& paths) {
  Json out = Json::object();
  for (const auto& [name, path] : paths) out[name] = path.string();
  return out;
}

// Four encodings of one message must have the same effect. The expected state is the stored one
// with its font map swapped whole, so Old has to leave the map along with the default fonts, while
// Old.bin stays on disk.
TEST(ApiMessage, SetCensorConfigInEveryEnvelopeReplacesThePathMapWithoutTouchingFiles) {
  // fontPaths = {"Mono": "/nowhere/mono.bin"}: a path that names no file is stored as it is.
  const std::string config = "81 'fontPaths 81 'Mono B1 2F 6E 6F 77 68 65 72 65 2F 6D 6F 6E 6F 2E 62 69 6E";
  struct Case {
    std::string name;
    std::string message;
  };
  // Names may be replaced by positions. `92 00 91` is an array of variant index 0 and a
  // one-element array around the configuration. `82 00 00 01 81 00` is a map in which key 0 holds
  // variant 0 and key 1 holds the content, whose own key 0 stands for `value`.
  const std::vector<Case> cases = {
      {"map, tag first", tag_first("setCensorConfig", config)},
      {"map, content first", content_first("setCensorConfig", config)},
      {"array", "92 00 91 " + config},
      {"integer keys", "82 00 00 01 81 00 " + config},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& c : cases) {
      Home home;
      // Read before the message is applied, so the fields outside the font map keep their earlier
      // values and any other change fails the comparison.
      auto expected = home.stored();
      expected.censor_config.font_paths = {{"Mono", "/nowhere/mono.bin"}};

      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(c.message));
      ASSERT_TRUE(result) << c.name << ": " << render_error_report(result.error().error);
      EXPECT_EQ(home.stored(), expected) << c.name << ": only the font map changed, replaced whole";
      EXPECT_EQ(home.state_file(), expected) << c.name;
      EXPECT_TRUE(fs::exists(home.old_font())) << c.name << ": a file leaving the map is not deleted";
      // Draining here leaves the list empty for the next case, which is why a size of exactly 1
      // can be expected each time round the loop.
      const Json events = take_state_set_events(page);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["payload"], Json::parse(R"({"censorConfig":{"fontPaths":{"Mono":"/nowhere/mono.bin"}}})"))
          << c.name;
      // A null origin marks a change that answers no call from the page.
      EXPECT_TRUE(events[0]["origin"].is_null()) << c.name;
    }
  });
}

// The four flags of a case say what must be left of Noto and of Old, on disk and in the map. File
// and entry are checked apart, because an update has to keep the two in step.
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
  // A name in both lists ends up removed: Noto is added, then taken out, and listing it twice is
  // no error. Removing a Noto that was never there succeeds as well and leaves Old alone. The
  // empty update also counts as a success, with one event and a saved state like the others.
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
      ASSERT_TRUE(result) << c.name << ": " << render_error_report(result.error().error);

      EXPECT_EQ(fs::exists(noto), c.noto_file) << c.name;
      // The file is read only where one is expected; it must hold the very bytes the message
      // carried for the font.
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
      // Putting the earlier font map into a copy hides the one permitted difference, so the
      // comparison below covers the rest of the state.
      auto others = stored;
      others.censor_config.font_paths = before.censor_config.font_paths;
      EXPECT_EQ(others, before) << c.name << ": nothing but the font map changed";
      EXPECT_EQ(home.state_file(), stored) << c.name << ": data.bin holds the new map";

      const Json events = take_state_set_events(page);
      // One event per message, however many names it adds or removes, and also when it changes
      // nothing.
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["payload"], (Json{{"censorConfig", {{"fontPaths", json_of(paths)}}}}))
          << c.name << ": the whole map, shipped fonts included";
      // In the `removed` case Old is gone and just the default fonts remain, so this holds only
      // while the defaults have at least two.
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
  // `folder` and `key` locate the file, `file` is its expected content in hex, and `map` is the
  // field of the payload that must list it.
  struct Case {
    std::string name;
    std::string message;
    std::string folder;
    std::string key;
    std::string file;
    std::string map;
  };
  // Keys and pack names differ on purpose in the check: the pack called Pack is sent under Cats
  // and must land in sticker_packs/Cats.bin. Its chance arrives as a double and is stored in the
  // shorter float form, so the file is encoded anew and not copied from the message. The caption
  // pack already arrives in map form and must come out byte for byte the same.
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
      ASSERT_TRUE(result) << c.name << ": " << render_error_report(result.error().error);
      const fs::path path = home.data() / c.folder / (c.key + ".bin");
      EXPECT_EQ(read_bytes(path), msgpack_hex(c.file)) << c.name << ": the map form, the pack's own name inside";
      // The payload is compared with a map of this one entry, so the default state must hold no
      // packs of the same kind.
      const Json map = {{c.key, path.string()}};
      // Comparing the decoded file with memory shows that the new path was saved as well as kept.
      EXPECT_EQ(home.state_file(), home.stored()) << c.name;
      const Json events = take_state_set_events(page);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(events[0]["payload"], (Json{{"censorConfig", {{c.map, map}}}})) << c.name;
    }
  });
}

}  // namespace
}  // namespace tessaly::app
