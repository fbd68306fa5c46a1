#pragma once

// The kinds of the tables over every number of every kind's settings, as the censoring tests name them.

#include "../support/censor_kinds.hpp"

namespace tessaly::censoring::test {

using Kind = tessaly::testing::CensorKindCase;
inline constexpr const auto& kKinds = tessaly::testing::kCensorKinds;
using tessaly::testing::censor_kind;
using tessaly::testing::Field;
using tessaly::testing::fields_of;
using tessaly::testing::first_of_lists;
using tessaly::testing::kind_base;
using tessaly::testing::NumberType;
using tessaly::testing::range_ends;
using tessaly::testing::set_field;
using tessaly::testing::value_text;

inline config::CaptionPack caption_pack() { return tessaly::testing::table_caption_pack(); }
inline LoadedStickerPack sticker_pack() { return tessaly::testing::table_sticker_pack(); }

}  // namespace tessaly::censoring::test
