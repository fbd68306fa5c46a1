/*
 * Runs a CaptureThread behind a movable session object. Starting opens a separate connection,
 * prepares the worker on the calling thread and only then launches its thread; frames come back
 * through a newest-wins channel whose receiver the session keeps. The other calls are passed on to
 * the worker, and destroying the state stops and joins it.
 */
#include "platform/capture.hpp"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"
#include "platform/capture_thread.hpp"

namespace tessaly::platform {

// The checked request is waited on through `check`, so a failure is returned here.
Result<void> set_excluded_from_capture(Connection& c, xcb_window_t window) {
  const std::uint32_t one = 1;
  return c.check(xcb_change_property_checked(c.get(), XCB_PROP_MODE_REPLACE, window, c.atom(kCaptureExcludedProperty),
                                             XCB_ATOM_CARDINAL, 32, 1, &one),
                 fmt::format("ChangeProperty {} of {:#x}", kCaptureExcludedProperty, window));
}

// ---- CaptureSession -----------------------------------------------------------------------------------

struct CaptureSession::State {
  std::unique_ptr<CaptureThread> worker;
  std::thread thread;
  std::optional<core::NewestReceiver<CapturedFrame>> frames;

  // The thread runs on a raw pointer to `worker`, so it must be joined before the members are
  // destroyed. Both tests matter when setup fails: the worker exists then, but no thread was
  // started.
  ~State() {
    if (worker) worker->request_stop();
    if (thread.joinable()) thread.join();
  }
};

CaptureSession::CaptureSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from session has no state, so it may only be destroyed or assigned to.
CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;
CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
  // Holds the old state until the function returns; its destruction then stops and joins the
  // previous capture.
  CaptureSession gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}
CaptureSession::~CaptureSession() = default;

Result<CaptureSession> CaptureSession::start(const Display& display, std::int32_t width, std::int32_t height,
                                             std::uint32_t refresh_rate, CaptureOptions options) {
  TESSALY_INFO_TO(kCaptureLogTarget, "Starting capture of `{}` at {}x{}", display_debug_string(display), width, height);
  auto conn = TESSALY_TRY(Connection::open());
  if (!options.allow_shm) conn.disable_shm();
  auto [tx, rx] = core::newest_channel<CapturedFrame>();
  auto state = std::make_unique<State>();
  state->frames.emplace(std::move(rx));
  // Read before the connection is moved into the worker on the next statement.
  const bool shm = conn.has_shm();
  state->worker = std::make_unique<CaptureThread>(std::move(conn), display, width, height, refresh_rate, std::move(tx),
                                                  std::make_shared<FramePool>());
  state->worker->set_shm(shm);
  state->worker->set_on_demand(options.on_demand);
  // Setup runs before the thread exists, so its errors are returned to the caller.
  TESSALY_TRY(state->worker->setup());
  // The captured pointer stays valid when the session moves, because the worker lives on the heap.
  state->thread = core::start_named_thread(
      "capture", [worker = state->worker.get()] { worker->run(); },
      [](const PanicInfo&) { TESSALY_ERROR_TO(kCaptureLogTarget, "The capture thread panicked"); });
  return CaptureSession(std::move(state));
}

core::NewestReceiver<CapturedFrame>& CaptureSession::frames() { return *state_->frames; }

Result<void> CaptureSession::resize(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0)
    return std::unexpected(platform_error(fmt::format("Cannot capture frames of {}x{} pixels", width, height)));
  state_->worker->request_resize(width, height);
  return {};
}

// An empty time point is the clock's epoch, long past, so the frame is wanted at once.
void CaptureSession::request_frame() { state_->worker->request_frame_by({}); }
void CaptureSession::request_frame_by(std::chrono::steady_clock::time_point ready_at) {
  state_->worker->request_frame_by(ready_at);
}

bool CaptureSession::uses_shm() const { return state_->worker->uses_shm(); }
bool CaptureSession::has_ended() const { return state_->worker->ended(); }

}  // namespace tessaly::platform
