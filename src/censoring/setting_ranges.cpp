#include "censoring/setting_ranges.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "censoring/glitch.hpp"
#include "censoring/splatter.hpp"

namespace tessaly::censoring {
namespace {

struct RangeEntry {
  std::string_view path;  // a list's position written "[]"
  SettingRange range;
};

constexpr SettingRange closed(double low, double high) { return {low, high, false}; }
constexpr SettingRange above(double low, double high) { return {low, high, true}; }

// Lengths are reference pixels, drawn times the frame's scale (width + height) / 2048: 2048 of them are the
// frame's width plus its height, longer than either side of any frame. A longer blur, cell, stroke or
// offset shows nothing more, and far beyond, near 1e30, the arithmetic of the drawing breaks.
constexpr double kLongest = 2048;
constexpr SettingRange kLength = closed(0, kLongest);
constexpr SettingRange kOffset = closed(-kLongest, kLongest);
// A factor of an area's side: a hundred times an area a fiftieth of the frame reaches past the frame, and
// an area grown from a detection as wide as an X11 frame can be (32767 pixels) stays within the ±4 million
// units the union of paths works in (canvas::Path::simplify).
constexpr double kLargestFactor = 100;
// An area's size, a factor of its detection's sides.
constexpr double kLargestArea = 10;
// Shares, chances, opacities and alphas.
constexpr SettingRange kFraction = closed(0, 1);
// A count of spaces or space widths along a line: more than an X11 screen's 32768 pixels (a space is a
// pixel wide or more) leaves no more than one word on a line of any frame.
constexpr SettingRange kSpaces = closed(0, 32768);
// A letter size in percent of the frame's mean side: letters are drawn at most that side tall.
constexpr SettingRange kLetterPercent = closed(0, 100);

// The numbers of the areas and decorations, the same for every kind that has them.
constexpr RangeEntry kSharedRanges[] = {
    // A size of 0 or below leaves no area at all. Ten times a detection's sides (the editors' largest) covers
    // most of a frame; larger areas, each painted over the whole frame, cost seconds a frame.
    {"area.size", above(0, kLargestArea)},
    // A negative corner radius draws no shape at all; one beyond the editors' largest, 500, rounds nothing
    // further on an area of a frame and costs its path more.
    {"area.rounding", closed(0, 500)},
    // The feathering drawn is at most 500 (feather_pixels): more fades nothing further.
    {"area.feathering", closed(0, 500)},
    {"areaJoining.leniency", closed(0, kLargestFactor)},
    // The border drawn is at most 100 wide (stroke_pixels).
    {"stroke.size", closed(0, 100)},
    // A shadow wider or more blurred than the editors' largest, 100, spreads over the frame, blurred anew
    // around each area.
    {"shadow.size", closed(0, 100)},
    {"shadow.offsetX", kOffset},
    {"shadow.offsetY", kOffset},
    {"shadow.blur", closed(0, 100)},
    // Letters of a tenth of the frame's mean side already stand taller than an area; larger ones hold whole
    // areas inside their strokes, which an automatic colour fills with the frame as it was. Below a hundredth
    // (letters of 15 pixels on a 1080p frame) the words over a frame outnumber what a frame's refresh can
    // draw, a hundred times over at the least size of 5 pixels.
    {"wallOfText.size", closed(1, 10)},
    {"wallOfText.gap", kSpaces},
    // A multiple of the letters' size: below a half the lines overlap until the letters run together into
    // one band, which an automatic colour fills with the frame as it was.
    {"wallOfText.lineHeight", closed(0.5, kLargestFactor)},
    {"wallOfText.lineStagger", kSpaces},
    // Degrees: a turn and more draws the same.
    {"wallOfText.angle", closed(-360, 360)},
    {"wallOfText.color.alpha", kFraction},
    {"wallOfText.strokeSize", kLength},
    {"wallOfText.shadow.size", kLength},
    {"wallOfText.shadow.offsetX", kOffset},
    {"wallOfText.shadow.offsetY", kOffset},
    {"wallOfText.shadow.blur", kLength},
    {"caption.color.alpha", kFraction},
    // A multiple of the text's height: below a half the lines of a caption stand on each other, and the
    // caption, fitted to its area by its width alone, grows letters as large as the area.
    {"caption.lineHeight", closed(0.5, kLargestFactor)},
    // A negative padding fits the caption to more than its area. Letters in a solid colour, each filled,
    // outlined and shadowed, cost more the larger they grow: below −25, ten areas' captions cost more than a
    // frame's refresh (far below, letters larger than an area hold it whole inside their strokes, which an
    // automatic colour fills with the frame as it was).
    {"caption.padding", closed(-25, kLongest)},
    // Cairo strokes every curve of the letters, each pixel of outline more over more rows (the shadow's pen
    // takes the outline too). Beyond these, ten areas' captions cost more than a frame's refresh, and the
    // letters, the smallest of them 20 pixels, already run together.
    {"caption.strokeWidth", closed(0, 8)},
    {"caption.shadow.size", closed(0, 10)},
    {"caption.shadow.offsetX", kOffset},
    {"caption.shadow.offsetY", kOffset},
    // A wider blur spreads each caption's shadow over its neighbours', and captions that meet are drawn one
    // after another rather than at once: beyond 50, ten areas' captions cost more than a frame's refresh.
    {"caption.shadow.blur", closed(0, 50)},
};

constexpr RangeEntry kBarRanges[] = {{"effect.opacity", kFraction}};

constexpr RangeEntry kPixelRanges[] = {
    // The cell (or halftone dot) size: 0 draws the smallest cells, of 2 pixels (halftone: 1).
    {"effect.size", kLength},
    {"effect.gridWidth", kLength},
    // Dots are spaced by their radius over the density: at 0 or below there is no spacing. The painter
    // spaces them no closer than at 4 (kMaxHalftoneDensity); the editor offers up to 10.
    {"effect.density", above(0, 10)},
    // Levels per channel: 256 leaves the colours as they are, and more have nothing more to keep.
    {"effect.channelColors", closed(0, 256)},
};

constexpr RangeEntry kBlurRanges[] = {{"effect.sigma", kLength}};

// The noise mixes each block by the amount plus a spread of about 0.2 either way: near 0 half the blocks
// or more keep their colour, and past 2 every block is all noise. The editor offers 0.05 to 5.
constexpr RangeEntry kNoiseRanges[] = {{"effect.amount", closed(0.05, 5)}};

constexpr RangeEntry kTriangleRanges[] = {
    // Vertices per frame: the editors offer up to 50,000; more (the painter holds them to one per
    // kPixelsPerTriangleVertex pixels of the region) cost more than the frame's refresh.
    {"effect.vertexCount", closed(0, 50000)},
    {"effect.threshold", kFraction},
    {"effect.accuracy", kFraction},
    // A blur below 0 has no filter: the painter fails.
    {"effect.blur", kLength},
    {"effect.fillColor.alpha", kFraction},
    {"effect.strokeColor.alpha", kFraction},
    // The grid lines drawn are at most 100 wide (stroke_pixels).
    {"effect.strokeSize", closed(0, 100)},
};

constexpr RangeEntry kBoxRanges[] = {
    {"effect.strokeSize", kLength},
    {"effect.fontSize", kLetterPercent},
};

constexpr RangeEntry kGlitchRanges[] = {
    // Shifts are distances whose direction is drawn per band (the sign is not read), at most 50 times a
    // third of the area's mean side: beyond, the bands would be read from outside the frame.
    {"effect.chromaticVerticalShiftIntensity", closed(-50, 50)},
    {"effect.chromaticHorizontalShiftIntensity", closed(-50, 50)},
    // The share of the shifted channel, extrapolated beyond 1; the harsh areas take five times it.
    {"effect.chromaticColorIntensity", closed(0, 50)},
    // Panels per area: the editors offer up to 10; more, each split and bordered, cost more than the frame's
    // refresh (the painter also draws at most kMaxGlitchPanelFrames frames' worth).
    {"effect.panelsAmount", closed(0, 10)},
    // Panel sizes are factors of the area's sides: at 0 or below a panel has no extent; beyond twice the
    // area (the editors' largest), each panel is as large as the frame.
    {"effect.panelsMinSize", above(0, 2)},
    {"effect.panelsMaxSize", above(0, 2)},
    // A factor of the panel's side: beyond its own side a panel may land clear of its area.
    {"effect.panelsScatter", kFraction},
    {"effect.panelsSplitChance", kFraction},
    // Gradient stops, in percent.
    {"effect.panelsColor.stops[].position", closed(0, 100)},
};

constexpr RangeEntry kSplatterRanges[] = {
    // Each level takes a try at least: more levels than kMaxSplatterTries are never reached.
    {"effect.recursions", closed(0, kMaxSplatterTries)},
    // Draws averaged per coordinate; the painter takes at most kMaxSplatterCentering.
    {"effect.centering", closed(0, kMaxSplatterCentering)},
    // Blot sizes are factors of the area's: at 0 or below a main blot is a pixel.
    {"effect.scale", above(0, kLargestFactor)},
    // No main blot splatters nothing; more than the editors' largest, 100 (a hundred blots a tenth of an
    // area's side), cost more than the frame's refresh.
    {"effect.amount", closed(1, 100)},
    // 0 draws no secondary blots; more than the editors' largest, 100 a ring, cost more than the refresh.
    {"effect.subScale", closed(0, kLargestFactor)},
    {"effect.subAmount", closed(0, 100)},
    {"effect.colorPool[].color.alpha", kFraction},
    // Relative chances: a million times another's is as good as always, and a pool's sum stays exact
    // enough in a float.
    {"effect.colorPool[].weight", closed(0, 1e6)},
};

// A weight is a share of the random pick: not a number, an infinity or a negative one is no share. Their sum
// is taken in double, so that every float weight keeps its share.
constexpr SettingRange kRandomWeight = closed(0, std::numeric_limits<float>::max());
constexpr std::string_view kRandomWeights = "censorWeights.";

std::span<const RangeEntry> effect_ranges(config::CensorKind kind) {
  switch (kind) {
    case config::CensorKind::Bar:
      return kBarRanges;
    case config::CensorKind::Pixel:
      return kPixelRanges;
    case config::CensorKind::Blur:
      return kBlurRanges;
    case config::CensorKind::Noise:
      return kNoiseRanges;
    case config::CensorKind::Triangle:
      return kTriangleRanges;
    case config::CensorKind::Box:
      return kBoxRanges;
    case config::CensorKind::Glitch:
      return kGlitchRanges;
    case config::CensorKind::Splatter:
      return kSplatterRanges;
    case config::CensorKind::Sobel:
    case config::CensorKind::Sticker:
    case config::CensorKind::Random:
      break;
  }
  return {};
}

// Whether `path` is the table's `pattern`, where the pattern's "[]" stands for any position "[n]".
bool path_matches(std::string_view pattern, std::string_view path) {
  std::size_t i = 0, j = 0;
  while (i < pattern.size() && j < path.size()) {
    if (pattern[i] == '[' && path[j] == '[') {
      ++j;
      while (j < path.size() && path[j] >= '0' && path[j] <= '9') ++j;
      ++i;
      continue;
    }
    if (pattern[i] != path[j]) return false;
    ++i;
    ++j;
  }
  return i == pattern.size() && j == path.size();
}

const SettingRange* find_range(std::span<const RangeEntry> entries, std::string_view path) {
  for (const RangeEntry& e : entries)
    if (path_matches(e.path, path)) return &e.range;
  return nullptr;
}

}  // namespace

std::string setting_number_text(float number) { return fmt::format("{}", number); }
std::string setting_number_text(std::int32_t number) { return fmt::format("{}", number); }
std::string setting_number_text(std::uint32_t number) { return fmt::format("{}", number); }

std::string setting_range_text(const SettingRange& range) {
  if (range.low_open) return fmt::format("more than {} up to {}", range.low, range.high);
  return fmt::format("{} to {}", range.low, range.high);
}

const SettingRange* setting_range(config::CensorKind kind, std::string_view path) {
  if (kind == config::CensorKind::Random) {
    if (!path.starts_with(kRandomWeights) || path.size() == kRandomWeights.size()) return nullptr;
    const std::string_view code = path.substr(kRandomWeights.size());
    return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ? &kRandomWeight
                                                                                              : nullptr;
  }
  if (path.starts_with("effect.")) return find_range(effect_ranges(kind), path);
  return find_range(kSharedRanges, path);
}

std::optional<SettingOutOfRange> first_random_weight_out_of_range(const config::RandomCensorConfig& random) {
  // The map's order is the hash's: the lowest code is named, the same every time.
  std::optional<std::pair<std::uint8_t, float>> first;
  for (const auto& [kind, weight] : random.censor_weights) {
    const std::uint8_t code = config::enum_code(kind);
    if (!kRandomWeight.holds(weight) && (!first || code < first->first)) first = {code, weight};
  }
  if (!first) return std::nullopt;
  return SettingOutOfRange{fmt::format("{}{}", kRandomWeights, first->first), first->second,
                           setting_number_text(first->second), &kRandomWeight};
}

std::string setting_out_of_range_text(const SettingOutOfRange& out) {
  if (!out.range) return fmt::format("{} {} has no usable range", out.path, out.value_text);
  return fmt::format("{} {} is out of its range, {}", out.path, out.value_text, setting_range_text(*out.range));
}

}  // namespace tessaly::censoring
