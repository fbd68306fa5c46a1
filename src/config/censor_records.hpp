/*
 * Each settings record is a plain struct paired with a RecordTable specialisation that holds its
 * name and a compile-time tuple of keys and member pointers, so code that walks the tuple can
 * reach the members without naming them. Area, decoration and effect records nest in per-kind
 * configurations, those nest in selections, and the whole configuration holds the selections
 * beside a default for each kind. Two function templates build the field lists that related record
 * types share, which keeps their keys and order alike. The structs only hold values, so limits on
 * those values are not expressed here.
 */
#pragma once

// The censoring records: areas and decorations, the effect of each censor kind, the per-kind censor
// configurations, selections and the whole censor configuration. Members stand in their declared (and
// written) order; each record's field table follows it. Sizes are reference pixels for a frame whose mean
// side is 1024 pixels; fractions are 1.0 for 100 %.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/color.hpp"
#include "config/enums.hpp"
#include "config/field_table.hpp"

namespace tessaly::config {

// ---- Areas and decorations ----------------------------------------------------------------------------

struct CensorAreaConfig {
  CensorAreaShape shape = CensorAreaShape::Rectangle;
  // This is a factor and not a length: 1.5 turns a 100 by 40 box into 150 by 60, and 1.0 leaves it
  // unchanged. The default of 0 shrinks a box to nothing, so a usable area has to set it.
  float size = 0.0F;  // detection boxes are scaled about their centres by this factor
  float rounding = 0.0F;
  float feathering = 0.0F;
  // The generated comparison goes member by member. Floats must match exactly, so values that
  // differ by one rounding step are unequal, and a NaN makes a record unequal even to itself. A
  // new member joins the comparison by itself, but it joins the field table only when an entry is
  // added by hand.
  friend bool operator==(const CensorAreaConfig&, const CensorAreaConfig&) = default;
};
// A specialisation has to be declared before the first use that would instantiate the table for
// the same type. Standing right after its struct, it is visible to the larger records further
// down.
template <>
struct RecordTable<CensorAreaConfig> {
  // Static constexpr members are implicitly inline, so many source files can include this header
  // without clashing definitions. The view points at a string literal, which lives as long as the
  // program.
  static constexpr std::string_view kName = "CensorAreaConfig";
  // The members have different types, here an enum and floats, so their pointers could not share
  // one array and sit in a tuple instead. Keys are written apart from member names: renaming a
  // member leaves its key alone, while editing the string changes the key.
  static constexpr auto kFields =
      std::tuple{field("shape", &CensorAreaConfig::shape), field("size", &CensorAreaConfig::size),
                 field("rounding", &CensorAreaConfig::rounding), field("feathering", &CensorAreaConfig::feathering)};
};

// This has no shape, rounding or feathering. It is unrelated by inheritance to CensorAreaConfig,
// so code that serves both needs a template or two overloads.
struct CensorSimpleAreaConfig {
  float size = 0.0F;
  friend bool operator==(const CensorSimpleAreaConfig&, const CensorSimpleAreaConfig&) = default;
};
template <>
struct RecordTable<CensorSimpleAreaConfig> {
  static constexpr std::string_view kName = "CensorSimpleAreaConfig";
  // Even a single field goes into a tuple, so code that walks the tables needs no special case for
  // small records.
  static constexpr auto kFields = std::tuple{field("size", &CensorSimpleAreaConfig::size)};
};

// The censor configurations hold this in a std::optional, so having no joining record is a
// different state from having one with both flags false and a leniency of 0.
struct CensorAreaJoiningConfig {
  bool rotate = false;
  bool same_content_only = false;
  float leniency = 0.0F;
  friend bool operator==(const CensorAreaJoiningConfig&, const CensorAreaJoiningConfig&) = default;
};
template <>
struct RecordTable<CensorAreaJoiningConfig> {
  static constexpr std::string_view kName = "CensorAreaJoiningConfig";
  static constexpr auto kFields = std::tuple{field("rotate", &CensorAreaJoiningConfig::rotate),
                                             field("sameContentOnly", &CensorAreaJoiningConfig::same_content_only),
                                             field("leniency", &CensorAreaJoiningConfig::leniency)};
};

// This is CensorAreaJoiningConfig without `rotate`. The two keys they share are spelled out
// separately in each table, so a renamed key has to be changed in both to keep them alike.
struct CensorSimpleAreaJoiningConfig {
  bool same_content_only = false;
  float leniency = 0.0F;
  friend bool operator==(const CensorSimpleAreaJoiningConfig&, const CensorSimpleAreaJoiningConfig&) = default;
};
template <>
struct RecordTable<CensorSimpleAreaJoiningConfig> {
  static constexpr std::string_view kName = "CensorSimpleAreaJoiningConfig";
  static constexpr auto kFields =
      std::tuple{field("sameContentOnly", &CensorSimpleAreaJoiningConfig::same_content_only),
                 field("leniency", &CensorSimpleAreaJoiningConfig::leniency)};
};

struct CensorStrokeConfig {
  // In reference pixels: on a frame whose mean side is 2048, a size of 10 comes to 10 * 2048 /
  // 1024 = 20 real pixels.
  float size = 0.0F;
  Color color;
  friend bool operator==(const CensorStrokeConfig&, const CensorStrokeConfig&) = default;
};
template <>
struct RecordTable<CensorStrokeConfig> {
  static constexpr std::string_view kName = "CensorStrokeConfig";
  static constexpr auto kFields =
      std::tuple{field("size", &CensorStrokeConfig::size), field("color", &CensorStrokeConfig::color)};
};

// The inner shadow of an area, and the shadow of a wall of text's or a caption's letters.
struct CensorShadowConfig {
  float size = 0.0F;
  Color color;
  // The offsets are signed, so a shadow can move either way along each axis.
  float offset_x = 0.0F;
  float offset_y = 0.0F;
  float blur = 0.0F;  // sigma
  friend bool operator==(const CensorShadowConfig&, const CensorShadowConfig&) = default;
};
template <>
struct RecordTable<CensorShadowConfig> {
  static constexpr std::string_view kName = "CensorShadowConfig";
  static constexpr auto kFields =
      std::tuple{field("size", &CensorShadowConfig::size), field("color", &CensorShadowConfig::color),
                 field("offsetX", &CensorShadowConfig::offset_x), field("offsetY", &CensorShadowConfig::offset_y),
                 field("blur", &CensorShadowConfig::blur)};
};

// The shadow is held by value and not as an optional, so it is present in every wall of text; by
// default its size, offsets and blur are 0. The word pool and the font name are owned by the
// record, so copying it copies the strings too.
struct CensorWallOfTextConfig {
  std::vector<std::string> word_pool;
  WallOfTextDrawMode draw_mode = WallOfTextDrawMode::Single;
  // This size follows the surface and not the 1024-pixel reference: 5 on a surface with a mean
  // side of 1000 pixels is 50 pixels. It is a percentage and not a fraction of 1.0, so 0.05 would
  // give only half a pixel.
  float size = 0.0F;      // percent of the mean surface side
  std::uint32_t gap = 0;  // spaces between words
  float line_height = 0.0F;
  // Counted in space widths, so the resulting distance changes with the font and the text size
  // even when this number stays the same.
  std::uint32_t line_stagger = 0;  // space widths
  // The standard trigonometric functions take radians, so convert first: 45 degrees is about 0.785
  // radians.
  float angle = 0.0F;              // degrees
  SolidOrAutomaticColor color;
  std::string font_family_name;
  CensorFontWeight font_weight = CensorFontWeight::Light;
  CensorFontSlant font_slant = CensorFontSlant::Upright;
  float stroke_size = 0.0F;
  Color stroke_color;
  CensorShadowConfig shadow;
  friend bool operator==(const CensorWallOfTextConfig&, const CensorWallOfTextConfig&) = default;
};
template <>
struct RecordTable<CensorWallOfTextConfig> {
  using R = CensorWallOfTextConfig;
  static constexpr std::string_view kName = "CensorWallOfTextConfig";
  // `R` only shortens the member pointers. The entries follow the members' declared order, so a
  // member added in the middle of the struct belongs at the same place here, which moves the
  // position of all entries after it.
  static constexpr auto kFields = std::tuple{field("wordPool", &R::word_pool),
                                             field("drawMode", &R::draw_mode),
                                             field("size", &R::size),
                                             field("gap", &R::gap),
                                             field("lineHeight", &R::line_height),
                                             field("lineStagger", &R::line_stagger),
                                             field("angle", &R::angle),
                                             field("color", &R::color),
                                             field("fontFamilyName", &R::font_family_name),
                                             field("fontWeight", &R::font_weight),
                                             field("fontSlant", &R::font_slant),
                                             field("strokeSize", &R::stroke_size),
                                             field("strokeColor", &R::stroke_color),
                                             field("shadow", &R::shadow)};
};

// The font members match those of a wall of text, but there is no text size here, and line height
// comes after the font slant instead of before the angle.
struct CensorCaptionConfig {
  // A set drops duplicate names and keeps no order. Two sets with the same names are equal however
  // they were filled, but walking them may give a different sequence, so do not rely on the order
  // of the names.
  std::unordered_set<std::string> enabled_caption_pack_names;
  SolidOrAutomaticColor color;
  std::string font_family_name;
  CensorFontWeight font_weight = CensorFontWeight::Light;
  CensorFontSlant font_slant = CensorFontSlant::Upright;
  float line_height = 0.0F;
  float padding = 0.0F;
  // The name differs from the wall of text's `stroke_size`, and so does the key: "strokeWidth"
  // here, "strokeSize" there. Code shared between the two records has to allow for that.
  float stroke_width = 0.0F;
  Color stroke_color;
  CensorShadowConfig shadow;
  friend bool operator==(const CensorCaptionConfig&, const CensorCaptionConfig&) = default;
};
template <>
struct RecordTable<CensorCaptionConfig> {
  using R = CensorCaptionConfig;
  static constexpr std::string_view kName = "CensorCaptionConfig";
  static constexpr auto kFields = std::tuple{field("enabledCaptionPackNames", &R::enabled_caption_pack_names),
                                             field("color", &R::color),
                                             field("fontFamilyName", &R::font_family_name),
                                             field("fontWeight", &R::font_weight),
                                             field("fontSlant", &R::font_slant),
                                             field("lineHeight", &R::line_height),
                                             field("padding", &R::padding),
                                             field("strokeWidth", &R::stroke_width),
                                             field("strokeColor", &R::stroke_color),
                                             field("shadow", &R::shadow)};
};

// ---- Effects ------------------------------------------------------------------------------------------

struct BarCensorEffectConfig {
  BarCensorEffectType type = BarCensorEffectType::Paint;
  Color color;
  // A fraction, so 0.5 is half opaque. The default of 0 is fully transparent, which means a bar
  // needs more than a colour to be seen.
  float opacity = 0.0F;
  friend bool operator==(const BarCensorEffectConfig&, const BarCensorEffectConfig&) = default;
};
template <>
struct RecordTable<BarCensorEffectConfig> {
  using R = BarCensorEffectConfig;
  static constexpr std::string_view kName = "BarCensorEffectConfig";
  static constexpr auto kFields =
      std::tuple{field("type", &R::type), field("color", &R::color), field("opacity", &R::opacity)};
};

// One flat record carries the settings of every pixel effect type, with `type` choosing among
// them. Changing `type` therefore leaves the other values in place. They also all count in the
// comparison: two records of the same type that differ only in `density` are unequal, whether or
// not that type uses it.
struct PixelCensorEffectConfig {
  PixelCensorEffectType type = PixelCensorEffectType::Mosaic;
  float size = 0.0F;
  float grid_width = 0.0F;
  Color grid_color;
  float density = 0.0F;
  Color color;
  Color bg_color;
  std::int32_t channel_colors = 0;
  bool grayscale = false;
  bool scale_with_detection = false;
  PixelSamplingMode sampling_mode = PixelSamplingMode::Accurate;
  PixelColorMode color_mode = PixelColorMode::Cmyk;
  friend bool operator==(const PixelCensorEffectConfig&, const PixelCensorEffectConfig&) = default;
};
template <>
struct RecordTable<PixelCensorEffectConfig> {
  using R = PixelCensorEffectConfig;
  static constexpr std::string_view kName = "PixelCensorEffectConfig";
  static constexpr auto kFields = std::tuple{field("type", &R::type),
                                             field("size", &R::size),
                                             field("gridWidth", &R::grid_width),
                                             field("gridColor", &R::grid_color),
                                             field("density", &R::density),
                                             field("color", &R::color),
                                             field("bgColor", &R::bg_color),
                                             field("channelColors", &R::channel_colors),
                                             field("grayscale", &R::grayscale),
                                             field("scaleWithDetection", &R::scale_with_detection),
                                             field("samplingMode", &R::sampling_mode),
                                             field("colorMode", &R::color_mode)};
};

struct BlurCensorEffectConfig {
  BlurCensorEffectType type = BlurCensorEffectType::Gaussian;
  // For the Gaussian type this is a standard deviation and not a radius. Such a blur has visible
  // reach to about three times sigma, so a sigma of 10 draws on pixels some 30 away.
  float sigma = 0.0F;
  bool grayscale = false;
  friend bool operator==(const BlurCensorEffectConfig&, const BlurCensorEffectConfig&) = default;
};
template <>
struct RecordTable<BlurCensorEffectConfig> {
  using R = BlurCensorEffectConfig;
  static constexpr std::string_view kName = "BlurCensorEffectConfig";
  static constexpr auto kFields =
      std::tuple{field("type", &R::type), field("sigma", &R::sigma), field("grayscale", &R::grayscale)};
};

// The comparison looks at both members regardless of their meaning together: two records with an
// amount of 0 are still unequal when only `monochromatic` differs.
struct NoiseCensorEffectConfig {
  float amount = 0.0F;
  bool monochromatic = false;
  friend bool operator==(const NoiseCensorEffectConfig&, const NoiseCensorEffectConfig&) = default;
};
template <>
struct RecordTable<NoiseCensorEffectConfig> {
  using R = NoiseCensorEffectConfig;
  static constexpr std::string_view kName = "NoiseCensorEffectConfig";
  static constexpr auto kFields = std::tuple{field("amount", &R::amount), field("monochromatic", &R::monochromatic)};
};

struct TriangleCensorEffectConfig {
  // Unsigned, so subtracting from the default of 0 wraps: `vertex_count - 1` would be 4294967295.
  // Test for 0 before counting down or sizing anything from it.
  std::uint32_t vertex_count = 0;
  float threshold = 0.0F;
  float accuracy = 0.0F;
  float blur = 0.0F;
  TriangleLineJoin line_join = TriangleLineJoin::Miter;
  SolidOrAutomaticColor fill_color;
  SolidOrAutomaticColor stroke_color;
  float stroke_size = 0.0F;
  friend bool operator==(const TriangleCensorEffectConfig&, const TriangleCensorEffectConfig&) = default;
};
template <>
struct RecordTable<TriangleCensorEffectConfig> {
  using R = TriangleCensorEffectConfig;
  static constexpr std::string_view kName = "TriangleCensorEffectConfig";
  // The entries run left to right and then down, which is the declared order; sharing a row has no
  // meaning beyond layout.
  static constexpr auto kFields =
      std::tuple{field("vertexCount", &R::vertex_count), field("threshold", &R::threshold),
                 field("accuracy", &R::accuracy),        field("blur", &R::blur),
                 field("lineJoin", &R::line_join),       field("fillColor", &R::fill_color),
                 field("strokeColor", &R::stroke_color), field("strokeSize", &R::stroke_size)};
};

// The stroke belongs to the effect itself here, because SimpleAreaCensorConfig, which wraps this
// record, has no stroke member of its own.
struct BoxCensorEffectConfig {
  Color color;
  float stroke_size = 0.0F;
  Color stroke_color;
  bool display_label = false;
  bool display_score = false;
  float font_size = 0.0F;
  std::string font_family_name;
  CensorFontWeight font_weight = CensorFontWeight::Light;
  CensorFontSlant font_slant = CensorFontSlant::Upright;
  Color font_color;
  friend bool operator==(const BoxCensorEffectConfig&, const BoxCensorEffectConfig&) = default;
};
template <>
struct RecordTable<BoxCensorEffectConfig> {
  using R = BoxCensorEffectConfig;
  static constexpr std::string_view kName = "BoxCensorEffectConfig";
  static constexpr auto kFields = std::tuple{field("color", &R::color),
                                             field("strokeSize", &R::stroke_size),
                                             field("strokeColor", &R::stroke_color),
                                             field("displayLabel", &R::display_label),
                                             field("displayScore", &R::display_score),
                                             field("fontSize", &R::font_size),
                                             field("fontFamilyName", &R::font_family_name),
                                             field("fontWeight", &R::font_weight),
                                             field("fontSlant", &R::font_slant),
                                             field("fontColor", &R::font_color)};
};

// The chromatic and the panel settings lie side by side instead of in a variant, so switching
// `type` loses neither group. The prefixes keep the groups apart in the member names and in the
// keys alike.
struct GlitchCensorEffectConfig {
  GlitchCensorEffectType type = GlitchCensorEffectType::Chromatic;
  float chromatic_vertical_shift_intensity = 0.0F;
  float chromatic_horizontal_shift_intensity = 0.0F;
  float chromatic_color_intensity = 0.0F;
  std::uint32_t panels_amount = 0;
  float panels_min_size = 0.0F;
  float panels_max_size = 0.0F;
  float panels_scatter = 0.0F;
  float panels_split_chance = 0.0F;
  GradientColor panels_color;
  bool panels_border = false;
  friend bool operator==(const GlitchCensorEffectConfig&, const GlitchCensorEffectConfig&) = default;
};
template <>
struct RecordTable<GlitchCensorEffectConfig> {
  using R = GlitchCensorEffectConfig;
  static constexpr std::string_view kName = "GlitchCensorEffectConfig";
  static constexpr auto kFields =
      std::tuple{field("type", &R::type),
                 field("chromaticVerticalShiftIntensity", &R::chromatic_vertical_shift_intensity),
                 field("chromaticHorizontalShiftIntensity", &R::chromatic_horizontal_shift_intensity),
                 field("chromaticColorIntensity", &R::chromatic_color_intensity),
                 field("panelsAmount", &R::panels_amount),
                 field("panelsMinSize", &R::panels_min_size),
                 field("panelsMaxSize", &R::panels_max_size),
                 field("panelsScatter", &R::panels_scatter),
                 field("panelsSplitChance", &R::panels_split_chance),
                 field("panelsColor", &R::panels_color),
                 field("panelsBorder", &R::panels_border)};
};

struct StickerCensorEffectConfig {
  StickerDrawMode draw_mode = StickerDrawMode::PerBodyPart;
  bool sample_single_source = false;
  // A vector keeps order and duplicates, unlike the set of caption pack names. The same sources
  // listed in another order make the records unequal, so reordering them counts as a change. Pack
  // names and groups share this one list, and an entry does not say which of the two it is.
  std::vector<std::string> enabled_sources;  // sticker pack names or sticker groups
  friend bool operator==(const StickerCensorEffectConfig&, const StickerCensorEffectConfig&) = default;
};
template <>
struct RecordTable<StickerCensorEffectConfig> {
  using R = StickerCensorEffectConfig;
  static constexpr std::string_view kName = "StickerCensorEffectConfig";
  static constexpr auto kFields =
      std::tuple{field("drawMode", &R::draw_mode), field("sampleSingleSource", &R::sample_single_source),
                 field("enabledSources", &R::enabled_sources)};
};

struct SobelCensorEffectConfig {
  bool inverse = false;
  friend bool operator==(const SobelCensorEffectConfig&, const SobelCensorEffectConfig&) = default;
};
template <>
struct RecordTable<SobelCensorEffectConfig> {
  static constexpr std::string_view kName = "SobelCensorEffectConfig";
  static constexpr auto kFields = std::tuple{field("inverse", &SobelCensorEffectConfig::inverse)};
};

// The entry and its comparison come before the record that holds a vector of them, since comparing
// two vectors compares their entries.
struct SplatterCensorEffectColorPoolEntry {
  SolidOrAutomaticColor color;
  float weight = 0.0F;
  friend bool operator==(const SplatterCensorEffectColorPoolEntry&,
                         const SplatterCensorEffectColorPoolEntry&) = default;
};
template <>
struct RecordTable<SplatterCensorEffectColorPoolEntry> {
  using R = SplatterCensorEffectColorPoolEntry;
  static constexpr std::string_view kName = "SplatterCensorEffectColorPoolEntry";
  static constexpr auto kFields = std::tuple{field("color", &R::color), field("weight", &R::weight)};
};

struct SplatterCensorEffectConfig {
  std::uint32_t recursions = 0;
  // Signed, while the counts around it are unsigned. Mixing them in arithmetic converts to
  // unsigned: -1 times an `amount` of 2 gives 4294967294 and not -2, so cast before combining
  // them.
  std::int32_t centering = 0;
  float scale = 0.0F;
  std::uint32_t amount = 0;
  float sub_scale = 0.0F;
  std::uint32_t sub_amount = 0;
  // Pools compare entry by entry in order, so the same colours and weights in another sequence
  // count as a different pool.
  std::vector<SplatterCensorEffectColorPoolEntry> color_pool;
  friend bool operator==(const SplatterCensorEffectConfig&, const SplatterCensorEffectConfig&) = default;
};
template <>
struct RecordTable<SplatterCensorEffectConfig> {
  using R = SplatterCensorEffectConfig;
  static constexpr std::string_view kName = "SplatterCensorEffectConfig";
  static constexpr auto kFields = std::tuple{field("recursions", &R::recursions), field("centering", &R::centering),
                                             field("scale", &R::scale),           field("amount", &R::amount),
                                             field("subScale", &R::sub_scale),    field("subAmount", &R::sub_amount),
                                             field("colorPool", &R::color_pool)};
};

// ---- Per-kind censor configurations -------------------------------------------------------------------

// The name of each kind's configuration record, by its effect record.
template <class Effect>
struct CensorConfigName;

// Bar, pixel, blur, noise, triangle and sobel: a shaped area with every decoration.
template <class Effect>
struct AreaCensorConfig {
  CensorAreaConfig area;
  // An empty optional and one holding a default record compare unequal, here and for the
  // decorations below. Test for a value before dereferencing, because reading an empty optional
  // through `*` or `->` is undefined behaviour.
  std::optional<CensorAreaJoiningConfig> area_joining;
  // Held by value, so a configuration has an effect from the start. The type put in for `Effect`
  // needs its own equality operator, or the defaulted comparison below becomes deleted.
  Effect effect;
  std::optional<CensorStrokeConfig> stroke;
  std::optional<CensorShadowConfig> shadow;
  std::optional<CensorWallOfTextConfig> wall_of_text;
  std::optional<CensorCaptionConfig> caption;
  friend bool operator==(const AreaCensorConfig&, const AreaCensorConfig&) = default;
};
// This partial specialisation serves every effect put into the wrapper, so a new shaped kind needs
// no table of its own for the configuration, only one for its effect and a name.
template <class Effect>
struct RecordTable<AreaCensorConfig<Effect>> {
  using R = AreaCensorConfig<Effect>;
  // The name depends on the effect alone: BarCensorEffectConfig gives "BarCensorConfig". The
  // simple wrapper reads the same trait, so an effect used with both wrappers would give two
  // different records one name; keep each effect to a single wrapper. The general trait is
  // declared but not defined, so an effect without a name fails to compile when this is used.
  static constexpr std::string_view kName = CensorConfigName<Effect>::kName;
  static constexpr auto kFields = std::tuple{field("area", &R::area),      field("areaJoining", &R::area_joining),
                                             field("effect", &R::effect),  field("stroke", &R::stroke),
                                             field("shadow", &R::shadow),  field("wallOfText", &R::wall_of_text),
                                             field("caption", &R::caption)};
};

// Box, sticker and splatter: a plain rectangle, no stroke or shadow.
template <class Effect>
struct SimpleAreaCensorConfig {
  // The simpler area type also changes the type of the joining record below, so neither can be
  // assigned from its counterpart in AreaCensorConfig without copying member by member.
  CensorSimpleAreaConfig area;
  std::optional<CensorSimpleAreaJoiningConfig> area_joining;
  Effect effect;
  std::optional<CensorWallOfTextConfig> wall_of_text;
  std::optional<CensorCaptionConfig> caption;
  friend bool operator==(const SimpleAreaCensorConfig&, const SimpleAreaCensorConfig&) = default;
};
template <class Effect>
struct RecordTable<SimpleAreaCensorConfig<Effect>> {
  using R = SimpleAreaCensorConfig<Effect>;
  static constexpr std::string_view kName = CensorConfigName<Effect>::kName;
  // The keys and their order match the shaped wrapper's with "stroke" and "shadow" left out. Keep
  // shared keys the same in both tables.
  static constexpr auto kFields =
      std::tuple{field("area", &R::area), field("areaJoining", &R::area_joining), field("effect", &R::effect),
                 field("wallOfText", &R::wall_of_text), field("caption", &R::caption)};
};

// `#Name` turns the second argument into a string without looking it up, so a misspelt name would
// still compile. The aliases further down have to be matched with these strings by eye.
#define TESSALY_CENSOR_CONFIG_NAME(Effect, Name)     \
  template <>                                        \
  struct CensorConfigName<Effect> {                  \
    static constexpr std::string_view kName = #Name; \
  };
// A name must be specialised before the table of that effect's configuration is first
// instantiated. A new kind needs more than a line here: it also takes an alias below, members in
// CensorSelectionSave, CensorConfig and PartialCensorConfig, and entries in the two functions that
// list those members.
TESSALY_CENSOR_CONFIG_NAME(BarCensorEffectConfig, BarCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(PixelCensorEffectConfig, PixelCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(BlurCensorEffectConfig, BlurCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(NoiseCensorEffectConfig, NoiseCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(TriangleCensorEffectConfig, TriangleCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(SobelCensorEffectConfig, SobelCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(BoxCensorEffectConfig, BoxCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(StickerCensorEffectConfig, StickerCensorConfig)
TESSALY_CENSOR_CONFIG_NAME(SplatterCensorEffectConfig, SplatterCensorConfig)
#undef TESSALY_CENSOR_CONFIG_NAME

using BarCensorConfig = AreaCensorConfig<BarCensorEffectConfig>;
using PixelCensorConfig = AreaCensorConfig<PixelCensorEffectConfig>;
using BlurCensorConfig = AreaCensorConfig<BlurCensorEffectConfig>;
using NoiseCensorConfig = AreaCensorConfig<NoiseCensorEffectConfig>;
using TriangleCensorConfig = AreaCensorConfig<TriangleCensorEffectConfig>;
using SobelCensorConfig = AreaCensorConfig<SobelCensorEffectConfig>;
using BoxCensorConfig = SimpleAreaCensorConfig<BoxCensorEffectConfig>;
using StickerCensorConfig = SimpleAreaCensorConfig<StickerCensorEffectConfig>;
using SplatterCensorConfig = SimpleAreaCensorConfig<SplatterCensorEffectConfig>;

// Glitch: a plain rectangle and its effect only.
struct GlitchCensorConfig {
  // With no stroke, shadow, wall of text or caption member, this type does not fit generic code
  // that names any of them; such code needs a separate branch for it. It is not built from a
  // wrapper either, so its table spells out its name directly.
  CensorSimpleAreaConfig area;
  std::optional<CensorSimpleAreaJoiningConfig> area_joining;
  GlitchCensorEffectConfig effect;
  friend bool operator==(const GlitchCensorConfig&, const GlitchCensorConfig&) = default;
};
template <>
struct RecordTable<GlitchCensorConfig> {
  using R = GlitchCensorConfig;
  static constexpr std::string_view kName = "GlitchCensorConfig";
  static constexpr auto kFields =
      std::tuple{field("area", &R::area), field("areaJoining", &R::area_joining), field("effect", &R::effect)};
};

// A kind missing from `censor_weights` weighs 0.
struct RandomCensorConfig {
  RandomCensorMode mode = RandomCensorMode::Random;
  // A stored weight of 0 and a missing kind weigh the same but compare unequal. Reading with
  // `operator[]` inserts a 0 for a missing kind and so alters the map; use `find` to look without
  // changing it.
  std::unordered_map<WeightedCensorKind, float> censor_weights;
  friend bool operator==(const RandomCensorConfig&, const RandomCensorConfig&) = default;
};
template <>
struct RecordTable<RandomCensorConfig> {
  using R = RandomCensorConfig;
  static constexpr std::string_view kName = "RandomCensorConfig";
  static constexpr auto kFields = std::tuple{field("mode", &R::mode), field("censorWeights", &R::censor_weights)};
};

// ---- Selections ---------------------------------------------------------------------------------------

// A kind is selected when it maps to true.
using ContentKinds = std::unordered_map<ContentKind, bool>;

// A selection kept under a name (its key in `censorSelectionSaves`): all of a selection but its place in
// the list.
struct CensorSelectionSave {
  // The kind does not guarantee that the matching configuration is there: a default save has kind
  // Bar and an empty `bar_censor_config`. Check the optional that belongs to the kind before using
  // it.
  CensorKind censor_kind = CensorKind::Bar;
  // A kind mapped to false and a kind left out are both unselected, yet the two maps compare
  // unequal. Testing only whether a key exists would take a false entry as selected, so look at
  // the value as well.
  ContentKinds content_kinds;
  CensorSelectionMode mode = CensorSelectionMode::Regular;
  // An optional keeps its value inside the object, so a save has room for all of these at once,
  // filled or not. That makes it a large object, and filled ones can also own strings and lists;
  // pass it by reference or move it where a copy is not needed.
  std::optional<BarCensorConfig> bar_censor_config;
  std::optional<PixelCensorConfig> pixel_censor_config;
  std::optional<BlurCensorConfig> blur_censor_config;
  std::optional<NoiseCensorConfig> noise_censor_config;
  std::optional<TriangleCensorConfig> triangle_censor_config;
  std::optional<BoxCensorConfig> box_censor_config;
  std::optional<GlitchCensorConfig> glitch_censor_config;
  std::optional<StickerCensorConfig> sticker_censor_config;
  std::optional<SobelCensorConfig> sobel_censor_config;
  std::optional<SplatterCensorConfig> splatter_censor_config;
  std::optional<RandomCensorConfig> random_censor_config;
  friend bool operator==(const CensorSelectionSave&, const CensorSelectionSave&) = default;
};

// The fields of a saved selection, in order, as fields of `R`: the save itself or a record built on it.
template <class R>
constexpr auto censor_selection_save_fields() {
  // For a derived `R`, `&R::censor_kind` still has the type of a pointer into CensorSelectionSave,
  // the class that declares the member. `member_of<R>` is there to give each pointer as one into
  // `R`, so these entries can join a tuple with the derived record's own fields.
  return std::tuple{field("censorKind", member_of<R>(&R::censor_kind)),
                    field("contentKinds", member_of<R>(&R::content_kinds)),
                    field("mode", member_of<R>(&R::mode)),
                    field("barCensorConfig", member_of<R>(&R::bar_censor_config)),
                    field("pixelCensorConfig", member_of<R>(&R::pixel_censor_config)),
                    field("blurCensorConfig", member_of<R>(&R::blur_censor_config)),
                    field("noiseCensorConfig", member_of<R>(&R::noise_censor_config)),
                    field("triangleCensorConfig", member_of<R>(&R::triangle_censor_config)),
                    field("boxCensorConfig", member_of<R>(&R::box_censor_config)),
                    field("glitchCensorConfig", member_of<R>(&R::glitch_censor_config)),
                    field("stickerCensorConfig", member_of<R>(&R::sticker_censor_config)),
                    field("sobelCensorConfig", member_of<R>(&R::sobel_censor_config)),
                    field("splatterCensorConfig", member_of<R>(&R::splatter_censor_config)),
                    field("randomCensorConfig", member_of<R>(&R::random_censor_config))};
}

template <>
struct RecordTable<CensorSelectionSave> {
  static constexpr std::string_view kName = "CensorSelectionSave";
  // With the save itself as `R`, the pointers already refer to the declaring class. Changing the
  // shared list changes this table and the one for CensorSelection together.
  static constexpr auto kFields = censor_selection_save_fields<CensorSelectionSave>();
};

// One layer of the selection list; the first is the bottom layer. A selection keeps the configuration of
// every kind it has been given, so switching back finds it again. Its own fields come first on the wire.
struct CensorSelection : CensorSelectionSave {
  // Inheritance lets a selection be passed where a save is expected. Copying it into a save by
  // value keeps the base part and drops `id`, the joined flag and the name, which is just the part
  // a save does not have.
  std::uint32_t id = 0;
  // The previous selection is the entry one index lower, the layer directly beneath. The first
  // entry has none, so check the index before looking back.
  bool is_joined_with_previous_selection = false;
  std::string name;
  // The base part is compared first and then the members here. Comparing a selection with a plain
  // save picks the save's operator instead, which ignores `id`, the joined flag and the name.
  friend bool operator==(const CensorSelection&, const CensorSelection&) = default;
};
template <>
struct RecordTable<CensorSelection> {
  using R = CensorSelection;
  static constexpr std::string_view kName = "CensorSelection";
  // The three own fields are followed by the 14 shared ones, 17 in all. In memory the base part is
  // laid out separately from them, so this order comes from the concatenation and not from the
  // object's layout.
  static constexpr auto kFields = std::tuple_cat(
      std::tuple{field("id", &R::id), field("isJoinedWithPreviousSelection", &R::is_joined_with_previous_selection),
                 field("name", &R::name)},
      censor_selection_save_fields<R>());
};

// ---- The censor configuration ------------------------------------------------------------------------

// Pack or font name → the file that holds it.
using PackPaths = std::unordered_map<std::string, std::filesystem::path>;

struct CensorConfig {
  // The position in this vector is the layer order, so inserting, erasing or sorting changes what
  // lies on top. It also invalidates pointers and references to entries that get moved.
  std::vector<CensorSelection> censor_selections;
  // The save does not contain its own name, so renaming one means moving it to a new key. Keys are
  // unique, and `emplace` with a name already in use leaves the older save in place.
  std::unordered_map<std::string, CensorSelectionSave> censor_selection_saves;
  // The defaults are plain values and not optionals as in a selection, so one can be read for
  // every kind without a check. On a freshly constructed object they hold just the member
  // defaults, mostly zeros.
  BarCensorConfig default_bar_censor_config;
  PixelCensorConfig default_pixel_censor_config;
  BlurCensorConfig default_blur_censor_config;
  NoiseCensorConfig default_noise_censor_config;
  TriangleCensorConfig default_triangle_censor_config;
  BoxCensorConfig default_box_censor_config;
  GlitchCensorConfig default_glitch_censor_config;
  StickerCensorConfig default_sticker_censor_config;
  SobelCensorConfig default_sobel_censor_config;
  SplatterCensorConfig default_splatter_censor_config;
  RandomCensorConfig default_random_censor_config;
  // Paths compare by their written form and not by the file they reach: "a/./b" and "a/b" differ.
  // Two configurations that name the same files in different ways are therefore unequal.
  PackPaths sticker_pack_paths;
  PackPaths caption_pack_paths;
  PackPaths font_paths;
  friend bool operator==(const CensorConfig&, const CensorConfig&) = default;
};
// `CensorConfig`'s fields in order, for the record and for its partial form (same member names).
template <class R>
constexpr auto censor_config_fields() {
  // Both record types declare these members themselves, so plain pointers are enough and no
  // conversion as for the saved selection is needed. A listed member missing from either type
  // stops the build, but a member added to a struct and not listed here compiles and stays out of
  // both tables.
  return std::tuple{field("censorSelections", &R::censor_selections),
                    field("censorSelectionSaves", &R::censor_selection_saves),
                    field("defaultBarCensorConfig", &R::default_bar_censor_config),
                    field("defaultPixelCensorConfig", &R::default_pixel_censor_config),
                    field("defaultBlurCensorConfig", &R::default_blur_censor_config),
                    field("defaultNoiseCensorConfig", &R::default_noise_censor_config),
                    field("defaultTriangleCensorConfig", &R::default_triangle_censor_config),
                    field("defaultBoxCensorConfig", &R::default_box_censor_config),
                    field("defaultGlitchCensorConfig", &R::default_glitch_censor_config),
                    field("defaultStickerCensorConfig", &R::default_sticker_censor_config),
                    field("defaultSobelCensorConfig", &R::default_sobel_censor_config),
                    field("defaultSplatterCensorConfig", &R::default_splatter_censor_config),
                    field("defaultRandomCensorConfig", &R::default_random_censor_config),
                    field("stickerPackPaths", &R::sticker_pack_paths),
                    field("captionPackPaths", &R::caption_pack_paths),
                    field("fontPaths", &R::font_paths)};
}
template <>
struct RecordTable<CensorConfig> {
  using R = CensorConfig;
  static constexpr std::string_view kName = "CensorConfig";
  static constexpr auto kFields = censor_config_fields<R>();
};

// Every member optional; a present member is whole and replaces the current one.
struct PartialCensorConfig {
  // An empty optional leaves the current list alone, while a present but empty vector replaces it
  // with no selections at all. Changing a single selection means giving the whole list.
  std::optional<std::vector<CensorSelection>> censor_selections;
  std::optional<std::unordered_map<std::string, CensorSelectionSave>> censor_selection_saves;
  // Replacement goes no deeper than this level. If a present bar configuration has an empty
  // `stroke`, the resulting default has no stroke; the old one is not kept. Start from a full copy
  // of the current value when only one setting should change.
  std::optional<BarCensorConfig> default_bar_censor_config;
  std::optional<PixelCensorConfig> default_pixel_censor_config;
  std::optional<BlurCensorConfig> default_blur_censor_config;
  std::optional<NoiseCensorConfig> default_noise_censor_config;
  std::optional<TriangleCensorConfig> default_triangle_censor_config;
  std::optional<BoxCensorConfig> default_box_censor_config;
  std::optional<GlitchCensorConfig> default_glitch_censor_config;
  std::optional<StickerCensorConfig> default_sticker_censor_config;
  std::optional<SobelCensorConfig> default_sobel_censor_config;
  std::optional<SplatterCensorConfig> default_splatter_censor_config;
  std::optional<RandomCensorConfig> default_random_censor_config;
  // The maps are replaced and not merged: with packs A and B in place, a present map holding only
  // C leaves C alone. Include the entries that should remain.
  std::optional<PackPaths> sticker_pack_paths;
  std::optional<PackPaths> caption_pack_paths;
  std::optional<PackPaths> font_paths;
  friend bool operator==(const PartialCensorConfig&, const PartialCensorConfig&) = default;
};
template <>
struct RecordTable<PartialCensorConfig> {
  using R = PartialCensorConfig;
  static constexpr std::string_view kName = "PartialCensorConfig";
  // No other table here declares this flag, so code reading it has to allow for tables that lack
  // it.
  static constexpr bool kPartial = true;
  // The keys are those of CensorConfig, but each pointer here leads to a std::optional of the
  // corresponding type, so code that walks both tables together has to unwrap this side.
  static constexpr auto kFields = censor_config_fields<R>();
};

}  // namespace tessaly::config
