/*
 * Checks how partial configuration updates are merged, how the members present in them are
 * reported, and what a failed send returns. An update can be merged straight into a full state, or
 * first into another pending update; in both, an absent member leaves the target as it was. Some
 * groups are merged member by member and others are replaced whole, and the cases pin down which
 * is which. The last test drops the receiving end of a channel and expects the unsent message
 * back.
 */
#include "display_process/messages.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessaly::display_process {
namespace {

using config::PartialPersistentState;
using config::PersistentState;

// Gives the cases something to lose: two selections, two models, two key codes and a full window
// rectangle. A merge that replaces a group drops these, while one that goes member by member keeps
// the neighbours of what it sets.
PersistentState base_state() {
  PersistentState s;
  s.scan_config.sectioning.columns = 2;
  s.scan_config.sectioning.rows = 3;
  s.scan_config.sectioning.overlap = 0.25f;
  s.scan_config.available_ml_models[1] = config::MlModel{};
  s.scan_config.available_ml_models[2] = config::MlModel{};
  s.keybinds_config.exit.key.code = 0x01;
  s.keybinds_config.screenshot.key.code = 0x58;
  s.main_window_coords = {10, 20, 800u, 600u};
  s.censor_config.censor_selections.resize(2);
  s.censor_config.font_paths["a"] = "/a.bin";
  s.version = "1.0.0";
  return s;
}

TEST(MergePartialPersistentState, EachPresentMemberAndNothingElse) {
  struct Case {
    const char* name;
    PartialPersistentState update;
    std::function<void(PersistentState&)> expect;  // what the update should change on the base state
  };
  const Case cases[] = {
      {"empty update", {}, [](PersistentState&) {}},
      {"empty selection list",
       [] {
         PartialPersistentState u;
         // The inner emplace makes the list present but empty, which clears the two base
         // selections; an absent list would leave them alone.
         u.censor_config.emplace().censor_selections.emplace();
         return u;
       }(),
       [](PersistentState& s) { s.censor_config.censor_selections.clear(); }},
      {"sectioning columns only",
       [] {
         PartialPersistentState u;
         // Sectioning is merged member by member, so the base's 3 rows and 0.25 overlap must
         // survive.
         u.scan_config.emplace().sectioning.emplace().columns = 5;
         return u;
       }(),
       [](PersistentState& s) { s.scan_config.sectioning.columns = 5; }},
      {"one model replaces the table",
       [] {
         PartialPersistentState u;
         // The table is not merged by key: models 1 and 2 go and only 7 is left.
         u.scan_config.emplace().available_ml_models.emplace()[7] = config::MlModel{};
         return u;
       }(),
       [](PersistentState& s) {
         s.scan_config.available_ml_models = {{7, config::MlModel{}}};
       }},
      {"keybinds replace all three",
       [] {
         PartialPersistentState u;
         // Only the exit key is set here, yet the base's screenshot code 0x58 goes back to its
         // default, because the group is copied whole.
         u.keybinds_config.emplace().exit.key.code = 0x1C;
         return u;
       }(),
       [](PersistentState& s) {
         s.keybinds_config = {};
         s.keybinds_config.exit.key.code = 0x1C;
       }},
      {"window coordinates x and y only",
       [] {
         PartialPersistentState u;
         // The absent width and height are copied as absent, so the base's 800 by 600 is lost, not
         // kept.
         u.main_window_coords = config::PartialWindowCoords{1, 2, std::nullopt, std::nullopt};
         return u;
       }(),
       [](PersistentState& s) {
         s.main_window_coords = {1, 2, std::nullopt, std::nullopt};
       }},
      {"version and debug",
       [] {
         PartialPersistentState u;
         u.version = "2.0.0";
         u.debug_config.emplace().performance_logging = true;
         return u;
       }(),
       [](PersistentState& s) {
         s.version = "2.0.0";
         s.debug_config = {};
         s.debug_config.performance_logging = true;
       }},
  };
  for (const auto& c : cases) {
    PersistentState merged = base_state();
    merge_partial_persistent_state(c.update, merged);
    PersistentState expected = base_state();
    c.expect(expected);
    EXPECT_EQ(merged, expected) << c.name;
    // The same update on an equal state gives an equal state.
    PersistentState again = base_state();
    merge_partial_persistent_state(c.update, again);
    EXPECT_EQ(again, merged) << c.name;
  }
}

TEST(MergePendingConfiguration, NewerWinsMemberByMember) {
  PartialPersistentState pending;
  pending.scan_config.emplace().sectioning.emplace().rows = 4;
  pending.scan_config->mode = config::ScanMode::Async;
  pending.censor_config.emplace().font_paths.emplace()["a"] = "/a";
  pending.debug_config.emplace().logo_overlay = true;

  PartialPersistentState newer;
  newer.scan_config.emplace().sectioning.emplace().columns = 6;
  newer.scan_config->object_filtering.emplace().score_threshold = 0.5f;
  newer.censor_config.emplace().sticker_pack_paths.emplace();
  newer.debug_config.emplace().performance_overlay = true;
  newer.version = "x";
  // The first argument is changed in place. Groups that both updates hold are entered, so rows
  // from the older one and columns from the newer one end up side by side.
  merge_pending_configuration(pending, newer);

  ASSERT_TRUE(pending.scan_config && pending.scan_config->sectioning);
  EXPECT_EQ(pending.scan_config->sectioning->rows, 4u) << "rows then columns: both kept";
  EXPECT_EQ(pending.scan_config->sectioning->columns, 6u);
  EXPECT_EQ(pending.scan_config->mode, config::ScanMode::Async);
  EXPECT_EQ(pending.scan_config->object_filtering->score_threshold, 0.5f);
  EXPECT_TRUE(pending.censor_config->font_paths.has_value());
  EXPECT_TRUE(pending.censor_config->sticker_pack_paths.has_value());
  // The older update had set this to true; the newer debug group does not mention it and still
  // turns it off.
  EXPECT_FALSE(pending.debug_config->logo_overlay) << "debug settings replace whole";
  EXPECT_TRUE(pending.debug_config->performance_overlay);
  EXPECT_EQ(pending.version, "x");

  // Applied to the state, the merged pending update equals the two updates applied in turn.
  PersistentState one_by_one = base_state();
  PartialPersistentState first;
  first.scan_config.emplace().sectioning.emplace().rows = 4;
  merge_partial_persistent_state(first, one_by_one);
  // The newer update has sectioning but no rows, so the 4 written by the first merge stays.
  merge_partial_persistent_state(newer, one_by_one);
  EXPECT_EQ(one_by_one.scan_config.sectioning.rows, 4u);
  EXPECT_EQ(one_by_one.scan_config.sectioning.columns, 6u);
}

// Presence is what counts, not content: the three lists below are emplaced empty and still set
// their bits. Bit 0 is the selection list.
TEST(PresentMembers, CensorMembersByPositionAndScanKeys) {
  config::PartialCensorConfig censor;
  EXPECT_TRUE(present_censor_members(censor).none());
  censor.censor_selections.emplace();
  censor.sticker_pack_paths.emplace();
  censor.font_paths.emplace();
  const auto members = present_censor_members(censor);
  EXPECT_EQ(members.count(), 3u);
  EXPECT_TRUE(members.test(0));
  EXPECT_TRUE(members.test(kStickerPackPathsMember));
  EXPECT_TRUE(members.test(kFontPathsMember));
  EXPECT_FALSE(members.test(kCaptionPackPathsMember));

  config::PartialScanConfig scan;
  // Filtering and tracking each have an iou_threshold, and each must report a key of its own.
  scan.object_filtering.emplace().iou_threshold = 0.1f;
  scan.object_tracking.emplace().iou_threshold = 0.2f;
  const auto keys = present_scan_members(scan);
  EXPECT_TRUE(keys.contains(inference::scan_config_change::kIouThreshold));
  EXPECT_TRUE(keys.contains(inference::scan_config_change::kTrackingIouThreshold));
  EXPECT_FALSE(keys.contains(inference::scan_config_change::kMode));
}

TEST(DisplayProcessMessages, SendAfterTheLoopIsGoneHandsTheMessageBack) {
  auto [tx, rx] = core::unbounded_channel<DisplayProcessMessage>();
  ASSERT_TRUE(send_display_process_message(tx, message::TakeScreenshot{}));
  { auto gone = std::move(rx); }
  auto failed = send_display_process_message(tx, message::SetTextScaleFactor{1.5});
  // The error is the message itself, so a caller can still read its contents after the failed
  // send.
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<message::SetTextScaleFactor>(failed.error()).factor, 1.5);
}

}  // namespace
}  // namespace tessaly::display_process
