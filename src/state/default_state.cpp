/*
 * Builds the default configuration out of constants: small factories each fill one record, and
 * default_persistent_state_for gathers them into a fresh DefaultConfigs. The executable's path
 * decides only where the font files are looked for, and finding a usable path is the only step
 * here that reports failure. persistent_state_from_defaults then takes the parts a saved state
 * needs and stamps them with the program version. No state is shared between calls, but the order
 * of assembly matters where one record is copied into another.
 */
#include "state/default_state.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/folders.hpp"

namespace tessaly::state {
namespace {

using namespace tessaly::config;

// Where the downloadable built-in models are served from.
constexpr std::string_view kModelServer = "https://downloads.tessaly.app";

SolidOrAutomaticColor automatic_full_alpha() { return AutomaticColor{1.0F}; }

CensorAreaConfig default_area() { return {CensorAreaShape::Rectangle, 1.0F, 0.0F, 0.0F}; }
CensorSimpleAreaConfig default_simple_area() { return {1.0F}; }

// Used for the standalone shadow default and inside the wall of text and the caption, so a change
// here reaches all three.
CensorShadowConfig default_shadow() { return {0.0F, parse_color("#00000080"), 0.0F, 0.0F, 0.0F}; }

CensorWallOfTextConfig default_wall_of_text() {
  CensorWallOfTextConfig c;
  c.word_pool = {"Censored"};
  c.draw_mode = WallOfTextDrawMode::Single;
  c.size = 1.5F;
  c.gap = 2;
  c.line_height = 1.5F;
  c.line_stagger = 5;
  c.angle = 0.0F;
  c.color = automatic_full_alpha();
  c.font_family_name = "Noto Sans";
  c.font_weight = CensorFontWeight::Normal;
  c.font_slant = CensorFontSlant::Upright;
  c.stroke_size = 0.0F;
  c.stroke_color = parse_color("#000000");
  c.shadow = default_shadow();
  return c;
}

CensorCaptionConfig default_caption() {
  CensorCaptionConfig c;
  c.enabled_caption_pack_names = {"default"};
  c.color = parse_color("#FFFFFF");
  c.font_family_name = "Noto Sans";
  c.font_weight = CensorFontWeight::Normal;
  c.font_slant = CensorFontSlant::Upright;
  c.line_height = 1.2F;
  c.padding = 15.0F;
  c.stroke_width = 0.0F;
  c.stroke_color = parse_color("#000000");
  c.shadow = default_shadow();
  return c;
}

BarCensorEffectConfig default_bar_effect() { return {BarCensorEffectType::Paint, parse_color("#000000"), 1.0F}; }

PixelCensorEffectConfig default_pixel_effect() {
  PixelCensorEffectConfig e;
  e.type = PixelCensorEffectType::Mosaic;
  e.size = 20.0F;
  e.grid_width = 0.0F;
  e.grid_color = parse_color("#FFFFFF");
  e.density = 1.0F;
  e.color = parse_color("#FFFFFF");
  e.bg_color = parse_color("#000000");
  e.channel_colors = 256;
  e.grayscale = false;
  e.scale_with_detection = true;
  e.sampling_mode = PixelSamplingMode::Accurate;
  e.color_mode = PixelColorMode::Simple;
  return e;
}

BlurCensorEffectConfig default_blur_effect() { return {BlurCensorEffectType::Gaussian, 20.0F, false}; }

NoiseCensorEffectConfig default_noise_effect() { return {0.8F, true}; }

TriangleCensorEffectConfig default_triangle_effect() {
  return {700, 0.5F, 0.7F, 1.0F, TriangleLineJoin::Miter, automatic_full_alpha(), automatic_full_alpha(), 0.0F};
}

// The fill and the stroke are separate colors, and the label and score share the one font set up
// here.
BoxCensorEffectConfig default_box_effect() {
  BoxCensorEffectConfig e;
  e.color = parse_color("#00000000");
  e.stroke_size = 2.0F;
  e.stroke_color = parse_color("#FFFFFF");
  e.display_label = true;
  e.display_score = true;
  e.font_size = 2.0F;
  e.font_family_name = "Noto Sans Symbols";
  e.font_weight = CensorFontWeight::Normal;
  e.font_slant = CensorFontSlant::Upright;
  e.font_color = parse_color("#000000");
  return e;
}

GlitchCensorEffectConfig default_glitch_effect() {
  GlitchCensorEffectConfig e;
  e.type = GlitchCensorEffectType::Chromatic;
  e.chromatic_vertical_shift_intensity = 1.0F;
  e.chromatic_horizontal_shift_intensity = 1.0F;
  e.chromatic_color_intensity = 1.0F;
  e.panels_amount = 4;
  e.panels_min_size = 0.85F;
  e.panels_max_size = 1.45F;
  e.panels_scatter = 0.25F;
  e.panels_split_chance = 0.2F;
  // Both stops hold the same color, so the gradient is flat from 0 to 100. To get a visible
  // gradient, change one of them.
  e.panels_color.stops = {{parse_color("#0000008A"), 0.0F}, {parse_color("#0000008A"), 100.0F}};
  e.panels_border = false;
  return e;
}

StickerCensorEffectConfig default_sticker_effect() { return {StickerDrawMode::PerDetection, false, {}}; }

SobelCensorEffectConfig default_sobel_effect() { return {false}; }

SplatterCensorEffectConfig default_splatter_effect() {
  SplatterCensorEffectConfig e;
  e.recursions = 2;
  e.centering = 2;
  e.scale = 1.0F;
  e.amount = 5;
  e.sub_scale = 1.0F;
  e.sub_amount = 10;
  // Six identical entries: whichever one is picked, the splatter gets the automatic color. They
  // give the pool its size without favouring an entry.
  e.color_pool.assign(6, SplatterCensorEffectColorPoolEntry{automatic_full_alpha(), 1.0F});
  return e;
}

// Wraps an effect in a full censor record with the default area. Only `area` and `effect` are set;
// the other members keep whatever the record's own initializers give them, so a new member needs
// its default there or here.
template <class Effect>
AreaCensorConfig<Effect> area_censor(Effect effect) {
  AreaCensorConfig<Effect> c;
  c.area = default_area();
  c.effect = std::move(effect);
  return c;
}

// The counterpart of area_censor for effects whose record takes the simple area, which has a
// single value instead of a shape and three numbers. Box, sticker and splatter go through here;
// passing one of them to area_censor would give a different type that does not fit its field.
template <class Effect>
SimpleAreaCensorConfig<Effect> simple_area_censor(Effect effect) {
  SimpleAreaCensorConfig<Effect> c;
  c.area = default_simple_area();
  c.effect = std::move(effect);
  return c;
}

// Built by position instead of through simple_area_censor, because the member between area and
// effect is explicitly left empty.
GlitchCensorConfig glitch_censor() { return {default_simple_area(), std::nullopt, default_glitch_effect()}; }

RandomCensorConfig default_random() {
  RandomCensorConfig c;
  c.mode = RandomCensorMode::Random;
  // Ten kinds with one equal weight, so none is favoured. The map is filled from this list alone:
  // a kind added to the enum has no weight by default until it is named here.
  for (WeightedCensorKind kind :
       {WeightedCensorKind::Bar, WeightedCensorKind::Pixel, WeightedCensorKind::Blur, WeightedCensorKind::Noise,
        WeightedCensorKind::Triangle, WeightedCensorKind::Box, WeightedCensorKind::Glitch, WeightedCensorKind::Sticker,
        WeightedCensorKind::Sobel, WeightedCensorKind::Splatter})
    c.censor_weights.emplace(kind, 1.0F);
  return c;
}

CensorSelection default_selection() {
  CensorSelection s;
  s.id = 0;
  s.is_joined_with_previous_selection = true;
  s.censor_kind = CensorKind::Bar;
  // Everything but faces, eyes, mouths, nipples and hands.
  for (std::uint8_t code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18, 19})
    s.content_kinds.emplace(static_cast<ContentKind>(code), true);
  s.mode = CensorSelectionMode::Regular;
  return s;
}

// Maps each font's name to its file: "noto-sans-0-1-1" becomes "noto-sans-0-1-1.bin" in
// `fonts_dir`. Nothing here checks that the files exist, so a name with no file behind it shows up
// only when the font is read.
PackPaths built_in_font_paths(const std::filesystem::path& fonts_dir) {
  static constexpr std::string_view kNames[] = {"noto-sans-0-1-1", "noto-sans-0-0-0", "noto-sans-0-0-1",
                                                "noto-sans-0-2-0", "noto-sans-0-2-1", "noto-sans-symbol-0-1-0"};
  PackPaths paths;
  for (std::string_view name : kNames) paths.emplace(name, fonts_dir / (std::string(name) + ".bin"));
  return paths;
}

// The per-effect records are copied out of `d`, which stays untouched. The copies are independent:
// changing a record in `d` afterwards does not reach the censor configuration.
CensorConfig default_censor_config(const DefaultConfigs& d, const std::filesystem::path& fonts_dir) {
  CensorConfig c;
  c.censor_selections = {default_selection()};
  c.default_bar_censor_config = d.bar_censor_config;
  c.default_pixel_censor_config = d.pixel_censor_config;
  c.default_blur_censor_config = d.blur_censor_config;
  c.default_noise_censor_config = d.noise_censor_config;
  c.default_triangle_censor_config = d.triangle_censor_config;
  c.default_box_censor_config = d.box_censor_config;
  c.default_glitch_censor_config = d.glitch_censor_config;
  c.default_sticker_censor_config = d.sticker_censor_config;
  c.default_sobel_censor_config = d.sobel_censor_config;
  c.default_splatter_censor_config = d.splatter_censor_config;
  c.default_random_censor_config = d.random_censor_config;
  c.font_paths = built_in_font_paths(fonts_dir);
  return c;
}

// Output index of each content kind in the models of 22 output values, in kind order.
OutputContentMapping eighteen_class_mapping() {
  constexpr std::optional<std::uint32_t> kNone;
  // The position is the kind's code and the value is the model's output index: kind 0 reads output
  // 13, kind 7 reads output 0, and kind 8 has none. Eighteen kinds share out the indexes 0 to 17,
  // each used once; the remaining eight are empty. A repeated index would make two kinds claim the
  // same output.
  const std::array<std::optional<std::uint32_t>, 26> indexes = {13, 8, 2,     17,    3,     16,    4,     0,    kNone,
                                                                14, 5, kNone, 1,     12,    9,     7,     10,   11,
                                                                15, 6, kNone, kNone, kNone, kNone, kNone, kNone};
  std::vector<std::pair<ContentKind, std::optional<std::uint32_t>>> pairs;
  // The loop counter is cast straight to ContentKind, so the table has to follow the enum's codes
  // from 0 to 25. Reordering the enum without the table would silently attach outputs to the wrong
  // kinds.
  for (std::size_t kind = 0; kind < indexes.size(); ++kind)
    pairs.emplace_back(static_cast<ContentKind>(kind), indexes[kind]);
  return output_content_mapping_from_list(std::move(pairs));
}

// Every kind but the uncovered armpit's and anus's covered forms, numbered in order.
OutputContentMapping twenty_four_class_mapping() {
  std::unordered_set<ContentKind> all;
  // The set is taken from the enum itself, so a kind added there also gets an output index here
  // unless it joins the excluded ones. That could shift the numbers of the kinds after it, and the
  // models' outputs would no longer line up.
  for (std::uint8_t code : EnumCodes<ContentKind>::codes()) all.insert(static_cast<ContentKind>(code));
  return sequential_output_content_mapping(all, {ContentKind::ArmpitCovered, ContentKind::AnusCovered});
}

// What differs from one built-in model to the next. The entries below fill it by position, and the
// three sizes have the same type, so swapping two of them compiles without complaint.
struct BuiltInModel {
  std::string_view name;
  std::string_view file;  // the download's file name
  std::string_view file_source;
  std::uint32_t input_size;
  std::uint32_t stride_count;
  std::uint32_t value_count;
  std::string_view desc;
};

MlModel built_in_model(const BuiltInModel& m, MlModelSourceKind source, OutputContentMapping mapping) {
  MlModel model;
  model.name = m.name;
  model.source_kind = source;
  // Only a model of kind Url gets a download address, made of the server, the models folder and
  // the file name. For a File model the address is left alone, and the caller supplies the path.
  if (source == MlModelSourceKind::Url) model.url_source = fmt::format("{}/Lindexa/models/{}", kModelServer, m.file);
  model.file_source = std::string(m.file_source);
  model.input_name = "images";
  // One size fills both width and height, so a built-in model has a square input, such as 640 by
  // 640.
  model.input_width = m.input_size;
  model.input_height = m.input_size;
  model.output_name = "output0";
  model.output_stride_count = m.stride_count;
  model.output_value_count = m.value_count;
  model.is_e2e = false;
  model.output_content_mapping = std::move(mapping);
  model.desc = m.desc;
  // Built-in models are closed to editing, unlike the record from new_model_template.
  model.is_editable = false;
  return model;
}

ScanConfig default_scan_config() {
  ScanConfig c;
  // Selects the model inserted under 0 below, the only one here with a local path. If the numbers
  // are rearranged, this has to follow, or a fresh state would start with a model that must first
  // be downloaded.
  c.ml_model = 0;
  c.mode = ScanMode::Sync;
  c.rate_limit = 60.0F;
  c.sectioning = {SectioningMode::Adaptive, 1, 1, 0.25F};
  c.object_filtering = {0.16F, 0.4F, 0.4F};
  c.object_tracking = {0.25F, 0.3F, 0.2F, 1000.0F};
  c.performance = {4, 4, ExecutionProvider::DirectML};
  // Room for the four insertions below, so the list does not grow step by step.
  c.available_ml_models.reserve(4);

  MlModel quillmar_m = built_in_model(
      {"Quillmar v2 640m", "quillmar_v2_640m.onnx", "quillmar_v2_640m.onnx", 640, 8400, 28,
       "ML model capable of detecting most content kinds that balances performance and accuracy with its medium "
       "model size."},
      MlModelSourceKind::File, twenty_four_class_mapping());
  // built_in_model does not set a path, so the one model of kind File gets its own here. The three
  // Url models have none in the defaults.
  quillmar_m.path = std::filesystem::path("assets/ml_models/quillmar_v2_640m.onnx");
  insert_ml_model(c.available_ml_models, 0, std::move(quillmar_m));
  // The value count and the mapping belong together: 28 values go with the twenty-four-class
  // mapping, 22 with the eighteen-class one. Mixing them would read detections as the wrong kinds.
  insert_ml_model(
      c.available_ml_models, 1,
      built_in_model({"Quillmar v2 640s", "quillmar_v2_640s.onnx", "quillmar_v2_640s.onnx", 640, 8400, 28,
                      "ML model capable of detecting most content kinds that trades some accuracy for performance "
                      "with its small model size."},
                     MlModelSourceKind::Url, twenty_four_class_mapping()));
  insert_ml_model(c.available_ml_models, 2,
                  built_in_model({"Legacy 320n", "legacy_320n.onnx", "legacy_320n", 320, 2100, 22,
                                  "ML model uncapable of detecting most content kinds that trades considerable "
                                  "accuracy for performance with its nano model size and reduced image input size."},
                                 MlModelSourceKind::Url, eighteen_class_mapping()));
  insert_ml_model(c.available_ml_models, 3,
                  built_in_model({"Legacy 640m", "legacy_640m.onnx", "legacy_640m", 640, 8400, 22,
                                  "ML model uncapable of detecting most content kinds that balances performance and "
                                  "accuracy with its medium model size."},
                                 MlModelSourceKind::Url, eighteen_class_mapping()));
  return c;
}

// A model the user adds: its tensor names are theirs to fill in.
MlModel new_model_template() {
  MlModel m;
  m.source_kind = MlModelSourceKind::File;
  m.is_editable = true;
  return m;
}

// All three bindings hold the same modifiers and differ only in the key code. The modifier flags
// are given by position, so their order must match the fields of KeybindModifiers.
KeybindsConfig default_keybinds() {
  const KeybindModifiers alt_shift{false, false, true, true};
  return {{alt_shift, {0x12}}, {alt_shift, {0x21}}, {alt_shift, {0x1F}}};  // E, F, S
}

}  // namespace

std::string_view app_version() { return TESSALY_APP_VERSION; }

// Failing to find the running executable is returned to the caller before any default is built.
Result<DefaultConfigs> default_persistent_state() {
  return default_persistent_state_for(TESSALY_TRY(core::executable_path()));
}

Result<DefaultConfigs> default_persistent_state_for(const std::filesystem::path& executable_path) {
  // Two cases are refused: a bare file name, whose parent is empty, and a root such as "/", which
  // is its own parent and so passes the first check.
  if (!executable_path.has_parent_path() || executable_path.parent_path() == executable_path)
    return std::unexpected(Error::whatever("Expected executable to have a parent directory"));
  const std::filesystem::path fonts_dir =
      core::program_folders_for(executable_path.parent_path()).data / "assets/fonts";

  DefaultConfigs d;
  d.censor_area_config = default_area();
  d.censor_simple_area_config = default_simple_area();
  d.censor_area_joining_config = {true, true, 0.0F};
  d.censor_simple_area_joining_config = {true, 0.0F};
  d.censor_stroke_config = {0.0F, parse_color("#FFFFFF")};
  d.censor_shadow_config = default_shadow();
  d.censor_wall_of_text_config = default_wall_of_text();
  d.censor_caption_config = default_caption();
  d.bar_censor_effect_config = default_bar_effect();
  // The effect's defaults are stored twice, alone and inside the full censor record. Both come
  // from the same factory, which keeps them equal; the other effects below follow the same
  // pattern.
  d.bar_censor_config = area_censor(default_bar_effect());
  d.pixel_censor_effect_config = default_pixel_effect();
  d.pixel_censor_config = area_censor(default_pixel_effect());
  d.blur_censor_effect_config = default_blur_effect();
  d.blur_censor_config = area_censor(default_blur_effect());
  d.noise_censor_effect_config = default_noise_effect();
  d.noise_censor_config = area_censor(default_noise_effect());
  d.triangle_censor_effect_config = default_triangle_effect();
  d.triangle_censor_config = area_censor(default_triangle_effect());
  d.box_censor_effect_config = default_box_effect();
  d.box_censor_config = simple_area_censor(default_box_effect());
  d.glitch_censor_effect_config = default_glitch_effect();
  d.glitch_censor_config = glitch_censor();
  d.sticker_censor_effect_config = default_sticker_effect();
  d.sticker_censor_config = simple_area_censor(default_sticker_effect());
  d.sobel_censor_effect_config = default_sobel_effect();
  d.sobel_censor_config = area_censor(default_sobel_effect());
  d.splatter_censor_effect_config = default_splatter_effect();
  d.splatter_censor_config = simple_area_censor(default_splatter_effect());
  d.random_censor_config = default_random();
  d.instances_config = {true, true};
  // Has to come after the assignments above, since it copies eleven of those records out of `d`.
  // Moved further up, it would take over records that are not filled yet.
  d.censor_config = default_censor_config(d, fonts_dir);
  d.ml_model = new_model_template();
  d.scan_config = default_scan_config();
  d.keybinds_config = default_keybinds();
  d.debug_config = {true, true, false, false, false, false};
  return d;
}

// Takes the defaults by value, so a caller can move them in. The large parts are moved on and the
// small ones copied; the standalone effect records and the model template are dropped, as a state
// has no place for them here.
PersistentState persistent_state_from_defaults(DefaultConfigs defaults) {
  PersistentState state;
  state.censor_config = std::move(defaults.censor_config);
  state.scan_config = std::move(defaults.scan_config);
  state.keybinds_config = defaults.keybinds_config;
  state.debug_config = defaults.debug_config;
  state.instances_config = defaults.instances_config;
  state.version = std::string(app_version());
  return state;
}

}  // namespace tessaly::state
