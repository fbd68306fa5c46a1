/*
 * Gathers the hit and miss counters of the calling thread's four coverage caches into one value.
 */
#include "canvas/detail/coverage_caches.hpp"

#include "canvas/lru_cache.hpp"

namespace tessaly::canvas {

CoverageCacheCounts coverage_cache_counts() {
  // A thread with no bound memory has null caches, which report default counts.
  const auto counts = [](const auto* cache) { return cache ? cache->counts() : CacheCounts{}; };
  return {counts(detail::CoverageCache::of_this_thread()), counts(detail::BatchCoverageCache::of_this_thread()),
          counts(detail::AheadCache::of_this_thread()), counts(detail::LastBlurredCoverage::of_this_thread())};
}

}  // namespace tessaly::canvas
