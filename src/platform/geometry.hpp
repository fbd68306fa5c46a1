#pragma once

// Rectangles and the pure rules of display geometry: which area the overlay covers, work areas from the
// desktop's properties, refresh rates from mode timings, monitor names from EDID, DPI from Xft.dpi.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::platform {

// A rectangle: its top-left corner and its size, in pixels of the X screen.
struct DisplayCoordinates {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  std::int64_t right() const { return std::int64_t{x} + width; }
  std::int64_t bottom() const { return std::int64_t{y} + height; }
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const DisplayCoordinates&, const DisplayCoordinates&) = default;
};

struct DisplayGeometry {
  DisplayCoordinates coordinates;       // the monitor, or the window's frame bounds
  DisplayCoordinates work_coordinates;  // what the overlay covers
  std::uint32_t refresh_rate = 0;       // hertz
  std::uint32_t dpi = 0;                // 96 is 100 %
  friend bool operator==(const DisplayGeometry&, const DisplayGeometry&) = default;
};

inline constexpr std::uint32_t kDefaultRefreshRate = 60;
inline constexpr std::uint32_t kDefaultDpi = 96;

std::optional<DisplayCoordinates> intersection(const DisplayCoordinates& a, const DisplayCoordinates& b);
std::int64_t overlap_area(const DisplayCoordinates& a, const DisplayCoordinates& b);
// Whether `outer` covers all of `inner`.
bool covers(const DisplayCoordinates& outer, const DisplayCoordinates& inner);
// Right and bottom edges count as inside.
bool contains_inclusive(const DisplayCoordinates& r, std::int32_t x, std::int32_t y);
// `region` (rectangles that do not overlap) less `cut`: still rectangles that do not overlap.
std::vector<DisplayCoordinates> subtract(const std::vector<DisplayCoordinates>& region, const DisplayCoordinates& cut);

// The whole monitor, kept 2 pixels away from the edge where the work area is cut (where a panel sits).
DisplayCoordinates full_monitor_area(const DisplayCoordinates& monitor, const DisplayCoordinates& work_area);

// The monitor's work area from the desktop's properties: among `gtk_workareas` (x, y, width, height
// quadruples of the current desktop, one per monitor) the one that overlaps the monitor most; else the
// current desktop's quadruple of `net_workarea` intersected with the monitor; else the monitor.
DisplayCoordinates monitor_work_area(const DisplayCoordinates& monitor,
                                     std::optional<std::span<const std::uint32_t>> gtk_workareas,
                                     std::optional<std::span<const std::uint32_t>> net_workarea,
                                     std::uint32_t current_desktop);

// Hertz from a mode's timing, rounded to the nearest whole number; 0 when the timing is unknown.
std::uint32_t refresh_rate_from_mode(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                                     std::uint32_t mode_flags);
// A rate of 0 (unknown, as virtual servers report) counts as 60 Hz.
inline std::uint32_t effective_refresh_rate(std::uint32_t rate) { return rate == 0 ? kDefaultRefreshRate : rate; }

// The capture's minimum interval: floor(1000000 / rate) microseconds in single precision, at least 1.
std::chrono::microseconds capture_min_interval(std::uint32_t refresh_rate);
// The overlay timer's period: 1000 / rate milliseconds, the remainder dropped; at least 1.
std::chrono::milliseconds overlay_timer_period(std::uint32_t refresh_rate);

// The monitor name descriptor of an EDID block, trailing blanks and the line feed removed; absent when
// the block is not EDID or has no name.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

// `Xft.dpi` as the resource database holds it ("144", "96.5"); absent, unreadable or not positive
// gives 96.
std::uint32_t dpi_from_resource(std::optional<std::string_view> value);

// The index of the rectangle that contains the point, else of the one nearest to it; none for an empty
// list.
std::optional<std::size_t> nearest_rect_index(std::span<const DisplayCoordinates> rects, std::int32_t x,
                                              std::int32_t y);
// The index of the rectangle that overlaps `r` most, else of the one nearest to its centre.
std::optional<std::size_t> best_overlap_index(std::span<const DisplayCoordinates> rects, const DisplayCoordinates& r);

// At most `max_chars` characters of UTF-8 text (cut at a character boundary); invalid bytes become U+FFFD.
std::string utf8_truncate(std::string_view text, std::size_t max_chars);
// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view text);

}  // namespace tessaly::platform
