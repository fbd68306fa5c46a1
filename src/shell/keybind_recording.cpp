#include "shell/keybind_recording.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "codec/json/record_writer.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"
#include "platform/x11.hpp"
#include "shell/detail/x11_keys.hpp"
#include "shell/keybind_manager.hpp"
#include "shell/keys.hpp"

namespace tessaly::shell {
namespace recording {
namespace {

constexpr std::uint16_t kEvdevEscape = 1;

struct Recording {
  std::uint32_t thread_id = 0;
  KeybindRecorded on_recorded;
  bool ctrl = false, shift = false, alt = false, meta = false;
};

}  // namespace
}  // namespace recording

namespace detail {

// std::mutex has no poisoned state.
struct RecordingSlot {
  std::mutex mutex;
  std::optional<recording::Recording> recording;  // mutex
};

}  // namespace detail

namespace recording {
namespace {

using Slot = detail::RecordingSlot;

// Empties the slot only while it holds this thread's recording: a newer start may have replaced it.
void clear_own(Slot& slot, std::uint32_t id) {
  std::lock_guard lock(slot.mutex);
  if (slot.recording && slot.recording->thread_id == id) slot.recording.reset();
}

bool* modifier_flag(Recording& r, std::uint16_t evdev) {
  switch (evdev) {
    case 29:  // ControlLeft
    case 97:  // ControlRight
      return &r.ctrl;
    case 42:  // ShiftLeft
    case 54:  // ShiftRight
      return &r.shift;
    case 56:   // AltLeft
    case 100:  // AltRight
      return &r.alt;
    case 125:  // MetaLeft
    case 126:  // MetaRight
      return &r.meta;
    default:
      return nullptr;
  }
}

bool signalled(const platform::Wakeup& stop) {
  pollfd fd{stop.fd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

void record(Slot& slot, KeybindRecorded on_recorded, const platform::Wakeup& stop) {
  const auto id = static_cast<std::uint32_t>(::gettid());
  {
    std::lock_guard lock(slot.mutex);
    slot.recording.emplace(Recording{id, std::move(on_recorded)});
  }
  // Stopped before it began: no grab, which would take the keyboard focus from the page's window for a moment.
  if (signalled(stop)) {
    clear_own(slot, id);
    return;
  }
  auto c = platform::Connection::open();
  Result<void> grabbed = c ? Result<void>() : Result<void>(std::unexpected(c.error()));
  if (c) {
    auto reply =
        c->reply(xcb_grab_keyboard_reply,
                 xcb_grab_keyboard(c->get(), 0, c->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                 "GrabKeyboard");
    if (!reply) {
      grabbed = std::unexpected(reply.error());
    } else if (reply->get()->status != XCB_GRAB_STATUS_SUCCESS) {
      grabbed = std::unexpected(
          platform::platform_error("GrabKeyboard: the keyboard is grabbed by another client", reply->get()->status));
    }
  }
  if (!grabbed) {
    const auto* platform = grabbed.error().source_as<PlatformError>();
    TESSALY_WARN_TO(kKeybindLogTarget, "Failed to install keybind recording hook: {}",
                    platform ? platform->display_text() : grabbed.error().display_text());
    clear_own(slot, id);
    return;
  }
  (void)detail::enable_detectable_auto_repeat(*c);
  TESSALY_DEBUG_TO(kKeybindLogTarget, "Keybind recording hook installed");
  for (bool done = false; !done;) {
    if (platform::wait_for_events(*c, &stop, std::nullopt) == platform::WaitOutcome::Woken) break;
    if (!c->status()) break;
    while (auto event = c->poll_event()) {
      const auto type = event->response_type & 0x7f;
      if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
      const auto evdev = static_cast<std::uint16_t>(key->detail - 8);
      std::unique_lock lock(slot.mutex);
      auto& recording = slot.recording;
      if (!recording || recording->thread_id != id) {
        done = true;
        break;
      }
      if (bool* flag = modifier_flag(*recording, evdev)) {
        *flag = type == XCB_KEY_PRESS;
        continue;
      }
      if (type != XCB_KEY_PRESS) continue;
      std::string payload = "null";
      if (evdev != kEvdevEscape) {
        config::Keybind keybind;
        keybind.modifiers = {recording->ctrl, recording->meta, recording->alt, recording->shift};
        keybind.key.code = static_cast<std::int32_t>(evdev_to_scan_code(evdev).value_or(0));
        payload = codec::json::write_keybind_json(keybind);
      }
      auto emit = std::move(recording->on_recorded);
      recording.reset();
      lock.unlock();
      if (emit) emit(std::move(payload));
      done = true;
      break;
    }
  }
  xcb_ungrab_keyboard(c->get(), XCB_CURRENT_TIME);
  c->flush();
  clear_own(slot, id);
}

void run(Slot& slot, KeybindRecorded on_recorded, const platform::Wakeup& stop) {
  record(slot, std::move(on_recorded), stop);
  TESSALY_DEBUG_TO(kKeybindLogTarget, "Keybind recording ended");
}

}  // namespace
}  // namespace recording

KeybindRecorder::KeybindRecorder() : slot_(std::make_shared<detail::RecordingSlot>()) {}

KeybindRecorder::~KeybindRecorder() {
  std::lock_guard lock(thread_mutex_);
  if (last_stop_) last_stop_->signal();
  if (last_thread_.joinable()) last_thread_.join();
}

void KeybindRecorder::stop() {
  // The last thread's own signal, not the slot's recording: a stop that comes before the thread has stored
  // its recording (the page's focus gone right after its start) must end it too.
  std::lock_guard lock(thread_mutex_);
  if (last_stop_) last_stop_->signal();
}

void KeybindRecorder::start(KeybindRecorded on_recorded) {
  std::lock_guard lock(thread_mutex_);
  // The previous thread lets go of the keyboard as it ends, and the new grab would fail before that.
  if (last_stop_) last_stop_->signal();
  if (last_thread_.joinable()) last_thread_.join();
  last_stop_ = std::make_shared<platform::Wakeup>();
  last_thread_ = core::start_named_thread(
      "keybind-recording", [slot = slot_, on_recorded = std::move(on_recorded), stop = last_stop_]() mutable {
        recording::run(*slot, std::move(on_recorded), *stop);
      });
}

}  // namespace tessaly::shell
