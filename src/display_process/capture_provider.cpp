/*
 * Starts a capture session in on-demand mode and wraps it in a move-only owner. A moved-from owner
 * holds no session, so its destructor returns early and only the object still holding the session
 * logs the drop and ends it.
 */
#include "display_process/capture_provider.hpp"

#include "core/log.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kCaptureProviderLogTarget = "tessaly_lib::display_process::capture_provider";
}

Result<CaptureProvider> new_capture_provider(const Display& display, std::int32_t width, std::int32_t height,
                                             std::uint32_t refresh_rate, platform::CaptureOptions options) {
  TESSALY_INFO_TO(kCaptureProviderLogTarget, "Creating capture provider");
  options.on_demand = true;
  auto session = TESSALY_TRY(platform::CaptureSession::start(display, width, height, refresh_rate, options));
  return CaptureProvider(std::move(session));
}

CaptureProvider& CaptureProvider::operator=(CaptureProvider&& other) noexcept {
  // The session held so far moves into a local, whose destructor logs and ends it on return.
  CaptureProvider gone(std::move(*this));
  session_ = std::exchange(other.session_, std::nullopt);
  return *this;
}

CaptureProvider::~CaptureProvider() {
  if (!session_) return;
  TESSALY_SPAN("capture_provider_drop");
  TESSALY_INFO_TO(kCaptureProviderLogTarget, "Dropping capture provider");
  session_.reset();
}

}  // namespace tessaly::display_process
