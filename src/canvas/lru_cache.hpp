#pragma once

// Results kept from frame to frame under a byte budget: a keyed cache that lets the least recently used
// entry go first, counting its hits, misses and evictions for a bench to print.
// Thread rule: one cache, one thread (the canvas keeps one per thread); nothing here locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tessaly::canvas {

struct CacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
};

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  // At most `byte_budget` bytes (as each entry is weighed when kept) and `max_entries` entries.
  LruCache(std::size_t byte_budget, std::size_t max_entries) : budget_(byte_budget), max_entries_(max_entries) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value kept for `key`, now the most recently used; null when there is none. The pointer holds until
  // the next `keep`.
  Value* find(const Key& key) {
    const auto at = locate(key, Hash{}(key));
    if (!at) {
      ++counts_.misses;
      return nullptr;
    }
    ++counts_.hits;
    entries_.splice(entries_.begin(), entries_, *at);
    return &entries_.front().value;
  }

  // Keeps `value` for `key` (replacing what was kept for it), weighing `bytes`, then lets the least recently
  // used entries go, each handed to `evicted`, until the cache is within its budget.
  template <class Evicted>
  void keep(Key key, Value value, std::size_t bytes, Evicted&& evicted) {
    const std::size_t hash = Hash{}(key);
    if (const auto at = locate(key, hash)) {
      evicted(std::move((*at)->value));
      drop(*at);
    }
    entries_.push_front({std::move(key), std::move(value), bytes, hash});
    index_.emplace(hash, entries_.begin());
    bytes_ += bytes;
    while (!entries_.empty() && (entries_.size() > max_entries_ || bytes_ > budget_)) {
      evicted(std::move(entries_.back().value));
      drop(std::prev(entries_.end()));
      ++counts_.evictions;
    }
  }
  void keep(Key key, Value value, std::size_t bytes) {
    keep(std::move(key), std::move(value), bytes, [](Value&&) {});
  }

  std::size_t budget() const { return budget_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }
  const CacheCounts& counts() const { return counts_; }

 private:
  struct Entry {
    Key key;
    Value value;
    std::size_t bytes = 0;
    std::size_t hash = 0;
  };
  using Iterator = typename std::list<Entry>::iterator;

  std::optional<Iterator> locate(const Key& key, std::size_t hash) {
    const auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (it->second->key == key) return it->second;
    }
    return std::nullopt;
  }
  void drop(Iterator entry) {
    const auto [first, last] = index_.equal_range(entry->hash);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry) {
        index_.erase(it);
        break;
      }
    }
    bytes_ -= entry->bytes;
    entries_.erase(entry);
  }

  std::size_t budget_;
  std::size_t max_entries_;
  std::list<Entry> entries_;  // the most recently used first
  // Keys are compared only where their hashes agree; a key is kept once, in its entry.
  std::unordered_multimap<std::size_t, Iterator> index_;
  std::size_t bytes_ = 0;
  CacheCounts counts_;
};

}  // namespace tessaly::canvas

namespace tessaly::canvas {

// The counts of the canvas's coverage caches of the calling thread: shapes kept from draw to draw, a path
// batch's draws from batch to batch, and the opaque fills and strokes a batch draws ahead.
struct CoverageCacheCounts {
  CacheCounts shapes;
  CacheCounts batches;
  CacheCounts ahead;
};
CoverageCacheCounts coverage_cache_counts();

}  // namespace tessaly::canvas
