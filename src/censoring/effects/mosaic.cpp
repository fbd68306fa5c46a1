// The square mosaic row by row: each cell's colour once per row of cells, its pixels filled whole rows at
// a time, the grid drawn over the picture where it lies.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/scratch.hpp"
#include "censoring/effects/mosaic_rows.hpp"
#include "censoring/effects/shading.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

// One axis of the region: each device pixel's local coordinate and whether the grid lies on it, and the
// runs of pixels that share a cell, with the cells' corners. Without rotation or skew a local coordinate
// depends on one device coordinate only, and it grows (or shrinks) with it, so each cell is one run.
struct CellAxis {
  std::vector<float> local;
  std::vector<std::uint8_t> grid;
  std::vector<float> origins;
  std::vector<std::int32_t> ends;  // one past each run's last pixel
};

CellAxis cell_axis(std::vector<float> local, float size, float grid_width) {
  CellAxis a;
  a.local = std::move(local);
  a.grid.reserve(a.local.size());
  for (std::size_t i = 0; i < a.local.size(); ++i) {
    // The arithmetic of the per-point form, so that both put a pixel in the same cell.
    const float o = ffloor(a.local[i] / size) * size;
    a.grid.push_back(grid_width > 0 && a.local[i] - o > size - grid_width ? 1 : 0);
    if (a.origins.empty() || !(o == a.origins.back())) {
      a.origins.push_back(o);
      a.ends.push_back(0);
    }
    a.ends.back() = static_cast<std::int32_t>(i + 1);
  }
  return a;
}

// Where a cell is sampled around its centre along each axis: the centre in quick mode; in accurate mode from
// -size / 2 by steps of max(1, size / 10) while below size / 2, at most 10. `scale` turns the sum of the
// samples into their mean as the per-point form computes it.
std::vector<float> sample_offsets(const CellUniforms& cells, float& scale) {
  scale = 1;
  if (!cells.accurate_sampling) return {0.0f};
  const float s = cells.pixel_size;
  const float step = max_num(1.0f, s / 10.0f);
  const float half = s / 2.0f;
  std::vector<float> offsets;
  for (int i = 0; i < 10; ++i) {
    const float d = -half + static_cast<float>(i) * step;
    if (!(d < half)) break;
    offsets.push_back(d);
  }
  const float n = s / step;
  scale = 1.0f / (n * n);
  return offsets;
}

// The picture indices of each cell's samples along one axis, [sample][cell].
std::vector<std::int32_t> sample_indices(const std::vector<float>& origins, const std::vector<float>& offsets,
                                         float size, std::int32_t picture_size, TileMode tile) {
  const std::size_t n = origins.size();
  std::vector<float> at(offsets.size() * n);
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    for (std::size_t k = 0; k < n; ++k) at[i * n + k] = (origins[k] + size / 2.0f) + offsets[i];
  }
  std::vector<std::int32_t> indices(at.size());
  picture_indices(at.data(), static_cast<std::int32_t>(at.size()), picture_size, tile, indices.data());
  return indices;
}

class MosaicKernel final : public ShaderKernel {
 public:
  MosaicKernel(const CellUniforms& cells, ChildSampler image, Shader per_pixel)
      : cells_(cells), image_(std::move(image)), view_(image_.view()), per_pixel_(std::move(per_pixel)) {}

  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    const float s = cells_.pixel_size;
    if (!view_.identity || !device_to_local.is_scale_translate() || !(s > 0) || !std::isfinite(s)) {
      per_pixel_.as_kernel()->shade(device_to_local, region, out, stride);
      return;
    }
    if (region.width() <= 0 || region.height() <= 0) return;
    const Layout layout(cells_, view_, device_to_local, region);
    const std::vector<Piece> pieces = layout.pieces(region.width());
    run_parts(pieces.size(), [&](std::size_t i) { shade_piece(layout, pieces[i], region, out, stride); });
  }

 private:
  // Rows of one row of cells, shaded together.
  struct Piece {
    std::size_t band;
    std::int32_t first;  // rows of the region
    std::int32_t end;
  };

  // Everything the rows share, worked out once per call.
  struct Layout {
    CellAxis x, y;
    std::size_t samples = 0;
    float scale = 1;
    std::vector<std::int32_t> sample_columns;  // [sample][cell column]
    std::vector<std::int32_t> sample_rows;     // [cell row][sample]
    // The grid's picture pixels: a column per region column, a row per region row; the region columns of
    // the grid's columns and their picture columns.
    std::vector<std::int32_t> grid_columns, grid_rows, grid_at, grid_at_columns;

    Layout(const CellUniforms& cells, const ChildView& image, const Matrix& to_local, const IRect& region) {
      const float s = cells.pixel_size;
      std::vector<float> lx(static_cast<std::size_t>(region.width()));
      std::vector<float> ly(static_cast<std::size_t>(region.height()));
      // Matrix::map as the per-point form calls it; with no rotation or skew x does not depend on y.
      const float top = static_cast<float>(region.top) + 0.5f, left = static_cast<float>(region.left) + 0.5f;
      for (std::size_t i = 0; i < lx.size(); ++i)
        lx[i] = to_local.map({static_cast<float>(region.left + static_cast<std::int32_t>(i)) + 0.5f, top}).x;
      for (std::size_t j = 0; j < ly.size(); ++j)
        ly[j] = to_local.map({left, static_cast<float>(region.top + static_cast<std::int32_t>(j)) + 0.5f}).y;
      x = cell_axis(std::move(lx), s, cells.grid_width);
      y = cell_axis(std::move(ly), s, cells.grid_width);

      const std::vector<float> offsets = sample_offsets(cells, scale);
      samples = offsets.size();
      sample_columns = sample_indices(x.origins, offsets, s, image.width, image.tile_x);
      const std::vector<std::int32_t> by_sample = sample_indices(y.origins, offsets, s, image.height, image.tile_y);
      sample_rows.resize(by_sample.size());
      const std::size_t bands = y.origins.size();
      for (std::size_t j = 0; j < samples; ++j) {
        for (std::size_t b = 0; b < bands; ++b) sample_rows[b * samples + j] = by_sample[j * bands + b];
      }

      if (!(cells.grid_width > 0)) return;
      grid_columns.resize(x.local.size());
      picture_indices(x.local.data(), region.width(), image.width, image.tile_x, grid_columns.data());
      grid_rows.resize(y.local.size());
      picture_indices(y.local.data(), region.height(), image.height, image.tile_y, grid_rows.data());
      for (std::size_t i = 0; i < x.grid.size(); ++i) {
        if (!x.grid[i]) continue;
        grid_at.push_back(static_cast<std::int32_t>(i));
        grid_at_columns.push_back(grid_columns[i]);
      }
    }

    // Each row of cells, in pieces of at most kPieceRows rows so that tall cells still spread over the cores.
    // Each row of cells in bands: a band works its cells' colours out once, then copies its rows.
    std::vector<Piece> pieces(std::int32_t width) const {
      const RowWork work{.per_row = width * kScanPixel, .per_band = width * kShadePixel, .rows_together = 1};
      std::vector<Piece> p;
      std::int32_t first = 0;
      for (std::size_t b = 0; b < y.ends.size(); ++b) {
        const Bands bands = cut_bands(first, y.ends[b], work);
        for (std::int32_t k = 0; k < bands.count(); ++k) p.push_back({b, bands.top_of(k), bands.bottom_of(k)});
        first = y.ends[b];
      }
      return p;
    }
  };

  void shade_piece(const Layout& layout, const Piece& piece, const IRect& region, Pixel* out,
                   std::size_t stride) const {
    ScratchBuffer<Pixel> colors;
    const std::int32_t width = region.width();
    // The piece's first row outside the grid's rows: the rows below copy it, then draw their own grid columns.
    const Pixel* cell_row = nullptr;
    for (std::int32_t j = piece.first; j < piece.end; ++j) {
      Pixel* row = out + static_cast<std::size_t>(j) * stride;
      const std::int32_t picture_row = layout.grid_rows.empty() ? 0 : layout.grid_rows[static_cast<std::size_t>(j)];
      if (layout.y.grid[static_cast<std::size_t>(j)]) {
        mosaic_grid(cells_, view_, layout.grid_columns.data(), picture_row, nullptr, width, row);
        continue;
      }
      if (cell_row) {
        std::copy(cell_row, cell_row + width, row);
      } else {
        const auto cells = static_cast<std::int32_t>(layout.x.origins.size());
        colors.vector().resize(static_cast<std::size_t>(cells));
        mosaic_cells(cells_, view_, layout.sample_columns.data(),
                     layout.sample_rows.data() + piece.band * layout.samples, static_cast<std::int32_t>(layout.samples),
                     layout.scale, cells, colors.data());
        fill_runs(layout.x.ends.data(), colors.data(), cells, row);
        cell_row = row;
      }
      if (!layout.grid_at.empty()) {
        mosaic_grid(cells_, view_, layout.grid_at_columns.data(), picture_row, layout.grid_at.data(),
                    static_cast<std::int32_t>(layout.grid_at.size()), row);
      }
    }
  }

  CellUniforms cells_;
  ChildSampler image_;  // keeps the picture that view_ reads
  ChildView view_;
  Shader per_pixel_;
};

}  // namespace

Shader mosaic_shader(const CellUniforms& cells, const ImageShader& child, Shader per_pixel) {
  return Shader::kernel(std::make_shared<MosaicKernel>(cells, ChildSampler(child), std::move(per_pixel)));
}

}  // namespace tessaly::censoring::effects
