#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tessaly {

enum class DisplayKind : std::uint8_t { Window, Monitor };

// "Monitor" or "Window".
inline std::string_view display_kind_text(DisplayKind kind) {
  return kind == DisplayKind::Monitor ? "Monitor" : "Window";
}

// X11 handles of the two kinds of display an instance can censor.
struct XWindow {
  std::uint32_t id = 0;
  friend bool operator==(const XWindow&, const XWindow&) = default;
};
struct RandrMonitor {
  std::uint32_t name_atom = 0;  // RandR monitors are named by an atom
  friend bool operator==(const RandrMonitor&, const RandrMonitor&) = default;
};

class Display {
 public:
  static Display window(XWindow w) { return Display(w); }
  static Display monitor(RandrMonitor m) { return Display(m); }

  DisplayKind kind() const {
    return std::holds_alternative<XWindow>(handle_) ? DisplayKind::Window : DisplayKind::Monitor;
  }
  const XWindow* as_window() const { return std::get_if<XWindow>(&handle_); }
  const RandrMonitor* as_monitor() const { return std::get_if<RandrMonitor>(&handle_); }

  friend bool operator==(const Display&, const Display&) = default;

 private:
  explicit Display(XWindow w) : handle_(w) {}
  explicit Display(RandrMonitor m) : handle_(m) {}
  std::variant<XWindow, RandrMonitor> handle_;
};

// "Monitor(RandrMonitor(0x1a2))" or "Window(XWindow(0x400001))".
std::string display_debug_string(const Display& display);

}  // namespace tessaly
