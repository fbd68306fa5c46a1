#pragma once

// The overlay: a window laid over the display that shows the painted frames. It is override-redirect
// (no window manager touches it), never takes the focus, and has an empty input shape, so every click
// goes through to what lies beneath. It shows opaque black from its map until its first picture. Over a
// monitor it is excluded from capture and kept above every window; over a window it is kept directly above
// that window's top-level (sibling restacking, the one stacking that holds for an unmanaged window under
// any window manager or none) and moved, resized, hidden, shown, raised and destroyed with it as the
// window's events are read. It is then the window's only picture on the screen: the window is hidden from
// whatever paints the screen (`window_cloak.hpp`) for as long as the overlay lives, so that a part of it
// shown before the overlay follows shows what lies beneath, never the window's content. The window lives on
// a thread of its own, which also follows the display's work area and refresh rate at that rate. Frames
// reach it through a `Presenter` on the thread that paints them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

inline constexpr std::string_view kOverlayWindowTitle = "Tessaly Overlay";
inline constexpr std::string_view kOverlayWindowClass = "TessalyOverlay";

// Thread rule: the handle is used by the thread that owns it, one call at a time. The window's own
// thread alone talks to the server about it (placing, stacking, following the target); it shares with
// the handle only the stop request and the ended flag (atomics) and a wake-up. `window`, `display` and
// `initial_area` are set before `start` returns and never change, so they read nothing of that thread.
class OverlayWindow {
 public:
  // Returns once the window is shown on the display's work area, or with the failure of its set-up.
  static Result<OverlayWindow> start(const Display& display);

  OverlayWindow(OverlayWindow&&) noexcept;
  OverlayWindow& operator=(OverlayWindow&&) noexcept;
  // Stops the thread, which destroys the window.
  ~OverlayWindow();

  xcb_window_t window() const;
  const Display& display() const;
  // The work area the window was placed on at start.
  DisplayCoordinates initial_area() const;
  // Whether the thread has ended on its own (its geometry query or a move failed, or the connection broke).
  bool has_ended() const;

 private:
  struct State;
  explicit OverlayWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Puts the overlay at its place in the stacking order: above every window (monitor), or directly above
// the window's top-level (window; `InvalidDisplay` when the window no longer exists). Does not wait for
// the server beyond the existence check.
Result<void> update_overlay_z_order(Connection& c, xcb_window_t overlay, const Display& display);

struct PresenterOptions {
  bool allow_shm = true;  // false: plain image requests even when the server has MIT-SHM
};

// Puts frames on a window from the painting thread, through a connection of its own. With MIT-SHM it
// keeps two shared buffers and never waits for the server between frames: a frame goes into a buffer
// the server has finished reading, and when both are still being read the frame is dropped. A caller
// can also paint straight into a buffer the server is done with (`free_buffer`) and present it without
// a copy: the server then reads that buffer, and it is not handed out again until it has. Each frame
// also becomes the window's background, so that the server shows the last one at once wherever the
// window is exposed (shown again after a hide, uncovered, enlarged), without waiting for a new frame.
//
// Thread rule: not shared. One thread at a time (the painting thread) calls every member; the connection
// and the buffers are its own, so nothing is locked.
class Presenter {
 public:
  static Result<Presenter> create(xcb_window_t window, std::uint32_t width, std::uint32_t height,
                                  PresenterOptions options = {});

  Presenter(Presenter&&) noexcept;
  Presenter& operator=(Presenter&&) noexcept;
  ~Presenter();

  // `bgra` holds `height` rows of `stride` bytes, at least `width` × 4 of them each, premultiplied. True
  // when the frame was sent, false when it was dropped. Fails when the window is gone or the
  // connection broke. A frame that is exactly the buffer `free_buffer` last named is sent from there,
  // uncopied; one in any other shared buffer (which the server may be reading) is refused.
  Result<bool> present(std::span<const std::uint8_t> bgra, std::uint32_t stride);
  // The shared buffers (none without MIT-SHM), each `height` rows of `width` × 4 bytes; they stay valid
  // until `resize` or destruction.
  std::size_t buffer_count() const;
  std::span<std::uint8_t> buffer(std::size_t index) const;
  // A buffer that the server is not reading (after taking the completions it has sent), to be written
  // and then presented; none while the server reads both.
  std::optional<std::size_t> free_buffer();
  // New buffers of the new size.
  Result<void> resize(std::uint32_t width, std::uint32_t height);
  // Blocks until the server has read every frame sent, or the deadline passes (for shutdown and tests).
  Result<void> wait_idle(std::chrono::steady_clock::time_point deadline);

  std::uint32_t width() const;
  std::uint32_t height() const;
  bool uses_shm() const;

 private:
  struct State;
  explicit Presenter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::platform
