// The keyed cache behind the canvas's coverage caches: what goes first when the budget is reached, what
// a replaced or evicted value is handed to, and the counts a bench prints.

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/lru_cache.hpp"

namespace tessaly::canvas {
namespace {

// Every key in one bucket: entries are told apart by comparing keys, not by their hashes.
struct SameHash {
  std::size_t operator()(const std::string&) const { return 7; }
};

TEST(LruCacheTest, TheLeastRecentlyUsedGoesFirstWithinBytesAndEntries) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::size_t max_entries;
    std::vector<std::string> left;  // after keeping a, b, c (10 bytes each) with a found between b and c
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"all fit", 100, 10, {"a", "b", "c"}, {}},      {"bytes for two", 25, 10, {"a", "c"}, {"b"}},
      {"entries for two", 100, 2, {"a", "c"}, {"b"}}, {"bytes for one", 10, 10, {"c"}, {"a", "b"}},
      {"none fits", 5, 10, {}, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    LruCache<std::string, int, SameHash> cache(c.budget, c.max_entries);
    std::vector<std::string> gone;
    const auto evicted = [&](int&& v) { gone.push_back(std::string(1, static_cast<char>('a' + v))); };
    cache.keep("a", 0, 10, evicted);
    cache.keep("b", 1, 10, evicted);
    (void)cache.find("a");
    cache.keep("c", 2, 10, evicted);
    std::vector<std::string> left;
    for (const char* k : {"a", "b", "c"}) {
      if (const int* v = cache.find(k)) {
        EXPECT_EQ(*v, k[0] - 'a') << c.name;
        left.push_back(k);
      }
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(gone, c.gone) << c.name;
    EXPECT_EQ(cache.size(), c.left.size()) << c.name;
    EXPECT_EQ(cache.bytes(), 10 * c.left.size()) << c.name;
    EXPECT_LE(cache.bytes(), c.budget) << c.name;
    EXPECT_EQ(cache.counts().evictions, c.gone.size()) << c.name;
  }
}

TEST(LruCacheTest, KeepingAKeyAgainReplacesItsValueAndCounts) {
  LruCache<std::string, int, SameHash> cache(100, 10);
  std::vector<int> handed_back;
  cache.keep("a", 1, 40, [&](int&& v) { handed_back.push_back(v); });
  cache.keep("a", 2, 30, [&](int&& v) { handed_back.push_back(v); });
  EXPECT_EQ(handed_back, std::vector<int>{1});  // the replaced value, not counted as an eviction
  ASSERT_NE(cache.find("a"), nullptr);
  EXPECT_EQ(*cache.find("a"), 2);
  EXPECT_EQ(cache.find("b"), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 30u);
  EXPECT_EQ(cache.counts().hits, 2u);
  EXPECT_EQ(cache.counts().misses, 1u);
  EXPECT_EQ(cache.counts().evictions, 0u);
}

// `keep` gives the value kept, or null when it alone is over the budget and went at once; an evicted entry
// is handed over with its key when the callback takes one; `clear` lets everything go uncounted.
TEST(LruCacheTest, KeepSaysWhatStayedAndHandsOverTheKeysOfWhatGoes) {
  LruCache<std::string, int, SameHash> cache(25, 10);
  std::vector<std::string> gone;
  const auto evicted = [&](std::string&& key, int&& v) { gone.push_back(key + std::to_string(v)); };
  const int* a = cache.keep("a", 1, 10, evicted);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, 1);
  const int* b = cache.keep("b", 2, 20, evicted);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(gone, std::vector<std::string>{"a1"});
  EXPECT_EQ(cache.keep("c", 3, 30, evicted), nullptr);
  EXPECT_EQ(gone, (std::vector<std::string>{"a1", "b2", "c3"}));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.counts().evictions, 3u);
  cache.keep("d", 4, 5, evicted);
  cache.clear();
  EXPECT_EQ(cache.find("d"), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.counts().evictions, 3u);
}

}  // namespace
}  // namespace tessaly::canvas
