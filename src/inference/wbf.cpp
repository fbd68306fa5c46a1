/*
 * Merges overlapping detections greedily. Detections are split by content group, and each group is
 * walked from its highest score down: a detection joins the cluster whose fused box it overlaps
 * best, or starts a new one. `clusters` keeps the original members and `fused` the current result
 * at the same index, so later detections are compared with the merged box, not with single
 * members.
 */
#include "inference/wbf.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include "inference/float_ops.hpp"

namespace tessaly::inference {

float intersection_over_union(const Rect& a, const Rect& b) {
  const float ix1 = max_f(a.x, b.x);
  const float ix2 = min_f(a.x + a.width, b.x + b.width);
  const float iy1 = max_f(a.y, b.y);
  const float iy2 = min_f(a.y + a.height, b.y + b.height);
  if (ix1 > ix2 || iy2 < iy1) return 0.0f;
  const float inter = (ix2 - ix1) * (iy2 - iy1);
  const float uni = a.width * a.height + b.width * b.height - inter;
  // Two boxes without area have a union of 0, which must not become a divisor.
  if (uni <= 0.0f) return 0.0f;
  return inter / uni;
}

namespace {

// Works from the original members each time, so weights do not pile up. Needs at least one member
// and positive scores, since `total` divides. Left edges 10 and 20 with scores 0.75 and 0.25 give
// 7.5 + 5 = 12.5.
Detection fuse_cluster(const std::vector<Detection>& members) {
  float total = 0.0f;
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
  float best = 0.0f;
  const Detection* best_member = &members.front();
  for (const Detection& m : members) {
    total += m.score;
    left += m.score * m.rect.x;
    top += m.score * m.rect.y;
    right += m.score * (m.rect.x + m.rect.width);
    bottom += m.score * (m.rect.y + m.rect.height);
    if (m.score > best) {
      best = m.score;
      best_member = &m;
    }
  }
  left /= total;
  top /= total;
  right /= total;
  bottom /= total;
  return Detection{std::nullopt, Rect{left, top, right - left, bottom - top}, best, best_member->content_kind,
                   members.front().content_group};
}

bool by_score_desc(const Detection& a, const Detection& b) { return a.score > b.score; }

}  // namespace

std::vector<Detection> weighted_boxes_fusion(std::vector<Detection> detections, float iou_threshold) {
  // Group order is unspecified; a small vector of groups in first-seen order keeps the output stable.
  std::vector<std::vector<Detection>> groups;
  std::unordered_map<ContentGroup, std::size_t> group_index;
  for (Detection& d : detections) {
    // Written as a negation so that a NaN score is dropped too; it would break the ordering the
    // sorts rely on.
    if (!(d.score > 0.0f)) continue;
    auto [it, inserted] = group_index.try_emplace(d.content_group, groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(std::move(d));
  }

  std::vector<Detection> out;
  out.reserve(detections.size());
  for (auto& group : groups) {
    if (group.size() >= 2) std::stable_sort(group.begin(), group.end(), by_score_desc);
    std::vector<std::vector<Detection>> clusters;
    std::vector<Detection> fused;
    for (Detection& d : group) {
      std::ptrdiff_t match = -1;
      float best_iou = 0.0f;
      for (std::size_t j = 0; j < fused.size(); ++j) {
        const float iou = intersection_over_union(fused[j].rect, d.rect);
        // Ties go to the cluster created later.
        if (iou > iou_threshold && (match < 0 || iou >= best_iou)) {
          match = static_cast<std::ptrdiff_t>(j);
          best_iou = iou;
        }
      }
      if (match < 0) {
        clusters.push_back({d});
        // The move comes after the copy into `clusters`, which still needs the whole detection.
        fused.push_back(std::move(d));
      } else {
        auto& cluster = clusters[static_cast<std::size_t>(match)];
        cluster.push_back(std::move(d));
        fused[static_cast<std::size_t>(match)] = fuse_cluster(cluster);
      }
    }
    for (Detection& f : fused) out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), by_score_desc);
  return out;
}

}  // namespace tessaly::inference
