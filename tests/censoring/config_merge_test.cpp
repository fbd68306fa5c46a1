// The renderer's copy of the censor configuration takes partial updates field by field.

#include <gtest/gtest.h>

#include "censoring/config_merge.hpp"

namespace tessaly::censoring {
namespace {

// Checks that a partial update replaces just the fields it carries in the renderer's
// configuration. Each test starts from sample(), whose values are set explicitly so that an
// unwanted reset would show, merges one partial into it and compares the outcome, mostly as a
// whole.
RendererCensorConfig sample() {
  RendererCensorConfig c;
  c.censor_selections.resize(2);
  c.censor_selections[1].name = "second";
  c.default_blur_censor_config.effect.sigma = 20;
  c.default_bar_censor_config.effect.opacity = 0.5f;
  c.default_random_censor_config.censor_weights = {{config::WeightedCensorKind::Bar, 1.0f}};
  return c;
}

TEST(MergePartialCensorConfigTest, AnEmptyPartialChangesNothing) {
  RendererCensorConfig c = sample();
  merge_partial_censor_config({}, c);
  EXPECT_EQ(c, sample());
}

// The blur is swapped as one value, not merged member by member: sigma goes from 20 to 5 and
// grayscale comes along with it.
TEST(MergePartialCensorConfigTest, APresentDefaultIsReplacedWhole) {
  RendererCensorConfig c = sample();
  config::PartialCensorConfig partial;
  config::BlurCensorConfig blur;
  blur.effect.sigma = 5;
  blur.effect.grayscale = true;
  partial.default_blur_censor_config = blur;
  merge_partial_censor_config(std::move(partial), c);
  EXPECT_EQ(c.default_blur_censor_config, blur);
  RendererCensorConfig expected = sample();
  expected.default_blur_censor_config = blur;
  EXPECT_EQ(c, expected) << "the selections and every other default stay";
}

TEST(MergePartialCensorConfigTest, AnEmptySelectionListEmptiesTheSelections) {
  RendererCensorConfig c = sample();
  config::PartialCensorConfig partial;
  // An engaged optional holding an empty list means "replace with nothing", unlike an absent one,
  // which keeps both selections.
  partial.censor_selections.emplace();
  merge_partial_censor_config(std::move(partial), c);
  EXPECT_TRUE(c.censor_selections.empty());
  EXPECT_EQ(c.default_blur_censor_config.effect.sigma, 20);
}

TEST(MergePartialCensorConfigTest, PathsAndSavesDoNotReachTheRenderer) {
  RendererCensorConfig c = sample();
  config::PartialCensorConfig partial;
  partial.sticker_pack_paths = config::PackPaths{{"fruits", "/tmp/fruits.bin"}};
  partial.font_paths = config::PackPaths{};
  // Set but empty, so even a present field of this sort must leave the copy equal to sample().
  partial.censor_selection_saves.emplace();
  merge_partial_censor_config(std::move(partial), c);
  EXPECT_EQ(c, sample());
}

}  // namespace
}  // namespace tessaly::censoring
