#include "censoring/delaunay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include <boost/polygon/voronoi.hpp>

namespace boost::polygon {

template <>
struct geometry_concept<tessaly::censoring::IntPoint> {
  using type = point_concept;
};

template <>
struct point_traits<tessaly::censoring::IntPoint> {
  using coordinate_type = std::int32_t;
  static coordinate_type get(const tessaly::censoring::IntPoint& p, orientation_2d o) {
    return o == HORIZONTAL ? p.x : p.y;
  }
};

}  // namespace boost::polygon

namespace tessaly::censoring {

using Triangle = std::array<std::uint32_t, 3>;

namespace {

__extension__ using Wide = __int128;

// The Voronoi builder's own circle events, worked out by its own arithmetic.
using VoronoiSite = boost::polygon::detail::site_event<std::int32_t>;
using VoronoiCircle = boost::polygon::detail::circle_event<double>;
using VoronoiCircleFormation =
    boost::polygon::detail::voronoi_predicates<boost::polygon::detail::voronoi_ctype_traits<std::int32_t>>::
        lazy_circle_formation_functor<VoronoiSite, VoronoiCircle>;

// Twice the signed area of abc: above zero when a, b, c turn counter-clockwise (exact for coordinates
// less than 2^30 apart).
std::int64_t orient(const IntPoint& a, const IntPoint& b, const IntPoint& c) {
  return (std::int64_t{b.x} - a.x) * (std::int64_t{c.y} - a.y) - (std::int64_t{b.y} - a.y) * (std::int64_t{c.x} - a.x);
}

// Whether d lies inside (1), on (0) or outside (-1) the circle through the counter-clockwise a, b, c;
// exact in 64 bits for points less than 2^14 apart (`narrow`), else in 128.
template <class Int>
int in_circle(const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& d) {
  const Int adx = Int{a.x} - d.x, ady = Int{a.y} - d.y;
  const Int bdx = Int{b.x} - d.x, bdy = Int{b.y} - d.y;
  const Int cdx = Int{c.x} - d.x, cdy = Int{c.y} - d.y;
  const Int det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                  (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) + (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
  return det > 0 ? 1 : det < 0 ? -1 : 0;
}
int in_circle(bool narrow, const IntPoint& a, const IntPoint& b, const IntPoint& c, const IntPoint& d) {
  return narrow ? in_circle<std::int64_t>(a, b, c, d) : in_circle<Wide>(a, b, c, d);
}

// The centre of the circle through a, b, c, from a, in floating point.
struct Centre {
  double x, y;
};
Centre centre_from(const IntPoint& a, const IntPoint& b, const IntPoint& c) {
  const auto bx = static_cast<double>(std::int64_t{b.x} - a.x), by = static_cast<double>(std::int64_t{b.y} - a.y);
  const auto cx = static_cast<double>(std::int64_t{c.x} - a.x), cy = static_cast<double>(std::int64_t{c.y} - a.y);
  const double bl = bx * bx + by * by, cl = cx * cx + cy * cy, d = 0.5 / (bx * cy - by * cx);
  return {(cy * bl - by * cl) * d, (bx * cl - cx * bl) * d};
}

// What a sweep found: its counter-clockwise triangles, for each the empty circle it shares with its
// neighbours, named by one triangle of them (its own where it shares none), and each one's centre; and
// whether its points lie less than 2^14 apart.
struct Swept {
  std::vector<Triangle> triangles;
  std::vector<std::uint32_t> circle;
  std::vector<Centre> centres;
  bool narrow = false;
};

// A sweep around a growing hull (points taken by their distance from a first triangle's centre, each
// joined to the hull's edges it sees, then edges flipped until every one is Delaunay), with exact
// predicates. Triangles are kept as three half-edges each, `twin_` naming the twin of each (or none).
class HullSweep {
 public:
  explicit HullSweep(std::span<const IntPoint> p) : p_(p) {}

  // Nothing where the sweep went wrong (a point not outside the hull), or where neighbours' centres are
  // near enough for the Voronoi diagram to take them as one vertex without their being one.
  std::optional<Swept> run();

 private:
  static constexpr std::int32_t kNone = -1;
  static std::int32_t next_of(std::int32_t h) { return h % 3 == 2 ? h - 2 : h + 1; }
  static std::int32_t prev_of(std::int32_t h) { return h % 3 == 0 ? h + 2 : h - 1; }

  const IntPoint& at(std::uint32_t i) const { return p_[i]; }
  std::uint32_t corner(std::int32_t h) const { return corners_[static_cast<std::size_t>(h)]; }
  void link(std::int32_t a, std::int32_t b) {
    twin_[static_cast<std::size_t>(a)] = b;
    if (b != kNone) twin_[static_cast<std::size_t>(b)] = a;
  }
  std::int32_t add(std::uint32_t i0, std::uint32_t i1, std::uint32_t i2, std::int32_t a, std::int32_t b,
                   std::int32_t c) {
    const auto t = static_cast<std::int32_t>(corners_.size());
    corners_.insert(corners_.end(), {i0, i1, i2});
    twin_.insert(twin_.end(), {kNone, kNone, kNone});
    link(t, a);
    link(t + 1, b);
    link(t + 2, c);
    return t;
  }
  bool sees(std::uint32_t a, std::uint32_t b, const IntPoint& q) const { return orient(at(a), at(b), q) < 0; }
  std::size_t bucket(const IntPoint& q) const {
    // A pseudo-angle about the centre: only a hint where to start looking along the hull.
    const double dx = q.x - cx_, dy = q.y - cy_, s = std::fabs(dx) + std::fabs(dy);
    const double t = s > 0 ? dx / s : 0;
    const auto k =
        static_cast<std::size_t>(std::max(0.0, (dy > 0 ? 3 - t : 1 + t) / 4 * static_cast<double>(hash_.size())));
    return std::min(k, hash_.size() - 1);
  }
  void legalize(std::int32_t a);

  // The steps of `run`.
  struct Seed {
    std::uint32_t i0, i1, i2;  // counter-clockwise
  };
  std::optional<Seed> seed_triangle(double mid_x, double mid_y) const;
  std::vector<std::uint32_t> by_distance(const Seed& seed);
  void start_hull(const Seed& seed);
  bool add_outside(std::uint32_t i, std::uint32_t fallback);
  std::optional<Swept> swept() const;

  std::span<const IntPoint> p_;
  bool narrow_ = false;
  std::vector<std::uint32_t> corners_;
  std::vector<std::int32_t> twin_;
  std::vector<std::uint32_t> next_, prev_;  // the hull, counter-clockwise
  std::vector<std::int32_t> hull_edge_;     // the half-edge leaving each hull point along the hull
  std::vector<std::uint8_t> gone_;          // points no longer on the hull
  std::vector<std::int32_t> hash_;
  std::vector<std::int32_t> stack_;
  double cx_ = 0, cy_ = 0;
};

// Flips edge `a` and the edges it uncovers until each is Delaunay; a hull edge that moves to another
// half-edge is followed.
void HullSweep::legalize(std::int32_t a) {
  stack_.clear();
  for (;;) {
    const std::int32_t b = twin_[static_cast<std::size_t>(a)];
    if (b != kNone) {
      const std::int32_t ar = prev_of(a), al = next_of(a), bl = prev_of(b);
      const std::uint32_t p0 = corner(ar), pr = corner(a), pl = corner(al), p1 = corner(bl);
      if (in_circle(narrow_, at(p0), at(pr), at(pl), at(p1)) > 0) {
        corners_[static_cast<std::size_t>(a)] = p1;
        corners_[static_cast<std::size_t>(b)] = p0;
        const std::int32_t hbl = twin_[static_cast<std::size_t>(bl)], har = twin_[static_cast<std::size_t>(ar)];
        if (hbl == kNone) hull_edge_[p1] = a;
        if (har == kNone) hull_edge_[p0] = b;
        link(a, hbl);
        link(b, har);
        link(ar, bl);
        stack_.push_back(next_of(b));
        continue;
      }
    }
    if (stack_.empty()) return;
    a = stack_.back();
    stack_.pop_back();
  }
}

namespace {

double squared_distance(double ax, double ay, double bx, double by) {
  return (ax - bx) * (ax - bx) + (ay - by) * (ay - by);
}

}  // namespace

// The first triangle: the point nearest the middle, its nearest, and the third making the smallest circle;
// none when all lie on one line.
std::optional<HullSweep::Seed> HullSweep::seed_triangle(double mid_x, double mid_y) const {
  const auto n = static_cast<std::uint32_t>(p_.size());
  const auto nearest = [&](double x, double y, std::uint32_t skip) {
    std::uint32_t best_i = skip == 0 ? 1 : 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::uint32_t i = 0; i < n; ++i) {
      const double d = squared_distance(at(i).x, at(i).y, x, y);
      if (i != skip && d < best) {
        best = d;
        best_i = i;
      }
    }
    return best_i;
  };
  const std::uint32_t i0 = nearest(mid_x, mid_y, n);
  std::uint32_t i1 = nearest(at(i0).x, at(i0).y, i0);
  std::uint32_t i2 = n;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == i0 || i == i1 || orient(at(i0), at(i1), at(i)) == 0) continue;
    const Centre c = centre_from(at(i0), at(i1), at(i));
    if (const double r = c.x * c.x + c.y * c.y; r < smallest) {
      smallest = r;
      i2 = i;
    }
  }
  if (i2 == n) return std::nullopt;
  if (orient(at(i0), at(i1), at(i2)) < 0) std::swap(i1, i2);
  return Seed{i0, i1, i2};
}

// The points in order of their distance from the seed's centre, which becomes the centre the hull's
// buckets are found about.
std::vector<std::uint32_t> HullSweep::by_distance(const Seed& seed) {
  const auto n = static_cast<std::uint32_t>(p_.size());
  const Centre c0 = centre_from(at(seed.i0), at(seed.i1), at(seed.i2));
  cx_ = at(seed.i0).x + c0.x;
  cy_ = at(seed.i0).y + c0.y;
  std::vector<double> dist(n);
  for (std::uint32_t i = 0; i < n; ++i) dist[i] = squared_distance(at(i).x, at(i).y, cx_, cy_);
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return dist[a] < dist[b]; });
  return ids;
}

// The hull of the seed triangle alone.
void HullSweep::start_hull(const Seed& seed) {
  const auto n = static_cast<std::uint32_t>(p_.size());
  const auto [i0, i1, i2] = seed;
  next_.assign(n, 0);
  prev_.assign(n, 0);
  hull_edge_.assign(n, kNone);
  gone_.assign(n, 0);
  hash_.assign(static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n)))), kNone);
  corners_.reserve(6 * std::size_t{n});
  twin_.reserve(6 * std::size_t{n});
  next_[i0] = prev_[i2] = i1;
  next_[i1] = prev_[i0] = i2;
  next_[i2] = prev_[i1] = i0;
  hull_edge_[i0] = 0;
  hull_edge_[i1] = 1;
  hull_edge_[i2] = 2;
  for (const std::uint32_t i : {i0, i1, i2}) hash_[bucket(at(i))] = static_cast<std::int32_t>(i);
  add(i0, i1, i2, kNone, kNone, kNone);
}

// Point i, farther from the centre than every point so far and so outside their hull, joined to the run
// of the hull's edges it sees (found from its bucket, else from `fallback`); false when it sees none after
// all (ties in the order by distance).
bool HullSweep::add_outside(std::uint32_t i, std::uint32_t fallback) {
  const IntPoint& q = at(i);
  std::uint32_t start = fallback;
  for (std::size_t j = 0, k = bucket(q); j < hash_.size(); ++j, k = k + 1 == hash_.size() ? 0 : k + 1) {
    const std::int32_t s = hash_[k];
    if (s != kNone && !gone_[static_cast<std::uint32_t>(s)]) {
      start = static_cast<std::uint32_t>(s);
      break;
    }
  }
  start = prev_[start];
  std::uint32_t e = start;
  while (!sees(e, next_[e], q)) {
    e = next_[e];
    if (e == start) return false;
  }
  std::int32_t t = add(e, i, next_[e], kNone, kNone, hull_edge_[e]);
  hull_edge_[e] = t;
  hull_edge_[i] = t + 1;
  legalize(t + 2);
  std::uint32_t m = next_[e];
  while (sees(m, next_[m], q)) {
    const std::uint32_t after = next_[m];
    t = add(m, i, after, hull_edge_[i], kNone, hull_edge_[m]);
    hull_edge_[i] = t + 1;
    legalize(t + 2);
    gone_[m] = 1;
    m = after;
  }
  if (e == start) {
    while (sees(prev_[e], e, q)) {
      const std::uint32_t before = prev_[e];
      t = add(before, i, e, kNone, hull_edge_[e], hull_edge_[before]);
      hull_edge_[before] = t;
      legalize(t + 2);
      gone_[e] = 1;
      e = before;
    }
  }
  prev_[i] = e;
  next_[e] = i;
  prev_[m] = i;
  next_[i] = m;
  hash_[bucket(q)] = static_cast<std::int32_t>(i);
  hash_[bucket(at(e))] = static_cast<std::int32_t>(e);
  return true;
}

std::optional<Swept> HullSweep::run() {
  const auto n = static_cast<std::uint32_t>(p_.size());
  if (n < 3) return Swept{};
  std::int64_t left = p_[0].x, right = left, top = p_[0].y, bottom = top;
  for (const IntPoint& q : p_) {
    left = std::min<std::int64_t>(left, q.x);
    right = std::max<std::int64_t>(right, q.x);
    top = std::min<std::int64_t>(top, q.y);
    bottom = std::max<std::int64_t>(bottom, q.y);
  }
  const std::int64_t extent = std::max(right - left, bottom - top);
  if (extent >= std::int64_t{1} << 30) return std::nullopt;
  narrow_ = extent < std::int64_t{1} << 14;

  const std::optional<Seed> seed =
      seed_triangle(static_cast<double>(left + right) / 2, static_cast<double>(top + bottom) / 2);
  if (!seed) return Swept{};  // all on one line
  const std::vector<std::uint32_t> ids = by_distance(*seed);
  start_hull(*seed);
  for (const std::uint32_t i : ids) {
    if (i == seed->i0 || i == seed->i1 || i == seed->i2) continue;
    if (!add_outside(i, seed->i0)) return std::nullopt;
  }
  return swept();
}

// Every inner edge Delaunay, neighbours on one circle joined, and the triangles of a hull of every point;
// none where one is not, or where neighbours' centres are near enough to be taken as one.
std::optional<Swept> HullSweep::swept() const {
  const auto n = static_cast<std::uint32_t>(p_.size());
  const std::size_t count = corners_.size() / 3;
  Swept out;
  out.circle.resize(count);
  std::iota(out.circle.begin(), out.circle.end(), 0u);
  const auto circle_of = [&](std::uint32_t t) {
    while (out.circle[t] != t) t = out.circle[t] = out.circle[out.circle[t]];
    return t;
  };
  out.narrow = narrow_;
  std::vector<Centre>& centres = out.centres;
  centres.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    const IntPoint& a = at(corners_[3 * t]);
    const Centre c = centre_from(a, at(corners_[3 * t + 1]), at(corners_[3 * t + 2]));
    centres[t] = {a.x + c.x, a.y + c.y};
  }
  std::size_t hull_edges = 0;
  for (std::size_t h = 0; h < corners_.size(); ++h) {
    const std::int32_t o = twin_[h];
    if (o == kNone) {
      ++hull_edges;
      continue;
    }
    const auto hh = static_cast<std::int32_t>(h);
    if (hh > o) continue;
    const int inside =
        in_circle(narrow_, at(corner(hh)), at(corner(next_of(hh))), at(corner(prev_of(hh))), at(corner(prev_of(o))));
    if (inside > 0) return std::nullopt;
    const auto t = static_cast<std::uint32_t>(h / 3), u = static_cast<std::uint32_t>(o / 3);
    if (inside == 0) {
      out.circle[circle_of(t)] = circle_of(u);
      continue;
    }
    // Neighbours with nearly one centre the Voronoi diagram may take as one vertex, and fan out.
    const Centre a = centres[t], b = centres[u];
    const auto near = [](double v, double w) { return std::fabs(v - w) <= 1e-9 * (std::fabs(v) + 1); };
    if (near(a.x, b.x) && near(a.y, b.y)) return std::nullopt;
  }
  if (count + 2 + hull_edges != 2 * std::size_t{n}) return std::nullopt;
  out.triangles.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    out.triangles[t] = {corners_[3 * t], corners_[3 * t + 1], corners_[3 * t + 2]};
    if (orient(at(corners_[3 * t]), at(corners_[3 * t + 1]), at(corners_[3 * t + 2])) <= 0) return std::nullopt;
  }
  for (std::uint32_t t = 0; t < count; ++t) out.circle[t] = circle_of(t);
  return out;
}

// The points of one circle (those of `sites`, and `t` three of them) in the turn the Voronoi dual gives
// them: counter-clockwise from the rightmost point of the circle (a point there is the last). Exact in
// 64 bits for points less than 2^14 apart, in 128 for points less than 2^30 apart.
template <class Int>
void in_dual_turn(std::span<const IntPoint> p, const Triangle& t, std::span<std::uint32_t> sites) {
  const IntPoint& a = p[t[0]];
  const Int bx = Int{p[t[1]].x} - a.x, by = Int{p[t[1]].y} - a.y;
  const Int cx = Int{p[t[2]].x} - a.x, cy = Int{p[t[2]].y} - a.y;
  // The centre is a + (nx, ny) / d exactly.
  const Int bl = bx * bx + by * by, cl = cx * cx + cy * cy, d = 2 * (bx * cy - by * cx);
  const Int nx = cy * bl - by * cl, ny = bx * cl - cx * bl;
  // Each point's half of the circle (0 from the rightmost point on to the leftmost, 1 back), then its
  // place within it: x falls through the first half and rises through the second.
  const auto place = [&](std::uint32_t i) {
    const IntPoint& v = p[i];
    const Int vy = d * (Int{v.y} - a.y) - ny, vx = d * (Int{v.x} - a.x) - nx;
    const bool first_half = vy > 0 || (vy == 0 && vx < 0);
    return std::pair{first_half ? 0 : 1, first_half ? -std::int64_t{v.x} : std::int64_t{v.x}};
  };
  if (sites.size() == 3) {
    // A triangle's corners already go round counter-clockwise: only where to begin.
    const std::array three{place(sites[0]), place(sites[1]), place(sites[2])};
    const auto first = static_cast<std::size_t>(std::min_element(three.begin(), three.end()) - three.begin());
    std::rotate(sites.begin(), sites.begin() + static_cast<std::ptrdiff_t>(first), sites.end());
    return;
  }
  std::vector<std::pair<std::pair<int, std::int64_t>, std::uint32_t>> placed;
  for (const std::uint32_t i : sites) placed.push_back({place(i), i});
  std::sort(placed.begin(), placed.end());
  for (std::size_t k = 0; k < sites.size(); ++k) sites[k] = placed[k].second;
}

}  // namespace

namespace detail {

std::vector<Triangle> voronoi_dual_triangles(std::span<const IntPoint> points) {
  std::vector<Triangle> triangles;
  if (points.size() < 3) return triangles;
  boost::polygon::voronoi_diagram<double> diagram;
  boost::polygon::construct_voronoi(points.begin(), points.end(), &diagram);
  // Each Voronoi vertex is the circumcentre of the sites whose cells meet there, in turn around it.
  std::vector<std::uint32_t> around;
  for (const auto& vertex : diagram.vertices()) {
    around.clear();
    const auto* edge = vertex.incident_edge();
    do {
      around.push_back(static_cast<std::uint32_t>(edge->cell()->source_index()));
      edge = edge->rot_next();
    } while (edge != vertex.incident_edge());
    for (std::size_t i = 1; i + 1 < around.size(); ++i) triangles.push_back({around[0], around[i], around[i + 1]});
  }
  return triangles;
}

namespace {

// A circle of the sweep as the Voronoi builder meets it: its points (in `sites`), in the turn its dual
// gives them, and the x of its rightmost point.
struct CircleEvent {
  std::uint32_t first = 0, count = 0;  // its points in `sites`
  double lower_x = 0;                  // the x of the circle's rightmost point
};

// Each circle's event, its points (a triangle's corners, or the points of the triangles that share one
// circle) into `sites`; none where a circle's triangles do not fan out from one of its points.
std::optional<std::vector<CircleEvent>> circle_events(std::span<const IntPoint> points, const Swept& made,
                                                      std::vector<std::uint32_t>& sites) {
  const std::vector<Triangle>& triangles = made.triangles;
  sites.reserve(3 * triangles.size());
  // The triangles circle by circle (a count of each circle's triangles, then each placed).
  const std::size_t count = triangles.size();
  std::vector<std::uint32_t> at(count + 1, 0), members(count);
  for (const std::uint32_t c : made.circle) ++at[c + 1];
  std::partial_sum(at.begin(), at.end(), at.begin());
  for (std::uint32_t t = 0; t < count; ++t) members[at[made.circle[t]]++] = t;
  std::vector<CircleEvent> events;
  events.reserve(count);
  for (std::size_t k = 0; k < count;) {
    const std::uint32_t c = made.circle[members[k]];
    CircleEvent e;
    e.first = static_cast<std::uint32_t>(sites.size());
    std::size_t end = k;
    for (; end < count && made.circle[members[end]] == c; ++end) {
      for (const std::uint32_t i : triangles[members[end]]) {
        if (end == k || std::find(sites.begin() + e.first, sites.end(), i) == sites.end()) sites.push_back(i);
      }
    }
    e.count = static_cast<std::uint32_t>(sites.size() - e.first);
    // A circle's triangles fan out from one of its points.
    if (e.count != end - k + 2) return std::nullopt;
    const std::span<std::uint32_t> turn(sites.data() + e.first, e.count);
    made.narrow ? in_dual_turn<std::int64_t>(points, triangles[c], turn)
                : in_dual_turn<Wide>(points, triangles[c], turn);
    const Centre& o = made.centres[c];
    const double dx = points[turn[0]].x - o.x, dy = points[turn[0]].y - o.y;
    e.lower_x = o.x + std::sqrt(dx * dx + dy * dy);
    events.push_back(e);
    k = end;
  }
  return events;
}

// The events in the order the Voronoi builder takes them (by the x of the circle's rightmost point, then by
// the centre's y), sure for all but events within rounding of each other: those below. The builder makes an
// event when its sites come together on its beach line, so of two events within rounding of each other it
// may take the later one first where its taking the one (its middle point's arc going) brings together the
// other's sites (two shared points, the other's middle one of them), or where a site at the rightmost point
// of the other's circle does. Those, ties, three in a row and shared circles near another are left to the
// builder: false.
bool in_builder_order(std::span<const IntPoint> points, const std::vector<std::uint32_t>& sites,
                      std::vector<CircleEvent>& events) {
  std::sort(events.begin(), events.end(),
            [](const CircleEvent& a, const CircleEvent& b) { return a.lower_x < b.lower_x; });
  const auto near = [&](std::size_t k) {
    return k + 1 < events.size() &&
           events[k + 1].lower_x - events[k].lower_x <= 1e-9 * (std::fabs(events[k].lower_x) + 1);
  };
  // The builder's own numbers for an event: the same arithmetic on the same sites in the same turn,
  // so the same rounding.
  const auto as_built = [&](const CircleEvent& e) {
    const std::uint32_t* turn = sites.data() + e.first;
    const auto site = [&](std::uint32_t i) { return VoronoiSite(points[i].x, points[i].y); };
    VoronoiCircle circle;
    VoronoiCircleFormation().ppp(site(turn[2]), site(turn[1]), site(turn[0]), circle);
    return std::pair{circle.lower_x(), circle.y()};
  };
  for (std::size_t k = 0; k < events.size(); ++k) {
    if (!near(k)) continue;
    if (near(k + 1)) return false;
    CircleEvent &a = events[k], &b = events[k + 1];
    if (a.count > 3 || b.count > 3) return false;
    const std::uint32_t* a_turn = sites.data() + a.first;
    const std::uint32_t* b_turn = sites.data() + b.first;
    for (const std::uint32_t i : {a_turn[0], a_turn[1], a_turn[2], b_turn[0], b_turn[1], b_turn[2]}) {
      if (std::fabs(points[i].x - a.lower_x) <= 1e-9 * (std::fabs(a.lower_x) + 1)) return false;
    }
    const auto in = [](const std::uint32_t* turn, std::uint32_t i) { return std::find(turn, turn + 3, i) != turn + 3; };
    const auto shared = std::count_if(a_turn, a_turn + 3, [&](std::uint32_t i) { return in(b_turn, i); });
    if (shared == 2 && in(b_turn, a_turn[1]) != in(a_turn, b_turn[1])) return false;
    const auto built_a = as_built(a), built_b = as_built(b);
    if (built_a == built_b) return false;
    if (built_b < built_a) std::swap(a, b);
    ++k;
  }
  return true;
}

}  // namespace

std::optional<std::vector<Triangle>> swept_triangles(std::span<const IntPoint> points) {
  const std::optional<Swept> made = HullSweep(points).run();
  if (!made) return std::nullopt;
  std::vector<std::uint32_t> sites;
  std::optional<std::vector<CircleEvent>> events = circle_events(points, *made, sites);
  if (!events || !in_builder_order(points, sites, *events)) return std::nullopt;
  std::vector<Triangle> out;
  out.reserve(made->triangles.size());
  for (const CircleEvent& e : *events) {
    const std::uint32_t* turn = sites.data() + e.first;
    for (std::uint32_t i = 1; i + 1 < e.count; ++i) out.push_back({turn[0], turn[i], turn[i + 1]});
  }
  return out;
}

}  // namespace detail

std::vector<Triangle> delaunay_triangles(std::span<const IntPoint> points) {
  if (auto swept = detail::swept_triangles(points)) return std::move(*swept);
  return detail::voronoi_dual_triangles(points);
}

}  // namespace tessaly::censoring
