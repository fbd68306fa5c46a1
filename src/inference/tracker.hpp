#pragma once

// A multi-object tracker of the ByteTrack kind: Kalman-filtered boxes associated with the detections by
// IoU distance, high-scoring detections first and the rest in a second pass, so that objects whose
// score dips for a frame stay followed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/detection.hpp"
#include "inference/kalman_filter.hpp"

namespace tessaly::inference {

struct Assignment;

struct TrackerParams {
  // Detections scoring at least this take part in the first association; the others only in the second.
  float track_threshold = 0.25f;
  // An unmatched detection starts a new track only when its score reaches this.
  float new_track_threshold = 0.3f;
  // The largest IoU distance (1 − IoU) at which a detection and a track are matched.
  float match_threshold = 0.8f;
  // Seconds after which a track that has gone unmatched is dropped.
  double lost_track_lifetime = 1.0;
};

// Thread rule: not thread-safe and not shared; it lives in its sectioner and is used by the sectioner's
// owner.
class ByteTracker {
 public:
  explicit ByteTracker(TrackerParams params);

  // Feeds one frame's detections seen at `timestamp` (seconds on the tracker's own clock) and returns
  // every followed object once, with its track id, the score and kind of the detection that confirmed it
  // and a box that holds both its filtered box and that detection's: the filter smooths a jump over the
  // scans that follow, and on a still screen none follows, so what the filtered box alone left out would
  // stay uncensored. Detections of different content groups are never associated. Detections without a
  // finite, positive box cannot be followed and are left out.
  Result<std::vector<Detection>> update(std::span<const Detection> detections, double timestamp);

  const TrackerParams& params() const { return params_; }
  std::uint64_t id_counter() const { return id_counter_; }
  std::size_t tracked_count() const { return tracked_.size(); }
  std::size_t lost_count() const { return lost_.size(); }

 private:
  struct Track {
    std::uint64_t id = 0;
    KalmanMean mean;
    KalmanCovariance covariance;
    float score = 0.0f;
    Rect seen;  // the box of the detection that last confirmed it
    config::ContentKind content_kind = config::ContentKind::Tummy;
    ContentGroup content_group = 0;
    double last_seen = 0.0;

    Rect rect() const;
  };

  // The tracks an update matches against, moved one step ahead: the followed ones first.
  struct Candidates {
    std::vector<Track> tracks;
    std::size_t followed = 0;
  };

  void confirm(Track& track, const Detection& detection, double timestamp) const;
  Candidates take_candidates(double timestamp);
  static Assignment associate(const std::vector<Track>& pool, const std::vector<std::size_t>& tracks,
                              const std::vector<const Detection*>& detections, double limit);
  std::vector<std::size_t> match(Candidates candidates, const std::vector<const Detection*>& high,
                                 const std::vector<const Detection*>& low, double timestamp);
  void start_tracks(const std::vector<const Detection*>& high, const std::vector<std::size_t>& unmatched,
                    double timestamp);
  void drop_lost_duplicates();
  std::vector<Detection> followed_detections() const;

  TrackerParams params_;
  KalmanFilter filter_;
  std::vector<Track> tracked_;
  std::vector<Track> lost_;
  std::uint64_t id_counter_ = 0;
};

}  // namespace tessaly::inference
