/*
 * Builds paths, measures and flattens them, and reads SVG path data into them. A path is two
 * lists, verbs and points, where a verb owns the next points in line: one for Move and Line, two
 * for Quad, three for Cubic, none for Close. Shapes, copies of other paths and SVG segments go in
 * through move_to, line_to, quad_to, cubic_to and close, which keep the lists in step and start a
 * contour where one is needed. Readers such as contours and flatten walk the verbs with a running
 * point index and rely on that match.
 */
#include "canvas/path.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include <fmt/format.h>

namespace tessaly::canvas {
namespace {

// Control distance of a cubic quarter circle.
constexpr float kKappa = 0.5522847498307936f;

}  // namespace

// Runs before each drawing verb so that its contour starts with a Move. After move_to(10, 10), a
// line and a close, line_to(20, 20) first adds a Move to (10, 10); with no earlier move the start
// is (0, 0).
void Path::ensure_move() {
  if (needs_move_) {
    const Point p = last_move_.value_or(Point{});
    move_to(p.x, p.y);
  }
}

Path& Path::move_to(float x, float y) {
  verbs_.push_back(Verb::Move);
  points_.push_back({x, y});
  last_move_ = Point{x, y};
  needs_move_ = false;
  return *this;
}

Path& Path::line_to(float x, float y) {
  ensure_move();
  verbs_.push_back(Verb::Line);
  points_.push_back({x, y});
  return *this;
}

Path& Path::quad_to(float x1, float y1, float x2, float y2) {
  ensure_move();
  verbs_.push_back(Verb::Quad);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  return *this;
}

Path& Path::cubic_to(float x1, float y1, float x2, float y2, float x3, float y3) {
  ensure_move();
  verbs_.push_back(Verb::Cubic);
  points_.push_back({x1, y1});
  points_.push_back({x2, y2});
  points_.push_back({x3, y3});
  return *this;
}

Path& Path::close() {
  if (!verbs_.empty() && verbs_.back() != Verb::Close) verbs_.push_back(Verb::Close);
  // A drawing verb after a close starts again at the contour's first point.
  needs_move_ = true;
  return *this;
}

Path& Path::add_rect(const Rect& r, PathDirection dir) {
  move_to(r.left, r.top);
  if (dir == PathDirection::Clockwise) {
    line_to(r.right, r.top);
    line_to(r.right, r.bottom);
    line_to(r.left, r.bottom);
  } else {
    line_to(r.left, r.bottom);
    line_to(r.right, r.bottom);
    line_to(r.right, r.top);
  }
  return close();
}

Path& Path::add_round_rect(const Rect& rect, float rx, float ry, PathDirection dir) {
  if (rx < 0 || ry < 0) return *this;
  const Rect r = rect.sorted();
  const float w = r.width();
  const float h = r.height();
  if (rx == 0 || ry == 0 || !std::isfinite(rx) || !std::isfinite(ry) || w <= 0 || h <= 0) return add_rect(r, dir);
  if (rx + rx > w || ry + ry > h) {
    // One factor for both radii keeps the corners' proportions. A 100 × 20 rectangle with radii of
    // 20 gives min(100 / 40, 20 / 40) = 0.5, so both become 10 and the straight left and right
    // sides shrink to nothing.
    const float s = std::min(w / (rx + rx), h / (ry + ry));
    rx *= s;
    ry *= s;
  }
  const float kx = rx * kKappa;
  const float ky = ry * kKappa;
  const float l = r.left, t = r.top, rt = r.right, b = r.bottom;
  if (dir == PathDirection::Clockwise) {
    move_to(l + rx, t);
    line_to(rt - rx, t);
    cubic_to(rt - rx + kx, t, rt, t + ry - ky, rt, t + ry);
    line_to(rt, b - ry);
    cubic_to(rt, b - ry + ky, rt - rx + kx, b, rt - rx, b);
    line_to(l + rx, b);
    cubic_to(l + rx - kx, b, l, b - ry + ky, l, b - ry);
    line_to(l, t + ry);
    cubic_to(l, t + ry - ky, l + rx - kx, t, l + rx, t);
  } else {
    move_to(l + rx, t);
    cubic_to(l + rx - kx, t, l, t + ry - ky, l, t + ry);
    line_to(l, b - ry);
    cubic_to(l, b - ry + ky, l + rx - kx, b, l + rx, b);
    line_to(rt - rx, b);
    cubic_to(rt - rx + kx, b, rt, b - ry + ky, rt, b - ry);
    line_to(rt, t + ry);
    cubic_to(rt, t + ry - ky, rt - rx + kx, t, rt - rx, t);
  }
  return close();
}

// Four cubic quarters, starting at the middle of the right side. Each control point lies kKappa
// times the radius along the tangent from its end of the quarter: a radius of 100 puts it about
// 55.2 away.
Path& Path::add_oval(const Rect& rect, PathDirection dir) {
  const Rect r = rect.sorted();
  const float cx = r.center_x();
  const float cy = r.center_y();
  const float rx = r.width() * 0.5f;
  const float ry = r.height() * 0.5f;
  const float kx = rx * kKappa;
  const float ky = ry * kKappa;
  move_to(r.right, cy);
  if (dir == PathDirection::Clockwise) {
    cubic_to(r.right, cy + ky, cx + kx, r.bottom, cx, r.bottom);
    cubic_to(cx - kx, r.bottom, r.left, cy + ky, r.left, cy);
    cubic_to(r.left, cy - ky, cx - kx, r.top, cx, r.top);
    cubic_to(cx + kx, r.top, r.right, cy - ky, r.right, cy);
  } else {
    cubic_to(r.right, cy - ky, cx + kx, r.top, cx, r.top);
    cubic_to(cx - kx, r.top, r.left, cy - ky, r.left, cy);
    cubic_to(r.left, cy + ky, cx - kx, r.bottom, cx, r.bottom);
    cubic_to(cx + kx, r.bottom, r.right, cy + ky, r.right, cy);
  }
  return close();
}

Path& Path::add_circle(float cx, float cy, float radius, PathDirection dir) {
  if (!(radius > 0)) return *this;
  return add_oval({cx - radius, cy - radius, cx + radius, cy + radius}, dir);
}

// Replays the verbs through the public methods rather than joining the lists, so that
// `needs_move_` and `last_move_` end up as if the contours had been drawn here. `map` is applied
// to each point on its way in.
template <class Map>
void Path::append(std::span<const Verb> verbs, std::span<const Point> points, const Map& map) {
  std::size_t pi = 0;
  for (Verb v : verbs) {
    auto next = [&] { return map(points[pi++]); };
    switch (v) {
      case Verb::Move: {
        const Point p = next();
        move_to(p.x, p.y);
        break;
      }
      case Verb::Line: {
        const Point p = next();
        line_to(p.x, p.y);
        break;
      }
      case Verb::Quad: {
        // Separate declarators fix the order of the reads; calls to next() written as arguments of
        // quad_to could run in any order and swap the points.
        const Point a = next(), b = next();
        quad_to(a.x, a.y, b.x, b.y);
        break;
      }
      case Verb::Cubic: {
        const Point a = next(), b = next(), c = next();
        cubic_to(a.x, a.y, b.x, b.y, c.x, c.y);
        break;
      }
      case Verb::Close:
        close();
        break;
    }
  }
}

Path& Path::add_path(const Path& src, float dx, float dy) { return add_path(src, Matrix::translate(dx, dy)); }

Path& Path::add_path(const Path& src, const Matrix& m) {
  append(src.verbs_, src.points_, [&](const Point& p) { return m.map(p); });
  return *this;
}

Path& Path::add_contour(const Contour& contour) {
  append(contour.verbs, contour.points, [](const Point& p) { return p; });
  return *this;
}

Path& Path::transform(const Matrix& m) {
  for (Point& p : points_) p = m.map(p);
  // The remembered start moves too; otherwise a line drawn after a close would begin where the
  // contour stood before the transform.
  if (last_move_) last_move_ = m.map(*last_move_);
  return *this;
}

Path Path::transformed(const Matrix& m) const {
  Path copy = *this;
  copy.transform(m);
  return copy;
}

Rect Path::bounds() const { return Contour{verbs_, points_}.bounds(); }

std::optional<Rect> Path::plain_rect() const {
  static constexpr std::array kRect{Verb::Move, Verb::Line, Verb::Line, Verb::Line, Verb::Close};
  const std::vector<Point>& p = points_;
  if (!std::equal(verbs_.begin(), verbs_.end(), kRect.begin(), kRect.end()) || p.size() != 4) return std::nullopt;
  // Sides must match exactly, without tolerance. (0, 0), (10, 0), (10, 5), (0, 5) goes across
  // first; (0, 0), (0, 5), (10, 5), (10, 0) goes down first.
  const bool across_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
  const bool down_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
  if (!across_first && !down_first) return std::nullopt;
  return bounds();
}

Rect Path::Contour::bounds() const {
  // Control points count as well, so the box of a curve may be larger than what is drawn, though
  // it still encloses it. No points give a default Rect.
  if (points.empty()) return {};
  Rect r{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const Point& p : points) {
    r.left = std::min(r.left, p.x);
    r.top = std::min(r.top, p.y);
    r.right = std::max(r.right, p.x);
    r.bottom = std::max(r.bottom, p.y);
  }
  return r;
}

std::size_t Path::contour_count() const {
  return static_cast<std::size_t>(std::count(verbs_.begin(), verbs_.end(), Verb::Move));
}

// The contours are views into this path's own lists, so they hold only while the path lives and is
// not changed.
std::vector<Path::Contour> Path::contours() const {
  std::vector<Contour> out;
  std::size_t verb = 0, point = 0, at = 0;
  const auto end_contour = [&](std::size_t v) {
    // Ends the contour that began at `verb`; the test skips the empty one before the first Move.
    // For M L L Z M L the second Move, at verb 4, ends verbs 0 to 3 with points 0 to 2, and the
    // call after the loop adds verbs 4 and 5 with points 3 and 4.
    if (v > verb)
      out.push_back({std::span(verbs_).subspan(verb, v - verb), std::span(points_).subspan(point, at - point)});
    verb = v;
    point = at;
  };
  for (std::size_t v = 0; v < verbs_.size(); ++v) {
    if (verbs_[v] == Verb::Move) end_contour(v);
    at += verbs_[v] == Verb::Cubic ? 3 : verbs_[v] == Verb::Quad ? 2 : verbs_[v] == Verb::Close ? 0 : 1;
  }
  end_contour(verbs_.size());
  return out;
}

// Turns each contour into a polyline. A close adds no point and leaves no mark, so an open and a
// closed contour with the same points look alike in the result.
std::vector<std::vector<Point>> Path::flatten(float tolerance) const {
  std::vector<std::vector<Point>> contours;
  const float tol = std::max(tolerance, 1e-4f);
  std::size_t pi = 0;
  Point current{};
  auto length = [](Point a) { return std::sqrt(a.x * a.x + a.y * a.y); };
  auto segments = [&](float bound) {
    // Cutting a curve into n equal steps of t divides the bound on its distance from the chords by
    // n², so n is the root of bound / tolerance. The cap of 1000 limits the output, and a
    // non-finite value gives one straight piece, as it could not be cast to int.
    const float n = std::ceil(std::sqrt(bound / tol));
    return std::isfinite(n) ? static_cast<int>(std::clamp(n, 1.0f, 1000.0f)) : 1;
  };
  for (Verb v : verbs_) {
    switch (v) {
      case Verb::Move:
        current = points_[pi++];
        contours.push_back({current});
        break;
      case Verb::Line:
        current = points_[pi++];
        contours.back().push_back(current);
        break;
      case Verb::Quad: {
        const Point p0 = current, p1 = points_[pi], p2 = points_[pi + 1];
        pi += 2;
        // A quarter of the second difference bounds the gap to a single chord. (0, 0), (50, 100),
        // (100, 0) gives a length of 200, a bound of 50 and, at a tolerance of 0.25, ceil(√200) =
        // 15 segments.
        const int n = segments(length({p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y}) * 0.25f);
        for (int i = 1; i <= n; ++i) {
          const float t = static_cast<float>(i) / static_cast<float>(n);
          const float u = 1 - t;
          contours.back().push_back(
              {u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x, u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
        }
        current = p2;
        break;
      }
      case Verb::Cubic: {
        const Point p0 = current, p1 = points_[pi], p2 = points_[pi + 1], p3 = points_[pi + 2];
        pi += 3;
        const float d = std::max(length({p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y}),
                                 length({p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y}));
        // The second derivative is at most 6d and the chord error an eighth of that, hence 0.75. A
        // d of 12 gives a bound of 9, so 6 segments at a tolerance of 0.25.
        const int n = segments(d * 0.75f);
        for (int i = 1; i <= n; ++i) {
          const float t = static_cast<float>(i) / static_cast<float>(n);
          const float u = 1 - t;
          const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, e = t * t * t;
          contours.back().push_back(
              {a * p0.x + b * p1.x + c * p2.x + e * p3.x, a * p0.y + b * p1.y + c * p2.y + e * p3.y});
        }
        current = p3;
        break;
      }
      case Verb::Close:
        if (!contours.empty() && !contours.back().empty()) current = contours.back().front();
        break;
    }
  }
  return contours;
}

// ---- SVG path data ------------------------------------------------------------------------------------

namespace {

// A cursor over the text that hands out one token at a time. Each read skips separators first, and
// one that finds no token leaves the cursor at the byte in the way, which from_svg reports.
class SvgReader {
 public:
  explicit SvgReader(std::string_view text) : s_(text) {}

  void skip_separators() {
    while (i_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[i_])) || s_[i_] == ',')) ++i_;
  }
  bool at_end() {
    skip_separators();
    return i_ >= s_.size();
  }
  // The next command letter, if the next token is one.
  std::optional<char> command() {
    skip_separators();
    if (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_])) && s_[i_] != 'e' && s_[i_] != 'E') {
      return s_[i_++];
    }
    return std::nullopt;
  }
  bool number_follows() {
    skip_separators();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
  }
  // Finds the number's end by hand because path data runs numbers together: `10-5` is 10 and -5,
  // `1.5.5` is 1.5 and 0.5.
  std::optional<float> number() {
    skip_separators();
    std::size_t j = i_;
    if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
    bool digits = false;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j, digits = true;
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j, digits = true;
    }
    if (!digits) return std::nullopt;
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '-' || s_[k] == '+')) ++k;
      if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
        while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
        j = k;
      }
    }
    const std::string token(s_.substr(i_, j - i_));
    i_ = j;
    const float v = std::strtof(token.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  // How far reading has come, in bytes.
  std::size_t position() const { return i_; }
  // Arc flags may be written without separators ("a1 1 0 00 1 1").
  std::optional<bool> flag() {
    skip_separators();
    if (i_ < s_.size() && (s_[i_] == '0' || s_[i_] == '1')) return s_[i_++] == '1';
    return std::nullopt;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Adds an elliptical arc from `from` to `to` as cubic pieces of at most a quarter turn each.
void add_svg_arc(Path& path, Point from, float rx, float ry, float angle_deg, bool large, bool sweep, Point to) {
  if (from == to) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    path.line_to(to.x, to.y);
    return;
  }
  const double phi = angle_deg * std::numbers::pi / 180.0;
  const double cphi = std::cos(phi), sphi = std::sin(phi);
  const double dx2 = (from.x - to.x) / 2.0, dy2 = (from.y - to.y) / 2.0;
  const double x1p = cphi * dx2 + sphi * dy2;
  const double y1p = -sphi * dx2 + cphi * dy2;
  double rxd = rx, ryd = ry;
  const double lambda = (x1p * x1p) / (rxd * rxd) + (y1p * y1p) / (ryd * ryd);
  // The radii are too small to reach both ends, so they grow together until they just do. From (0,
  // 0) to (10, 0) with radii of 1, x1p is -5 and lambda 25, so both become 5.
  if (lambda > 1) {
    rxd *= std::sqrt(lambda);
    ryd *= std::sqrt(lambda);
  }
  const double num = rxd * rxd * ryd * ryd - rxd * rxd * y1p * y1p - ryd * ryd * x1p * x1p;
  const double den = rxd * rxd * y1p * y1p + ryd * ryd * x1p * x1p;
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  if (large == sweep) coef = -coef;
  const double cxp = coef * (rxd * y1p / ryd);
  const double cyp = coef * -(ryd * x1p / rxd);
  const double cx = cphi * cxp - sphi * cyp + (from.x + to.x) / 2.0;
  const double cy = sphi * cxp + cphi * cyp + (from.y + to.y) / 2.0;
  auto angle = [](double ux, double uy, double vx, double vy) {
    const double a = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    return a;
  };
  const double theta1 = angle(1, 0, (x1p - cxp) / rxd, (y1p - cyp) / ryd);
  double dtheta = angle((x1p - cxp) / rxd, (y1p - cyp) / ryd, (-x1p - cxp) / rxd, (-y1p - cyp) / ryd);
  // atan2 gives the turn within half a circle either way, so a full turn is added or taken away to
  // make its sign follow `sweep`. A turn of 90° with sweep off becomes -270°.
  if (!sweep && dtheta > 0) dtheta -= 2 * std::numbers::pi;
  if (sweep && dtheta < 0) dtheta += 2 * std::numbers::pi;
  const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(dtheta) / (std::numbers::pi / 2) - 1e-9)));
  const double step = dtheta / pieces;
  // Control distance for a unit arc of `step`; for a quarter turn it comes to about 0.5523, the
  // same as kKappa.
  const double t = 4.0 / 3.0 * std::tan(step / 4);
  double a0 = theta1;
  for (int i = 0; i < pieces; ++i) {
    const double a1 = a0 + step;
    const double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
    auto map = [&](double ex, double ey) {
      return Point{static_cast<float>(cphi * rxd * ex - sphi * ryd * ey + cx),
                   static_cast<float>(sphi * rxd * ex + cphi * ryd * ey + cy)};
    };
    const Point p1 = map(c0 - t * s0, s0 + t * c0);
    const Point p2 = map(c1 + t * s1, s1 - t * c1);
    // The last piece ends on the given point itself, not on a computed one, so that rounding
    // leaves no gap before the next segment.
    const Point p3 = i + 1 == pieces ? to : map(c1, s1);
    path.cubic_to(p1.x, p1.y, p2.x, p2.y, p3.x, p3.y);
    a0 = a1;
  }
}

// Where a path's data has brought the pen: what relative and smooth segments start from.
struct SvgPen {
  // All in absolute coordinates. `last_control` means something only when `previous` is a curve of
  // the right family, which smooth_control checks.
  Point current{}, start{}, last_control{};
  char previous = 0;  // the last segment's command
};

// `N` numbers of a segment in a row; false where one is missing.
template <std::size_t N>
bool read_numbers(SvgReader& in, float (&v)[N]) {
  for (float& f : v) {
    auto n = in.number();
    if (!n) return false;
    f = *n;
  }
  return true;
}

// The mirror of the last control point of a segment of the same family (`a`, `b` as upper case), or the
// pen's place: a smooth segment's first control.
Point smooth_control(const SvgPen& pen, char a, char b) {
  // `previous` keeps the letter as written, so both cases have to match. With the last control at
  // (10, 0) and the pen at (20, 10) the mirror is (30, 20).
  const char pu = static_cast<char>(std::toupper(static_cast<unsigned char>(pen.previous)));
  return pu == a || pu == b ? Point{2 * pen.current.x - pen.last_control.x, 2 * pen.current.y - pen.last_control.y}
                            : pen.current;
}

// A move or a straight segment (M, L, H, V as `upper`); false where its numbers are missing.
bool read_svg_line(SvgReader& in, char upper, Point o, SvgPen& pen, Path& path) {
  // One number moves one coordinate and the other stays. `o` is the pen for relative commands and
  // zero for absolute ones: with the pen at (10, 20), `h5` goes to (15, 20) and `H5` to (5, 20).
  if (upper == 'H' || upper == 'V') {
    float v[1];
    if (!read_numbers(in, v)) return false;
    if (upper == 'H') {
      pen.current.x = v[0] + o.x;
    } else {
      pen.current.y = v[0] + o.y;
    }
  } else {
    float v[2];
    if (!read_numbers(in, v)) return false;
    pen.current = {v[0] + o.x, v[1] + o.y};
  }
  if (upper == 'M') {
    pen.start = pen.current;
    path.move_to(pen.current.x, pen.current.y);
  } else {
    path.line_to(pen.current.x, pen.current.y);
  }
  return true;
}

// A curve (C, S, Q, T as `upper`); false where its numbers are missing.
bool read_svg_curve(SvgReader& in, char upper, Point o, SvgPen& pen, Path& path) {
  float v[6];
  const bool cubic = upper == 'C' || upper == 'S';
  const std::size_t given = upper == 'C' ? 6 : upper == 'T' ? 2 : 4;
  for (std::size_t k = 0; k < given; ++k) {
    auto n = in.number();
    if (!n) return false;
    v[k] = *n;
  }
  const auto at = [&](std::size_t k) { return Point{v[k] + o.x, v[k + 1] + o.y}; };
  // The explicit first control of C and Q; the mirrored one of S and T.
  const Point p1 = upper == 'C' || upper == 'Q' ? at(0)
                   : cubic                      ? smooth_control(pen, 'C', 'S')
                                                : smooth_control(pen, 'Q', 'T');
  const std::size_t rest = upper == 'C' || upper == 'Q' ? 2 : 0;
  if (cubic) {
    const Point p2 = at(rest), p3 = at(rest + 2);
    path.cubic_to(p1.x, p1.y, p2.x, p2.y, p3.x, p3.y);
    pen.last_control = p2;
    pen.current = p3;
  } else {
    const Point p2 = at(rest);
    path.quad_to(p1.x, p1.y, p2.x, p2.y);
    // Kept even when it was itself mirrored, so that in a run of T segments each mirrors the one
    // before.
    pen.last_control = p1;
    pen.current = p2;
  }
  return true;
}

// An elliptical arc; false where its numbers or flags are missing.
bool read_svg_arc(SvgReader& in, Point o, SvgPen& pen, Path& path) {
  float r[3];
  if (!read_numbers(in, r)) return false;
  auto large = in.flag(), sweep = in.flag();
  if (!large || !sweep) return false;
  float end[2];
  if (!read_numbers(in, end)) return false;
  const Point to{end[0] + o.x, end[1] + o.y};
  if (path.is_empty()) path.move_to(pen.current.x, pen.current.y);
  add_svg_arc(path, pen.current, r[0], r[1], r[2], *large, *sweep, to);
  pen.current = to;
  return true;
}

// The path the data describes; nullopt where it goes wrong, the reader left there.
std::optional<Path> read_svg_path(SvgReader& in) {
  Path path;
  SvgPen pen;
  std::optional<char> cmd;
  while (!in.at_end()) {
    if (auto c = in.command()) {
      // `cmd` stays set between rounds: numbers without a letter repeat the last command, so `L 1
      // 1 2 2` draws two lines.
      cmd = *c;
    } else if (!cmd || !in.number_follows()) {
      return std::nullopt;
    } else if (*cmd == 'M') {
      cmd = 'L';  // further pairs after a move are lines
    } else if (*cmd == 'm') {
      cmd = 'l';
    } else if (*cmd == 'Z' || *cmd == 'z') {
      return std::nullopt;
    }
    const char c = *cmd;
    // Path data starts with a move.
    if (path.is_empty() && c != 'M' && c != 'm') return std::nullopt;
    const bool rel = std::islower(static_cast<unsigned char>(c)) != 0;
    // A copy, taken before the segment moves the pen, so that all points of a curve are offset
    // from the same place.
    const Point o = rel ? pen.current : Point{0, 0};
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool read = true;
    switch (upper) {
      case 'M':
      case 'L':
      case 'H':
      case 'V':
        read = read_svg_line(in, upper, o, pen, path);
        break;
      case 'C':
      case 'S':
      case 'Q':
      case 'T':
        read = read_svg_curve(in, upper, o, pen, path);
        break;
      case 'A':
        read = read_svg_arc(in, o, pen, path);
        break;
      case 'Z':
        path.close();
        // Relative segments after a close start from the contour's first point, the same place
        // where ensure_move reopens the path.
        pen.current = pen.start;
        break;
      default:
        return std::nullopt;
    }
    if (!read) return std::nullopt;
    // Set after the segment is read, because smooth_control needs the command before this one.
    pen.previous = c;
  }
  return path;
}

}  // namespace

// All or nothing: segments read before an error are dropped. Empty text gives an empty path, not
// an error. For `M 0 x` the second number is missing and the message names byte 4.
Result<Path, GeneralError> Path::from_svg(std::string_view text) {
  SvgReader in(text);
  auto path = read_svg_path(in);
  if (!path) {
    return std::unexpected(GeneralError(fmt::format("SVG path data cannot be read at byte {}", in.position())));
  }
  return std::move(*path);
}

}  // namespace tessaly::canvas
