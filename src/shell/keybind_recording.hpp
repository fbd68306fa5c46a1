#pragma once

// Recording a new hot key for the page: a thread grabs the whole keyboard, follows the modifier keys and
// turns the first press of any other key into a key binding (Escape: none), handed to `on_recorded` as
// the JSON text of the event `keybind_recorded`. The grab holds every key meanwhile: X11 has no hook that
// both sees and selectively swallows, and the page's field is waiting for the event anyway.

#include <functional>
#include <string>

namespace tessaly::shell {

// Called on the recording thread with "null" or `{"modifiers":{…},"key":N}`.
using KeybindRecorded = std::function<void(std::string payload)>;

// Stops a running recording, waits for its thread to let go of the keyboard, and starts a new one on
// $DISPLAY. Does not wait for the grab.
void start_keybind_recording_hook(KeybindRecorded on_recorded);
// Ends the running recording without an event; nothing when none runs.
void stop_keybind_recording_hook();

}  // namespace tessaly::shell
