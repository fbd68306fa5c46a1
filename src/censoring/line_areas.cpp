/*
 * Covers groups of detections with straight bars that run across the whole frame. build_line_areas
 * scales the boxes, sorts the groups by content kind and, for each kind, tries partitions of its
 * groups into few bars; cover_areas_with_lines searches one partition recursively, scoring
 * candidates from pair_candidate and line_candidate. Groups that end up alone wait until the bars
 * of all kinds are known, because lone_bar takes its slope from them. line_bar_area then turns
 * each line into a rotated rectangle with bounds. An infinite cost means that no cover was found,
 * and an infinite slope stands for a vertical line throughout.
 */
#include "censoring/line_areas.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "censoring/float_cast.hpp"

namespace tessaly::censoring {
namespace {

// The box scaled about its centre by `size`, rounded outward to whole pixels so that it is covered whole.
Box scale_box(const Box& b, float size) {
  const float f = size - 1.0f;
  const float hw = (b.right - b.left) * f * 0.5f;
  const float hh = (b.bottom - b.top) * f * 0.5f;
  return {std::floor(b.left - hw), std::floor(b.top - hh), std::ceil(b.right + hw), std::ceil(b.bottom + hh)};
}

struct Center {
  float x;
  float y;
};
// Halving before adding keeps the sum of two very large edges from overflowing.
Center center_of(const Box& b) { return {b.left * 0.5f + b.right * 0.5f, b.top * 0.5f + b.bottom * 0.5f}; }

struct EllipsePoints {
  float x1, y1, x2, y2;
};

// Where the ellipse inscribed in the box meets the line of slope −m through the box corner, and the
// mirror point; the two points whose distances across a line of slope m span the ellipse.
EllipsePoints ellipse_points(const Box& box, float m) {
  const float a = (box.right - box.left) * 0.5f;
  const float b = (box.bottom - box.top) * 0.5f;
  const float cx = box.right * 0.5f + box.left * 0.5f;
  const float cy = box.bottom * 0.5f + box.top * 0.5f;
  if (std::isinf(m)) {
    // A vertical line: the ellipse spans from its left to its right end.
    return {cx - a, cy, cx + a, cy};
  }
  // Works in units of the half height b, where the ellipse is x²/r² + y² = 1 and the line y = n·x
  // + q passes through the corner (r, s). Substituting gives A·t² + B·t + q² − 1 = 0, of which t
  // is the larger root. For a 2 × 2 box and m = 1: q = 0, A = 2, t ≈ 0.707, so the two points lie
  // at distances 1 and −1 from the centre line.
  const double ad = a, bd = b, md = m;
  const double r = ad / bd;
  const double n = -md;
  // The sign of a zero counts too, so s is not 0 for a horizontal line: m = 0 then gives the
  // points cy + b and cy − b. The sign also puts the first point on the positive side of
  // signed_distance.
  const double s = std::isnan(n) ? std::nan("") : (std::signbit(n) ? -1.0 : 1.0);
  const double q = s - r * n;
  const double A = 1.0 / (r * r) + n * n;
  const double B = 2.0 * n * q;
  const double t = (std::sqrt(B * B - 4.0 * A * (q * q - 1.0)) - B) / (2.0 * A);
  const double X1 = cx + s * bd * t, Y1 = cy + s * bd * (t * n + q);
  const double X2 = cx - s * bd * t, Y2 = cy - s * bd * (t * n + q);
  return {static_cast<float>(X1), static_cast<float>(Y1), static_cast<float>(X2), static_cast<float>(Y2)};
}

// Signed distance of (x, y) from the line through (px, py) with slope m; for a vertical line its limit
// as the slope grows, px − x.
float signed_distance(float x, float y, float px, float py, float m) {
  // Left of a vertical line counts as positive, matching ellipse_points, which returns the left
  // end first; u − v in line_candidate is therefore a width here as well.
  if (std::isinf(m)) return px - x;
  return ((y - m * x) + (m * px - py)) / std::sqrt(m * m + 1.0f);
}

float nan_max(float a, float b) { return std::fmax(a, b); }
float nan_min(float a, float b) { return std::fmin(a, b); }

// Joins two groups by the line through their centres. Unlike line_candidate it refuses no pair, so
// two groups of one kind can share a bar however far apart they are.
LineCandidate pair_candidate(std::size_t i0, std::size_t i1, const std::vector<DetectionGroup>& all, float width,
                             float height) {
  const Box& b0 = all[i0].box;
  const Box& b1 = all[i1].box;
  const Center c0 = center_of(b0), c1 = center_of(b1);
  const float dy = c1.y - c0.y, dx = c1.x - c0.x;
  const float w0 = b0.right - b0.left, h0 = b0.bottom - b0.top, w1 = b1.right - b1.left, h1 = b1.bottom - b1.top;
  AreaLine line{c0.x, c0.y, 0, 0};
  // Equal centres give no direction: the line stays horizontal and the longest side of either box
  // becomes the thickness.
  if (dy == 0 && dx == 0) {
    line.thickness = std::max({w0, h0, w1, h1});
  } else if (dy == 0) {
    line.thickness = std::max(h1, h0);
  } else if (dx == 0) {
    // Set directly, since dy / 0 would be negative infinity for a negative dy.
    line.slope = kInfinity;
    line.thickness = std::max(w1, w0);
  } else {
    const float m = dy / dx;
    line.slope = m;
    float thickness = 0;
    for (const Box* b : {&b0, &b1}) {
      const EllipsePoints e = ellipse_points(*b, m);
      // Both centres lie on the line, so one ellipse point's distance is half the box's extent
      // across it; doubled, the larger of the two boxes decides the thickness.
      const float v = std::fabs(2.0f * ((e.y1 - m * e.x1) + (m * c0.x - c0.y)) / std::sqrt(m * m + 1.0f));
      thickness = std::max(thickness, v);
    }
    line.thickness = thickness;
  }
  // Between 2 and 3 while the centres are within the frame: 300 pixels apart on an 800 × 600 frame
  // gives 300 / 1000 + 2 = 2.3. A group alone scores 3, a line of three or more at most 1.
  const float score = std::hypot(dx, dy) / std::hypot(width, height) + 2.0f;
  return {{i0, i1}, line, score};
}

// Nullopt when the groups spread too far from one line.
std::optional<LineCandidate> line_candidate(const std::vector<std::size_t>& combo,
                                            const std::vector<DetectionGroup>& all) {
  std::vector<float> xs, ys;
  xs.reserve(combo.size());
  ys.reserve(combo.size());
  for (std::size_t i : combo) {
    const Center c = center_of(all[i].box);
    xs.push_back(c.x);
    ys.push_back(c.y);
  }
  const FittedLine fit = fit_line(xs, ys);
  // fit_line inverts a slope that may be a negative zero, so either infinity is brought to the
  // positive one.
  const float m = std::isinf(fit.slope) ? kInfinity : fit.slope;
  const float theta = std::atan(m);
  float hi = -kInfinity, lo = kInfinity, sum = 0;
  for (std::size_t i : combo) {
    const EllipsePoints e = ellipse_points(all[i].box, m);
    const float u = signed_distance(e.x1, e.y1, fit.px, fit.py, m);
    const float v = signed_distance(e.x2, e.y2, fit.px, fit.py, m);
    hi = nan_max(hi, u);
    lo = nan_min(lo, v);
    sum += u - v;
  }
  const float k = static_cast<float>(combo.size());
  // The strip's width compared with the mean width of its members: three groups 10 wide each
  // within a strip of 15 give 15 / 10 − 1 = 0.5. Above 1, where the strip is more than twice as
  // wide as its average member, the line is refused.
  const float ratio = (hi - lo) / (sum / k) - 1.0f;
  if (ratio > 1.0f) return std::nullopt;
  const float mid = (hi + lo) * 0.5f;
  // The fitted line need not run through the middle of the strip, so the point moves along the
  // normal by mid. With hi = 8 and lo = −4 it moves by 2 and the thickness of 12 reaches both
  // edges.
  AreaLine line{fit.px - std::sin(theta) * mid, fit.py + std::cos(theta) * mid, m, hi - lo};
  return LineCandidate{combo, line, ratio};
}

// Every combination of k positions out of `groups`, in decreasing lexicographic order of their index
// lists.
void for_each_combination_descending(std::size_t g, std::size_t k, const auto& visit) {
  if (k > g || k == 0) return;
  std::vector<std::size_t> idx(k);
  // Start from the lexicographically largest: g−k, …, g−1.
  for (std::size_t i = 0; i < k; ++i) idx[i] = g - k + i;
  // For g = 4 and k = 2 the visits are {2,3}, {1,3}, {1,2}, {0,3}, {0,2}, {0,1}. The order matters
  // to the search, which keeps the first of equally cheap candidates.
  for (;;) {
    visit(idx);
    // Step to the previous combination in lexicographic order.
    std::size_t i = k;
    while (i > 0) {
      --i;
      // The indices must stay strictly ascending, so a position cannot drop to the value of the
      // one before it.
      const std::size_t floor_value = (i == 0 ? 0 : idx[i - 1] + 1);
      if (idx[i] > floor_value) {
        --idx[i];
        // Later positions take their largest values again.
        for (std::size_t j = i + 1; j < k; ++j) idx[j] = g - k + j;
        break;
      }
      if (i == 0) return;
    }
  }
}

}  // namespace

float stroke_width_for(bool stroke_present, float stroke_size, float scale) {
  if (!stroke_present || stroke_size == 0) return 0;
  // fmax passes over a NaN, so a stroke that counts as present comes out at 2 or more.
  return std::fmax(std::round(stroke_pixels(stroke_size, scale)), 1.0f) * 2.0f;
}

FittedLine fit_line(const std::vector<float>& xs, const std::vector<float>& ys) {
  const std::size_t n = xs.size();
  const float nf = static_cast<float>(n);
  auto deviation = [&](const std::vector<float>& v) {
    float sum = 0;
    for (float x : v) sum += x;
    const float mean = sum / nf;
    float sq = 0;
    for (float x : v) sq += (x - mean) * (x - mean);
    return std::sqrt(sq / nf);
  };
  // Fitting against the wider-spread axis keeps steep lines solvable. Points (5,0), (5,10), (5,20)
  // are swapped, give m = 0 and fitted = 5, and return the point (5,0) with slope 1 / 0 =
  // infinity.
  const bool swap = deviation(ys) > deviation(xs);
  const std::vector<float>& u = swap ? ys : xs;
  const std::vector<float>& v = swap ? xs : ys;
  float su = 0, suu = 0, suv = 0, sv = 0;
  for (std::size_t i = 0; i < n; ++i) {
    su += u[i];
    suu += u[i] * u[i];
    suv += u[i] * v[i];
    sv += v[i];
  }
  const float den = nf * suu - su * su;
  // Without spread along the fitting axis there is no slope to compute; a horizontal line through
  // the first point stands in and avoids dividing by zero.
  if (den == 0) return {xs[0], ys[0], 0};
  const float m = (nf * suv - su * sv) / den;
  const float b = sv / nf - su * m / nf;
  const float fitted = m * u[0] + b;
  if (!swap) return {xs[0], fitted, m};
  return {fitted, ys[0], 1.0f / m};
}

std::vector<std::vector<std::uint32_t>> integer_partitions(std::uint32_t n, std::uint32_t k,
                                                           const std::vector<std::uint32_t>& prefix) {
  std::vector<std::vector<std::uint32_t>> out;
  if (k == 0) return out;
  if (k == 1) {
    // A remainder of 0 yields no list, which keeps every part positive.
    if (n > 0) {
      std::vector<std::uint32_t> list = prefix;
      list.push_back(n);
      out.push_back(std::move(list));
    }
    return out;
  }
  for (std::uint32_t e = 1; e <= n; ++e) {
    std::vector<std::uint32_t> next = prefix;
    next.push_back(e);
    for (std::vector<std::uint32_t>& list : integer_partitions(n - e, k - 1, next)) {
      // Sorting makes the same parts in another order equal, so the check below drops them: for n
      // = 4 and k = 2, e = 1 gives {1,3}, e = 2 gives {2,2}, and e = 3 gives {3,1}, which is {1,3}
      // again.
      std::sort(list.begin(), list.end());
      if (std::find(out.begin(), out.end(), list) == out.end()) out.push_back(std::move(list));
    }
  }
  return out;
}

// Takes parts[index] groups for one bar in every possible way and recurses on the rest, with the
// score so far in `accumulated`. `index` must be below the number of parts, and the parts from it
// on must add up to the number of groups.
LineCover cover_areas_with_lines(float width, float height, std::size_t index, float accumulated,
                                 const std::vector<std::size_t>& groups, const std::vector<DetectionGroup>& all,
                                 const std::vector<std::uint32_t>& parts) {
  const std::size_t k = parts[index];
  const std::size_t g = groups.size();
  std::vector<LineCandidate> candidates;
  if (k == 1) {
    for (std::size_t i : groups) candidates.push_back({{i}, std::nullopt, 3.0f});
  } else {
    for_each_combination_descending(g, k, [&](const std::vector<std::size_t>& positions) {
      std::vector<std::size_t> combo;
      combo.reserve(k);
      for (std::size_t p : positions) combo.push_back(groups[p]);
      if (k == 2) {
        candidates.push_back(pair_candidate(combo[0], combo[1], all, width, height));
      } else if (auto c = line_candidate(combo, all)) {
        candidates.push_back(std::move(*c));
      }
    });
  }

  if (index + 1 == parts.size()) {
    if (candidates.empty()) return {{}, kInfinity};
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      if (candidates[i].score < candidates[best].score) best = i;
    }
    // Within one partition g is the same at every last step, so the division does not change which
    // branch wins.
    const float cost = (accumulated + candidates[best].score) / static_cast<float>(g);
    return {{std::move(candidates[best])}, cost};
  }

  LineCover best{{}, kInfinity};
  std::optional<std::size_t> winner;
  LineCover winner_sub;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    // The rest are the groups the candidate does not take, by position: two groups with equal boxes
    // stay apart.
    std::vector<std::size_t> remaining;
    remaining.reserve(g);
    for (std::size_t i : groups) {
      if (std::find(candidates[c].groups.begin(), candidates[c].groups.end(), i) == candidates[c].groups.end()) {
        remaining.push_back(i);
      }
    }
    LineCover sub =
        cover_areas_with_lines(width, height, index + 1, accumulated + candidates[c].score, remaining, all, parts);
    // A failed branch costs infinity and cannot beat the infinite start, so `winner` stays empty
    // when every branch fails and the failure passes upwards.
    if (sub.cost < best.cost) {
      best.cost = sub.cost;
      winner = c;
      winner_sub = std::move(sub);
    }
  }
  if (!winner) return {{}, kInfinity};
  best.lines.push_back(std::move(candidates[*winner]));
  for (LineCandidate& l : winner_sub.lines) best.lines.push_back(std::move(l));
  return best;
}

CensorArea line_bar_area(float sw, float d, float width, float height, const AreaLine& line,
                         std::vector<DetectionGroup> groups) {
  const float px = line.px, py = line.py, m = line.slope, t = line.thickness;
  // The margin is how far beyond the frame the bar's ends lie. With sw = 4, t = 20 and d = 5 it is
  // 14 + 18 = 32, and the thickness is 24 + 12 = 36.
  float margin = sw + t * 0.5f;
  float thickness = sw + t;
  if (d > 0) {
    margin += 3.6f * d;
    thickness += 2.4f * d;
  }
  const float yl = (-margin - px) * m + py;
  const float yr = (width + margin - px) * m + py;
  // Not finite for a slope of 0, but end_point uses these two only when the line leaves through
  // the top or bottom.
  const float xt = (-margin - py) / m + px;
  const float xb = (height + margin - py) / m + px;
  // Picks where the line leaves the grown frame. A vertical line at x = 50 inside the frame has yl
  // = −infinity and yr = +infinity, so its ends are (50, −margin) and (50, height + margin).
  auto end_point = [&](float y_at_side, float x_side) -> Center {
    if (y_at_side < -margin) return {xt, -margin};
    if (y_at_side > height + margin || std::isnan(y_at_side)) return {xb, height + margin};
    return {x_side, y_at_side};
  };
  const Center start = end_point(yl, -margin);
  const Center end = end_point(yr, width + margin);
  const float length = std::hypot(end.x - start.x, end.y - start.y);
  const float cx = (start.x + end.x) * 0.5f, cy = (start.y + end.y) * 0.5f;
  const float theta = std::atan(m);
  const float c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
  // Size of the upright box around the rotated bar: at angle 0 it is length × thickness, at a
  // right angle the two swap.
  const float ext_x = thickness * s + length * c;
  const float ext_y = length * s + thickness * c;
  const float l0 = cx - ext_x * 0.5f, t0 = cy - ext_y * 0.5f;
  Box bounds{std::round(l0), std::round(t0), std::round(l0 + ext_x), std::round(t0 + ext_y)};
  if (d > 0) {
    const float grow = 2.4f * d;
    bounds = {std::round(bounds.left - grow), std::round(bounds.top - grow), std::round(bounds.right + grow),
              std::round(bounds.bottom + grow)};
  }
  CensorArea area;
  for (DetectionGroup& group : groups) {
    for (Detection& member : group.members) area.members.push_back(std::move(member));
  }
  area.rect = RotatedRect{cx, cy, length, thickness, theta};
  area.bounds = bounds;
  return area;
}

namespace {

// The groups by the content kind of their first member, kinds in order of first appearance.
std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> groups_by_kind(
    const std::vector<DetectionGroup>& groups) {
  std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> kinds;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Needs a member in each group, since front() of an empty vector is undefined.
    const std::uint32_t kind = groups[i].members.front().content_kind;
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == kind; });
    if (it == kinds.end()) {
      kinds.push_back({kind, {i}});
    } else {
      it->second.push_back(i);
    }
  }
  return kinds;
}

// The bar of a group of its own over box `b`: parallel to the nearest bar of any kind, as thick as the box
// across it.
AreaLine lone_bar(const Box& b, const std::vector<std::pair<AreaLine, std::vector<std::size_t>>>& lines) {
  const Center c = center_of(b);
  float slope = 0;
  float nearest = kInfinity;
  for (const auto& [line, members] : lines) {
    const float m = line.slope;
    // Distance from the centre to the bar's nearer edge, negative when the centre lies inside the
    // bar.
    const float edge =
        std::fabs((c.y - c.x * m) + (line.px * m - line.py)) / std::sqrt(m * m + 1.0f) - line.thickness * 0.5f;
    // An infinite slope makes the distance NaN, so such a bar lends no slope; with no other bar
    // the slope stays 0.
    if (std::isnan(edge) || edge == kInfinity) continue;
    if (edge < nearest) {
      nearest = edge;
      slope = m;
    }
  }
  float thickness = b.bottom - b.top;
  if (slope != 0) {
    const float p = -1.0f / slope;
    const float hw = (b.right - b.left) * 0.5f, hh = (b.bottom - b.top) * 0.5f;
    // The extent of the box's inscribed ellipse across the bar, p being the slope of the
    // perpendicular. A 6 × 8 box at slope 1 gives 2 · √((9 + 16) / 2) ≈ 7.07; towards slope 0 it
    // approaches the height.
    thickness = 2.0f * std::sqrt((hw * hw + hh * hh * p * p) / (p * p + 1.0f));
  }
  return AreaLine{c.x, c.y, slope, thickness};
}

}  // namespace

std::vector<CensorArea> build_line_areas(std::vector<DetectionGroup> groups, float size, float feathering,
                                         bool stroke_present, float stroke_size, float scale, float width, float height,
                                         std::size_t max_search_groups) {
  const float sw = stroke_width_for(stroke_present, stroke_size, scale);
  const float d = feather_pixels(feathering, scale);
  // Done before the search, so that fitting, thickness and lone bars all work on the scaled boxes.
  for (DetectionGroup& group : groups) group.box = scale_box(group.box, size);

  const auto kinds = groups_by_kind(groups);
  std::vector<std::size_t> lone;
  std::vector<std::pair<AreaLine, std::vector<std::size_t>>> lines;
  for (const auto& [kind, members] : kinds) {
    if (members.size() == 1) {
      lone.push_back(members.front());
      continue;
    }
    bool covered = false;
    if (members.size() <= max_search_groups) {
      const auto n = static_cast<std::uint32_t>(members.size());
      // Fewer bars come first and the first partition with a finite cost ends the search; costs of
      // different partitions are not compared. For four groups: {4}, then {2,2}, {1,3}, then
      // {1,1,2}. One bar per group is left to the fallback below.
      for (std::uint32_t a = 1; a < n && !covered; ++a) {
        const auto partitions = integer_partitions(n, a);
        for (auto p = partitions.rbegin(); p != partitions.rend(); ++p) {
          LineCover cover = cover_areas_with_lines(width, height, 0, 0.0f, members, groups, *p);
          if (cover.cost == kInfinity) continue;
          for (LineCandidate& candidate : cover.lines) {
            if (candidate.line) {
              lines.push_back({*candidate.line, std::move(candidate.groups)});
            } else {
              lone.push_back(candidate.groups.front());
            }
          }
          covered = true;
          break;
        }
      }
    }
    // No cover (or too many groups to search): every group still gets a bar of its own.
    if (!covered) lone.insert(lone.end(), members.begin(), members.end());
  }

  std::vector<CensorArea> areas;
  areas.reserve(lone.size() + lines.size());
  for (std::size_t i : lone) {
    // The box is read before the group is moved out below. Each position is in `lone` or in one
    // line, once, so no group is moved twice.
    const AreaLine bar = lone_bar(groups[i].box, lines);
    std::vector<DetectionGroup> own;
    own.push_back(std::move(groups[i]));
    areas.push_back(line_bar_area(sw, d, width, height, bar, std::move(own)));
  }
  for (auto& [line, members] : lines) {
    std::vector<DetectionGroup> bar;
    for (std::size_t i : members) bar.push_back(std::move(groups[i]));
    areas.push_back(line_bar_area(sw, d, width, height, line, std::move(bar)));
  }
  return areas;
}

}  // namespace tessaly::censoring
