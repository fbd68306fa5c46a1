#pragma once

// Internal to the canvas library: the coverage kept from draw to draw and from batch to batch, per thread
// in the bound memory (KeptMemory), each cache with its share of the memory's budget.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/lru_cache.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas::detail {

// A kept coverage and what a draw works out from it.
struct KeptCoverage {
  Mask mask;
  std::vector<IRect> parts;  // the covered parts of the draw's region
};

// What a shape's coverage depends on besides where it is drawn: the path, the pen and the transform.
struct ShapeKey {
  // The paint's style, pen (width, join, cap, miter) and anti-aliasing, as one value.
  using Pen = std::tuple<PaintStyle, float, StrokeJoin, StrokeCap, float, bool>;
  Path path;
  Pen pen;
  Matrix ctm;

  static ShapeKey of(const Path& path, const Paint& paint, const Matrix& ctm) {
    return {
        path,
        {paint.style, paint.stroke_width, paint.stroke_join, paint.stroke_cap, paint.stroke_miter, paint.anti_alias},
        ctm};
  }
  friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
};

// A hash over a path's points alone: the rest of a key is compared when the points agree.
inline std::size_t hash_of_points(const Path& path) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ path.verbs().size();
  for (const Point& p : path.points()) {
    const std::uint64_t word =
        (std::uint64_t{std::bit_cast<std::uint32_t>(p.x)} << 32) | std::bit_cast<std::uint32_t>(p.y);
    h = (h ^ word) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  return h;
}

// The coverage of shapes that cost far more to rasterise than to compare (text outlines, a stroke above
// all), kept from draw to draw: a caption or a wall of text's line is drawn at the same place frame
// after frame while the detections stay. An entry is found only when everything the coverage depends
// on is the same. Masks are shared, so a draw keeps its own even when later draws push it out.
// Thread rule: one cache per thread of the bound memory, used only by that thread's draws.
class CoverageCache {
 public:
  struct Key {
    ShapeKey shape;
    IRect region;
    float sigma = 0;
    std::int64_t budget = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return hash_of_points(key.shape.path); }
  };

  // Shapes of fewer verbs are rasterised again each time: cheaper than keeping them.
  static constexpr std::size_t kMinVerbs = 48;

  // Two of the budget's parts.
  explicit CoverageCache(KeptBudget budget)
      : max_bytes_(budget.share(KeptBudget::kCoverageParts)), kept_{max_bytes_, kMaxEntries} {}

  // The calling thread's in the bound memory; null when none is bound.
  static CoverageCache* of_this_thread() { return kept_local<CoverageCache>(); }

  // The kept coverage for `key`; null when there is none.
  std::shared_ptr<const KeptCoverage> find(const Key& key) {
    const auto* kept = kept_.find(key);
    return kept ? *kept : nullptr;
  }

  // Whether a shape not found is worth keeping: only one drawn before, lately. A shape drawn once (new
  // geometry every frame) then costs no more than before, its buffer going back to the scratch pool.
  bool admits(const Key& key) {
    const std::size_t hash = KeyHash{}(key);
    if (seen_.contains(hash)) return true;
    if (seen_.size() >= kMaxSeen) seen_.clear();
    seen_.insert(hash);
    return false;
  }

  // Whether a mask is small enough to keep; a larger one goes back to the scratch pool after its draw.
  bool fits(const Mask& mask) const { return mask.data.size() <= max_bytes_ / 8; }

  // Keeps `coverage` (whose mask fits) for `key`, and hands it back shared.
  std::shared_ptr<const KeptCoverage> keep(Key key, KeptCoverage coverage) {
    auto kept = std::make_shared<const KeptCoverage>(std::move(coverage));
    const std::size_t bytes = kept->mask.data.size();
    kept_.keep(std::move(key), kept, bytes);
    return kept;
  }

  const CacheCounts& counts() const { return kept_.counts(); }

 private:
  // A wall of text draws a few hundred words a frame.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxSeen = 4096;

  std::size_t max_bytes_;
  LruCache<Key, std::shared_ptr<const KeptCoverage>, KeyHash> kept_;
  std::unordered_set<std::size_t> seen_;  // hashes of shapes drawn lately, kept or not
};

// The coverage of the last widely blurred shape of few verbs that a draw on this thread worked out, for the
// draws after it through the same shape: a feathered area's effect and then its wall of text blend through
// one mask, and a still frame's single feathered selection through the last frame's. One at a time, so that
// its buffer goes back to the scratch pool when the next such shape takes its place (unless a draw still
// holds it) and keeping it costs no fresh pages. A shape of many verbs is the coverage cache's business.
// Thread rule: one per thread of the bound memory, used only by that thread's draws.
class LastBlurredCoverage {
 public:
  // The calling thread's in the bound memory; null when none is bound.
  static LastBlurredCoverage* of_this_thread() { return kept_local<LastBlurredCoverage>(); }

  // The kept coverage when it is `key`'s; null otherwise.
  std::shared_ptr<const KeptCoverage> find(const CoverageCache::Key& key) {
    if (kept_ && key_ == key) {
      ++counts_.hits;
      return kept_;
    }
    ++counts_.misses;
    return nullptr;
  }

  // Keeps `coverage` for `key` in place of the one before, and hands it back shared.
  std::shared_ptr<const KeptCoverage> keep(CoverageCache::Key key, KeptCoverage coverage) {
    if (kept_ && kept_.use_count() == 1) Scratch<std::uint8_t>::give(std::move(kept_->mask.data));
    if (kept_) ++counts_.evictions;
    key_ = std::move(key);
    kept_ = std::make_shared<KeptCoverage>(std::move(coverage));
    return kept_;
  }

  const CacheCounts& counts() const { return counts_; }

 private:
  CoverageCache::Key key_;
  std::shared_ptr<KeptCoverage> kept_;
  CacheCounts counts_;
};

// A shape's coverage over the region of its draw, worked out ahead, and the parts of the region it covers.
struct PreparedCoverage {
  IRect region;
  Mask mask;
  std::vector<IRect> parts;
};

// The coverage of the last batches' draws blended per pixel, each with what it depends on: a still
// picture draws the same triangles frame after frame, and each takes its coverage again when a draw of
// one of the last batches was the same. A batch of more than kMaxBytes of masks is not kept, nor a draw
// that none of the two batches before had: areas that move draw new triangles every frame, and keeping
// them would cost their keys and push out nothing but their like.
// Thread rule: one per thread of the bound memory, used only by that thread's batches.
class BatchCoverageCache {
 public:
  // A larger batch is not kept: its keys alone would weigh more than its masks save.
  static constexpr std::size_t kMaxDraws = 2048;
  struct Entry {
    CoverageCache::Key key;                            // only of a draw that is kept now or may be kept
    std::size_t hash = 0;                              // the key's, of the draw's points
    bool drawn = false;                                // the draw's coverage was worked out or taken again
    std::shared_ptr<const PreparedCoverage> coverage;  // only of a draw that may be kept
  };
  // One of the budget's parts, half of it for one batch.
  explicit BatchCoverageCache(KeptBudget budget)
      : max_bytes_(budget.share(KeptBudget::kBatchCoverageParts) / 2), kept_{2 * max_bytes_, 2 * kMaxDraws} {}

  // The calling thread's in the bound memory; null when none is bound.
  static BatchCoverageCache* of_this_thread() { return kept_local<BatchCoverageCache>(); }
  // The coverage kept for a draw with the same key.
  std::shared_ptr<const PreparedCoverage> find(const CoverageCache::Key& key) {
    const auto* kept = kept_.find(key);
    return kept ? *kept : nullptr;
  }
  // Whether a draw of one of the two batches before had a key of this hash: only such a draw is kept.
  // The pool's threads ask while this thread's batch is blended on; `keep` waits for the batch's end.
  bool may_keep(std::size_t hash) const {
    return std::any_of(seen_.begin(), seen_.end(),
                       [&](const std::vector<std::size_t>& s) { return std::binary_search(s.begin(), s.end(), hash); });
  }
  // Whether coverage is kept for some key of this hash: without it, `find` finds none for such a key.
  bool may_hold(std::size_t hash) const { return kept_.holds_hash(hash); }
  // Keeps a batch's coverage, of the draws seen in the two batches before; the least recently used goes
  // first.
  void keep(std::vector<Entry> entries) {
    std::size_t bytes = 0;
    for (const Entry& e : entries) bytes += e.coverage ? e.coverage->mask.data.size() : 0;
    if (bytes > max_bytes_) return;
    std::vector<std::size_t> hashes;
    hashes.reserve(entries.size());
    for (Entry& e : entries) {
      if (!e.drawn) continue;
      hashes.push_back(e.hash);
      if (!e.coverage || !may_keep(e.hash)) continue;
      const std::size_t size = e.coverage->mask.data.size();
      kept_.keep(std::move(e.key), std::move(e.coverage), size);
    }
    std::sort(hashes.begin(), hashes.end());
    seen_[1] = std::move(seen_[0]);
    seen_[0] = std::move(hashes);
  }
  // The most bytes of masks one batch keeps.
  std::size_t max_batch_bytes() const { return max_bytes_; }
  const CacheCounts& counts() const { return kept_.counts(); }

 private:
  std::size_t max_bytes_;  // of one batch
  // Two selections drawn in turn keep a batch each.
  LruCache<CoverageCache::Key, std::shared_ptr<const PreparedCoverage>, CoverageCache::KeyHash> kept_;
  // The hashes of the keys of the last two batches' draws, sorted; the latest first.
  std::array<std::vector<std::size_t>, 2> seen_;
};

// Everything the coverage of an opaque fill or stroke that Cairo draws depends on.
struct AheadKey {
  ShapeKey shape;
  std::array<double, 6> matrix{};
  std::vector<ClipRecord> clips;
  IRect bounds;                    // the target's device rectangle
  std::array<double, 4> device{};  // the target's device offset and scale
  friend bool operator==(const AheadKey&, const AheadKey&) = default;
};

// The coverage of a draw that Cairo works out ahead: an alpha picture the size of the target, meaningful
// within `box`.
struct AheadCoverage {
  IRect box;  // the device pixels the draw may change
  std::size_t stride = 0;
  std::vector<std::uint8_t> alpha;
};

// The coverage of the last opaque fills and strokes worked out ahead, each with what it depends on: a
// still picture draws the same grid lines over the same mesh frame after frame, and takes their coverage
// again instead of rasterising it anew (the costliest draw there is, one Cairo rasterisation).
// Thread rule: one per thread of the bound memory, used only by that thread's batches.
class AheadCache {
 public:
  // Eight of the budget's parts.
  explicit AheadCache(KeptBudget budget) : kept_{budget.share(KeptBudget::kAheadParts), kKept} {}

  // The calling thread's in the bound memory; null when none is bound.
  static AheadCache* of_this_thread() { return kept_local<AheadCache>(); }
  // The pointer holds until the next `keep`.
  const AheadCoverage* find(const AheadKey& key) { return kept_.find(key); }
  void keep(AheadKey key, AheadCoverage coverage) {
    const std::size_t bytes = coverage.alpha.size();
    kept_.keep(std::move(key), std::move(coverage), bytes,
               [](AheadCoverage&& gone) { Scratch<std::uint8_t>::give(std::move(gone.alpha)); });
  }
  const CacheCounts& counts() const { return kept_.counts(); }

 private:
  struct KeyHash {
    std::size_t operator()(const AheadKey& key) const { return hash_of_points(key.shape.path); }
  };
  // Two selections of grid lines, each up to an alpha picture of the target (a 4K screen's: 8 MiB).
  static constexpr std::size_t kKept = 2;
  LruCache<AheadKey, AheadCoverage, KeyHash> kept_;
};

}  // namespace tessaly::canvas::detail
