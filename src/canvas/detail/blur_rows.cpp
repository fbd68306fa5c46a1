// The blur's change-of-scale rows, compiled once per instruction set (see blur_rows.hpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/detail/blur_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <cstring>
#include <limits>

#include <hwy/highway.h>

#include "canvas/detail/blur_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;

// The first `m` of `n`-lane values at `in`, zero beyond (m at most one vector).
template <class D, class T>
HWY_INLINE hn::Vec<D> load_some(D d, const T* in, std::size_t m) {
  if (m == hn::Lanes(d)) return hn::LoadU(d, in);
  HWY_ALIGN T lanes[hn::MaxLanes(d)] = {};
  std::copy(in, in + m, lanes);
  return hn::Load(d, lanes);
}

template <class D, class T>
HWY_INLINE void store_some(D d, hn::Vec<D> v, T* out, std::size_t m) {
  if (m == hn::Lanes(d)) {
    hn::StoreU(v, d, out);
    return;
  }
  HWY_ALIGN T lanes[hn::MaxLanes(d)];
  hn::Store(v, d, lanes);
  std::copy(lanes, lanes + m, out);
}

// Byte `shift / 8` of each pixel as a float 0..255.
HWY_INLINE VF byte_of(DF df, VU p, int shift) {
  const DU du;
  return hn::ConvertTo(df, hn::BitCast(DI(), hn::And(hn::ShiftRightSame(p, shift), hn::Set(du, 0xFFu))));
}

// a + (b − a) · t.
HWY_INLINE VF lerp(VF a, VF b, VF t) { return hn::Add(a, hn::Mul(hn::Sub(b, a), t)); }

// The line's vectors: at most kLineLanes lanes, so a position is a whole number of them on every target.
using DL = hn::CappedTag<float, kLineLanes>;

// Each position's value: Σ w[k]·in[i + k] over the kernel's taps that fall on the line, in that order.
template <std::int32_t L>
void kernel_pass(const LinePlan& plan, const float* HWY_RESTRICT in, float* HWY_RESTRICT out, std::int32_t len) {
  const DL d;
  constexpr std::size_t K = L / hn::MaxLanes(d);
  const std::size_t lanes = hn::Lanes(d);
  const std::int32_t r = plan.radius;
  for (std::int32_t i = 0; i < len; ++i) {
    hn::Vec<DL> acc[K];
    for (std::size_t v = 0; v < K; ++v) acc[v] = hn::Zero(d);
    const std::int32_t k0 = std::max(-r, -i), k1 = std::min(r, len - 1 - i);
    for (std::int32_t k = k0; k <= k1; ++k) {
      const auto w = hn::Set(d, plan.kernel[k + r]);
      const float* at = in + static_cast<std::ptrdiff_t>(i + k) * L;
      for (std::size_t v = 0; v < K; ++v) acc[v] = hn::Add(acc[v], hn::Mul(w, hn::LoadU(d, at + v * lanes)));
    }
    float* to = out + static_cast<std::ptrdiff_t>(i) * L;
    for (std::size_t v = 0; v < K; ++v) hn::StoreU(acc[v], d, to + v * lanes);
  }
}

// What box pass b multiplies its sums by: 1, and the product of the widths' inverse for the last, while the
// sums stay whole (see keeps_whole_sums); else each pass its own width's inverse.
float box_scale(const LinePlan& plan, std::size_t b) {
  if (!keeps_whole_sums(plan)) return 1.0f / static_cast<float>(plan.box_left[b] + plan.box_right[b] + 1);
  return b + 1 == plan.boxes ? 1.0f / static_cast<float>(box_widths_product(plan)) : 1.0f;
}

// One box window [i − left, i + right] as a running float sum, each value out multiplied by `scale`.
template <std::int32_t L>
void box_pass(std::int32_t left, std::int32_t right, float scale, const float* HWY_RESTRICT in, float* HWY_RESTRICT out,
              std::int32_t len) {
  const DL d;
  constexpr std::size_t K = L / hn::MaxLanes(d);
  const std::size_t lanes = hn::Lanes(d);
  const auto inv = hn::Set(d, scale);
  hn::Vec<DL> sum[K];
  for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Zero(d);
  // The window of position 0 is [-left, right].
  for (std::int32_t k = 0; k <= std::min(right, len - 1); ++k) {
    const float* at = in + static_cast<std::ptrdiff_t>(k) * L;
    for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Add(sum[v], hn::LoadU(d, at + v * lanes));
  }
  for (std::int32_t i = 0; i < len; ++i) {
    float* to = out + static_cast<std::ptrdiff_t>(i) * L;
    for (std::size_t v = 0; v < K; ++v) hn::StoreU(hn::Mul(sum[v], inv), d, to + v * lanes);
    const std::int32_t add = i + 1 + right;
    const std::int32_t drop = i - left;
    if (add < len) {
      const float* at = in + static_cast<std::ptrdiff_t>(add) * L;
      for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Add(sum[v], hn::LoadU(d, at + v * lanes));
    }
    if (drop >= 0) {
      const float* at = in + static_cast<std::ptrdiff_t>(drop) * L;
      for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Sub(sum[v], hn::LoadU(d, at + v * lanes));
    }
  }
}

// The box passes as one sweep: pass b runs step i = t − lag[b] at time t, so that every value it reads
// is already made, and a pass's values live in a ring of kRing positions only until the next pass is done
// with them. The three running sums then advance side by side (three chains of dependent additions
// instead of one at a time), and the values between the first pass and the last stay in the cache. Each
// pass adds and subtracts exactly as box_pass does, so the bits are the same.
constexpr std::int32_t kRing = 64;  // positions, a power of two
constexpr std::size_t kSweptBoxes = 3;

// Where a pass reads or writes value k: the line itself, or a ring.
struct Positions {
  float* base;
  std::uint32_t mask;  // all ones for a line
  std::size_t lanes;
  float* at(std::int32_t k) const {
    return base + static_cast<std::size_t>(static_cast<std::uint32_t>(k) & mask) * lanes;
  }
};

// One step of a box pass: value i out, then the window moved on (`add` and `drop` null where they fall
// off the line).
template <std::int32_t L>
HWY_INLINE void box_step(hn::Vec<DL>* HWY_RESTRICT sum, hn::Vec<DL> inv, const float* add, const float* drop,
                         float* to) {
  const DL d;
  constexpr std::size_t K = L / hn::MaxLanes(d);
  const std::size_t lanes = hn::Lanes(d);
  for (std::size_t v = 0; v < K; ++v) hn::StoreU(hn::Mul(sum[v], inv), d, to + v * lanes);
  if (add) {
    for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Add(sum[v], hn::LoadU(d, add + v * lanes));
  }
  if (drop) {
    for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Sub(sum[v], hn::LoadU(d, drop + v * lanes));
  }
}

// Step i of a pass with every edge of the line looked at: the window's start at 0, and its ends beyond.
template <std::int32_t L>
HWY_NOINLINE void edge_step(hn::Vec<DL>* sum, hn::Vec<DL> inv, std::int32_t left, std::int32_t right, std::int32_t len,
                            std::int32_t i, const Positions& in, const Positions& out) {
  const DL d;
  constexpr std::size_t K = L / hn::MaxLanes(d);
  const std::size_t lanes = hn::Lanes(d);
  if (i == 0) {
    // The window of position 0 is [-left, right].
    for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Zero(d);
    for (std::int32_t k = 0; k <= std::min(right, len - 1); ++k) {
      const float* at = in.at(k);
      for (std::size_t v = 0; v < K; ++v) sum[v] = hn::Add(sum[v], hn::LoadU(d, at + v * lanes));
    }
  }
  const std::int32_t add = i + 1 + right;
  const std::int32_t drop = i - left;
  box_step<L>(sum, inv, add < len ? in.at(add) : nullptr, drop >= 0 ? in.at(drop) : nullptr, out.at(i));
}

template <std::int32_t L>
void swept_boxes(const LinePlan& plan, const float* in, float* out, std::int32_t len) {
  const DL d;
  constexpr std::size_t K = L / hn::MaxLanes(d);
  constexpr std::size_t N = kSweptBoxes;
  HWY_ALIGN float rings[N - 1][static_cast<std::size_t>(kRing) * L];
  std::int32_t left[N], right[N], lag[N];
  hn::Vec<DL> inv[N];
  hn::Vec<DL> sum[N][K];
  Positions from[N], to[N];
  for (std::size_t b = 0; b < N; ++b) {
    left[b] = plan.box_left[b];
    right[b] = plan.box_right[b];
    // A pass reads its input up to i + 1 + right when it makes value i.
    lag[b] = b == 0 ? 0 : lag[b - 1] + right[b] + 1;
    inv[b] = hn::Set(d, box_scale(plan, b));
    from[b] = b == 0 ? Positions{const_cast<float*>(in), ~0u, L} : to[b - 1];
    to[b] = b == N - 1 ? Positions{out, ~0u, L} : Positions{rings[b], static_cast<std::uint32_t>(kRing - 1), L};
  }
  const auto edges_at = [&](std::int32_t t) {
    for (std::size_t b = 0; b < N; ++b) {
      const std::int32_t i = t - lag[b];
      if (i >= 0 && i < len) edge_step<L>(sum[b], inv[b], left[b], right[b], len, i, from[b], to[b]);
    }
  };
  // The times at which every pass is past its window's start and short of the line's end: no edge to
  // look at, so the three steps run one after the other without a test.
  std::int32_t first = 0, last = std::numeric_limits<std::int32_t>::max();
  for (std::size_t b = 0; b < N; ++b) {
    first = std::max(first, lag[b] + std::max(left[b], 1));
    last = std::min(last, lag[b] + len - 2 - right[b]);
  }
  const std::int32_t end = len + lag[N - 1];
  std::int32_t t = 0;
  for (; t < std::min(first, end); ++t) edges_at(t);
  if (t <= last) {
    hn::Vec<DL> s0[K], s1[K], s2[K];
    for (std::size_t v = 0; v < K; ++v) {
      s0[v] = sum[0][v];
      s1[v] = sum[1][v];
      s2[v] = sum[2][v];
    }
    for (; t <= last; ++t) {
      const std::int32_t i0 = t, i1 = t - lag[1], i2 = t - lag[2];
      box_step<L>(s0, inv[0], from[0].at(i0 + 1 + right[0]), from[0].at(i0 - left[0]), to[0].at(i0));
      box_step<L>(s1, inv[1], from[1].at(i1 + 1 + right[1]), from[1].at(i1 - left[1]), to[1].at(i1));
      box_step<L>(s2, inv[2], from[2].at(i2 + 1 + right[2]), from[2].at(i2 - left[2]), to[2].at(i2));
    }
    for (std::size_t v = 0; v < K; ++v) {
      sum[0][v] = s0[v];
      sum[1][v] = s1[v];
      sum[2][v] = s2[v];
    }
  }
  for (; t < end; ++t) edges_at(t);
}

// Whether the box passes fit the sweep: a value of pass b lives from time i + lag[b] until pass b + 1
// drops it, left[b + 1] + right[b + 1] + 1 later.
bool sweeps(const LinePlan& plan) {
  if (plan.boxes != kSweptBoxes) return false;
  for (std::size_t b = 1; b < plan.boxes; ++b) {
    if (plan.box_left[b] < 0 || plan.box_right[b] < 0 || plan.box_left[b] + plan.box_right[b] + 2 > kRing) {
      return false;
    }
  }
  return true;
}

template <std::int32_t L>
const float* run_plan(const LinePlan& plan, float* line, float* tmp, std::int32_t len) {
  if (plan.kernel) {
    kernel_pass<L>(plan, line, tmp, len);
    return tmp;
  }
  if (sweeps(plan)) {
    swept_boxes<L>(plan, line, tmp, len);
    return tmp;
  }
  float* src = line;
  float* dst = tmp;
  for (std::size_t b = 0; b < plan.boxes; ++b) {
    box_pass<L>(plan.box_left[b], plan.box_right[b], box_scale(plan, b), src, dst, len);
    std::swap(src, dst);
  }
  return src;
}

const float* RunLinePlan(const LinePlan& plan, float* line, float* tmp, std::int32_t len, std::int32_t lanes) {
  if (lanes == 4 * kLineLanes) return run_plan<4 * kLineLanes>(plan, line, tmp, len);
  if (lanes == 2 * kLineLanes) return run_plan<2 * kLineLanes>(plan, line, tmp, len);
  return run_plan<kLineLanes>(plan, line, tmp, len);
}

// `n` bytes as floats (n at most one vector).
HWY_INLINE void bytes_to_floats(const std::uint8_t* in, float* out, std::size_t n) {
  const DF df;
  const hn::Rebind<std::uint8_t, DI> d8;
  store_some(df, hn::ConvertTo(df, hn::PromoteTo(DI(), load_some(d8, in, n))), out, n);
}

// v + 0.5 clamped to 0..255, truncated.
HWY_INLINE VI round_byte(DF df, VF v) {
  v = hn::Add(v, hn::Set(df, 0.5f));
  return hn::ConvertTo(DI(), hn::Min(hn::Max(v, hn::Zero(df)), hn::Set(df, 255.0f)));
}

// `n` floats (whole pixels when `channels` is 4) as the bytes the blur rounds them to.
HWY_INLINE void round_bytes(const float* in, std::int32_t channels, std::uint8_t* out, std::size_t n) {
#if HWY_TARGET == HWY_SCALAR
  // One lane: no vector holds a whole pixel, so the scalar form, which these targets' results match.
  auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
  if (channels != 4) {
    for (std::size_t i = 0; i < n; ++i) out[i] = byte(in[i]);
    return;
  }
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint8_t a = byte(in[i + 3]);
    for (std::size_t k = 0; k < 3; ++k) out[i + k] = std::min(byte(in[i + k]), a);
    out[i + 3] = a;
  }
#else
  const DF df;
  const hn::Rebind<std::uint8_t, DI> d8;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t i = 0; i < n; i += lanes) {
    const std::size_t m = std::min(lanes, n - i);
    VI v = round_byte(df, load_some(df, in + i, m));
    // Each 128-bit block holds one pixel's b, g, r, a, in memory order: its alpha is lane 3.
    if (channels == 4) v = hn::Min(v, hn::Broadcast<3>(v));
    store_some(d8, hn::DemoteTo(d8, v), out + i, m);
  }
#endif
}

void MeansToBytes(const std::uint32_t* sums, float inv, std::int32_t channels, std::uint8_t* out, std::size_t n) {
  // The scalar form converts each sum to float and multiplies. Chunks of whole pixels go to round_bytes.
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  constexpr std::size_t kChunk = kLineLanes;
  HWY_ALIGN float means[kChunk];
  const VF scale = hn::Set(df, inv);
  for (std::size_t i = 0; i < n; i += kChunk) {
    const std::size_t chunk = std::min(kChunk, n - i);
    for (std::size_t k = 0; k < chunk; k += lanes) {
      const std::size_t m = std::min(lanes, chunk - k);
      const VF v = hn::Mul(hn::ConvertTo(df, hn::BitCast(DI(), load_some(du, sums + i + k, m))), scale);
      store_some(df, v, means + k, m);
    }
    round_bytes(means, channels, out + i, chunk);
  }
}

void LoadStrip(const std::uint8_t* src, std::size_t stride, const std::int32_t* index, std::int32_t len,
               std::int32_t channels, std::size_t n, float* line, std::int32_t lanes) {
  const std::size_t bytes = n * static_cast<std::size_t>(channels);
  const std::size_t step = hn::Lanes(DF());
  for (std::int32_t j = 0; j < len; ++j) {
    float* out = line + static_cast<std::ptrdiff_t>(j) * lanes;
    std::size_t done = 0;
    if (index[j] >= 0) {
      const std::uint8_t* in = src + static_cast<std::size_t>(index[j]) * stride;
      for (; done < bytes; done += step) bytes_to_floats(in + done, out + done, std::min(step, bytes - done));
      done = bytes;
    }
    std::fill(out + done, out + lanes, 0.0f);
  }
}

void StoreStrip(const float* line, std::int32_t lanes, std::int32_t first, std::int32_t rows, std::int32_t channels,
                std::size_t n, std::uint8_t* dst, std::size_t stride) {
  const std::size_t bytes = n * static_cast<std::size_t>(channels);
  for (std::int32_t y = 0; y < rows; ++y) {
    const float* in = line + static_cast<std::ptrdiff_t>(first + y) * lanes;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * stride;
    round_bytes(in, channels, out, bytes);
  }
}

// One element of `C` bytes, copied with a size the compiler knows.
template <std::size_t C>
HWY_INLINE void copy_element(const std::uint8_t* from, std::uint8_t* to) {
  std::memcpy(to, from, C);
}

// Each position of a line: zeros where its index falls outside the picture, else the `used` bytes that
// `gather(index, gathered)` puts together for it, as floats, and zeros in the lanes past them.
template <class Gather>
HWY_INLINE void load_line(const std::int32_t* index, std::int32_t len, float* line, std::int32_t lanes,
                          std::size_t used, const Gather& gather) {
  const std::size_t step = hn::Lanes(DF());
  HWY_ALIGN std::uint8_t gathered[2 * kLineLanes];
  for (std::int32_t j = 0; j < len; ++j) {
    float* out = line + static_cast<std::ptrdiff_t>(j) * lanes;
    if (index[j] < 0) {
      std::fill(out, out + lanes, 0.0f);
      continue;
    }
    gather(index[j], gathered);
    for (std::size_t i = 0; i < used; i += step) bytes_to_floats(gathered + i, out + i, std::min(step, used - i));
    std::fill(out + used, out + lanes, 0.0f);
  }
}

template <std::size_t C>
void load_rows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line, std::int32_t lanes) {
  load_line(index, len, line, lanes, rows.count * C, [&](std::int32_t i, std::uint8_t* gathered) {
    const std::size_t at = static_cast<std::size_t>(i) * C;
    for (std::size_t r = 0; r < rows.count; ++r) copy_element<C>(rows.src[r] + at, gathered + r * C);
  });
}

template <std::size_t C>
void store_rows(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first, std::int32_t width) {
  const std::size_t used = rows.count * C;
  HWY_ALIGN std::uint8_t bytes[2 * kLineLanes];
  for (std::int32_t x = 0; x < width; ++x) {
    const float* in = line + static_cast<std::ptrdiff_t>(first + x) * lanes;
    round_bytes(in, static_cast<std::int32_t>(C), bytes, used);
    const std::size_t at = static_cast<std::size_t>(x) * C;
    for (std::size_t r = 0; r < rows.count; ++r) copy_element<C>(bytes + r * C, rows.dst[r] + at);
  }
}

// The pixels of a row group: each position's pixels gathered from the rows in one vector and stored
// whole, so the bytes are read back from one store (pixels copied one by one would make each load wait
// for several stores to reach the cache).
void gather_pixel_rows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line,
                       std::int32_t lanes) {
  const hn::CappedTag<std::int32_t, 2 * kLineLanes / 4> di;
  const hn::RebindToUnsigned<decltype(di)> du;
  const std::size_t n = hn::Lanes(du);
  // Each row's distance from the first in pixels (rows of one picture lie whole pixels apart); rows past
  // the group read the first row and are zeroed.
  HWY_ALIGN std::int32_t offsets[2 * kLineLanes / 4] = {};
  const auto* first = reinterpret_cast<const Pixel*>(rows.src[0]);
  for (std::size_t r = 1; r < rows.count; ++r)
    offsets[r] = static_cast<std::int32_t>(reinterpret_cast<const Pixel*>(rows.src[r]) - first);
  load_line(index, len, line, lanes, rows.count * 4, [&](std::int32_t i, std::uint8_t* gathered) {
    const Pixel* at = first + i;
    for (std::size_t r = 0; r < rows.count; r += n) {
      const auto live = hn::FirstN(di, rows.count - r);
      const auto v = hn::IfThenElseZero(hn::RebindMask(du, live), hn::GatherIndex(du, at, hn::Load(di, offsets + r)));
      hn::Store(v, du, reinterpret_cast<std::uint32_t*>(gathered) + r);
    }
  });
}

#if HWY_TARGET != HWY_SCALAR
using D8 = hn::Full128<std::uint8_t>;
using V8 = hn::Vec<D8>;

// The bytes of a row group, a block at a time: as many rows as a line has lanes, and as many places.
constexpr std::int32_t kBlock = 16;
static_assert(kLineLanes == kBlock);

// k with its four bits in reverse order.
constexpr int reversed4(int k) { return ((k & 1) << 3) | ((k & 2) << 1) | ((k & 4) >> 1) | ((k & 8) >> 3); }

// A 16 × 16 block of bytes, row r in v[reversed4(r)], turned into its columns: column c in v[reversed4(c)],
// its bytes in row order. Each round interleaves the vectors two by two, which moves the bits of a byte's
// place (its vector's four, then its lane's) one step round; four rounds reverse them, and the rows'
// reversed order makes that a swap of row and column.
HWY_INLINE void turn_block(V8* v) {
  const D8 d8;
  V8 t[kBlock];
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kBlock / 2; ++i) {
      t[i] = hn::InterleaveLower(v[2 * i], v[2 * i + 1]);
      t[i + kBlock / 2] = hn::InterleaveUpper(d8, v[2 * i], v[2 * i + 1]);
    }
    for (int i = 0; i < kBlock; ++i) v[i] = t[i];
  }
}

using D32 = hn::Full128<std::uint32_t>;
using V32 = hn::Vec<D32>;

// The pixels of a row group, four places at a time: the group's eight rows as two blocks of four rows by
// four places.
constexpr std::int32_t kPixelPlaces = 4;
constexpr std::size_t kPixelRows = 2 * kLineLanes / 4;

// A 4 × 4 block of pixels turned over: v[k] from row k to column k. Its own inverse.
HWY_INLINE void turn_pixel_block(V32* v) {
  const D32 d;
  const hn::Repartition<std::uint64_t, D32> d64;
  const V32 low01 = hn::InterleaveLower(d, v[0], v[1]), low23 = hn::InterleaveLower(d, v[2], v[3]);
  const V32 up01 = hn::InterleaveUpper(d, v[0], v[1]), up23 = hn::InterleaveUpper(d, v[2], v[3]);
  v[0] = hn::BitCast(d, hn::InterleaveLower(d64, hn::BitCast(d64, low01), hn::BitCast(d64, low23)));
  v[1] = hn::BitCast(d, hn::InterleaveUpper(d64, hn::BitCast(d64, low01), hn::BitCast(d64, low23)));
  v[2] = hn::BitCast(d, hn::InterleaveLower(d64, hn::BitCast(d64, up01), hn::BitCast(d64, up23)));
  v[3] = hn::BitCast(d, hn::InterleaveUpper(d64, hn::BitCast(d64, up01), hn::BitCast(d64, up23)));
}

// Whether `n` places from index[0] lie side by side in the rows (the tiling steps by at most one, so only
// a run of places that all step by one climbs by n - 1).
bool places_side_by_side(const std::int32_t* index, std::int32_t n) {
  return index[0] >= 0 && index[n - 1] - index[0] == n - 1;
}

// The places [0, len) of a line, `n` side by side at a time through `block(j)` where they lie so, and the
// runs of the others through `one(first, count)`.
template <class One, class Block>
HWY_INLINE void walk_places(const std::int32_t* index, std::int32_t len, std::int32_t n, const One& one,
                            const Block& block) {
  std::int32_t done = 0;
  for (std::int32_t j = 0; j < len;) {
    if (j + n > len || !places_side_by_side(index + j, n)) {
      ++j;
      continue;
    }
    if (done < j) one(done, j - done);
    block(j);
    j += n;
    done = j;
  }
  if (done < len) one(done, len - done);
}
#endif

// Positions [x, width) of a line into the rows one at a time: what is left after the blocks.
template <std::size_t C>
void store_rest(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first, std::int32_t x,
                std::int32_t width) {
  if (x == width) return;
  std::uint8_t* rest[kLineLanes];
  for (std::size_t r = 0; r < rows.count; ++r) rest[r] = rows.dst[r] + static_cast<std::size_t>(x) * C;
  const LineRows tail{rows.channels, rows.src, rest, rows.count};
  store_rows<C>(tail, line, lanes, first + x, width - x);
}

// The pixels of a row group: where four places lie side by side, each row's four pixels loaded at once and
// the blocks turned in vectors; elsewhere gathered a place at a time.
void load_pixel_rows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line,
                     std::int32_t lanes) {
#if HWY_TARGET != HWY_SCALAR
  if (lanes == 2 * kLineLanes && rows.count <= kPixelRows) {
    const D32 d;
    const hn::Repartition<std::uint8_t, D32> d8;
    const std::size_t step = std::min<std::size_t>(hn::Lanes(DF()), 16);
    walk_places(
        index, len, kPixelPlaces,
        [&](std::int32_t j, std::int32_t n) {
          gather_pixel_rows(rows, index + j, n, line + static_cast<std::ptrdiff_t>(j) * lanes, lanes);
        },
        [&](std::int32_t j) {
          V32 v[kPixelRows];
          HWY_ALIGN std::uint8_t bytes[16];
          const std::size_t at = static_cast<std::size_t>(index[j]) * 4;
          for (std::size_t r = 0; r < kPixelRows; ++r)
            v[r] = r < rows.count ? hn::BitCast(d, hn::LoadU(d8, rows.src[r] + at)) : hn::Zero(d);
          turn_pixel_block(v);
          turn_pixel_block(v + 4);
          for (std::int32_t c = 0; c < kPixelPlaces; ++c) {
            float* out = line + static_cast<std::ptrdiff_t>(j + c) * lanes;
            for (std::size_t half = 0; half < 2; ++half) {
              hn::Store(hn::BitCast(d8, v[4 * half + static_cast<std::size_t>(c)]), d8, bytes);
              for (std::size_t i = 0; i < 16; i += step) bytes_to_floats(bytes + i, out + 16 * half + i, step);
            }
          }
        });
    return;
  }
#endif
  gather_pixel_rows(rows, index, len, line, lanes);
}

void store_pixel_rows(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first,
                      std::int32_t width) {
  std::int32_t x = 0;
#if HWY_TARGET != HWY_SCALAR
  if (lanes == 2 * kLineLanes && rows.count <= kPixelRows) {
    const D32 d;
    const hn::Repartition<std::uint8_t, D32> d8;
    V32 v[kPixelRows];
    HWY_ALIGN std::uint8_t bytes[2 * kLineLanes];
    for (; x + kPixelPlaces <= width; x += kPixelPlaces) {
      for (std::int32_t c = 0; c < kPixelPlaces; ++c) {
        round_bytes(line + static_cast<std::ptrdiff_t>(first + x + c) * lanes, 4, bytes, 2 * kLineLanes);
        v[c] = hn::BitCast(d, hn::Load(d8, bytes));
        v[4 + c] = hn::BitCast(d, hn::Load(d8, bytes + 16));
      }
      turn_pixel_block(v);
      turn_pixel_block(v + 4);
      const std::size_t at = static_cast<std::size_t>(x) * 4;
      for (std::size_t r = 0; r < rows.count; ++r) hn::StoreU(hn::BitCast(d8, v[r]), d8, rows.dst[r] + at);
    }
  }
#endif
  store_rest<4>(rows, line, lanes, first, x, width);
}

// One byte a row: the rows' bytes at a place gathered a block of places at a time, turned in vectors (one
// by one, each place would make sixteen single-byte loads and stores).
void load_byte_rows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line,
                    std::int32_t lanes) {
#if HWY_TARGET != HWY_SCALAR
  if (lanes == kBlock) {
    const D8 d8;
    const std::size_t step = std::min<std::size_t>(hn::Lanes(DF()), kBlock);
    walk_places(
        index, len, kBlock,
        [&](std::int32_t j, std::int32_t n) {
          load_rows<1>(rows, index + j, n, line + static_cast<std::ptrdiff_t>(j) * lanes, lanes);
        },
        [&](std::int32_t j) {
          V8 v[kBlock];
          HWY_ALIGN std::uint8_t bytes[kBlock];
          for (int r = 0; r < kBlock; ++r) {
            v[reversed4(r)] =
                static_cast<std::size_t>(r) < rows.count ? hn::LoadU(d8, rows.src[r] + index[j]) : hn::Zero(d8);
          }
          turn_block(v);
          for (int c = 0; c < kBlock; ++c) {
            hn::Store(v[reversed4(c)], d8, bytes);
            float* out = line + static_cast<std::ptrdiff_t>(j + c) * lanes;
            for (std::size_t i = 0; i < kBlock; i += step) bytes_to_floats(bytes + i, out + i, step);
          }
        });
    return;
  }
#endif
  load_rows<1>(rows, index, len, line, lanes);
}

void store_byte_rows(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first,
                     std::int32_t width) {
  std::int32_t x = 0;
#if HWY_TARGET != HWY_SCALAR
  if (lanes == kBlock) {
    const D8 d8;
    V8 v[kBlock];
    HWY_ALIGN std::uint8_t bytes[kBlock];
    for (; x + kBlock <= width; x += kBlock) {
      for (int c = 0; c < kBlock; ++c) {
        round_bytes(line + static_cast<std::ptrdiff_t>(first + x + c) * lanes, 1, bytes, kBlock);
        v[reversed4(c)] = hn::Load(d8, bytes);
      }
      turn_block(v);
      for (std::size_t r = 0; r < rows.count; ++r) hn::StoreU(v[reversed4(static_cast<int>(r))], d8, rows.dst[r] + x);
    }
  }
#endif
  store_rest<1>(rows, line, lanes, first, x, width);
}

void LoadRows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line, std::int32_t lanes) {
  if (rows.channels == 4) return load_pixel_rows(rows, index, len, line, lanes);
  load_byte_rows(rows, index, len, line, lanes);
}

void StoreRows(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first, std::int32_t width) {
  if (rows.channels == 4) return store_pixel_rows(rows, line, lanes, first, width);
  store_byte_rows(rows, line, lanes, first, width);
}

void SumByteRows(const std::uint8_t* const* rows, std::size_t count, std::size_t n, std::uint16_t* sums) {
  const hn::ScalableTag<std::uint16_t> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t lanes = hn::Lanes(d16);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    auto acc = hn::Zero(d16);
    for (std::size_t k = 0; k < count; ++k) acc = hn::Add(acc, hn::PromoteTo(d16, hn::LoadU(d8, rows[k] + i)));
    hn::StoreU(acc, d16, sums + i);
  }
  for (; i < n; ++i) {
    std::uint16_t acc = 0;
    for (std::size_t k = 0; k < count; ++k) acc = static_cast<std::uint16_t>(acc + rows[k][i]);
    sums[i] = acc;
  }
}

// Both taps' indices and the weight of lanes x.. x + m.
struct Tap {
  VI i0, i1;
  VF t;
};
HWY_INLINE Tap load_tap(DF df, const ScaleTaps& taps, std::size_t x, std::size_t m) {
  const DI di;
  return {load_some(di, taps.i0 + x, m), load_some(di, taps.i1 + x, m), load_some(df, taps.t + x, m)};
}

void WidenPixelRow(const Pixel* small, const ScaleTaps& taps, float* wide, std::size_t plane) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t x = 0; x < taps.n; x += lanes) {
    const std::size_t m = std::min(lanes, taps.n - x);
    const Tap tap = load_tap(df, taps, x, m);
    const VU p0 = hn::GatherIndex(du, small, tap.i0);
    const VU p1 = hn::GatherIndex(du, small, tap.i1);
    for (int c = 0; c < 4; ++c) {
      const VF v = lerp(byte_of(df, p0, 8 * c), byte_of(df, p1, 8 * c), tap.t);
      store_some(df, v, wide + static_cast<std::size_t>(c) * plane + x, m);
    }
  }
}

void WidenAlphaRow(const float* small, const ScaleTaps& taps, float* wide) {
  const DF df;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t x = 0; x < taps.n; x += lanes) {
    const std::size_t m = std::min(lanes, taps.n - x);
    const Tap tap = load_tap(df, taps, x, m);
    const VF v = lerp(hn::GatherIndex(df, small, tap.i0), hn::GatherIndex(df, small, tap.i1), tap.t);
    store_some(df, v, wide + x, m);
  }
}

// The blur's rounding of a lerp between lerps of bytes: v + 0.5, truncated. Its clamp to 0..255 is left
// out: such a value lies within 1e-4 of 0..255, so the truncation alone already gives 0..255. The value
// is not negative, so truncating is flooring.
HWY_INLINE VF round_lerped(DF df, VF v) { return hn::Floor(hn::Add(v, hn::Set(df, 0.5f))); }

void LerpPixelRows(const float* top, const float* bottom, std::size_t plane, const float* t, Pixel* const* out,
                   std::size_t rows, std::size_t n) {
  const DF df;
  const DU du;
  const DI di;
  const std::size_t lanes = hn::Lanes(df);
  const VF k256 = hn::Set(df, 256.0f);
  for (std::size_t x = 0; x < n; x += lanes) {
    const std::size_t m = std::min(lanes, n - x);
    auto load = [&](const float* rows_of, std::size_t c) { return load_some(df, rows_of + c * plane + x, m); };
    const VF b0 = load(top, 0), g0 = load(top, 1), r0 = load(top, 2), a0 = load(top, 3);
    const VF db = hn::Sub(load(bottom, 0), b0), dg = hn::Sub(load(bottom, 1), g0);
    const VF dr = hn::Sub(load(bottom, 2), r0), da = hn::Sub(load(bottom, 3), a0);
    for (std::size_t r = 0; r < rows; ++r) {
      const VF tv = hn::Set(df, t[r]);
      const VF a = round_lerped(df, hn::Add(a0, hn::Mul(da, tv)));
      // Rounding must not leave a colour above alpha.
      const VF b = hn::Min(round_lerped(df, hn::Add(b0, hn::Mul(db, tv))), a);
      const VF g = hn::Min(round_lerped(df, hn::Add(g0, hn::Mul(dg, tv))), a);
      const VF red = hn::Min(round_lerped(df, hn::Add(r0, hn::Mul(dr, tv))), a);
      // Two bytes side by side are still exact in a float: two conversions to integers instead of four.
      const VI low = hn::ConvertTo(di, hn::Add(b, hn::Mul(g, k256)));
      const VI high = hn::ConvertTo(di, hn::Add(red, hn::Mul(a, k256)));
      store_some(du, hn::BitCast(du, hn::Or(hn::ShiftLeft<16>(high), low)), out[r] + x, m);
    }
  }
}

void LerpAlphaRows(const float* top, const float* bottom, const float* t, std::uint8_t* const* out, std::size_t rows,
                   std::size_t n) {
  const DF df;
  const hn::Rebind<std::uint8_t, DI> d8;
  const std::size_t lanes = hn::Lanes(df);
  VF tv[kLerpRows];
  for (std::size_t r = 0; r < rows; ++r) tv[r] = hn::Set(df, t[r]);
  for (std::size_t x = 0; x < n; x += lanes) {
    const std::size_t m = std::min(lanes, n - x);
    const VF a = load_some(df, top + x, m);
    const VF d = hn::Sub(load_some(df, bottom + x, m), a);
    for (std::size_t r = 0; r < rows; ++r) {
      store_some(d8, hn::DemoteTo(d8, hn::ConvertTo(DI(), round_lerped(df, hn::Add(a, hn::Mul(d, tv[r]))))), out[r] + x,
                 m);
    }
  }
}

}  // namespace tessaly::canvas::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas::detail {

HWY_EXPORT(RunLinePlan);
HWY_EXPORT(MeansToBytes);
HWY_EXPORT(LoadStrip);
HWY_EXPORT(StoreStrip);
HWY_EXPORT(LoadRows);
HWY_EXPORT(StoreRows);
HWY_EXPORT(SumByteRows);
HWY_EXPORT(WidenPixelRow);
HWY_EXPORT(WidenAlphaRow);
HWY_EXPORT(LerpPixelRows);
HWY_EXPORT(LerpAlphaRows);

double box_widths_product(const LinePlan& plan) {
  double product = 1;
  for (std::size_t b = 0; b < plan.boxes; ++b) product *= plan.box_left[b] + plan.box_right[b] + 1;
  return product;
}

bool keeps_whole_sums(const LinePlan& plan) { return !plan.kernel && 255.0 * box_widths_product(plan) < 16777216.0; }

const float* run_line_plan(const LinePlan& plan, float* line, float* tmp, std::int32_t len, std::int32_t lanes) {
  return HWY_DYNAMIC_DISPATCH(RunLinePlan)(plan, line, tmp, len, lanes);
}

void means_to_bytes(const std::uint32_t* sums, float inv, std::int32_t channels, std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(MeansToBytes)(sums, inv, channels, out, n);
}

void load_strip(const std::uint8_t* src, std::size_t stride, const std::int32_t* index, std::int32_t len,
                std::int32_t channels, std::size_t n, float* line, std::int32_t lanes) {
  HWY_DYNAMIC_DISPATCH(LoadStrip)(src, stride, index, len, channels, n, line, lanes);
}

void store_strip(const float* line, std::int32_t lanes, std::int32_t first, std::int32_t rows, std::int32_t channels,
                 std::size_t n, std::uint8_t* dst, std::size_t stride) {
  HWY_DYNAMIC_DISPATCH(StoreStrip)(line, lanes, first, rows, channels, n, dst, stride);
}

void load_rows(const LineRows& rows, const std::int32_t* index, std::int32_t len, float* line, std::int32_t lanes) {
  HWY_DYNAMIC_DISPATCH(LoadRows)(rows, index, len, line, lanes);
}

void store_rows(const LineRows& rows, const float* line, std::int32_t lanes, std::int32_t first, std::int32_t width) {
  HWY_DYNAMIC_DISPATCH(StoreRows)(rows, line, lanes, first, width);
}

void sum_byte_rows(const std::uint8_t* const* rows, std::size_t count, std::size_t n, std::uint16_t* sums) {
  HWY_DYNAMIC_DISPATCH(SumByteRows)(rows, count, n, sums);
}

void widen_pixel_row(const Pixel* small, const ScaleTaps& taps, float* wide, std::size_t plane) {
  HWY_DYNAMIC_DISPATCH(WidenPixelRow)(small, taps, wide, plane);
}

void widen_alpha_row(const float* small, const ScaleTaps& taps, float* wide) {
  HWY_DYNAMIC_DISPATCH(WidenAlphaRow)(small, taps, wide);
}

void lerp_pixel_rows(const float* top, const float* bottom, std::size_t plane, const float* t, Pixel* const* out,
                     std::size_t rows, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LerpPixelRows)(top, bottom, plane, t, out, std::min(rows, kLerpRows), n);
}

void lerp_alpha_rows(const float* top, const float* bottom, const float* t, std::uint8_t* const* out, std::size_t rows,
                     std::size_t n) {
  HWY_DYNAMIC_DISPATCH(LerpAlphaRows)(top, bottom, t, out, std::min(rows, kLerpRows), n);
}

}  // namespace tessaly::canvas::detail
#endif
