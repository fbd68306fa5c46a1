#include "censoring/config_merge.hpp"

#include <utility>

namespace tessaly::censoring {
namespace {

template <class T>
void take(std::optional<T>& from, T& into) {
  if (from) into = std::move(*from);
}

}  // namespace

void merge_partial_censor_config(config::PartialCensorConfig partial, RendererCensorConfig& config) {
  take(partial.censor_selections, config.censor_selections);
  take(partial.default_bar_censor_config, config.default_bar_censor_config);
  take(partial.default_pixel_censor_config, config.default_pixel_censor_config);
  take(partial.default_blur_censor_config, config.default_blur_censor_config);
  take(partial.default_noise_censor_config, config.default_noise_censor_config);
  take(partial.default_triangle_censor_config, config.default_triangle_censor_config);
  take(partial.default_box_censor_config, config.default_box_censor_config);
  take(partial.default_glitch_censor_config, config.default_glitch_censor_config);
  take(partial.default_sticker_censor_config, config.default_sticker_censor_config);
  take(partial.default_sobel_censor_config, config.default_sobel_censor_config);
  take(partial.default_splatter_censor_config, config.default_splatter_censor_config);
  take(partial.default_random_censor_config, config.default_random_censor_config);
}

}  // namespace tessaly::censoring
