#include "display_process/render_provider.hpp"

#include "core/channel.hpp"
#include "core/log.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kLogTarget = "tessaly_lib::display_process::render_provider";

Error event_loop_returned() { return Error::whatever("The event loop task has unexpectedly already returned"); }
}  // namespace

Result<RenderProvider> new_render_provider(const Display& display, std::uint32_t width, std::uint32_t height,
                                           platform::PresenterOptions options) {
  auto overlay = platform::OverlayWindow::start(display);
  if (!overlay) return std::unexpected(core::RecvError::closed().to_error());
  auto presenter = TESSALY_TRY(platform::Presenter::create(overlay->window(), width, height, options));
  return RenderProvider(std::move(*overlay), std::move(presenter));
}

RenderProvider& RenderProvider::operator=(RenderProvider&& other) noexcept {
  RenderProvider gone(std::move(*this));
  overlay_ = std::exchange(other.overlay_, std::nullopt);
  presenter_ = std::exchange(other.presenter_, std::nullopt);
  return *this;
}

RenderProvider::~RenderProvider() {
  if (!overlay_) return;
  TESSALY_SPAN("render_provider_drop");
  TESSALY_INFO("Dropping render provider");
  presenter_.reset();
  overlay_.reset();
}

Result<void> present_frame(RenderProvider& provider, platform::Connection& conn, const FrameSurface& surface) {
  if (provider.overlay_->has_ended()) return std::unexpected(event_loop_returned());
  TESSALY_TRY(platform::update_overlay_z_order(conn, provider.overlay_->window(), provider.overlay_->display()));
  // false: the server still reads both buffers, so this frame is dropped rather than waited for.
  (void)TESSALY_TRY(provider.presenter_->present(surface.bytes(), static_cast<std::uint32_t>(surface.stride())));
  return {};
}

Result<void> resize_swap_chain(RenderProvider& provider, std::uint32_t width, std::uint32_t height) {
  if (provider.overlay_->has_ended()) return std::unexpected(event_loop_returned());
  return provider.presenter_->resize(width, height);
}

}  // namespace tessaly::display_process
