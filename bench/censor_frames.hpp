// Shared by the benches that paint whole frames through the censor pipeline: the content kind labels and
// the ten detections of a 1920 × 1080 frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "censoring/frame_detections.hpp"
#include "frame_copy_baseline.hpp"

namespace tessaly::bench {

inline std::vector<censoring::ContentKindLabel> censor_labels() {
  std::vector<censoring::ContentKindLabel> out(26);
  for (std::uint32_t k = 0; k < out.size(); ++k) {
    out[k].code = "KIND_" + std::to_string(k);
    out[k].content_kind = k;
  }
  return out;
}

// Ten female breasts (a kind the default selection censors) of about 150 × 180 pixels over the frame, placed
// as the scene's frame has them.
inline censoring::FrameDetections ten_detections(const Scene& scene) {
  censoring::FrameDetections d;
  for (std::uint32_t i = 0; i < 10; ++i) {
    const float x = 100.0f + 170.0f * static_cast<float>(i);
    const float y = 150.0f + 70.0f * static_cast<float>(i % 5);
    d.boxes.push_back(scene.place({x, y, x + 150, y + 180}, i));
    d.content_kinds.push_back(4);
    d.scores.push_back(0.8f);
    d.track_ids.push_back(i + 1);
  }
  return d;
}

}  // namespace tessaly::bench
