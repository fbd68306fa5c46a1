/*
 * Turns raw numbers from the display system (rectangles, property values, mode timings, EDID
 * bytes, resource text) into the geometry the queries hand on. The functions keep no state and
 * make no X requests, so a result depends on the arguments alone. Rectangle work rests on
 * `intersection`: edges are computed in 64 bits and narrowed by `clamp32`, and the work area, the
 * overlap choice and the subtraction build on it. Input that is missing or unusable gives a
 * fallback value or an empty optional, not an error.
 */
#include "platform/geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tessaly::platform {

namespace {

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Needs at least four numbers; callers check the length first. A position of 0xffffffff becomes
// -1, while a size that large is clamped to 2147483647.
DisplayCoordinates from_quad(std::span<const std::uint32_t> quad) {
  // Positions are CARDINALs on the wire but may be negative on multi-monitor layouts.
  return {static_cast<std::int32_t>(quad[0]), static_cast<std::int32_t>(quad[1]), clamp32(quad[2]), clamp32(quad[3])};
}

}  // namespace

std::optional<DisplayCoordinates> intersection(const DisplayCoordinates& a, const DisplayCoordinates& b) {
  const std::int64_t left = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::min(a.right(), b.right());
  const std::int64_t bottom = std::min(a.bottom(), b.bottom());
  // Rectangles that only touch share no pixel and give none, so a result has a width and height of
  // at least 1.
  if (right <= left || bottom <= top) return std::nullopt;
  return DisplayCoordinates{clamp32(left), clamp32(top), clamp32(right - left), clamp32(bottom - top)};
}

std::int64_t overlap_area(const DisplayCoordinates& a, const DisplayCoordinates& b) {
  const auto i = intersection(a, b);
  return i ? std::int64_t{i->width} * i->height : 0;
}

bool covers(const DisplayCoordinates& outer, const DisplayCoordinates& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.right() >= inner.right() && outer.bottom() >= inner.bottom();
}

// Example: 100x100 at (0,0) less 50x50 at (20,20) gives 100x20 above, 100x30 below, 20x50 to the
// left and 30x50 to the right, 7500 pixels in all.
std::vector<DisplayCoordinates> subtract(const std::vector<DisplayCoordinates>& region, const DisplayCoordinates& cut) {
  std::vector<DisplayCoordinates> left;
  for (const auto& r : region) {
    const auto inside = intersection(r, cut);
    if (!inside) {
      left.push_back(r);
      continue;
    }
    // The bands above and below the cut, then what is beside it within its rows.
    const auto add = [&](std::int64_t x, std::int64_t y, std::int64_t right, std::int64_t bottom) {
      // A band without width or height is dropped, so a cut that covers the whole rectangle leaves
      // nothing of it.
      if (right > x && bottom > y) left.push_back({clamp32(x), clamp32(y), clamp32(right - x), clamp32(bottom - y)});
    };
    add(r.x, r.y, r.right(), inside->y);
    add(r.x, inside->bottom(), r.right(), r.bottom());
    add(r.x, inside->y, inside->x, inside->bottom());
    add(inside->right(), inside->y, r.right(), inside->bottom());
  }
  return left;
}

bool contains_inclusive(const DisplayCoordinates& r, std::int32_t x, std::int32_t y) {
  return r.x <= x && x <= r.right() && r.y <= y && y <= r.bottom();
}

// The edges are tried in the order left, right, top, bottom, and only the first that differs has
// an effect. With no difference the monitor is returned unchanged.
DisplayCoordinates full_monitor_area(const DisplayCoordinates& m, const DisplayCoordinates& r) {
  if (r.x != m.x) return {clamp32(std::int64_t{m.x} + 2), m.y, m.width, m.height};
  if (r.right() != m.right()) return {m.x, m.y, clamp32(std::int64_t{m.width} - 2), m.height};
  if (r.y != m.y) return {m.x, clamp32(std::int64_t{m.y} + 2), m.width, m.height};
  if (r.bottom() != m.bottom()) return {m.x, m.y, m.width, clamp32(std::int64_t{m.height} - 2)};
  return m;
}

DisplayCoordinates monitor_work_area(const DisplayCoordinates& monitor,
                                     std::optional<std::span<const std::uint32_t>> gtk_workareas,
                                     std::optional<std::span<const std::uint32_t>> net_workarea,
                                     std::uint32_t current_desktop) {
  if (gtk_workareas) {
    std::optional<DisplayCoordinates> best;
    std::int64_t best_area = 0;
    // Numbers left over after the last whole quadruple are ignored.
    for (std::size_t i = 0; i + 4 <= gtk_workareas->size(); i += 4) {
      const auto area = from_quad(gtk_workareas->subspan(i, 4));
      const auto overlap = intersection(area, monitor);
      // The strict comparison keeps the earlier area on a tie. If none overlaps the monitor, the
      // search goes on to `net_workarea`.
      if (overlap && std::int64_t{overlap->width} * overlap->height > best_area) {
        best_area = std::int64_t{overlap->width} * overlap->height;
        best = overlap;
      }
    }
    if (best) return *best;
  }
  if (net_workarea) {
    // Four numbers per desktop: desktop 2 reads values 8 to 11. A list too short for the desktop
    // falls through to the whole monitor.
    const std::size_t index = std::size_t{current_desktop} * 4;
    if (index + 4 <= net_workarea->size()) {
      if (auto overlap = intersection(from_quad(net_workarea->subspan(index, 4)), monitor)) return *overlap;
    }
  }
  return monitor;
}

std::uint32_t refresh_rate_from_mode(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                                     std::uint32_t mode_flags) {
  constexpr std::uint32_t kInterlace = 0x10;   // XCB_RANDR_MODE_FLAG_INTERLACE
  constexpr std::uint32_t kDoubleScan = 0x20;  // XCB_RANDR_MODE_FLAG_DOUBLE_SCAN
  // A double, because halving an odd line count leaves a fraction: 74250000 / (2200 * 562.5) is 60
  // Hz for an interlaced mode of 1125 lines.
  double lines = vtotal;
  if (mode_flags & kDoubleScan) lines *= 2;
  if (mode_flags & kInterlace) lines /= 2;
  if (dot_clock == 0 || htotal == 0 || lines <= 0) return 0;
  const double hz = static_cast<double>(dot_clock) / (static_cast<double>(htotal) * lines);
  return static_cast<std::uint32_t>(std::lround(hz));
}

std::chrono::microseconds capture_min_interval(std::uint32_t refresh_rate) {
  const float rate = static_cast<float>(effective_refresh_rate(refresh_rate));
  // 60 Hz gives 16666 and 144 Hz gives 6944. Rates above 1000000 would floor to 0, hence the lower
  // bound.
  const float micros = std::max(std::floor(1000000.0f / rate), 1.0f);
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

std::chrono::milliseconds overlay_timer_period(std::uint32_t refresh_rate) {
  return std::chrono::milliseconds(std::max<std::uint32_t>(1000 / effective_refresh_rate(refresh_rate), 1));
}

std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  if (edid.size() < 128 || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) return std::nullopt;
  // Four descriptors of 18 bytes, at offsets 54, 72, 90 and 108.
  for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
    const auto d = edid.subspan(offset, 18);
    // A display descriptor starts with a zero pixel clock; tag 0xFC is the monitor name.
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xfc) continue;
    std::string name;
    // The text takes at most 13 bytes, 5 to 17, and ends early at a line feed.
    for (std::size_t i = 5; i < 18 && d[i] != 0x0a; ++i) name.push_back(static_cast<char>(d[i]));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    return latin1_to_utf8(name);
  }
  return std::nullopt;
}

std::uint32_t dpi_from_resource(std::optional<std::string_view> value) {
  if (!value) return kDefaultDpi;
  std::string_view text = *value;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  double dpi = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dpi);
  // Written as a negation so that NaN, which `from_chars` can parse, is refused too. Text after
  // the number is ignored, and "96.5" rounds to 97.
  if (ec != std::errc() || !(dpi >= 1) || dpi > 100000) return kDefaultDpi;
  return static_cast<std::uint32_t>(std::lround(dpi));
}

namespace {
// Zero inside the rectangle. The last column is `right() - 1`, so a point at `right()` is 1 away,
// although `contains_inclusive` counts it as inside.
std::int64_t distance_squared(const DisplayCoordinates& r, std::int64_t x, std::int64_t y) {
  const std::int64_t dx = x < r.x ? r.x - x : (x >= r.right() ? x - (r.right() - 1) : 0);
  const std::int64_t dy = y < r.y ? r.y - y : (y >= r.bottom() ? y - (r.bottom() - 1) : 0);
  return dx * dx + dy * dy;
}
}  // namespace

std::optional<std::size_t> nearest_rect_index(std::span<const DisplayCoordinates> rects, std::int32_t x,
                                              std::int32_t y) {
  std::optional<std::size_t> best;
  std::int64_t best_distance = 0;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const auto d = distance_squared(rects[i], x, y);
    // The first rectangle is taken whatever its distance; later ones must be strictly nearer, so a
    // tie keeps the lower index.
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::optional<std::size_t> best_overlap_index(std::span<const DisplayCoordinates> rects, const DisplayCoordinates& r) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const auto area = overlap_area(rects[i], r);
    if (area > best_area) {
      best = i;
      best_area = area;
    }
  }
  if (best) return best;
  // Nothing overlaps `r`, as with a window moved off every monitor. The centre is computed in 64
  // bits so the sum cannot overflow.
  return nearest_rect_index(rects, clamp32(r.x + std::int64_t{r.width} / 2), clamp32(r.y + std::int64_t{r.height} / 2));
}

std::string utf8_truncate(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // from reading past it.
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Only one byte is skipped, so a valid character right after a broken sequence survives.
      // Each replacement counts towards `max_chars`.
      i += 1;
    }
    ++chars;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Bytes from 0x80 up need two: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace tessaly::platform
