#pragma once

// Puts the painted frames on the screen: the overlay window on its own thread (it follows the display's
// work area and, for a window, the window's place, size, stacking, visibility and life as its events are
// read) and a presenter on the display process's thread that sends each frame to it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/display.hpp"
#include "core/error.hpp"
#include "display_process/surface.hpp"
#include "platform/overlay.hpp"

namespace tessaly::display_process {

// Thread rule: owned and used by the display process's thread; it shares with the overlay's thread only
// what `OverlayWindow` shares (its stop request and ended flag).
class RenderProvider {
 public:
  RenderProvider(RenderProvider&& other) noexcept
      : overlay_(std::exchange(other.overlay_, std::nullopt)),
        presenter_(std::exchange(other.presenter_, std::nullopt)),
        in_place_(std::exchange(other.in_place_, {})) {}
  RenderProvider& operator=(RenderProvider&&) noexcept;
  ~RenderProvider();

  xcb_window_t overlay_window() const { return overlay_->window(); }
  bool has_ended() const { return overlay_->has_ended(); }

  // A surface over a presenter buffer that the server is not reading, for a frame to be painted in place
  // and presented without a copy; null when there is none (no shared memory, or the server still reads
  // both). Valid until the next call, `present_frame` of another surface, or `resize_swap_chain`.
  FrameSurface* in_place_surface();

 private:
  friend Result<RenderProvider> new_render_provider(const Display&, std::uint32_t, std::uint32_t,
                                                    platform::PresenterOptions);
  friend Result<bool> present_frame(RenderProvider&, platform::Connection&, const FrameSurface&);
  friend Result<void> resize_swap_chain(RenderProvider&, std::uint32_t, std::uint32_t);
  RenderProvider(platform::OverlayWindow overlay, platform::Presenter presenter)
      : overlay_(std::move(overlay)), presenter_(std::move(presenter)) {}
  // One surface over each of the presenter's shared buffers, made again when they are.
  Result<void> wrap_presenter_buffers();
  std::optional<platform::OverlayWindow> overlay_;
  std::optional<platform::Presenter> presenter_;
  std::vector<FrameSurface> in_place_;
};

// The presenter takes frames of `width` × `height` (the work area's size). A failed set-up of the overlay
// (logged by its thread) gives the channel-receive error.
Result<RenderProvider> new_render_provider(const Display& display, std::uint32_t width, std::uint32_t height,
                                           platform::PresenterOptions options = {});

// A surface from `in_place_surface` is sent as it is; any other is copied into a free buffer first.
// Fails when the overlay's thread has ended ("The event loop task has unexpectedly already returned"),
// when a window's target no longer exists (`InvalidDisplay`) and when the presenter fails (the overlay
// window is gone or the connection broke). A frame dropped because the server is behind is no error:
// false then.
Result<bool> present_frame(RenderProvider& provider, platform::Connection& conn, const FrameSurface& surface);
Result<void> resize_swap_chain(RenderProvider& provider, std::uint32_t width, std::uint32_t height);

}  // namespace tessaly::display_process
