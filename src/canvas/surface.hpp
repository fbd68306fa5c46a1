#pragma once

// Pixels to draw on, with their canvas.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "canvas/canvas.hpp"
#include "canvas/color.hpp"
#include "canvas/image.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

enum class PixelFormat : std::uint8_t {
  Bgra8888Premul,  // the surface's own form
  Rgba8888Premul,
  Rgba8888Unpremul,
};

// Thread rule: not shared and not locked. One thread at a time uses a surface and its canvas; a draw call
// may spread its rows over TBB's worker threads, but returns only when they are done. What leaves the
// surface for other threads is a snapshot (an Image). The pixels of a wrapped surface must not be
// touched by anyone else while it is in use.
class Surface {
 public:
  // A transparent surface of its own pixels; an error for a size that is not positive or too large.
  static Result<Surface, GeneralError> make(std::int32_t width, std::int32_t height);
  // A surface over pixels owned by someone else, `stride` pixels from row to row; they must outlive it.
  // An error for no pixels, a bad size or a stride below the width.
  static Result<Surface, GeneralError> wrap(Pixel* pixels, std::int32_t width, std::int32_t height, std::size_t stride);

  Surface(Surface&&) noexcept;
  Surface& operator=(Surface&&) noexcept;
  ~Surface();

  std::int32_t width() const;
  std::int32_t height() const;
  Canvas& canvas();

  // The pixels as they are now. The picture shares the surface's own pixels until the surface next changes
  // (copy on write: the first draw or state change after it moves the surface to a copy); a wrapped surface,
  // or a canvas with a save, layer or shaped clip open, gives a copy at once.
  Image snapshot();
  Pixel pixel(std::int32_t x, std::int32_t y);
  // Copies the rectangle at (x, y) of `width × height` pixels into `dst`, converted to `format`, rows
  // `row_bytes` apart. False when the rectangle is not inside the surface or `dst` is too small.
  bool read_pixels(PixelFormat format, std::span<std::uint8_t> dst, std::size_t row_bytes, std::int32_t x,
                   std::int32_t y, std::int32_t width, std::int32_t height);

  // For wrapped pixels that others write between draws: `mark_dirty` after they wrote (drawing must not
  // trust what it cached), `flush` before they read (every draw has reached the pixels).
  void mark_dirty();
  void flush();

 private:
  struct Impl;
  explicit Surface(std::unique_ptr<Impl> impl);
  // Gives the surface pixels of its own again, leaving the shared ones to the snapshot.
  static void detach(Impl& impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::canvas
