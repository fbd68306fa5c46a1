#pragma once

// The end of an instance creation: the display of the pending kind under the point the user clicked on a
// selector window becomes the instance, or, for a window of a process more privileged than ours, the
// elevation prompt opens. A click where no window lies ends nothing.

#include <cstdint>

#include "shell/app.hpp"

namespace tessaly::app {

// The body of `select_display_at_point_for_instance_creation`: logs its failures, never returns them.
// The point is in GDK logical pixels, as the page's `screenX`/`screenY` give it. False when no window lay
// under it: the creation is still pending, its selectors still open.
bool select_display_at_point(const shell::AppHandle& app, std::int32_t x, std::int32_t y);

}  // namespace tessaly::app
