#pragma once

// The triangle censor: a low-polygon mesh whose vertices follow the frame's edges, filled with flat or
// sampled colours, optionally with outlined edges.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/lru_cache.hpp"
#include "canvas/path.hpp"
#include "censoring/delaunay.hpp"
#include "censoring/effect_step.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"

namespace tessaly::censoring {

// The part of the frame the mesh covers (Regular): the bounds grown by a twentieth of the frame on each
// side, rounded, clamped into the frame and at least one pixel wide and high.
canvas::Rect triangle_region(const canvas::Rect& bounds, float frame_width, float frame_height);

// The vertex budget of a region: vertexCount scaled by the region's share of the frame, saturated.
std::int32_t triangle_budget(std::uint32_t vertex_count, const canvas::Rect& region, float frame_width,
                             float frame_height);

// Each triangle is drawn on its own, so the vertices bound the work: at most one per 16 × 16 pixels of the
// region (triangles of about 128 pixels, still seen as facets). The editors offer up to 50,000 vertices;
// over a whole 1080p frame this keeps about 8,100.
inline constexpr double kPixelsPerTriangleVertex = 256;
std::int32_t bounded_triangle_budget(std::int32_t budget, const canvas::Rect& region);

// Distinct vertices in the width × height grid: a jittered grid for (1 − accuracy) of the budget (at least
// 5 points; accuracy taken within 0 to 1), the four corners, then edge points spread over what the budget
// leaves. Sorted.
std::vector<IntPoint> triangle_vertices(std::span<const IntPoint> edges, std::int32_t budget, float accuracy,
                                        std::int32_t width, std::int32_t height);

// The part of the frame whose pixels give the triangles their automatic colours: `w` × `h` pixels of `image`
// from (`left`, `top`), read in place where the centroids fall rather than copied whole.
struct TriangleRegion {
  const canvas::Image& image;
  std::int32_t left, top, w, h;

  // The pixel at triangle `t`'s whole-number centroid (its red, green and blue bytes as the premultiplied
  // pixel holds them; black outside the region or the frame), with alpha round(alpha × 255) clamped to 0..255.
  config::Color centroid_color(std::span<const IntPoint> vertices, const std::array<std::uint32_t, 3>& t,
                               float alpha) const;
};

// The region's pixels each in the triangles' centroid colours (with `alpha`, premultiplied) mixed by the exact
// share of the pixel each covers, the last row and column as the ones before them. Triangles that share an edge
// split its pixels between them: a mesh over the region leaves no seam for the frame to show through.
canvas::Image mesh_fills(const TriangleRegion& px, std::span<const std::array<std::uint32_t, 3>> triangles,
                         std::span<const IntPoint> vertices, float alpha);

// Draws the triangles in region coordinates (the canvas is already translated to the region).
// Error: "Failed to create shader from image", "Failed to read pixels from image".
Result<void, GeneralError> paint_triangles(const config::TriangleCensorEffectConfig& config, canvas::Canvas& canvas,
                                           const canvas::Image& image, const canvas::Rect& region, float stroke_width,
                                           std::span<const std::array<std::uint32_t, 3>> triangles,
                                           std::span<const IntPoint> vertices);

// The triangles (in the coordinates of `region`, whose corner lies at `region`'s top-left in the outline's)
// whose paint, reaching `reach` beyond their corners, can touch a pixel of a hard clip to `outline`: the
// bounds of one of its contours, grown by the anti-aliased edges. The others, in order, are left out.
std::vector<std::array<std::uint32_t, 3>> triangles_in_clip(std::span<const std::array<std::uint32_t, 3>> triangles,
                                                            std::span<const IntPoint> vertices,
                                                            const canvas::Path& outline, const canvas::Rect& region,
                                                            float reach);

// The effect step. `inverse_stroke_size` is the kind's stroke size, whose width the edges take in Inverse
// mode. Errors: "Failed to create auxiliary surface", "Failed to create image filter", "Failed to create blur
// image filter", "Failed to read pixels from auxiliary canvas", "While drawing triangles".
Result<void, GeneralError> paint_triangle_step(const config::TriangleCensorEffectConfig& config, const EffectStep& step,
                                               std::optional<float> inverse_stroke_size);

// How the calling thread's kept meshes in the bound memory fared (counts since the memory began; zeros with
// none bound): a mesh is kept for the last regions, settings and pixels it was made for.
canvas::CacheCounts mesh_cache_counts();

}  // namespace tessaly::censoring
