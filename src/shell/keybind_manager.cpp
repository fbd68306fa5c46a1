#include "shell/keybind_manager.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"
#include "platform/x11.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/detail/x11_keys.hpp"
#include "shell/keys.hpp"

namespace tessaly::shell {

namespace detail {

// The hook thread's messages. Made before the thread starts, so a stop posted at any moment is kept; the
// eventfd wakes the thread's poll. Thread-safe: `mutex_` guards the queue.
class HotkeyQueue {
 public:
  enum class Message : std::uint8_t { Reregister, Quit };

  void post(Message message) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(message);
    }
    wakeup_.signal();
  }
  std::optional<Message> take() {
    std::lock_guard lock(mutex_);
    wakeup_.drain();
    if (queue_.empty()) return std::nullopt;
    const Message m = queue_.front();
    queue_.pop_front();
    if (!queue_.empty()) wakeup_.signal();
    return m;
  }
  const platform::Wakeup& wakeup() const { return wakeup_; }

 private:
  platform::Wakeup wakeup_;
  std::mutex mutex_;
  std::deque<Message> queue_;
};

}  // namespace detail

namespace keybind {

inline constexpr std::string_view kLogTarget = kKeybindLogTarget;

using Queue = detail::HotkeyQueue;

constexpr std::uint32_t kModAlt = 0x0001;
constexpr std::uint32_t kModControl = 0x0002;
constexpr std::uint32_t kModShift = 0x0004;
constexpr std::uint32_t kModWin = 0x0008;
constexpr std::chrono::seconds kJoinLimit{2};

struct Binding {
  std::uint32_t modifiers = 0;  // kMod* flags
  std::uint32_t key = 0;        // set-1 scan code
};

struct KeybindManager {
  std::map<std::uint32_t, KeybindAction> actions;
  std::map<std::uint32_t, Binding> bindings;
  KeybindActions action_set;
  std::uint32_t hook_thread_id = 0;
  std::uint32_t next_id = 0;
};

}  // namespace keybind

namespace detail {

// What the guard and the hook thread share. std::mutex has no poisoned state: a holder that panics
// releases it on the way out. Lock order: after the application state's lock, before the framework's
// emit queue.
struct KeybindSlot {
  // Whose manager this is: its flag says a manager runs until the guard is dropped.
  std::weak_ptr<AppCore> owner;
  HotkeyQueue queue;
  std::mutex mutex;
  std::optional<keybind::KeybindManager> manager;  // mutex
};

}  // namespace detail

namespace keybind {

using Slot = detail::KeybindSlot;

std::uint32_t insert_keybind_action(KeybindManager& manager, const config::Keybind& keybind, KeybindAction action) {
  const std::uint32_t id = manager.next_id++;
  std::uint32_t modifiers = 0;
  if (keybind.modifiers.alt) modifiers |= kModAlt;
  if (keybind.modifiers.ctrl) modifiers |= kModControl;
  if (keybind.modifiers.shift) modifiers |= kModShift;
  if (keybind.modifiers.meta) modifiers |= kModWin;
  manager.actions[id] = std::move(action);
  manager.bindings[id] = Binding{modifiers, static_cast<std::uint32_t>(keybind.key.code)};
  return id;
}

void insert_all(KeybindManager& manager, const config::KeybindsConfig& bindings) {
  (void)insert_keybind_action(manager, bindings.exit, manager.action_set.exit);
  (void)insert_keybind_action(manager, bindings.open_screenshots_folder, manager.action_set.open_screenshots_folder);
  (void)insert_keybind_action(manager, bindings.screenshot, manager.action_set.screenshot);
}

// The grabs of the hook thread. Used only on that thread.
class Grabs {
 public:
  explicit Grabs(platform::Connection& c) : c_(c), masks_(detail::read_modifier_masks(c)) {}

  // Grabs `binding` in every lock variant; on success the id joins the registered list.
  void register_hotkey(std::uint32_t id, const Binding& binding) {
    if (binding.key == 0) return;
    const auto evdev = scan_code_to_evdev(binding.key);
    const auto keycode = evdev ? static_cast<std::uint8_t>(*evdev + 8) : std::uint8_t{0};
    if (!evdev || *evdev + 8 > 255 || !detail::keycode_has_keysym(c_, keycode)) {
      TESSALY_WARN("scan_code {:#x} has no virtual-key mapping, skipping hotkey", binding.key);
      return;
    }
    const std::uint16_t mods = x_modifiers(binding.modifiers);
    const auto combination = std::pair{keycode, mods};
    for (const auto& [other_id, grabbed] : registered_) {
      if (grabbed == combination) {
        // X would silently replace our own grab.
        fail(id, PlatformError(XCB_ACCESS, "the hot key is already registered"));
        return;
      }
    }
    std::vector<std::uint16_t> made;
    for (const std::uint16_t variant : lock_variants()) {
      auto grabbed = c_.check(xcb_grab_key_checked(c_.get(), 0, c_.root(), mods | variant, keycode, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC),
                              "GrabKey");
      if (!grabbed) {
        for (const std::uint16_t undo : made) xcb_ungrab_key(c_.get(), keycode, c_.root(), mods | undo);
        c_.flush();
        // X's own error when it is one; any other failure keeps its whole chain.
        if (const auto* platform = grabbed.error().source_as<PlatformError>())
          fail(id, *platform);
        else
          fail(id, grabbed.error());
        return;
      }
      made.push_back(variant);
    }
    registered_.emplace_back(id, combination);
  }

  void unregister_all() {
    for (const auto& [id, combination] : registered_)
      for (const std::uint16_t variant : lock_variants())
        xcb_ungrab_key(c_.get(), combination.first, c_.root(), combination.second | variant);
    c_.flush();
    registered_.clear();
  }

  // The id whose grab a key press with `keycode` and `state` activated.
  std::optional<std::uint32_t> match(std::uint8_t keycode, std::uint16_t state) const {
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | masks_.alt | masks_.meta;
    for (const auto& [id, combination] : registered_)
      if (combination.first == keycode && combination.second == (state & relevant)) return id;
    return std::nullopt;
  }

 private:
  std::uint16_t x_modifiers(std::uint32_t flags) const {
    std::uint16_t mods = 0;
    if (flags & kModShift) mods |= XCB_MOD_MASK_SHIFT;
    if (flags & kModControl) mods |= XCB_MOD_MASK_CONTROL;
    if (flags & kModAlt) mods |= masks_.alt;
    if (flags & kModWin) mods |= masks_.meta;
    return mods;
  }
  std::vector<std::uint16_t> lock_variants() const {
    const std::uint16_t num = masks_.num_lock;
    return {0, XCB_MOD_MASK_LOCK, num, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num)};
  }
  static void fail(std::uint32_t id, const ErrorLink& error) {
    TESSALY_WARN("RegisterHotKey failed for id {}: {}", id, error_chain_text(error));
  }

  platform::Connection& c_;
  detail::ModifierMasks masks_;
  std::vector<std::pair<std::uint32_t, std::pair<std::uint8_t, std::uint16_t>>> registered_;
};

void register_all(Grabs& grabs, Slot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return;
  for (const auto& [id, binding] : slot.manager->bindings) grabs.register_hotkey(id, binding);
}

// The action under `id`, copied out under the slot lock so that it runs without it.
KeybindAction action_for(Slot& slot, std::uint32_t id) {
  std::lock_guard lock(slot.mutex);
  if (!slot.manager) return nullptr;
  auto it = slot.manager->actions.find(id);
  return it == slot.manager->actions.end() ? nullptr : it->second;
}

void hook_thread_body(Slot& slot, core::OneshotSender<std::uint32_t> report) {
  Queue* queue = &slot.queue;
  auto opened = platform::Connection::open();
  if (!opened) {
    TESSALY_ERROR("The keybind hook thread cannot open the display: {}", error_chain_text(opened.error()));
    return;  // the start sees the report dropped
  }
  platform::Connection& c = *opened;
  // Without it a held key repeats its release too, and "not already down" could not be told.
  (void)detail::enable_detectable_auto_repeat(c);
  Grabs grabs(c);
  register_all(grabs, slot);
  if (!std::move(report).send(static_cast<std::uint32_t>(::gettid()))) return;

  std::set<std::uint8_t> down;
  bool connection_lost = false;
  for (;;) {
    while (auto message = queue->take()) {
      if (*message == Queue::Message::Quit) {
        grabs.unregister_all();
        return;
      }
      grabs.unregister_all();
      register_all(grabs, slot);
      TESSALY_DEBUG("Hot keys registered again");
    }
    while (auto event = c.poll_event()) {
      const auto type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        // A held key repeats its press; the action runs once per press.
        if (!down.insert(press->detail).second) continue;
        if (auto id = grabs.match(press->detail, press->state)) {
          if (auto action = action_for(slot, *id)) action();
        }
      } else if (type == XCB_KEY_RELEASE) {
        down.erase(reinterpret_cast<const xcb_key_release_event_t*>(event.get())->detail);
      }
    }
    if (!connection_lost && !c.status()) {
      TESSALY_ERROR("The keybind hook thread lost its display connection; hot keys stop working");
      connection_lost = true;
    }
    if (connection_lost) {
      pollfd fd{queue->wakeup().fd(), POLLIN, 0};
      (void)::poll(&fd, 1, -1);
    } else {
      (void)platform::wait_for_events(c, &queue->wakeup(), std::nullopt);
    }
  }
}

void drop_guard(std::optional<std::thread>& thread, Slot& slot) {
  TESSALY_SPAN("keybind_manager_guard_drop");
  TESSALY_INFO("Dropping keybind manager guard");
  slot.queue.post(Queue::Message::Quit);
  // An action that hangs (a shell call) must not hold up the exit for ever.
  if (thread && !core::join_within(*thread, kJoinLimit))
    TESSALY_ERROR("The keybind hook thread did not end within 2 s; leaving it behind");
  thread.reset();
  {
    std::lock_guard lock(slot.mutex);
    slot.manager.reset();
  }
  if (auto owner = slot.owner.lock()) owner->keybind_manager_running.store(false);
}

Result<KeybindManagerGuard> start(const AppHandle& app, const config::KeybindsConfig& bindings,
                                  KeybindActions actions) {
  TESSALY_INFO("Starting keybind manager");
  if (app.core()->keybind_manager_running.exchange(true))
    return std::unexpected(Error::whatever(
        "The keybind manager cannot be started until the guard from the previous start has been dropped"));
  auto slot = std::make_shared<Slot>();
  slot->owner = app.core();
  {
    KeybindManager manager;
    manager.action_set = std::move(actions);
    insert_all(manager, bindings);
    std::lock_guard lock(slot->mutex);
    slot->manager.emplace(std::move(manager));
  }
  auto [tx, rx] = core::oneshot_channel<std::uint32_t>();
  std::thread thread = core::start_named_thread(
      "keybind-hook", [slot, tx = std::move(tx)]() mutable { hook_thread_body(*slot, std::move(tx)); });
  auto id = rx.recv();
  if (!id) {
    thread.detach();
    return std::unexpected(Error::whatever("Hook thread did not respond"));
  }
  {
    std::lock_guard lock(slot->mutex);
    if (slot->manager) slot->manager->hook_thread_id = *id;
  }
  return KeybindManagerGuard(std::move(thread), *id, std::move(slot));
}

}  // namespace keybind

KeybindManagerGuard::KeybindManagerGuard(std::thread thread, std::uint32_t thread_id,
                                         std::shared_ptr<detail::KeybindSlot> slot)
    : thread_(std::move(thread)), thread_id_(thread_id), slot_(std::move(slot)) {}

KeybindManagerGuard::~KeybindManagerGuard() {
  if (slot_) keybind::drop_guard(thread_, *slot_);
}

Result<KeybindManagerGuard> start_keybind_manager(const AppHandle& app, const config::KeybindsConfig& bindings,
                                                  KeybindActions actions) {
  return keybind::start(app, bindings, std::move(actions));
}

void KeybindManagerGuard::replace_keybinds(const config::KeybindsConfig& bindings) const {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    auto& manager = slot_->manager;
    if (!manager) return;
    manager->actions.clear();
    manager->bindings.clear();
    // Ids from 0 again: a counter that only grew would leave the small id range after enough edits.
    manager->next_id = 0;
    keybind::insert_all(*manager, bindings);
  }
  slot_->queue.post(keybind::Queue::Message::Reregister);
}

}  // namespace tessaly::shell
