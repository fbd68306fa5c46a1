#pragma once

// The capture's own thread: it composes each frame in a pixmap of its own connection (a monitor's windows
// over the root's background, or one window's top-level), reads it into a pool buffer and sends it, paced by
// damage, the refresh rate and, on demand, the time a frame is wanted by. Internal to the capture.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/capture.hpp"
#include "platform/capture_frames.hpp"
#include "platform/capture_scene.hpp"
#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {

class CaptureThread {
 public:
  CaptureThread(Connection conn, Display display, std::int32_t width, std::int32_t height, std::uint32_t refresh_rate,
                core::NewestSender<CapturedFrame> frames, std::shared_ptr<FramePool> pool)
      : conn_(std::move(conn)),
        display_(display),
        width_(width),
        height_(height),
        interval_(capture_min_interval(refresh_rate)),
        frames_(std::move(frames)),
        pool_(std::move(pool)) {}

  Result<void> setup();
  void run();

  void request_stop() {
    stop_.store(true);
    pool_->wakeup.signal();
  }
  void request_resize(std::int32_t width, std::int32_t height) {
    {
      std::lock_guard lock(control_lock_);
      pending_resize_ = {width, height};
    }
    pool_->wakeup.signal();
  }
  // On demand, a frame is captured only once asked for; the first one is asked for from the start.
  void set_on_demand(bool on) { on_demand_ = on; }
  void request_frame_by(std::chrono::steady_clock::time_point ready_at) {
    {
      std::lock_guard lock(control_lock_);
      if (!wanted_ready_at_ || ready_at < *wanted_ready_at_) wanted_ready_at_ = ready_at;
      wanted_.store(true);
    }
    pool_->wakeup.signal();
  }
  void set_shm(bool on) { use_shm_.store(on); }
  bool uses_shm() const { return use_shm_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  bool is_window() const { return display_.as_window() != nullptr; }
  Result<void> setup_window_target();
  void compose_own_picture();
  Result<void> allocate(std::int32_t width, std::int32_t height);
  void release_x_resources();
  void take_returned_buffers();
  void handle_event(const xcb_generic_event_t& event);
  Result<void> watch_geometry();
  bool changes_geometry(const xcb_generic_event_t& event);
  // Whether a window target's event may lay its content out anew (see `CapturedFrame::layout_serial`).
  bool changes_layout(const xcb_generic_event_t& event);
  void sync_windows();
  void refresh_window_target();
  bool capture_once();
  bool compose_monitor();
  bool compose_window();
  void note_skip(std::string_view why);
  bool read_image(FrameBuffer& buffer);
  void composite_window(xcb_window_t window, xcb_visualid_t visual, std::uint8_t op, std::int16_t src_x,
                        std::int16_t src_y, std::int16_t dst_x, std::int16_t dst_y, std::uint16_t w, std::uint16_t h);

  Connection conn_;
  Display display_;
  std::int32_t width_;
  std::int32_t height_;
  std::chrono::microseconds interval_;
  core::NewestSender<CapturedFrame> frames_;
  std::shared_ptr<FramePool> pool_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> use_shm_{false};
  std::atomic<bool> wanted_{true};  // always true unless on demand
  bool on_demand_ = false;          // set before the thread starts
  std::mutex control_lock_;
  std::optional<std::pair<std::int32_t, std::int32_t>> pending_resize_;
  std::optional<std::chrono::steady_clock::time_point> wanted_ready_at_;  // on demand; under `control_lock_`

  RenderFormats formats_;
  xcb_pixmap_t dest_pixmap_ = 0;
  xcb_render_picture_t dest_picture_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<FrameBuffer>> free_;

  // Monitor capture.
  DisplayCoordinates monitor_rect_;
  std::vector<TrackedWindow> windows_;  // bottom to top
  xcb_pixmap_t root_background_ = XCB_NONE;
  xcb_window_t root_background_reader_ = XCB_WINDOW_NONE;
  bool structure_dirty_ = true;

  // Window capture. A framed window's own picture is put over its frame's: a censored window is redirected
  // by its overlay, and its frame's picture then holds nothing of it.
  xcb_window_t top_ = XCB_WINDOW_NONE;
  DisplayCoordinates top_outer_;
  xcb_visualid_t top_visual_ = 0;
  bool target_redirected_ = false;   // a framed target, redirected by the capture too so that it can be named
  DisplayCoordinates target_outer_;  // its picture's place on the root (border included)
  xcb_visualid_t target_visual_ = 0;
  xcb_damage_damage_t target_own_damage_ = 0;
  DisplayCoordinates bounds_;
  bool target_viewable_ = false;
  xcb_damage_damage_t target_damage_ = 0;
  bool target_gone_ = false;

  bool content_dirty_ = true;
  bool skipping_ = false;              // the last capture was skipped
  std::uint64_t geometry_serial_ = 0;  // see `CapturedFrame::geometry_serial`
  std::uint64_t layout_serial_ = 0;    // see `CapturedFrame::layout_serial`
  // The last configured place of the captured window and the size of its top-level, as their events told.
  std::optional<DisplayCoordinates> target_placed_;
  std::optional<std::pair<std::int32_t, std::int32_t>> top_size_;
  std::optional<std::uint8_t> randr_event_base_;
  std::optional<std::chrono::steady_clock::time_point> last_arrival_;
  std::chrono::steady_clock::time_point next_capture_at_{};
  // The time of the last captures: the shortest is how long before a frame is wanted its capture starts,
  // so that a capture slower than that makes its consumer wait rather than leave the frame waiting.
  std::array<std::chrono::steady_clock::duration, 8> recent_capture_times_{};
  std::size_t captures_ = 0;
  std::chrono::steady_clock::duration capture_time() const {
    const std::size_t n = std::min(captures_, recent_capture_times_.size());
    if (n == 0) return {};
    return *std::min_element(recent_capture_times_.begin(),
                             recent_capture_times_.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

}  // namespace tessaly::platform
