#pragma once

// Chance as behaviour sees it. Code that makes random choices takes an `Rng&`, so tests can make them
// reproducible (SeededRng) or exact (ScriptedRng).
//
// Thread rule: no generator here is thread-safe or shared: each user owns one and calls it from one
// thread at a time.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessaly::core {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual std::uint32_t next_u32() = 0;
  virtual std::uint64_t next_u64() = 0;

  // Uniform in [0, 1): the top 24 bits of next_u32() times 2^-24, exact in a float, so the largest
  // value is 1 - 2^-24 and 1 itself never comes out.
  float next_f32() { return unit_f32(next_u32()); }
  static constexpr float unit_f32(std::uint32_t bits) { return static_cast<float>(bits >> 8) * 0x1.0p-24f; }
};

// xoshiro256** (Blackman and Vigna): fast, 256 bits of state, good statistical quality; not for secrets.
class Xoshiro256StarStar {
 public:
  // The state must not be all zero.
  explicit Xoshiro256StarStar(const std::array<std::uint64_t, 4>& state) : s_(state) {}
  // Expands a 64-bit seed into the state with SplitMix64, as the generator's authors recommend.
  static Xoshiro256StarStar from_seed(std::uint64_t seed);

  // In the header: long serial chains of draws (the splatter's) would otherwise spend much of their time
  // in calls.
  std::uint64_t next() {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
  }

 private:
  std::array<std::uint64_t, 4> s_;
};

// SplitMix64 step: advances `state` and returns the next output.
std::uint64_t splitmix64(std::uint64_t& state);

// Seeded from the operating system (std::random_device).
class RealRng final : public Rng {
 public:
  RealRng();
  std::uint32_t next_u32() override { return static_cast<std::uint32_t>(gen_.next() >> 32); }
  std::uint64_t next_u64() override { return gen_.next(); }

 private:
  Xoshiro256StarStar gen_;
};

// The same generator from a fixed seed: the same seed gives the same sequence on every machine.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(std::uint64_t seed) : gen_(Xoshiro256StarStar::from_seed(seed)) {}
  std::uint32_t next_u32() override { return static_cast<std::uint32_t>(gen_.next() >> 32); }
  std::uint64_t next_u64() override { return gen_.next(); }

 private:
  Xoshiro256StarStar gen_;
};

// Returns the given 32-bit values in order; next_u64() takes two of them, the high half first. Running
// out is a mistake in the test and panics.
class ScriptedRng final : public Rng {
 public:
  explicit ScriptedRng(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  std::uint32_t next_u32() override;
  std::uint64_t next_u64() override;
  std::size_t remaining() const { return values_.size() - next_; }

 private:
  std::vector<std::uint32_t> values_;
  std::size_t next_ = 0;
};

}  // namespace tessaly::core
