#pragma once

// The warnings a painter gives once for a setting rather than every frame, and what each was last given
// for. Kept in the state of each selection, so that two selections never overwrite each other's record,
// and dropped with it when the configuration changes (so a new configuration may warn again).

#include <cstdint>
#include <optional>

#include "config/censor_records.hpp"

namespace tessaly::censoring {

struct PainterWarnings {
  std::uint32_t glitch_panels_amount = 0;  // the panels amount last said to be above the most drawn
  std::optional<config::GlitchCensorEffectConfig> glitch_panels_covered;
  std::optional<config::SplatterCensorEffectConfig> splatter_cut;
};

}  // namespace tessaly::censoring
