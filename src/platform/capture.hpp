#pragma once

// Continuous capture of a display into BGRA frames (alpha 255), on a thread with its own connection.
//
// A window is read from its Composite pixmap (its top-level's, decorations included, cut to its frame
// bounds), so windows above it, the overlay among them, never show in the frame. A monitor is composed
// from the redirected top-level windows in stacking order over the root background, skipping every
// window excluded from capture. The background is the `_XROOTPMAP_ID` pixmap when that is set, else the
// root window's own background (a colour or tile however it was set), read again for every frame
// through an off-screen window of ours; black only where another program (a compositing manager)
// already redirects the root's windows. Damage paces the capture, at most once per refresh interval;
// damage of excluded windows is not watched. Frames go into a newest-wins channel from a pool of three
// buffers (MIT-SHM segments when the server has them): a frame waiting in the channel is replaced by a
// newer one and its buffer comes back. The third buffer lets a consumer keep its last frame across its
// turns (to paint it again) while the frame waiting for it still is the newest; only while the consumer
// holds two buffers and the channel the third does capture wait for one to come back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/channel.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

// The property by which a window excludes itself from monitor capture (any value). It must be set
// before the window is mapped.
inline constexpr std::string_view kCaptureExcludedProperty = "_TESSALY_CAPTURE_EXCLUDED";
Result<void> set_excluded_from_capture(Connection& c, xcb_window_t window);

struct FramePool;
struct FrameBuffer;

// One captured picture: rows of BGRA pixels, premultiplied, alpha 255. Releasing it returns its buffer
// to the capture's pool.
//
// Thread rule: a frame belongs to whoever holds it and may be read and released on any thread; the
// release takes the pool's lock, the one thing it shares with the capture thread (after the capture
// has ended, the buffer is simply freed).
class FramePixels {
 public:
  FramePixels(FramePixels&&) noexcept;
  FramePixels& operator=(FramePixels&&) noexcept;
  ~FramePixels();

  const std::uint8_t* data() const;
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t stride() const;  // bytes per row
  std::span<const std::uint8_t> bytes() const;

 private:
  friend class CaptureThread;
  FramePixels(std::shared_ptr<FramePool> pool, std::unique_ptr<FrameBuffer> buffer);
  std::shared_ptr<FramePool> pool_;
  std::unique_ptr<FrameBuffer> buffer_;
};

struct CapturedFrame {
  FramePixels pixels;
  std::chrono::steady_clock::time_point arrived_at;
  // Time since the previous frame of the session; absent for its first frame.
  std::optional<std::chrono::steady_clock::duration> capture_delta;
  // The events that can change the display's geometry (windows configured, mapped or reparented, root
  // properties such as the work area and the resource database, RandR changes; for a window its frame
  // extents and state too) that the session had counted when it sent this frame, from its start. Every
  // such event the server sent before drawing the frame is counted, so a frame with the same count as an
  // earlier one was drawn with no such change since that one was.
  std::uint64_t geometry_serial = 0;
  // The layouts the session has captured, counted from its start: one more each time what a frame shows
  // may have been laid out anew (the captured window's size, or its place in its top-level, changed; it
  // was mapped, unmapped or framed anew; the session's frame size or the monitor changed). Counted as the
  // geometry serial is, so two frames with the same count show one layout; moves of a window alone do not
  // count. A frame whose count differs from the one a scan saw shows a picture that scan has not seen.
  std::uint64_t layout_serial = 0;
};

struct CaptureOptions {
  bool allow_shm = true;  // false: plain image requests even when the server has MIT-SHM
  // true: after the first frame, each frame is captured only once `request_frame` asked for it (and the
  // display has changed since the last one, at most once per refresh interval as always). A consumer that
  // asks when it is about to be done with its frame gets the next one fresh, and no capture is spent on
  // frames it would never take.
  bool on_demand = false;
};

// Thread rule: the session is used by the thread that owns it, one call at a time; it is not a shared
// object. Behind it, the capture thread alone touches the X connection, the display's windows and the
// buffers not handed out, and sends the frames. The owner reaches it only through atomics (stop, ended,
// shm in use), a pending resize under a lock of the capture thread's own, and a wake-up: so `resize`,
// `uses_shm` and `has_ended` never wait for a frame. Destruction requests the stop and joins the thread,
// which sees the request at its next turn (a frame being captured is finished first). `frames()` is the
// channel's one receiver, used by one waiter at a time (core/channel.hpp).
class CaptureSession {
 public:
  // `width` × `height` is the frame size (the display's size as its geometry reports it); the content
  // is clipped to it, anything it does not cover is black. A window that does not exist fails with
  // `InvalidDisplay`; a monitor that does not exist, a size that is not positive or a server without
  // Composite, Damage or Render fail with a platform error.
  static Result<CaptureSession> start(const Display& display, std::int32_t width, std::int32_t height,
                                      std::uint32_t refresh_rate, CaptureOptions options = {});

  CaptureSession(CaptureSession&&) noexcept;
  CaptureSession& operator=(CaptureSession&&) noexcept;
  // Stops and joins the thread. Frames already handed out stay valid.
  ~CaptureSession();

  // The channel closes when the capture ends on its own (its window was destroyed, its connection broke).
  core::NewestReceiver<CapturedFrame>& frames();

  // New buffers of the new size for the following frames (also when the size is unchanged); the monitor's
  // rectangle is read again. The refresh interval stays as it was.
  Result<void> resize(std::int32_t width, std::int32_t height);

  // On demand: asks for the next frame (several requests before it is captured ask for one frame). Does
  // nothing more than wake the capture thread otherwise.
  void request_frame();
  // On demand: asks for the next frame to be ready by `ready_at`: it is captured starting as long before
  // as the session's recent captures took (at once when that time has passed), so that a consumer busy
  // until then gets it fresh. Of several requests for one frame, the earliest time holds.
  void request_frame_by(std::chrono::steady_clock::time_point ready_at);

  bool uses_shm() const;
  bool has_ended() const;

 private:
  struct State;
  explicit CaptureSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::platform
