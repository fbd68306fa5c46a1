#pragma once

// The bar and sobel censors: effect steps of the selection painter.

#include <cstdint>

#include "censoring/effect_step.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// The alpha an Erase bar leaves: 255 − opacity × 255 (Regular) and 255 − (opacity × 255) (Inverse),
// each truncated after clamping to 0..255, so opacity 0.5 gives 127 and 128.
std::uint8_t bar_erase_alpha(float opacity, config::CensorSelectionMode mode);

// Paint: the colour over the outline (a translucent colour over the image exactly as it is beneath);
// Erase: the image scaled to the erase alpha. Inverse covers the whole frame.
// Error: "Failed to create image shader".
Result<void, GeneralError> paint_bar_step(const config::BarCensorEffectConfig& config, const EffectStep& step);

// The Sobel edge image. Errors: "Failed to create image shader", "Failed to make sobel shader".
Result<void, GeneralError> paint_sobel_step(const config::SobelCensorEffectConfig& config, const EffectStep& step);

}  // namespace tessaly::censoring
