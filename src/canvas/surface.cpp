/*
 * Gives a Cairo image surface and a canvas one block of pixels to draw into, either the surface's
 * own or a caller's. `make` allocates and then goes through `wrap`, so both kinds are set up by
 * the same code. A snapshot of own pixels hands the block to an Image without copying and hooks
 * the canvas; the next change calls `detach`, which copies the pixels back and points Cairo at the
 * copy. Cairo may hold drawing back, so `snapshot`, `pixel` and `read_pixels` flush before they
 * read.
 */
#include "canvas/surface.hpp"

#include <cstring>

#include <fmt/format.h>
#include <vector>

#include "canvas/detail/cairo_util.hpp"
#include "core/panic.hpp"

namespace tessaly::canvas {

// `pixels` points at the block in use in each of three states: `own` is filled; `own` is empty and
// `shared` holds the block; or both are empty and the block is a caller's.
struct Surface::Impl {
  std::vector<Pixel> own;  // empty for a wrapped buffer, and while `shared` holds the pixels
  // The last snapshot while it still shows the pixels: they are its own (copy on write).
  std::optional<Image> shared;
  Pixel* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::size_t stride = 0;
  detail::CairoSurfacePtr surface;
  // Declared after `surface` so that it is destroyed first, also when move assignment drops an
  // Impl without running the destructor of Surface.
  std::unique_ptr<Canvas> canvas;
};

namespace {

// Large enough for any screen, small enough that sizes in bytes stay far from overflow.
constexpr std::int32_t kMaxSide = 1 << 15;

GeneralError bad_size(std::int32_t width, std::int32_t height) {
  return GeneralError(
      fmt::format("A surface of {} × {} pixels is not possible (each side 1 to {})", width, height, kMaxSide));
}

}  // namespace

Surface::Surface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Surface::Surface(Surface&&) noexcept = default;
Surface& Surface::operator=(Surface&&) noexcept = default;
Surface::~Surface() {
  if (impl_) {
    // The canvas holds a reference to the surface; it goes first.
    impl_->canvas.reset();
    impl_->surface.reset();
  }
}

Result<Surface, GeneralError> Surface::make(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    return std::unexpected(bad_size(width, height));
  std::vector<Pixel> own(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  Pixel* data = own.data();
  // The rows lie edge to edge, so the stride is the width; `own` is filled in only once `wrap` has
  // succeeded, and until then the local vector keeps the pixels alive.
  auto surface = wrap(data, width, height, static_cast<std::size_t>(width));
  if (surface) surface->impl_->own = std::move(own);  // moving a vector keeps its buffer
  return surface;
}

Result<Surface, GeneralError> Surface::wrap(Pixel* pixels, std::int32_t width, std::int32_t height,
                                            std::size_t stride) {
  if (!pixels) return std::unexpected(GeneralError("A surface was asked to wrap no pixels"));
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide)
    return std::unexpected(bad_size(width, height));
  // The upper limit of 131072 pixels keeps the row size at 524288 bytes or less, well within the
  // int Cairo takes.
  if (stride < static_cast<std::size_t>(width) || stride > static_cast<std::size_t>(kMaxSide) * 4) {
    return std::unexpected(
        GeneralError(fmt::format("A surface {} pixels wide cannot have rows {} pixels apart", width, stride)));
  }
  auto impl = std::make_unique<Impl>();
  impl->pixels = pixels;
  impl->width = width;
  impl->height = height;
  impl->stride = stride;
  impl->surface.reset(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32,
                                                          width, height, static_cast<int>(stride * 4)));
  // Cairo reports failure through an object in an error state, not a null pointer, so the status
  // has to be asked.
  if (const cairo_status_t status = cairo_surface_status(impl->surface.get()); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(
        GeneralError(fmt::format("Cairo cannot make the surface: {}", cairo_status_to_string(status))));
  }
  detail::CairoPtr cr(cairo_create(impl->surface.get()));
  if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(
        GeneralError(fmt::format("Cairo cannot draw on the surface: {}", cairo_status_to_string(status))));
  }
  impl->canvas.reset(
      new Canvas(width, height, std::make_unique<detail::CanvasContext>(detail::CanvasContext{std::move(cr)})));
  return Surface(std::move(impl));
}

std::int32_t Surface::width() const { return impl_->width; }
std::int32_t Surface::height() const { return impl_->height; }
Canvas& Surface::canvas() { return *impl_->canvas; }

Image Surface::snapshot() {
  Impl& impl = *impl_;
  if (impl.shared) return *impl.shared;
  cairo_surface_flush(impl.surface.get());
  // Only pixels of its own, with a canvas whose state a new Cairo context can take over, are shared.
  if (impl.own.empty() || !impl.canvas->state_is_simple()) {
    return Image::copy_of(impl.pixels, impl.width, impl.height, impl.stride);
  }
  // Moving the vector keeps its buffer, so Cairo goes on reading (never writing) it until the next change.
  impl.shared = Image::from_pixels(impl.width, impl.height, std::move(impl.own));
  // The Impl is on the heap and stays put when the Surface is moved, so the reference captured
  // here goes on pointing at it.
  impl.canvas->before_change_ = [&impl] { detach(impl); };
  return *impl.shared;
}

// Order matters: the pixels are copied while `shared` still holds them, the canvas and `surface`
// move to the copy, and only then is the snapshot let go, since it may be the last owner of the
// old block.
void Surface::detach(Impl& impl) {
  if (!impl.shared) return;
  const std::span<const Pixel> pixels = impl.shared->pixels();
  impl.own.assign(pixels.begin(), pixels.end());
  impl.pixels = impl.own.data();
  detail::CairoSurfacePtr surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(impl.pixels),
                                                                      CAIRO_FORMAT_ARGB32, impl.width, impl.height,
                                                                      static_cast<int>(impl.stride * 4)));
  detail::CairoPtr cr(cairo_create(surface.get()));
  // A context made on a failed surface is in error too, so this one check covers both calls.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) TESSALY_PANIC("Cairo cannot draw on a surface's new pixels");
  impl.canvas->retarget(detail::CanvasContext{std::move(cr)});
  impl.surface = std::move(surface);
  impl.canvas->before_change_ = nullptr;
  impl.shared.reset();
}

// `x` and `y` must lie inside the surface; the index is not checked.
Pixel Surface::pixel(std::int32_t x, std::int32_t y) {
  cairo_surface_flush(impl_->surface.get());
  return impl_->pixels[static_cast<std::size_t>(y) * impl_->stride + static_cast<std::size_t>(x)];
}

bool Surface::read_pixels(PixelFormat format, std::span<std::uint8_t> dst, std::size_t row_bytes, std::int32_t x,
                          std::int32_t y, std::int32_t width, std::int32_t height) {
  // Comparing `x` with the width left over avoids the overflow that `x + width` could have. The
  // last row needs only its pixels, not a full `row_bytes`: 10 × 3 pixels with rows 64 bytes apart
  // need 64 * 2 + 40 = 168 bytes.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > impl_->width - width || y > impl_->height - height ||
      row_bytes < static_cast<std::size_t>(width) * 4 ||
      dst.size() < row_bytes * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * 4) {
    return false;
  }
  cairo_surface_flush(impl_->surface.get());
  for (std::int32_t j = 0; j < height; ++j) {
    const Pixel* src = impl_->pixels + static_cast<std::size_t>(y + j) * impl_->stride + x;
    std::uint8_t* out = dst.data() + static_cast<std::size_t>(j) * row_bytes;
    for (std::int32_t i = 0; i < width; ++i, out += 4) {
      const Pixel p = src[i];
      switch (format) {
        case PixelFormat::Bgra8888Premul:
          std::memcpy(out, &p, 4);
          break;
        case PixelFormat::Rgba8888Premul:
          out[0] = pixel_r(p), out[1] = pixel_g(p), out[2] = pixel_b(p), out[3] = pixel_a(p);
          break;
        case PixelFormat::Rgba8888Unpremul: {
          const std::uint32_t argb = pixel_to_argb(p);
          out[0] = static_cast<std::uint8_t>(argb >> 16), out[1] = static_cast<std::uint8_t>(argb >> 8),
          out[2] = static_cast<std::uint8_t>(argb), out[3] = static_cast<std::uint8_t>(argb >> 24);
          break;
        }
      }
    }
  }
  return true;
}

void Surface::mark_dirty() { cairo_surface_mark_dirty(impl_->surface.get()); }
void Surface::flush() { cairo_surface_flush(impl_->surface.get()); }

}  // namespace tessaly::canvas
