#pragma once

// The tray icon and its menu, behind `TrayBackend`: the AppIndicator one for the program, `FakeTray`
// for tests of its users.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::shell {

enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class ButtonState : std::uint8_t { Up, Down };

namespace tray_event {
// AppIndicator hosts give no left click (they open the menu on it): the host's secondary activation
// (a middle click) is reported as a left button press.
struct Click {
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Down;
};
struct MenuItemClicked {
  std::string id;
};
}  // namespace tray_event
using TrayEvent = std::variant<tray_event::Click, tray_event::MenuItemClicked>;

struct TrayMenuItem {
  std::string id;
  std::string text;
};
struct TraySeparator {};
using TrayMenuEntry = std::variant<TrayMenuItem, TraySeparator>;

struct TrayOptions {
  std::string id;  // "tessaly"
  std::span<const std::uint8_t> icon_png;
  std::vector<TrayMenuEntry> menu;
  // Main thread.
  std::function<void(const TrayEvent&)> on_event;
};

// Main thread only (GTK objects behind it).
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Hidden: the indicator's PASSIVE status.
  virtual Result<void> set_visible(bool visible) = 0;
  virtual Result<void> set_menu_item_text(std::string_view id, std::string_view text) = 0;
};

// The AppIndicator icon (main thread). Its icon file is written under $XDG_RUNTIME_DIR, else under
// `fallback_folder` (the local data folder). Works with no StatusNotifier host running (nothing shows
// then). A panic in `on_event` ends the application's loop like any callback's.
Result<std::unique_ptr<TrayBackend>> create_app_indicator(const AppHandle& app, TrayOptions options,
                                                          const std::filesystem::path& fallback_folder);

// Records what the program asks of the tray; `deliver` plays the user's part. Thread rule: unlike the real
// backend, every member may be called from any thread (tests read it from theirs): `lock_` guards the
// visibility and the texts, the options never change, and `deliver` runs the handler on the caller's
// thread.
class FakeTray final : public TrayBackend {
 public:
  explicit FakeTray(TrayOptions options) : options_(std::move(options)) {}
  Result<void> set_visible(bool visible) override;
  Result<void> set_menu_item_text(std::string_view id, std::string_view text) override;
  void deliver(const TrayEvent& event) const;

  bool visible() const;
  // The item's current text; empty for an unknown id.
  std::string text_of(std::string_view id) const;

 private:
  TrayOptions options_;
  mutable std::mutex lock_;
  bool visible_ = true;                                    // lock_
  std::map<std::string, std::string, std::less<>> texts_;  // lock_: overrides
};

}  // namespace tessaly::shell
