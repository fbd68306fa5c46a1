#pragma once

// A splatter censor layer whose blots outgrow what can be drawn, every value within the editor's ranges:
// the settings that once ended the display process.

#include "config/censor_records.hpp"

namespace tessaly::testing {

inline config::CensorSelection oversized_splatter(config::CensorSelection selection,
                                                  config::SplatterCensorConfig splatter) {
  selection.censor_kind = config::CensorKind::Splatter;
  splatter.effect.recursions = 15;
  splatter.effect.scale = 10;
  splatter.effect.amount = 1;
  splatter.effect.sub_scale = 10;
  splatter.effect.sub_amount = 1;
  splatter.effect.centering = 0;
  selection.splatter_censor_config = std::move(splatter);
  return selection;
}

}  // namespace tessaly::testing
