/*
 * Checks the parts of the shell that need no running window: turning addresses of the page's
 * scheme into embedded files, wrapping GLib errors, recognizing the program's own origin, encoding
 * values for script, and the message box's file output. The address tests pass an asset table to
 * resolve_asset and look at the file or error that comes back. The tests share only that constant
 * table, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "../support/read_file.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/dialogs.hpp"
#include "shell/scheme.hpp"

namespace tessaly::shell {
namespace {

// Returns a view without copying, so the text must outlive it; the string literals used here last
// for the whole program.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Paths are stored without a leading slash, which the address of a file does have.
const web_assets::Asset kAssets[] = {
    {"assets/app.js", bytes("js"), "text/javascript"},
    {"display_selector", bytes("a file named like a route"), "text/plain"},
    {"index.html", bytes("<html>"), "text/html"},
};

TEST(SchemeTest, RequestsResolveToTheTableOrIndex) {
  struct Case {
    const char* name;
    const char* uri;
    const char* path;  // null: an error
  };
  // Query and fragment are cut off and escapes decoded before the lookup, so `assets%2Fapp.js`
  // finds `assets/app.js`. An unmatched path falls back to index.html, while a wrong scheme, host,
  // port or user part is an error.
  const Case cases[] = {
      {"root", "tessaly://localhost/", "index.html"},
      {"no slash", "tessaly://localhost", "index.html"},
      {"a file", "tessaly://localhost/assets/app.js", "assets/app.js"},
      {"query ignored", "tessaly://localhost/assets/app.js?v=3#top", "assets/app.js"},
      {"escaped path", "tessaly://localhost/assets%2Fapp.js", "assets/app.js"},
      {"unknown route", "tessaly://localhost/elevation_prompt", "index.html"},
      {"unknown file", "tessaly://localhost/assets/missing.js", "index.html"},
      {"dot segments", "tessaly://localhost/assets/../index.html", "index.html"},
      {"other host", "tessaly://example.com/index.html", nullptr},
      {"host with port", "tessaly://localhost:8080/", nullptr},
      {"user info", "tessaly://user@localhost/", nullptr},
      {"other scheme", "https://localhost/", nullptr},
      {"not a URI", "tessaly://local host/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto asset = resolve_asset(c.uri, kAssets);
    // A null path marks a case that must fail; the assertion on has_value comes first because the
    // error may be read only when there is one.
    if (c.path == nullptr) {
      ASSERT_FALSE(asset.has_value());
      EXPECT_EQ(asset.error().kind(), Error::Kind::Framework);
    } else {
      ASSERT_TRUE(asset.has_value()) << asset.error().display_text();
      EXPECT_EQ((*asset)->path, c.path);
    }
  }
}

// A listed file resolves without index.html in the table; only the fallback for an unlisted one
// needs it.
TEST(SchemeTest, NoIndexIsAnError) {
  const web_assets::Asset only[] = {{"a.js", bytes("js"), "text/javascript"}};
  EXPECT_TRUE(resolve_asset("tessaly://localhost/a.js", only).has_value());
  EXPECT_FALSE(resolve_asset("tessaly://localhost/b.js", only).has_value());
}

// A GLib failure keeps GLib's text as its own link of the cause chain, and the owning pointer takes the
// error the call wrote.
TEST(GlibOwnedTest, ErrorOutParameterIsOwnedAndBecomesTheCause) {
  detail::GErrorPtr error;
  // Port 99999 exceeds 65535, so GLib refuses the address and fills the error through the out
  // parameter.
  const detail::GUriPtr parsed(g_uri_parse("tessaly://localhost:99999/", G_URI_FLAGS_NONE, detail::out(error)));
  ASSERT_EQ(parsed, nullptr);
  ASSERT_NE(error, nullptr);
  // Copied because the later successful call empties the pointer that owns this text.
  const std::string glib_text = error->message;
  const Error e = detail::glib_error("Invalid asset URI", *error);
  EXPECT_EQ(e.kind(), Error::Kind::Framework);
  EXPECT_EQ(error_chain_text(e), "Framework error: Invalid asset URI: " + glib_text);
  // The chain has three links: the framework kind, the given text, and GLib's own message. Each is
  // checked before the next is followed.
  ASSERT_NE(e.source(), nullptr);
  ASSERT_NE(e.source()->source(), nullptr);
  EXPECT_EQ(e.source()->source()->display_text(), glib_text);

  // The same failure through resolve_asset adds the address in backticks and keeps GLib's text as
  // the last part.
  const auto asset = resolve_asset("tessaly://localhost:99999/", kAssets);
  ASSERT_FALSE(asset.has_value());
  EXPECT_EQ(error_chain_text(asset.error()),
            "Framework error: Invalid asset URI `tessaly://localhost:99999/`: " + glib_text);

  // A call that succeeds leaves the pointer empty.
  const detail::GUriPtr good(g_uri_parse("tessaly://localhost/", G_URI_FLAGS_NONE, detail::out(error)));
  EXPECT_NE(good, nullptr);
  // The pointer still held the earlier failure, and GLib writes an error only on failure, so
  // passing it again must have cleared it.
  EXPECT_EQ(error, nullptr);
}

TEST(BridgeTest, OwnOriginIsParsedNotPrefixed) {
  EXPECT_TRUE(detail::is_own_origin("tessaly://localhost/"));
  EXPECT_TRUE(detail::is_own_origin("tessaly://localhost/display_selector?x=1"));
  EXPECT_FALSE(detail::is_own_origin("tessaly://localhost.evil.example/"));
  // Everything before the `@` is user information, so the host here is evil.example although the
  // text starts like the own origin.
  EXPECT_FALSE(detail::is_own_origin("tessaly://localhost@evil.example/"));
  EXPECT_FALSE(detail::is_own_origin("tessaly://localhost:1/"));
  EXPECT_FALSE(detail::is_own_origin("http://localhost/"));
  EXPECT_FALSE(detail::is_own_origin("about:blank"));
  // A missing address counts as foreign and must not crash.
  EXPECT_FALSE(detail::is_own_origin(nullptr));
}

TEST(BridgeTest, ScriptValuesAreJsonWithInvalidUtf8Replaced) {
  // The literal is split because a hex escape takes in all hex digits that follow: `\xA8` directly
  // before `d` would be read as one longer number.
  const std::string text =
      "a\"b\\c\xE2\x80\xA8"
      "d\xE2\x80\xA9"
      "e\xFF"
      "f</script>";
  // U+2028 and U+2029 come out as escapes, since older script engines take them for line ends
  // inside a string. The closing script tag stays as it is.
  const std::string script = detail::json_for_script(text);
  EXPECT_EQ(script,
            "\"a\\\"b\\\\c\\u2028d\\u2029e\xEF\xBF\xBD"
            "f</script>\"");
  // The text reads back as the same value, the invalid byte as U+FFFD.
  EXPECT_EQ(nlohmann::json::parse(script).get<std::string>(),
            "a\"b\\c\xE2\x80\xA8"
            "d\xE2\x80\xA9"
            "e\xEF\xBF\xBD"
            "f</script>");
}

TEST(MessageBoxTest, TestSeamAppendsTitleAndText) {
  // The process id keeps runs going on at the same time from writing to one file.
  const auto file = std::filesystem::temp_directory_path() / fmt::format("shell_box_{}.txt", ::getpid());
  // Boxes are appended, so a leftover file with the same name would spoil the comparison.
  std::filesystem::remove(file);
  ::setenv("TESSALY_TEST_MESSAGE_BOX_FILE", file.c_str(), 1);
  message_box("Tessaly - Error Report", "first\nline two");
  message_box("Other", "second");
  ::unsetenv("TESSALY_TEST_MESSAGE_BOX_FILE");
  // Each box adds its title, its text and an empty line, so the second follows the first without
  // replacing it.
  EXPECT_EQ(tessaly::testing::read_text(file), "Tessaly - Error Report\nfirst\nline two\n\nOther\nsecond\n\n");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tessaly::shell
