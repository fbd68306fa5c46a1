#include "platform/window_cloak.hpp"

#include <unistd.h>

#include <utility>

#include <xcb/composite.h>

#include "core/log.hpp"
#include "platform/cloak_record.hpp"
#include "platform/screen_picture.hpp"

namespace tessaly::platform {

namespace {
// The cloak is the overlay's; its thread logs under the render provider's name.
constexpr std::string_view kCloakLogTarget = "tessaly_lib::display_process::render_provider";

constexpr std::uint32_t kTransparent = 0;
}  // namespace

Result<WindowCloak> WindowCloak::hide(Connection& c, XWindow target, xcb_window_t frame) {
  WindowCloak cloak(c, target, frame);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  cloak_record::Entry entry{pid, target.id, frame, cloak_record::read_opacity(c.get(), target.id),
                            frame == target.id ? std::nullopt : cloak_record::read_opacity(c.get(), frame)};
  for (const auto& e : cloak_record::read_entries(c.get(), c.root())) {
    if (e.window != target.id) continue;
    entry.window_opacity = e.window_opacity;
    entry.frame_opacity = e.frame_opacity;
  }
  cloak.window_opacity_ = entry.window_opacity;
  cloak.frame_opacity_ = entry.frame_opacity;
  // Recorded before anything changes: whatever happens next, the record can put it back.
  if (!cloak_record::store_entry(c.get(), c.root(), target.id, entry)) {
    cloak.conn_ = nullptr;
    return std::unexpected(platform_error("Failed to record the censored window's opacity"));
  }
  cloak_record::write_opacity(c.get(), target.id, kTransparent);
  if (frame != target.id) cloak_record::write_opacity(c.get(), frame, kTransparent);
  cloak.redirect_unless_composited();
  c.flush();
  return cloak;
}

WindowCloak::WindowCloak(WindowCloak&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      target_(other.target_),
      frame_(other.frame_),
      redirected_(std::exchange(other.redirected_, XCB_WINDOW_NONE)),
      window_opacity_(other.window_opacity_),
      frame_opacity_(other.frame_opacity_) {}

WindowCloak::~WindowCloak() { give_back(); }

void WindowCloak::redirect_unless_composited() {
  auto& c = *conn_;
  if (!c.has_composite()) return;
  auto running = compositing_manager_running(c);
  if (running && *running) {
    TESSALY_INFO_TO(kCloakLogTarget,
                    "A compositing manager paints the screen; it is given nothing of the censored "
                    "window to paint");
    return;
  }
  auto redirected = c.check(xcb_composite_redirect_window_checked(c.get(), frame_, XCB_COMPOSITE_REDIRECT_MANUAL),
                            fmt::format("CompositeRedirectWindow of {:#x}", frame_));
  if (redirected) {
    redirected_ = frame_;
    return;
  }
  const auto* p = redirected.error().source_as<PlatformError>();
  if (p && p->code() == XCB_ACCESS) {
    // Another program (a compositing manager that holds no selection) paints it: it honours the opacity.
    TESSALY_INFO_TO(kCloakLogTarget,
                    "Another program redirects the censored window; it is given nothing of it to "
                    "paint");
  } else {
    TESSALY_WARN_TO(kCloakLogTarget, "The X server goes on painting the censored window: {}",
                    redirected.error().display_text());
  }
}

void WindowCloak::end_redirection() {
  if (redirected_ == XCB_WINDOW_NONE) return;
  xcb_composite_unredirect_window(conn_->get(), std::exchange(redirected_, XCB_WINDOW_NONE),
                                  XCB_COMPOSITE_REDIRECT_MANUAL);
}

void WindowCloak::follow_frame(xcb_window_t frame) {
  if (!conn_ || frame == frame_) return;
  auto& c = *conn_;
  const bool was_redirected = redirected();
  end_redirection();
  frame_ = frame;
  (void)cloak_record::store_entry(
      c.get(), c.root(), target_.id,
      cloak_record::Entry{static_cast<std::uint32_t>(::getpid()), target_.id, frame_, window_opacity_, frame_opacity_});
  if (frame_ != target_.id) cloak_record::write_opacity(c.get(), frame_, kTransparent);
  if (was_redirected) redirect_unless_composited();
  c.flush();
}

void WindowCloak::compositing_changed(bool running) {
  if (!conn_) return;
  if (running) {
    if (!redirected()) return;
    TESSALY_INFO_TO(kCloakLogTarget,
                    "A compositing manager started; it is given nothing of the censored window to "
                    "paint");
    end_redirection();
  } else {
    if (redirected()) return;
    TESSALY_INFO_TO(kCloakLogTarget,
                    "The compositing manager left; the censored window is painted by the overlay "
                    "alone again");
    redirect_unless_composited();
  }
  conn_->flush();
}

void WindowCloak::forget() {
  if (!conn_) return;
  auto& c = *conn_;
  redirected_ = XCB_WINDOW_NONE;  // gone with the window
  (void)cloak_record::store_entry(c.get(), c.root(), target_.id, std::nullopt);
  c.flush();
  conn_ = nullptr;
}

void WindowCloak::give_back() {
  if (!conn_) return;
  auto& c = *conn_;
  end_redirection();
  cloak_record::write_opacity(c.get(), target_.id, window_opacity_);
  if (frame_ != target_.id) cloak_record::write_opacity(c.get(), frame_, frame_opacity_);
  (void)cloak_record::store_entry(c.get(), c.root(), target_.id, std::nullopt);
  // A round trip: the window is painted again before whatever follows (the overlay's end) is done.
  (void)c.reply(xcb_get_input_focus_reply, xcb_get_input_focus(c.get()), "GetInputFocus");
  conn_ = nullptr;
}

Result<int> give_back_windows_left_hidden() {
  auto c = TESSALY_TRY(Connection::open());
  return cloak_record::restore(c.get(), c.root(), std::nullopt);
}

}  // namespace tessaly::platform
