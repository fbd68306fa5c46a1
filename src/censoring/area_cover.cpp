#include "censoring/area_cover.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "canvas/blur.hpp"

namespace tessaly::censoring {
namespace {

using canvas::IRect;
using canvas::Rect;

// The grid's cell side: fine enough to leave little of a hidden area drawn, coarse enough to cost nothing.
constexpr std::int32_t kCell = 16;
// A mask blur this wide works on a smaller copy of the coverage, whose cells (up to eight pixels a side)
// and the smoothing back up reach a few cells further than the blur itself.
constexpr float kDownscaleSlack = 3 * 8 + 2;

Rect inset(const Rect& r, float dx, float dy) { return {r.left + dx, r.top + dy, r.right - dx, r.bottom - dy}; }

}  // namespace

float softened_reach(float sigma) {
  if (!(sigma > 0)) return 1;
  return 1 + static_cast<float>(canvas::blur_reach(sigma)) + kDownscaleSlack;
}

std::optional<Rect> opaque_middle(const AreaRect& rect, config::CensorAreaShape shape, float radius, float feather) {
  const auto* aligned = std::get_if<Rect>(&rect);
  if (!aligned || !aligned->is_finite()) return std::nullopt;
  const Rect& r = *aligned;
  Rect middle;
  switch (shape) {
    case config::CensorAreaShape::Rectangle: {
      // A corner's arc leaves a square of its radius uncovered at most.
      const float corner = std::isfinite(radius) ? std::max(radius, 0.0f) : 0.0f;
      middle = inset(r, corner, corner);
      break;
    }
    case config::CensorAreaShape::Ellipse: {
      // The largest rectangle inside an ellipse has sides 1/√2 of its axes.
      constexpr float kOut = 0.5f * (1.0f - 0.70710678f);
      middle = inset(r, r.width() * kOut, r.height() * kOut);
      break;
    }
    case config::CensorAreaShape::Circle: {
      const float cx = (r.left + r.right) * 0.5f, cy = (r.top + r.bottom) * 0.5f;
      const float half = std::max(r.width(), r.height()) * 0.5f * 0.70710678f;
      middle = {cx - half, cy - half, cx + half, cy + half};
      break;
    }
    case config::CensorAreaShape::Heart:
    case config::CensorAreaShape::Line:
      return std::nullopt;
  }
  const float edge = softened_reach(feather);
  middle = inset(middle, edge, edge);
  if (!(middle.left < middle.right && middle.top < middle.bottom)) return std::nullopt;
  return middle;
}

std::vector<std::optional<IRect>> shown_windows(const std::vector<CensorArea>& areas,
                                                const std::vector<std::optional<Rect>>& extents,
                                                config::CensorAreaShape shape, float radius, float feather,
                                                const IRect& frame) {
  std::vector<std::optional<IRect>> windows(areas.size());
  if (frame.is_empty()) return windows;
  const std::int32_t columns = (frame.width() + kCell - 1) / kCell, rows = (frame.height() + kCell - 1) / kCell;
  // Whether a cell lies wholly inside some later area's opaque middle.
  std::vector<std::uint8_t> hidden(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
  const auto cell_rect = [&](std::int32_t cx, std::int32_t cy) {
    return IRect{frame.left + cx * kCell, frame.top + cy * kCell, std::min(frame.left + (cx + 1) * kCell, frame.right),
                 std::min(frame.top + (cy + 1) * kCell, frame.bottom)};
  };
  for (std::size_t i = areas.size(); i-- > 0;) {
    // The cells the area's drawing reaches.
    std::int32_t from_x = 0, to_x = columns, from_y = 0, to_y = rows;
    if (i < extents.size() && extents[i]) {
      const Rect& e = *extents[i];
      const auto reach = [](float from, float to, std::int32_t origin, std::int32_t count) {
        const auto index = [count](float v) {
          return static_cast<std::int32_t>(std::clamp(v, 0.0f, static_cast<float>(count)));
        };
        return std::pair{index(std::floor((from - static_cast<float>(origin)) / kCell)),
                         index(std::ceil((to - static_cast<float>(origin)) / kCell))};
      };
      // A side that is no number reaches anywhere.
      if (e.is_finite()) {
        std::tie(from_x, to_x) = reach(e.left, e.right, frame.left, columns);
        std::tie(from_y, to_y) = reach(e.top, e.bottom, frame.top, rows);
      }
    }
    std::int32_t left = columns, top = rows, right = -1, bottom = -1;
    for (std::int32_t cy = from_y; cy < to_y; ++cy) {
      const std::uint8_t* row = hidden.data() + static_cast<std::size_t>(cy) * columns;
      for (std::int32_t cx = from_x; cx < to_x; ++cx) {
        if (row[cx]) continue;
        left = std::min(left, cx);
        right = std::max(right, cx);
        top = std::min(top, cy);
        bottom = cy;
      }
    }
    if (right >= 0) {
      const IRect first = cell_rect(left, top), last = cell_rect(right, bottom);
      windows[i] = IRect{first.left, first.top, last.right, last.bottom};
    }
    const auto middle = opaque_middle(areas[i].rect, shape, radius, feather);
    if (!middle) continue;
    // The cells wholly inside the middle; a last cell cut short by the frame's side is inside when the
    // middle reaches that side.
    const auto cells = [](float from, float to, std::int32_t origin, std::int32_t end, std::int32_t count) {
      const float first = std::ceil((from - static_cast<float>(origin)) / kCell);
      const float past = to >= static_cast<float>(end) ? static_cast<float>(count)
                                                       : std::floor((to - static_cast<float>(origin)) / kCell);
      const auto index = [count](float v) {
        return static_cast<std::int32_t>(std::clamp(v, 0.0f, static_cast<float>(count)));
      };
      return std::pair{index(first), index(past)};
    };
    const auto [x0, x1] = cells(middle->left, middle->right, frame.left, frame.right, columns);
    const auto [y0, y1] = cells(middle->top, middle->bottom, frame.top, frame.bottom, rows);
    for (std::int32_t cy = y0; cy < y1; ++cy)
      std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(cy) * columns + x0, std::max(x1 - x0, 0), 1);
  }
  return windows;
}

}  // namespace tessaly::censoring
