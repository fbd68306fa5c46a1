#pragma once

// Internal to the canvas library: Cairo handles and conversions.

#include <cstdint>
#include <memory>
#include <optional>

#include <cairo.h>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas::detail {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
struct CairoPatternDeleter {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using CairoPatternPtr = std::unique_ptr<cairo_pattern_t, CairoPatternDeleter>;

// What a canvas draws with: a Cairo context on its surface (or on a scratch picture).
struct CanvasContext {
  CairoPtr cr;
};

inline cairo_matrix_t to_cairo(const Matrix& m) { return {m.sx, m.ky, m.kx, m.sy, m.tx, m.ty}; }
inline Matrix from_cairo(const cairo_matrix_t& m) {
  return {static_cast<float>(m.xx), static_cast<float>(m.yx), static_cast<float>(m.xy),
          static_cast<float>(m.yy), static_cast<float>(m.x0), static_cast<float>(m.y0)};
}

// A Cairo surface reading the picture's pixels (which it keeps alive); Cairo never writes to a source.
CairoSurfacePtr image_surface(const Image& image);

// Makes the path Cairo's current path (in user space).
void emit_path(cairo_t* cr, const Path& path);
// A Cairo pattern for a gradient or picture shader; null for a pixel-kernel shader.
CairoPatternPtr make_pattern(const Shader& shader);
// The operators that Cairo applies exactly as our blend modes are defined, coverage included; nullopt
// for the modes that go our own way.
std::optional<cairo_operator_t> cairo_operator_for(BlendMode mode);
// Strokes the current path (already in device space) with the paint's pen under `ctm`.
void stroke_current_path(cairo_t* cr, const Paint& paint, const Matrix& ctm);

// A colour channel in 0..1 as Cairo keeps it: 16 bits, rounded to the nearest.
inline std::uint16_t cairo_color_short(double c) { return static_cast<std::uint16_t>(c * 65535.0 + 0.5); }

}  // namespace tessaly::canvas::detail
