// A draw kept as its own pixels and blended on again while nothing it depends on changes.

#include "canvas/canvas.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/cairo_agreement.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/draw_target.hpp"

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

void Canvas::draw_kept(KeptDraw& kept, const void* source, const Rect& reach,
                       const std::function<void(Canvas&)>& draw) {
  const Matrix ctm = total_matrix();
  const Rect device = ctm.map_rect(reach.sorted());
  const std::optional<IRect> rounded = device.is_finite() ? IRect::round_out(device) : std::nullopt;
  // Blending the kept pixels on must round as Cairo's own draw would.
  if (!fast_path_open(FastPathTarget::OwnContexts) || !rounded || !cairo_over_agrees()) {
    kept = KeptDraw{};
    draw(*this);
    return;
  }
  before_change();
  cairo_t* cr = context_->cr.get();
  Target target = current_target(cr);
  std::optional<IRect> box = rounded->intersect(target.bounds);
  if (box && clip_rect_) box = box->intersect(*clip_rect_);
  if (!box || box->is_empty()) {
    kept = KeptDraw{};
    draw(*this);
    return;
  }
  const auto w = static_cast<std::size_t>(box->width());
  // The box's rows, each by itself, on the pool.
  const auto rows_in_bands = [&](const auto& row) {
    run_in_bands(box->top, box->bottom, {.per_row = box->width() * kBlendPixel, .per_band = 0, .rows_together = 1},
                 [&](std::int32_t top, std::int32_t bottom) {
                   for (std::int32_t y = top; y < bottom; ++y) row(y);
                 });
  };
  const bool same = kept.made && kept.source == source && kept.reach == reach && kept.matrix == ctm &&
                    kept.clip == clip_rect_ && kept.bounds == target.bounds && kept.box == *box;
  std::vector<Pixel> under;
  if (!same) {
    // The draw onto transparent pixels gives its own pixels; what was there goes back under them.
    kept = KeptDraw{source, reach, ctm, clip_rect_, target.bounds, *box, {}, false};
    under.resize(w * static_cast<std::size_t>(box->height()));
    rows_in_bands([&](std::int32_t y) {
      Pixel* row = target.at(box->left, y);
      std::copy_n(row, w, under.data() + static_cast<std::size_t>(y - box->top) * w);
      std::fill_n(row, w, Pixel{0});
    });
    cairo_surface_mark_dirty_rectangle(target.surface, box->left + target.ox, box->top + target.oy, box->width(),
                                       box->height());
    draw(*this);
    target = current_target(cr);
    kept.pixels.resize(under.size());
    rows_in_bands([&](std::int32_t y) {
      Pixel* row = target.at(box->left, y);
      const std::size_t at = static_cast<std::size_t>(y - box->top) * w;
      std::copy_n(row, w, kept.pixels.data() + at);
      std::copy_n(under.data() + at, w, row);
    });
    kept.made = true;
  }
  rows_in_bands([&](std::int32_t y) {
    const Pixel* own = kept.pixels.data() + static_cast<std::size_t>(y - box->top) * w;
    cairo_over_row(own, target.at(box->left, y), w);
  });
  cairo_surface_mark_dirty_rectangle(target.surface, box->left + target.ox, box->top + target.oy, box->width(),
                                     box->height());
}

}  // namespace tessaly::canvas
