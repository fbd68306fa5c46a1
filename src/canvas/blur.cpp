#include "canvas/blur.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "canvas/detail/blur_rows.hpp"
#include "canvas/detail/scratch.hpp"

namespace tessaly::canvas {
namespace {

// Below this sigma the box approximation is visibly coarse, and an exact kernel is cheap.
constexpr float kBoxSigma = 2.0f;
// Columns handled together by one vertical strip: wide enough to vectorise, narrow enough for cache.
constexpr std::int32_t kStripColumns = 8;
// The most a large blur works below full resolution.
constexpr std::int32_t kMaxDownscale = 8;

bool blurs(float sigma) { return std::isfinite(sigma) && sigma > 0.05f; }

// The plan of a one-dimensional blur: either an exact kernel or three box windows.
struct Plan {
  std::vector<float> kernel;  // symmetric, radius = (size - 1) / 2
  // Box windows [i - left, i + right].
  struct Box {
    std::int32_t left;
    std::int32_t right;
  };
  std::vector<Box> boxes;
  std::int32_t reach = 0;
};

Plan make_plan(float sigma) {
  Plan plan;
  if (!blurs(sigma)) return plan;
  if (sigma < kBoxSigma) {
    const std::int32_t r = static_cast<std::int32_t>(std::ceil(sigma * 3.0f));
    plan.kernel.resize(static_cast<std::size_t>(2 * r + 1));
    double total = 0;
    for (std::int32_t i = -r; i <= r; ++i) {
      const double w = std::exp(-(static_cast<double>(i) * i) / (2.0 * sigma * sigma));
      plan.kernel[static_cast<std::size_t>(i + r)] = static_cast<float>(w);
      total += w;
    }
    for (float& w : plan.kernel) w = static_cast<float>(w / total);
    plan.reach = r;
    return plan;
  }
  // Three centred boxes whose variances add up to the Gaussian's: two of one odd size and one of the
  // next, the mix chosen to come closest to sigma².
  const double var = static_cast<double>(sigma) * sigma;
  const double ideal = std::sqrt(12.0 * var / 3.0 + 1.0);
  std::int32_t wl = static_cast<std::int32_t>(std::min(std::floor(ideal), 1.0e6));
  if (wl % 2 == 0) --wl;
  const std::int32_t wu = wl + 2;
  const double m = std::round((12.0 * var - 3.0 * wl * wl - 12.0 * wl - 9.0) / (-4.0 * wl - 4.0));
  for (std::int32_t i = 0; i < 3; ++i) {
    const std::int32_t h = ((i < m) ? wl - 1 : wu - 1) / 2;
    plan.boxes.push_back({h, h});
  }
  for (const Plan::Box& b : plan.boxes) plan.reach += std::max(b.left, b.right);
  return plan;
}

// Index of the source sample for an extended position, or -1 for transparent.
std::int32_t tile_index(std::int32_t i, std::int32_t n, TileMode tile) {
  if (i >= 0 && i < n) return i;
  switch (tile) {
    case TileMode::Clamp:
      return std::clamp(i, 0, n - 1);
    case TileMode::Repeat: {
      const std::int32_t m = i % n;
      return m < 0 ? m + n : m;
    }
    case TileMode::Mirror: {
      const std::int32_t period = 2 * n;
      std::int32_t m = i % period;
      if (m < 0) m += period;
      return m < n ? m : period - 1 - m;
    }
    case TileMode::Decal:
      return -1;
  }
  return -1;
}

template <std::int32_t L>
void box_pass(const Plan::Box& box, const float* __restrict src, float* __restrict dst, std::int32_t len);

// Runs the plan over `len` positions of `L` interleaved values in `line`, using `tmp` (the same size)
// as the other buffer of a ping-pong; the result ends in `line`. Positions beyond the line count as 0;
// callers pad the line so that does not matter. `L` is fixed at compile time so the lane loops vectorise.
template <std::int32_t L>
void run_plan(const Plan& plan, float* __restrict line, float* __restrict tmp, std::int32_t len) {
  if (!plan.kernel.empty()) {
    const std::int32_t r = plan.reach;
    for (std::int32_t i = 0; i < len; ++i) {
      float acc[L] = {};
      const std::int32_t k0 = std::max(-r, -i), k1 = std::min(r, len - 1 - i);
      for (std::int32_t k = k0; k <= k1; ++k) {
        const float w = plan.kernel[static_cast<std::size_t>(k + r)];
        const float* in = line + static_cast<std::ptrdiff_t>(i + k) * L;
        for (std::int32_t l = 0; l < L; ++l) acc[l] += w * in[l];
      }
      std::copy(acc, acc + L, tmp + static_cast<std::ptrdiff_t>(i) * L);
    }
    std::copy(tmp, tmp + static_cast<std::ptrdiff_t>(len) * L, line);
    return;
  }
  float* src = line;
  float* dst = tmp;
  for (const Plan::Box& box : plan.boxes) {
    box_pass<L>(box, src, dst, len);
    std::swap(src, dst);
  }
  if (src != line) std::copy(src, src + static_cast<std::ptrdiff_t>(len) * L, line);
}

// One box pass from `src` into `dst` (distinct buffers).
template <std::int32_t L>
void box_pass(const Plan::Box& box, const float* __restrict src, float* __restrict dst, std::int32_t len) {
  const float inv = 1.0f / static_cast<float>(box.left + box.right + 1);
  // Running sums in float: the drift over a line stays far below one 8-bit step.
  float sum[L] = {};
  // The window of position 0 is [-left, right].
  for (std::int32_t k = 0; k <= std::min(box.right, len - 1); ++k) {
    const float* in = src + static_cast<std::ptrdiff_t>(k) * L;
    for (std::int32_t l = 0; l < L; ++l) sum[l] += in[l];
  }
  for (std::int32_t i = 0; i < len; ++i) {
    float* out = dst + static_cast<std::ptrdiff_t>(i) * L;
    for (std::int32_t l = 0; l < L; ++l) out[l] = sum[l] * inv;
    const std::int32_t add = i + 1 + box.right;
    const std::int32_t drop = i - box.left;
    if (add < len) {
      const float* in = src + static_cast<std::ptrdiff_t>(add) * L;
      for (std::int32_t l = 0; l < L; ++l) sum[l] += in[l];
    }
    if (drop >= 0) {
      const float* in = src + static_cast<std::ptrdiff_t>(drop) * L;
      for (std::int32_t l = 0; l < L; ++l) sum[l] -= in[l];
    }
  }
}

// Access to one kind of buffer as float channels.
template <class T>
struct Channels;
template <>
struct Channels<Pixel> {
  static constexpr std::int32_t kCount = 4;
  static void load(Pixel p, float* out) {
    out[0] = static_cast<float>(pixel_b(p));
    out[1] = static_cast<float>(pixel_g(p));
    out[2] = static_cast<float>(pixel_r(p));
    out[3] = static_cast<float>(pixel_a(p));
  }
  static std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }
  static Pixel store(const float* in) {
    const std::uint8_t a = byte(in[3]);
    // Rounding must not leave a colour channel above alpha.
    return make_pixel(a, std::min(byte(in[2]), a), std::min(byte(in[1]), a), std::min(byte(in[0]), a));
  }
};
template <>
struct Channels<std::uint8_t> {
  static constexpr std::int32_t kCount = 1;
  static void load(std::uint8_t p, float* out) { out[0] = p; }
  static std::uint8_t store(const float* in) {
    return static_cast<std::uint8_t>(std::clamp(in[0] + 0.5f, 0.0f, 255.0f));
  }
};

// The horizontal passes, reading `src` and writing `dst` (which may be `src`).
template <class T>
void blur_rows(const T* src, std::size_t src_stride, T* dst, std::size_t dst_stride, std::int32_t width,
               std::int32_t height, const Plan& plan, TileMode tile) {
  constexpr std::int32_t C = Channels<T>::kCount;
  const std::int32_t P = plan.reach;
  const std::int32_t len = width + 2 * P;
  std::vector<std::int32_t> index(static_cast<std::size_t>(len));
  for (std::int32_t j = 0; j < len; ++j) index[static_cast<std::size_t>(j)] = tile_index(j - P, width, tile);
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, height, 16), [&](const tbb::blocked_range<std::int32_t>& rows) {
    // Every element is written before it is read, so kept buffers need no clearing.
    thread_local std::vector<float> line, tmp;
    line.resize(static_cast<std::size_t>(len) * C);
    tmp.resize(line.size());
    for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
      const T* in = src + static_cast<std::size_t>(y) * src_stride;
      for (std::int32_t j = 0; j < len; ++j) {
        const std::int32_t from = index[static_cast<std::size_t>(j)];
        float* out = line.data() + static_cast<std::ptrdiff_t>(j) * C;
        if (from < 0) {
          std::fill(out, out + C, 0.0f);
        } else {
          Channels<T>::load(in[from], out);
        }
      }
      run_plan<C>(plan, line.data(), tmp.data(), len);
      T* row = dst + static_cast<std::size_t>(y) * dst_stride;
      for (std::int32_t x = 0; x < width; ++x)
        row[x] = Channels<T>::store(line.data() + static_cast<std::ptrdiff_t>(x + P) * C);
    }
  });
}

template <class T>
void blur_columns(T* data, std::int32_t width, std::int32_t height, std::size_t stride, const Plan& plan,
                  TileMode tile) {
  constexpr std::int32_t C = Channels<T>::kCount;
  const std::int32_t P = plan.reach;
  const std::int32_t len = height + 2 * P;
  const std::int32_t strips = (width + kStripColumns - 1) / kStripColumns;
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, strips), [&](const tbb::blocked_range<std::int32_t>& range) {
    const std::int32_t lanes = kStripColumns * C;
    // Every element is written before it is read, so kept buffers need no clearing.
    thread_local std::vector<float> line, tmp;
    line.resize(static_cast<std::size_t>(len) * lanes);
    tmp.resize(line.size());
    for (std::int32_t s = range.begin(); s < range.end(); ++s) {
      const std::int32_t x0 = s * kStripColumns;
      const std::int32_t cols = std::min(kStripColumns, width - x0);
      for (std::int32_t j = 0; j < len; ++j) {
        const std::int32_t src = tile_index(j - P, height, tile);
        float* out = line.data() + static_cast<std::ptrdiff_t>(j) * lanes;
        if (src < 0) {
          std::fill(out, out + lanes, 0.0f);
          continue;
        }
        const T* row = data + static_cast<std::size_t>(src) * stride + x0;
        for (std::int32_t c = 0; c < cols; ++c) Channels<T>::load(row[c], out + c * C);
        std::fill(out + cols * C, out + lanes, 0.0f);
      }
      run_plan<kStripColumns * C>(plan, line.data(), tmp.data(), len);
      for (std::int32_t y = 0; y < height; ++y) {
        T* row = data + static_cast<std::size_t>(y) * stride + x0;
        const float* in = line.data() + static_cast<std::ptrdiff_t>(y + P) * lanes;
        for (std::int32_t c = 0; c < cols; ++c) row[c] = Channels<T>::store(in + c * C);
      }
    }
  });
}

// Where the blur reads and writes: `src` and `dst` are the same buffer or do not overlap.
template <class T>
struct Planes {
  const T* src;
  std::size_t src_stride;
  T* dst;
  std::size_t dst_stride;
  std::int32_t width;
  std::int32_t height;
  const T* src_row(std::int32_t y) const { return src + static_cast<std::size_t>(y) * src_stride; }
  T* dst_row(std::int32_t y) const { return dst + static_cast<std::size_t>(y) * dst_stride; }
};

template <class T>
void copy_rows(const Planes<T>& p) {
  if (p.src == p.dst) return;
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, p.height, 32),
                    [&](const tbb::blocked_range<std::int32_t>& rows) {
                      for (std::int32_t y = rows.begin(); y < rows.end(); ++y)
                        std::copy_n(p.src_row(y), p.width, p.dst_row(y));
                    });
}

template <class T>
void blur_full(const Planes<T>& p, float sigma_x, float sigma_y, TileMode tile) {
  const Plan px = make_plan(sigma_x);
  const Plan py = make_plan(sigma_y);
  if (px.reach > 0) {
    blur_rows(p.src, p.src_stride, p.dst, p.dst_stride, p.width, p.height, px, tile);
  } else {
    copy_rows(p);
  }
  if (py.reach > 0) blur_columns(p.dst, p.width, p.height, p.dst_stride, py, tile);
}

// How much smaller a picture may be blurred: large sigmas lose nothing visible at a fraction of the
// resolution (averaging blocks down and interpolating back add a little blur of their own, which the
// smaller sigma makes up for).
std::int32_t downscale_for(float sigma) {
  std::int32_t f = 1;
  while (f < kMaxDownscale && static_cast<float>(f * 2) * 3.0f <= sigma) f *= 2;
  return f;
}

// The sigma to use at 1/f resolution so the whole matches `sigma`: block averaging adds a variance of
// (f² − 1) / 12 and linear interpolation back f² / 6.
float reduced_sigma(float sigma, std::int32_t f) {
  if (!blurs(sigma)) return 0;
  const float ff = static_cast<float>(f);
  const float extra = (3.0f * ff * ff - 1.0f) / 12.0f;
  return std::sqrt(std::max(sigma * sigma - extra, 0.0f)) / ff;
}

// The average of each f × f block of the source (fewer at the right and bottom edges), rounded as the blur
// rounds; the block's sum is exact, so this is the float mean of its values.
template <class T>
void scale_down(const Planes<T>& p, std::int32_t f, T* small, std::int32_t sw, std::int32_t sh) {
  constexpr std::int32_t C = Channels<T>::kCount;
  const auto bytes = static_cast<std::size_t>(p.width) * C;
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, sh, 4), [&](const tbb::blocked_range<std::int32_t>& rows) {
    // Every element is written before it is read, so kept buffers need no clearing.
    thread_local std::vector<std::uint16_t> sums;
    sums.resize(bytes);
    const std::uint8_t* block[kMaxDownscale];
    for (std::int32_t sy = rows.begin(); sy < rows.end(); ++sy) {
      const std::int32_t y0 = sy * f, y1 = std::min(y0 + f, p.height);
      for (std::int32_t y = y0; y < y1; ++y) block[y - y0] = reinterpret_cast<const std::uint8_t*>(p.src_row(y));
      detail::sum_byte_rows(block, static_cast<std::size_t>(y1 - y0), bytes, sums.data());
      T* out = small + static_cast<std::size_t>(sy) * sw;
      for (std::int32_t sx = 0; sx < sw; ++sx) {
        const std::int32_t x0 = sx * f, x1 = std::min(x0 + f, p.width);
        std::uint32_t acc[C] = {};
        for (std::int32_t x = x0; x < x1; ++x) {
          const std::uint16_t* in = sums.data() + static_cast<std::size_t>(x) * C;
          for (std::int32_t c = 0; c < C; ++c) acc[c] += in[c];
        }
        const float inv = 1.0f / static_cast<float>((y1 - y0) * (x1 - x0));
        float mean[C];
        for (std::int32_t c = 0; c < C; ++c) mean[c] = static_cast<float>(acc[c]) * inv;
        out[sx] = Channels<T>::store(mean);
      }
    }
  });
}

// The taps of linear interpolation between the small pixels' centres, for `n` full-size positions.
struct Taps {
  std::vector<std::int32_t> i0, i1;
  std::vector<float> t;
  Taps(std::int32_t n, std::int32_t small_n, std::int32_t f)
      : i0(static_cast<std::size_t>(n)), i1(static_cast<std::size_t>(n)), t(static_cast<std::size_t>(n)) {
    for (std::int32_t i = 0; i < n; ++i) {
      const float p = (static_cast<float>(i) + 0.5f) / static_cast<float>(f) - 0.5f;
      const float fl = std::floor(p);
      const auto k = static_cast<std::int32_t>(fl);
      const auto at = static_cast<std::size_t>(i);
      i0[at] = std::clamp(k, 0, small_n - 1);
      i1[at] = std::clamp(k + 1, 0, small_n - 1);
      t[at] = p - fl;
    }
  }
  detail::ScaleTaps view() const { return {i0.data(), i1.data(), t.data(), i0.size()}; }
};

// Back to full size: each small row interpolated across once into float planes ("wide" rows), then each
// full row between the two wide rows around it. Per row: top = a + (b − a)·tx, bottom likewise, then
// top + (bottom − top)·ty.
template <class T>
void scale_up(const T* small, std::int32_t sw, std::int32_t sh, std::int32_t f, const Planes<T>& p) {
  constexpr std::int32_t C = Channels<T>::kCount;
  const Taps tx(p.width, sw, f), ty(p.height, sh, f);
  const auto plane = static_cast<std::size_t>(p.width);
  // Rows per task: enough that each task widens few small rows more than once.
  const std::int32_t grain = std::max(16, 4 * f);
  tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, p.height, grain),
                    [&](const tbb::blocked_range<std::int32_t>& rows) {
                      // Two wide rows and the small row they were made from; every element is written before it is
                      // read.
                      thread_local std::vector<float> wide, small_row;
                      wide.resize(2 * C * plane);
                      std::int32_t held[2] = {-1, -1};
                      auto widened = [&](std::int32_t sy, std::int32_t keep) -> const float* {
                        for (std::int32_t s = 0; s < 2; ++s) {
                          if (held[s] == sy) return wide.data() + static_cast<std::size_t>(s) * C * plane;
                        }
                        const std::int32_t s = held[0] == keep ? 1 : 0;
                        float* out = wide.data() + static_cast<std::size_t>(s) * C * plane;
                        const T* in = small + static_cast<std::size_t>(sy) * sw;
                        if constexpr (C == 4) {
                          detail::widen_pixel_row(in, tx.view(), out, plane);
                        } else {
                          small_row.assign(in, in + sw);
                          detail::widen_alpha_row(small_row.data(), tx.view(), out);
                        }
                        held[s] = sy;
                        return out;
                      };
                      for (std::int32_t y = rows.begin(); y < rows.end(); ++y) {
                        const auto at = static_cast<std::size_t>(y);
                        const float* top = widened(ty.i0[at], -1);
                        const float* bottom = widened(ty.i1[at], ty.i0[at]);
                        if constexpr (C == 4) {
                          detail::lerp_pixel_row(top, bottom, plane, ty.t[at], p.dst_row(y), plane);
                        } else {
                          detail::lerp_alpha_row(top, bottom, ty.t[at], p.dst_row(y), plane);
                        }
                      }
                    });
}

template <class T>
void blur_downscaled(const Planes<T>& p, float sigma_x, float sigma_y, TileMode tile, std::int32_t f) {
  const std::int32_t sw = (p.width + f - 1) / f, sh = (p.height + f - 1) / f;
  std::vector<T> small = detail::Scratch<T>::take(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh));
  detail::ScratchGuard<T> small_back(small);
  scale_down(p, f, small.data(), sw, sh);
  const Planes<T> s{small.data(), static_cast<std::size_t>(sw), small.data(), static_cast<std::size_t>(sw), sw, sh};
  blur_full(s, reduced_sigma(sigma_x, f), reduced_sigma(sigma_y, f), tile);
  scale_up(small.data(), sw, sh, f, p);
}

template <class T>
void blur_any(const Planes<T>& p, float sigma_x, float sigma_y, TileMode tile) {
  if (p.width <= 0 || p.height <= 0) return;
  // Both axes share one reduction, set by the smaller sigma; an axis without blur keeps full resolution.
  const std::int32_t f = blurs(sigma_x) && blurs(sigma_y) ? downscale_for(std::min(sigma_x, sigma_y)) : 1;
  if (f > 1) {
    blur_downscaled(p, sigma_x, sigma_y, tile, f);
  } else {
    blur_full(p, sigma_x, sigma_y, tile);
  }
}

}  // namespace

std::int32_t blur_reach(float sigma) { return make_plan(sigma).reach; }

void gaussian_blur(Pixel* pixels, std::int32_t width, std::int32_t height, std::size_t stride, float sigma_x,
                   float sigma_y, TileMode tile) {
  blur_any(Planes<Pixel>{pixels, stride, pixels, stride, width, height}, sigma_x, sigma_y, tile);
}

void gaussian_blur(const Pixel* src, std::size_t src_stride, Pixel* dst, std::size_t dst_stride, std::int32_t width,
                   std::int32_t height, float sigma_x, float sigma_y, TileMode tile) {
  blur_any(Planes<Pixel>{src, src_stride, dst, dst_stride, width, height}, sigma_x, sigma_y, tile);
}

void gaussian_blur(std::uint8_t* alpha, std::int32_t width, std::int32_t height, std::size_t stride, float sigma_x,
                   float sigma_y, TileMode tile) {
  blur_any(Planes<std::uint8_t>{alpha, stride, alpha, stride, width, height}, sigma_x, sigma_y, tile);
}

}  // namespace tessaly::canvas
