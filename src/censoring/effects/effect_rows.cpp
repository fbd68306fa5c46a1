// The effects' row forms, compiled once per instruction set (see effect_rows.hpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "censoring/effects/effect_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "canvas/pixel_vectors-inl.hpp"
#include "censoring/effects/effect_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::effects::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
namespace cv = canvas::HWY_NAMESPACE;
using canvas::Matrix;
using canvas::Pixel;
using cv::DF;
using cv::DI;
using cv::DU;
using cv::Rgba;
using cv::VF;
using cv::VU;

// fract(sin(x · 12.9898 + y · 78.233) · 43758.5453123), the diffusion's random.
HWY_INLINE VF diffusion_random(DF df, VF x, VF y) {
  return cv::hash(df, hn::Add(hn::Mul(x, hn::Set(df, 12.9898f)), hn::Mul(y, hn::Set(df, 78.233f))));
}

// Each pixel's work is one long chain (a sample, the random, sine and cosine, a dependent sample), so the
// row goes in groups of kChains vectors, each step over the whole group: the core overlaps the chains.
constexpr std::int32_t kChains = 4;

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
    for (std::int32_t k = 0; k < kChains; ++k) radius[k] = hn::Mul(hn::Sqrt(diffusion_random(df, x[k], yy[k])), sigma);
    for (std::int32_t k = 0; k < kChains; ++k) x[k] = hn::Add(x[k], hn::Mul(hn::Cos(df, angle[k]), radius[k]));
    for (std::int32_t k = 0; k < kChains; ++k) yy[k] = hn::Add(yy[k], hn::Mul(hn::Sin(df, angle[k]), radius[k]));
    for (std::int32_t k = 0; k < kChains; ++k) c[k] = cv::sample(df, p.image, x[k], yy[k]);
    if (p.grayscale) {
      for (std::int32_t k = 0; k < kChains; ++k) {
        const VF l = cv::luminance(df, cv::unpack(df, c[k]));
        c[k] = cv::pack(df, {l, l, l, hn::Set(df, 1.0f)});
      }
    }
    // Otherwise the picture's pixel as it is: the float form of a pixel turns back into the same pixel.
    for (std::int32_t k = 0; k < kChains; ++k) {
      const std::int32_t at = i + k * lanes;
      if (at >= n) break;
      cv::store_first(du, c[k], out + at, static_cast<std::size_t>(std::min(lanes, n - at)));
    }
  }
}

// The noise's clipped random channel.
HWY_INLINE VF noise_channel(DF df, const NoiseParams& p, VF x, VF y) {
  const VF v =
      cv::hash(df, hn::Add(hn::Mul(x, hn::Set(df, 12.9898f + p.seed)), hn::Mul(y, hn::Set(df, 78.233f + p.seed))));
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
  noise.r = noise_channel(df, p, hn::Add(bx, c.r), hn::Add(by, c.g));
  if (p.monochromatic) {
    noise.g = noise.b = noise.r;
  } else {
    noise.g = noise_channel(df, p, hn::Add(bx, c.g), hn::Add(by, c.b));
    noise.b = noise_channel(df, p, hn::Add(bx, c.b), hn::Add(by, c.r));
  }
  noise.a = c.a;
  // A block without blue or red divides by zero; the scalar form's NaN then gives no noise at all.
  VF ux = cv::fract(df, hn::Div(bx, c.b));
  VF uy = cv::fract(df, hn::Div(by, c.r));
  const auto valid = hn::And(hn::Eq(ux, ux), hn::Eq(uy, uy));
  ux = hn::IfThenElseZero(valid, ux);
  uy = hn::IfThenElseZero(valid, uy);
  const VF spread = hn::Mul(
      hn::Mul(hn::Cos(df, hn::Mul(hn::Set(df, 2.0f * 3.1415926535897932384626433832795f), uy)), hn::Set(df, 0.2f)),
      hn::Sqrt(hn::Mul(hn::Set(df, -2.0f), hn::Log(df, hn::Sub(one, ux)))));
  const VF t = hn::IfThenElseZero(valid, cv::clamp01(df, hn::Add(spread, hn::Set(df, p.amount))));
  return cv::pack(df, cv::mix(df, c, noise, t));
}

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
    const VF bx = hn::Mul(hn::Floor(hn::Mul(at.x, half)), two);
    const VF by = hn::Mul(hn::Floor(hn::Mul(at.y, half)), two);
    cv::store_first(du, noise_block(df, p, bx, by), out + i, static_cast<std::size_t>(std::min(lanes, n - i)));
  }
}

}  // namespace tessaly::censoring::effects::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::censoring::effects {

HWY_EXPORT(DiffusionRow);
HWY_EXPORT(NoiseBlocks);
HWY_EXPORT(NoiseRow);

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

}  // namespace tessaly::censoring::effects
#endif
