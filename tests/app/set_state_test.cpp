// The page's `set_state` through the real bridge: the save, the instance's message, the event with the
// caller's origin, and nothing published after a failed save.
// Files go to a temporary XDG home of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "command_fixture.hpp"
#include "log_channel.hpp"
#include "shell_harness.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Fixture = testing::CommandFixture;
using testing::call;
using ::testing::ElementsAre;
using testing::events_named;
using testing::read_state_file;
using ::testing::StartsWith;

// One application serves both updates in turn, and each update is followed through its outlets:
// the state file, the stored state, the message to the instance and the page's event. The first
// update touches settings the instance needs, the second does not.
TEST(SetState, SavesSendsToTheInstanceAndEmitsWithTheCallersOrigin) {
  testing::run_commands(true, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture& f) {
    const Json update = {{"debugConfig",
                          {{"logoOverlay", false},
                           {"exitKeybindOverlay", true},
                           {"performanceOverlay", true},
                           {"performanceLogging", false},
                           {"resourceUsageOverlay", false},
                           {"scanSectionsOverlay", true}}},
                         {"mainWindowCoords", {{"x", 5}}},
                         {"scanConfig", {{"objectFiltering", {{"IouThreshold", 0.25}}}}}};
    // Read before the call, because the update names IouThreshold alone; the comparison further
    // down then shows that its sibling in the same record kept its value.
    const float score_before = f.shared->lock()->persistent_state.scan_config.object_filtering.score_threshold;
    EXPECT_EQ(call(page, "set_state", {{"value", update}}), (Json{{"ok", true}, {"value", nullptr}}));

    const auto stored = f.stored();
    EXPECT_EQ(read_state_file(f.home.data() / "data.bin"), stored) << "data.bin holds the merged state";
    EXPECT_TRUE(stored.debug_config.performance_overlay);
    EXPECT_EQ(stored.main_window_coords.x, 5);
    // Coordinates are replaced as a whole record, unlike scanConfig, which merges field by field:
    // sending x = 5 clears width instead of leaving the earlier one.
    EXPECT_FALSE(stored.main_window_coords.width) << "absent coordinates become absent";
    EXPECT_FLOAT_EQ(stored.scan_config.object_filtering.iou_threshold, 0.25f);
    EXPECT_EQ(stored.scan_config.object_filtering.score_threshold, score_before) << "partial record merged";

    // Taken before the second update, so that the later check for no message concerns that update
    // alone.
    auto sent = f.sent();
    ASSERT_TRUE(sent);
    auto* configuration = std::get_if<display_process::message::SetConfiguration>(&*sent);
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(configuration->state.debug_config);
    EXPECT_TRUE(configuration->state.main_window_coords);

    const Json events = events_named(page, "state_set");
    ASSERT_EQ(events.size(), 1u);
    // The event repeats what the update held, not the merged state: scanConfig carries just
    // IouThreshold. The coordinates are the exception in form, since {"x":5} comes out with y,
    // width and height as explicit nulls.
    EXPECT_EQ(
        events[0]["payload"],
        Json::parse(R"({"scanConfig":{"objectFiltering":{"IouThreshold":0.25}},"debugConfig":{"logoOverlay":false,)"
                    R"("exitKeybindOverlay":true,"performanceOverlay":true,"performanceLogging":false,)"
                    R"("resourceUsageOverlay":false,"scanSectionsOverlay":true},)"
                    R"("mainWindowCoords":{"x":5,"y":null,"width":null,"height":null}})"));
    EXPECT_EQ(events[0]["origin"]["window"], "main");
    EXPECT_TRUE(events[0]["origin"]["id"].is_number_integer());

    // Only the window coordinates: saved and emitted, not sent to the instance.
    EXPECT_EQ(call(page, "set_state", {{"value", {{"mainWindowCoords", {{"y", 1}}}}}})["ok"], true);
    EXPECT_FALSE(f.sent()) << "coordinates are not the instance's business";
    // The count is cumulative: one event from the first update and one from this one.
    EXPECT_EQ(events_named(page, "state_set").size(), 2u);
    EXPECT_EQ(read_state_file(f.home.data() / "data.bin").main_window_coords.y, 1);
  });
}

// The change reaches the stored state before the save is tried, while the message and the event
// wait for the save to succeed. A failed save therefore leaves the new version in memory with
// nobody told.
TEST(SetState, NothingIsPublishedAfterAFailedSave) {
  testing::run_commands(true, [&](const shell::AppHandle&, shell::testing::Page& page, Fixture& f) {
    // A file where the data folder should be: the save cannot create it.
    std::ofstream(f.home.data()) << "in the way";
    testing::LogChannel log;
    // The page gets the same reply as after a successful save; the failure shows in the log.
    EXPECT_EQ(call(page, "set_state", {{"value", {{"version", "2"}}}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_THAT(log.until("IO error", true), ElementsAre("Received command to set state", StartsWith("IO error")));
    EXPECT_EQ(f.shared->lock()->persistent_state.version, "2") << "the stored state keeps the change";
    EXPECT_FALSE(f.sent());
    EXPECT_EQ(events_named(page, "state_set"), Json::array());
  });
}

}  // namespace
}  // namespace tessaly::app
