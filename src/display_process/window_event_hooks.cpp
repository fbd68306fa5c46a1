/*
 * Turns the events of one censored window into messages for its display process: rebuild the
 * capture, or end. Registration is posted to the main thread, which creates the watcher and sends
 * it back over a one-shot channel while the caller waits. Each later event is posted to the main
 * thread as well, where the context compares it with the flags kept from earlier events, so that
 * only a real change of placement sends a message. Destroying the hooks releases the watcher.
 */
#include "display_process/window_event_hooks.hpp"

#include <string>
#include <string_view>

#include "core/log.hpp"

namespace tessaly::display_process {

namespace {

constexpr std::string_view kWindowEventHooksLogTarget = "tessaly_lib::display_process";

using platform::WindowEventKind;

// The span's `event` field: the X event that the watcher read for each kind. Shown and hidden also follow
// an iconic WM_STATE (window managers that keep a minimised window mapped), the maximised placement
// `_NET_WM_STATE`: both read when a property changes.
std::optional<std::string_view> x_event_name(WindowEventKind kind) {
  // Doubles as a filter: a kind without a name here makes `handle` return at once, so a new kind
  // needs an entry before its case there can run.
  switch (kind) {
    case WindowEventKind::Shown:
      return "MapNotify or PropertyNotify";
    case WindowEventKind::Hidden:
      return "UnmapNotify or PropertyNotify";
    case WindowEventKind::Destroyed:
      return "DestroyNotify";
    case WindowEventKind::MovedOrResized:
      return "ConfigureNotify";
    case WindowEventKind::Maximized:
    case WindowEventKind::Unmaximized:
      return "PropertyNotify";
    default:
      return std::nullopt;  // top-level events are not the target's
  }
}

}  // namespace

void DisplayWinEventHookContext::handle(const platform::WindowEvent& event) {
  const auto name = x_event_name(event.kind);
  if (!name || event.window != window_ || messages_->is_closed()) return;
  // Filled under the instances lock but logged at the end, once the lock is released and the span
  // closed.
  std::optional<Error> failure;
  {
    TESSALY_SPAN("display_win_event_hook",
                 {{"event", std::string(*name)}, {"window", fmt::format("XWindow({:#x})", window_.id)}});
    switch (event.kind) {
      case WindowEventKind::Hidden:
        // The kind alone does not decide: a hidden event that still reports the window visible
        // leaves the flag as it was, and a shown event without visibility is ignored likewise.
        if (!event.visible) {
          TESSALY_INFO_TO(kWindowEventHooksLogTarget, "Window hidden");
          hidden_ = true;
        }
        break;
      case WindowEventKind::Shown:
        if (!event.visible) break;
        // The flag makes one rebuild per hiding: hidden, shown, shown sends a single message, as
        // the first shown event clears it.
        if (hidden_) {
          TESSALY_INFO_TO(kWindowEventHooksLogTarget, "Window shown; requesting capture provider recreation");
          messages_->send_recreate_capture_provider();
          hidden_ = false;
        } else {
          TESSALY_INFO_TO(
              kWindowEventHooksLogTarget,
              "Window shown but it was not previously hidden; skipping requesting capture provider recreation");
        }
        break;
      case WindowEventKind::Destroyed:
        TESSALY_INFO_TO(kWindowEventHooksLogTarget, "Window destroyed; requesting display process task exit");
        // The status and the message go out under one hold of the instances lock, so the instance
        // cannot be taken out between the two. When it is already gone, neither is done.
        app_->with_instances_state([&](InstanceSlot& slot) {
          if (!slot.has_instance()) {
            failure = Error::whatever("An instance must exist");
            return;
          }
          slot.set_status(InstanceStatus::stopping);
          messages_->send_display_invalidated();
        });
        break;
      case WindowEventKind::Maximized:
        // Maximising only sets the flag; the rebuild is asked for when the window leaves that
        // placement, and repeated events of either kind do nothing.
        if (!maximized_) {
          TESSALY_INFO_TO(kWindowEventHooksLogTarget, "Window maximized");
          maximized_ = true;
        }
        break;
      case WindowEventKind::Unmaximized:
        if (maximized_) {
          TESSALY_INFO_TO(kWindowEventHooksLogTarget,
                          "Window restored from being maximized; requesting capture provider recreation");
          maximized_ = false;
          messages_->send_recreate_capture_provider();
        }
        break;
      default:
        break;  // a move or resize alone changes no placement
    }
  }
  if (failure) TESSALY_ERROR_TO(kWindowEventHooksLogTarget, "{}", render_error_report(*failure));
}

DisplayWinEventHooks::~DisplayWinEventHooks() {
  if (!watcher_) return;  // moved from
  TESSALY_SPAN("display_win_event_hooks_drop");
  TESSALY_INFO_TO(kWindowEventHooksLogTarget, "Dropping display window event hooks");
  // Released here by hand: left to the member's own destruction, it would end after the span above
  // had closed.
  watcher_.reset();
}

Result<DisplayWinEventHooks> register_display_win_event_hooks(std::shared_ptr<const AppHooks> app,
                                                              std::shared_ptr<const WindowEventMessages> messages,
                                                              XWindow window) {
  using Outcome = Result<platform::WindowEventWatcher>;
  auto [tx, rx] = core::oneshot_channel<Outcome>();
  // A task dropped without running drops the sender with it, which the wait below sees.
  auto sender = std::make_shared<core::OneshotSender<Outcome>>(std::move(tx));
  // The sender is moved in, so this function keeps no copy of it. If it did, a dropped task would
  // leave the channel open and the wait below would never end.
  auto task = [app, messages = std::move(messages), window, sender = std::move(sender)] {
    // Shared by the handler's copies, so all events of this registration see the same flags.
    auto context = std::make_shared<DisplayWinEventHookContext>(app, messages, window);
    platform::PostTask post = [app](std::function<void()> call) { return app->run_on_main(std::move(call)); };
    auto watcher = platform::WindowEventWatcher::watch_window(
        window, [context](const platform::WindowEvent& e) { context->handle(e); }, std::move(post));
    // Nobody waits any more: the outcome comes back and its watcher is released here and now.
    (void)std::move(*sender).send(std::move(watcher));
  };
  TESSALY_TRY(app->run_on_main(std::move(task)));
  // Blocks until the main thread has run or dropped the task; a caller on that thread, with the
  // task still queued, would wait for itself.
  auto received = rx.recv();
  // Two failures are told apart: here the task never answered, while below the watcher itself
  // reports why it could not start.
  if (!received) return std::unexpected(received.error().to_error());
  return DisplayWinEventHooks(TESSALY_TRY(std::move(*received)));
}

}  // namespace tessaly::display_process
