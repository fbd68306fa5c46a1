// The effects' row forms, compiled once per instruction set (see effect_rows.hpp).

#undef HWY_TARGET_INCLUDE
// Works out rows of pixels for the diffusion, noise, luminance, edge and channel blend effects, a
// vector at a time. Highway includes this file again for each instruction set it builds, so
// everything inside HWY_NAMESPACE exists once per target, while the HWY_ONCE part at the end is
// compiled a single time. The plain functions there are the way in: each picks the build that
// suits the running processor and passes its arguments on. Vector width differs between targets,
// so every row function has to deal with a count that is not a multiple of the lanes.
#define HWY_TARGET_INCLUDE "censoring/effects/effect_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <cmath>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "canvas/pixel_vectors-inl.hpp"
#include "censoring/effects/effect_rows.hpp"
#include "censoring/effects/effect_vectors-inl.hpp"

// Code from here to HWY_AFTER_NAMESPACE is compiled with the current target's instructions
// enabled, so functions that use vectors have to stay between the two.
HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::effects::HWY_NAMESPACE {

// fract(sin(x · 12.9898 + y · 78.233) · 43758.5453123), the diffusion's random.
HWY_INLINE VF diffusion_random(DF df, VF x, VF y) {
  return cv::hash(df, hn::Add(hn::Mul(x, hn::Set(df, 12.9898f)), hn::Mul(y, hn::Set(df, 78.233f))));
}

// Each pixel's work is one long chain (a sample, the random, sine and cosine, a dependent sample), so the
// row goes in groups of kChains vectors, each step over the whole group: the core overlaps the chains.
constexpr std::int32_t kChains = 4;

// Samples the picture at each pixel's own point, uses that colour's red and blue to scale the
// position that seeds the angle, then samples again at the point moved by angle and radius. The
// second sample is the output, so the colour under a pixel influences where it reads from but is
// not itself blended in.
void DiffusionRow(const DiffusionParams& p, const Matrix& to_local, std::int32_t x0, std::int32_t y, std::int32_t n,
                  Pixel* out) {
  const DF df;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const float py = static_cast<float>(y) + 0.5f;
  const VF sigma = hn::Set(df, p.sigma);
  for (std::int32_t i = 0; i < n; i += kChains * lanes) {
    VF x[kChains], yy[kChains], angle[kChains], radius[kChains];
    VU c[kChains];
    for (std::int32_t k = 0; k < kChains; ++k) {
      const cv::Points at = cv::map_points(df, to_local, x0 + i + k * lanes, py);
      x[k] = at.x;
      yy[k] = at.y;
    }
    for (std::int32_t k = 0; k < kChains; ++k) c[k] = cv::sample(df, p.image, x[k], yy[k]);
    for (std::int32_t k = 0; k < kChains; ++k) {
      const Rgba c0 = cv::unpack(df, c[k]);
      angle[k] = hn::Mul(diffusion_random(df, hn::Mul(x[k], c0.r), hn::Mul(yy[k], c0.b)), hn::Set(df, 6.28318530718f));
    }
    // The radius is seeded by the unmoved position, so it has to be worked out before the next two
    // loops overwrite x and yy. The square root spreads the points evenly over the disc instead of
    // crowding its centre: a random of 0.25 gives half of sigma, and that inner circle holds a
    // quarter of the area.
    for (std::int32_t k = 0; k < kChains; ++k) radius[k] = hn::Mul(hn::Sqrt(diffusion_random(df, x[k], yy[k])), sigma);
    for (std::int32_t k = 0; k < kChains; ++k) x[k] = hn::Add(x[k], hn::Mul(hn::Cos(df, angle[k]), radius[k]));
    for (std::int32_t k = 0; k < kChains; ++k) yy[k] = hn::Add(yy[k], hn::Mul(hn::Sin(df, angle[k]), radius[k]));
    for (std::int32_t k = 0; k < kChains; ++k) c[k] = cv::sample(df, p.image, x[k], yy[k]);
    if (p.grayscale) {
      for (std::int32_t k = 0; k < kChains; ++k) {
        const VF l = cv::luminance(df, cv::unpack(df, c[k]));
        // Grayscale output is opaque, whatever alpha the sampled pixel had.
        c[k] = cv::pack(df, {l, l, l, hn::Set(df, 1.0f)});
      }
    }
    // Otherwise the picture's pixel as it is: the float form of a pixel turns back into the same pixel.
    for (std::int32_t k = 0; k < kChains; ++k) {
      const std::int32_t at = i + k * lanes;
      // The last group is computed in full but stored only up to n. With 8 lanes and n = 40 the
      // second group starts at 32, its first vector fills pixels 32 to 39, and the next one, at
      // 40, ends the loop.
      if (at >= n) break;
      cv::store_first(du, c[k], out + at, static_cast<std::size_t>(std::min(lanes, n - at)));
    }
  }
}

// The noise's clipped random channel.
HWY_INLINE VF noise_channel(DF df, const NoiseParams& p, VF x, VF y) {
  const VF v =
      cv::hash(df, hn::Add(hn::Mul(x, hn::Set(df, 12.9898f + p.seed)), hn::Mul(y, hn::Set(df, 78.233f + p.seed))));
  // Values above 0.75 become 1 and those below 0.25 become 0, while the middle stays: 0.8 gives 1,
  // 0.2 gives 0 and 0.5 is kept.
  const VF clipped = hn::IfThenElse(hn::Gt(v, hn::Set(df, 0.75f)), hn::Set(df, 1.0f), v);
  return hn::IfThenElse(hn::Lt(v, hn::Set(df, 0.25f)), hn::Zero(df), clipped);
}

// The colour of the 2 × 2 blocks with corners (bx, by).
HWY_INLINE VU noise_block(DF df, const NoiseParams& p, VF bx, VF by) {
  const VF one = hn::Set(df, 1.0f);
  const VF bx1 = hn::Add(bx, one), by1 = hn::Add(by, one);
  const Rgba s00 = cv::unpack(df, cv::sample(df, p.image, bx, by));
  const Rgba s10 = cv::unpack(df, cv::sample(df, p.image, bx1, by));
  const Rgba s01 = cv::unpack(df, cv::sample(df, p.image, bx, by1));
  const Rgba s11 = cv::unpack(df, cv::sample(df, p.image, bx1, by1));
  const VF quarter = hn::Set(df, 0.25f);
  auto average = [&](VF a, VF b, VF c, VF d) { return hn::Mul(hn::Add(hn::Add(hn::Add(a, b), c), d), quarter); };
  const Rgba c = {average(s00.r, s10.r, s01.r, s11.r), average(s00.g, s10.g, s01.g, s11.g),
                  average(s00.b, s10.b, s01.b, s11.b), average(s00.a, s10.a, s01.a, s11.a)};
  Rgba noise;
  // Each channel adds a different pair of the block's average colours to the corner, which is what
  // sets the three apart. On a grey block the pairs are equal, so the noise there is grey too.
  noise.r = noise_channel(df, p, hn::Add(bx, c.r), hn::Add(by, c.g));
  if (p.monochromatic) {
    noise.g = noise.b = noise.r;
  } else {
    noise.g = noise_channel(df, p, hn::Add(bx, c.g), hn::Add(by, c.b));
    noise.b = noise_channel(df, p, hn::Add(bx, c.b), hn::Add(by, c.r));
  }
  noise.a = c.a;
  // A block without blue or red divides by zero: it takes the amount without a spread, not no noise at
  // all (which would leave every block of pure reds, greens or yellows as it was).
  VF ux = cv::fract(df, hn::Div(bx, c.b));
  VF uy = cv::fract(df, hn::Div(by, c.r));
  // Only NaN differs from itself, so this finds the lanes where a division broke down. One bad
  // coordinate clears both: ux = 0 makes the logarithm, and with it the spread, zero, leaving t at
  // the clamped amount.
  const auto valid = hn::And(hn::Eq(ux, ux), hn::Eq(uy, uy));
  ux = hn::IfThenElseZero(valid, ux);
  uy = hn::IfThenElseZero(valid, uy);
  // The Box-Muller transform: two even randoms become a normally distributed one, here with a
  // deviation of 0.2 around the amount. Taking the logarithm of 1 - ux keeps it off zero for ux in
  // [0, 1). With ux = 0.5, uy = 0 and an amount of 0.3, the spread is about 0.235 and t about
  // 0.535.
  const VF spread = hn::Mul(
      hn::Mul(hn::Cos(df, hn::Mul(hn::Set(df, 2.0f * 3.1415926535897932384626433832795f), uy)), hn::Set(df, 0.2f)),
      hn::Sqrt(hn::Mul(hn::Set(df, -2.0f), hn::Log(df, hn::Sub(one, ux)))));
  const VF t = cv::clamp01(df, hn::Add(spread, hn::Set(df, p.amount)));
  return cv::pack(df, cv::mix(df, c, noise, t));
}

// Writes one pixel per block, not per picture pixel: output i is the block whose corner is at bx0
// + 2i, so bx0 = 10 puts output 3 at 16.
void NoiseBlocks(const NoiseParams& p, float bx0, float by, std::int32_t n, Pixel* out) {
  const DF df;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const VF vy = hn::Set(df, by);
  for (std::int32_t i = 0; i < n; i += lanes) {
    const VF k = hn::ConvertTo(df, hn::Iota(DI(), i));
    const VF bx = hn::Add(hn::Mul(k, hn::Set(df, 2.0f)), hn::Set(df, bx0));
    cv::store_first(du, noise_block(df, p, bx, vy), out + i, static_cast<std::size_t>(std::min(lanes, n - i)));
  }
}

void NoiseRow(const NoiseParams& p, const Matrix& to_local, std::int32_t x0, std::int32_t y, std::int32_t n,
              Pixel* out) {
  const DF df;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const float py = static_cast<float>(y) + 0.5f;
  const VF half = hn::Set(df, 0.5f), two = hn::Set(df, 2.0f);
  for (std::int32_t i = 0; i < n; i += lanes) {
    const cv::Points at = cv::map_points(df, to_local, x0 + i, py);
    // Rounds down to the block's even corner, so all pixels of a block get the same colour: 4.5
    // and 5.5 both give 4. Floor, unlike truncation, also keeps blocks whole left of zero, where
    // -0.5 gives -2.
    const VF bx = hn::Mul(hn::Floor(hn::Mul(at.x, half)), two);
    const VF by = hn::Mul(hn::Floor(hn::Mul(at.y, half)), two);
    cv::store_first(du, noise_block(df, p, bx, by), out + i, static_cast<std::size_t>(std::min(lanes, n - i)));
  }
}

void LuminanceRow(const canvas::ChildView& image, float x0, float y, std::int32_t n, float* luminance, float* alpha) {
  const DF df;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const VF vy = hn::Set(df, y);
  // A whole-pixel row of the picture as it lies: the pixels of lanes inside it are the ones in memory, read
  // in one load instead of gathered.
  const Pixel* row = nullptr;
  std::int32_t first = 0;
  // The bound on x0 keeps the cast to an integer, and the column sums made from it, in range. Rows
  // are addressed as lying image.width pixels apart.
  if (image.identity && y == std::floor(y) && y >= 0 && y < static_cast<float>(image.height) && x0 == std::floor(x0) &&
      std::abs(x0) < 1.0e9f) {
    row = image.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width);
    first = static_cast<std::int32_t>(x0);
  }
  for (std::int32_t i = 0; i < n; i += lanes) {
    const VF x = hn::Add(hn::ConvertTo(df, hn::Iota(DI(), i)), hn::Set(df, x0));
    const std::int32_t at = first + i;
    // A vector that crosses either side of the picture is sampled instead, which handles the
    // columns outside. With a width of 20, 8 lanes and x0 = -1, the vector at -1 is sampled, the
    // one at 7 is loaded and the one at 15 is sampled again.
    const bool inside = row && at >= 0 && at <= image.width - lanes;
    const Rgba c = cv::unpack(df, inside ? hn::LoadU(du, row + at) : cv::sample(df, image, x, vy));
    const VF l = cv::luminance(df, c);
    if (i + lanes <= n) {
      hn::StoreU(l, df, luminance + i);
      hn::StoreU(c.a, df, alpha + i);
      continue;
    }
    // The outputs have room for n values only, so the last partial vector goes through a buffer
    // and just its first n - i values are copied.
    HWY_ALIGN float tail_l[hn::MaxLanes(df)], tail_a[hn::MaxLanes(df)];
    hn::Store(l, df, tail_l);
    hn::Store(c.a, df, tail_a);
    std::copy(tail_l, tail_l + (n - i), luminance + i);
    std::copy(tail_a, tail_a + (n - i), alpha + i);
  }
}

// The magnitude's pixel, as the scalar tail and the vector body both make it.
Pixel edge_pixel(const EdgeOut& how, float m, float alpha) {
  // A magnitude equal to the threshold counts as an edge and turns black, and alpha is ignored.
  // The vector body of EdgeRow makes the same choices with its own constants, so both have to
  // change together.
  if (how.threshold) return m < how.value ? canvas::make_pixel(255, 255, 255, 255) : canvas::make_pixel(255, 0, 0, 0);
  const float v = how.inverted ? 1.0f - m : m;
  return canvas::float4_to_pixel({v, v, v, alpha});
}

// Each of up, mid and down holds n + 2 values and starts one column left of the first output, so
// output i is centred on column i + 1, while alpha lines up with the output. The centre value has
// no weight in either gradient and is not read. Where all three rows read 0, 0, 1, gx is 1 + 2 + 1
// = 4, gy is 0 and the magnitude is 4.
void EdgeRow(const EdgeOut& how, const float* up, const float* mid, const float* down, const float* alpha,
             std::int32_t n, Pixel* out) {
  const DF df;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const VF two = hn::Set(df, 2.0f);
  std::int32_t i = 0;
  // The furthest load ends at index i + lanes + 1, which this condition keeps within the n + 2
  // values.
  for (; i + lanes <= n; i += lanes) {
    const VF u0 = hn::LoadU(df, up + i), u1 = hn::LoadU(df, up + i + 1), u2 = hn::LoadU(df, up + i + 2);
    const VF m0 = hn::LoadU(df, mid + i), m2 = hn::LoadU(df, mid + i + 2);
    const VF d0 = hn::LoadU(df, down + i), d1 = hn::LoadU(df, down + i + 1), d2 = hn::LoadU(df, down + i + 2);
    // The terms are added in the same order as in the scalar tail, because float sums depend on it
    // and a pixel should not change with where the vectors end.
    VF gx = hn::Add(hn::Neg(u0), u2);
    gx = hn::Add(hn::Sub(gx, hn::Mul(two, m0)), hn::Mul(two, m2));
    gx = hn::Add(hn::Sub(gx, d0), d2);
    VF gy = hn::Sub(hn::Sub(hn::Neg(u0), hn::Mul(two, u1)), u2);
    gy = hn::Add(hn::Add(hn::Add(gy, d0), hn::Mul(two, d1)), d2);
    const VF m = hn::Sqrt(hn::Add(hn::Mul(gx, gx), hn::Mul(gy, gy)));
    VU px;
    if (how.threshold) {
      px = hn::IfThenElse(hn::RebindMask(du, hn::Lt(m, hn::Set(df, how.value))), hn::Set(du, 0xFFFFFFFFu),
                          hn::Set(du, 0xFF000000u));
    } else {
      const VF v = how.inverted ? hn::Sub(hn::Set(df, 1.0f), m) : m;
      px = cv::pack(df, {v, v, v, hn::LoadU(df, alpha + i)});
    }
    hn::StoreU(px, du, out + i);
  }
  for (; i < n; ++i) {
    const float gx = -up[i] + up[i + 2] - 2.0f * mid[i] + 2.0f * mid[i + 2] - down[i] + down[i + 2];
    const float gy = -up[i] - 2.0f * up[i + 1] - up[i + 2] + down[i] + 2.0f * down[i + 1] + down[i + 2];
    out[i] = edge_pixel(how, std::sqrt(gx * gx + gy * gy), alpha[i]);
  }
}

// A null src means one colour for the whole row, set once before the loop. Each vector of dst is
// loaded before its pixels are stored, so out may be the same row as dst.
void ChannelBlendRow(BlendChannel channel, float intensity, const Pixel* src, canvas::Float4 color, const Pixel* dst,
                     Pixel* out, std::size_t n) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  const VF i_src = hn::Set(df, intensity), i_dst = hn::Set(df, 1.0f - intensity);
  Rgba s = {hn::Set(df, color.r), hn::Set(df, color.g), hn::Set(df, color.b), hn::Set(df, color.a)};
  for (std::size_t i = 0; i < n; i += lanes) {
    // Loads and stores both take only the m pixels left, so a short last vector touches nothing
    // beyond n.
    const std::size_t m = std::min(lanes, n - i);
    Rgba d = cv::unpack(df, cv::load_first(du, dst + i, m));
    if (src) s = cv::unpack(df, cv::load_first(du, src + i, m));
    if (channel == BlendChannel::Red) {
      d.r = hn::Add(hn::Mul(s.r, i_src), hn::Mul(d.r, i_dst));
    } else {
      d.g = hn::Add(hn::Mul(s.g, i_src), hn::Mul(d.g, i_dst));
    }
    d.a = s.a;
    cv::store_first(du, cv::pack(df, d), out + i, m);
  }
}

}  // namespace tessaly::censoring::effects::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::censoring::effects {

// Each export builds a table with one entry per compiled target, which the dispatch calls below
// look up by the same name. A new row function needs both.
HWY_EXPORT(DiffusionRow);
HWY_EXPORT(NoiseBlocks);
HWY_EXPORT(NoiseRow);
HWY_EXPORT(ChannelBlendRow);
HWY_EXPORT(LuminanceRow);
HWY_EXPORT(EdgeRow);

void luminance_row(const canvas::ChildView& image, float x0, float y, std::int32_t n, float* luminance, float* alpha) {
  // The target is chosen once per call, so the cost is spread over a row rather than paid for each
  // pixel.
  HWY_DYNAMIC_DISPATCH(LuminanceRow)(image, x0, y, n, luminance, alpha);
}

void edge_row(const EdgeOut& how, const float* up, const float* mid, const float* down, const float* alpha,
              std::int32_t n, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(EdgeRow)(how, up, mid, down, alpha, n, out);
}

void diffusion_row(const DiffusionParams& params, const canvas::Matrix& to_local, std::int32_t x0, std::int32_t y,
                   std::int32_t n, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(DiffusionRow)(params, to_local, x0, y, n, out);
}

void noise_blocks(const NoiseParams& params, float bx0, float by, std::int32_t n, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(NoiseBlocks)(params, bx0, by, n, out);
}

void noise_row(const NoiseParams& params, const canvas::Matrix& to_local, std::int32_t x0, std::int32_t y,
               std::int32_t n, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(NoiseRow)(params, to_local, x0, y, n, out);
}

void channel_blend_row(BlendChannel channel, float intensity, const canvas::Pixel* src, canvas::Float4 color,
                       const canvas::Pixel* dst, canvas::Pixel* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ChannelBlendRow)(channel, intensity, src, color, dst, out, n);
}

}  // namespace tessaly::censoring::effects
#endif
