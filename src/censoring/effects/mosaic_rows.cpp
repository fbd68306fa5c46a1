// The mosaic's row parts, compiled once per instruction set (see mosaic_rows.hpp).

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here once per instruction set, so the path must lead
// back to this very file. Each pass puts its functions in its own HWY_NAMESPACE, which keeps the
// copies from clashing.
#define HWY_TARGET_INCLUDE "censoring/effects/mosaic_rows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <algorithm>
#include <cstddef>

#include <hwy/highway.h>

#include "canvas/pixel_vectors-inl.hpp"
#include "censoring/effects/effect_vectors-inl.hpp"
#include "censoring/effects/mosaic_rows.hpp"

// Functions between this and HWY_AFTER_NAMESPACE are compiled for the current pass's instruction
// set; vector code placed outside would not be.
HWY_BEFORE_NAMESPACE();
namespace tessaly::censoring::effects::HWY_NAMESPACE {

using canvas::ChildView;

// Loads `n` values (n at most one vector), zero beyond.
template <class D, class T>
HWY_INLINE hn::Vec<D> load_first(D d, const T* in, std::size_t n) {
  // A short tail goes through a zeroed buffer instead, so nothing past in + n is read.
  if (n == hn::Lanes(d)) return hn::LoadU(d, in);
  HWY_ALIGN T lanes[hn::MaxLanes(d)] = {};
  std::copy(in, in + n, lanes);
  return hn::Load(d, lanes);
}

// The picture's pixels at (columns, rows) per lane, transparent where an index is -1.
HWY_INLINE VU gather(const ChildView& image, VI columns, VI rows) {
  const DI di;
  const DU du;
  // The test must cover both indices: in a picture 100 wide, column -1 of row 2 would give 2 · 100
  // - 1 = 199, a real pixel of row 1. Masked lanes get index 0, so the gather still reads pixel 0
  // for them, and their result is then cleared.
  const auto valid = hn::And(hn::Gt(columns, hn::Set(di, -1)), hn::Gt(rows, hn::Set(di, -1)));
  const VI index = hn::IfThenElseZero(valid, hn::Add(hn::Mul(rows, hn::Set(di, image.width)), columns));
  return hn::IfThenElseZero(hn::RebindMask(du, valid), hn::GatherIndex(du, image.pixels, index));
}

void PictureIndices(const float* v, std::int32_t n, std::int32_t size, canvas::TileMode tile, std::int32_t* out) {
  const DF df;
  const DI di;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  for (std::int32_t i = 0; i < n; i += lanes) {
    const auto m = static_cast<std::size_t>(std::min(lanes, n - i));
    const VI index = cv::tile_index(df, load_first(df, v + i, m), size, tile);
    // A whole vector is stored here and only m values are copied on, so `out` needs room for no
    // more than n.
    HWY_ALIGN std::int32_t got[hn::MaxLanes(di)];
    hn::Store(index, di, got);
    std::copy(got, got + m, out + i);
  }
}

// Each lane sums its own cell, so one pass over the samples × samples grid yields a whole vector
// of cells.
void MosaicCellRow(const CellUniforms& cells, const ChildView& image, const std::int32_t* columns,
                   const std::int32_t* rows, std::int32_t samples, float scale, std::int32_t n, Pixel* out) {
  const DF df;
  const DI di;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  for (std::int32_t k = 0; k < n; k += lanes) {
    const auto m = static_cast<std::size_t>(std::min(lanes, n - k));
    Rgba c = {hn::Zero(df), hn::Zero(df), hn::Zero(df), hn::Zero(df)};
    // In the order of the per-point form, so that the float sums round alike.
    for (std::int32_t i = 0; i < samples; ++i) {
      // The sample's row of indices is n long, whatever the vector width: with n = 10, 8 lanes and
      // i = 2, the second vector starts at columns[28] and takes 2 values.
      const VI x = load_first(di, columns + static_cast<std::ptrdiff_t>(i) * n + k, m);
      for (std::int32_t j = 0; j < samples; ++j) {
        const Rgba s = cv::unpack(df, gather(image, x, hn::Set(di, rows[j])));
        // A transparent sample adds zero but `scale` stays the same, so a cell partly outside a
        // Decal picture comes out more transparent.
        c = {hn::Add(c.r, s.r), hn::Add(c.g, s.g), hn::Add(c.b, s.b), hn::Add(c.a, s.a)};
      }
    }
    const VF f = hn::Set(df, scale);
    c = {hn::Mul(c.r, f), hn::Mul(c.g, f), hn::Mul(c.b, f), hn::Mul(c.a, f)};
    // Gray comes before the rounding: the other way round, the luminance of rounded channels could
    // fall between the precision's steps.
    if (cells.grayscale) c.r = c.g = c.b = cv::luminance(df, c);
    if (cells.color_precision > 0) {
      const VF precision = hn::Set(df, cells.color_precision), half = hn::Set(df, 0.5f);
      // To the nearest multiple, halves upwards: with precision 0.25, 0.4 gives floor(1.6 + 0.5) =
      // 2 and so 0.5. Alpha is not rounded.
      auto round_to = [&](VF v) { return hn::Mul(hn::Floor(hn::Add(hn::Div(v, precision), half)), precision); };
      c.r = round_to(c.r);
      c.g = round_to(c.g);
      c.b = round_to(c.b);
    }
    // Lanes past m were loaded as column 0 and hold a colour that belongs to no cell, so only m
    // are stored.
    cv::store_first(du, cv::pack(df, c), out + k, m);
  }
}

void MosaicGrid(const CellUniforms& cells, const ChildView& image, const std::int32_t* columns, std::int32_t row,
                const std::int32_t* at, std::int32_t n, Pixel* out) {
  const DF df;
  const DI di;
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(df));
  const Rgba grid = cv::broadcast(df, cells.grid_color);
  const VI y = hn::Set(di, row);
  for (std::int32_t k = 0; k < n; k += lanes) {
    const auto m = static_cast<std::size_t>(std::min(lanes, n - k));
    const VI x = load_first(di, columns + k, m);
    // Under a plain translation a whole vector of neighbours is one load.
    const bool side_by_side = m == static_cast<std::size_t>(lanes) && row >= 0 && columns[k] >= 0 &&
                              hn::AllTrue(di, hn::Eq(x, hn::Iota(di, columns[k])));
    // Indices -1, 0, 1, … also follow one another, hence the check on columns[k]: a plain load
    // would start one pixel early instead of giving a transparent one.
    const Rgba u = cv::unpack(
        df, side_by_side ? hn::LoadU(du, image.pixels + static_cast<std::ptrdiff_t>(row) * image.width + columns[k])
                         : gather(image, x, y));
    // The grid is mixed with the picture's own pixel, not with what `out` holds, so it replaces a
    // cell colour already written there.
    const VU px = cv::pack(df, cv::formula::straight_over(grid, u));
    if (!at) {
      cv::store_first(du, px, out + k, m);
      continue;
    }
    HWY_ALIGN Pixel got[hn::MaxLanes(du)];
    hn::Store(px, du, got);
    // The targets may have gaps between them, so the lanes are written one by one.
    for (std::size_t l = 0; l < m; ++l) out[at[static_cast<std::size_t>(k) + l]] = got[l];
  }
}

// `ends` must ascend, and its last value is the row's length, which no store passes. With ends {3,
// 10} and 8 lanes, run 0 writes pixels 0 to 7, then run 1 starts at 3 and, as 3 + 8 > 10, stores
// just 7 pixels.
void FillRuns(const std::int32_t* ends, const Pixel* colors, std::int32_t runs, Pixel* out) {
  const DU du;
  const auto lanes = static_cast<std::int32_t>(hn::Lanes(du));
  if (runs <= 0) return;
  const std::int32_t n = ends[runs - 1];
  std::int32_t x = 0;
  for (std::int32_t r = 0; r < runs; ++r) {
    const VU c = hn::Set(du, colors[r]);
    const std::int32_t end = ends[r];
    // Whole vectors may run past the end of the run (not of the row): the next runs write over them.
    for (; x < end; x += lanes) {
      if (x + lanes <= n) {
        hn::StoreU(c, du, out + x);
      } else {
        cv::store_first(du, c, out + x, static_cast<std::size_t>(end - x));
      }
    }
    // Steps back from any overshoot; otherwise the next run would start late and leave this colour
    // in its first pixels.
    x = end;
  }
}

}  // namespace tessaly::censoring::effects::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::censoring::effects {

// These tables hold each function's compiled versions, and the wrappers below call through them.
// They belong under HWY_ONCE, since a definition per pass would clash.
HWY_EXPORT(PictureIndices);
HWY_EXPORT(MosaicCellRow);
HWY_EXPORT(MosaicGrid);
HWY_EXPORT(FillRuns);

void picture_indices(const float* v, std::int32_t n, std::int32_t size, canvas::TileMode tile, std::int32_t* out) {
  HWY_DYNAMIC_DISPATCH(PictureIndices)(v, n, size, tile, out);
}

void mosaic_cells(const CellUniforms& cells, const canvas::ChildView& image, const std::int32_t* columns,
                  const std::int32_t* rows, std::int32_t samples, float scale, std::int32_t n, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(MosaicCellRow)(cells, image, columns, rows, samples, scale, n, out);
}

void mosaic_grid(const CellUniforms& cells, const canvas::ChildView& image, const std::int32_t* columns,
                 std::int32_t row, const std::int32_t* at, std::int32_t n, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(MosaicGrid)(cells, image, columns, row, at, n, out);
}

void fill_runs(const std::int32_t* ends, const canvas::Pixel* colors, std::int32_t runs, canvas::Pixel* out) {
  HWY_DYNAMIC_DISPATCH(FillRuns)(ends, colors, runs, out);
}

}  // namespace tessaly::censoring::effects
#endif
