#pragma once

// Internal to the canvas library: the pixels of a picture shrunk through its smooth filter (a picture
// shader's Cubic filter, padded at its edges) worked out by our own code, bit for bit as Cairo's image
// backend works them out, so that a draw can take them as a picture instead of having Cairo resample
// every pixel of it.
//
// Cairo shrinks a picture by more than 3/4 through pixman's separable convolution: a box filter as wide
// as the scale, its weights in 16.16 fixed point for each of a number of phases within a pixel, under a
// fixed-point transform that Cairo fits to its own at the middle of the area drawn. The same transform,
// weights and whole-number sums give the same bytes. A picture Cairo samples another way (bilinearly when
// it is enlarged, shrunk less or halved on whole pixels), a rotated one or one beyond pixman's range is
// left to Cairo.

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas::detail {

class ScaledPicture {
 public:
  // The picture of `shader` as a Cairo paint samples it over the device pixels `area` (the clip, within
  // the target), `to_picture` being the pattern's matrix from device space to picture space; nullopt
  // where Cairo samples it another way.
  static std::optional<ScaledPicture> make(const ImageShader& shader, const cairo_matrix_t& to_picture,
                                           const IRect& area);

  const IRect& area() const { return p_.area; }
  // The premultiplied pixels of the area, row by row `stride` pixels apart.
  void fill(Pixel* out, std::size_t stride) const;

  // What the rows are worked out from: for each column of the area the picture's columns under the
  // filter (a tap beyond the picture takes its edge) and their weights, for each row the same. A column
  // whose taps all lie inside the picture is also known by its first tap and its phase, whose weights
  // `phase_weights_x` holds.
  struct Params {
    Image image;
    IRect area;
    std::int32_t taps_x = 0;
    std::int32_t taps_y = 0;
    std::vector<std::int32_t> columns;  // area width × taps_x
    std::vector<std::uint32_t> column_weights;
    std::vector<std::int32_t> first_x;  // area width; -1 where a tap falls outside the picture
    std::vector<std::int32_t> phase_x;
    std::vector<std::uint32_t> phase_weights_x;  // phases × taps_x
    std::vector<std::int32_t> rows;              // area height × taps_y
    std::vector<std::uint32_t> row_weights;
  };

 private:
  ScaledPicture() = default;
  Params p_;
};

}  // namespace tessaly::canvas::detail
