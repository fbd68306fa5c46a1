#pragma once

// The wall of text: words from a pool written in parallel tilted lines, repeated to fill a region,
// drawn over a selection's censor. The words and the sign of the angle are chosen once per selection.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/font_registry.hpp"
#include "censoring/selection_state.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

struct WallOfTextLayout {
  // The unit: each word followed by `gap` spaces, repeated along a line.
  std::vector<std::string> words;
  std::vector<float> word_advances;
  // For a word wider than a few frames: where each character starts (its byte and its x), so that a line
  // draws only the characters an area shows. Empty for the others.
  std::vector<std::vector<std::pair<std::size_t, float>>> word_marks;
  float space_advance = 0;
  double gap = 0;  // spaces after each word
  config::SolidOrAutomaticColor color;
  std::optional<config::CensorShadowConfig> shadow;  // only with a solid colour, scaled
  canvas::Font font;
  float angle = 0;        // degrees
  float unit_width = 0;   // the unit's advance
  float line_height = 0;  // at least 1 px
  float stagger = 0;      // along-line shift from one line to the next
  float stroke_size = 0;
  config::Color stroke_color;
  // The picture of a whole line last drawn, with what it was drawn for (its width and its margins' limit):
  // areas of one size, each given the same wall, draw it once.
  struct LinePicture {
    double width = 0;
    float reach = 0;
    canvas::Image image;
  };
  mutable std::optional<LinePicture> line_picture;
};

// Chooses the words and the angle on the selection's first frame (kept in `state`) and measures the
// unit. Nullopt for an empty word pool. `avg` is the mean surface side, `scale` avg / 1024.
std::optional<WallOfTextLayout> prepare_wall_of_text(core::Rng& rng, const canvas::FontRegistry& fonts,
                                                     const config::CensorWallOfTextConfig& config,
                                                     SelectionState& state, float avg, float scale);

// Where one line of the lattice goes: the centre of its unit run and its along-line shift, surface
// pixels. The lattice is anchored to the surface, so the text does not slide when the region moves.
struct WallLine {
  canvas::Point centre;         // of the line whose units start at `along` relative to the region centre
  float along = 0;              // Y − L/2 of the lattice: the along-line offset, in [−L/2, L/2)
  canvas::Point window_centre;  // where the line crosses the region's centre line across the lines
};
std::vector<WallLine> wall_of_text_lines(const WallOfTextLayout& layout, const canvas::Rect& region);

// Fills `region` with the lines, limited to `path` when given (through a feathered layer when
// `feathering` is above 0). An automatic colour shows `effect_image` through the letters. A unit
// width that is not above 0 or not finite draws nothing; however wide the unit, the line images
// hold only what the region shows. Errors: "Failed to create line surface", "Failed to create image
// shader". With `kept`, lines in an automatic colour over the whole surface are drawn from and kept in it;
// so are those through a path in device space, where the whole surface's lines (on the same lattice) stand
// for the region's and the path's (feathered) coverage alone bounds them.
Result<void, GeneralError> paint_wall_of_text(const WallOfTextLayout& layout, const canvas::Path* path,
                                              canvas::Canvas& canvas, const canvas::Image& effect_image,
                                              const canvas::Rect& region, float feathering,
                                              std::optional<KeptWallLines>* kept = nullptr);

}  // namespace tessaly::censoring
