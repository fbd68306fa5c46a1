/*
 * Builds and updates the state that the display process paints from. At start-up
 * new_paint_provider turns the saved state into a renderer configuration, loaded packs, fonts and
 * a censoring context; later load_paint_resources changes that same context in place. Both use the
 * same file loaders, which log a failing file and go on with the next, so a broken pack costs that
 * pack and not the painter. They also share the conversion to a partial configuration, the copying
 * of the overlay switches and the exit hint text.
 */
#include "display_process/paint_provider.hpp"

#include <tuple>
#include <utility>

#include "config/keybind_text.hpp"
#include "core/log.hpp"
#include "core/rng.hpp"
#include "packs/pack_readers.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kPaintProviderLogTarget = "tessaly_lib::display_process::paint_provider";

void log_skipped(const Error& error) { TESSALY_ERROR_TO(kPaintProviderLogTarget, "{}", render_error_report(error)); }

// Wraps the error type of the renderer and the canvas, so that their failures can be logged or
// returned like those of the pack readers.
Error renderer_error(GeneralError error) { return Error::custom(std::move(error)); }

// Loading takes two steps: the reader reads the file, then the renderer turns the pack into its
// loaded form, taking the pack over by move. A failure in either step is logged here, so the
// caller sees just an empty optional.
std::optional<censoring::LoadedStickerPack> load_sticker_pack_at(const std::filesystem::path& path) {
  auto pack = packs::load_sticker_pack_file(path);
  if (!pack) {
    log_skipped(pack.error());
    return std::nullopt;
  }
  auto loaded = censoring::load_sticker_pack(std::move(*pack));
  if (!loaded) {
    log_skipped(renderer_error(std::move(loaded).error()));
    return std::nullopt;
  }
  return std::move(*loaded);
}

// Appends in the order of the path map and keeps what `out` already holds, so a caller that
// reloads must clear it first.
void load_sticker_packs(const config::PackPaths& paths, std::vector<censoring::LoadedStickerPack>& out) {
  for (const auto& [name, path] : paths)
    if (auto pack = load_sticker_pack_at(path)) out.push_back(std::move(*pack));
}

void load_caption_packs(const config::PackPaths& paths, std::vector<config::CaptionPack>& out) {
  for (const auto& [name, path] : paths) {
    auto pack = packs::load_caption_pack_file(path);
    if (!pack) {
      log_skipped(pack.error());
      continue;
    }
    out.push_back(std::move(*pack));
  }
}

// Chooses the reader for font files: creation passes WithoutPath, which calls
// load_font_file_direct, and a reload passes WithPath, which calls load_font_file.
enum class FontRead : std::uint8_t { WithoutPath, WithPath };

// The typeface is filed under the family its data declares; the record's `details` play no part.
void load_fonts(const config::PackPaths& paths, FontRead read, canvas::FontRegistry& registry) {
  for (const auto& [name, path] : paths) {
    auto font = read == FontRead::WithPath ? packs::load_font_file(path) : packs::load_font_file_direct(path);
    if (!font) {
      log_skipped(font.error());
      continue;
    }
    auto typeface = canvas::typeface_from_data(
        std::span(reinterpret_cast<const std::uint8_t*>(font->data.data()), font->data.size()));
    if (!typeface) {
      log_skipped(renderer_error(std::move(typeface).error()));
      continue;
    }
    registry.register_typeface(std::move(*typeface));
  }
}

void copy_switches(PaintProvider& provider, const config::DebugConfig& debug) {
  provider.exit_keybind_overlay = debug.exit_keybind_overlay;
  provider.performance_overlay = debug.performance_overlay;
  provider.resource_usage_overlay = debug.resource_usage_overlay;
  provider.logo_overlay = debug.logo_overlay;
  provider.scan_sections_overlay = debug.scan_sections_overlay;
}

// Row order matters, because a label is found by its position. In rows 0 to 25 `kind` equals the
// position; row 26 carries kind 20 again, so the two part there. Inserting or removing a row
// shifts the labels of the rows after it.
std::vector<censoring::ContentKindLabel> build_label_table() {
  struct Row {
    const char* code;
    const char* singular;
    const char* plural;
    std::uint32_t kind, group;
    std::uint8_t exposed, explicit_;
  };
  // The covered and exposed rows of one body part share a `group`: rows 0 and 1 both have 8, rows
  // 14 and 15 both have 14.
  static constexpr Row kRows[] = {
      {"BELLYEXPOSED", "Tummy", "Tummies", 0, 8, 1, 0},
      {"BELLYCOVERED", "Tummy Covered", "Tummies Covered", 1, 8, 0, 0},
      {"BUTTOCKSEXPOSED", "Buttocks", "Buttocks", 2, 10, 1, 0},
      {"BUTTOCKSCOVERED", "Buttocks Covered", "Buttocks Covered", 3, 10, 0, 0},
      {"FEMALEBREASTEXPOSED", "\u2640 Breast", "\u2640 Breasts", 4, 5, 1, 1},
      {"FEMALEBREASTCOVERED", "\u2640 Breast Covered", "\u2640 Breasts Covered", 5, 5, 0, 0},
      {"FEMALEGENITALIAEXPOSED", "\u2640 Genitals", "\u2640 Genitals", 6, 12, 1, 1},
      {"FEMALEGENITALIACOVERED", "\u2640 Genitals Covered", "\u2640 Genitals Covered", 7, 12, 0, 0},
      {"MALEGENITALIACOVERED", "\u2642 Genitals Covered", "\u2642 Genitals Covered", 8, 13, 0, 0},
      {"MALEGENITALIAEXPOSED", "\u2642 Genitals", "\u2642 Genitals", 9, 13, 1, 1},
      {"MALEBREASTEXPOSED", "\u2642 Breast", "\u2642 Breasts", 10, 6, 1, 0},
      {"MALEBREASTCOVERED", "\u2642 Breast Covered", "\u2642 Breasts Covered", 11, 6, 0, 0},
      {"FACEFEMALE", "\u2640 Face", "\u2640 Faces", 12, 0, 0, 0},
      {"FACEMALE", "\u2642 Face", "\u2642 Faces", 13, 1, 0, 0},
      {"FEETCOVERED", "Foot Covered", "Feet Covered", 14, 14, 0, 0},
      {"FEETEXPOSED", "Foot", "Feet", 15, 14, 1, 0},
      {"ARMPITSCOVERED", "Armpit Covered", "Armpits Covered", 16, 4, 0, 0},
      {"ARMPITSEXPOSED", "Armpit", "Armpits", 17, 4, 1, 0},
      {"ANUSCOVERED", "Anus Covered", "Anuses Covered", 18, 11, 1, 0},
      {"ANUSEXPOSED", "Anus", "Anuses", 19, 11, 1, 1},
      {"EYE", "Eye", "Eyes", 20, 2, 0, 0},
      {"MOUTH", "Mouth", "Mouths", 21, 3, 0, 0},
      {"NIPPLECOVERED", "Nipple Covered", "Nipples Covered", 22, 7, 0, 0},
      {"NIPPLEEXPOSED", "Nipple", "Nipples", 23, 7, 1, 0},
      {"HANDCOVERED", "Hand Covered", "Hands Covered", 24, 9, 0, 0},
      {"HANDEXPOSED", "Hand", "Hands", 25, 9, 1, 0},
      {"EYE", "Eye", "Eyes", 20, 2, 0, 0},
      {"MOUTH", "Mouth", "Mouths", 21, 3, 0, 0},
      {"NIPPLECOVERED", "Nipple Covered", "Nipples Covered", 22, 7, 0, 1},
      {"NIPPLEEXPOSED", "Nipple", "Nipples", 23, 7, 1, 1},
      {"HANDCOVERED", "Hand Covered", "Hands Covered", 24, 9, 0, 0},
      {"HANDEXPOSED", "Hand", "Hands", 25, 9, 1, 0},
  };
  std::vector<censoring::ContentKindLabel> table;
  table.reserve(std::size(kRows));
  // The values go into ContentKindLabel by position, so this order has to follow the order of its
  // members.
  for (const auto& r : kRows) table.push_back({r.code, r.singular, r.plural, r.kind, r.group, r.exposed, r.explicit_});
  return table;
}

}  // namespace

const std::vector<censoring::ContentKindLabel>& detection_label_table() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language runs this initialisation once, even when several threads arrive together.
  static const std::vector<censoring::ContentKindLabel> table = build_label_table();
  return table;
}

std::string exit_keybind_text(const config::Keybind& keybind) {
  return keybind.key.code == 0 ? std::string() : config::keybind_text(keybind);
}

config::PartialCensorConfig full_partial_censor_config(const config::CensorConfig& config) {
  config::PartialCensorConfig partial;
  // Expands to one assignment per field, paired by index: field 0 to field 0, field 1 to field 1
  // and so on. Both record tables must therefore list matching fields in the same order; two
  // swapped fields of the same type would compile and silently exchange their values.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(config::RecordTable<config::PartialCensorConfig>::kFields).get(partial) =
          std::get<I>(config::RecordTable<config::CensorConfig>::kFields).get(config)),
     ...);
  }
  (std::make_index_sequence<config::kFieldCount<config::CensorConfig>>{});
  return partial;
}

Result<PaintProvider> new_paint_provider(const config::PersistentState& state, double scale_factor) {
  TESSALY_INFO_TO(kPaintProviderLogTarget, "Creating paint provider");
  const auto& censor = state.censor_config;
  censoring::RendererCensorConfig renderer_config;
  censoring::merge_partial_censor_config(full_partial_censor_config(censor), renderer_config);
  std::vector<censoring::LoadedStickerPack> sticker_packs;
  load_sticker_packs(censor.sticker_pack_paths, sticker_packs);
  std::vector<config::CaptionPack> caption_packs;
  load_caption_packs(censor.caption_pack_paths, caption_packs);
  auto registry = canvas::FontRegistry::with_default_typeface();
  if (!registry) return std::unexpected(renderer_error(std::move(registry).error()));
  load_fonts(censor.font_paths, FontRead::WithoutPath, *registry);
  censoring::CensoringContextParts parts{detection_label_table(),  std::move(renderer_config),
                                         std::move(sticker_packs), std::move(caption_packs),
                                         std::move(*registry),     std::make_unique<core::RealRng>()};
  auto context = censoring::new_censoring_context(std::move(parts));
  if (!context) return std::unexpected(renderer_error(std::move(context).error()));
  // Aggregate initialisation fills the first three members in declaration order; the switches stay
  // false until copy_switches sets them.
  PaintProvider provider{std::move(*context), exit_keybind_text(state.keybinds_config.exit), scale_factor};
  copy_switches(provider, state.debug_config);
  return provider;
}

void load_paint_resources(PaintProvider& provider, const config::CensorConfig& censor_config,
                          const CensorMemberSet& present, const config::Keybind& exit_keybind,
                          const config::DebugConfig& debug_config) {
  auto& context = provider.censoring_context;
  // Both marks are set whatever `present` holds, because the merge below runs on each call.
  context.config_derives_outdated = true;
  context.paint_states_outdated = true;
  censoring::merge_partial_censor_config(full_partial_censor_config(censor_config), context.censor_config);
  // The list is emptied first because the loader appends. A pack whose file fails this time is
  // therefore gone, even if it was loaded before.
  if (present.test(kStickerPackPathsMember)) {
    context.loaded_sticker_packs.clear();
    load_sticker_packs(censor_config.sticker_pack_paths, context.loaded_sticker_packs);
  }
  if (present.test(kCaptionPackPathsMember)) {
    context.loaded_caption_packs.clear();
    load_caption_packs(censor_config.caption_pack_paths, context.loaded_caption_packs);
  }
  if (present.test(kFontPathsMember)) {
    context.font_registry.clear_families();
    load_fonts(censor_config.font_paths, FontRead::WithPath, context.font_registry);
  }
  copy_switches(provider, debug_config);
  provider.exit_hint = exit_keybind_text(exit_keybind);
}

}  // namespace tessaly::display_process
