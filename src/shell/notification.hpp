#pragma once

// Desktop notifications, for what the user must learn while no window of the program shows.

#include <string_view>

#include "core/error.hpp"

namespace tessaly::shell {

// Shows `summary` and `body` through the session bus's notification service
// (org.freedesktop.Notifications) and waits for its answer, at most a few seconds. Any thread; needs no
// running loop. Fails when there is no session bus or no service answers.
Result<void> show_desktop_notification(std::string_view summary, std::string_view body);

}  // namespace tessaly::shell
