#pragma once

// Web-view windows, known by label. A `Window` is a cheap handle (the application and a label) usable on
// any thread: operations are queued to the main thread, queries read a mirror that the main thread keeps
// up to date from GTK's signals, so no query ever waits for the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "platform/screen_picture.hpp"

namespace tessaly::shell {

namespace detail {
class AppCore;
}

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct LogicalSize {
  double width = 0, height = 0;
};
struct LogicalPosition {
  double x = 0, y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

namespace window_event {
struct Resized {
  PhysicalSize size;
};
// The position `gtk_window_get_position` reports, which is what `set_position` takes: a saved
// position restores the window where it was.
struct Moved {
  PhysicalPosition position;
};
// The window is destroyed right after its handlers ran.
struct CloseRequested {};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct ScaleFactorChanged {
  double scale_factor = 1;
  PhysicalSize size;
};
struct ThemeChanged {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Resized, window_event::Moved, window_event::CloseRequested, window_event::Destroyed,
                 window_event::Focused, window_event::ScaleFactorChanged, window_event::ThemeChanged>;

class Window;
// Runs on the main thread.
using WindowEventHandler = std::function<void(const Window&, const WindowEvent&)>;

// What a window is built with. Sizes and positions are logical (GDK) pixels.
struct WindowBuilder {
  std::string label;
  // Below `tessaly://localhost/`: "" is the root route, "display_selector" another.
  std::string path;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  // An RGBA visual and a clear web view: the desktop shows through where the page draws nothing.
  bool transparent = false;
  // Fills its monitor; with no window manager the window is sized to the monitor instead.
  bool maximized = false;
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  Rgba background{255, 255, 255, 255};
  // Painted under the web view where it lies on the screen, whatever part of it the window covers: for a
  // transparent window where no compositing manager blends it with what lies under it, a picture of
  // that.
  std::shared_ptr<const platform::ScreenPicture> backdrop;
  // Label of the window this one is transient for.
  std::optional<std::string> owner;
  // The web view's data folder: windows with the same folder share one web context.
  std::filesystem::path data_folder;
  // Label of a window of the same data folder whose web process this one's page shares: no process to
  // start and the page's code already loaded. Without such a window, a process of its own.
  std::optional<std::string> related;
  WindowEventHandler on_event;
};

class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::string label);
  const std::string& label() const { return label_; }

  // Queued to the main thread; they fail only once the loop has quit. An operation on a window that is
  // gone by the time it runs does nothing.
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> unmaximize() const;
  // Presents the window with the X server's time, so the window manager lets it take the focus.
  Result<void> set_focus() const;
  Result<void> close() const;
  Result<void> set_size(LogicalSize size) const;
  // The least size the user can give the window, held within the work area of the monitor it is on: a
  // smaller window grows to it, a larger one keeps its size.
  Result<void> set_min_size(LogicalSize size) const;
  Result<void> set_position(PhysicalPosition position) const;
  // Whether the window takes input (a disabled owner while a modal prompt is up).
  Result<void> set_enabled(bool enabled) const;

  // From the mirror. Visible means shown: a minimized window counts as visible. They fail when the
  // window is gone.
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_maximized() const;
  Result<bool> is_enabled() const;
  Result<std::uint32_t> xid() const;
  Result<PhysicalPosition> outer_position() const;
  Result<PhysicalSize> inner_size() const;
  Result<double> scale_factor() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace tessaly::shell
