#pragma once

// Internal to the canvas library: a draw's coverage masks and scratch pictures of device rectangles, how
// far a draw reaches, and the bounds that keep their sizes sane.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/geometry.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"

namespace tessaly::canvas::detail {

// An 8-bit coverage picture of a device rectangle.
struct Mask {
  IRect rect;
  std::size_t stride = 0;
  std::vector<std::uint8_t> data;
  std::uint8_t* row(std::int32_t y) { return data.data() + static_cast<std::size_t>(y - rect.top) * stride; }
  const std::uint8_t* row(std::int32_t y) const {
    return data.data() + static_cast<std::size_t>(y - rect.top) * stride;
  }
};

// The coverage of the path as the paint's style draws it (without inverse filling or mask blur).
Mask render_coverage(const Path& path, const Paint& paint, const Matrix& ctm, const IRect& rect);

// How far a shape's paint reaches beyond its path's bounds, in device pixels.
float paint_outset(const Paint& paint, const Matrix& ctm);

// A blur's sigma in device pixels, at most `cap`: a blur wider than the surface's diagonal spreads it no
// differently to the eye, and its reach sizes every buffer of the draw.
float device_sigma(float sigma, float scale, float cap);

float mask_sigma(const Paint& paint, const Matrix& ctm, float cap);

// The largest blur sigma a draw on a `width × height` surface uses.
float sigma_cap(std::int32_t width, std::int32_t height);

// The most pixels a draw's scratch picture or coverage may hold: a few times the surface. Only a margin
// that a blur far beyond any surface's size would want gets cut down to it.
std::int64_t scratch_budget(std::int32_t width, std::int32_t height);

inline std::int64_t area_of(const IRect& r) { return static_cast<std::int64_t>(r.width()) * r.height(); }

// The smallest rectangle holding both.
IRect hull(const IRect& a, const IRect& b);

// `inner` grown by `margin` on each side and kept within `within` (when given) as far as `budget` allows:
// the margin is halved until the result fits.
IRect grow_within(const IRect& inner, std::int32_t margin, std::int64_t budget,
                  const std::optional<IRect>& within = std::nullopt);

// A premultiplied picture of a device rectangle, rows without gaps.
struct Picture {
  IRect rect;
  std::vector<Pixel> pixels;
  Pixel* row(std::int32_t y) { return pixels.data() + static_cast<std::size_t>(y - rect.top) * rect.width(); }
};

// Hands a scratch picture's buffer back for later draws on this thread.
void give_back(std::vector<Pixel>&& pixels);

Picture blank_picture(const IRect& rect);

// A Cairo surface over a picture's pixels placed at its device rectangle.
CairoSurfacePtr picture_surface(Picture& picture);

// The device pixels a per-pixel draw works on: the clip within the target, and for a plain fill or
// stroke only what its paint can reach. Nullopt when that is nothing.
std::optional<IRect> composite_region(const IRect& clip, const IRect& target, const Path* path, const Paint& paint,
                                      const Matrix& ctm, float sigma);

// The coverage of the shape over `region`, inverted for an inverse fill, then softened by the mask blur.
Mask shape_coverage(const Path& path, const Paint& paint, const Matrix& ctm, const IRect& region, float sigma,
                    std::int64_t budget);

// Draws of fewer pixels than this are blended on the calling thread, and not cut into parts.
inline constexpr std::int64_t kSerialPixels = std::int64_t{1} << 14;

// The parts of `region` where `mask` covers anything, as rectangles: bands of rows, each cut into the runs
// of columns that some row of the band covers (a gap narrower than a few pixels stays inside its run), and
// runs of the same columns in bands one under the other joined. Every blend keeps the old pixel where
// coverage is none, so the source and the blend are only needed here.
std::vector<IRect> covered_parts(const Mask& mask, const IRect& region);

}  // namespace tessaly::canvas::detail
