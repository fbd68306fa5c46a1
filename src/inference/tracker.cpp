/*
 * Follows detected boxes from frame to frame and gives each object an id that lasts while it is
 * matched. An update sorts usable detections by score, moves the tracks to their predicted places,
 * matches them in two passes, starts tracks for strong leftovers and returns the followed ones.
 * Between updates a track sits in either the followed or the lost list; during matching both lists
 * are emptied into one pool and then refilled. The order of these steps matters, as each works on
 * the lists the previous one left.
 */
#include "inference/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "inference/linear_assignment.hpp"
#include "inference/wbf.hpp"

namespace tessaly::inference {

namespace {

// Centre x, centre y, aspect ratio and height: a box at (10, 20) of 30 × 60 gives 25, 50, 0.5, 60.
// The height is a divisor, so boxes must have passed `trackable` first.
KalmanMeasurement measurement_of(const Rect& r) {
  KalmanMeasurement m;
  m << r.x + r.width / 2.0, r.y + r.height / 2.0, static_cast<double>(r.width) / r.height, r.height;
  return m;
}

// Keeps out values that would spoil the filter's state for good. A NaN score is refused because it
// compares false with each threshold and would land among the low detections.
bool trackable(const Detection& d) {
  const Rect& r = d.rect;
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         r.width > 0.0f && r.height > 0.0f && !std::isnan(d.score);
}

// The smallest box holding both; a filtered box gone non-finite leaves the detection's alone.
Rect covering(const Rect& filtered, const Rect& seen) {
  if (!std::isfinite(filtered.x) || !std::isfinite(filtered.y) || !std::isfinite(filtered.width) ||
      !std::isfinite(filtered.height) || filtered.width <= 0.0f || filtered.height <= 0.0f)
    return seen;
  // Boxes at (10, 10) and (15, 12), both 20 × 20, give edges 10, 10, 35 and 32, so a box of 25 ×
  // 22.
  const float left = std::min(filtered.x, seen.x);
  const float top = std::min(filtered.y, seen.y);
  const float right = std::max(filtered.x + filtered.width, seen.x + seen.width);
  const float bottom = std::max(filtered.y + filtered.height, seen.y + seen.height);
  return Rect{left, top, right - left, bottom - top};
}

}  // namespace

// The reverse of `measurement_of`: a mean of 25, 50, 0.5, 60 gives h = 60, w = 30 and the corner
// (10, 20).
Rect ByteTracker::Track::rect() const {
  const double h = mean(3);
  const double w = mean(2) * h;
  return Rect{static_cast<float>(mean(0) - w / 2.0), static_cast<float>(mean(1) - h / 2.0), static_cast<float>(w),
              static_cast<float>(h)};
}

ByteTracker::ByteTracker(TrackerParams params) : params_(params) {}

// The id and content group stay as they were when the track started; the content kind follows the
// newest detection.
void ByteTracker::confirm(Track& track, const Detection& detection, double timestamp) const {
  filter_.update(measurement_of(detection.rect), track.mean, track.covariance);
  track.score = detection.score;
  track.seen = detection.rect;
  track.content_kind = detection.content_kind;
  track.last_seen = timestamp;
}

// Tracks unmatched for longer than their lifetime are dropped before they could match: when no update
// ran during a long gap, they are still held here.
ByteTracker::Candidates ByteTracker::take_candidates(double timestamp) {
  // Strictly greater: with a lifetime of 2, a track last seen exactly 2 ago is kept.
  const auto stale = [&](const Track& t) { return timestamp - t.last_seen > params_.lost_track_lifetime; };
  std::erase_if(tracked_, stale);
  std::erase_if(lost_, stale);

  Candidates candidates;
  candidates.tracks.reserve(tracked_.size() + lost_.size());
  // Followed tracks go in first, so a pool index below this count marks a track that was not lost.
  candidates.followed = tracked_.size();
  for (Track& t : tracked_) candidates.tracks.push_back(std::move(t));
  for (Track& t : lost_) {
    t.mean(7) = 0.0;  // a lost track's height stops changing
    candidates.tracks.push_back(std::move(t));
  }
  tracked_.clear();
  lost_.clear();
  // The prediction is given no elapsed time, so each update advances a track by one step, however
  // long the gap was.
  for (Track& t : candidates.tracks) filter_.predict(t.mean, t.covariance);
  return candidates;
}

// Rows are positions in `tracks`, not in the pool, and columns are detections. The cost is 1 −
// overlap, so an overlap of 0.7 costs 0.3; an infinite cost keeps different content groups apart.
Assignment ByteTracker::associate(const std::vector<Track>& pool, const std::vector<std::size_t>& tracks,
                                  const std::vector<const Detection*>& detections, double limit) {
  std::vector<double> cost(tracks.size() * detections.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = pool[tracks[i]];
    const Rect tr = t.rect();
    for (std::size_t j = 0; j < detections.size(); ++j) {
      cost[i * detections.size() + j] = detections[j]->content_group == t.content_group
                                            ? 1.0 - intersection_over_union(tr, detections[j]->rect)
                                            : std::numeric_limits<double>::infinity();
    }
  }
  return linear_assignment(cost, tracks.size(), detections.size(), limit);
}

std::vector<std::size_t> ByteTracker::match(Candidates candidates, const std::vector<const Detection*>& high,
                                            const std::vector<const Detection*>& low, double timestamp) {
  std::vector<Track>& pool = candidates.tracks;
  const double limit = params_.match_threshold;
  std::vector<bool> matched(pool.size(), false);
  std::vector<std::size_t> all(pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) all[i] = i;

  // First pass: high-scoring detections against every track.
  Assignment first = associate(pool, all, high, limit);
  for (auto [i, j] : first.matches) {
    confirm(pool[i], *high[j], timestamp);
    matched[i] = true;
  }
  // Second pass: the rest of the detections against the tracks that were followed until now.
  std::vector<std::size_t> remaining;
  // Lost tracks are left out here, so a low-scoring detection cannot revive one.
  for (std::size_t i : first.unmatched_rows)
    if (i < candidates.followed) remaining.push_back(i);
  const Assignment second = associate(pool, remaining, low, limit);
  for (auto [k, j] : second.matches) {
    // k counts within `remaining`: if that holds 0 and 3, k = 1 means pool track 3.
    confirm(pool[remaining[k]], *low[j], timestamp);
    matched[remaining[k]] = true;
  }

  // A matched track ends up followed even if it was lost before, and an unmatched one becomes or
  // stays lost.
  for (std::size_t i = 0; i < pool.size(); ++i) (matched[i] ? tracked_ : lost_).push_back(std::move(pool[i]));
  // Just the high detections left over are reported; unmatched low ones start no track.
  return std::move(first.unmatched_columns);
}

void ByteTracker::start_tracks(const std::vector<const Detection*>& high, const std::vector<std::size_t>& unmatched,
                               double timestamp) {
  for (std::size_t j : unmatched) {
    const Detection& d = *high[j];
    if (d.score < params_.new_track_threshold) continue;
    Track t;
    // Incremented before use, so a track's id is never the counter's starting value.
    t.id = ++id_counter_;
    filter_.initiate(measurement_of(d.rect), t.mean, t.covariance);
    t.score = d.score;
    t.seen = d.rect;
    t.content_kind = d.content_kind;
    t.content_group = d.content_group;
    t.last_seen = timestamp;
    tracked_.push_back(std::move(t));
  }
}

// A lost track that sits on a followed one is the same object seen twice; the followed one stays.
void ByteTracker::drop_lost_duplicates() {
  std::erase_if(lost_, [&](const Track& l) {
    for (const Track& t : tracked_)
      if (t.content_group == l.content_group && 1.0f - intersection_over_union(t.rect(), l.rect()) < 0.15f) return true;
    return false;
  });
}

// Every followed track was confirmed by this update (the rest are lost): its detection is this frame's.
std::vector<Detection> ByteTracker::followed_detections() const {
  std::vector<Detection> out;
  out.reserve(tracked_.size());
  for (const Track& t : tracked_)
    out.push_back(Detection{t.id, covering(t.rect(), t.seen), t.score, t.content_kind, t.content_group});
  return out;
}

Result<std::vector<Detection>> ByteTracker::update(std::span<const Detection> detections, double timestamp) {
  // Checked before any state changes. A NaN time would make each staleness comparison false, so
  // old tracks would not expire.
  if (!std::isfinite(timestamp))
    return std::unexpected(Error::byte_track(GeneralError(fmt::format("Timestamp {} is not finite", timestamp))));

  // Both lists point into the caller's detections and are used only during this call.
  std::vector<const Detection*> high;
  std::vector<const Detection*> low;
  for (const Detection& d : detections) {
    if (!trackable(d)) continue;
    (d.score >= params_.track_threshold ? high : low).push_back(&d);
  }

  const std::vector<std::size_t> unmatched_high = match(take_candidates(timestamp), high, low, timestamp);
  start_tracks(high, unmatched_high, timestamp);
  // Runs after new tracks were started, so a lost track lying under a new one is dropped as well.
  drop_lost_duplicates();
  return followed_detections();
}

}  // namespace tessaly::inference
