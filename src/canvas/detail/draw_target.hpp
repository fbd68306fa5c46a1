#pragma once

// Internal to the canvas library: where a draw's pixels are, and the clips it goes through, in Cairo's
// terms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <cairo.h>

#include "canvas/canvas.hpp"
#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "core/error.hpp"

namespace tessaly::canvas::detail {

// A draw that cannot be made is left out, and why goes to the log.
void log_skipped_draw(std::string_view operation, const GeneralError& error);

// Where the current drawing target's pixels are, in device coordinates.
struct Target {
  Pixel* base = nullptr;
  std::size_t stride = 0;
  std::int32_t ox = 0;  // pixel = device + offset
  std::int32_t oy = 0;
  IRect bounds;  // device rectangle the target covers
  cairo_surface_t* surface = nullptr;

  Pixel* at(std::int32_t x, std::int32_t y) const {
    return base + static_cast<std::size_t>(y + oy) * stride + static_cast<std::size_t>(x + ox);
  }
};

Target current_target(cairo_t* cr);

std::optional<IRect> clip_extents(cairo_t* cr);

// A device rectangle as Cairo can take it: within its fixed-point range, where every surface lies far inside.
IRect within_cairo_range(const IRect& r);

std::array<double, 6> matrix_of(cairo_t* cr);

void set_matrix_of(cairo_t* cr, const std::array<double, 6>& a);

// Applies a clip to `cr`, whose transform is the clip's.
void apply_clip(cairo_t* cr, const detail::ClipRecord& clip);

// A clip of whole device pixels.
ClipRecord device_clip(cairo_t* cr, const IRect& r);

// The device boxes a clip lets through when each of its clips is all or nothing at every pixel; nullopt
// for any other clip.
std::optional<std::vector<IRect>> whole_pixel_boxes(std::span<const ClipRecord> clips);

}  // namespace tessaly::canvas::detail
