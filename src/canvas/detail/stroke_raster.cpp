// Line drawings of many closed polygons rasterised by our own code, a band of rows per task, as Cairo
// rasterises them through a clip of several boxes: its stroker's outline (both sides of each contour, the
// corners joined outside and turned about inside), cut to the boxes, sampled 15 times down each pixel row
// with each edge's crossing rounded to 1/256 of a pixel, and a row that no corner of the cut outline falls
// within worked out whole from where its edges cross the row's top and bottom.

#include "canvas/detail/stroke_raster.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas::detail {

namespace {

// Cairo's coordinates: 24.8 fixed point.
using Fixed = std::int32_t;
struct FixedPoint {
  Fixed x = 0, y = 0;
  friend bool operator==(const FixedPoint&, const FixedPoint&) = default;
};

// Products of fixed-point coordinates' products, as Cairo's intersections take them.
__extension__ using Wide = __int128;

// Rounded to the nearest, ties to even, as Cairo's conversion rounds.
Fixed to_fixed(double v) { return static_cast<Fixed>(std::nearbyint(v * 256.0)); }
double to_double(Fixed v) { return static_cast<double>(v) / 256.0; }

// Sample rows per pixel row.
constexpr std::int32_t kSubRows = 15;

// The sample row at or below a fixed-point y, as Cairo's rasteriser places an edge's ends.
std::int32_t sample_row(Fixed y) { return static_cast<std::int32_t>((std::int64_t{kSubRows} * y + 128) >> 8); }

// An edge of the outline, from its upper end to its lower one, winding `dir` left to right across it.
struct Edge {
  FixedPoint upper, lower;
  std::uint64_t id = 0;              // which edge it is, as a well-mixed hash of its ends
  std::int32_t top = 0, bottom = 0;  // the sample rows it spans, [top, bottom)
  std::int32_t dir = 1;
  std::int32_t first_row = 0, last_row = 0;  // the pixel rows of the drawing it reaches; none: first past last
};

std::uint64_t id_of(FixedPoint upper, FixedPoint lower) {
  const auto word = [](FixedPoint p) {
    return std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32 | static_cast<std::uint32_t>(p.y);
  };
  std::uint64_t h = word(upper) * 0x9E3779B97F4A7C15ull;
  h ^= word(lower) + (h >> 29);
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// A quotient and a remainder: an exact fraction.
struct QuoRem {
  std::int64_t quo, rem;
};
QuoRem floored_div(std::int64_t a, std::int64_t b) {
  QuoRem d{a / b, a % b};
  if (d.rem != 0 && (d.rem < 0) != (b < 0)) {
    d.quo -= 1;
    d.rem += b;
  }
  return d;
}

// An edge on its sample rows: its crossing of the current one, exact as a quotient and a remainder over
// `ey`, and the step to the next.
struct alignas(64) EdgeState {
  // What every sample row reads, in one cache line.
  std::int64_t quo = 0, rem = 0, ey = 1, step_quo = 0, step_rem = 0, half_ey = 0;
  Fixed at = 0;  // the crossing rounded to 1/256 of a pixel, as Cairo's cell
  std::int32_t dir = 1, bottom = 0;
  std::uint64_t id = 0;
  FixedPoint upper;
  std::int64_t ex = 0;
  // Half a sample row's step, each part rounded towards zero as Cairo halves it: from a sample to the
  // pixel row's top.
  std::int64_t half_quo = 0, half_rem = 0;

  Fixed cell() const { return at; }
  // A crossing of this edge rounded to 1/256 of a pixel, as Cairo rounds it into a cell.
  Fixed cell_of(QuoRem x) const { return static_cast<Fixed>(x.quo + (x.rem >= half_ey ? 1 : 0)); }
  void round() { at = cell_of({quo, rem}); }
  // Where the edge's line crosses the middle of sample row g, exactly.
  QuoRem crossing(std::int32_t g) const {
    QuoRem x = floored_div((std::int64_t{2 * g + 1} * 256 - std::int64_t{upper.y} * kSubRows * 2) * ex, ey);
    x.quo += upper.x;
    return x;
  }
  void step() {
    rem += step_rem;
    const std::int64_t carry = rem >= ey ? 1 : 0;
    rem -= carry * ey;
    quo += step_quo + carry;
    round();
  }
};

// The edge from sample row `from` on, as Cairo's rasteriser sets one up: its crossing of a sample row
// taken at the row's middle.
EdgeState edge_state(const Edge& edge, std::int32_t from) {
  EdgeState e;
  e.id = edge.id;
  e.upper = edge.upper;
  e.bottom = edge.bottom;
  e.dir = edge.dir;
  const std::int64_t ex = std::int64_t{edge.lower.x - edge.upper.x} * 256;
  e.ex = ex;
  e.ey = std::int64_t{edge.lower.y - edge.upper.y} * kSubRows * 512;
  const QuoRem x = e.crossing(std::max(from, edge.top));
  e.quo = x.quo;
  e.rem = x.rem;
  const QuoRem step = floored_div(ex * 512, e.ey);
  e.step_quo = step.quo;
  e.step_rem = step.rem;
  e.half_quo = (ex * 512 / e.ey) / 2;
  e.half_rem = (ex * 512 % e.ey) / 2;
  e.half_ey = e.ey / 2;
  e.round();
  return e;
}

// Cairo's unit slope of a segment.
struct Slope {
  double x = 0, y = 0;
};
Slope normalized(double dx, double dy) {
  if (dx == 0) return {0, dy > 0 ? 1.0 : -1.0};
  if (dy == 0) return {dx > 0 ? 1.0 : -1.0, 0};
  const double mag = std::hypot(dx, dy);
  return {dx / mag, dy / mag};
}

// How the pen is held: its half width and the transform it goes through.
struct Pen {
  double half_width = 0;
  double scale = 1;      // the transform's scale, alike on both axes
  bool identity = true;  // no transform at all: Cairo then skips the round trip through it
  double miter_limit = 4;
  bool miter = true;
};

// A segment's unit slope and the offset from its line to the side of the stroke Cairo calls
// counter-clockwise, rounded to fixed point as Cairo's stroker rounds it.
struct Face {
  Slope slope;
  FixedPoint offset;
};
Face face_of(FixedPoint a, FixedPoint b, const Pen& pen) {
  Face f;
  f.slope = normalized(to_double(b.x - a.x), to_double(b.y - a.y));
  double dx = -f.slope.y * pen.half_width, dy = f.slope.x * pen.half_width;
  if (!pen.identity) {
    const Slope user = normalized(f.slope.x / pen.scale, f.slope.y / pen.scale);
    dx = -user.y * pen.half_width * pen.scale;
    dy = user.x * pen.half_width * pen.scale;
  }
  f.offset = {to_fixed(dx), to_fixed(dy)};
  return f;
}

FixedPoint plus(FixedPoint a, FixedPoint o) { return {a.x + o.x, a.y + o.y}; }
FixedPoint minus(FixedPoint a, FixedPoint o) { return {a.x - o.x, a.y - o.y}; }

// The outline Cairo's stroker makes of a path of closed contours, as edges: for each contour a line of
// points on either side of it, joined at each corner on the outer side (a mitre's point, or a bevel) and
// turned about the corner itself on the inner side. Its inside is where the winding is not zero.
class Outline {
 public:
  Outline(const Pen& pen, const IRect& box, std::vector<Edge>& out)
      : pen_(pen),
        out_(out),
        reach_(static_cast<std::int64_t>(std::ceil(pen.half_width * pen.scale * pen.miter_limit)) * 256 + 512) {
    box_ = {box.left * 256, box.top * 256, box.right * 256, box.bottom * 256};
  }

  struct FixedBox {
    std::int64_t left, top, right, bottom;
  };
  // A box that holds the whole stroke, in fixed point.
  const FixedBox& extent() const { return extent_; }

  // One closed contour of straight lines, its points already in fixed point.
  void contour(std::vector<FixedPoint>& points) {
    // Cairo leaves out a line to where it is, and the closing line to the start.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    while (points.size() > 1 && points.back() == points.front()) points.pop_back();
    const std::size_t n = points.size();
    if (n < 2) return;  // a closed contour of one point: no line, and a butt pen draws nothing
    // Only a contour that reaches the box: the others put no edge into its rows.
    Fixed left = INT_MAX, right = INT_MIN, top = INT_MAX, bottom = INT_MIN;
    for (const FixedPoint& q : points) {
      left = std::min(left, q.x);
      right = std::max(right, q.x);
      top = std::min(top, q.y);
      bottom = std::max(bottom, q.y);
    }
    extent_ = {std::min(extent_.left, left - reach_), std::min(extent_.top, top - reach_),
               std::max(extent_.right, right + reach_), std::max(extent_.bottom, bottom + reach_)};
    if (right + reach_ <= box_.left || left - reach_ >= box_.right || bottom + reach_ <= box_.top ||
        top - reach_ >= box_.bottom) {
      return;
    }
    faces_.resize(n);
    for (std::size_t i = 0; i < n; ++i) faces_[i] = face_of(points[i], points[(i + 1) % n], pen_);
    cw_.clear();
    ccw_.clear();
    // The first segment's start, then each segment's end with the corner to the next one before it.
    cw_.push_back(minus(points[0], faces_[0].offset));
    ccw_.push_back(plus(points[0], faces_[0].offset));
    for (std::size_t i = 0; i < n; ++i) {
      const FixedPoint b = points[(i + 1) % n];
      if (i > 0) join(points[i], faces_[i - 1], faces_[i], points[i - 1], points[(i + 1) % n], false);
      cw_.push_back(minus(b, faces_[i].offset));
      ccw_.push_back(plus(b, faces_[i].offset));
    }
    // The corner back at the start closes both lines.
    join(points[0], faces_[n - 1], faces_[0], points[n - 1], points[1 % n], true);
    // Cairo winds the counter-clockwise line the other way: the stroke is what lies between the two.
    add(cw_, 1);
    add(ccw_, -1);
  }

 private:
  // The corner at `v` between the face in (from `before`) and the face out (to `after`). Cairo turns
  // clockwise when the slope in is less than the slope out (a turn back along the same line counts by the
  // slopes' signs).
  void join(FixedPoint v, const Face& in, const Face& out, FixedPoint before, FixedPoint after, bool closing) {
    const std::int64_t in_dx = v.x - before.x, in_dy = v.y - before.y;
    const std::int64_t out_dx = after.x - v.x, out_dy = after.y - v.y;
    std::int64_t cmp = in_dy * out_dx - out_dy * in_dx;
    if (cmp == 0) {
      if ((in_dx ^ out_dx) < 0 || (in_dy ^ out_dy) < 0) {
        cmp = (in_dx > 0 || (in_dx == 0 && in_dy < 0)) ? 1 : -1;
      }
    }
    if (cmp == 0) {  // straight on: no corner
      if (closing) {
        cw_.front() = cw_.back();
        ccw_.front() = ccw_.back();
      }
      return;
    }
    const bool clockwise = cmp < 0;
    std::vector<FixedPoint>& outer = clockwise ? cw_ : ccw_;
    std::vector<FixedPoint>& inner = clockwise ? ccw_ : cw_;
    const auto on = [&](FixedPoint p, FixedPoint o, bool ccw) { return ccw ? plus(p, o) : minus(p, o); };
    const FixedPoint p_in = on(v, in.offset, !clockwise), p_out = on(v, out.offset, !clockwise);
    // Inner side: about the corner itself.
    inner.push_back(v);
    inner.push_back(on(v, out.offset, clockwise));
    if (closing) inner.front() = inner.back();
    // Outer side: the mitre's point in place of the face's, or a bevel to the next face.
    const double in_dot_out = in.slope.x * out.slope.x + in.slope.y * out.slope.y;
    if (pen_.miter && 2 <= pen_.miter_limit * pen_.miter_limit * (1 + in_dot_out)) {
      const double x1 = to_double(p_in.x), y1 = to_double(p_in.y), x2 = to_double(p_out.x), y2 = to_double(p_out.y);
      const double dx1 = in.slope.x, dy1 = in.slope.y, dx2 = out.slope.x, dy2 = out.slope.y;
      const double my = ((x2 - x1) * dy1 * dy2 - y2 * dx2 * dy1 + y1 * dx1 * dy2) / (dx1 * dy2 - dx2 * dy1);
      const double mx = std::fabs(dy1) >= std::fabs(dy2) ? (my - y1) * dx1 / dy1 + x1 : (my - y2) * dx2 / dy2 + x2;
      // Cairo bevels a mitre whose point does not lie between the two faces (nearly parallel sides).
      const double ix = to_double(v.x), iy = to_double(v.y);
      const auto side = [](double ax, double ay, double bx, double by) {
        const double c = ax * by - bx * ay;
        return c > 0 ? 1 : c < 0 ? -1 : 0;
      };
      if (std::isfinite(mx) && std::isfinite(my) &&
          side(x1 - ix, y1 - iy, mx - ix, my - iy) != side(x2 - ix, y2 - iy, mx - ix, my - iy)) {
        const FixedPoint m{to_fixed(mx), to_fixed(my)};
        outer.back() = m;
        if (closing) outer.front() = m;
        return;
      }
    }
    outer.push_back(p_out);
  }

  // The edges of a line of points (its last point is its first again), wound `dir` along the line.
  void add(const std::vector<FixedPoint>& line, std::int32_t dir) {
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      Edge e;
      e.upper = line[k];
      e.lower = line[k + 1];
      e.dir = dir;
      if (e.lower.y < e.upper.y) {
        std::swap(e.upper, e.lower);
        e.dir = -dir;
      }
      e.id = id_of(e.upper, e.lower);
      e.top = sample_row(e.upper.y);
      e.bottom = sample_row(e.lower.y);
      if (e.bottom > e.top) out_.push_back(e);
    }
  }

  const Pen& pen_;
  std::vector<Edge>& out_;
  std::int64_t reach_;  // how far the pen reaches beyond a contour's points, in fixed point
  FixedBox box_{};
  FixedBox extent_{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  std::vector<Face> faces_;
  std::vector<FixedPoint> cw_, ccw_;
};

// A span of the stroke within the clip on a sample row (fixed point, relative to the box's left), and the
// edges its ends lie on; an end on a box's side has none.
struct ClipSpan {
  Fixed left, right;
  const EdgeState* l;
  const EdgeState* r;
};

// What a band works with, kept per thread from draw to draw.
struct BandWork {
  std::vector<EdgeState> states;           // the band's edges so far
  std::vector<std::uint32_t> active;       // those on the current sample row, in order of their crossing
  std::vector<ClipSpan> last;              // the spans of the row's last sample row
  std::vector<std::size_t> row_boxes;      // the boxes on the current row, in order of their left side
  std::vector<std::int32_t> height, area;  // Cairo's cells: covered height and uncovered area per pixel
};

// Cairo's cells for a row, over the box's columns; those left of it count only towards the cover.
class Cells {
 public:
  Cells(BandWork& w, std::int32_t width) : height_(w.height), area_(w.area), width_(width) {}
  void add(std::int64_t ix, std::int64_t height, std::int64_t area) {
    if (ix < 0) {
      carry_ += static_cast<std::int32_t>(height);
      return;
    }
    if (ix > width_) return;
    const auto i = static_cast<std::int32_t>(ix);
    touched_left_ = std::min(touched_left_, i);
    touched_right_ = std::max(touched_right_, i);
    height_[static_cast<std::size_t>(i)] += static_cast<std::int32_t>(height);
    area_[static_cast<std::size_t>(i)] += static_cast<std::int32_t>(area);
  }
  // A span [x1, x2) of one sample row, in fixed point relative to the box.
  void add_span(Fixed x1, Fixed x2) {
    if (x1 >= x2) return;
    const std::int32_t ix1 = x1 >> 8, fx1 = x1 & 255, ix2 = x2 >> 8, fx2 = x2 & 255;
    if (ix1 == ix2) {
      add(ix1, 0, 2 * (fx1 - fx2));
      return;
    }
    add(ix1, 1, 2 * fx1);
    add(ix2, -1, -2 * fx2);
  }
  // An edge down a whole row, from x1 at its top to x2 at its bottom (exact, over `ey`; fixed point
  // relative to the box), as Cairo adds it: the heights where it leaves each column in sample rows,
  // rounded down.
  void add_row_edge(QuoRem x1, QuoRem x2, std::int64_t ey, std::int32_t sign) {
    std::int64_t ix1 = x1.quo >> 8, fx1 = x1.quo & 255, ix2 = x2.quo >> 8, fx2 = x2.quo & 255;
    if (ix1 == ix2) {
      add(ix1, sign * kSubRows, sign * (fx1 + fx2) * kSubRows);
      return;
    }
    if (ix2 < ix1) {
      std::swap(ix1, ix2);
      std::swap(fx1, fx2);
      std::swap(x1, x2);
    }
    const std::int64_t dx = (x2.quo - x1.quo) * ey + (x2.rem - x1.rem);
    const std::int64_t to_column = ((ix1 + 1) * 256 * ey - (x1.quo * ey + x1.rem)) * kSubRows;
    std::int64_t y = to_column / dx, y_rem = to_column % dx;
    add(ix1, sign * y, sign * y * (256 + fx1));
    std::int64_t y_last = y;
    if (ix1 + 1 < ix2) {
      const std::int64_t per_column = kSubRows * 256 * ey / dx, per_column_rem = kSubRows * 256 * ey % dx;
      for (++ix1; ix1 != ix2; ++ix1) {
        y += per_column;
        y_rem += per_column_rem;
        if (y_rem >= dx) {
          ++y;
          y_rem -= dx;
        }
        add(ix1, sign * (y - y_last), sign * (y - y_last) * 256);
        y_last = y;
      }
    }
    add(ix2, sign * (kSubRows - y_last), sign * (kSubRows - y_last) * fx2);
  }
  // Forgets what was added to the row.
  void discard() {
    if (touched_left_ <= touched_right_) {
      std::fill(height_.begin() + touched_left_, height_.begin() + touched_right_ + 1, 0);
      std::fill(area_.begin() + touched_left_, area_.begin() + touched_right_ + 1, 0);
    }
    touched_left_ = INT_MAX;
    touched_right_ = INT_MIN;
    carry_ = 0;
  }
  // The row's coverage as Cairo turns the cells into it; the cells start again empty.
  void blit(std::uint8_t* row) {
    const auto width = static_cast<std::size_t>(width_);
    const auto alpha = [](std::int32_t a) { return static_cast<std::uint8_t>((a + (a << 4) + 256) >> 9); };
    std::int32_t cover = carry_ * 512;
    carry_ = 0;
    if (touched_left_ > touched_right_) {
      std::memset(row, alpha(cover), width);
      return;
    }
    const auto first = static_cast<std::size_t>(touched_left_);
    const auto last = std::min(static_cast<std::size_t>(touched_right_), width - 1);
    std::memset(row, alpha(cover), first);
    for (std::size_t x = first; x <= last; ++x) {
      cover += height_[x] * 512;
      row[x] = alpha(cover - area_[x]);
    }
    if (last + 1 < width) std::memset(row + last + 1, alpha(cover), width - last - 1);
    std::fill(height_.begin() + touched_left_, height_.begin() + touched_right_ + 1, 0);
    std::fill(area_.begin() + touched_left_, area_.begin() + touched_right_ + 1, 0);
    touched_left_ = INT_MAX;
    touched_right_ = INT_MIN;
  }

 private:
  std::vector<std::int32_t>& height_;
  std::vector<std::int32_t>& area_;
  std::int32_t width_;
  std::int32_t touched_left_ = INT_MAX, touched_right_ = INT_MIN;
  std::int32_t carry_ = 0;
};

// Half a sample row up from a crossing: the pixel row's top, from its first sample row's middle.
QuoRem half_up(QuoRem x, const EdgeState& e) {
  x.quo -= e.half_quo;
  x.rem -= e.half_rem;
  if (x.rem < 0) {
    --x.quo;
    x.rem += e.ey;
  } else if (x.rem >= e.ey) {
    ++x.quo;
    x.rem -= e.ey;
  }
  return x;
}

// Rows [y0, y1) of the coverage from `edges` (those of `order`, in order of their first sample row).
// Cairo works a row out whole when no edge of its cut outline starts below the row's first sample row or
// ends within the row, and the edges keep their order: each edge then goes from where it crosses the row's
// top to where it crosses the next row's, both found half a sample row up from those rows' first sample
// rows. Else it sums the 15 sample rows. The cut outline's edges are the ends of the spans within the clip,
// each an edge of the outline or a box's side: where a sample row's spans end on other edges than the last
// one's, a corner of it lies between them. `split` names, by row, the boxes whose left side an edge of the
// outline crosses within the row: Cairo begins the span there again.
void rasterize_band(std::span<const Edge> edges, std::span<const std::uint32_t> order, std::int32_t y0, std::int32_t y1,
                    std::span<const IRect> clip, std::span<const std::uint64_t> split, const AlphaRows& out,
                    BandWork& w) {
  const IRect& box = out.box;
  w.height.assign(static_cast<std::size_t>(box.width()) + 1, 0);
  w.area.assign(static_cast<std::size_t>(box.width()) + 1, 0);
  w.states.clear();
  w.states.reserve(order.size());  // the spans keep pointers to the states
  w.active.clear();
  Cells cells(w, box.width());
  const Fixed shift = box.left * 256;
  std::size_t next = 0;

  // What sample row g adds: its spans within the clip go into the cells, and into `found` when asked for;
  // returned, a hash of the lines the spans end on, and in `box_lefts` the boxes whose left side begins a
  // span. The edges are then stepped on to the next sample row.
  std::uint64_t box_lefts = 0;
  std::vector<std::size_t>& row_boxes = w.row_boxes;
  const auto sample = [&](std::int32_t g, std::vector<ClipSpan>* found) {
    if (found) found->clear();
    std::uint64_t hash = 0;
    // The edges that begin on this sample row come in; then all in order of their crossing (nearly in order
    // already).
    for (; next < order.size() && edges[order[next]].top <= g; ++next) {
      const Edge& e = edges[order[next]];
      if (e.bottom <= g) continue;
      w.active.push_back(static_cast<std::uint32_t>(w.states.size()));
      w.states.push_back(edge_state(e, g));
    }
    // In order of the exact crossings, as Cairo orders the edges it intersects: nearly alike edges (the two
    // triangles' edges along a side they share) change places where they cross, not where they round apart.
    std::vector<std::uint32_t>& act = w.active;
    const auto before = [&](const EdgeState& a, const EdgeState& b) {
      if (a.quo != b.quo) return a.quo < b.quo;
      return static_cast<Wide>(a.rem) * b.ey < static_cast<Wide>(b.rem) * a.ey;
    };
    for (std::size_t k = 1; k < act.size(); ++k) {
      const std::uint32_t e = act[k];
      const EdgeState& x = w.states[e];
      if (!before(x, w.states[act[k - 1]])) continue;
      std::size_t j = k;
      for (; j > 0 && before(x, w.states[act[j - 1]]); --j) act[j] = act[j - 1];
      act[j] = e;
    }
    // Each span of the union, cut by the clip's boxes on this row (in order of their left side; the spans
    // come in order too).
    std::size_t first_box = 0;
    const auto emit = [&](Fixed left, Fixed right, const EdgeState* l, const EdgeState* r) {
      for (std::size_t k = first_box; k < row_boxes.size(); ++k) {
        const std::size_t b = row_boxes[k];
        const IRect& c = clip[b];
        const Fixed bl = c.left * 256, br = c.right * 256;
        if (br <= left) {
          if (k == first_box) ++first_box;
          continue;
        }
        if (bl >= right) break;
        const bool own_left = left >= bl, own_right = right <= br;
        ClipSpan cs{};
        cs.left = (own_left ? left : bl) - shift;
        cs.right = (own_right ? right : br) - shift;
        cs.l = own_left ? l : nullptr;
        cs.r = own_right ? r : nullptr;
        if (!own_left) box_lefts |= std::uint64_t{1} << b;
        // The spans in order, each by the edges it ends on (a box's side by the box).
        hash = std::rotl(hash, 7) ^ (own_left ? l->id : b * 0x9E3779B97F4A7C15ull + 1) ^
               std::rotl(own_right ? r->id : b * 0xC2B2AE3D27D4EB4Full + 2, 29);
        cells.add_span(cs.left, cs.right);
        if (found) found->push_back(cs);
      }
    };
    // Where the winding leaves and comes back to none; spans that touch are one.
    std::int32_t winding = 0;
    Fixed left = 0, right = 0;
    const EdgeState *l = nullptr, *r = nullptr;
    bool open = false;
    // Each edge is stepped on to the next sample row as it is passed (a span keeps its ends' cells; the
    // lines it ends on do not move), and those that end here go.
    std::size_t kept = 0;
    for (const std::uint32_t i : act) {
      EdgeState& e = w.states[i];
      const std::int32_t was = winding;
      winding += e.dir;
      if (was == 0 && winding != 0) {
        const Fixed c = e.cell();
        if (!open || c != right) {  // else it touches the span before: that goes on
          if (open && right > left) emit(left, right, l, r);
          left = c;
          l = &e;
          open = true;
        }
      } else if (was != 0 && winding == 0) {
        right = e.cell();
        r = &e;
      }
      e.step();
      if (e.bottom > g + 1) act[kept++] = i;
    }
    if (open && right > left) emit(left, right, l, r);
    act.resize(kept);
    return hash;
  };

  // An edge down a whole row: where it crosses the row's top and bottom (fixed point relative to the box,
  // over `ey`), its sign, and its bottom's cell.
  struct RowEdge {
    QuoRem top, bottom;
    std::int64_t ey;
    std::int32_t sign;
    Fixed bottom_cell;
  };
  std::vector<RowEdge> row_edges;
  bool passed_over = false;
  for (std::int32_t y = y0; y < y1; ++y) {
    const std::int32_t g0 = y * kSubRows;
    std::uint8_t* const row = out.alpha + static_cast<std::size_t>(y - out.bounds.top) * out.stride +
                              static_cast<std::size_t>(box.left - out.bounds.left);
    box_lefts = 0;
    row_boxes.clear();
    for (std::size_t b = 0; b < clip.size(); ++b) {
      if (clip[b].top <= y && y < clip[b].bottom) row_boxes.push_back(b);
    }
    // A row between the boxes shows nothing (the cut outline has no edge there): its edges are not stepped
    // through it, but come in again at the next row that meets a box, set up where they would have come to.
    if (row_boxes.empty()) {
      std::memset(row, 0, static_cast<std::size_t>(box.width()));
      passed_over = true;
      continue;
    }
    if (passed_over) {
      w.states.clear();
      w.active.clear();
      next = 0;
      passed_over = false;
    }
    bool whole = true;
    std::uint64_t before = 0;
    for (std::int32_t s = 0; s < kSubRows; ++s) {
      const std::uint64_t now = sample(g0 + s, s == kSubRows - 1 ? &w.last : nullptr);
      whole = whole && (s == 0 || now == before);
      before = now;
    }
    // Nor may the outline cross a box's side within the row where that side begins a span.
    whole = whole && (split[static_cast<std::size_t>(y - box.top)] & box_lefts) == 0;
    // Each edge of the last sample row's spans (stepped on to the next row's first sample row by now) down
    // the whole row, a box's side straight down; nor may their order change by the next row's top.
    if (whole) {
      row_edges.clear();
      for (const ClipSpan& cs : w.last) {
        for (const auto& [e, side, sign] : {std::tuple{cs.l, cs.left, 1}, std::tuple{cs.r, cs.right, -1}}) {
          if (!e) {
            row_edges.push_back({{side, 0}, {side, 0}, 1, sign, side});
            continue;
          }
          QuoRem top = e->crossing(g0);
          top.quo -= shift;
          const QuoRem bottom = half_up({e->quo - shift, e->rem}, *e);
          row_edges.push_back({half_up(top, *e), bottom, e->ey, sign, e->cell_of(bottom)});
        }
      }
      whole = std::is_sorted(row_edges.begin(), row_edges.end(),
                             [](const RowEdge& a, const RowEdge& b) { return a.bottom_cell < b.bottom_cell; });
    }
    if (whole) {
      cells.discard();
      for (const RowEdge& e : row_edges) cells.add_row_edge(e.top, e.bottom, e.ey, e.sign);
    }
    cells.blit(row);
  }
}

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

}  // namespace

bool rasterize_polygon_stroke(const Path& path, const Paint& paint, const std::array<double, 6>& matrix,
                              const Matrix& ctm, std::span<const IRect> clip, const AlphaRows& out) {
  if (paint.style != PaintStyle::Stroke || !paint.anti_alias || !(paint.stroke_width > 0) ||
      paint.stroke_join == StrokeJoin::Round || paint.stroke_cap != StrokeCap::Butt || out.box.is_empty()) {
    return false;
  }
  // Points and pen alike: a scale the same on both axes, then a move.
  if (matrix[1] != 0 || matrix[2] != 0 || matrix[0] != matrix[3] || !(matrix[0] > 0) || ctm.kx != 0 || ctm.ky != 0 ||
      ctm.sx != ctm.sy || !(ctm.sx > 0)) {
    return false;
  }
  Pen pen;
  pen.scale = ctm.sx;
  pen.identity = ctm.is_identity();
  pen.half_width = static_cast<double>(paint.stroke_width) / 2;
  pen.miter_limit = paint.stroke_miter;
  pen.miter = paint.stroke_join == StrokeJoin::Miter;
  if (!std::isfinite(pen.half_width) || pen.half_width * pen.scale > kReach) return false;

  // The clip's boxes in order of their left side, as the spans meet them; one bit a box below.
  std::vector<IRect> boxes(clip.begin(), clip.end());
  if (boxes.size() > 64) return false;
  std::sort(boxes.begin(), boxes.end(), [](const IRect& a, const IRect& b) { return a.left < b.left; });

  // The outline of runs of contours at once, each run's edges then after the last's, in the contours' order.
  const std::vector<Path::Contour> contours = path.contours();
  constexpr std::int32_t kContoursTogether = 32;
  const Bands contour_runs{0, static_cast<std::int32_t>(contours.size()), kContoursTogether};
  const auto runs = static_cast<std::size_t>(contour_runs.count());
  std::vector<std::vector<Edge>> run_edges(runs);
  std::vector<Outline::FixedBox> run_extents(runs);
  std::atomic<bool> drawable{true};
  run_bands(contour_runs, [&](std::int32_t r, std::int32_t begin, std::int32_t end) {
    Outline cut(pen, out.box, run_edges[static_cast<std::size_t>(r)]);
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
  ScratchBuffer<Edge> edge_buffer;
  std::vector<Edge>& edges = edge_buffer.vector();
  Outline::FixedBox ext{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  for (std::size_t r = 0; r < runs; ++r) {
    edges.insert(edges.end(), run_edges[r].begin(), run_edges[r].end());
    const Outline::FixedBox& e = run_extents[r];
    ext = {std::min(ext.left, e.left), std::min(ext.top, e.top), std::max(ext.right, e.right),
           std::max(ext.bottom, e.bottom)};
  }
  // Cairo intersects the stroke's outline with the clip's boxes only when more than one box meets the
  // stroke, and none holds it whole; else it rasterises the outline itself, which this does not follow.
  const auto meets = [&](const IRect& c) {
    return std::int64_t{c.right} * 256 > ext.left && std::int64_t{c.left} * 256 < ext.right &&
           std::int64_t{c.bottom} * 256 > ext.top && std::int64_t{c.top} * 256 < ext.bottom;
  };
  const auto holds = [&](const IRect& c) {
    return std::int64_t{c.left} * 256 <= ext.left && std::int64_t{c.right} * 256 >= ext.right &&
           std::int64_t{c.top} * 256 <= ext.top && std::int64_t{c.bottom} * 256 >= ext.bottom;
  };
  if (std::count_if(boxes.begin(), boxes.end(), meets) < 2 || std::any_of(boxes.begin(), boxes.end(), holds)) {
    return false;
  }
  // The rows each edge reaches, and those where it crosses a box's left side within the row, by box; runs
  // of edges at once.
  const IRect& box = out.box;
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

  // In order of their first sample row, and else as the outline made them: each edge placed once by a
  // count of the edges that begin on each row (a sort moves them about many times), unless they begin
  // over far more rows than there are edges.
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

  // Bands of alike work, a few a thread. An edge that reaches into a band is set up again there.
  const std::vector<std::int32_t> cuts = work_cuts(edges, boxes, box);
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
  const std::span<const Edge> all(edges);
  run_parts(orders.size(), [&](std::size_t k) {
    // Each thread's work lists, kept in the bound memory; with none bound, this band's own.
    BandWork own;
    BandWork* kept = kept_local<BandWork>();
    rasterize_band(all, orders[k], cuts[k], cuts[k + 1], boxes, split, out, kept ? *kept : own);
  });
  return true;
}

}  // namespace tessaly::canvas::detail
