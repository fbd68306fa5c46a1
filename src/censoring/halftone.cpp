#include "censoring/halftone.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/blend.hpp"
#include "canvas/blur.hpp"
#include "canvas/scratch.hpp"
#include "censoring/float_cast.hpp"
#include "censoring/halftone_rows.hpp"

namespace tessaly::censoring {

using namespace canvas;

namespace {

constexpr float kPi = 3.1415927f;

// The frame's pixels as the region sees them: region (0, 0) is frame (x, y); outside the frame all zero.
struct RegionPixels {
  const Pixel* pixels = nullptr;
  std::int64_t frame_width = 0;
  std::int64_t frame_height = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;

  Pixel at(std::int64_t i, std::int64_t j) const {
    const std::int64_t fx = i + x, fy = j + y;
    if (fx < 0 || fy < 0 || fx >= frame_width || fy >= frame_height) return 0;
    return pixels[static_cast<std::size_t>(fy * frame_width + fx)];
  }
};

struct Rgb {
  float r = 0, g = 0, b = 0;
};

// The dot's colour: the mean over a cell of side R around it (accurate) or the one pixel under it. The
// region is `width × height`; (a, b) lies in it.
Rgb sample_dot(const RegionPixels& src, std::int64_t width, std::int64_t height, float a, float b, float radius,
               bool accurate) {
  if (!accurate) {
    const Pixel p = src.at(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b));
    return {static_cast<float>(pixel_r(p)), static_cast<float>(pixel_g(p)), static_cast<float>(pixel_b(p))};
  }
  const auto clip_x = [&](float v) { return std::clamp<std::int64_t>(saturate_cast<std::int64_t>(v), 0, width); };
  const auto clip_y = [&](float v) { return std::clamp<std::int64_t>(saturate_cast<std::int64_t>(v), 0, height); };
  const std::int64_t i0 = clip_x(std::floor(a - radius / 2)), i1 = clip_x(std::ceil(a + radius / 2));
  const std::int64_t j0 = clip_y(std::floor(b - radius / 2)), j1 = clip_y(std::ceil(b + radius / 2));
  const std::int64_t n = (i1 - i0) * (j1 - j0);
  if (n <= 0) return {};
  // What lies outside the frame counts as black; whole-number sums are the same in any order.
  const std::int64_t fi0 = std::max(i0 + src.x, std::int64_t{0}) - src.x;
  const std::int64_t fi1 = std::min(i1 + src.x, src.frame_width) - src.x;
  const std::int64_t fj0 = std::max(j0 + src.y, std::int64_t{0}) - src.y;
  const std::int64_t fj1 = std::min(j1 + src.y, src.frame_height) - src.y;
  std::uint64_t r = 0, g = 0, bl = 0;
  if (static_cast<double>(n) * 255 < 0x1.0p32) {
    // Red and blue side by side in one 64-bit sum, 32 bits each: no field can carry into the next.
    std::uint64_t red_blue = 0;
    std::uint32_t green = 0;
    for (std::int64_t j = fj0; j < fj1; ++j) {
      const Pixel* row = src.pixels + static_cast<std::size_t>((j + src.y) * src.frame_width + src.x);
      for (std::int64_t i = fi0; i < fi1; ++i) {
        const Pixel p = row[i];
        red_blue += (p & 0xFFu) | (static_cast<std::uint64_t>(p & 0xFF0000u) << 16);
        green += (p >> 8) & 0xFFu;
      }
    }
    r = red_blue >> 32;
    bl = red_blue & 0xFFFFFFFFu;
    g = green;
  } else {
    for (std::int64_t j = fj0; j < fj1; ++j) {
      const Pixel* row = src.pixels + static_cast<std::size_t>((j + src.y) * src.frame_width + src.x);
      for (std::int64_t i = fi0; i < fi1; ++i) {
        const Pixel p = row[i];
        r += pixel_r(p);
        g += pixel_g(p);
        bl += pixel_b(p);
      }
    }
  }
  const double k = 1.0 / static_cast<double>(n);
  return {static_cast<float>(static_cast<double>(r) * k), static_cast<float>(static_cast<double>(g) * k),
          static_cast<float>(static_cast<double>(bl) * k)};
}

// A rectangle of region pixels [left, right) × [top, bottom).
struct PixelBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool meets(const PixelBox& o) const { return left < o.right && o.left < right && top < o.bottom && o.top < bottom; }
};

// One dot: its centre in region pixels, its radius, and the region pixels its coverage can touch.
struct Dot {
  float cx = 0, cy = 0, r = 0;
  PixelBox box;
};

Dot make_dot(std::int64_t width, std::int64_t height, float a, float b, float r) {
  Dot d{a - 0.5f, b - 0.5f, r, {}};
  d.box.left = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(d.cx - r - 1)));
  d.box.right = std::min<std::int64_t>(width, saturate_cast<std::int64_t>(std::ceil(d.cx + r + 1)));
  d.box.top = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(d.cy - r - 1)));
  d.box.bottom = std::min<std::int64_t>(height, saturate_cast<std::int64_t>(std::ceil(d.cy + r + 1)));
  return d;
}

// Row j across the dot, and the pixels within [x0, x1) it can touch, [i0, i1); false where it touches
// none. `chord`: [i0, i1) cut to the row's chord (a square root and two roundings a row, which pay where
// each pixel is worked out alone); else the dot's box.
[[gnu::always_inline]] inline bool dot_row(const Dot& dot, std::int64_t j, std::int64_t x0, std::int64_t x1, bool chord,
                                           DotRow& row, std::int64_t& i0, std::int64_t& i1) {
  const float dy = static_cast<float>(j) - dot.cy;
  row = {.cx = dot.cx,
         .r = dot.r,
         .dy2 = static_cast<double>(dy) * dy,
         .beyond = 0,
         .reach = 1 + dot.r,
         .small = dot.r < 0.5f ? 2 * dot.r : 1.0f};
  // A squared distance past this rounds to a distance past the reach: those pixels need no square root.
  row.beyond = static_cast<double>(row.reach) * row.reach * (1 + 1e-5);
  if (row.dy2 > row.beyond) return false;
  i0 = std::max(x0, dot.box.left);
  i1 = std::min(x1, dot.box.right);
  if (chord && dot.r > 1) {
    // Beyond half the chord, and one pixel more, no pixel is near enough. A small dot's box is about its
    // chord already.
    const double half = std::sqrt(std::max(static_cast<double>(row.reach) * row.reach - row.dy2, 0.0)) + 1;
    i0 = std::max(i0, saturate_cast<std::int64_t>(std::floor(dot.cx - half)));
    i1 = std::min(i1, saturate_cast<std::int64_t>(std::ceil(dot.cx + half)) + 1);
  }
  return i0 < i1;
}

// Calls `cover(i, coverage)` for each pixel of row j within [x0, x1) that the dot touches.
template <class Cover>
void dot_row_coverage(const Dot& dot, std::int64_t j, std::int64_t x0, std::int64_t x1, Cover&& cover) {
  DotRow row;
  std::int64_t i0 = 0, i1 = 0;
  if (!dot_row(dot, j, x0, x1, true, row, i0, i1)) return;
  for (std::int64_t i = i0; i < i1; ++i) {
    float cov = 0;
    if (dot_row_cover(row, i, cov)) cover(i, cov);
  }
}

// Calls `dot(a, b)` with the buffer position of every lattice dot at `degrees` that falls in the region.
template <class DotAt>
void for_each_dot(const HalftoneGeometry& geo, const Rect& bounds, float degrees, DotAt&& dot) {
  const float theta = degrees * kPi / 180.0f;
  const float c = std::cos(theta), s = std::sin(theta);
  const float hw = bounds.width() / 2, hh = bounds.height() / 2;
  float xmin = INFINITY, ymin = INFINITY, ymax = -INFINITY;
  for (const Point p : {Point{bounds.left, bounds.top}, Point{bounds.right, bounds.top},
                        Point{bounds.right, bounds.bottom}, Point{bounds.left, bounds.bottom}}) {
    const float ux = p.x - hw, uy = p.y - hh;
    xmin = std::min(xmin, c * ux - s * uy);
    const float yr = s * ux + c * uy;
    ymin = std::min(ymin, yr);
    ymax = std::max(ymax, yr);
  }
  const auto ox = static_cast<float>(geo.region.x), oy = static_cast<float>(geo.region.y);
  const auto right = static_cast<float>(geo.region.x + geo.region.width);
  const auto bottom = static_cast<float>(geo.region.y + geo.region.height);
  // Rows and columns are bounded by the region: a lattice of spacing s over it, turned by at most 75°,
  // has fewer than this many.
  const float limit = 8 * (static_cast<float>(geo.region.width + geo.region.height) / geo.spacing + 4);
  // Where along a row the dots enter and leave the region (every angle drawn turns by 2° to 75°, so x
  // grows along the row and y falls), give or take the rounding: a row looks two steps beyond each.
  const bool turned = s > 0 && c > 0;
  const double sc = static_cast<double>(s) * geo.spacing, cc = static_cast<double>(c) * geo.spacing;
  for (float j = 0; j < limit; ++j) {
    const float yr = ymin + j * geo.spacing;
    if (!(yr < ymax)) break;
    float k0 = 0, k1 = limit;
    if (turned) {
      const double across = static_cast<double>(c) * yr + hh - static_cast<double>(s) * xmin;
      const double first = std::max((ox - static_cast<double>(s) * yr - hw - static_cast<double>(c) * xmin) / cc,
                                    (across - bottom) / sc);
      const double last = (across - oy) / sc;
      if (first > last + 4) continue;
      k0 = static_cast<float>(std::clamp(std::floor(first) - 2, 0.0, static_cast<double>(limit)));
      k1 = static_cast<float>(std::clamp(std::ceil(last) + 3, 0.0, static_cast<double>(limit)));
    }
    for (float k = k0; k < k1; ++k) {
      const float xr = xmin + k * geo.spacing;
      const float x = c * xr + s * yr + hw;
      if (!(x < right)) break;
      const float y = -s * xr + c * yr + hh;
      // A dot on the bottom edge (y = oy + h) has no buffer row: skipped.
      if (ox <= x && oy <= y && y < bottom) dot(x - ox, y - oy);
    }
  }
}

// Truncated and saturated, not-a-number 0: saturate_cast<std::uint8_t> without the trip through double.
std::uint8_t to_byte(float v) {
  if (v >= 255) return 255;
  return v > 0 ? static_cast<std::uint8_t>(v) : 0;
}

// The region pixels the draw can show, as rectangles: around each contour of the outline by what
// anti-aliasing and the feather's blur reach, and where the outline passes the region's edge, the edge
// pixels the clamped picture repeats. All of it without an outline, or where the draw is not a plain fill
// under a whole-pixel translation.
class ShownPixels {
 public:
  ShownPixels(const Canvas& canvas, const Paint& paint, const Path* outline, const HalftoneRegion& region)
      : width_(region.width), height_(region.height) {
    const PixelBox all{0, 0, width_, height_};
    const Matrix m = canvas.total_matrix();
    const bool whole_pixels = m.is_translate() && m.tx == std::floor(m.tx) && m.ty == std::floor(m.ty);
    if (!outline || outline->is_inverse_fill() || !whole_pixels || paint.style != PaintStyle::Fill) {
      boxes_.push_back(all);
      return;
    }
    float margin = 2;  // anti-aliasing, and one more
    if (paint.mask_filter) {
      const float cap =
          std::max(std::hypot(static_cast<float>(canvas.width()), static_cast<float>(canvas.height())), 1.0f);
      const float sigma = paint.mask_filter->sigma;
      margin += static_cast<float>(blur_reach(sigma < cap ? sigma : cap)) + 1;
    }
    const auto add = [&](const Rect& r) {
      const auto x = static_cast<double>(region.x), y = static_cast<double>(region.y);
      const auto left = saturate_cast<std::int64_t>(std::floor(static_cast<double>(r.left) - margin) - x);
      const auto top = saturate_cast<std::int64_t>(std::floor(static_cast<double>(r.top) - margin) - y);
      const auto right = saturate_cast<std::int64_t>(std::ceil(static_cast<double>(r.right) + margin) - x);
      const auto bottom = saturate_cast<std::int64_t>(std::ceil(static_cast<double>(r.bottom) + margin) - y);
      if (!r.is_finite() || left >= right || top >= bottom) {
        boxes_.assign(1, all);
        return false;
      }
      // Beyond the region the picture repeats its edge pixels.
      const std::int64_t l = std::clamp<std::int64_t>(left, 0, width_ - 1);
      const std::int64_t t = std::clamp<std::int64_t>(top, 0, height_ - 1);
      boxes_.push_back(
          {l, t, std::clamp<std::int64_t>(right, l + 1, width_), std::clamp<std::int64_t>(bottom, t + 1, height_)});
      return true;
    };
    if (outline->contour_count() > kMostBoxes) {
      add(outline->bounds());
      return;
    }
    using V = Path::Verb;
    const std::vector<Point>& points = outline->points();
    std::size_t next = 0;
    std::optional<Rect> contour;
    for (const V verb : outline->verbs()) {
      if (verb == V::Move && contour) {
        if (!add(*contour)) return;
        contour.reset();
      }
      const std::size_t n = verb == V::Close ? 0 : verb == V::Quad ? 2 : verb == V::Cubic ? 3 : 1;
      for (std::size_t k = 0; k < n && next < points.size(); ++k, ++next) {
        const Point p = points[next];
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
          boxes_.assign(1, all);
          return;
        }
        contour = contour ? Rect{std::fmin(contour->left, p.x), std::fmin(contour->top, p.y),
                                 std::fmax(contour->right, p.x), std::fmax(contour->bottom, p.y)}
                          : Rect{p.x, p.y, p.x, p.y};
      }
    }
    if (contour) add(*contour);
  }

  // Whether any shown pixel lies in `box`.
  bool meets(const PixelBox& box) const {
    return std::any_of(boxes_.begin(), boxes_.end(), [&](const PixelBox& b) { return b.meets(box); });
  }

  // The shown pixels of row j as sorted, separate [x0, x1) spans.
  void row(std::int64_t j, std::vector<std::pair<std::int64_t, std::int64_t>>& spans) const {
    spans.clear();
    for (const PixelBox& b : boxes_) {
      if (b.top <= j && j < b.bottom) spans.emplace_back(b.left, b.right);
    }
    std::sort(spans.begin(), spans.end());
    std::size_t kept = 0;
    for (const auto& s : spans) {
      if (kept > 0 && s.first <= spans[kept - 1].second) {
        spans[kept - 1].second = std::max(spans[kept - 1].second, s.second);
      } else {
        spans[kept++] = s;
      }
    }
    spans.resize(kept);
  }

 private:
  // More contours than this are taken together as their bounds.
  static constexpr std::size_t kMostBoxes = 256;
  std::int64_t width_;
  std::int64_t height_;
  std::vector<PixelBox> boxes_;
};

using Span = std::pair<std::int64_t, std::int64_t>;

// The shown spans of a band's rows, worked out once per band.
class BandSpans {
 public:
  BandSpans(const ShownPixels& shown, std::int64_t y0, std::int64_t y1) : y0_(y0) {
    std::vector<std::size_t>& starts = starts_.vector();
    std::vector<Span>& spans = spans_.vector();
    ScratchBuffer<Span> row;
    for (std::int64_t j = y0; j < y1; ++j) {
      starts.push_back(spans.size());
      shown.row(j, row.vector());
      spans.insert(spans.end(), row.vector().begin(), row.vector().end());
    }
    starts.push_back(spans.size());
  }
  std::span<const Span> row(std::int64_t j) const {
    const auto k = static_cast<std::size_t>(j - y0_);
    return {spans_.data() + starts_[k], spans_.data() + starts_[k + 1]};
  }

 private:
  std::int64_t y0_;
  ScratchBuffer<std::size_t> starts_;
  ScratchBuffer<Span> spans_;
};

// The dots of one lattice that can touch a shown pixel, in lattice order, each sized by `radius_of` its
// sampled colour; sampled on the thread pool. They are the first of `dots`, a buffer lent here for the
// caller to hand back.
template <class RadiusOf>
std::span<const Dot> lattice_dots(const RegionPixels& src, const HalftoneGeometry& geo, const Rect& bounds,
                                  float degrees, const ShownPixels& shown, bool accurate, RadiusOf&& radius_of,
                                  std::vector<Dot>& dots) {
  // The lattice's points are few operations each: counted first, so that every buffer is lent at its size
  // (a buffer that grew would come as new pages). Whether a dot can be shown, and its sample, are worked
  // out on the pool, then the shown ones kept in order.
  std::size_t count = 0;
  for_each_dot(geo, bounds, degrees, [&](float, float) { ++count; });
  ScratchBuffer<std::pair<float, float>> at(count, ScratchBuffer<std::pair<float, float>>::ForOverwrite{});
  std::size_t placed = 0;
  for_each_dot(geo, bounds, degrees, [&](float a, float b) {
    if (placed < count) at[placed++] = {a, b};
  });
  dots = Scratch<Dot>::take_for_overwrite(placed);
  ScratchBuffer<std::uint8_t> shown_dots(placed, ScratchBuffer<std::uint8_t>::ForOverwrite{});
  const std::int64_t w = geo.region.width, h = geo.region.height;
  // A dot reads one pixel, or in accurate mode the square of side R about it.
  const std::int64_t read =
      accurate ? saturate_cast<std::int64_t>(geo.radius + 2) * saturate_cast<std::int64_t>(geo.radius + 2) : 1;
  run_in_bands(0, static_cast<std::int32_t>(placed),
               {.per_row = kShadePixel + read * kScanPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t first, std::int32_t last) {
                 for (auto k = static_cast<std::size_t>(first); k < static_cast<std::size_t>(last); ++k) {
                   const auto [a, b] = at[k];
                   // The largest dot a colour can give has radius R / 2.
                   shown_dots[k] = shown.meets(make_dot(w, h, a, b, geo.radius * 0.5f).box);
                   if (shown_dots[k]) {
                     dots[k] = make_dot(w, h, a, b, radius_of(sample_dot(src, w, h, a, b, geo.radius, accurate)));
                   }
                 }
               });
  // The shown ones moved to the front in order: each goes to a place at or before its own.
  std::size_t kept = 0;
  for (std::size_t k = 0; k < placed; ++k) {
    if (shown_dots[k]) dots[kept++] = dots[k];
  }
  return {dots.data(), kept};
}

// Rows of the region's picture; pixels that are not shown are left transparent.
struct RegionOut {
  Pixel* pixels = nullptr;
  std::int64_t width = 0;
  Pixel* row(std::int64_t j) const { return pixels + static_cast<std::size_t>(j * width); }
};

// Clears the pixels of row j that lie between and around `spans`.
void clear_unshown(const RegionOut& out, std::int64_t j, std::span<const Span> spans) {
  Pixel* row = out.row(j);
  std::int64_t x = 0;
  for (const auto& [x0, x1] : spans) {
    std::fill(row + x, row + x0, Pixel{0});
    x = x1;
  }
  std::fill(row + x, row + out.width, Pixel{0});
}

using Layers = std::span<const std::span<const Dot>>;

// The dots each band of `bands` meets: band k's are refs[starts[k], starts[k + 1]), layer after layer and
// each layer in lattice order, the order they go on in. Both tables are lent buffers.
class BandDots {
 public:
  struct Ref {
    std::uint32_t layer;
    std::uint32_t index;
  };

  BandDots(const Bands& bands, std::int64_t width, Layers layers)
      : starts_(static_cast<std::size_t>(bands.count()) + 1) {
    const auto count = static_cast<std::size_t>(bands.count());
    // The bands [first, last) whose rows the dot's box meets (PixelBox::meets with the band's rows).
    const auto reached = [&](const Dot& d) -> std::pair<std::size_t, std::size_t> {
      const PixelBox& b = d.box;
      if (!(b.left < width && 0 < b.right && b.top < b.bottom && b.top < bands.bottom && bands.top < b.bottom))
        return {0, 0};
      const auto first = static_cast<std::int32_t>(std::max<std::int64_t>(b.top, bands.top));
      const auto last = static_cast<std::int32_t>(std::min<std::int64_t>(b.bottom, bands.bottom) - 1);
      return {static_cast<std::size_t>(bands.band_of(first)), static_cast<std::size_t>(bands.band_of(last)) + 1};
    };
    for (const std::span<const Dot> layer : layers) {
      for (const Dot& d : layer) {
        const auto [first, last] = reached(d);
        for (std::size_t k = first; k < last; ++k) ++starts_[k + 1];
      }
    }
    for (std::size_t k = 0; k < count; ++k) starts_[k + 1] += starts_[k];
    refs_ = Scratch<Ref>::take_for_overwrite(starts_[count]);
    ScratchBuffer<std::size_t> next_lent(count, ScratchBuffer<std::size_t>::ForOverwrite{});
    std::size_t* const next = next_lent.data();
    std::copy(starts_.data(), starts_.data() + count, next);
    for (std::size_t n = 0; n < layers.size(); ++n) {
      for (std::size_t i = 0; i < layers[n].size(); ++i) {
        const auto [first, last] = reached(layers[n][i]);
        for (std::size_t k = first; k < last; ++k)
          refs_[next[k]++] = {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(i)};
      }
    }
  }
  ~BandDots() { Scratch<Ref>::give(std::move(refs_)); }
  BandDots(const BandDots&) = delete;
  BandDots& operator=(const BandDots&) = delete;

  std::span<const Ref> of(std::int32_t k) const {
    const auto b = static_cast<std::size_t>(k);
    return {refs_.data() + starts_[b], refs_.data() + starts_[b + 1]};
  }

 private:
  ScratchBuffer<std::size_t> starts_;
  std::vector<Ref> refs_;
};

// The skeleton both colour modes share. The region's rows go in bands on the pool; in each, every shown
// pixel gets a cell of `Colors::Cell` set to `colors.blank`, each layer of dots goes on in turn (each dot
// in lattice order, a row of it at a time) through `colors.lay_row(dot, layer, j, x0, x1, cells)`, and
// `colors.row` makes the pixels of a row's shown span from their cells.
// A band looks only at the dots over it, sorted out to the bands beforehand.
template <class Colors>
void paint_dot_layers(const RegionOut& out, const HalftoneGeometry& geo, const ShownPixels& shown, Layers layers,
                      const Colors& colors) {
  using Cell = typename Colors::Cell;
  const std::int64_t w = geo.region.width;
  const Bands bands = cut_bands(0, static_cast<std::int32_t>(geo.region.height),
                                {.per_row = w * kShadePixel, .per_band = 0, .rows_together = 1});
  const BandDots band_dots(bands, w, layers);
  run_bands(bands, [&](std::int32_t k, std::int32_t top, std::int32_t bottom) {
    const std::int64_t y0 = top, y1 = bottom;
    const BandSpans band_spans(shown, y0, y1);
    // Every cell read is set to blank first.
    ScratchBuffer<Cell> cells(static_cast<std::size_t>((y1 - y0) * w), typename ScratchBuffer<Cell>::ForOverwrite{});
    Cell* const cell_data = cells.data();
    const auto at = [=](std::int64_t i, std::int64_t j) -> Cell& {
      return cell_data[static_cast<std::size_t>((j - y0) * w + i)];
    };
    for (std::int64_t j = y0; j < y1; ++j) {
      for (const auto& [x0, x1] : band_spans.row(j)) std::fill(&at(x0, j), &at(x0, j) + (x1 - x0), colors.blank);
    }
    for (const BandDots::Ref ref : band_dots.of(k)) {
      const Dot& dot = layers[ref.layer][ref.index];
      for (std::int64_t j = std::max(y0, dot.box.top); j < std::min(y1, dot.box.bottom); ++j) {
        for (const auto& [x0, x1] : band_spans.row(j)) {
          colors.lay_row(dot, ref.layer, j, x0, x1, &at(0, j));
        }
      }
    }
    for (std::int64_t j = y0; j < y1; ++j) {
      clear_unshown(out, j, band_spans.row(j));
      Pixel* row = out.row(j);
      for (const auto& [x0, x1] : band_spans.row(j)) {
        colors.row(j, x0, x1, &at(x0, j), row + x0);
      }
    }
  });
}

// One ink over the background: a pixel's cell is how much ink covers it (the most any dot gives).
class FixedColors {
  // A dot's rows shorter than this are laid a pixel at a time: the row form's call costs more than the
  // vectors it would fill save.
  static constexpr std::int64_t kLeastVectorRow = 8;

 public:
  using Cell = float;
  static constexpr Cell blank = 0.0f;

  FixedColors(const RegionPixels& src, float bg_a, float ink_a, const std::array<float, 3>& bg,
              const std::array<float, 3>& ink)
      : src_(src), ink_a_(ink_a), ink_(ink) {
    // The background over each byte of each channel, and the pixel no ink covers, worked out once.
    for (std::size_t ch = 0; ch < 3; ++ch) {
      for (std::size_t b = 0; b < 256; ++b) {
        const float v = std::clamp(canvas::formula::mix(static_cast<float>(b), bg[ch], bg_a), 0.0f, 255.0f);
        under_[ch][b] = v;
        bare_[ch][b] = inked(v, ch, ink_a * blank);
      }
    }
  }

  static void lay(Cell& cell, float cov) { cell = std::max(cell, cov); }
  // Row j of the dot over the cells of pixels [x0, x1) of it (`cells` at pixel 0). A cell is the most any
  // dot covers it, which the row form raises it to vectors of pixels at a time.
  static void lay_row(const Dot& dot, std::size_t, std::int64_t j, std::int64_t x0, std::int64_t x1, Cell* cells) {
    DotRow row;
    std::int64_t i0 = 0, i1 = 0;
    if (!dot_row(dot, j, x0, x1, false, row, i0, i1)) return;
    if (i1 - i0 >= kLeastVectorRow) {
      raise_to_dot_row(row, static_cast<std::int32_t>(i0), static_cast<std::int32_t>(i1), cells);
      return;
    }
    for (std::int64_t i = i0; i < i1; ++i) {
      float cov = 0;
      if (dot_row_cover(row, i, cov)) lay(cells[i], cov);
    }
  }

  // Pixels [x0, x1) of row j from their cells, `cells` and `out` starting at x0.
  void row(std::int64_t j, std::int64_t x0, std::int64_t x1, const Cell* cells, Pixel* out) const {
    const std::int64_t fy = j + src_.y;
    // The columns over the frame's pixels; around them the region reads nothing.
    std::int64_t in0 = x1, in1 = x1;
    const Pixel* frame_row = nullptr;
    if (fy >= 0 && fy < src_.frame_height) {
      in0 = std::clamp(-src_.x, x0, x1);
      in1 = std::clamp(src_.frame_width - src_.x, in0, x1);
      frame_row = src_.pixels + static_cast<std::size_t>(fy * src_.frame_width);
    }
    for (std::int64_t i = x0; i < x1; ++i) {
      const Pixel p = i >= in0 && i < in1 ? frame_row[i + src_.x] : 0;
      out[i - x0] = pixel(p, cells[i - x0]);
    }
  }

 private:
  std::uint8_t inked(float under, std::size_t ch, float k) const {
    return to_byte(std::clamp(canvas::formula::mix(under, ink_[ch], k), 0.0f, 255.0f));
  }
  Pixel pixel(Pixel p, Cell cover) const {
    const std::size_t in[3] = {pixel_r(p), pixel_g(p), pixel_b(p)};
    if (cover == blank) return make_pixel(pixel_a(p), bare_[0][in[0]], bare_[1][in[1]], bare_[2][in[2]]);
    const float k = ink_a_ * cover;
    return make_pixel(pixel_a(p), inked(under_[0][in[0]], 0, k), inked(under_[1][in[1]], 1, k),
                      inked(under_[2][in[2]], 2, k));
  }

  const RegionPixels& src_;
  float ink_a_;
  std::array<float, 3> ink_;
  std::array<std::array<float, 256>, 3> under_{};
  std::array<std::array<std::uint8_t, 256>, 3> bare_{};
};

void fixed_colors(const RegionPixels& src, const RegionOut& out, const HalftoneGeometry& geo, const Rect& bounds,
                  const ShownPixels& shown, const config::PixelCensorEffectConfig& config) {
  const bool accurate = config.sampling_mode == config::PixelSamplingMode::Accurate;
  std::vector<Dot> lent;
  const ScratchGuard<Dot> give_back(lent);
  const std::span<const Dot> dots[1] = {lattice_dots(
      src, geo, bounds, 45, shown, accurate,
      [&](const Rgb& c) {
        const float darkness = (c.r + c.g + c.b) / 3;
        return geo.radius * ((255 - darkness) / 255) * 0.5f;
      },
      lent)};
  const config::Color bg = config.bg_color, ink = config.color;
  const auto f = [](std::uint8_t v) { return static_cast<float>(v); };
  const FixedColors colors(src, static_cast<float>(bg.alpha()) / 256, static_cast<float>(ink.alpha()) / 256,
                           {f(bg.red()), f(bg.green()), f(bg.blue())}, {f(ink.red()), f(ink.green()), f(ink.blue())});
  paint_dot_layers(out, geo, shown, dots, colors);
}

// Four inks on white paper: a pixel's cell is its red, green and blue, each ink's dots darkening it.
struct Ink {
  float color[3];
  int channel;  // the read channel the ink answers; -1 for black
  float degrees;
};
constexpr Ink kInks[] = {{{255, 255, 0}, 2, 2}, {{255, 0, 255}, 1, 75}, {{0, 255, 255}, 0, 15}, {{0, 0, 0}, -1, 45}};

struct DerivedColors {
  using Cell = std::array<std::uint8_t, 3>;
  static constexpr Cell blank = {255, 255, 255};

  static void lay_row(const Dot& dot, std::size_t ink, std::int64_t j, std::int64_t x0, std::int64_t x1, Cell* cells) {
    dot_row_coverage(dot, j, x0, x1, [&](std::int64_t i, float cov) { lay(cells[i], ink, cov); });
  }
  static void lay(Cell& p, std::size_t ink, float cov) {
    for (int ch = 0; ch < 3; ++ch) {
      const auto c = static_cast<std::size_t>(ch);
      const std::uint8_t next = to_byte(canvas::formula::mix(static_cast<float>(p[c]), kInks[ink].color[ch], cov));
      p[c] = std::min(p[c], next);
    }
  }
  static void row(std::int64_t, std::int64_t x0, std::int64_t x1, const Cell* cells, Pixel* out) {
    for (std::int64_t i = x0; i < x1; ++i) {
      const Cell& p = cells[i - x0];
      out[i - x0] = make_pixel(255, p[0], p[1], p[2]);
    }
  }
};

void derived_colors(const RegionPixels& src, const RegionOut& out, const HalftoneGeometry& geo, const Rect& bounds,
                    const ShownPixels& shown, const config::PixelCensorEffectConfig& config) {
  const bool accurate = config.sampling_mode == config::PixelSamplingMode::Accurate;
  std::vector<Dot> lent[4];
  const ScratchGuard<Dot> give_back[4] = {ScratchGuard<Dot>(lent[0]), ScratchGuard<Dot>(lent[1]),
                                          ScratchGuard<Dot>(lent[2]), ScratchGuard<Dot>(lent[3])};
  std::span<const Dot> dots[4];
  for (std::size_t n = 0; n < 4; ++n) {
    const Ink& ink = kInks[n];
    dots[n] = lattice_dots(
        src, geo, bounds, ink.degrees, shown, accurate,
        [&](const Rgb& c) {
          const float black = 255 - std::max({c.r, c.g, c.b});
          const float channel = ink.channel == 0 ? c.r : ink.channel == 1 ? c.g : c.b;
          const float amount = ink.channel < 0 ? black : (255 - channel) - black;
          return geo.radius * (amount / 255) * 0.5f;
        },
        lent[n]);
  }
  paint_dot_layers(out, geo, shown, dots, DerivedColors{});
}

}  // namespace

HalftoneGeometry halftone_geometry(const config::PixelCensorEffectConfig& config, const Rect& bounds,
                                   std::int32_t frame_width, std::int32_t frame_height, float scale) {
  HalftoneGeometry geo;
  // A cell past the frame's longer side draws the same single dot; capping it bounds the region at a few
  // frames whatever the configured size.
  const auto longer = static_cast<float>(std::max({frame_width, frame_height, 1}));
  geo.cell = min_num(max_num(1.0f, rnd(config.size * scale)), longer);
  geo.radius = std::sqrt(geo.cell * geo.cell / kPi);
  // Dots closer than a quarter of their radius overlap many times over with nothing more to see, and
  // each costs its whole disc: the lattice is no denser than that, nor than a dot every other pixel (a dot
  // on every pixel draws a picture of the pixels, four discs a pixel, at many times a frame's refresh).
  geo.spacing =
      rnd(max_num(max_num(geo.radius / config.density, geo.radius / kMaxHalftoneDensity), kLeastHalftoneSpacing));
  const float r = geo.radius;
  geo.region.x = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(bounds.left - r)));
  geo.region.y = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(std::floor(bounds.top - r)));
  const float w = std::ceil(min_num(static_cast<float>(frame_width) + r, bounds.right + r) - bounds.left + r);
  const float h = std::ceil(min_num(static_cast<float>(frame_height) + r, bounds.bottom + r) - bounds.top + r);
  geo.region.width = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(w));
  geo.region.height = std::max<std::int64_t>(0, saturate_cast<std::int64_t>(h));
  return geo;
}

Result<void, GeneralError> paint_halftone(const config::PixelCensorEffectConfig& config, Canvas& canvas,
                                          const Image& image, Paint& paint, const Path* outline, const Rect& bounds,
                                          float scale) {
  if (image.is_empty()) return std::unexpected(GeneralError("Failed to read pixels from image"));
  const HalftoneGeometry geo = halftone_geometry(config, bounds, image.width(), image.height(), scale);
  const HalftoneRegion& region = geo.region;
  // Bounds clamped to the frame keep the region within a few frames; anything larger is not a region.
  const std::int64_t frame_area = static_cast<std::int64_t>(image.width()) * image.height();
  if (region.width <= 0 || region.height <= 0 || region.width > INT32_MAX || region.height > INT32_MAX ||
      region.width * region.height > 16 * frame_area + (1 << 20)) {
    return std::unexpected(GeneralError("Failed to read pixels from image"));
  }
  const RegionPixels src{image.pixels().data(), image.width(), image.height(), region.x, region.y};
  const ShownPixels shown(canvas, paint, outline, region);
  // Every pixel is written, shown or cleared; the buffer goes back to the pool with the picture's last handle.
  std::vector<Pixel> pixels =
      Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(region.width * region.height));
  const RegionOut out{pixels.data(), region.width};
  if (config.color_mode == config::PixelColorMode::Simple) {
    fixed_colors(src, out, geo, bounds, shown, config);
  } else {
    derived_colors(src, out, geo, bounds, shown, config);
  }
  const auto w = static_cast<std::int32_t>(region.width), h = static_cast<std::int32_t>(region.height);
  const Image result = Image::from_pixels(w, h, std::move(pixels), Scratch<Pixel>::give);
  if (result.is_empty()) return std::unexpected(GeneralError("Failed to create image from modified pixels"));
  const auto ox = static_cast<float>(region.x), oy = static_cast<float>(region.y);
  if (outline) {
    auto shader =
        Shader::image(result, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest, Matrix::translate(ox, oy));
    if (!shader) return std::unexpected(GeneralError("Failed to create out image shader"));
    paint.shader = *shader;
    canvas.draw_path(*outline, paint);
  } else {
    canvas.draw_image_rect(result, Rect::from_wh(static_cast<float>(w), static_cast<float>(h)),
                           Rect::from_xywh(ox, oy, static_cast<float>(w), static_cast<float>(h)), FilterMode::Nearest,
                           &paint);
  }
  return {};
}

}  // namespace tessaly::censoring
