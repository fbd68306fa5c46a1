#pragma once

// The window event hooks of a window instance: when the censored window is shown after having been
// hidden, or leaves the maximised placement, the capture is rebuilt; when it is destroyed, the instance
// ends. A watcher thread reads the window's events and hands each to the framework's main thread, where
// the handlers below run; the display process only requests the registration, waits for it, and later
// releases the hooks without waiting.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/channel.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "display_process/app_hooks.hpp"
#include "platform/window_events.hpp"

namespace tessaly::display_process {

// The two messages that the hooks send to their display process, through the sender the main loop hands
// them (the loop connects it to its message channel). Thread rule: called on the main thread; an
// implementation forwards to a multi-producer channel and never blocks.
class WindowEventMessages {
 public:
  virtual ~WindowEventMessages() = default;
  // Whether the display process's receiver is gone: its loop has returned.
  virtual bool is_closed() const = 0;
  // A send that finds the receiver gone is dropped.
  virtual void send_recreate_capture_provider() const = 0;
  virtual void send_display_invalidated() const = 0;
};

// `WindowEventMessages` over a channel of the display process's messages, `recreate` and `invalidated`
// making the two messages.
template <class Message>
class ChannelWindowEventMessages final : public WindowEventMessages {
 public:
  ChannelWindowEventMessages(core::Sender<Message> sender, std::function<Message()> recreate,
                             std::function<Message()> invalidated)
      : sender_(std::move(sender)), recreate_(std::move(recreate)), invalidated_(std::move(invalidated)) {}

  bool is_closed() const override { return sender_.is_closed(); }
  // The receiver gone: the message comes back and is released.
  void send_recreate_capture_provider() const override { (void)sender_.send(recreate_()); }
  void send_display_invalidated() const override { (void)sender_.send(invalidated_()); }

 private:
  core::Sender<Message> sender_;
  std::function<Message()> recreate_;
  std::function<Message()> invalidated_;
};

// What the handlers of one registration need, and the handlers. Thread rule: `handle` runs on the main
// thread only, one event at a time; the flags are that thread's.
class DisplayWinEventHookContext {
 public:
  DisplayWinEventHookContext(std::shared_ptr<const AppHooks> app, std::shared_ptr<const WindowEventMessages> messages,
                             XWindow window)
      : app_(std::move(app)), messages_(std::move(messages)), window_(window) {}

  // Acts on one event of the censored window. Does nothing once the display process is gone, so a late
  // event never touches a newer instance; events of other windows do nothing either.
  void handle(const platform::WindowEvent& event);

 private:
  std::shared_ptr<const AppHooks> app_;
  std::shared_ptr<const WindowEventMessages> messages_;
  XWindow window_;
  bool maximized_ = false;  // last seen maximised
  bool hidden_ = false;     // last seen hidden
};

// The registered hooks; present in the main loop for a window instance only. Move-only. Destruction
// (`display_win_event_hooks_drop`) stops the watcher and posts its end to the main thread without waiting
// (events already handed over may still be handled there; their handlers then find the sender closed).
class DisplayWinEventHooks {
 public:
  DisplayWinEventHooks(DisplayWinEventHooks&& other) noexcept : watcher_(std::exchange(other.watcher_, std::nullopt)) {}
  DisplayWinEventHooks& operator=(DisplayWinEventHooks&& other) noexcept {
    DisplayWinEventHooks gone(std::move(*this));
    watcher_ = std::exchange(other.watcher_, std::nullopt);
    return *this;
  }
  ~DisplayWinEventHooks();

 private:
  friend Result<DisplayWinEventHooks> register_display_win_event_hooks(std::shared_ptr<const AppHooks>,
                                                                       std::shared_ptr<const WindowEventMessages>,
                                                                       XWindow);
  explicit DisplayWinEventHooks(platform::WindowEventWatcher watcher) : watcher_(std::move(watcher)) {}
  std::optional<platform::WindowEventWatcher> watcher_;
};

// Runs the registration on the main thread (`app->run_on_main`) and waits for it. Fails with the
// framework's error when the main thread refuses the task, with the channel-receive error when the task
// was dropped without running, and with the watcher's error (`InvalidDisplay` for a window that no longer
// exists).
Result<DisplayWinEventHooks> register_display_win_event_hooks(std::shared_ptr<const AppHooks> app,
                                                              std::shared_ptr<const WindowEventMessages> messages,
                                                              XWindow window);

}  // namespace tessaly::display_process
