// Config derives: one slot per concrete kind, and the weighted caption groups of the enabled packs.

#include "censoring/config_derives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

using config::CensorKind;

// Checks how caption settings and loaded packs become the derives that are looked up by selection
// position and censor kind. Small builders make packs and caption settings, bar_derive runs them
// through selection_captions and new_selection_config_derives, and view turns the resulting groups
// into sorted values that can be compared. The slot tests cover which kind fills which slot; the
// group tests cover how tags split a pack into weighted groups and how an entry's chance is shared
// among them. The rest cover packs with a common tag, shared layouts and the measured text
// heights.
struct Entry {
  std::string text;
  float chance = 1;
  std::vector<std::string> tags = {};
};

// Entries are keyed by their text and emplace keeps the first, so two entries with the same text
// in one pack would collapse into one. The text is copied for both key and value, so only the tags
// can be moved out of the entry.
config::CaptionPack pack(std::string name, std::vector<std::string> tags, std::vector<Entry> entries) {
  config::CaptionPack p;
  p.name = std::move(name);
  for (std::string& t : tags) p.tags.emplace(t, config::CaptionTag{t, {}});
  for (Entry& e : entries) {
    p.entries.emplace(e.text, config::CaptionEntry{e.text, {4}, e.chance, std::move(e.tags)});
  }
  return p;
}

config::CensorCaptionConfig caption(std::unordered_set<std::string> packs) {
  config::CensorCaptionConfig c;
  c.enabled_caption_pack_names = std::move(packs);
  c.font_family_name = "Noto Sans";
  c.line_height = 1.2f;
  return c;
}

// A group as (weight, sorted (text, chance) pairs), so that unordered map orders compare equal.
using GroupView = std::pair<float, std::vector<std::pair<std::string, float>>>;

// Sorts the captions inside each group first and the groups afterwards, by weight and then by
// captions. Expected groups must be written in that order: at equal weight an empty group comes
// before one holding "x".
std::vector<GroupView> view(const CaptionDerive& derive) {
  std::vector<GroupView> out;
  for (const CaptionGroup& g : derive.caption_groups) {
    GroupView v{g.weight, {}};
    for (const PreparedCaption& c : g.captions) v.second.emplace_back(c.text, c.chance);
    std::ranges::sort(v.second);
    out.push_back(std::move(v));
  }
  std::ranges::sort(out);
  return out;
}

class ConfigDerivesTest : public ::testing::Test {
 protected:
  CaptionDerive bar_derive(const config::CensorCaptionConfig& c, const std::vector<config::CaptionPack>& packs) {
    config::CensorSelection s;
    s.bar_censor_config.emplace().caption = c;
    const ConfigDerives d = new_selection_config_derives(selection_captions(s), fonts_, packs);
    EXPECT_TRUE(d.slots[2].has_value());
    // A missing slot has already failed the expectation above; the empty fallback lets the test go
    // on without reading an empty optional.
    return d.slots[2].value_or(CaptionDerive{});
  }

  const canvas::FontRegistry& fonts_ = test::test_fonts();
};

TEST_F(ConfigDerivesTest, KeysArePositionsAndOnlyKindsWithACaptionFillSlots) {
  std::vector<config::CensorSelection> selections(2);
  // A caption that enables no pack still fills the slot: having a caption decides this, not having
  // any text to show.
  selections[0].bar_censor_config.emplace().caption = caption({});
  selections[1].bar_censor_config.emplace();  // no caption
  selections[1].glitch_censor_config.emplace();
  const auto map = new_config_derives(fonts_, selections, {});
  ASSERT_TRUE(map.has_value());
  ASSERT_EQ(map->size(), 2u);
  const ConfigDerives& first = map->at("0");
  for (std::size_t slot = 0; slot < kConfigDeriveSlots; ++slot) {
    EXPECT_EQ(first.slots[slot].has_value(), slot == 2) << slot;
    EXPECT_FALSE(map->at("1").slots[slot].has_value()) << slot;
  }
  EXPECT_NE(first.find(CensorKind::Bar), nullptr);
  EXPECT_EQ(first.find(CensorKind::Random), nullptr);

  // No selections is valid input and gives an empty map rather than an error.
  const auto empty = new_config_derives(fonts_, {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ConfigDerivesTest, EachKindFillsItsOwnSlotInNumberOrder) {
  using Setter = void (*)(config::CensorSelection&, const config::CensorCaptionConfig&);
  const struct {
    const char* name;
    CensorKind kind;
    std::size_t slot;
    Setter set;
  } cases[] = {
      {"pixel", CensorKind::Pixel, 0, [](auto& s, auto& c) { s.pixel_censor_config.emplace().caption = c; }},
      {"blur", CensorKind::Blur, 1, [](auto& s, auto& c) { s.blur_censor_config.emplace().caption = c; }},
      {"bar", CensorKind::Bar, 2, [](auto& s, auto& c) { s.bar_censor_config.emplace().caption = c; }},
      {"triangle", CensorKind::Triangle, 3, [](auto& s, auto& c) { s.triangle_censor_config.emplace().caption = c; }},
      {"box", CensorKind::Box, 4, [](auto& s, auto& c) { s.box_censor_config.emplace().caption = c; }},
      {"sticker", CensorKind::Sticker, 6, [](auto& s, auto& c) { s.sticker_censor_config.emplace().caption = c; }},
      {"sobel", CensorKind::Sobel, 7, [](auto& s, auto& c) { s.sobel_censor_config.emplace().caption = c; }},
      {"splatter", CensorKind::Splatter, 8, [](auto& s, auto& c) { s.splatter_censor_config.emplace().caption = c; }},
      {"noise", CensorKind::Noise, 9, [](auto& s, auto& c) { s.noise_censor_config.emplace().caption = c; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::CensorSelection s;
    c.set(s, caption({}));
    s.glitch_censor_config.emplace();  // glitch has no caption: its slot stays empty
    // The selected kind differs from the captioned one, which shows that slots are filled from the
    // captions present and not from censor_kind.
    s.censor_kind = CensorKind::Glitch;
    const ConfigDerives d = new_selection_config_derives(selection_captions(s), fonts_, {});
    EXPECT_EQ(config_derive_slot(c.kind), c.slot);
    for (std::size_t slot = 0; slot < kConfigDeriveSlots; ++slot) EXPECT_EQ(d.slots[slot].has_value(), slot == c.slot);
    // Compares addresses, so find must return a pointer into the slots and not to a copy; such a
    // pointer is good only while the derives live.
    EXPECT_EQ(d.find(c.kind), &*d.slots[c.slot]);
    EXPECT_EQ(d.find(CensorKind::Glitch), nullptr);
  }
}

// A tag's weight is its number of entries over the sum of those numbers in its pack, and an
// entry's chance is divided by the number of declared tags it has. With x in t1, y in t1 and t2,
// and z untagged, the counts are 2 and 1, so the weights are 2/3 and 1/3. The chance 1 of y
// becomes 0.5 in each group, and the 3 of z is split over both tags as 1.5. Untagged entries don't
// add to the counts.
TEST_F(ConfigDerivesTest, GroupsAndWeights) {
  const struct {
    const char* name;
    std::vector<config::CaptionPack> packs;
    std::unordered_set<std::string> enabled;
    std::vector<GroupView> groups;
  } cases[] = {
      {"unknown pack name", {pack("a", {}, {{"x"}})}, {"missing"}, {}},
      {"pack names compare case-sensitively", {pack("a", {}, {{"x"}})}, {"A"}, {}},
      {"untagged pack is one group of weight 1 with the entries' chances",
       {pack("a", {}, {{"x", 2.0f}, {"y", 1.0f}})},
       {"a"},
       {{1.0f, {{"x", 2.0f}, {"y", 1.0f}}}}},
      {"tags weigh by their entries; untagged entries join every tag",
       {pack("a", {"t1", "t2"}, {{"x", 1.0f, {"t1"}}, {"y", 1.0f, {"t1", "t2"}}, {"z", 3.0f, {}}})},
       {"a"},
       {{1.0f / 3, {{"y", 0.5f}, {"z", 1.5f}}}, {2.0f / 3, {{"x", 1.0f}, {"y", 0.5f}, {"z", 1.5f}}}}},
      {"a declared tag no entry names is an empty group of weight 1/total",
       {pack("a", {"t1", "t2"}, {{"x", 1.0f, {"t1"}}})},
       {"a"},
       {{1.0f, {}}, {1.0f, {{"x", 1.0f}}}}},
      {"no tagged entry at all: every tag weighs 1",
       {pack("a", {"t1", "t2"}, {{"x", 2.0f, {}}})},
       {"a"},
       {{1.0f, {{"x", 1.0f}}}, {1.0f, {{"x", 1.0f}}}}},
      {"an undeclared tag is ignored, neither counted nor grouped",
       {pack("a", {"t1", "t2"}, {{"x", 2.0f, {"t1", "bogus"}}, {"y", 1.0f, {"t2"}}})},
       {"a"},
       {{0.5f, {{"x", 2.0f}}}, {0.5f, {{"y", 1.0f}}}}},
      {"an entry with only undeclared tags is filed as untagged",
       {pack("a", {"t1", "t2"}, {{"x", 2.0f, {"bogus"}}, {"y", 1.0f, {"t1"}}})},
       {"a"},
       {{1.0f, {{"x", 1.0f}}}, {1.0f, {{"x", 1.0f}, {"y", 1.0f}}}}},
      {"an untagged pack and a tagged pack each add their groups",
       {pack("a", {}, {{"x", 1.0f}}), pack("b", {"t"}, {{"y", 1.0f, {"t"}}})},
       {"a", "b"},
       {{1.0f, {{"x", 1.0f}}}, {1.0f, {{"y", 1.0f}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptionDerive d = bar_derive(caption(c.enabled), c.packs);
    const std::vector<GroupView> got = view(d);
    // Stops the test on a mismatch, because the loop indexes both lists by the same position.
    ASSERT_EQ(got.size(), c.groups.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Weights such as 1/3 are rounded, so they get a tolerance; the chances in these cases are
      // exact in binary and are compared exactly.
      EXPECT_NEAR(got[i].first, c.groups[i].first, 1e-6) << i;
      EXPECT_EQ(got[i].second, c.groups[i].second) << i;
    }
    // Holds for the cases without groups too, since the heights come from the font and not from
    // the captions.
    EXPECT_GT(d.cap_height, 0);
    EXPECT_GT(d.text_height, d.cap_height) << "\"g\" reaches below the baseline";
  }
}

TEST_F(ConfigDerivesTest, ATagSharedByTwoPacksCollectsBothPacksEntries) {
  const std::vector<config::CaptionPack> packs{pack("a", {"t"}, {{"x", 1.0f, {"t"}}}),
                                               pack("b", {"t"}, {{"y", 1.0f, {"t"}}})};
  std::vector<GroupView> got = view(bar_derive(caption({"a", "b"}), packs));
  ASSERT_EQ(got.size(), 2u);
  // Sorting by caption count puts the one-entry group first whichever pack was taken first, so the
  // checks below can use fixed positions.
  std::ranges::sort(got, {}, [](const GroupView& g) { return g.second.size(); });
  // Which pack comes first follows the set's order; the later one's group holds both entries.
  using Captions = std::vector<std::pair<std::string, float>>;
  EXPECT_TRUE((got[0].second == Captions{{"x", 1.0f}} || got[0].second == Captions{{"y", 1.0f}}));
  EXPECT_EQ(got[1].second, (Captions{{"x", 1.0f}, {"y", 1.0f}}));
}

// The entry has two tags and so appears in two groups. Comparing the layout pointers, not their
// contents, shows that the second copy reuses the layouts instead of preparing them again.
TEST_F(ConfigDerivesTest, CopiesOfATaggedEntryShareItsLayouts) {
  const std::vector<config::CaptionPack> packs{pack("a", {"t1", "t2"}, {{"two words", 1.0f, {"t1", "t2"}}})};
  const CaptionDerive d = bar_derive(caption({"a"}), packs);
  ASSERT_EQ(d.caption_groups.size(), 2u);
  ASSERT_EQ(d.caption_groups[0].captions.size(), 1u);
  ASSERT_EQ(d.caption_groups[1].captions.size(), 1u);
  const PreparedCaption& a = d.caption_groups[0].captions[0];
  const PreparedCaption& b = d.caption_groups[1].captions[0];
  ASSERT_EQ(a.layouts.size(), 2u);
  EXPECT_EQ(a.layouts[0].get(), b.layouts[0].get());
  EXPECT_EQ(a.layouts[1].get(), b.layouts[1].get());
  EXPECT_EQ(a.content_kinds, (std::vector<std::int32_t>{4}));
}

// The expected heights are measured directly with the fallback typeface at size 227: "N" alone
// gives cap_height, and "Ng" adds the descender for text_height. Both are filled although no pack
// is enabled.
TEST_F(ConfigDerivesTest, AnUnknownFamilyMeasuresTheFallbackTypeface) {
  config::CensorCaptionConfig unknown = caption({});
  unknown.font_family_name = "No Such Family";
  const CaptionDerive d = bar_derive(unknown, {});
  const canvas::Font fallback(fonts_.fallback_typeface(), 227.0f);
  const canvas::Rect n = fallback.measure_text("N").bounds;
  const canvas::Rect ng = fallback.measure_text("Ng").bounds;
  EXPECT_FLOAT_EQ(d.cap_height, n.bottom - n.top);
  EXPECT_FLOAT_EQ(d.text_height, ng.bottom - ng.top);
  EXPECT_TRUE(d.caption_groups.empty());
}

}  // namespace
}  // namespace tessaly::censoring
