#include "inference/section_merge.hpp"

#include <algorithm>
#include <cstddef>

#include "core/panic.hpp"
#include "inference/float_ops.hpp"
#include "inference/wbf.hpp"

namespace tessaly::inference {

namespace {

// Views a rect with x and y (and width and height) exchanged, so one code path serves both axes.
Rect along(const Rect& r, MergeAxis axis) {
  if (axis == MergeAxis::Horizontal) return r;
  return Rect{r.y, r.x, r.height, r.width};
}

struct Bounds {
  std::uint32_t x, y, width, height;
};

Bounds along(const InferenceSection& s, MergeAxis axis) {
  if (axis == MergeAxis::Horizontal) return {s.x, s.y, s.width, s.height};
  return {s.y, s.x, s.height, s.width};
}

// Moves the detections of `from` that reach into the region shared with the neighbour strip into the
// returned list, and the rest into `kept`, each list in the order of `from`.
template <class ReachesShared>
std::vector<Detection> take_shared(std::vector<Detection>& from, MergeAxis axis, ReachesShared reaches_shared,
                                   std::vector<Detection>& kept) {
  std::vector<Detection> shared;
  for (Detection& d : from) {
    if (reaches_shared(along(d.rect, axis)))
      shared.push_back(std::move(d));
    else
      kept.push_back(std::move(d));
  }
  return shared;
}

// The region two neighbouring strips share, in the actual frame axes; detections are compared by their
// parts inside it.
struct SharedRegion {
  float x0, y0, x1, y1;

  Rect clip(const Rect& r) const {
    const float left = max_f(r.x, x0);
    const float top = max_f(r.y, y0);
    // fmax(NaN, 0) is 0, which is what a NaN size becomes.
    const float w = max_f(min_f(r.x + r.width, x1) - left, 0.0f);
    const float h = max_f(min_f(r.y + r.height, y1) - top, 0.0f);
    return Rect{left, top, w, h};
  }
};

SharedRegion shared_region(const InferenceSection& a, const InferenceSection& b) {
  return SharedRegion{static_cast<float>(b.x), static_cast<float>(b.y),
                      static_cast<float>(static_cast<std::uint32_t>(a.x + a.width)),
                      static_cast<float>(static_cast<std::uint32_t>(a.y + a.height))};
}

// The unmatched detection of `ob` of the same content group whose clipped box overlaps `clipped` best, at
// `iou_threshold` or more; -1 when there is none.
std::ptrdiff_t best_partner(const Detection& da, const Rect& clipped, const std::vector<Detection>& ob,
                            const std::vector<Rect>& ob_clipped, const std::vector<bool>& matched,
                            float iou_threshold) {
  float best_iou = 0.0f;
  std::ptrdiff_t partner = -1;
  for (std::size_t j = 0; j < ob.size(); ++j) {
    if (matched[j] || ob[j].content_group != da.content_group) continue;
    const float iou = intersection_over_union(clipped, ob_clipped[j]);
    if (iou > best_iou && iou >= iou_threshold) {
      best_iou = iou;
      partner = static_cast<std::ptrdiff_t>(j);
    }
  }
  return partner;
}

// One detection for an object both strips saw: the box holding both, the score and kind of the surer one.
Detection joined(const Detection& da, const Detection& db) {
  const float left = min_f(da.rect.x, db.rect.x);
  const float top = min_f(da.rect.y, db.rect.y);
  const float right = max_f(da.rect.x + da.rect.width, db.rect.x + db.rect.width);
  const float bottom = max_f(da.rect.y + da.rect.height, db.rect.y + db.rect.height);
  const Detection& winner = db.score > da.score ? db : da;
  return Detection{std::nullopt, Rect{left, top, right - left, bottom - top}, winner.score, winner.content_kind,
                   da.content_group};
}

// Appends the detections of both strips in their shared region to `result`, pairs that show one object
// joined into one.
void join_shared(std::vector<Detection>& oa, std::vector<Detection>& ob, const SharedRegion& region,
                 float iou_threshold, std::vector<Detection>& result) {
  std::vector<Rect> ob_clipped;
  ob_clipped.reserve(ob.size());
  for (const Detection& d : ob) ob_clipped.push_back(region.clip(d.rect));
  std::vector<bool> matched(ob.size(), false);

  for (Detection& da : oa) {
    const std::ptrdiff_t partner = best_partner(da, region.clip(da.rect), ob, ob_clipped, matched, iou_threshold);
    if (partner < 0) {
      result.push_back(std::move(da));
      continue;
    }
    const auto j = static_cast<std::size_t>(partner);
    matched[j] = true;
    result.push_back(joined(da, ob[j]));
  }
  for (std::size_t j = 0; j < ob.size(); ++j)
    if (!matched[j]) result.push_back(std::move(ob[j]));
}

}  // namespace

Strip merge_section_detections(Strip a, Strip b, MergeAxis axis, float iou_threshold) {
  const Bounds ab = along(a.rect, axis);
  const Bounds bb = along(b.rect, axis);

  std::vector<Detection> result;
  result.reserve(a.detections.size() + b.detections.size());
  const float b_start = static_cast<float>(bb.x);
  std::vector<Detection> oa = take_shared(
      a.detections, axis, [&](const Rect& r) { return r.x + r.width >= b_start; }, result);
  const float a_end = static_cast<float>(static_cast<std::uint32_t>(ab.x + ab.width));
  std::vector<Detection> ob = take_shared(
      b.detections, axis, [&](const Rect& r) { return a_end >= r.x; }, result);

  if (oa.empty()) {
    for (Detection& d : ob) result.push_back(std::move(d));
  } else if (ob.empty()) {
    for (Detection& d : oa) result.push_back(std::move(d));
  } else {
    join_shared(oa, ob, shared_region(a.rect, b.rect), iou_threshold, result);
  }

  InferenceSection rect{a.rect.x, a.rect.y, b.rect.x - a.rect.x + b.rect.width, b.rect.y - a.rect.y + b.rect.height};
  return Strip{std::move(result), rect};
}

Strip postprocess_detections(std::span<std::pair<std::vector<Detection>, InferenceSection>> row, float iou_threshold) {
  if (row.empty()) TESSALY_PANIC("postprocess_detections called with an empty row");
  Strip acc{std::move(row.front().first), row.front().second};
  for (std::size_t i = 1; i < row.size(); ++i)
    acc = merge_section_detections(std::move(acc), Strip{std::move(row[i].first), row[i].second}, MergeAxis::Horizontal,
                                   iou_threshold);
  return acc;
}

std::vector<Detection> merge_frame_detections(std::vector<std::vector<Detection>> slots,
                                              std::span<const InferenceSection> sections, std::uint64_t columns,
                                              float iou_threshold) {
  const std::size_t n = std::min(slots.size(), sections.size());
  if (n == 0) return {};
  std::vector<std::pair<std::vector<Detection>, InferenceSection>> pairs;
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(std::move(slots[i]), sections[i]);

  const std::size_t cols = static_cast<std::size_t>(std::max<std::uint64_t>(columns, 1));
  std::span<std::pair<std::vector<Detection>, InferenceSection>> all(pairs);
  std::optional<Strip> acc;
  for (std::size_t start = 0; start < n; start += cols) {
    Strip row = postprocess_detections(all.subspan(start, std::min(cols, n - start)), iou_threshold);
    if (!acc)
      acc = std::move(row);
    else
      acc = merge_section_detections(std::move(*acc), std::move(row), MergeAxis::Vertical, iou_threshold);
  }
  return std::move(acc->detections);
}

}  // namespace tessaly::inference
