#pragma once

// The global hot keys: the three bindings of the hot-key configuration become X key grabs on the root
// window, owned by one hook thread with its own X connection; a press runs the bound action there.
//
// Lock order: the application state's lock is taken before the slot lock of this manager, which is
// taken before the framework's emit queue. No thread that holds the slot lock waits for the application
// state: actions are taken out under the slot lock and run after it is released.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "config/settings_records.hpp"
#include "core/error.hpp"
#include "shell/app.hpp"

namespace tessaly::shell {

inline constexpr std::string_view kKeybindLogTarget = "tessaly_lib::keybind";

// Runs on the hook thread, which holds no lock while it runs, so an action may take the application
// state's lock.
using KeybindAction = std::function<void()>;

struct KeybindActions {
  KeybindAction exit;
  KeybindAction open_screenshots_folder;
  KeybindAction screenshot;
};

namespace detail {
struct KeybindSlot;
}

// Keeps the hook thread running and owns the manager's slot, which the thread shares; releasing it stops
// the thread (waiting at most 2 s, then logging ERROR and letting it go) and empties the slot.
// Move-only; `replace_keybinds` may be called from any thread, the rest by one thread at a time.
class KeybindManagerGuard {
 public:
  KeybindManagerGuard(std::thread thread, std::uint32_t thread_id, std::shared_ptr<detail::KeybindSlot> slot);
  KeybindManagerGuard(KeybindManagerGuard&&) noexcept = default;
  KeybindManagerGuard& operator=(KeybindManagerGuard&&) = delete;
  KeybindManagerGuard(const KeybindManagerGuard&) = delete;
  ~KeybindManagerGuard();

  std::uint32_t thread_id() const { return thread_id_; }

  // Replaces the bindings (ids from 0 again) and has the hook thread grab them again. Callers may hold
  // the application state's lock.
  void replace_keybinds(const config::KeybindsConfig& bindings) const;

 private:
  std::optional<std::thread> thread_;
  std::uint32_t thread_id_ = 0;
  std::shared_ptr<detail::KeybindSlot> slot_;
};

// Logs "Starting keybind manager", fills a slot with the three bindings and their actions (ids 0, 1,
// 2), starts the hook thread on $DISPLAY and returns once its grabs are made. One manager runs for `app`
// (the X server gives a root-window grab to one client only): fails while a guard of an earlier start
// lives, and when the hook thread ends before it reports (the manager then still counts as running).
Result<KeybindManagerGuard> start_keybind_manager(const AppHandle& app, const config::KeybindsConfig& bindings,
                                                  KeybindActions actions);

}  // namespace tessaly::shell
