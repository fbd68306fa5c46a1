/*
 * Fills a generator's 256-bit state, either from the operating system's random device or by
 * running SplitMix64 four times from one seed, and plays back scripted values in order.
 */
#include "core/rng.hpp"

#include <random>

#include "core/panic.hpp"

namespace tessaly::core {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Xoshiro256StarStar Xoshiro256StarStar::from_seed(std::uint64_t seed) {
  std::array<std::uint64_t, 4> state;
  // Each call advances the local seed and the mixing is one-to-one, so the four words differ and
  // cannot all be zero.
  for (auto& word : state) word = splitmix64(seed);
  return Xoshiro256StarStar(state);
}

namespace {
Xoshiro256StarStar os_seeded() {
  std::random_device device;
  std::array<std::uint64_t, 4> state{};
  for (auto& word : state) word = (std::uint64_t{device()} << 32) | device();
  // An all-zero state would only ever yield zeros.
  if (state == std::array<std::uint64_t, 4>{}) return Xoshiro256StarStar::from_seed(0);
  return Xoshiro256StarStar(state);
}
}  // namespace

RealRng::RealRng() : gen_(os_seeded()) {}

std::uint32_t ScriptedRng::next_u32() {
  if (next_ == values_.size()) TESSALY_PANIC("scripted random source ran out of its {} values", values_.size());
  return values_[next_++];
}

std::uint64_t ScriptedRng::next_u64() {
  // Its own statement fixes the draw order: 1 then 2 gives 0x0000000100000002.
  const std::uint64_t high = next_u32();
  return (high << 32) | next_u32();
}

}  // namespace tessaly::core
