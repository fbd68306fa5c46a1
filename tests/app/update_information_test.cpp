// The update information request against a loopback HTTP server that answers one request with a canned
// response and records what it received.

#include "app/update_information.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/http_transfer.hpp"
#include "core/log.hpp"
#include "held_server.hpp"
#include "state/default_state.hpp"

namespace tessaly::app {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using testing::HeldServer;
using ::testing::StartsWith;

// Builds a whole raw response. The status goes in as given, so it carries both code and reason
// ("404 Not Found"), and Content-Length is the body's size in bytes: 2 for "[]", 0 for the empty
// body.
std::string http(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
}

TEST(UpdateInformation, TheExactRequest) {
  HeldServer server(http("200 OK", "[]"));
  // The server's base address alone is passed: the path checked below is added by the request
  // function.
  auto answer = request_available_updates_info(server.url(""));
  ASSERT_TRUE(answer) << render_error_report(answer.error());
  EXPECT_EQ(*answer, Json::array());
  const std::string& request = server.request();
  const std::string version(state::app_version());
  EXPECT_THAT(request, StartsWith("POST /site/wp-json/tessaly/available_updates_info HTTP/1.1\r\n"));
  // The line breaks on both sides pin the match to a whole header line, so a longer value or a
  // name that merely ends in this one does not pass.
  EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: tessaly/" + version + "\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
  // The blank line ends the headers, so this holds the body to the one form field with nothing
  // after it.
  EXPECT_TRUE(request.ends_with("\r\n\r\nversion=" + version)) << request;
}

TEST(UpdateInformation, AnswersAndFailures) {
  const std::string feature = R"({"title":{"en":"T"},"desc":{"en":"D","de":"E"},"is_main_feature":true})";
  // One canned response and its outcome. `report` is read just for the failing cases, so the
  // successful ones leave it empty.
  struct Case {
    std::string name;
    std::string response;
    std::optional<Json> answer;  // none: the call fails
    std::string report;          // the failure's report begins with it
  };
  // A repeated member of an update or a feature fails the call, while a repeated language inside
  // `title` keeps the last text, "b" over "a". The `version` nested in the unknown `extra` does
  // not count as a second one. Spaces around the array are accepted, other text after it is not.
  // Objects compare without regard to member order, so "de" before "en" makes no difference.
  const std::vector<Case> cases = {
      {"members renamed, unknown ones skipped",
       http("200 OK", R"( [{"extra":{"version":1},"version":"1.5.0","localized_features":[)" + feature + "]}] "),
       Json::parse(
           R"([{"version":"1.5.0","localizedFeatures":[{"title":{"en":"T"},"desc":{"de":"E","en":"D"},"isMainFeature":true}]}])"),
       ""},
      {"a language given twice keeps the later",
       http(
           "200 OK",
           R"([{"version":"1","localized_features":[{"title":{"en":"a","en":"b"},"desc":{},"is_main_feature":false}]}])"),
       Json::parse(R"([{"version":"1","localizedFeatures":[{"title":{"en":"b"},"desc":{},"isMainFeature":false}]}])"),
       ""},
      {"version twice", http("200 OK", R"([{"version":"1","version":"2","localized_features":[]}])"), std::nullopt,
       "HTTP client error"},
      {"feature member twice",
       http("200 OK",
            R"([{"version":"1","localized_features":[{"title":{},"title":{},"desc":{},"is_main_feature":true}]}])"),
       std::nullopt, "HTTP client error"},
      {"feature without is_main_feature",
       http("200 OK", R"([{"version":"1","localized_features":[{"title":{},"desc":{}}]}])"), std::nullopt,
       "HTTP client error"},
      {"update without features", http("200 OK", R"([{"version":"1"}])"), std::nullopt, "HTTP client error"},
      {"empty body", http("200 OK", ""), std::nullopt, "HTTP client error"},
      {"text after the array", http("200 OK", "[] x"), std::nullopt, "HTTP client error"},
      {"not found", http("404 Not Found", "[]"), std::nullopt,
       "Non-success status code request response: 404 Not Found"},
  };
  for (const auto& c : cases) {
    // A new server for each case, since one answers a single request.
    HeldServer server(c.response);
    auto answer = request_available_updates_info(server.url(""));
    if (c.answer) {
      ASSERT_TRUE(answer) << c.name << ": " << render_error_report(answer.error());
      EXPECT_EQ(*answer, *c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_THAT(render_error_report(answer.error()), StartsWith(c.report)) << c.name;
      // A bad body or a 404 still means that the server was reached, which must stay distinct from
      // having no connection.
      EXPECT_FALSE(is_network_failure(answer.error())) << c.name << ": a server's answer";
    }
  }
}

TEST(UpdateInformation, NoConnectionIsANetworkFailure) {
  // Port 1 on the loopback: nothing listens.
  auto answer = request_available_updates_info("http://127.0.0.1:1");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(is_network_failure(answer.error())) << render_error_report(answer.error());
}

TEST(UpdateInformation, TheReadersMessages) {
  // The reader is called directly to pin its exact words; the requests above check just the start
  // of the report for the same kinds of faulty body.
  EXPECT_EQ(read_available_updates_info(R"([{"version":"1","version":"2","localized_features":[]}])").error(),
            "duplicate field `version`");
  EXPECT_EQ(read_available_updates_info(R"([{"version":"1","localized_features":[{"title":{},"desc":{}}]}])").error(),
            "missing field `is_main_feature`");
}

// The option and the variable turn the check off for a run; nothing turns on a check the build left out. A
// value of the variable that is not understood turns it off, with one warning.
TEST(UpdateInformation, TheRunsCheckFromTheOptionAndTheVariable) {
  struct Case {
    bool built, option;
    // Unset and set to empty are different cases: the first leaves the check on, the second turns
    // it off with a warning.
    std::optional<std::string_view> variable;
    bool enabled;
    std::string off_because;
    std::size_t warnings = 0;
  };
  const std::string built_off = "in this build: updates come from the package manager";
  // The build's setting wins over the rest, then the option, then the variable: "1" rescues
  // neither a run with the option nor a build without the check. The reason quotes the variable as
  // it was written, so "Off" keeps its capital.
  const std::vector<Case> cases = {
      {true, false, std::nullopt, true, ""},
      {true, true, std::nullopt, false, "by --no-update-check"},
      {true, true, "1", false, "by --no-update-check"},
      {true, false, "0", false, "by TESSALY_UPDATE_CHECK=0"},
      {true, false, "Off", false, "by TESSALY_UPDATE_CHECK=Off"},
      {true, false, "false", false, "by TESSALY_UPDATE_CHECK=false"},
      {true, false, "yes", true, ""},
      {true, false, "TRUE", true, ""},
      {true, false, "", false, "by TESSALY_UPDATE_CHECK=", 1},
      {true, false, "disabled", false, "by TESSALY_UPDATE_CHECK=disabled", 1},
      {false, false, "1", false, built_off},
      {false, false, std::nullopt, false, built_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("built {}, option {}, variable {}", c.built, c.option, c.variable.value_or("unset")));
    const UpdateCheck built{
        .server = "http://127.0.0.1:1", .enabled = c.built, .off_because = c.built ? "" : built_off};
    // Made anew for each row and before the call, so the count below covers that row's warnings
    // alone.
    core::log::ScopedCapture capture(core::log::Level::Warn);
    const UpdateCheck check = runtime_update_check(built, c.option, c.variable);
    EXPECT_EQ(check.enabled, c.enabled);
    EXPECT_EQ(check.off_because, c.off_because);
    // The address passes through unchanged even when the check is off.
    EXPECT_EQ(check.server, "http://127.0.0.1:1");
    EXPECT_EQ(capture.messages().size(), c.warnings);
  }
}

}  // namespace
}  // namespace tessaly::app
