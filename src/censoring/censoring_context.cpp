/*
 * Builds the state the renderer keeps between frames and brings it up to date at the start of a
 * frame. Both paths run the supplied derivation over the fonts, selections and caption packs, but
 * a failure is returned as an error on creation and panics on a refresh. Changes elsewhere only
 * raise the two outdated flags; the refresh does the work and clears them.
 */
#include "censoring/censoring_context.hpp"

#include <utility>

#include "core/panic.hpp"

namespace tessaly::censoring {
namespace {

// Out of line: the derivation cannot fail, so this path stays out of the frame start.
[[noreturn, gnu::noinline]] void derives_update_failed(const GeneralError& error) {
  TESSALY_PANIC("Failed to update config derives: {}", error.message());
}

// Out of line as well: inlined into the frame start, GCC 12 mistakes the result's error branch for a
// free of an unallocated pointer.
[[gnu::noinline]] ConfigDerivesMap rebuilt_derives(const CensoringContext& context, const ConfigDerivesFn& derive) {
  auto derives = derive(context.font_registry, context.censor_config.censor_selections, context.loaded_caption_packs);
  if (!derives) derives_update_failed(derives.error());
  return std::move(*derives);
}

}  // namespace

Result<CensoringContext, GeneralError> new_censoring_context(CensoringContextParts parts,
                                                             const ConfigDerivesFn& derive) {
  // Must run before the moves below, which empty the parts it reads.
  auto derives = derive(parts.font_registry, parts.censor_config.censor_selections, parts.loaded_caption_packs);
  if (!derives) return std::unexpected(derives.error().context("Failed to create config derives"));
  return CensoringContext{.content_kind_labels = std::move(parts.content_kind_labels),
                          .censor_config = std::move(parts.censor_config),
                          .loaded_sticker_packs = std::move(parts.loaded_sticker_packs),
                          .loaded_caption_packs = std::move(parts.loaded_caption_packs),
                          .config_derives = std::move(*derives),
                          .font_registry = std::move(parts.font_registry),
                          .paint_states = {},
                          .config_derives_outdated = false,
                          .paint_states_outdated = false,
                          .rng = std::move(parts.rng),
                          .logo_image = product_logo()};
}

void refresh_censoring_context(CensoringContext& context, const ConfigDerivesFn& derive) {
  if (context.config_derives_outdated) {
    // Replaces the whole map, so pointers into the old derives must not be held across a refresh.
    context.config_derives = rebuilt_derives(context, derive);
    context.config_derives_outdated = false;
  }
  if (context.paint_states_outdated) {
    // Also discards the random picks, the used texts and the note that a failure was logged. The
    // two flags are independent: rebuilding the derives alone leaves the paint states as they are.
    context.paint_states = {};
    context.paint_states_outdated = false;
  }
}

}  // namespace tessaly::censoring
