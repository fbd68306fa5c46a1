#include "canvas/detail/stroke_band.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>

namespace tessaly::canvas::detail::stroke {
namespace {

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

// Steps a band's edges down its sample rows: what each sample row adds to the cells, within the clip's
// boxes on the current row.
class SampleRows {
 public:
  SampleRows(std::span<const Edge> edges, std::span<const std::uint32_t> order, std::span<const IRect> clip,
             Fixed shift, BandWork& w, Cells& cells)
      : edges_(edges), order_(order), clip_(clip), shift_(shift), w_(w), cells_(cells) {}

  // Starts row y: the clip's boxes on it, in order of their left side; false when it meets none.
  bool start_row(std::int32_t y) {
    box_lefts_ = 0;
    w_.row_boxes.clear();
    for (std::size_t b = 0; b < clip_.size(); ++b) {
      if (clip_[b].top <= y && y < clip_[b].bottom) w_.row_boxes.push_back(b);
    }
    return !w_.row_boxes.empty();
  }
  // Lets every edge come in again from its first sample row: rows were passed over without stepping them.
  void restart() {
    w_.states.clear();
    w_.active.clear();
    next_ = 0;
  }
  // The boxes of the row whose left side begins a span.
  std::uint64_t box_lefts() const { return box_lefts_; }

  // What sample row g adds: its spans within the clip go into the cells, and into `found` when asked for;
  // returned, a hash of the lines the spans end on. The edges are then stepped on to the next sample row.
  std::uint64_t sample(std::int32_t g, std::vector<ClipSpan>* found) {
    if (found) found->clear();
    found_ = found;
    hash_ = 0;
    first_box_ = 0;
    admit(g);
    sort_active();
    // Where the winding leaves and comes back to none; spans that touch are one.
    std::int32_t winding = 0;
    Fixed left = 0, right = 0;
    const EdgeState *l = nullptr, *r = nullptr;
    bool open = false;
    // Each edge is stepped on to the next sample row as it is passed (a span keeps its ends' cells; the
    // lines it ends on do not move), and those that end here go.
    std::vector<std::uint32_t>& act = w_.active;
    std::size_t kept = 0;
    for (const std::uint32_t i : act) {
      EdgeState& e = w_.states[i];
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
    return hash_;
  }

 private:
  // The edges that begin on sample row g come in.
  void admit(std::int32_t g) {
    for (; next_ < order_.size() && edges_[order_[next_]].top <= g; ++next_) {
      const Edge& e = edges_[order_[next_]];
      if (e.bottom <= g) continue;
      w_.active.push_back(static_cast<std::uint32_t>(w_.states.size()));
      w_.states.push_back(edge_state(e, g));
    }
  }

  // The edges in order of their crossing (nearly in order already), by the exact crossings, as Cairo orders
  // the edges it intersects: nearly alike edges (the two triangles' edges along a side they share) change
  // places where they cross, not where they round apart.
  void sort_active() {
    std::vector<std::uint32_t>& act = w_.active;
    const auto before = [&](const EdgeState& a, const EdgeState& b) {
      if (a.quo != b.quo) return a.quo < b.quo;
      return static_cast<Wide>(a.rem) * b.ey < static_cast<Wide>(b.rem) * a.ey;
    };
    for (std::size_t k = 1; k < act.size(); ++k) {
      const std::uint32_t e = act[k];
      const EdgeState& x = w_.states[e];
      if (!before(x, w_.states[act[k - 1]])) continue;
      std::size_t j = k;
      for (; j > 0 && before(x, w_.states[act[j - 1]]); --j) act[j] = act[j - 1];
      act[j] = e;
    }
  }

  // A span of the union, cut by the row's boxes (the spans come in order, as the boxes do).
  void emit(Fixed left, Fixed right, const EdgeState* l, const EdgeState* r) {
    const std::vector<std::size_t>& row_boxes = w_.row_boxes;
    for (std::size_t k = first_box_; k < row_boxes.size(); ++k) {
      const std::size_t b = row_boxes[k];
      const IRect& c = clip_[b];
      const Fixed bl = c.left * 256, br = c.right * 256;
      if (br <= left) {
        if (k == first_box_) ++first_box_;
        continue;
      }
      if (bl >= right) break;
      const bool own_left = left >= bl, own_right = right <= br;
      ClipSpan cs{};
      cs.left = (own_left ? left : bl) - shift_;
      cs.right = (own_right ? right : br) - shift_;
      cs.l = own_left ? l : nullptr;
      cs.r = own_right ? r : nullptr;
      if (!own_left) box_lefts_ |= std::uint64_t{1} << b;
      // The spans in order, each by the edges it ends on (a box's side by the box).
      hash_ = std::rotl(hash_, 7) ^ (own_left ? l->id : b * 0x9E3779B97F4A7C15ull + 1) ^
              std::rotl(own_right ? r->id : b * 0xC2B2AE3D27D4EB4Full + 2, 29);
      cells_.add_span(cs.left, cs.right);
      if (found_) found_->push_back(cs);
    }
  }

  std::span<const Edge> edges_;
  std::span<const std::uint32_t> order_;
  std::span<const IRect> clip_;
  Fixed shift_;
  BandWork& w_;
  Cells& cells_;
  std::size_t next_ = 0;  // the next edge of `order_` to come in
  std::uint64_t box_lefts_ = 0;
  // Of the sample row being worked out.
  std::vector<ClipSpan>* found_ = nullptr;
  std::uint64_t hash_ = 0;
  std::size_t first_box_ = 0;
};

// An edge down a whole row: where it crosses the row's top and bottom (fixed point relative to the box,
// over `ey`), its sign, and its bottom's cell.
struct RowEdge {
  QuoRem top, bottom;
  std::int64_t ey;
  std::int32_t sign;
  Fixed bottom_cell;
};

// Whether the row whose first sample row is g0 may be worked out whole: each edge of the last sample row's
// spans (stepped on to the next row's first sample row by now) down the whole row into `row_edges`, a box's
// side straight down, and their order the same by the next row's top.
bool whole_row_edges(const std::vector<ClipSpan>& last, std::int32_t g0, Fixed shift, std::vector<RowEdge>& row_edges) {
  row_edges.clear();
  for (const ClipSpan& cs : last) {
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
  return std::is_sorted(row_edges.begin(), row_edges.end(),
                        [](const RowEdge& a, const RowEdge& b) { return a.bottom_cell < b.bottom_cell; });
}

void prepare_band_work(BandWork& w, std::size_t edges, std::int32_t width) {
  w.height.assign(static_cast<std::size_t>(width) + 1, 0);
  w.area.assign(static_cast<std::size_t>(width) + 1, 0);
  w.states.clear();
  w.states.reserve(edges);  // the spans keep pointers to the states
  w.active.clear();
}

}  // namespace

void rasterize_band(std::span<const Edge> edges, std::span<const std::uint32_t> order, std::int32_t y0, std::int32_t y1,
                    std::span<const IRect> clip, std::span<const std::uint64_t> split, const AlphaRows& out,
                    BandWork& w) {
  const IRect& box = out.box;
  prepare_band_work(w, order.size(), box.width());
  Cells cells(w, box.width());
  const Fixed shift = box.left * 256;
  SampleRows rows(edges, order, clip, shift, w, cells);
  std::vector<RowEdge> row_edges;
  bool passed_over = false;
  for (std::int32_t y = y0; y < y1; ++y) {
    const std::int32_t g0 = y * kSubRows;
    std::uint8_t* const row = out.alpha + static_cast<std::size_t>(y - out.bounds.top) * out.stride +
                              static_cast<std::size_t>(box.left - out.bounds.left);
    // A row between the boxes shows nothing (the cut outline has no edge there): its edges are not stepped
    // through it, but come in again at the next row that meets a box, set up where they would have come to.
    if (!rows.start_row(y)) {
      std::memset(row, 0, static_cast<std::size_t>(box.width()));
      passed_over = true;
      continue;
    }
    if (passed_over) {
      rows.restart();
      passed_over = false;
    }
    bool whole = true;
    std::uint64_t before = 0;
    for (std::int32_t s = 0; s < kSubRows; ++s) {
      const std::uint64_t now = rows.sample(g0 + s, s == kSubRows - 1 ? &w.last : nullptr);
      whole = whole && (s == 0 || now == before);
      before = now;
    }
    // Nor may the outline cross a box's side within the row where that side begins a span.
    whole = whole && (split[static_cast<std::size_t>(y - box.top)] & rows.box_lefts()) == 0;
    whole = whole && whole_row_edges(w.last, g0, shift, row_edges);
    if (whole) {
      cells.discard();
      for (const RowEdge& e : row_edges) cells.add_row_edge(e.top, e.bottom, e.ey, e.sign);
    }
    cells.blit(row);
  }
}

}  // namespace tessaly::canvas::detail::stroke
