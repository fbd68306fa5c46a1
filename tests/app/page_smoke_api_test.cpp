// Runs of the real program whose settings a local API client changes while its page runs (see
// page_smoke_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../api/socket_client.hpp"
#include "../packs/msgpack_hex.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "oversized_splatter.hpp"
#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

// Sends `change` as one setCensorConfig message over a WebSocket of its own.
void send_censor_config(const config::PartialCensorConfig& change) {
  codec::msgpack::Writer message(codec::msgpack::RecordForm::Map);
  ASSERT_TRUE(message.write_map_len(2));
  ASSERT_TRUE(message.write_str("tag"));
  ASSERT_TRUE(message.write_str("setCensorConfig"));
  ASSERT_TRUE(message.write_str("content"));
  ASSERT_TRUE(message.write_map_len(1));
  ASSERT_TRUE(message.write_str("value"));
  ASSERT_TRUE(codec::msgpack::write_value(message, change));
  api::testing::RawClient client(kApiPort);
  api::testing::open_websocket(client);
  const auto& bytes = message.bytes();
  client.send(api::testing::websocket_frame(0x2, std::string(bytes.begin(), bytes.end())));
  client.close();
}

// The local API sets a layer while the page loads, then adds 20 fonts (and removes 5) in quick succession
// while the page runs, and then the page takes a user edit: the page sends nothing before the edit (not the
// layer it loaded, whose kind's settings it filled in) and never sends back a change it was told of, so none
// of the API's changes is undone.
TEST_F(PageSmoke, ApiChangesAreNeverUndoneByThePage) {
  save_state();
  if (HasFatalFailure()) return;
  auto seeded = saved_state();
  ASSERT_TRUE(seeded);
  std::set<std::string> expected;
  for (const auto& [name, path] : seeded->censor_config.font_paths) expected.insert(name);
  for (int i = 0; i < 5; ++i)
    seeded->censor_config.font_paths[fmt::format("Gone{}", i)] = data_dir() / "fonts" / fmt::format("Gone{}.bin", i);
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *seeded));
  for (int i = 0; i < 20; ++i) expected.insert(fmt::format("Api{}", i));
  const auto fonts_of = [](const config::PersistentState& s) {
    std::set<std::string> names;
    for (const auto& [name, path] : s.censor_config.font_paths) names.insert(name);
    return names;
  };

  std::optional<Process> program;
  start_holding_api_port({}, program);
  if (HasFatalFailure()) return;
  // The API's layer, sent once the page has asked for the state it loads.
  ASSERT_TRUE(poll_until([&] {
    return read_text(tracing_log()).find("Received command to get state") != std::string::npos;
  })) << read_text(tracing_log());
  config::CensorSelection api_layer = seeded->censor_config.censor_selections.at(0);
  api_layer.id = 7;
  api_layer.name = "Api";
  api_layer.censor_kind = config::CensorKind::Pixel;
  config::PartialCensorConfig layer_change;
  layer_change.censor_selections = std::vector{api_layer};
  send_censor_config(layer_change);
  if (HasFatalFailure()) return;
  const auto api_layer_only = [](const config::PersistentState& s) {
    const auto& layers = s.censor_config.censor_selections;
    return layers.size() == 1 && layers[0].name == "Api" && layers[0].censor_kind == config::CensorKind::Pixel;
  };
  ASSERT_TRUE(wait_for_state("the API's layer", api_layer_only));
  ASSERT_TRUE(censor_page_box());
  // The page shows the API's layer.
  ASSERT_TRUE(wait_for("the API's layer name", [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_ENTRY && n.name == "Name of layer 1" && n.text == "Api";
  }));

  constexpr std::string_view kPageSetState = "Received command to set state";
  const std::size_t page_sends_before = count_of(read_text(tracing_log()), kPageSetState);
  {
    api::testing::RawClient client(kApiPort);
    api::testing::open_websocket(client);
    for (int i = 0; i < 20; ++i) {
      const std::string removed = i < 5 ? fmt::format("91 'Gone{}", i) : "90";
      const auto bytes = tessaly::testing::msgpack_hex(fmt::format(
          "82 'tag 'updateCensorFonts 'content 81 'value 82 'added 81 'Api{} {} 'removed {}", i, kApiFont, removed));
      client.send(api::testing::websocket_frame(0x2, std::string(bytes.begin(), bytes.end())));
    }
    // Right after the series: every addition and removal is in data.bin.
    std::set<std::string> last;
    const auto all_in = poll_until([&]() -> std::optional<config::PersistentState> {
      auto s = saved_state();
      if (!s) return std::nullopt;
      last = fonts_of(*s);
      if (last != expected) return std::nullopt;
      return s;
    });
    ASSERT_TRUE(all_in) << "data.bin never held the API's fonts; last: " << ::testing::PrintToString(last);
    EXPECT_TRUE(api_layer_only(*all_in)) << summary(*all_in);
    client.close();
  }

  // A user edit after the series: by the time it reaches data.bin the page has taken the API's changes,
  // and no read of data.bin on the way lacks one of them.
  std::vector<std::set<std::string>> losses;
  const auto edited = click_until<config::PersistentState>(
      "Box", node_named(ATSPI_ROLE_TOGGLE_BUTTON, "Box"),
      [&](std::string& seen) -> std::optional<config::PersistentState> {
        auto s = saved_state();
        if (!s) return std::nullopt;
        seen = summary(*s);
        if (fonts_of(*s) != expected) losses.push_back(fonts_of(*s));
        if (s->censor_config.censor_selections.size() == 1 &&
            s->censor_config.censor_selections[0].censor_kind == config::CensorKind::Box)
          return s;
        return std::nullopt;
      });
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->censor_config.censor_selections[0].name, "Api") << "the edit was not made on the API's layer";
  EXPECT_EQ(fonts_of(*edited), expected);
  EXPECT_THAT(losses, ::testing::IsEmpty());
  // Only the user's edit was sent by the page: it never sent back what the API published.
  // The log file is written behind the program's work: its line of the edit's call may come after data.bin.
  const auto page_sends = poll_until([&]() -> std::optional<std::size_t> {
    const std::size_t n = count_of(read_text(tracing_log()), kPageSetState) - page_sends_before;
    if (n == 0) return std::nullopt;
    return n;
  });
  ASSERT_TRUE(page_sends) << "the edit's call is not in the log";
  EXPECT_LE(*page_sends, 2u) << "the page sent back what the API published";

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program->wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  // After the page and the program have ended, the file still holds every change, and the whole log shows
  // no call of the page before the last of the API's messages: the user's edit came after it.
  auto final_state = saved_state();
  ASSERT_TRUE(final_state);
  EXPECT_EQ(fonts_of(*final_state), expected);
  EXPECT_EQ(final_state->censor_config.censor_selections[0].name, "Api");
  const std::string log = read_text(tracing_log());
  const auto last_api_message = log.rfind("Received message from API client");
  ASSERT_NE(last_api_message, std::string::npos);
  EXPECT_EQ(count_of(log.substr(0, last_api_message), kPageSetState), 0u)
      << "the page sent state it did not change while it loaded";
}

// A splatter whose blots outgrow what can be drawn (every value within the editor's ranges), sent over the
// local API while an instance censors: the painter keeps to its bounds and says so once, and the instance
// runs on, censoring.
TEST_F(PageSmoke, ASplatterBeyondWhatCanBeDrawnSetOverTheApiLeavesTheInstanceRunning) {
  save_state();
  if (HasFatalFailure()) return;
  // Performance lines, one every two seconds of frames, show the loop going on.
  auto logging = saved_state();
  ASSERT_TRUE(logging);
  logging->debug_config.performance_logging = true;
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *logging));
  const xcb_window_t target = map_target();
  // The log once the target is drawn again, so that frames keep coming.
  const auto redrawn = [&] {
    draw_target(target);
    return read_text(tracing_log());
  };
  std::optional<Process> program;
  start_holding_api_port({"--background", "--window", fmt::format("0x{:08X}", target)}, program);
  if (HasFatalFailure()) return;
  const auto censoring = poll_until([&] { return redrawn().find("tracked_output_count=1") != std::string::npos; });
  ASSERT_TRUE(censoring) << "the instance never found the square:\n" << read_text(tracing_log());

  auto defaults = state::default_persistent_state_for(TESSALY_EXE);
  ASSERT_TRUE(defaults);
  config::PartialCensorConfig change;
  change.censor_selections = std::vector<config::CensorSelection>{tessaly::testing::oversized_splatter(
      defaults->censor_config.censor_selections.at(0), defaults->censor_config.default_splatter_censor_config)};
  send_censor_config(change);
  if (HasFatalFailure()) return;

  constexpr std::string_view kBoundNamed = "A splatter wants more than";
  const auto named = poll_until([&] { return redrawn().find(kBoundNamed) != std::string::npos; });
  ASSERT_TRUE(named) << "the bound was never named:\n" << read_text(tracing_log());
  // The loop goes on: performance lines of frames painted after the warning follow it.
  const auto going_on = poll_until([&] {
    const std::string log = redrawn();
    const auto at = log.find(kBoundNamed);
    return at != std::string::npos && log.find("Perf detail", at) != std::string::npos &&
           log.find("Perf detail", log.find("Perf detail", at) + 1) != std::string::npos;
  });
  EXPECT_TRUE(going_on) << "frames stopped after the splatter:\n" << read_text(tracing_log());
  EXPECT_EQ(count_of(read_text(tracing_log()), kBoundNamed), 1u) << "named once for the configuration";
  const std::string log = read_text(tracing_log());
  EXPECT_EQ(log.find("Error handling message"), std::string::npos);
  EXPECT_EQ(log.find("ERROR display_process_task"), std::string::npos) << "the instance failed:\n" << log;

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program->wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
}

}  // namespace
}  // namespace tessaly::app::testing
