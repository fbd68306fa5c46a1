#pragma once

// Recording a new hot key for the page: a thread grabs the whole keyboard, follows the modifier keys and
// turns the first press of any other key into a key binding (Escape: none), handed to `on_recorded` as
// the JSON text of the event `keybind_recorded`. The grab holds every key meanwhile: X11 has no hook that
// both sees and selectively swallows, and the page's field is waiting for the event anyway.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessaly::platform {
class Wakeup;
}

namespace tessaly::shell {

// Called on the recording thread with "null" or `{"modifiers":{…},"key":N}`.
using KeybindRecorded = std::function<void(std::string payload)>;

namespace detail {
struct RecordingSlot;
}

// One recording at a time. Thread-safe; releasing it ends a running recording and waits for its thread.
class KeybindRecorder {
 public:
  KeybindRecorder();
  ~KeybindRecorder();
  KeybindRecorder(const KeybindRecorder&) = delete;
  KeybindRecorder& operator=(const KeybindRecorder&) = delete;

  // Stops a running recording, waits for its thread to let go of the keyboard, and starts a new one on
  // $DISPLAY. Does not wait for the grab.
  void start(KeybindRecorded on_recorded);
  // Ends the last started recording without an event, also one whose thread has not made its grab yet;
  // nothing when none runs.
  void stop();

 private:
  // Shared with the recording threads. Held only for short steps, never while emitting.
  std::shared_ptr<detail::RecordingSlot> slot_;
  // The last recording thread and its stop signal; only `start`, `stop` and the release touch them.
  std::mutex thread_mutex_;
  std::thread last_thread_;                      // thread_mutex_
  std::shared_ptr<platform::Wakeup> last_stop_;  // thread_mutex_
};

}  // namespace tessaly::shell
