#pragma once

// Results kept from frame to frame under a byte budget: a keyed cache that lets the least recently used
// entry go first, counting its hits, misses and evictions for a bench to print.
// Thread rule: one cache, one thread (the kept memory holds one per thread); nothing here locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tessaly::canvas {

struct CacheCounts {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;

  CacheCounts& operator+=(const CacheCounts& other) {
    hits += other.hits;
    misses += other.misses;
    evictions += other.evictions;
    return *this;
  }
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
  // used entries go, each handed to `evicted` (as its value, or as its key and value), until the cache is
  // within its budget. Returns the kept value, null when it alone is over the budget and went at once; the
  // pointer holds until the next `keep`.
  template <class Evicted>
  Value* keep(Key key, Value value, std::size_t bytes, Evicted&& evicted) {
    const std::size_t hash = Hash{}(key);
    if (const auto at = locate(key, hash)) {
      let_go(**at, evicted);
      drop(*at);
    }
    entries_.push_front({std::move(key), std::move(value), bytes, hash});
    index_.emplace(hash, entries_.begin());
    bytes_ += bytes;
    const auto kept = entries_.begin();
    bool kept_went = false;
    while (!entries_.empty() && (entries_.size() > max_entries_ || bytes_ > budget_)) {
      kept_went = kept_went || std::prev(entries_.end()) == kept;
      let_go(entries_.back(), evicted);
      drop(std::prev(entries_.end()));
      ++counts_.evictions;
    }
    return kept_went ? nullptr : &kept->value;
  }
  Value* keep(Key key, Value value, std::size_t bytes) {
    return keep(std::move(key), std::move(value), bytes, [](Value&&) {});
  }

  // Lets every entry go (not counted as evictions).
  void clear() {
    entries_.clear();
    index_.clear();
    bytes_ = 0;
  }

  // Whether an entry whose key hashes to `hash` is kept (its key may still differ): without one, `find`
  // finds nothing for such a key.
  bool holds_hash(std::size_t hash) const { return index_.contains(hash); }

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

  template <class Evicted>
  static void let_go(Entry& entry, Evicted& evicted) {
    if constexpr (std::is_invocable_v<Evicted&, Key&&, Value&&>) {
      evicted(std::move(entry.key), std::move(entry.value));
    } else {
      evicted(std::move(entry.value));
    }
  }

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

// The counts of the canvas's coverage caches of the calling thread in the bound memory (zeros with none
// bound): shapes kept from draw to draw, a path batch's draws from batch to batch, the opaque fills and
// strokes a batch draws ahead, and the last widely blurred shape.
struct CoverageCacheCounts {
  CacheCounts shapes;
  CacheCounts batches;
  CacheCounts ahead;
  CacheCounts last_blurred;
};
CoverageCacheCounts coverage_cache_counts();

}  // namespace tessaly::canvas
