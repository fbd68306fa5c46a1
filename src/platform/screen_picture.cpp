/*
 * Finds out whether a compositing manager runs on the connection's screen and copies a rectangle
 * of the root window into memory. The first path goes from the screen's index to a selection name,
 * its atom and that selection's owner; the second checks the pixel layout, then requests the
 * image. The paths share only the connection, keep nothing between calls and return failures as
 * errors.
 */
#include "platform/screen_picture.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tessaly::platform {
namespace {

// The connection's screen's position among the server's screens, which names its selections.
int screen_index(const Connection& c) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
    if (it.data->root == c.root()) return i;
  }
  // Reached when no root matches; the caller then uses the first screen's selection.
  return 0;
}

// Returns 0 for a depth the server does not list, which `read_screen_area` refuses like any other
// width than 32.
std::uint8_t bits_per_pixel(const Connection& c, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

Result<xcb_atom_t> compositing_selection(Connection& c) {
  // Screen 0 gives `_NET_WM_CM_S0`, screen 1 gives `_NET_WM_CM_S1`.
  const xcb_atom_t selection = c.atom(fmt::format("_NET_WM_CM_S{}", screen_index(c)));
  if (selection == XCB_ATOM_NONE) return std::unexpected(platform_error("Failed to intern the compositing selection"));
  return selection;
}

Result<bool> compositing_manager_running(Connection& c) {
  const xcb_atom_t selection = TESSALY_TRY(compositing_selection(c));
  auto owner = TESSALY_TRY(
      c.reply(xcb_get_selection_owner_reply, xcb_get_selection_owner(c.get(), selection), "GetSelectionOwner"));
  return owner->owner != XCB_WINDOW_NONE;
}

Result<ScreenPicture> read_screen_area(Connection& c, const DisplayCoordinates& area) {
  if (area.empty()) return std::unexpected(platform_error("An empty screen area has no picture"));
  const std::uint8_t depth = c.screen().root_depth;
  if (bits_per_pixel(c, depth) != 32) {
    return std::unexpected(platform_error(fmt::format("The root window's depth {} is not stored in 32 bits", depth)));
  }
  auto image =
      TESSALY_TRY(c.reply(xcb_get_image_reply,
                          xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), static_cast<std::int16_t>(area.x),
                                        static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                                        static_cast<std::uint16_t>(area.height), ~0u),
                          "GetImage"));
  ScreenPicture picture{area.x, area.y, area.width, area.height, {}};
  // Widened before multiplying, so a large area cannot overflow 32-bit signed arithmetic; 1920 ×
  // 1080 gives 8,294,400 bytes.
  const auto bytes = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
  picture.pixels.assign(bytes, 0);
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  // The smaller size bounds the copy on both sides; pixels a shorter reply leaves out stay zero
  // and end up opaque black.
  std::memcpy(picture.pixels.data(), xcb_get_image_data(image.get()), std::min(length, bytes));
  // The padding byte of a depth-24 pixel is undefined: the picture is opaque.
  for (std::size_t i = 3; i < bytes; i += 4) picture.pixels[i] = 0xff;
  return picture;
}

}  // namespace tessaly::platform
