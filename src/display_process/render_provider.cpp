/*
 * Joins the overlay window and its presenter into one movable object and sends frames through it.
 * Creation starts the window, makes the presenter for it and lays a FrameSurface over each
 * presenter buffer; resizing repeats that last step. Since the surfaces point into the presenter's
 * buffers and the presenter draws to the window, teardown runs in the opposite order.
 */
#include "display_process/render_provider.hpp"

#include "core/channel.hpp"
#include "core/log.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kRenderProviderLogTarget = "tessaly_lib::display_process::render_provider";

Error event_loop_returned() { return Error::whatever("The event loop task has unexpectedly already returned"); }
}  // namespace

Result<RenderProvider> new_render_provider(const Display& display, std::uint32_t width, std::uint32_t height,
                                           platform::PresenterOptions options) {
  auto overlay = platform::OverlayWindow::start(display);
  if (!overlay) return std::unexpected(core::RecvError::closed().to_error());
  auto presenter = TESSALY_TRY(platform::Presenter::create(overlay->window(), width, height, options));
  RenderProvider provider(std::move(*overlay), std::move(presenter));
  TESSALY_TRY(provider.wrap_presenter_buffers());
  return provider;
}

Result<void> RenderProvider::wrap_presenter_buffers() {
  in_place_.clear();
  // Surface i lies over presenter buffer i; in_place_surface relies on this when it uses the free
  // buffer's number as an index.
  for (std::size_t i = 0; i < presenter_->buffer_count(); ++i)
    in_place_.push_back(
        TESSALY_TRY(FrameSurface::wrap(presenter_->buffer(i), presenter_->width(), presenter_->height())));
  return {};
}

FrameSurface* RenderProvider::in_place_surface() {
  if (in_place_.empty()) return nullptr;
  const auto free = presenter_->free_buffer();
  return free ? &in_place_[*free] : nullptr;
}

RenderProvider& RenderProvider::operator=(RenderProvider&& other) noexcept {
  // `gone` takes the old parts and drops them through the destructor, in its order, once the new
  // ones are in place. std::exchange leaves `other` without an overlay, which a plain move of the
  // optional would not do.
  RenderProvider gone(std::move(*this));
  overlay_ = std::exchange(other.overlay_, std::nullopt);
  presenter_ = std::exchange(other.presenter_, std::nullopt);
  in_place_ = std::exchange(other.in_place_, {});
  return *this;
}

RenderProvider::~RenderProvider() {
  // No overlay means this object was moved from, so there is nothing to drop or log.
  if (!overlay_) return;
  TESSALY_SPAN("render_provider_drop");
  TESSALY_INFO_TO(kRenderProviderLogTarget, "Dropping render provider");
  in_place_.clear();  // over the presenter's buffers
  presenter_.reset();
  overlay_.reset();
}

Result<bool> present_frame(RenderProvider& provider, platform::Connection& conn, const FrameSurface& surface) {
  if (provider.overlay_->has_ended()) return std::unexpected(event_loop_returned());
  TESSALY_TRY(platform::update_overlay_z_order(conn, provider.overlay_->window(), provider.overlay_->display()));
  // false: the server still reads both buffers, so this frame is dropped rather than waited for.
  return provider.presenter_->present(surface.bytes(), static_cast<std::uint32_t>(surface.stride()));
}

Result<void> resize_swap_chain(RenderProvider& provider, std::uint32_t width, std::uint32_t height) {
  if (provider.overlay_->has_ended()) return std::unexpected(event_loop_returned());
  // If the resize then fails, the list stays empty and in_place_surface returns null instead of a
  // surface over released memory.
  provider.in_place_.clear();  // their buffers go with the old size
  TESSALY_TRY(provider.presenter_->resize(width, height));
  return provider.wrap_presenter_buffers();
}

}  // namespace tessaly::display_process
