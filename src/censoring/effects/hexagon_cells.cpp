// The hexagon pixelation's kernel: a table of the hexagons a band of rows touches, then the band's pixels.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/pixel_kernel.hpp"
#include "canvas/scratch.hpp"
#include "censoring/effects/hexagon_rows.hpp"
#include "censoring/effects/shading.hpp"

namespace tessaly::censoring::effects {

using namespace canvas;

namespace {

// A table of 2^16 hexagons (1.5 MB of planes) holds a 1080p frame's at the default size many times over;
// smaller hexagons take the frame in bands.
constexpr double kMaxTableEntries = 65536;
// Hexagons beyond those the band's pixels can fall in, on each side: the pixels' own rounding and the
// neighbours their edges mix in.
constexpr double kMargin = 3;
// Runs of a hexagon's colour in a row, in device pixels: none shorter than kShortestRun, and none at all
// where the widest, across a hexagon's middle, is under kWidestRun.
constexpr std::int32_t kShortestRun = 2;
constexpr double kWidestRun = 4;
// Local coordinates, and hexagon indices, below which the table's float arithmetic is exact enough.
constexpr double kMaxCoordinate = 1.0e6;

// Where the band of rows [top, bottom) falls in the table, and how big its table is.
struct Band {
  std::int32_t top = 0;
  std::int32_t bottom = 0;
  std::int32_t k0 = 0;
  std::int32_t rows = 0;
};

struct Plan {
  std::int32_t q0 = 0;
  std::int32_t columns = 0;
  std::int32_t stride = 0;
  std::int32_t band_rows = 0;  // pixel rows per band
  // How far inside a hexagon's edge band a run of pixels must stay to be filled without the row form:
  // far above the float rounding of the pixels' own arithmetic at these coordinates. Not a number where
  // runs are not used.
  double run_margin = 0;
};

// floor() of the run arithmetic's bounded values, inline: the baseline instruction set makes it a call.
double floor_of(double v) {
  const auto i = static_cast<double>(static_cast<std::int64_t>(v));
  return v < i ? i - 1 : i;
}

// A row's runs, and the bounds of every column's run they are made from.
struct RowRuns {
  explicit RowRuns(std::int32_t columns)
      : runs(static_cast<std::size_t>(columns)), first(blocks_for(columns)), last(blocks_for(columns)) {}
  static std::size_t blocks_for(std::int32_t columns) {
    return static_cast<std::size_t>((columns + kHexagonRunBoundsBlock - 1) / kHexagonRunBoundsBlock *
                                    kHexagonRunBoundsBlock);
  }
  std::vector<HexagonRun> runs;  // the first `count`: at most one a column
  std::size_t count = 0;
  std::vector<std::int32_t> first;
  std::vector<std::int32_t> last;
};

class HexagonKernel final : public ShaderKernel {
 public:
  HexagonKernel(ChildSampler image, const HexagonParams& params, std::shared_ptr<const ShaderKernel> general)
      : image_(std::move(image)), params_(params), general_(std::move(general)) {
    params_.image = image_.view();
  }

  void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const override {
    const std::optional<Plan> plan = plan_for(device_to_local, region);
    if (!plan) {
      general_->shade(device_to_local, region, out, stride);
      return;
    }
    std::int32_t most_rows = 0;
    for (std::int32_t top = region.top; top < region.bottom; top += plan->band_rows) {
      most_rows = std::max(most_rows, band(device_to_local, region, *plan, top).rows);
    }
    const auto plane = static_cast<std::size_t>(plan->stride) * static_cast<std::size_t>(most_rows);
    ScratchBuffer<float> planes(6 * plane);
    HexagonTable table{plan->q0,
                       0,
                       plan->columns,
                       0,
                       plan->stride,
                       planes.data(),
                       planes.data() + plane,
                       planes.data() + 2 * plane,
                       planes.data() + 3 * plane,
                       planes.data() + 4 * plane,
                       planes.data() + 5 * plane};
    // A row of the table: a colour a hexagon, sampled once or (accurate) up to a hundred times.
    const std::int64_t samples = params_.accurate_sampling ? 100 : 1;
    const RowWork table_work{.per_row = plan->columns * samples * kShadePixel, .per_band = 0, .rows_together = 1};
    const RowWork pixel_work{.per_row = region.width() * kShadePixel, .per_band = 0, .rows_together = 1};
    const std::vector<double> centres = column_centres(device_to_local, *plan);
    for (std::int32_t top = region.top; top < region.bottom; top += plan->band_rows) {
      const Band b = band(device_to_local, region, *plan, top);
      table.k0 = b.k0;
      table.rows = b.rows;
      run_in_bands(0, b.rows, table_work, [&](std::int32_t first, std::int32_t end) {
        for (std::int32_t k = first; k < end; ++k) hexagon_table_row(params_, table, k);
      });
      run_in_bands(b.top, b.bottom, pixel_work, [&](std::int32_t first, std::int32_t end) {
        RowRuns runs(plan->columns);
        for (std::int32_t y = first; y < end; ++y) {
          runs_of_row(device_to_local, region, *plan, table, centres, y, runs);
          hexagon_row(params_, table, device_to_local, region.left, y, region.width(),
                      out + static_cast<std::size_t>(y - region.top) * stride, runs.runs.data(), runs.count);
        }
      });
    }
  }

 private:
  // The local coordinate of device pixel centre v along an axis scaled by `scale` and offset by `offset`.
  static double local(double scale, double offset, std::int32_t v) { return scale * (v + 0.5) + offset; }

  // The table's columns for the whole region and the height of its bands, or nothing where the table form
  // does not apply: turned or skewed canvases, sizes that are not a positive number, hexagons so small or
  // coordinates so large that a table would not pay or its float indices would not be exact.
  std::optional<Plan> plan_for(const Matrix& m, const IRect& region) const {
    const double s = params_.size;
    if (m.kx != 0 || m.ky != 0 || !(s > 0) || !std::isfinite(s) || region.width() <= 0 || region.height() <= 0) {
      return std::nullopt;
    }
    const double x0 = local(m.sx, m.tx, region.left), x1 = local(m.sx, m.tx, region.right - 1);
    const double y0 = local(m.sy, m.ty, region.top), y1 = local(m.sy, m.ty, region.bottom - 1);
    const double reach = std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
    if (!(reach < kMaxCoordinate) || !(reach / s < kMaxCoordinate)) return std::nullopt;
    const double q_low = std::floor(2.0 / 3.0 * std::min(x0, x1) / s) - kMargin;
    const double q_high = std::ceil(2.0 / 3.0 * std::max(x0, x1) / s) + kMargin;
    const double columns = q_high - q_low + 1;
    const double stride = std::ceil(columns / 16) * 16;
    // Table rows one pixel row adds, and the rows any band needs beyond them.
    const double per_row = std::fabs(m.sy) / (s * kSqrt3);
    const double fixed_rows = 2 * kMargin + 3;
    const double most_rows = std::floor(kMaxTableEntries / stride);
    if (most_rows < fixed_rows + 1) return std::nullopt;
    const double band = per_row > 0 ? std::floor((most_rows - fixed_rows) / per_row) + 1 : region.height();
    return Plan{static_cast<std::int32_t>(q_low), static_cast<std::int32_t>(columns), static_cast<std::int32_t>(stride),
                static_cast<std::int32_t>(std::clamp<double>(band, 1, region.height())),
                m.sx != 0 ? 0.01 + 1e-6 * reach : std::nan("")};
  }

  // The device columns of the table's columns' centres, left to right on the device, made up to whole
  // blocks with the last centre.
  std::vector<double> column_centres(const Matrix& m, const Plan& plan) const {
    std::vector<double> centres(RowRuns::blocks_for(plan.columns));
    for (std::size_t i = 0; i < centres.size(); ++i) {
      const std::int32_t c = std::min(static_cast<std::int32_t>(i), plan.columns - 1);
      const std::int32_t q = m.sx > 0 ? plan.q0 + c : plan.q0 + plan.columns - 1 - c;
      centres[i] = (params_.size * 1.5 * q - m.tx) / m.sx - 0.5;
    }
    return centres;
  }

  // The runs of a row of pixels that lie inside a hexagon, away from its edge band by the plan's margin:
  // every pixel there takes the hexagon's colour, so only the pixels of the edges (their anti-aliasing or
  // grid) need the row form's arithmetic.
  void runs_of_row(const Matrix& m, const IRect& region, const Plan& plan, const HexagonTable& table,
                   const std::vector<double>& centres, std::int32_t y, RowRuns& out) const {
    std::vector<HexagonRun>& runs = out.runs;
    out.count = 0;
    const double s = params_.size;
    const double edge = params_.grid_width > 0 ? params_.grid_width / 2.0 : 0.5;
    // Inside a run: max(√3/2 |dx| + |dy| / 2, |dy|) at most `inner`.
    const double inner = s * kSqrt3 / 2 - edge - plan.run_margin;
    // None when even the widest run, across a hexagon's middle, would be too short to pay for the pixels
    // gathered between runs.
    if (!(inner > 0) || !(inner * 4 / kSqrt3 / std::fabs(m.sx) >= kWidestRun)) return;
    const double ly = local(m.sy, m.ty, y);
    // The row's height in steps of s√3, the hexagons' height. The centres of even columns lie at whole
    // steps, those of odd columns half a step lower: in each kind of column the row meets the hexagon of
    // table row k (r + floor(q / 2)) nearest to it, at the same height from its centre.
    const double height = ly * (1 / (s * kSqrt3));
    // Per kind of column: the run's reach either side in device pixels (-1: the row passes the kind's
    // hexagons in their edge bands, or outside the table).
    double reach[2];
    double k[2];
    for (int odd = 0; odd < 2; ++odd) {
      k[odd] = floor_of(height - 0.5 * odd + 0.5);
      const double dy = std::fabs(ly - s * kSqrt3 * (k[odd] + 0.5 * odd));
      k[odd] -= table.k0;
      reach[odd] =
          dy <= inner && k[odd] >= 0 && k[odd] < table.rows ? (inner - dy / 2) * 2 / kSqrt3 / std::fabs(m.sx) : -1;
    }
    if (reach[0] < 0 && reach[1] < 0) return;
    // Device column i holds table column q = q0 + i (or, mirrored, q0 + columns - 1 - i).
    const std::int32_t parity_of_first = (m.sx > 0 ? plan.q0 : plan.q0 + plan.columns - 1) & 1;
    const double by_column[2] = {reach[parity_of_first], reach[1 - parity_of_first]};
    hexagon_run_bounds(centres.data(), plan.columns, by_column, region.left, region.right, out.first.data(),
                       out.last.data());
    // Where in the table each kind's hexagon of column q lies: base + q.
    std::int64_t base[2];
    for (int odd = 0; odd < 2; ++odd) {
      base[odd] = reach[odd] < 0 ? 0 : static_cast<std::int64_t>(k[odd]) * table.stride - table.q0;
    }
    std::int32_t last_end = std::numeric_limits<std::int32_t>::min();
    for (std::int32_t i = 0; i < plan.columns; ++i) {
      const auto first = out.first[static_cast<std::size_t>(i)], last = out.last[static_cast<std::size_t>(i)];
      // Runs of different hexagons never overlap; should rounding say otherwise, the row form decides.
      if (last - first + 1 < kShortestRun || first <= last_end) continue;
      const std::int32_t q = m.sx > 0 ? plan.q0 + i : plan.q0 + plan.columns - 1 - i;
      HexagonRun& run = runs[out.count++];
      run.first = first;
      run.last = last;
      std::memcpy(&run.color, table.cell + (base[(parity_of_first + i) & 1] + q), sizeof run.color);
      last_end = last;
    }
  }

  Band band(const Matrix& m, const IRect& region, const Plan& plan, std::int32_t top) const {
    const std::int32_t bottom = std::min(region.bottom, top + plan.band_rows);
    const double s = params_.size;
    const double k_a = local(m.sy, m.ty, top) / (s * kSqrt3), k_b = local(m.sy, m.ty, bottom - 1) / (s * kSqrt3);
    const double k_low = std::floor(std::min(k_a, k_b)) - kMargin;
    const double k_high = std::ceil(std::max(k_a, k_b)) + kMargin;
    return {top, bottom, static_cast<std::int32_t>(k_low), static_cast<std::int32_t>(k_high - k_low + 1)};
  }

  ChildSampler image_;  // keeps the picture that params_ reads
  HexagonParams params_;
  std::shared_ptr<const ShaderKernel> general_;
};

}  // namespace

Shader hexagon_shader(ChildSampler image, const HexagonParams& params, std::shared_ptr<const ShaderKernel> general) {
  return Shader::kernel(std::make_shared<HexagonKernel>(std::move(image), params, std::move(general)));
}

}  // namespace tessaly::censoring::effects
