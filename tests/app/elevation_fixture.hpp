#pragma once

// What the elevation tests share: a window of this (root) process as the target, chosen through the page.

#include <xcb/xcb.h>

#include "app/app_state.hpp"
#include "page_support.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {

// The default state, with no instance.
AppRecord state_with_defaults();

// Stacks `window` above every other, through a connection of the caller's own (no window manager runs).
void raise(xcb_window_t window);

// The page starts a window instance and clicks inside the target (the hidden selectors are passed over
// as shown ones are).
void choose_target(const shell::testing::Page& page);

inline constexpr platform::DisplayCoordinates kTargetRect{100, 100, 300, 200};

class Elevation : public platform::testing::X11Test {
 protected:
  // The test window, made and owned by this (root) process, which it names as its process.
  xcb_window_t target_window() {
    const xcb_window_t window = create_window(kTargetRect);
    set_cardinals(window, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    set_text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "root's window");
    map_and_wait(window);
    return window;
  }
};

}  // namespace tessaly::app::testing
