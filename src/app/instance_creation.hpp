#pragma once

// The start of an instance from the page: `new_instance` opens one display selector window over every
// monitor (or, for a monitor on a one-monitor system, starts the instance at once), and the destruction
// of any selector window ends the pending creation.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/monitors.hpp"
#include "platform/screen_picture.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace tessaly::app {

// GDK's window scale on X11: one integer for the whole screen, the same on every monitor (GDK_SCALE, else
// the settings manager's scaling factor). Read from the main window, which holds it from its construction;
// without one, from GDK_SCALE alone.
double gdk_window_scale(const shell::AppHandle& app);

// The folder every web view of the program keeps its data in: the local data folder joined with the
// configured product name.
Result<std::filesystem::path> webview_data_folder(const shell::AppHandle& app);

// "No display selector window found with label `<label>`. …" for each label without a window (`ending`
// closes the sentence), and the windows of the others in label order.
std::vector<shell::Window> find_display_selector_windows(const shell::AppHandle& app,
                                                         const std::vector<std::string>& labels,
                                                         std::string_view ending = "");

// The body of `new_instance`: logs its failures, never returns them.
void new_instance(const shell::AppHandle& app, DisplayKind kind);

// "display_selector_<index>": built hidden (its page shows it), over its monitor, with the handler below.
// `backdrop`, when given, is painted under its page (see `selector_backdrop`).
Result<shell::Window> new_display_selector_window(const shell::AppHandle& app, std::size_t index,
                                                  const platform::MonitorInfo& monitor,
                                                  const std::filesystem::path& data_folder,
                                                  std::shared_ptr<const platform::ScreenPicture> backdrop = nullptr);

// Where no compositing manager runs, a selector's transparent surface shows black and the user would
// pick a window blind: a picture of the whole screen, taken before any selector maps, goes under every
// selector's page, each showing the part it covers. None when a compositing manager runs or the picture
// cannot be taken (logged).
std::shared_ptr<const platform::ScreenPicture> selector_backdrop();

// A destroyed selector window closes the others of the pending creation and removes it.
shell::WindowEventHandler display_selector_window_event_handler(shell::AppHandle app, std::string label);

}  // namespace tessaly::app
