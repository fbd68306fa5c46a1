/*
 * Ties a frame's buffer to the pool it came from: while a `FramePixels` lives its holder reads the
 * pixels, and its end hands the buffer back and wakes the capture thread.
 */
#include "platform/capture_frames.hpp"

#include "platform/capture.hpp"

namespace tessaly::platform {

FramePixels::FramePixels(std::shared_ptr<FramePool> pool, std::unique_ptr<FrameBuffer> buffer)
    : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
FramePixels::FramePixels(FramePixels&&) noexcept = default;
FramePixels& FramePixels::operator=(FramePixels&& other) noexcept {
  // Takes the buffer held until now, so that its destructor returns it to the pool; assigning over
  // `buffer_` directly would free it and leave the pool one short.
  FramePixels gone(std::move(*this));
  pool_ = std::move(other.pool_);
  buffer_ = std::move(other.buffer_);
  return *this;
}
FramePixels::~FramePixels() {
  // A moved-from object holds neither and returns nothing.
  if (!pool_ || !buffer_) return;
  std::lock_guard lock(pool_->lock);
  if (pool_->closed) return;  // the buffer is freed with this object
  pool_->returned.push_back(std::move(buffer_));
  pool_->wakeup.signal();
}
const std::uint8_t* FramePixels::data() const { return buffer_->data(); }
std::uint32_t FramePixels::width() const { return buffer_->width; }
std::uint32_t FramePixels::height() const { return buffer_->height; }
std::uint32_t FramePixels::stride() const { return buffer_->stride(); }
std::span<const std::uint8_t> FramePixels::bytes() const {
  return {buffer_->data(), std::size_t{buffer_->stride()} * buffer_->height};
}

}  // namespace tessaly::platform
