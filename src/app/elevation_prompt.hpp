#pragma once

// The prompt that offers a restart as root when the chosen window belongs to a process we may not read,
// and the page's answer to it.

#include "shell/app.hpp"

namespace tessaly::app {

// Builds the prompt (transient for the main window) and makes the main window insensitive; failures are
// logged.
void new_elevation_prompt_task(const shell::AppHandle& app);

// The body of `close_elevation_prompt`: enables the main window, closes the prompt and, when accepted,
// asks for the exit (code 0) that ends in the elevated restart.
void close_elevation_prompt(const shell::AppHandle& app, bool result);

}  // namespace tessaly::app
