// A halftone dot's coverage along a row, compiled once per instruction set (see halftone_rows.hpp).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "censoring/halftone_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

#include "censoring/halftone_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void RaiseToDotRow(const DotRow& row, std::int32_t i0, std::int32_t i1, float* cells) {
  // The distances are worked out in doubles, a float lane beside each.
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const hn::Rebind<std::int32_t, decltype(dd)> di;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(dd));
  const auto cx = hn::Set(df, row.cx), r = hn::Set(df, row.r), reach = hn::Set(df, row.reach);
  const auto small = hn::Set(df, row.small), half = hn::Set(df, 0.5f), one = hn::Set(df, 1.0f);
  const auto dy2 = hn::Set(dd, row.dy2), beyond = hn::Set(dd, row.beyond);
  std::int32_t i = i0;
  for (; i1 - i >= lanes; i += lanes) {
    const auto dx = hn::PromoteTo(dd, hn::Sub(hn::ConvertTo(df, hn::Iota(di, i)), cx));
    const auto q = hn::Add(hn::Mul(dx, dx), dy2);
    // Past `beyond`, a distance past any reach.
    const auto d = hn::DemoteTo(df, hn::IfThenElse(hn::Le(q, beyond), hn::Sqrt(q), hn::Set(dd, HUGE_VAL)));
    const auto cov = hn::Mul(hn::Sub(one, hn::Max(hn::Add(hn::Sub(d, r), half), hn::Zero(df))), small);
    const auto covers = hn::Le(d, reach);
    const auto old = hn::LoadU(df, cells + i);
    hn::StoreU(hn::IfThenElse(hn::And(covers, hn::Lt(old, cov)), cov, old), df, cells + i);
  }
  for (; i < i1; ++i) {
    float cov = 0;
    if (dot_row_cover(row, i, cov) && cells[i] < cov) cells[i] = cov;
  }
}

}  // namespace tessaly::censoring::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::censoring {

HWY_EXPORT(RaiseToDotRow);

void raise_to_dot_row(const DotRow& row, std::int32_t i0, std::int32_t i1, float* cells) {
  HWY_DYNAMIC_DISPATCH(RaiseToDotRow)(row, i0, i1, cells);
}

}  // namespace tessaly::censoring
#endif
