#pragma once

// Internal to the censor effects: the arithmetic of the effects' shading language and the per-band
// cache the cell effects share.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "canvas/blend.hpp"
#include "canvas/color.hpp"
#include "canvas/lru_cache.hpp"
#include "canvas/pixel_kernel.hpp"
#include "censoring/effects/effects.hpp"

namespace tessaly::censoring::effects {

using canvas::ffloor;
using canvas::Float4;
using canvas::Pixel;

// Adds a band cache's counts to the calling thread's totals in the bound memory (none bound: dropped).
void add_band_cache_counts(const canvas::CacheCounts& counts);

inline float fract(float x) { return x - ffloor(x); }
// min and max as GPUs do them: a NaN operand gives the other one.
inline float clamp01(float x) {
  x = x > 0.0f ? x : 0.0f;
  return x < 1.0f ? x : 1.0f;
}
// max and min that pass over a NaN operand, inline.
inline float max_num(float a, float b) { return (a > b || b != b) ? a : b; }
inline float min_num(float a, float b) { return (a < b || b != b) ? a : b; }
inline float luminance(Float4 c) { return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b; }
inline Float4 mix(Float4 a, Float4 b, float t) { return canvas::formula::mix(a, b, t); }

// The colour of a cell sampled around (px, py) over a square of side s: its centre, or in accurate mode
// the mean of up to 10 × 10 samples; then perhaps grey, and its channels rounded to multiples of
// `precision` (when above 0).
inline Float4 cell_color(const canvas::ChildSampler& image, float px, float py, float s, bool accurate, bool grayscale,
                         float precision) {
  Float4 c;
  if (accurate) {
    const float step = max_num(1.0f, s / 10.0f);
    const float half = s / 2.0f;
    Float4 sum;
    for (int i = 0; i < 10; ++i) {
      const float dx = -half + static_cast<float>(i) * step;
      if (!(dx < half)) break;
      for (int j = 0; j < 10; ++j) {
        const float dy = -half + static_cast<float>(j) * step;
        if (!(dy < half)) break;
        sum += image(px + dx, py + dy);
      }
    }
    const float n = s / step;
    c = sum * (1.0f / (n * n));
  } else {
    c = image(px, py);
  }
  if (grayscale) {
    const float l = luminance(c);
    c = {l, l, l, c.a};
  }
  if (precision > 0) {
    auto round_to = [precision](float v) { return ffloor(v / precision + 0.5f) * precision; };
    c = {round_to(c.r), round_to(c.g), round_to(c.b), c.a};
  }
  return c;
}

constexpr float kPi = 3.1415926535897932384626433832795f;
constexpr float kSqrt3 = 1.7320508075688772f;

// The hexagon (as an offset (nx, ny) of q and r) across the edge nearest to the point (dx, dy) away from a
// hexagon's centre, by the sector of the angle around the centre.
inline void hexagon_neighbour_by_angle(float dx, float dy, float& nx, float& ny) {
  const float angle = std::atan2(dy, dx) + kPi;
  if (angle < kPi / 3.0f) {
    nx = -1, ny = 0;
  } else if (angle < 2.0f * kPi / 3.0f) {
    nx = 0, ny = -1;
  } else if (angle < kPi) {
    nx = 1, ny = -1;
  } else if (angle < 4.0f * kPi / 3.0f) {
    nx = 1, ny = 0;
  } else if (angle < 5.0f * kPi / 3.0f) {
    nx = 0, ny = 1;
  } else {
    nx = -1, ny = 1;
  }
}

// The results of one band of cells (a row of mosaic cells, of noise blocks), each worked out once.
// Cells are keyed by their whole-number index along the band; a new band lets the last one's go. A copy
// starts empty (each task of rows keeps its own); the counts of every cache go into band_cache_counts()
// when it goes.
class BandCache {
 public:
  BandCache() = default;
  BandCache(const BandCache&) : BandCache() {}
  BandCache& operator=(const BandCache&) = delete;
  ~BandCache() { add_band_cache_counts(kept_.counts()); }

  template <class Make>
  Pixel get(float band, float cell, Make&& make) {
    if (!(band == band_)) {
      band_ = band;
      kept_.clear();
      base_ = cell;
    }
    const float offset = cell - base_;
    // Outside what a left-to-right band holds (or not a number): no caching.
    if (!(offset >= 0 && offset < kBandCells)) return make();
    const auto i = static_cast<std::size_t>(offset);
    if (const Pixel* kept = kept_.find(i)) return *kept;
    const Pixel made = make();
    kept_.keep(i, made, sizeof(Pixel));
    return made;
  }

 private:
  // A band holds up to 65,536 cells: all of them stay until the band ends.
  static constexpr std::size_t kBandCells = 65536;

  float band_ = std::nanf("");
  float base_ = 0;
  canvas::LruCache<std::size_t, Pixel> kept_{kBandCells * sizeof(Pixel), kBandCells};
};

}  // namespace tessaly::censoring::effects
