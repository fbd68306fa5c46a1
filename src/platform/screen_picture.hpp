#pragma once

// What the screen shows where no compositing manager runs. Without one, a window with an alpha channel is
// not blended with what lies under it: its transparent pixels show black. A window that must look
// see-through then paints a still picture of the screen under itself, taken before it maps.

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

// The `_NET_WM_CM_S<screen>` selection of the connection's screen, which every compositing manager owns
// while it runs (the EWMH convention).
Result<xcb_atom_t> compositing_selection(Connection& c);
// Whether a compositing manager runs on the connection's screen: that selection has an owner.
Result<bool> compositing_manager_running(Connection& c);

// One still picture of the screen area at (`x`, `y`): rows of BGRA pixels (alpha 255), `width` × 4 bytes
// each.
struct ScreenPicture {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// What the screen shows in `area` now, windows included (GetImage of the root window). Parts of `area`
// off the screen fail with the server's match error; an empty area, or a root window whose pixels are not
// 32 bits wide, fail with a platform error.
Result<ScreenPicture> read_screen_area(Connection& c, const DisplayCoordinates& area);

}  // namespace tessaly::platform
