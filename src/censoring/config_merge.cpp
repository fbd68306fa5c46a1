#include "censoring/config_merge.hpp"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/field_table.hpp"

namespace tessaly::censoring {
namespace {

// The renderer's members, each of its own type, so that a partial field finds its member by type.
auto members_of(RendererCensorConfig& config) {
  return std::tie(
      config.censor_selections, config.default_bar_censor_config, config.default_pixel_censor_config,
      config.default_blur_censor_config, config.default_noise_censor_config, config.default_triangle_censor_config,
      config.default_box_censor_config, config.default_glitch_censor_config, config.default_sticker_censor_config,
      config.default_sobel_censor_config, config.default_splatter_censor_config, config.default_random_censor_config);
}
using Members = decltype(members_of(std::declval<RendererCensorConfig&>()));

template <class T, class Tuple>
struct CountOf;
template <class T, class... M>
struct CountOf<T, std::tuple<M...>> : std::integral_constant<std::size_t, (std::is_same_v<T&, M> + ... + 0)> {};

template <class Field>
using PartialValue = typename std::remove_cvref_t<decltype(std::declval<const Field&>().get(
    std::declval<config::PartialCensorConfig&>()))>::value_type;

// How many partial fields land in a renderer member; each member must be fed by exactly one.
constexpr std::size_t merged_field_count() {
  std::size_t count = 0;
  config::for_each_field<config::PartialCensorConfig>([&](const auto& field) {
    constexpr std::size_t matches = CountOf<PartialValue<std::remove_cvref_t<decltype(field)>>, Members>::value;
    static_assert(matches <= 1, "a renderer member type must be unique");
    count += matches;
  });
  return count;
}
static_assert(merged_field_count() == std::tuple_size_v<Members>,
              "every renderer member has a partial field of its type");

}  // namespace

void merge_partial_censor_config(config::PartialCensorConfig partial, RendererCensorConfig& config) {
  const Members members = members_of(config);
  // Fields the renderer keeps no copy of (saved selections, pack and font paths) are left out.
  config::for_each_field<config::PartialCensorConfig>([&](const auto& field) {
    using T = PartialValue<std::remove_cvref_t<decltype(field)>>;
    if constexpr (CountOf<T, Members>::value == 1) {
      if (auto& value = field.get(partial)) std::get<T&>(members) = std::move(*value);
    }
  });
}

}  // namespace tessaly::censoring
