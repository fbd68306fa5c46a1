// Line drawings of many closed polygons rasterised by our own code, a band of rows per task, as Cairo
// rasterises them through a clip of several boxes: its stroker's outline (both sides of each contour, the
// corners joined outside and turned about inside, stroke_outline), cut to the boxes, sampled 15 times down
// each pixel row with each edge's crossing rounded to 1/256 of a pixel, and a row that no corner of the cut
// outline falls within worked out whole from where its edges cross the row's top and bottom (stroke_band).

#include "canvas/detail/stroke_raster.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/stroke_band.hpp"
#include "canvas/detail/stroke_edges.hpp"
#include "canvas/detail/stroke_outline.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas::detail {

namespace {

using namespace stroke;

// The rows of `box` cut into a few bands a thread of alike work: a row that meets a box weighs one and the
// edges that reach it (each is stepped through the row's sample rows), a row between the boxes nothing (it
// is cleared, not sampled).
std::vector<std::int32_t> work_cuts(std::span<const Edge> edges, std::span<const IRect> boxes, const IRect& box) {
  std::vector<std::int64_t> weight(static_cast<std::size_t>(box.height()) + 1, 0);
  for (const Edge& e : edges) {
    if (e.first_row > e.last_row) continue;
    weight[static_cast<std::size_t>(e.first_row - box.top)] += 1;
    weight[static_cast<std::size_t>(e.last_row + 1 - box.top)] -= 1;
  }
  std::vector<char> meets(static_cast<std::size_t>(box.height()), 0);
  for (const IRect& b : boxes) {
    for (std::int32_t y = std::max(b.top, box.top); y < std::min(b.bottom, box.bottom); ++y) {
      meets[static_cast<std::size_t>(y - box.top)] = 1;
    }
  }
  std::int64_t edges_here = 0, total = 0;
  for (std::size_t y = 0; y < meets.size(); ++y) {
    edges_here += weight[y];
    weight[y] = meets[y] ? edges_here + 1 : 0;
    total += weight[y];
  }
  const std::int64_t count = 4 * pool_threads();
  std::vector<std::int32_t> cuts{box.top};
  std::int64_t so_far = 0;
  for (std::int32_t y = box.top; y + 1 < box.bottom; ++y) {
    so_far += weight[static_cast<std::size_t>(y - box.top)];
    const auto next = static_cast<std::int64_t>(cuts.size());
    if (next < count && so_far * count >= total * next) cuts.push_back(y + 1);
  }
  cuts.push_back(box.bottom);
  return cuts;
}

// Points this far from the origin (in device pixels) are left to Cairo: the exact crossings below stay
// within 64 bits for edges of points within it.
constexpr double kReach = 1 << 15;

// The pen of a draw this raster takes: an anti-aliased stroke with a butt cap and a mitre or bevel join,
// points and pen alike under a scale the same on both axes, then a move; none for any other.
std::optional<Pen> pen_of(const Paint& paint, const std::array<double, 6>& matrix, const Matrix& ctm) {
  if (paint.style != PaintStyle::Stroke || !paint.anti_alias || !(paint.stroke_width > 0) ||
      paint.stroke_join == StrokeJoin::Round || paint.stroke_cap != StrokeCap::Butt) {
    return std::nullopt;
  }
  if (matrix[1] != 0 || matrix[2] != 0 || matrix[0] != matrix[3] || !(matrix[0] > 0) || ctm.kx != 0 || ctm.ky != 0 ||
      ctm.sx != ctm.sy || !(ctm.sx > 0)) {
    return std::nullopt;
  }
  Pen pen;
  pen.scale = ctm.sx;
  pen.identity = ctm.is_identity();
  pen.half_width = static_cast<double>(paint.stroke_width) / 2;
  pen.miter_limit = paint.stroke_miter;
  pen.miter = paint.stroke_join == StrokeJoin::Miter;
  if (!std::isfinite(pen.half_width) || pen.half_width * pen.scale > kReach) return std::nullopt;
  return pen;
}

// The outline's edges of every contour into `edges`, in the contours' order, made for runs of contours at
// once, and a box that holds the whole stroke into `extent`; false for a path of anything but closed
// contours of straight lines, or with a point beyond kReach.
bool outline_edges(const Path& path, const Pen& pen, const std::array<double, 6>& matrix, const IRect& box,
                   std::vector<Edge>& edges, Outline::FixedBox& extent) {
  const std::vector<Path::Contour> contours = path.contours();
  constexpr std::int32_t kContoursTogether = 32;
  const Bands contour_runs{0, static_cast<std::int32_t>(contours.size()), kContoursTogether};
  const auto runs = static_cast<std::size_t>(contour_runs.count());
  std::vector<std::vector<Edge>> run_edges(runs);
  std::vector<Outline::FixedBox> run_extents(runs);
  std::atomic<bool> drawable{true};
  run_bands(contour_runs, [&](std::int32_t r, std::int32_t begin, std::int32_t end) {
    Outline cut(pen, box, run_edges[static_cast<std::size_t>(r)]);
    std::vector<FixedPoint> points;
    for (std::int32_t i = begin; i < end; ++i) {
      const Path::Contour& c = contours[static_cast<std::size_t>(i)];
      if (c.verbs.size() < 2 || c.verbs.back() != Path::Verb::Close) return drawable.store(false);
      for (std::size_t k = 1; k + 1 < c.verbs.size(); ++k) {
        if (c.verbs[k] != Path::Verb::Line) return drawable.store(false);
      }
      points.clear();
      for (const Point& p : c.points) {
        const double x = matrix[0] * p.x + matrix[4], y = matrix[3] * p.y + matrix[5];
        if (!(std::fabs(x) <= kReach) || !(std::fabs(y) <= kReach)) return drawable.store(false);
        points.push_back({to_fixed(x), to_fixed(y)});
      }
      cut.contour(points);
    }
    run_extents[static_cast<std::size_t>(r)] = cut.extent();
  });
  if (!drawable.load()) return false;
  extent = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (std::size_t r = 0; r < runs; ++r) {
    edges.insert(edges.end(), run_edges[r].begin(), run_edges[r].end());
    const Outline::FixedBox& e = run_extents[r];
    extent = {std::min(extent.left, e.left), std::min(extent.top, e.top), std::max(extent.right, e.right),
              std::max(extent.bottom, e.bottom)};
  }
  return true;
}

// Whether Cairo intersects the stroke's outline with the clip's boxes: only when more than one box meets
// the stroke, and none holds it whole; else it rasterises the outline itself, which this does not follow.
bool cut_by_boxes(std::span<const IRect> boxes, const Outline::FixedBox& ext) {
  const auto meets = [&](const IRect& c) {
    return std::int64_t{c.right} * 256 > ext.left && std::int64_t{c.left} * 256 < ext.right &&
           std::int64_t{c.bottom} * 256 > ext.top && std::int64_t{c.top} * 256 < ext.bottom;
  };
  const auto holds = [&](const IRect& c) {
    return std::int64_t{c.left} * 256 <= ext.left && std::int64_t{c.right} * 256 >= ext.right &&
           std::int64_t{c.top} * 256 <= ext.top && std::int64_t{c.bottom} * 256 >= ext.bottom;
  };
  return std::count_if(boxes.begin(), boxes.end(), meets) >= 2 && std::none_of(boxes.begin(), boxes.end(), holds);
}

// The rows each edge reaches (into the edge), and by row of `box` the boxes whose left side an edge crosses
// within the row (returned, a bit a box); runs of edges at once.
std::vector<std::uint64_t> rows_and_splits(std::vector<Edge>& edges, std::span<const IRect> boxes, const IRect& box) {
  std::vector<std::uint64_t> split(static_cast<std::size_t>(box.height()), 0);
  std::vector<std::pair<Fixed, std::size_t>> lefts;
  for (std::size_t b = 0; b < boxes.size(); ++b) lefts.emplace_back(boxes[b].left * 256, b);
  std::sort(lefts.begin(), lefts.end());
  const Bands edge_runs{0, static_cast<std::int32_t>(edges.size()), 512};
  run_bands(edge_runs, [&](std::int32_t, std::int32_t begin, std::int32_t end) {
    for (std::int32_t i = begin; i < end; ++i) {
      Edge& e = edges[static_cast<std::size_t>(i)];
      e.first_row = static_cast<std::int32_t>(std::max(floored_div(e.top, kSubRows).quo, std::int64_t{box.top}));
      e.last_row =
          static_cast<std::int32_t>(std::min(floored_div(e.bottom - 1, kSubRows).quo, std::int64_t{box.bottom - 1}));
      const std::int64_t dx = e.lower.x - e.upper.x, dy = e.lower.y - e.upper.y;
      const Fixed lo = std::min(e.upper.x, e.lower.x), hi = std::max(e.upper.x, e.lower.x);
      for (auto it = std::upper_bound(lefts.begin(), lefts.end(), std::pair{lo, boxes.size()});
           it != lefts.end() && it->first < hi; ++it) {
        // Where the edge meets the side, rounded to the nearest as Cairo rounds an intersection.
        std::int64_t num = (std::int64_t{it->first} - e.upper.x) * dy;
        if (dx < 0) num = -num;
        const std::int64_t y = e.upper.y + floored_div(2 * num + std::abs(dx), 2 * std::abs(dx)).quo;
        const IRect& c = boxes[it->second];
        if (y < std::int64_t{c.top} * 256 || y >= std::int64_t{c.bottom} * 256) continue;
        const std::int64_t g = (kSubRows * y + 128) >> 8;
        const QuoRem row = floored_div(g, kSubRows);
        if (row.rem == 0 || row.quo < box.top || row.quo >= box.bottom) continue;
        std::atomic_ref(split[static_cast<std::size_t>(row.quo - box.top)])
            .fetch_or(std::uint64_t{1} << it->second, std::memory_order_relaxed);
      }
    }
  });
  return split;
}

// In order of their first sample row, and else as the outline made them: each edge placed once by a count
// of the edges that begin on each row (a sort moves them about many times), unless they begin over far more
// rows than there are edges.
void order_by_top(std::vector<Edge>& edges) {
  const auto by_top = [](const Edge& a, const Edge& b) { return a.top < b.top; };
  const auto [low, high] = std::minmax_element(edges.begin(), edges.end(), by_top);
  if (low != edges.end() && static_cast<std::size_t>(high->top - low->top) > 16 * edges.size() + 65536) {
    std::stable_sort(edges.begin(), edges.end(), by_top);
  } else if (low != edges.end()) {
    const std::int32_t first = low->top;
    std::vector<std::uint32_t> at(static_cast<std::size_t>(high->top - first) + 2, 0);
    for (const Edge& e : edges) ++at[static_cast<std::size_t>(e.top - first) + 1];
    std::partial_sum(at.begin(), at.end(), at.begin());
    ScratchBuffer<Edge> sorted(edges.size(), ScratchBuffer<Edge>::ForOverwrite{});
    for (const Edge& e : edges) sorted[at[static_cast<std::size_t>(e.top - first)]++] = e;
    std::swap(edges, sorted.vector());
  }
}

// For each band between `cuts`, the edges that reach into it, in order: an edge is set up again in each.
std::vector<std::vector<std::uint32_t>> band_orders(std::span<const Edge> edges, const std::vector<std::int32_t>& cuts,
                                                    const IRect& box) {
  std::vector<std::uint32_t> band_at(static_cast<std::size_t>(box.height()));
  for (std::size_t b = 0; b + 1 < cuts.size(); ++b) {
    std::fill(band_at.begin() + (cuts[b] - box.top), band_at.begin() + (cuts[b + 1] - box.top),
              static_cast<std::uint32_t>(b));
  }
  const auto band_of = [&](std::int32_t y) { return band_at[static_cast<std::size_t>(y - box.top)]; };
  std::vector<std::vector<std::uint32_t>> orders(cuts.size() - 1);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Edge& e = edges[i];
    if (e.first_row > e.last_row) continue;
    for (std::uint32_t b = band_of(e.first_row), to = band_of(e.last_row); b <= to; ++b) {
      orders[b].push_back(static_cast<std::uint32_t>(i));
    }
  }
  return orders;
}

}  // namespace

bool rasterize_polygon_stroke(const Path& path, const Paint& paint, const std::array<double, 6>& matrix,
                              const Matrix& ctm, std::span<const IRect> clip, const AlphaRows& out) {
  if (out.box.is_empty()) return false;
  const std::optional<Pen> pen = pen_of(paint, matrix, ctm);
  if (!pen) return false;
  // The clip's boxes in order of their left side, as the spans meet them; one bit a box below.
  std::vector<IRect> boxes(clip.begin(), clip.end());
  if (boxes.size() > 64) return false;
  std::sort(boxes.begin(), boxes.end(), [](const IRect& a, const IRect& b) { return a.left < b.left; });

  ScratchBuffer<Edge> edge_buffer;
  std::vector<Edge>& edges = edge_buffer.vector();
  Outline::FixedBox extent{};
  if (!outline_edges(path, *pen, matrix, out.box, edges, extent) || !cut_by_boxes(boxes, extent)) return false;
  const IRect& box = out.box;
  const std::vector<std::uint64_t> split = rows_and_splits(edges, boxes, box);
  order_by_top(edges);

  // Bands of alike work, a few a thread.
  const std::vector<std::int32_t> cuts = work_cuts(edges, boxes, box);
  const std::vector<std::vector<std::uint32_t>> orders = band_orders(edges, cuts, box);
  const std::span<const Edge> all(edges);
  run_parts(orders.size(), [&](std::size_t k) {
    // Each thread's work lists, kept in the bound memory; with none bound, this band's own.
    BandWork own;
    rasterize_band(all, orders[k], cuts[k], cuts[k + 1], boxes, split, out, kept_or(own));
  });
  return true;
}

}  // namespace tessaly::canvas::detail
