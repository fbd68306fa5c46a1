#pragma once

// Internal to the canvas library: the coverage kept from draw to draw and from batch to batch, per thread.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "canvas/canvas.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/detail/scratch.hpp"

namespace tessaly::canvas::detail {

// A kept coverage and what a draw works out from it.
struct KeptCoverage {
  Mask mask;
  std::vector<IRect> parts;  // the covered parts of the draw's region
};

// What a shape's coverage depends on besides where it is drawn: the path, the pen and the transform.
struct ShapeKey {
  Path path;
  PaintStyle style = PaintStyle::Fill;
  float stroke_width = 0;
  StrokeJoin stroke_join = StrokeJoin::Miter;
  StrokeCap stroke_cap = StrokeCap::Butt;
  float stroke_miter = 0;
  bool anti_alias = false;
  Matrix ctm;

  static ShapeKey of(const Path& path, const Paint& paint, const Matrix& ctm) {
    return {path,
            paint.style,
            paint.stroke_width,
            paint.stroke_join,
            paint.stroke_cap,
            paint.stroke_miter,
            paint.anti_alias,
            ctm};
  }
  friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
};

// The coverage of shapes that cost far more to rasterise than to compare (text outlines, a stroke above
// all), kept from draw to draw: a caption or a wall of text's line is drawn at the same place frame
// after frame while the detections stay. An entry is found only when everything the coverage depends
// on is the same. Masks are shared, so a draw keeps its own even when later draws push it out.
// Thread rule: one cache per thread (thread_local), used only by that thread's draws.
class CoverageCache {
 public:
  struct Key {
    ShapeKey shape;
    IRect region;
    float sigma = 0;
    std::int64_t budget = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  // Shapes of fewer verbs are rasterised again each time: cheaper than keeping them.
  static constexpr std::size_t kMinVerbs = 48;

  static CoverageCache& of_this_thread() {
    thread_local CoverageCache cache;
    return cache;
  }

  // The kept coverage for `key`; null when there is none.
  std::shared_ptr<const KeptCoverage> find(const Key& key) {
    const std::uint64_t hash = hash_of(key);
    const auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second->key == key) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return entries_.front().mask;
      }
    }
    return nullptr;
  }

  // Whether a shape not found is worth keeping: only one drawn before, lately. A shape drawn once (new
  // geometry every frame) then costs no more than before, its buffer going back to the scratch pool.
  bool admits(const Key& key) {
    const std::uint64_t hash = hash_of(key);
    if (seen_.contains(hash)) return true;
    if (seen_.size() >= kMaxSeen) seen_.clear();
    seen_.insert(hash);
    return false;
  }

  // Whether a mask is small enough to keep; a larger one goes back to the scratch pool after its draw.
  static bool fits(const Mask& mask) { return mask.data.size() <= kMaxBytes / 8; }

  // Keeps `coverage` (whose mask fits) for `key`, and hands it back shared.
  std::shared_ptr<const KeptCoverage> keep(Key key, KeptCoverage coverage) {
    auto kept = std::make_shared<const KeptCoverage>(std::move(coverage));
    const std::size_t bytes = kept->mask.data.size();
    const std::uint64_t hash = hash_of(key);
    entries_.push_front({hash, std::move(key), kept, bytes});
    index_.emplace(hash, entries_.begin());
    bytes_ += bytes;
    while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      const auto oldest = std::prev(entries_.end());
      const auto [from, to] = index_.equal_range(oldest->hash);
      for (auto it = from; it != to; ++it) {
        if (it->second == oldest) {
          index_.erase(it);
          break;
        }
      }
      bytes_ -= oldest->bytes;
      entries_.erase(oldest);
    }
    return kept;
  }

 private:
  // A wall of text draws a few hundred words a frame.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
  static constexpr std::size_t kMaxSeen = 4096;

  struct Entry {
    std::uint64_t hash = 0;
    Key key;
    std::shared_ptr<const KeptCoverage> mask;
    std::size_t bytes = 0;
  };

  // Over the points alone: the rest is compared when the points agree.
  static std::uint64_t hash_of(const Key& key) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ key.shape.path.verbs().size();
    for (const Point& p : key.shape.path.points()) {
      const std::uint64_t word =
          (std::uint64_t{std::bit_cast<std::uint32_t>(p.x)} << 32) | std::bit_cast<std::uint32_t>(p.y);
      h = (h ^ word) * 0x100000001B3ull;
      h ^= h >> 29;
    }
    return h;
  }

  std::list<Entry> entries_;  // the most recently used first
  std::unordered_multimap<std::uint64_t, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
  std::unordered_set<std::uint64_t> seen_;  // hashes of shapes drawn lately, kept or not
};

// A shape's coverage over the region of its draw, worked out ahead, and the parts of the region it covers.
struct PreparedCoverage {
  IRect region;
  Mask mask;
  std::vector<IRect> parts;
};

// The coverage of the last batches' draws blended per pixel, each with what it depends on: a still
// picture draws the same triangles frame after frame, and each takes its coverage again when the draw in
// its place in one of the kept batches is the same. A batch of more than kMaxBytes of masks is not kept.
// Thread rule: one per thread (thread_local), used only by that thread's batches.
class BatchCoverageCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
  // A larger batch is not kept: its keys alone would weigh more than its masks save.
  static constexpr std::size_t kMaxDraws = 2048;
  struct Entry {
    CoverageCache::Key key;
    std::shared_ptr<const PreparedCoverage> coverage;
  };
  static BatchCoverageCache& of_this_thread() {
    thread_local BatchCoverageCache cache;
    return cache;
  }
  // The coverage kept for the draw at `index` of a batch, when it had the same key.
  std::shared_ptr<const PreparedCoverage> find(std::size_t index, const CoverageCache::Key& key) {
    for (Batch& b : batches_) {
      if (index < b.entries.size() && b.entries[index].coverage && b.entries[index].key == key) {
        ++b.hits;
        return b.entries[index].coverage;
      }
    }
    return nullptr;
  }
  // Keeps a batch in place of the kept one it took most from (two selections drawn in turn keep one
  // each), else of the one used least lately.
  void keep(std::vector<Entry> entries) {
    std::size_t bytes = 0;
    for (const Entry& e : entries) bytes += e.coverage ? e.coverage->mask.data.size() : 0;
    if (bytes > kMaxBytes) entries.clear();
    Batch& replaced = batches_[0].hits != batches_[1].hits
                          ? (batches_[0].hits > batches_[1].hits ? batches_[0] : batches_[1])
                          : (batches_[0].used < batches_[1].used ? batches_[0] : batches_[1]);
    replaced.entries = std::move(entries);
    replaced.used = ++clock_;
    for (Batch& b : batches_) b.hits = 0;
  }

 private:
  struct Batch {
    std::vector<Entry> entries;
    std::size_t hits = 0;  // by the batch being drawn
    std::uint64_t used = 0;
  };
  std::array<Batch, 2> batches_;
  std::uint64_t clock_ = 0;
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
// Thread rule: one per thread (thread_local), used only by that thread's batches.
class AheadCache {
 public:
  static AheadCache& of_this_thread() {
    thread_local AheadCache cache;
    return cache;
  }
  const AheadCoverage* find(const AheadKey& key) {
    for (Entry& e : entries_) {
      if (e.key == key) {
        e.used = ++clock_;
        return &e.coverage;
      }
    }
    return nullptr;
  }
  void keep(AheadKey key, AheadCoverage coverage) {
    Entry* slot = nullptr;
    if (entries_.size() < kKept) {
      slot = &entries_.emplace_back();
    } else {
      slot = &*std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& a, const Entry& b) { return a.used < b.used; });
      Scratch<std::uint8_t>::give(std::move(slot->coverage.alpha));
    }
    *slot = Entry{std::move(key), std::move(coverage), ++clock_};
  }

 private:
  // Two selections of grid lines, each up to an alpha picture of the target.
  static constexpr std::size_t kKept = 2;
  struct Entry {
    AheadKey key;
    AheadCoverage coverage;
    std::uint64_t used = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace tessaly::canvas::detail
