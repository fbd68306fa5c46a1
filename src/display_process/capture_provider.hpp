#pragma once

// The stream of captured frames of the instance's display. X images carry no cursor and no border, so
// there is nothing to switch off; the capture's pace is one refresh period (60 Hz when unknown).

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/display.hpp"
#include "core/error.hpp"
#include "platform/capture.hpp"

namespace tessaly::display_process {

// Thread rule: owned by the display process's thread; the capture thread behind it delivers frames into
// the newest-wins channel, which that thread alone receives from.
class CaptureProvider {
 public:
  CaptureProvider(CaptureProvider&& other) noexcept : session_(std::exchange(other.session_, std::nullopt)) {}
  CaptureProvider& operator=(CaptureProvider&&) noexcept;
  ~CaptureProvider();

  core::NewestReceiver<platform::CapturedFrame>& frames() { return session_->frames(); }
  // Frames are captured on demand: after the first, each one once this has asked for it.
  void request_frame() { session_->request_frame(); }
  // Asks for the next frame to be ready by `ready_at`, captured while the loop is still busy until then.
  void request_frame_by(std::chrono::steady_clock::time_point ready_at) { session_->request_frame_by(ready_at); }
  // New buffers at the new size; the pace stays as it was set at creation.
  Result<void> resize(std::int32_t width, std::int32_t height) { return session_->resize(width, height); }

 private:
  friend Result<CaptureProvider> new_capture_provider(const Display&, std::int32_t, std::int32_t, std::uint32_t,
                                                      platform::CaptureOptions);
  explicit CaptureProvider(platform::CaptureSession session) : session_(std::move(session)) {}
  std::optional<platform::CaptureSession> session_;
};

// A window that no longer exists fails with `InvalidDisplay` before anything is started.
Result<CaptureProvider> new_capture_provider(const Display& display, std::int32_t width, std::int32_t height,
                                             std::uint32_t refresh_rate, platform::CaptureOptions options = {});

}  // namespace tessaly::display_process
