// A shrunk picture's pixels as Cairo samples them (see scaled_picture.hpp): the filter and transform
// set up once as Cairo and pixman set them up, the rows summed in vector form, compiled once per
// instruction set.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "canvas/detail/scaled_picture.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <pixman.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <span>

#include <hwy/highway.h>

#include "canvas/detail/scaled_picture.hpp"

HWY_BEFORE_NAMESPACE();
namespace tessaly::canvas::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Every pixel of the area: the taps' channels times their weights, each weight the product of the
// column's and the row's rounded to 16.16 as pixman rounds it, summed in whole numbers and rounded.
#if HWY_TARGET == HWY_SCALAR
void ScaledRows(const ScaledPicture::Params& p, Pixel* out, std::size_t stride) {
  const Pixel* src = p.image.pixels().data();
  const auto src_stride = static_cast<std::size_t>(p.image.width());
  const auto tx = static_cast<std::size_t>(p.taps_x);
  const auto ty = static_cast<std::size_t>(p.taps_y);
  for (std::size_t y = 0; y < static_cast<std::size_t>(p.area.height()); ++y) {
    const std::int32_t* rows = p.rows.data() + y * ty;
    const std::uint32_t* fy = p.row_weights.data() + y * ty;
    for (std::size_t x = 0; x < static_cast<std::size_t>(p.area.width()); ++x) {
      const std::int32_t* columns = p.columns.data() + x * tx;
      const std::uint32_t* fx = p.column_weights.data() + x * tx;
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < ty; ++i) {
        const Pixel* line = src + static_cast<std::size_t>(rows[i]) * src_stride;
        for (std::size_t j = 0; j < tx; ++j) {
          const std::uint32_t f = (fx[j] * fy[i] + 0x8000u) >> 16;
          const Pixel px = line[columns[j]];
          for (int c = 0; c < 4; ++c) sum[c] += ((px >> (8 * c)) & 0xFFu) * f;
        }
      }
      Pixel result = 0;
      for (int c = 0; c < 4; ++c) result |= std::min<std::uint32_t>((sum[c] + 0x8000u) >> 16, 255u) << (8 * c);
      out[y * stride + x] = result;
    }
  }
}
#else
void ScaledRows(const ScaledPicture::Params& p, Pixel* out, std::size_t stride) {
  const Pixel* src = p.image.pixels().data();
  const auto src_stride = static_cast<std::size_t>(p.image.width());
  const auto w = static_cast<std::size_t>(p.area.width());
  const auto h = static_cast<std::size_t>(p.area.height());
  const auto tx = static_cast<std::size_t>(p.taps_x);
  const auto ty = static_cast<std::size_t>(p.taps_y);
  // One pixel's four channels in the four lanes.
  const hn::Full128<std::uint32_t> d32;
  const hn::Full128<std::int32_t> di32;
  const hn::Full32<std::uint8_t> d8;
  const auto finish = [&](auto sum, Pixel* to) {
    const auto rounded = hn::ShiftRight<16>(hn::Add(sum, hn::Set(d32, 0x8000u)));
    // At most 65536: a signed lane holds it, and the narrowing saturates at 255.
    hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di32, rounded)), d8, reinterpret_cast<std::uint8_t*>(to));
  };
  // A row's weights for every phase of a column, worked out once for the row: [tap row][phase][tap].
  const hn::ScalableTag<std::uint32_t> dw;
  const std::size_t lanes = hn::Lanes(dw);
  // Whole vectors: the phases' weights padded with none.
  const std::size_t per_row = (p.phase_weights_x.size() + lanes - 1) / lanes * lanes;
  std::vector<std::uint32_t> phase_weights(per_row, 0);
  std::copy(p.phase_weights_x.begin(), p.phase_weights_x.end(), phase_weights.begin());
  std::vector<std::uint32_t> weights(per_row * ty);
  for (std::size_t y = 0; y < h; ++y) {
    const std::int32_t* rows = p.rows.data() + y * ty;
    const std::uint32_t* fy = p.row_weights.data() + y * ty;
    for (std::size_t i = 0; i < ty; ++i) {
      const auto row_weight = hn::Set(dw, fy[i]);
      std::uint32_t* to = weights.data() + i * per_row;
      for (std::size_t k = 0; k < per_row; k += lanes) {
        const auto fx = hn::LoadU(dw, phase_weights.data() + k);
        hn::StoreU(hn::ShiftRight<16>(hn::Add(hn::Mul(fx, row_weight), hn::Set(dw, 0x8000u))), dw, to + k);
      }
    }
    Pixel* row = out + y * stride;
    for (std::size_t x = 0; x < w; ++x) {
      auto sum = hn::Zero(d32);
      const std::int32_t first = p.first_x[x];
      if (first >= 0) {
        const std::uint32_t* f = weights.data() + static_cast<std::size_t>(p.phase_x[x]) * tx;
        for (std::size_t i = 0; i < ty; ++i, f += per_row) {
          const Pixel* at = src + static_cast<std::size_t>(rows[i]) * src_stride + first;
          for (std::size_t j = 0; j < tx; ++j) {
            const auto px = hn::PromoteTo(d32, hn::LoadU(d8, reinterpret_cast<const std::uint8_t*>(at + j)));
            sum = hn::Add(sum, hn::Mul(px, hn::Set(d32, f[j])));
          }
        }
      } else {
        const std::int32_t* columns = p.columns.data() + x * tx;
        const std::uint32_t* fx = p.column_weights.data() + x * tx;
        for (std::size_t i = 0; i < ty; ++i) {
          const Pixel* line = src + static_cast<std::size_t>(rows[i]) * src_stride;
          for (std::size_t j = 0; j < tx; ++j) {
            const std::uint32_t f = (fx[j] * fy[i] + 0x8000u) >> 16;
            const auto px = hn::PromoteTo(d32, hn::LoadU(d8, reinterpret_cast<const std::uint8_t*>(line + columns[j])));
            sum = hn::Add(sum, hn::Mul(px, hn::Set(d32, f)));
          }
        }
      }
      finish(sum, row + x);
    }
  }
}
#endif

}  // namespace tessaly::canvas::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tessaly::canvas::detail {

HWY_EXPORT(ScaledRows);

namespace {

// pixman's largest coordinate that leaves room for differences (Cairo's limit on a transform's entries).
constexpr double kPixmanMaxInt = 32767;
// The step of Cairo's 24.8 fixed point, its tolerance for a scale of one.
constexpr double kScalingEpsilon = 1.0 / 256;

// Cairo's double to 16.16: rounded to the nearest 1/65536 (ties to even), the low 32 bits kept.
std::int32_t fixed_16_16(double d) {
  const double shifted = d + 103079215104.0;  // 1.5 × 2^36
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted)));
}

// The same to Cairo's 24.8.
std::int32_t fixed_24_8(double d) {
  const double shifted = d + 26388279066624.0;  // 1.5 × 2^44
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(shifted)));
}

// Whether a matrix only flips, turns by right angles or keeps the scale, within Cairo's tolerance.
bool has_unity_scale(const cairo_matrix_t& m) {
  const double det = m.xx * m.yy - m.yx * m.xy;
  if (!(std::fabs(det * det - 1.0) < kScalingEpsilon)) return false;
  return (std::fabs(m.xy) < kScalingEpsilon && std::fabs(m.yx) < kScalingEpsilon) ||
         (std::fabs(m.xx) < kScalingEpsilon && std::fabs(m.yy) < kScalingEpsilon);
}

// Whether Cairo samples along one axis (a row of its device-to-picture matrix) bilinearly: a scale above
// 3/4, or exactly 1/2 on whole pixels.
bool samples_bilinearly(double x, double y, double t) {
  const double h = x * x + y * y;
  if (h < 1.0 / (0.75 * 0.75)) return true;
  return h > 3.99 && h < 4.01 && fixed_24_8(x * y) == 0 && (fixed_24_8(t) & 0xFF) == 0;
}

// Cairo's box filter: a box of width r over square pixels, at distance x from the centre.
double box_kernel(double x, double r) {
  const double a = r < 1.0 ? r : 1.0;
  const double left = (r + 1) / 2 - x;
  const double right = (r + 1) / 2 + x;
  const double b = left < right ? left : right;
  const double v = a < b ? a : b;
  return 0.0 > v ? 0.0 : v;
}

// The taps of the filter for scale r along one axis and their weights for each phase, as Cairo hands
// them to pixman: `phase_bits` bits of phase, `width` weights a phase.
struct AxisFilter {
  std::int32_t width = 0;
  std::int32_t phase_bits = 0;
  std::vector<std::int32_t> weights;
};

AxisFilter box_filter(double r) {
  AxisFilter f;
  f.width = r < 1.0 ? 2 : static_cast<std::int32_t>(std::ceil(r + 1));
  while (r * static_cast<double>(1 << f.phase_bits) <= 128.0) ++f.phase_bits;
  const std::int32_t phases = 1 << f.phase_bits;
  const double step = 1.0 / phases;
  f.weights.resize(static_cast<std::size_t>(phases * f.width));
  std::int32_t* p = f.weights.data();
  for (std::int32_t i = 0; i < phases; ++i, p += f.width) {
    const double frac = (i + .5) * step;
    // The centre of the leftmost pixel.
    const double x1 = std::ceil(frac - f.width / 2.0 - 0.5) - frac + 0.5;
    double total = 0;
    for (std::int32_t j = 0; j < f.width; ++j) {
      const double v = box_kernel(x1 + j, r);
      total += v;
      p[j] = static_cast<std::int32_t>(v * 65536.0);
    }
    total = 1 / total;
    std::int32_t new_total = 0;
    for (std::int32_t j = 0; j < f.width; ++j) {
      p[j] = static_cast<std::int32_t>(p[j] * total);
      new_total += p[j];
    }
    // The rounding's loss goes to the middle tap.
    p[f.width / 2] += 65536 - new_total;
  }
  return f;
}

// The picture's rows (or columns) and weights under the filter for device positions v (16.16, after the
// transform), one per position: the phase of v picks the weights, its integer part the first tap; a tap
// beyond the picture takes its edge. `first` and `phases` (when given) take each position's first tap, or
// -1 where a tap falls outside the picture, and its phase.
bool axis_taps(const AxisFilter& f, std::int32_t size, std::span<const std::int32_t> positions,
               std::vector<std::int32_t>& taps, std::vector<std::uint32_t>& weights,
               std::vector<std::int32_t>* firsts = nullptr, std::vector<std::int32_t>* phases = nullptr) {
  const std::int32_t shift = 16 - f.phase_bits;
  const std::int32_t offset = ((f.width << 16) - 65536) >> 1;
  taps.resize(positions.size() * static_cast<std::size_t>(f.width));
  weights.resize(taps.size());
  if (firsts) firsts->resize(positions.size());
  if (phases) phases->resize(positions.size());
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::int32_t v = positions[k];
    const std::int32_t x = ((v >> shift) << shift) + ((1 << shift) >> 1);
    const std::int32_t phase = (x & 0xFFFF) >> shift;
    const std::int32_t first = (x - 1 - offset) >> 16;
    for (std::int32_t j = 0; j < f.width; ++j) {
      const std::int32_t at = first + j;
      const std::int32_t weight = f.weights[static_cast<std::size_t>(phase * f.width + j)];
      if (weight < 0) return false;
      const std::size_t i = k * static_cast<std::size_t>(f.width) + static_cast<std::size_t>(j);
      taps[i] = std::clamp(at, 0, size - 1);
      weights[i] = static_cast<std::uint32_t>(weight);
    }
    if (firsts) (*firsts)[k] = first >= 0 && first + f.width <= size ? first : -1;
    if (phases) (*phases)[k] = phase;
  }
  return true;
}

std::int32_t max_weight(const AxisFilter& f) {
  return f.weights.empty() ? 0 : *std::max_element(f.weights.begin(), f.weights.end());
}

}  // namespace

namespace {

// Whether Cairo samples the picture itself rather than through the shrinking filter: anything but a
// clamped cubic picture under a scale without rotation, a pixel-exact or mild scale (sampled as it is or
// bilinearly), and a draw that samples about one pixel of the picture (taken as that pixel's colour; Cairo's
// guess at the pixels sampled, widened for certainty).
bool left_to_cairo(const ImageShader& shader, const cairo_matrix_t& m, const IRect& area) {
  if (shader.filter != FilterMode::Cubic || shader.tile_x != TileMode::Clamp || shader.tile_y != TileMode::Clamp ||
      shader.image.is_empty() || area.is_empty() || m.xy != 0 || m.yx != 0) {
    return true;
  }
  if (!std::isfinite(m.xx) || !std::isfinite(m.yy) || !std::isfinite(m.x0) || !std::isfinite(m.y0)) return true;
  if (has_unity_scale(m) || (samples_bilinearly(m.xx, m.xy, m.x0) && samples_bilinearly(m.yx, m.yy, m.y0))) {
    return true;
  }
  double sx1 = area.left + 0.5, sy1 = area.top + 0.5;
  double sx2 = sx1 + (area.width() - 1), sy2 = sy1 + (area.height() - 1);
  const auto spread = [](double lo, double hi, double scale, double shift) {
    const double a = lo * scale + shift, b = hi * scale + shift;
    const double pad = std::fabs(scale) <= 1.0 ? 0.495 : std::fmin(std::fabs(scale), 16.0) * 0.495;
    return std::floor(std::fmax(a, b) + pad) + 1.0 - std::floor(std::fmin(a, b) - pad);
  };
  return spread(sx1, sx2, m.xx, m.x0) <= 2 && spread(sy1, sy2, m.yy, m.y0) <= 2;
}

// The transform Cairo hands to pixman, and the whole pixels of its translation moved into an offset.
struct PixmanTransform {
  pixman_transform_t transform{};
  cairo_matrix_t matrix;  // the transform in Cairo's numbers, its offset taken out
  std::int32_t offset_x = 0, offset_y = 0;
};

// Whole pixels of the translation moved into an offset, the rest in 16.16; none where Cairo fails the draw.
std::optional<PixmanTransform> pixman_transform_of(const cairo_matrix_t& m) {
  PixmanTransform out;
  cairo_matrix_t& t = out.matrix;
  t = m;
  cairo_matrix_translate(&t, 0, 0);
  if (t.x0 != 0.0 || t.y0 != 0.0) {
    double tx = t.x0, ty = t.y0;
    double norm = std::max(std::fabs(tx), std::fabs(ty));
    for (int i = -1; i < 2; i += 2) {
      for (int j = -1; j < 2; j += 2) {
        double den = (t.xx + i) * (t.yy + j) - t.xy * t.yx;
        if (std::fabs(den) < DBL_EPSILON) continue;
        double x = t.y0 * t.xy - t.x0 * (t.yy + j);
        double y = t.x0 * t.yx - t.y0 * (t.xx + i);
        den = 1 / den;
        x *= den;
        y *= den;
        const double new_norm = std::max(std::fabs(x), std::fabs(y));
        if (norm > new_norm) {
          norm = new_norm;
          tx = x;
          ty = y;
        }
      }
    }
    tx = std::floor(tx);
    ty = std::floor(ty);
    if (!(std::fabs(tx) < kPixmanMaxInt && std::fabs(ty) < kPixmanMaxInt)) return std::nullopt;
    out.offset_x = static_cast<std::int32_t>(-tx);
    out.offset_y = static_cast<std::int32_t>(-ty);
    cairo_matrix_translate(&t, tx, ty);
  }
  if (std::fabs(t.xx) > kPixmanMaxInt || std::fabs(t.x0) > kPixmanMaxInt || std::fabs(t.yy) > kPixmanMaxInt ||
      std::fabs(t.y0) > kPixmanMaxInt) {
    return std::nullopt;  // Cairo fails the draw
  }
  pixman_transform_t& transform = out.transform;
  transform.matrix[0][0] = fixed_16_16(t.xx);
  transform.matrix[0][1] = fixed_16_16(t.xy);
  transform.matrix[0][2] = fixed_16_16(t.x0);
  transform.matrix[1][0] = fixed_16_16(t.yx);
  transform.matrix[1][1] = fixed_16_16(t.yy);
  transform.matrix[1][2] = fixed_16_16(t.y0);
  transform.matrix[2][2] = 1 << 16;
  return out;
}

// The 16.16 transform nudged to agree with Cairo's own at the middle of the area.
void nudge_to_cairo(PixmanTransform& p, const IRect& area) {
  const cairo_matrix_t& t = p.matrix;
  pixman_transform_t& transform = p.transform;
  cairo_matrix_t inverse = t;
  if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return;
  const double xc = area.left + area.width() / 2., yc = area.top + area.height() / 2.;
  for (int round = 0; round < 5; ++round) {
    pixman_vector_t v{{fixed_16_16(xc), fixed_16_16(yc), 1 << 16}};
    if (!pixman_transform_point_3d(&transform, &v)) break;
    double x = v.vector[0] / 65536.0, y = v.vector[1] / 65536.0;
    cairo_matrix_transform_point(&inverse, &x, &y);
    x -= xc;
    y -= yc;
    cairo_matrix_transform_distance(&t, &x, &y);
    const std::int32_t dx = fixed_16_16(x), dy = fixed_16_16(y);
    transform.matrix[0][2] -= dx;
    transform.matrix[1][2] -= dy;
    if (dx == 0 && dy == 0) break;
  }
}

// Each column's and row's position in the picture, as pixman transforms a pixel's centre; false where a
// position falls beyond pixman's reach.
bool pixel_positions(const PixmanTransform& p, const IRect& area, std::vector<std::int32_t>& xs,
                     std::vector<std::int32_t>& ys) {
  const auto in_range = [](std::int32_t first, std::int32_t last) { return first > -32768 && last < 32768; };
  if (!in_range(area.left + p.offset_x, area.right - 1 + p.offset_x) ||
      !in_range(area.top + p.offset_y, area.bottom - 1 + p.offset_y)) {
    return false;
  }
  xs.resize(static_cast<std::size_t>(area.width()));
  for (std::int32_t x = area.left; x < area.right; ++x) {
    pixman_vector_t v{
        {static_cast<pixman_fixed_t>(static_cast<std::uint32_t>(x + p.offset_x) << 16) + 0x8000, 0x8000, 1 << 16}};
    if (!pixman_transform_point_3d(&p.transform, &v)) return false;
    xs[static_cast<std::size_t>(x - area.left)] = v.vector[0];
  }
  ys.resize(static_cast<std::size_t>(area.height()));
  for (std::int32_t y = area.top; y < area.bottom; ++y) {
    pixman_vector_t v{
        {0x8000, static_cast<pixman_fixed_t>(static_cast<std::uint32_t>(y + p.offset_y) << 16) + 0x8000, 1 << 16}};
    if (!pixman_transform_point_3d(&p.transform, &v)) return false;
    ys[static_cast<std::size_t>(y - area.top)] = v.vector[1];
  }
  return true;
}

}  // namespace

std::optional<ScaledPicture> ScaledPicture::make(const ImageShader& shader, const cairo_matrix_t& to_picture,
                                                 const IRect& area) {
  const cairo_matrix_t& m = to_picture;
  if (left_to_cairo(shader, m, area)) return std::nullopt;
  std::optional<PixmanTransform> transform = pixman_transform_of(m);
  if (!transform) return std::nullopt;
  nudge_to_cairo(*transform, area);

  // The filter: a box as wide as the scale, at least one pixel and at most 16.
  const auto filter_scale = [](double s) {
    if (!(s < 0x7FFF)) s = 0x7FFF;
    if (s > 16.0) s = 16.0;
    if (s < 1.0 / 0.75) s = 1.0;
    return s;
  };
  const AxisFilter fx = box_filter(filter_scale(std::hypot(m.xx, m.xy)));
  const AxisFilter fy = box_filter(filter_scale(std::hypot(m.yx, m.yy)));
  // The weights' products must stay within 32 bits for the rows' whole-number form.
  if (static_cast<std::uint64_t>(std::max(max_weight(fx), 0)) *
              static_cast<std::uint64_t>(std::max(max_weight(fy), 0)) +
          0x8000u >=
      (std::uint64_t{1} << 32)) {
    return std::nullopt;
  }

  std::vector<std::int32_t> xs, ys;
  if (!pixel_positions(*transform, area, xs, ys)) return std::nullopt;
  ScaledPicture out;
  Params& p = out.p_;
  p.image = shader.image;
  p.area = area;
  p.taps_x = fx.width;
  p.taps_y = fy.width;
  if (!axis_taps(fx, shader.image.width(), xs, p.columns, p.column_weights, &p.first_x, &p.phase_x) ||
      !axis_taps(fy, shader.image.height(), ys, p.rows, p.row_weights)) {
    return std::nullopt;
  }
  p.phase_weights_x.assign(fx.weights.begin(), fx.weights.end());
  return out;
}

void ScaledPicture::fill(Pixel* out, std::size_t stride) const { HWY_DYNAMIC_DISPATCH(ScaledRows)(p_, out, stride); }

}  // namespace tessaly::canvas::detail
#endif  // HWY_ONCE
