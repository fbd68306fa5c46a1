#pragma once

// The renderer's own copy of the censor configuration and the merge of partial updates into it.

#include <vector>

#include "config/censor_records.hpp"

namespace tessaly::censoring {

// What painting reads of the censor configuration: the selections and the per-kind defaults. Saved
// selections play no part in painting, and pack and font paths become loaded packs and fonts elsewhere.
struct RendererCensorConfig {
  std::vector<config::CensorSelection> censor_selections;
  config::BarCensorConfig default_bar_censor_config;
  config::PixelCensorConfig default_pixel_censor_config;
  config::BlurCensorConfig default_blur_censor_config;
  config::NoiseCensorConfig default_noise_censor_config;
  config::TriangleCensorConfig default_triangle_censor_config;
  config::BoxCensorConfig default_box_censor_config;
  config::GlitchCensorConfig default_glitch_censor_config;
  config::StickerCensorConfig default_sticker_censor_config;
  config::SobelCensorConfig default_sobel_censor_config;
  config::SplatterCensorConfig default_splatter_censor_config;
  config::RandomCensorConfig default_random_censor_config;
  friend bool operator==(const RendererCensorConfig&, const RendererCensorConfig&) = default;
};

// Each field the partial holds replaces the stored one whole; the others stay as they are.
void merge_partial_censor_config(config::PartialCensorConfig partial, RendererCensorConfig& config);

}  // namespace tessaly::censoring
