#include "canvas/blur.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/blur_rows.hpp"
#include "canvas/kept_memory.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas {
namespace {

// Below this sigma the box approximation is visibly coarse, and an exact kernel is cheap.
constexpr float kBoxSigma = 2.0f;
// Columns handled together by one vertical strip: wide enough to vectorise, narrow enough for cache.
constexpr std::int32_t kStripColumns = 8;
// The most a large blur works below full resolution.
constexpr std::int32_t kMaxDownscale = 8;

bool blurs(float sigma) { return std::isfinite(sigma) && sigma > 0.05f; }

// The plan of a one-dimensional blur: either an exact kernel or three box windows [i - left, i + right].
struct Plan {
  std::vector<float> kernel;  // symmetric, radius = (size - 1) / 2
  std::vector<std::int32_t> box_left, box_right;
  std::int32_t reach = 0;
  detail::LinePlan view() const {
    return {kernel.empty() ? nullptr : kernel.data(), reach, box_left.data(), box_right.data(), box_left.size()};
  }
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
    plan.box_left.push_back(h);
    plan.box_right.push_back(h);
    plan.reach += h;
  }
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

// The bytes per element of each kind of buffer; the rows' rounding is in blur_rows.hpp.
template <class T>
struct Channels;
template <>
struct Channels<Pixel> {
  static constexpr std::int32_t kCount = 4;  // b, g, r, a in memory order
};
template <>
struct Channels<std::uint8_t> {
  static constexpr std::int32_t kCount = 1;
};

// The lanes of a line: several rows or columns at once, a whole number of vectors on every target.
template <class T>
constexpr std::int32_t kLanes = Channels<T>::kCount == 4 ? 2 * detail::kLineLanes : detail::kLineLanes;
// The lanes of a column strip: a whole cache line of each row, so that no strip reads or writes a line that
// the next strip reads again (and a strip's rows, each on a page of its own, are walked half as often).
constexpr std::int32_t kColumnLanes = 4 * detail::kLineLanes;

// The horizontal passes, reading `src` and writing `dst` (which may be `src`), a group of rows at a time.
template <class T>
void blur_rows(const T* src, std::size_t src_stride, T* dst, std::size_t dst_stride, std::int32_t width,
               std::int32_t height, const Plan& plan, TileMode tile) {
  constexpr std::int32_t C = Channels<T>::kCount;
  constexpr std::int32_t L = kLanes<T>;
  constexpr std::int32_t R = L / C;  // rows per group
  const std::int32_t P = plan.reach;
  const std::int32_t len = width + 2 * P;
  std::vector<std::int32_t> index(static_cast<std::size_t>(len));
  for (std::int32_t j = 0; j < len; ++j) index[static_cast<std::size_t>(j)] = tile_index(j - P, width, tile);
  const RowWork work{.per_row = len * C * kShadePixel, .per_band = 0, .rows_together = R};
  run_in_bands(0, height, work, [&](std::int32_t top, std::int32_t bottom) {
    // Every element is written before it is read, so lent buffers need no clearing.
    ScratchBuffer<float> line(static_cast<std::size_t>(len) * L, ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<float> tmp(line.size(), ScratchBuffer<float>::ForOverwrite{});
    for (std::int32_t y0 = top; y0 < bottom; y0 += R) {
      const std::uint8_t* in[R];
      std::uint8_t* out[R];
      const std::int32_t count = std::min(R, bottom - y0);
      for (std::int32_t r = 0; r < count; ++r) {
        in[r] = reinterpret_cast<const std::uint8_t*>(src + static_cast<std::size_t>(y0 + r) * src_stride);
        out[r] = reinterpret_cast<std::uint8_t*>(dst + static_cast<std::size_t>(y0 + r) * dst_stride);
      }
      const detail::LineRows rows{C, in, out, static_cast<std::size_t>(count)};
      detail::load_rows(rows, index.data(), len, line.data(), L);
      const float* blurred = detail::run_line_plan(plan.view(), line.data(), tmp.data(), len, L);
      detail::store_rows(rows, blurred, L, P, width);
    }
  });
}

// The vertical passes, in place, a strip of columns at a time.
template <class T>
void blur_columns(T* data, std::int32_t width, std::int32_t height, std::size_t stride, const Plan& plan,
                  TileMode tile) {
  constexpr std::int32_t C = Channels<T>::kCount;
  constexpr std::int32_t L = kColumnLanes;
  constexpr std::int32_t S = L / C;  // columns per strip
  const std::int32_t P = plan.reach;
  const std::int32_t len = height + 2 * P;
  std::vector<std::int32_t> index(static_cast<std::size_t>(len));
  for (std::int32_t j = 0; j < len; ++j) index[static_cast<std::size_t>(j)] = tile_index(j - P, height, tile);
  auto* bytes = reinterpret_cast<std::uint8_t*>(data);
  const std::size_t byte_stride = stride * sizeof(T);
  // Bands of whole strips across the columns, a column taken as a row.
  const RowWork work{.per_row = len * C * kShadePixel, .per_band = 0, .rows_together = S};
  run_in_bands(0, width, work, [&](std::int32_t left, std::int32_t right) {
    // Every element is written before it is read, so lent buffers need no clearing.
    ScratchBuffer<float> line(static_cast<std::size_t>(len) * L, ScratchBuffer<float>::ForOverwrite{});
    ScratchBuffer<float> tmp(line.size(), ScratchBuffer<float>::ForOverwrite{});
    for (std::int32_t x0 = left; x0 < right; x0 += S) {
      const auto cols = static_cast<std::size_t>(std::min(S, right - x0));
      std::uint8_t* strip = bytes + static_cast<std::size_t>(x0) * sizeof(T);
      detail::load_strip(strip, byte_stride, index.data(), len, C, cols, line.data(), L);
      const float* blurred = detail::run_line_plan(plan.view(), line.data(), tmp.data(), len, L);
      detail::store_strip(blurred, L, P, height, C, cols, strip, byte_stride);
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
  run_in_bands(0, p.height, {.per_row = p.width * kScanPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t top, std::int32_t bottom) {
                 for (std::int32_t y = top; y < bottom; ++y) std::copy_n(p.src_row(y), p.width, p.dst_row(y));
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

// The sums of `blocks` whole blocks F wide from a row of column sums, C values per block; F is fixed so
// the sums over a block unroll.
template <std::int32_t C, std::int32_t F>
void block_sums(const std::uint16_t* sums, std::int32_t blocks, std::uint32_t* out) {
  for (std::int32_t b = 0; b < blocks; ++b) {
    const std::uint16_t* in = sums + static_cast<std::size_t>(b) * F * C;
    std::uint32_t* acc = out + static_cast<std::size_t>(b) * C;
    if constexpr (C == 4) {
      // A pixel's four sums as one 64-bit word (sum c in bits 16c): no field passes 8 × 8 × 255, so
      // adding words adds the fields without a carry between them.
      static_assert(std::endian::native == std::endian::little);
      std::uint64_t total = 0;
      for (std::int32_t k = 0; k < F; ++k) {
        std::uint64_t word;
        std::memcpy(&word, in + k * C, sizeof word);
        total += word;
      }
      for (std::int32_t c = 0; c < C; ++c) acc[c] = static_cast<std::uint32_t>((total >> (16 * c)) & 0xFFFF);
    } else {
      std::uint32_t total = 0;
      for (std::int32_t k = 0; k < F; ++k) total += in[k];
      acc[0] = total;
    }
  }
}

// The average of each f × f block of the source (fewer at the right and bottom edges), rounded as the blur
// rounds; the block's sum is exact, so this is the float mean of its values.
template <class T>
void scale_down(const Planes<T>& p, std::int32_t f, T* small, std::int32_t sw, std::int32_t sh) {
  constexpr std::int32_t C = Channels<T>::kCount;
  const auto bytes = static_cast<std::size_t>(p.width) * C;
  // A small row: the sums of `f` rows, then of each block.
  const RowWork work{.per_row = f * p.width * C * kScanPixel, .per_band = 0, .rows_together = 1};
  run_in_bands(0, sh, work, [&](std::int32_t first, std::int32_t end) {
    // Every element is written before it is read, so lent buffers need no clearing.
    ScratchBuffer<std::uint16_t> sums(bytes, ScratchBuffer<std::uint16_t>::ForOverwrite{});
    ScratchBuffer<std::uint32_t> totals(static_cast<std::size_t>(sw) * C, ScratchBuffer<std::uint32_t>::ForOverwrite{});
    const std::uint8_t* block[kMaxDownscale];
    for (std::int32_t sy = first; sy < end; ++sy) {
      const std::int32_t y0 = sy * f, y1 = std::min(y0 + f, p.height);
      for (std::int32_t y = y0; y < y1; ++y) block[y - y0] = reinterpret_cast<const std::uint8_t*>(p.src_row(y));
      detail::sum_byte_rows(block, static_cast<std::size_t>(y1 - y0), bytes, sums.data());
      const std::int32_t whole = p.width / f;  // blocks f wide
      static_assert(kMaxDownscale == 8, "the reductions are 2, 4 and 8");
      switch (f) {
        case 2:
          block_sums<C, 2>(sums.data(), whole, totals.data());
          break;
        case 4:
          block_sums<C, 4>(sums.data(), whole, totals.data());
          break;
        default:
          block_sums<C, kMaxDownscale>(sums.data(), whole, totals.data());
          break;
      }
      auto* out = reinterpret_cast<std::uint8_t*>(small + static_cast<std::size_t>(sy) * sw);
      const auto whole_values = static_cast<std::size_t>(whole) * C;
      detail::means_to_bytes(totals.data(), 1.0f / static_cast<float>((y1 - y0) * f), C, out, whole_values);
      if (whole < sw) {
        // The block cut short at the right edge.
        const std::int32_t x0 = whole * f;
        std::uint32_t* acc = totals.data() + whole_values;
        std::fill(acc, acc + C, 0u);
        for (std::int32_t x = x0; x < p.width; ++x) {
          for (std::int32_t c = 0; c < C; ++c) acc[c] += sums[static_cast<std::size_t>(x) * C + c];
        }
        detail::means_to_bytes(acc, 1.0f / static_cast<float>((y1 - y0) * (p.width - x0)), C, out + whole_values, C);
      }
    }
  });
}

// The taps of linear interpolation between the small pixels' centres, for `n` full-size positions from
// `first` on.
struct Taps {
  std::vector<std::int32_t> i0, i1;
  std::vector<float> t;
  Taps(std::int32_t first, std::int32_t n, std::int32_t small_n, std::int32_t f)
      : i0(static_cast<std::size_t>(n)), i1(static_cast<std::size_t>(n)), t(static_cast<std::size_t>(n)) {
    for (std::int32_t i = 0; i < n; ++i) {
      const float p = (static_cast<float>(first + i) + 0.5f) / static_cast<float>(f) - 0.5f;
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

// Each thread's two wide rows, and which small rows of which change of scale they hold; tasks of one
// change of scale on the same thread share them.
struct WideRows {
  std::vector<float> planes;
  std::uint64_t owner = 0;
  std::int32_t held[2] = {-1, -1};
};

// Back to full size: each small row interpolated across once into float planes ("wide" rows), then each
// full row between the two wide rows around it. Per row: top = a + (b − a)·tx, bottom likewise, then
// top + (bottom − top)·ty. Only the full-size pixels of `window` are made, into `p.dst` (which holds the
// window alone, `p.width × p.height`).
template <class T>
void scale_up(const T* small, std::size_t small_stride, std::int32_t sw, std::int32_t sh, std::int32_t f,
              const Planes<T>& p, const IRect& window) {
  constexpr std::int32_t C = Channels<T>::kCount;
  const Taps tx(window.left, p.width, sw, f), ty(window.top, p.height, sh, f);
  const auto plane = static_cast<std::size_t>(p.width);
  // With no memory bound each task's rows are its own, and their owner 0 is this call.
  KeptMemory* const memory = KeptMemory::bound();
  const std::uint64_t id = memory ? memory->next_call() : 0;
  // A band widens the two small rows around its first row before it interpolates its rows between them.
  const RowWork work{
      .per_row = p.width * C * kBlendPixel, .per_band = 2 * p.width * C * kBlendPixel, .rows_together = 1};
  run_in_bands(0, p.height, work, [&](std::int32_t first, std::int32_t end) {
    // Every element is written before it is read, so kept buffers need no clearing.
    // The widened rows stay with the thread (in the bound memory) from task to task of one call (a
    // cache, keyed by the call), so they are not lent scratch; with no memory bound, each task's own.
    WideRows own;
    WideRows& wide = kept_or(own);
    ScratchBuffer<float> small_row;
    if (wide.owner != id) wide = {std::move(wide.planes), id, {-1, -1}};
    wide.planes.resize(2 * C * plane);
    auto widened = [&](std::int32_t sy, std::int32_t keep) -> const float* {
      for (std::size_t s = 0; s < 2; ++s) {
        if (wide.held[s] == sy) return wide.planes.data() + s * C * plane;
      }
      const std::size_t s = wide.held[0] == keep ? 1 : 0;
      float* out = wide.planes.data() + s * C * plane;
      const T* in = small + static_cast<std::size_t>(sy) * small_stride;
      if constexpr (C == 4) {
        detail::widen_pixel_row(in, tx.view(), out, plane);
      } else {
        small_row.vector().assign(in, in + sw);
        detail::widen_alpha_row(small_row.data(), tx.view(), out);
      }
      wide.held[s] = sy;
      return out;
    };
    for (std::int32_t y = first; y < end;) {
      const auto at = static_cast<std::size_t>(y);
      const float* top = widened(ty.i0[at], -1);
      const float* bottom = widened(ty.i1[at], ty.i0[at]);
      // The rows that follow between the same two small rows.
      T* out[detail::kLerpRows];
      std::size_t n = 0;
      for (; n < detail::kLerpRows && y < end; ++n, ++y) {
        const auto next = static_cast<std::size_t>(y);
        if (ty.i0[next] != ty.i0[at] || ty.i1[next] != ty.i1[at]) break;
        out[n] = p.dst_row(y);
      }
      if constexpr (C == 4) {
        detail::lerp_pixel_rows(top, bottom, plane, ty.t.data() + at, out, n, plane);
      } else {
        detail::lerp_alpha_rows(top, bottom, ty.t.data() + at, out, n, plane);
      }
    }
  });
}

// The blur of a reduced buffer `small` (blurred in place), made back at full size for `window` of the
// full-size buffer into `out` (which holds the window alone).
template <class T>
void blur_small_and_scale_up(T* small, std::size_t small_stride, std::int32_t sw, std::int32_t sh, std::int32_t f,
                             float sigma_x, float sigma_y, TileMode tile, T* out, std::size_t out_stride,
                             const IRect& window) {
  blur_full(Planes<T>{small, small_stride, small, small_stride, sw, sh}, reduced_sigma(sigma_x, f),
            reduced_sigma(sigma_y, f), tile);
  scale_up(small, small_stride, sw, sh, f, Planes<T>{out, out_stride, out, out_stride, window.width(), window.height()},
           window);
}

// `window` of the blur of `p`'s source (the whole of it when nullopt), written to `p.dst` (the window's
// own rows when one is given).
template <class T>
void blur_downscaled(const Planes<T>& p, float sigma_x, float sigma_y, TileMode tile, std::int32_t f,
                     const std::optional<IRect>& window) {
  const std::int32_t sw = (p.width + f - 1) / f, sh = (p.height + f - 1) / f;
  std::vector<T> small = Scratch<T>::take(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh));
  ScratchGuard<T> small_back(small);
  scale_down(p, f, small.data(), sw, sh);
  blur_small_and_scale_up(small.data(), static_cast<std::size_t>(sw), sw, sh, f, sigma_x, sigma_y, tile, p.dst,
                          p.dst_stride, window.value_or(IRect{0, 0, p.width, p.height}));
}

// The reduction both axes share, set by the smaller sigma; an axis without blur keeps full resolution.
std::int32_t shared_downscale(float sigma_x, float sigma_y) {
  return blurs(sigma_x) && blurs(sigma_y) ? downscale_for(std::min(sigma_x, sigma_y)) : 1;
}

template <class T>
void blur_any(const Planes<T>& p, float sigma_x, float sigma_y, TileMode tile) {
  if (p.width <= 0 || p.height <= 0) return;
  const std::int32_t f = shared_downscale(sigma_x, sigma_y);
  if (f > 1) {
    blur_downscaled(p, sigma_x, sigma_y, tile, f, std::nullopt);
  } else {
    blur_full(p, sigma_x, sigma_y, tile);
  }
}

}  // namespace

std::int32_t blur_reach(float sigma) { return make_plan(sigma).reach; }

bool blur_is_local(float sigma_x, float sigma_y) {
  if (blurs(sigma_x) && blurs(sigma_y) && downscale_for(std::min(sigma_x, sigma_y)) > 1) return false;
  // An exact kernel reads its reach alone; box passes do while they keep whole sums.
  return std::ranges::all_of(std::array{sigma_x, sigma_y}, [](float sigma) {
    const Plan plan = make_plan(sigma);
    return !plan.kernel.empty() || detail::keeps_whole_sums(plan.view());
  });
}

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

std::int32_t blur_reduction(float sigma) { return shared_downscale(sigma, sigma); }

void gaussian_blur_reduced(std::uint8_t* small, std::int32_t small_width, std::int32_t small_height,
                           std::size_t small_stride, std::int32_t f, const IRect& window, std::uint8_t* out,
                           std::size_t out_stride, float sigma, TileMode tile) {
  if (small_width <= 0 || small_height <= 0 || window.width() <= 0 || window.height() <= 0) return;
  blur_small_and_scale_up(small, small_stride, small_width, small_height, f, sigma, sigma, tile, out, out_stride,
                          window);
}

void gaussian_blur_window(std::uint8_t* alpha, std::int32_t width, std::int32_t height, std::size_t stride,
                          const IRect& window, std::uint8_t* out, std::size_t out_stride, float sigma, TileMode tile) {
  if (width <= 0 || height <= 0 || window.width() <= 0 || window.height() <= 0) return;
  if (const std::int32_t f = shared_downscale(sigma, sigma); f > 1) {
    // Only the window is scaled back up: a shape's margin beyond it is read, never shown.
    blur_downscaled(Planes<std::uint8_t>{alpha, stride, out, out_stride, width, height}, sigma, sigma, tile, f, window);
    return;
  }
  blur_full(Planes<std::uint8_t>{alpha, stride, alpha, stride, width, height}, sigma, sigma, tile);
  const auto bytes = static_cast<std::size_t>(window.width());
  for (std::int32_t y = window.top; y < window.bottom; ++y) {
    std::memcpy(out + static_cast<std::size_t>(y - window.top) * out_stride,
                alpha + static_cast<std::size_t>(y) * stride + window.left, bytes);
  }
}

}  // namespace tessaly::canvas
