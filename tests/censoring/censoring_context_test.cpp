// The censoring context: made from its loaded parts, and brought up to date at the start of a frame.

#include "censoring/censoring_context.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/panic.hpp"
#include "painter_fixture.hpp"

namespace tessaly::censoring {
namespace {

// Checks how a censoring context is built from its parts and how the start of a frame brings it up
// to date. The shared parts hold a plain selection at position 0 and a captioned bar at position
// 1, so a fresh context has its bar derive under key "1" alone. The tests then read the result, or
// set the outdated flags and call refresh_censoring_context. A failing derivation can be passed to
// both calls: creation returns it as an error, while refresh panics.
config::CensorSelection captioned_bar(std::string pack_name) {
  config::CensorSelection s;
  config::CensorCaptionConfig caption;
  caption.enabled_caption_pack_names = {std::move(pack_name)};
  caption.line_height = 1.0f;
  s.bar_censor_config.emplace().caption = std::move(caption);
  return s;
}

// With no tags, the single entry "x" lands in one caption group, which is why the creation test
// can read caption_groups[0].captions.at(0).
config::CaptionPack untagged_pack(std::string name) {
  config::CaptionPack p;
  p.name = std::move(name);
  p.entries.emplace("x", config::CaptionEntry{"x", {4}, 1.0f, {}});
  return p;
}

ContentKindLabel label(std::string code, std::uint32_t kind) {
  ContentKindLabel l;
  l.code = std::move(code);
  l.content_kind = kind;
  return l;
}

// Builds a new set on each call, because the unique_ptr to the generator makes the parts
// move-only. The pack name must match the one enabled in the second selection, or that bar would
// get no caption group.
CensoringContextParts parts() {
  CensoringContextParts p{.content_kind_labels = {label("FACE_F", 0), label("FACE_M", 1)},
                          .censor_config = {},
                          .loaded_sticker_packs = {LoadedStickerPack{{}, "stickers"}},
                          .loaded_caption_packs = {untagged_pack("captions")},
                          .font_registry = test::test_fonts(),
                          .rng = std::make_unique<core::SeededRng>(7)};
  p.censor_config.censor_selections = {config::CensorSelection{}, captioned_bar("captions")};
  return p;
}

Result<ConfigDerivesMap, GeneralError> failing_derive(const canvas::FontRegistry&,
                                                      std::span<const config::CensorSelection>,
                                                      std::span<const config::CaptionPack>) {
  return std::unexpected(GeneralError("derivation broke"));
}

TEST(CensoringContextTest, MadeFromItsPartsWithDerivesAndNothingOutdated) {
  auto context = new_censoring_context(parts());
  ASSERT_TRUE(context.has_value()) << context.error().message();
  ASSERT_EQ(context->content_kind_labels.size(), 2u);
  EXPECT_EQ(context->content_kind_labels[1].code, "FACE_M");
  ASSERT_EQ(context->loaded_sticker_packs.size(), 1u);
  EXPECT_EQ(context->loaded_sticker_packs[0].name, "stickers");
  ASSERT_EQ(context->loaded_caption_packs.size(), 1u);
  EXPECT_EQ(context->censor_config.censor_selections.size(), 2u);

  ASSERT_EQ(context->config_derives.size(), 2u);
  EXPECT_EQ(context->config_derives.at("0").find(config::CensorKind::Bar), nullptr);
  const CaptionDerive* bar = context->config_derives.at("1").find(config::CensorKind::Bar);
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->caption_groups.size(), 1u) << "the loaded caption pack was derived from";
  EXPECT_EQ(bar->caption_groups[0].captions.at(0).text, "x");

  EXPECT_TRUE(context->paint_states.empty());
  EXPECT_FALSE(context->config_derives_outdated);
  EXPECT_FALSE(context->paint_states_outdated);
  ASSERT_NE(context->rng, nullptr);
  // Equal first draws also need creation to take no number itself: one early draw would leave this
  // generator a step ahead of a new SeededRng(7).
  EXPECT_EQ(context->rng->next_u32(), core::SeededRng(7).next_u32()) << "the given generator is kept";
}

TEST(CensoringContextTest, AFailedDerivationFailsTheCreation) {
  auto context = new_censoring_context(parts(), failing_derive);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message(), "Failed to create config derives");
  ASSERT_NE(context.error().source(), nullptr);
  EXPECT_EQ(context.error().source()->display_text(), "derivation broke");
}

TEST(CensoringContextTest, FrameStartActsOnEachFlag) {
  const struct {
    const char* name;
    bool derives_outdated;
    bool paint_states_outdated;
  } cases[] = {
      {"nothing outdated", false, false},
      {"derives outdated", true, false},
      {"paint states outdated", false, true},
      {"both outdated", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = new_censoring_context(parts());
    ASSERT_TRUE(context.has_value());
    // Gives the clearing something to remove; with an empty map the check on paint_states would
    // not tell the cases apart.
    context->paint_states[0].random_picks.emplace("1", NoRandomPick{});
    // The captioned selection moves from position 1 to 0: the derives follow positions.
    std::swap(context->censor_config.censor_selections[0], context->censor_config.censor_selections[1]);
    context->config_derives_outdated = c.derives_outdated;
    context->paint_states_outdated = c.paint_states_outdated;

    refresh_censoring_context(*context);

    // With the flag set, the rebuild sees the swapped list and puts the bar under "0". Without it
    // the derives from before the swap stay, so the bar is still found under "1".
    EXPECT_EQ(context->config_derives.at("0").find(config::CensorKind::Bar) != nullptr, c.derives_outdated);
    EXPECT_EQ(context->config_derives.at("1").find(config::CensorKind::Bar) != nullptr, !c.derives_outdated);
    EXPECT_EQ(context->paint_states.empty(), c.paint_states_outdated);
    EXPECT_FALSE(context->config_derives_outdated);
    EXPECT_FALSE(context->paint_states_outdated);
  }
}

TEST(CensoringContextTest, AFailedRebuildAtFrameStartIsAProgrammingError) {
  auto context = new_censoring_context(parts());
  ASSERT_TRUE(context.has_value());
  // Needed to reach the derivation at all, since refresh leaves the derives alone while this flag
  // is false.
  context->config_derives_outdated = true;
  auto outcome = catch_panic([&] { refresh_censoring_context(*context, failing_derive); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().payload, "Failed to update config derives: derivation broke");
}

}  // namespace
}  // namespace tessaly::censoring
