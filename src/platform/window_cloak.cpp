#include "platform/window_cloak.hpp"

#include <utility>

#include <xcb/composite.h>

#include "core/log.hpp"
#include "platform/screen_picture.hpp"

namespace tessaly::platform {

namespace {
// The cloak is the overlay's; its thread logs under the render provider's name.
constexpr std::string_view kCloakLogTarget = "tessaly_lib::display_process::render_provider";

constexpr std::uint32_t kTransparent = 0;
}  // namespace

Result<WindowCloak> WindowCloak::hide(Connection& c, XWindow target, xcb_window_t frame) {
  WindowCloak cloak(c, target, frame);
  cloak.holder_ = cloak_record::new_holder();
  // Watched before anything is read: an opacity the window or its frame sets from now on is seen.
  cloak.watch_frame();
  cloak.window_opacity_ = cloak_record::read_opacity(c.get(), target.id);
  if (cloak.framed()) cloak.frame_opacity_ = cloak_record::read_opacity(c.get(), frame);
  // Recorded before anything changes: whatever happens next, the record can put it back.
  const auto held = cloak_record::hold(c.get(), c.root(), cloak.entry());
  if (!held) {
    cloak.conn_ = nullptr;
    return std::unexpected(platform_error("Failed to record the censored window's opacity"));
  }
  cloak.window_opacity_ = held->window_opacity;
  cloak.frame_opacity_ = held->frame_opacity;
  cloak_record::write_opacity(c.get(), target.id, kTransparent);
  if (cloak.framed()) cloak_record::write_opacity(c.get(), frame, kTransparent);
  if (auto running = compositing_manager_running(c)) cloak.composited_ = *running;
  cloak.take_redirection();
  c.flush();
  return cloak;
}

WindowCloak::WindowCloak(WindowCloak&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      target_(other.target_),
      frame_(other.frame_),
      holder_(other.holder_),
      redirected_(std::exchange(other.redirected_, false)),
      composited_(other.composited_),
      told_held_(other.told_held_),
      window_opacity_(other.window_opacity_),
      frame_opacity_(other.frame_opacity_) {}

WindowCloak::~WindowCloak() { give_back(); }

cloak_record::Entry WindowCloak::entry() const {
  return cloak_record::Entry{holder_, target_.id, frame_, window_opacity_, frame_opacity_};
}

void WindowCloak::watch_frame() {
  if (!framed()) return;
  // The frame's structure events are the tracker's on this connection too: both are asked for.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_->get(), frame_, XCB_CW_EVENT_MASK, &mask);
}

void WindowCloak::take_redirection() {
  auto& c = *conn_;
  if (redirected_ || !c.has_composite()) return;
  if (!framed() && composited_) {
    TESSALY_INFO_TO(kCloakLogTarget,
                    "A compositing manager paints the screen; it is given nothing of the censored "
                    "window to paint");
    return;
  }
  auto redirected = c.check(xcb_composite_redirect_window_checked(c.get(), target_.id, XCB_COMPOSITE_REDIRECT_MANUAL),
                            fmt::format("CompositeRedirectWindow of {:#x}", target_.id));
  if (redirected) {
    redirected_ = true;
    return;
  }
  const auto* p = redirected.error().source_as<PlatformError>();
  if (p && p->code() == XCB_ACCESS) {
    // Another holder of the window (or a program of its own) redirects it: it is taken up when that one
    // lets go, which the record tells.
    if (!std::exchange(told_held_, true))
      TESSALY_INFO_TO(kCloakLogTarget,
                      "Another program redirects the censored window; it is given nothing of it to "
                      "paint");
  } else {
    TESSALY_WARN_TO(kCloakLogTarget, "The X server goes on painting the censored window: {}",
                    redirected.error().display_text());
  }
}

void WindowCloak::end_redirection() {
  if (!std::exchange(redirected_, false)) return;
  xcb_composite_unredirect_window(conn_->get(), target_.id, XCB_COMPOSITE_REDIRECT_MANUAL);
}

void WindowCloak::follow_frame(xcb_window_t frame) {
  if (!conn_ || frame == frame_) return;
  auto& c = *conn_;
  frame_ = frame;
  watch_frame();
  (void)cloak_record::hold(c.get(), c.root(), entry());
  if (framed()) cloak_record::write_opacity(c.get(), frame_, kTransparent);
  // The window itself stays redirected, but for a top-level under a compositing manager.
  if (!framed() && composited_) end_redirection();
  take_redirection();
  c.flush();
}

void WindowCloak::compositing_changed(bool running) {
  if (!conn_ || composited_ == running) return;
  composited_ = running;
  if (framed()) return;
  if (running && redirected_) {
    TESSALY_INFO_TO(kCloakLogTarget,
                    "A compositing manager started; it is given nothing of the censored window to "
                    "paint");
    end_redirection();
  } else if (!running && !redirected_) {
    TESSALY_INFO_TO(kCloakLogTarget,
                    "The compositing manager left; the censored window is painted by the overlay "
                    "alone again");
    take_redirection();
  }
  conn_->flush();
}

void WindowCloak::opacity_changed(xcb_window_t window) {
  auto& c = *conn_;
  const auto now = cloak_record::read_opacity(c.get(), window);
  // Ours (or a 0 of its own, which hides it as well).
  if (now == kTransparent) return;
  const bool frame = window != target_.id;
  (frame ? frame_opacity_ : window_opacity_) = now;
  TESSALY_INFO_TO(kCloakLogTarget, "The censored window set its own opacity; it is kept hidden");
  cloak_record::record_own_opacity(c.get(), c.root(), target_.id, frame, now);
  cloak_record::write_opacity(c.get(), window, kTransparent);
  c.flush();
}

void WindowCloak::handle(const xcb_generic_event_t& event) {
  if (!conn_ || (event.response_type & kEventTypeMask) != XCB_PROPERTY_NOTIFY) return;
  auto& c = *conn_;
  const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
  if (e.atom == c.atom(cloak_record::kOpacityProperty) &&
      (e.window == target_.id || (framed() && e.window == frame_))) {
    opacity_changed(e.window);
  } else if (e.window == c.root() && e.atom == c.atom(cloak_record::kRecordProperty) && !redirected_ &&
             (framed() || !composited_)) {
    take_redirection();
    c.flush();
  }
}

void WindowCloak::forget() {
  if (!conn_) return;
  auto& c = *conn_;
  redirected_ = false;  // gone with the window
  (void)cloak_record::release(c.get(), c.root(), entry());
  // A round trip: the overlay's connection closes soon after, and a server that sees it hang up may drop
  // what it has not read yet, the record's write and the grab's end among it.
  (void)c.round_trip();
  conn_ = nullptr;
}

void WindowCloak::give_back() {
  if (!conn_) return;
  auto& c = *conn_;
  // Ended first: another holder that waits for the redirection takes it up once the record tells it.
  end_redirection();
  if (const auto last = cloak_record::release(c.get(), c.root(), entry())) {
    cloak_record::write_opacity(c.get(), target_.id, last->window_opacity);
    if (framed()) cloak_record::write_opacity(c.get(), frame_, last->frame_opacity);
  }
  // A round trip: the window is painted again before whatever follows (the overlay's end) is done.
  (void)c.round_trip();
  conn_ = nullptr;
}

Result<int> give_back_windows_left_hidden() {
  auto c = TESSALY_TRY(Connection::open());
  return cloak_record::restore(c.get(), c.root(), std::nullopt);
}

}  // namespace tessaly::platform
