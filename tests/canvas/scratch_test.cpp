// The per-thread scratch buffers: lenders in one call chain never share a buffer, a buffer handed back
// serves the next lender, and what a thread keeps stays bounded.

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "canvas/scratch.hpp"

namespace tessaly::canvas {
namespace {

// Types of their own, so that each test starts with an empty pool on its thread.
struct LentA {
  int v = 0;
};
struct LentB {
  int v = 0;
};
struct LentC {
  int v = 0;
};
struct LentD {
  int v = 0;
};

TEST(ScratchBufferTest, LendersInOneChainHoldApartBuffersAndTheNextOneReusesThem) {
  const LentA* first_data = nullptr;
  {
    ScratchBuffer<LentA> outer(100);
    ScratchBuffer<LentA> inner(100);
    EXPECT_NE(outer.data(), inner.data());
    for (std::size_t i = 0; i < outer.size(); ++i) outer[i].v = 7;
    first_data = outer.data();
  }
  // Both were handed back: the next lenders get them again, a zeroing one zeroed.
  {
    ScratchBuffer<LentA> again(100, ScratchBuffer<LentA>::ForOverwrite{});
    ScratchBuffer<LentA> zeroed(100);
    EXPECT_TRUE(again.data() == first_data || zeroed.data() == first_data);
    for (std::size_t i = 0; i < zeroed.size(); ++i) ASSERT_EQ(zeroed[i].v, 0) << i;
  }
}

TEST(ScratchBufferTest, AThreadKeepsItsLargestBuffersUpToTheBoundAndLetsGoOfOnesAskedTo) {
  constexpr std::size_t kKept = Scratch<LentB>::kKept;
  {
    std::vector<std::vector<LentB>> handed;
    for (std::size_t k = 1; k <= kKept + 1; ++k) handed.emplace_back(k * 10);
    for (auto& v : handed) Scratch<LentB>::give(std::move(v));
  }
  std::vector<std::size_t> capacities;
  std::vector<std::vector<LentB>> taken;
  for (std::size_t k = 0; k <= kKept; ++k) {
    taken.push_back(Scratch<LentB>::take(0));
    capacities.push_back(taken.back().capacity());
  }
  // The smallest (10) went when the pool was full; the others come smallest first, then none is left.
  std::vector<std::size_t> expected;
  for (std::size_t k = 2; k <= kKept + 1; ++k) expected.push_back(k * 10);
  expected.push_back(0);
  EXPECT_EQ(capacities, expected);

  {
    ScratchBuffer<LentC> grown(1000);
    grown.keep_at_most(999);
  }
  ScratchBuffer<LentC> next;
  EXPECT_EQ(next.vector().capacity(), 0u);
}

TEST(ScratchBufferTest, ASmallLenderLeavesALargeBufferWholeForTheNextLargeOne) {
  constexpr std::size_t kLarge = Scratch<LentD>::kLargeBytes / sizeof(LentD) * 2;
  const LentD* large_data = nullptr;
  {
    ScratchBuffer<LentD> large(kLarge, ScratchBuffer<LentD>::ForOverwrite{});
    large_data = large.data();
  }
  {
    // Cut down to a few elements, the large one would cost the next large lender a fill of the rest.
    ScratchBuffer<LentD> small(16);
    EXPECT_NE(small.data(), large_data);
    EXPECT_LT(small.vector().capacity(), kLarge);
  }
  {
    ScratchBuffer<LentD> again(kLarge, ScratchBuffer<LentD>::ForOverwrite{});
    EXPECT_EQ(again.data(), large_data);
  }
  // A lender asking for more than a quarter of it is lent it.
  ScratchBuffer<LentD> third(kLarge / 3, ScratchBuffer<LentD>::ForOverwrite{});
  EXPECT_EQ(third.data(), large_data);
}

}  // namespace
}  // namespace tessaly::canvas
