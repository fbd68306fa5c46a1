/*
 * Checks how two snapshots of a display's geometry become log lines and flags for resizing the
 * capture, resizing the surface and a changed DPI. Each case edits a copy of one base monitor, and
 * the comparison runs from the untouched base to the edited copy. The lines are compared as a
 * list, so their order counts too: refresh rate, display size, work position, work size, DPI.
 */
#include "display_process/geometry_follow.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessaly::display_process {
namespace {

platform::DisplayGeometry monitor_60hz() { return {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 60, 96}; }

TEST(CompareGeometry, LinesAndResizesByWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(platform::DisplayGeometry&)> change;
    std::vector<std::string> lines;
    bool capture, surface, dpi;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, {}, false, false, false},
      {"60 to 144 Hz", [](auto& g) { g.refresh_rate = 144; }, {"Display refresh rate changed"}, true, false, false},
      {"taskbar moved to the left",
       [](auto& g) {
         // The work area goes from 1920x1040 to 1872x1080; a changed work size resizes the surface
         // and leaves the capture alone.
         g.work_coordinates = {48, 0, 1872, 1080};
       },
       {"Display work coordinates position changed to `48x0`", "Display work coordinates size changed to `1872x1080`"},
       false,
       true,
       false},
      {"dragged to a 144 DPI monitor",
       [](auto& g) { g.dpi = 144; },
       {"Display DPI changed to `144`"},
       false,
       false,
       true},
      {"moved only: the display's own position is not logged",
       [](auto& g) {
         // Both sizes stay as they were, so a pure move sets none of the flags.
         g.coordinates.x = 500;
         g.coordinates.y = 300;
         g.work_coordinates.x = 500;
         g.work_coordinates.y = 300;
       },
       {"Display work coordinates position changed to `500x300`"},
       false,
       false,
       false},
      {"resolution and everything",
       [](auto& g) {
         g = {{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 75, 120};
       },
       {"Display refresh rate changed", "Display coordinates size changed to `2560x1440`",
        "Display work coordinates size changed to `2560x1400`", "Display DPI changed to `120`"},
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    auto next = monitor_60hz();
    c.change(next);
    const auto got = compare_geometry(monitor_60hz(), next);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.resize_capture, c.capture) << c.name;
    EXPECT_EQ(got.resize_surface, c.surface) << c.name;
    EXPECT_EQ(got.dpi_changed, c.dpi) << c.name;
  }
  // DPI counts relative to 96: 144 / 96 = 1.5, times 1.25 gives 1.875.
  EXPECT_EQ(paint_scale(1.25, 144), 1.875);
  EXPECT_EQ(paint_scale(1.0, 144), 1.5);
}

}  // namespace
}  // namespace tessaly::display_process
