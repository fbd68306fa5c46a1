// What drawing keeps for its owner: work handed to the pool keeps things in the memory it was handed over
// with, each thread in parts of its own; nothing is kept with none bound; `clear` lets everything go.

#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/band_runner.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/scratch.hpp"
#include "support/bound_kept_memory.hpp"

namespace tessaly::canvas {
namespace {

// Binds a KeptMemory through the scoped KeptMemory::Use and checks what code under it sees through
// bound(), kept_local and Scratch. Uses nest, and the end of an inner one brings back the outer
// binding. Kept is the value stored; its default of 0 tells a fresh part from one written before.
struct Kept {
  int v = 0;
};

TEST(KeptMemoryTest, PoolWorkKeepsInTheMemoryItWasHandedOverWith) {
  KeptMemory mine;
  const KeptMemory::Use use(&mine);
  constexpr std::size_t kParts = 256;
  // The four extra slots are for run_bands, the two halves of run_both, and PoolTasks. All start
  // null, so work that never ran fails the check as well.
  std::vector<KeptMemory*> seen(kParts + 4, nullptr);
  run_parts(kParts, [&](std::size_t i) { seen[i] = KeptMemory::bound(); });
  run_bands(cut_context_bands(0, 4096), [&](std::int32_t k, std::int32_t, std::int32_t) {
    // Only band 0 writes, so bands running at once don't race on the one slot.
    if (k == 0) seen[kParts] = KeptMemory::bound();
  });
  run_both([&] { seen[kParts + 1] = KeptMemory::bound(); }, [&] { seen[kParts + 2] = KeptMemory::bound(); });
  {
    PoolTasks tasks;
    tasks.run([&] { seen[kParts + 3] = KeptMemory::bound(); });
    tasks.wait();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], &mine) << i;
  EXPECT_EQ(KeptMemory::bound(), &mine);
  {
    const KeptMemory::Use none(nullptr);
    run_parts(kParts, [&](std::size_t i) { seen[i] = KeptMemory::bound(); });
    // These slots held &mine until now, so null shows that each part ran again.
    for (std::size_t i = 0; i < kParts; ++i) EXPECT_EQ(seen[i], nullptr) << i;
  }
  EXPECT_EQ(KeptMemory::bound(), &mine) << "the binding before comes back";
}

TEST(KeptMemoryTest, EachThreadHasItsOwnPartsAndClearLetsAllGo) {
  KeptMemory mine;
  const KeptMemory::Use use(&mine);
  mine.local<Kept>().v = 1;
  int other_thread = -1;
  std::thread([&] {
    const KeptMemory::Use there(&mine);
    other_thread = kept_local<Kept>()->v;
    // If the threads shared one part, the check after the join would read 2 instead of 1.
    kept_local<Kept>()->v = 2;
  }).join();
  EXPECT_EQ(other_thread, 0) << "another thread's part starts anew";
  EXPECT_EQ(kept_local<Kept>()->v, 1);

  Scratch<Kept>::give(std::vector<Kept>(100));
  mine.clear();
  EXPECT_EQ(kept_local<Kept>()->v, 0);
  EXPECT_EQ(Scratch<Kept>::take(0).capacity(), 0u) << "the pool went with the clear";
}

TEST(KeptMemoryTest, NothingIsKeptWithNoMemoryBound) {
  const KeptMemory::Use none(nullptr);
  EXPECT_EQ(kept_local<Kept>(), nullptr);
  Scratch<Kept>::give(std::vector<Kept>(100));
  EXPECT_EQ(Scratch<Kept>::take(0).capacity(), 0u);
  ScratchBuffer<Kept> lent(10);
  EXPECT_EQ(lent.size(), 10u);
}

}  // namespace
}  // namespace tessaly::canvas
