// A local API message that fails, applied to a real application state: nothing changes and the report says
// why (see api_message_test.cpp).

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
using testing::expected_report;
using testing::font_update;
using testing::harness;
using testing::Home;
using testing::kNotoFont;
using testing::tag_first;
using testing::take_state_set_events;

// The report the receive loop logs after "Error handling message: ", without the backtrace's addresses.
std::string report_without_backtrace(const Error& error) {
  // The cut falls on the newline that opens the backtrace line. The newline ending the last cause
  // therefore stays, and the text can equal `expected_report`, which ends in one. A report without
  // a backtrace comes back whole.
  std::string report = render_error_report(error);
  if (const auto at = report.find("\nWith backtrace:"); at != std::string::npos) report.resize(at);
  return report;
}

// Each case has its own `Home`, while one page serves them all. After the error itself, the test
// looks wherever a change could show: the state in memory, data.bin, the font files and the page's
// events. A failed `ASSERT_FALSE` leaves the lambda, so the cases after it don't run.
TEST(ApiMessage, AFailedMessageChangesNothingAndSaysWhy) {
  const std::string add_noto = font_update(fmt::format("81 'Noto {}", kNotoFont), "90");
  using Failure = api::ApiMessageFailure::Kind;
  // An empty `cause` means the text below the kind is not compared word for word: the report then
  // only has to contain the path of the fonts folder.
  struct Case {
    std::string name;
    std::string message;
    Failure failure;
    std::string kind;
    std::string cause;
    // Puts something in the way before the message.
    std::function<void(const Home&)> prepare = [](const Home&) {};
    // Whether Old.bin must still exist afterwards; false only where `prepare` itself deletes it.
    bool old_file = true;
  };
  const std::string decode = "RMP decode at path error";
  // The hex is MessagePack, with a quote mark before plain text. `92 04 91 80` is an array of two,
  // index 4 and its content; four variants allow indexes 0 to 3, so it is refused. In the case of
  // the name leaving the folder, `removed` lists Old before `../x`, yet Old.bin has to survive:
  // one bad name must stop the whole update, including the valid removal ahead of it.
  const std::vector<Case> cases = {
      {"empty", "", Failure::Refused, decode, "IO error while reading marker: failed to fill whole buffer"},
      {"empty map", "80", Failure::Refused, decode, "missing field `tag`"},
      {"a text alone", "'setCensorConfig", Failure::Refused, decode,
       "invalid type: string \"setCensorConfig\", expected adjacently tagged enum IncomingMessage"},
      {"tag in the wrong case", tag_first("SetCensorConfig", "80"), Failure::Refused, decode,
       "tag: unknown variant `SetCensorConfig`, expected one of `setCensorConfig`, `updateCensorStickerPacks`, "
       "`updateCensorCaptionPacks`, `updateCensorFonts`"},
      {"variant index 4", "92 04 91 80", Failure::Refused, decode,
       "[0]: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"array of one", "91 00", Failure::Refused, decode,
       "invalid length 1, expected adjacently tagged enum IncomingMessage"},
      {"nil content", "82 'tag 03 'content C0", Failure::Refused, decode,
       "content: invalid type: unit value, expected struct UpdateCensorFontsIncomingMessage"},
      {"content without its tag", "81 'content 91 80", Failure::Refused, decode, "missing field `tag`"},
      {"a name leaving the folder", tag_first("updateCensorFonts", font_update("80", "92 'Old A4 2E 2E 2F 78")),
       Failure::Refused, "Custom error",
       "refusing the pack update: invalid name \"../x\" in `removed`: it contains \"/\""},
      {"the folder is a file", tag_first("updateCensorFonts", add_noto), Failure::NotSaved, "IO error", "",
       [](const Home& home) {
         // Old.bin goes with the folder, hence the `false` below. A plain file then takes the
         // folder's path, so Noto.bin cannot be created under it. The temporary stream closes at
         // the end of its statement, before the message is handled.
         fs::remove_all(home.fonts());
         std::ofstream(home.fonts()) << "in the way";
       },
       false},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& c : cases) {
      Home home;
      c.prepare(home);
      // Taken after `prepare`, so the comparison covers the message alone.
      const auto before = home.stored();
      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(c.message));
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, c.failure) << c.name;
      const Error& error = result.error().error;
      if (c.cause.empty()) {
        EXPECT_EQ(error.display_text(), c.kind) << c.name;
        EXPECT_THAT(render_error_report(error), ::testing::HasSubstr(home.fonts().string())) << c.name;
      } else {
        EXPECT_EQ(report_without_backtrace(error), expected_report(c.kind, c.cause)) << c.name;
      }
      EXPECT_EQ(home.stored(), before) << c.name;
      EXPECT_FALSE(fs::exists(home.data() / "data.bin")) << c.name << ": nothing saved";
      EXPECT_FALSE(fs::exists(home.fonts() / "Noto.bin")) << c.name;
      // With a plain file at `fonts()`, a path below it counts as not found, so this gives false
      // instead of throwing.
      EXPECT_EQ(fs::exists(home.old_font()), c.old_file) << c.name;
      // Reading the events also empties the page's list, so a stray one is charged to the case
      // that caused it.
      EXPECT_EQ(take_state_set_events(page), Json::array()) << c.name;
    }
  });
}

// The state file cannot be replaced (a folder stands in its place): the message's change is not kept in
// memory either, so that no later save writes what its client was told was not saved.
TEST(ApiMessage, AChangeWhoseStateFileIsNotSavedIsNotKept) {
  using Failure = api::ApiMessageFailure::Kind;
  const std::string add_noto = font_update(fmt::format("81 'Noto {}", kNotoFont), "90");
  // The configuration has no font file to write and meets the obstacle at the state file, while
  // the font update also carries a file. Both must end as `NotSaved`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a censor configuration", tag_first("setCensorConfig", "81 'fontPaths 81 'Mine 'elsewhere")},
      {"a font", tag_first("updateCensorFonts", add_noto)},
  };
  shell::testing::run_app(harness(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    for (const auto& [name, message] : cases) {
      Home home;
      fs::create_directories(home.data() / "data.bin");
      const auto before = home.stored();
      const auto result = handle_api_message(app, *home.shared, *home.services, msgpack_hex(message));
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind, Failure::NotSaved) << name;
      EXPECT_EQ(result.error().error.display_text(), "IO error") << name;
      // `before` is a copy made under the lock, so an entry left behind in the record, such as
      // Mine or Noto, would show as a difference here.
      EXPECT_EQ(home.stored(), before) << name;
      EXPECT_TRUE(fs::is_directory(home.data() / "data.bin")) << name;
      EXPECT_EQ(take_state_set_events(page), Json::array()) << name;
    }
  });
}

}  // namespace
}  // namespace tessaly::app
