// The colour matrix rows, compiled once per instruction set (see color_matrix_rows.hpp).

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again by this path for each instruction set, so the path
// must change whenever the file is moved or renamed.
#define HWY_TARGET_INCLUDE "canvas/detail/color_matrix_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>

#include <hwy/highway.h>

#include "canvas/detail/color_matrix_rows.hpp"
#include "canvas/pixel_vectors-inl.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
namespace cv = canvas::HWY_NAMESPACE;
using cv::DF;
using cv::DU;
using cv::Rgba;
using cv::VF;

void ColorMatrixRow(const ColorMatrix& m, Pixel* pixels, std::size_t n) {
  const DF df;
  const DU du;
  const std::size_t lanes = hn::Lanes(df);
  for (std::size_t i = 0; i < n; i += lanes) {
    // With 8 lanes and n = 10 the steps take 8 pixels, then 2.
    const std::size_t count = std::min(lanes, n - i);
    const Rgba p = cv::unpack(df, cv::load_first(du, pixels + i, count));
    const auto opaque = hn::Gt(p.a, hn::Zero(df));
    // Zero alpha is swapped for 1 so that no lane divides by zero, and its inverse is then zeroed:
    // a transparent pixel enters the matrix as black. Alpha 0.5 gives 2, turning a premultiplied
    // 0.25 back into 0.5.
    const VF inv =
        hn::IfThenElseZero(opaque, hn::Div(hn::Set(df, 1.0f), hn::IfThenElse(opaque, p.a, hn::Set(df, 1.0f))));
    const VF r = hn::Mul(p.r, inv), g = hn::Mul(p.g, inv), b = hn::Mul(p.b, inv);
    auto row = [&](std::size_t k) {
      const float* c = m.data() + k * 5;
      VF v = hn::Mul(hn::Set(df, c[0]), r);
      v = hn::Add(v, hn::Mul(hn::Set(df, c[1]), g));
      v = hn::Add(v, hn::Mul(hn::Set(df, c[2]), b));
      v = hn::Add(v, hn::Mul(hn::Set(df, c[3]), p.a));
      return cv::clamp01(df, hn::Add(v, hn::Set(df, c[4])));
    };
    // The new alpha, already clamped, premultiplies the other rows, so no channel exceeds it: 0.8
    // under alpha 0.5 is stored as 0.4.
    const VF na = row(3);
    const Rgba out = {hn::Mul(row(0), na), hn::Mul(row(1), na), hn::Mul(row(2), na), na};
    cv::store_first(du, cv::pack(df, out), pixels + i, count);
  }
}

}  // namespace tessaly::canvas::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas::detail {

// The table of per-target versions that the dispatch below picks from at run time.
HWY_EXPORT(ColorMatrixRow);

void color_matrix_row(const ColorMatrix& m, Pixel* pixels, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(ColorMatrixRow)(m, pixels, n);
}

}  // namespace tessaly::canvas::detail
#endif
