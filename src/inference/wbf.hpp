#pragma once

// Weighted boxes fusion: the detections of one batch slot become one detection per object.

#include <vector>

#include "inference/detection.hpp"

namespace tessaly::inference {

// Intersection over union of two boxes; 0 for boxes that only touch or have no area.
float intersection_over_union(const Rect& a, const Rect& b);

// Clusters detections of the same content group whose box overlaps a cluster's fused box by an IoU
// strictly above `iou_threshold`; each cluster becomes one detection whose corners are the score-weighted
// means of its members' corners. The result is ordered by score, highest first. Detections whose score
// is not above 0 are dropped: they would carry no weight.
std::vector<Detection> weighted_boxes_fusion(std::vector<Detection> detections, float iou_threshold);

}  // namespace tessaly::inference
