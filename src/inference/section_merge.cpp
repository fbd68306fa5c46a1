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

}  // namespace

Strip merge_section_detections(Strip a, Strip b, MergeAxis axis, float iou_threshold) {
  const Bounds ab = along(a.rect, axis);
  const Bounds bb = along(b.rect, axis);

  std::vector<Detection> result;
  result.reserve(a.detections.size() + b.detections.size());
  std::vector<Detection> oa;
  std::vector<Detection> ob;

  const float b_start = static_cast<float>(bb.x);
  for (Detection& d : a.detections) {
    const Rect r = along(d.rect, axis);
    if (r.x + r.width >= b_start)
      oa.push_back(std::move(d));
    else
      result.push_back(std::move(d));
  }
  const float a_end = static_cast<float>(static_cast<std::uint32_t>(ab.x + ab.width));
  for (Detection& d : b.detections) {
    const Rect r = along(d.rect, axis);
    if (a_end >= r.x)
      ob.push_back(std::move(d));
    else
      result.push_back(std::move(d));
  }

  if (oa.empty()) {
    for (Detection& d : ob) result.push_back(std::move(d));
  } else if (ob.empty()) {
    for (Detection& d : oa) result.push_back(std::move(d));
  } else {
    // The shared region, in the actual frame axes.
    const float ox = static_cast<float>(b.rect.x);
    const float oy = static_cast<float>(b.rect.y);
    const float ex = static_cast<float>(static_cast<std::uint32_t>(a.rect.x + a.rect.width));
    const float ey = static_cast<float>(static_cast<std::uint32_t>(a.rect.y + a.rect.height));
    auto clip = [&](const Rect& r) {
      const float x1 = max_f(r.x, ox);
      const float y1 = max_f(r.y, oy);
      // fmax(NaN, 0) is 0, which is what a NaN size becomes.
      const float w = max_f(min_f(r.x + r.width, ex) - x1, 0.0f);
      const float h = max_f(min_f(r.y + r.height, ey) - y1, 0.0f);
      return Rect{x1, y1, w, h};
    };

    std::vector<Rect> ob_clipped;
    ob_clipped.reserve(ob.size());
    for (const Detection& d : ob) ob_clipped.push_back(clip(d.rect));
    std::vector<bool> matched(ob.size(), false);

    for (Detection& da : oa) {
      const Rect ca = clip(da.rect);
      float best_iou = 0.0f;
      std::ptrdiff_t partner = -1;
      for (std::size_t j = 0; j < ob.size(); ++j) {
        if (matched[j] || ob[j].content_group != da.content_group) continue;
        const float iou = intersection_over_union(ca, ob_clipped[j]);
        if (iou > best_iou && iou >= iou_threshold) {
          best_iou = iou;
          partner = static_cast<std::ptrdiff_t>(j);
        }
      }
      if (partner < 0) {
        result.push_back(std::move(da));
        continue;
      }
      const auto j = static_cast<std::size_t>(partner);
      matched[j] = true;
      const Detection& db = ob[j];
      const float left = min_f(da.rect.x, db.rect.x);
      const float top = min_f(da.rect.y, db.rect.y);
      const float right = max_f(da.rect.x + da.rect.width, db.rect.x + db.rect.width);
      const float bottom = max_f(da.rect.y + da.rect.height, db.rect.y + db.rect.height);
      const Detection& winner = db.score > da.score ? db : da;
      result.push_back(Detection{std::nullopt, Rect{left, top, right - left, bottom - top}, winner.score,
                                 winner.content_kind, da.content_group});
    }
    for (std::size_t j = 0; j < ob.size(); ++j)
      if (!matched[j]) result.push_back(std::move(ob[j]));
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
