/*
 * Provides the pixel memory that a frame is painted on, 4 bytes per pixel with no gap between
 * rows. The memory is either allocated here by create or borrowed from the caller by wrap; both
 * end in wrap_buffer, which puts a canvas on it. copy_from writes the pixels directly, while
 * drawing goes through an OpenSurfaceCanvasInterface, whose lifetime brackets the canvas work.
 */
#include "display_process/surface.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.hpp"

namespace tessaly::display_process {

namespace {
constexpr std::string_view kSurfaceLogTarget = "tessaly_lib::display_process::surface";
constexpr std::size_t kAlignment = 64;  // a cache line, and whole SIMD vectors for the pixel kernels

// Memory from std::aligned_alloc has to go back through std::free, not delete.
struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
}  // namespace

// An empty `owned` marks borrowed pixels, which is how the surface's destructor tells the two
// kinds apart.
struct FrameSurface::Buffer {
  std::uint8_t* pixels = nullptr;
  std::unique_ptr<std::uint8_t, AlignedFree> owned;  // `pixels` when they are the surface's own
  std::optional<canvas::Surface> canvas;             // draws on `pixels`; dropped before them
  ~Buffer() { canvas.reset(); }
};

namespace {
// The upper limit also keeps later arithmetic in range: 32767 × 32767 × 4 is 4,294,705,156 bytes,
// and both sides fit the signed 32-bit values the canvas takes.
Result<void> check_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767)
    return std::unexpected(
        Error::windows(PlatformError(0, fmt::format("Cannot create a surface of {}x{} pixels", width, height))));
  return {};
}
}  // namespace

Result<FrameSurface> FrameSurface::create(std::uint32_t width, std::uint32_t height) {
  TESSALY_INFO_TO(kSurfaceLogTarget, "Creating surface");
  TESSALY_TRY(check_size(width, height));
  const std::size_t size = std::size_t{width} * height * 4;
  auto* raw =
      static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, (size + kAlignment - 1) / kAlignment * kAlignment));
  if (!raw) throw std::bad_alloc();
  auto buffer = std::make_unique<Buffer>();
  buffer->owned.reset(raw);
  buffer->pixels = raw;
  std::memset(raw, 0, size);
  TESSALY_INFO_TO(kSurfaceLogTarget, "Creating canvas interface for surface");
  return wrap_buffer(std::move(buffer), width, height);
}

Result<FrameSurface> FrameSurface::wrap(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) {
  TESSALY_TRY(check_size(width, height));
  // A span larger than needed is accepted, but the start address must be a multiple of 64. The
  // memory stays the caller's and must outlive the surface.
  if (pixels.size() < std::size_t{width} * height * 4 || reinterpret_cast<std::uintptr_t>(pixels.data()) % kAlignment)
    return std::unexpected(
        Error::custom(GeneralError(fmt::format("Cannot paint {}x{} pixels in place in {} bytes at {}", width, height,
                                               pixels.size(), static_cast<const void*>(pixels.data())))));
  auto buffer = std::make_unique<Buffer>();
  buffer->pixels = pixels.data();
  return wrap_buffer(std::move(buffer), width, height);
}

Result<FrameSurface> FrameSurface::wrap_buffer(std::unique_ptr<Buffer> buffer, std::uint32_t width,
                                               std::uint32_t height) {
  auto* raw = buffer->pixels;
  // The last argument is the row length in pixels, equal to the width because rows are packed.
  auto wrapped = canvas::Surface::wrap(reinterpret_cast<canvas::Pixel*>(raw), static_cast<std::int32_t>(width),
                                       static_cast<std::int32_t>(height), width);
  if (!wrapped)
    return std::unexpected(Error::custom(GeneralError(
        fmt::format("Failed to create surface with width `{}`, height `{}`, and color type `BGRA8888`", width, height),
        std::make_shared<GeneralError>(std::move(wrapped).error()))));
  buffer->canvas.emplace(std::move(*wrapped));
  return FrameSurface(std::move(buffer), width, height);
}

FrameSurface::FrameSurface(std::unique_ptr<Buffer> buffer, std::uint32_t width, std::uint32_t height)
    : buffer_(std::move(buffer)), width_(width), height_(height) {}
FrameSurface::FrameSurface(FrameSurface&&) noexcept = default;
// The old buffer moves into `gone` and is dropped by the destructor on return, with the same
// logging as any other drop.
FrameSurface& FrameSurface::operator=(FrameSurface&& other) noexcept {
  FrameSurface gone(std::move(*this));
  buffer_ = std::move(other.buffer_);
  width_ = other.width_;
  height_ = other.height_;
  return *this;
}
FrameSurface::~FrameSurface() {
  // A moved-from surface has no buffer and leaves quietly; data() must not be called on one, since
  // it reads through the pointer.
  if (!buffer_) return;
  if (!buffer_->owned) {
    buffer_.reset();  // borrowed pixels: their owner releases them
    return;
  }
  TESSALY_SPAN("surface_drop");
  TESSALY_INFO_TO(kSurfaceLogTarget, "Dropping surface");
  buffer_.reset();
}

std::uint8_t* FrameSurface::data() const { return buffer_->pixels; }

void FrameSurface::copy_from(const std::uint8_t* src, std::uint32_t src_width, std::uint32_t src_height,
                             std::size_t src_stride, std::int32_t left, std::int32_t top) {
  std::uint8_t* dst = data();
  const std::size_t row_bytes = stride();
  // The source rectangle [left, left + width) × [top, top + height) clipped to the frame.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  // 64-bit sums keep left + width from overflowing. With left -10, a surface 100 wide and a source
  // 50 wide, x0 is 0, x1 is min(90, 50) = 50 and dx is 10: 10 black pixels, 50 copied, then 40
  // black.
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{left} + width_, src_width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{top} + height_, src_height);
  // Without an overlap dx and dy may lie outside the surface, so the loop tests this first and
  // paints whole rows black.
  const bool any = x1 > x0 && y1 > y0;
  const std::int64_t dx = x0 - left;  // where the copied part starts in the surface
  const std::int64_t dy = y0 - top;
  const std::size_t copy_bytes = any ? static_cast<std::size_t>(x1 - x0) * 4 : 0;
  static constexpr std::uint32_t kOpaqueBlack = 0xff000000u;
  auto fill_black = [](std::uint8_t* p, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(p + i * 4, &kOpaqueBlack, 4);
  };
  for (std::uint32_t y = 0; y < height_; ++y) {
    std::uint8_t* row = dst + std::size_t{y} * row_bytes;
    // Equals y + top: with top -5, dy is 5 and y0 is 0, so surface row 5 reads source row 0 and
    // rows 0 to 4 stay black.
    const std::int64_t sy = std::int64_t{y} - dy + y0;
    if (!any || std::int64_t{y} < dy || sy >= y1) {
      fill_black(row, width_);
      continue;
    }
    fill_black(row, static_cast<std::size_t>(dx));
    // Source pixels are taken with their alpha unchanged. memcpy requires that the source does not
    // overlap this surface's memory.
    std::memcpy(row + dx * 4, src + static_cast<std::size_t>(sy) * src_stride + static_cast<std::size_t>(x0) * 4,
                copy_bytes);
    const std::size_t after = static_cast<std::size_t>(dx) + copy_bytes / 4;
    fill_black(row + after * 4, width_ - after);
  }
}

// Marks the canvas dirty because code such as copy_from writes the pixels without telling it. The
// surface is held by reference and must be neither moved nor dropped while this object lives, as
// the destructor uses its buffer again.
OpenSurfaceCanvasInterface::OpenSurfaceCanvasInterface(FrameSurface& surface) : surface_(surface) {
  surface_.buffer_->canvas->mark_dirty();
}
OpenSurfaceCanvasInterface::~OpenSurfaceCanvasInterface() {
  TESSALY_SPAN("open_surface_canvas_interface_drop");
  // Flushing ends the drawing, so close this scope before the pixels are read or presented.
  surface_.buffer_->canvas->flush();
}
canvas::Surface& OpenSurfaceCanvasInterface::canvas_surface() { return *surface_.buffer_->canvas; }

}  // namespace tessaly::display_process
