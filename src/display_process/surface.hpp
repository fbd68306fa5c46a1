#pragma once

// The display process's picture of a frame: an aligned BGRA premultiplied buffer of the area the overlay
// covers, its own or a presenter's shared buffer. The captured frame is copied into it, inference reads
// it, the renderer draws on it through its canvas surface while an `OpenSurfaceCanvasInterface` is open,
// and the presenter sends it (from its own buffer without a copy).

#include <cstdint>
#include <memory>
#include <span>

#include "canvas/surface.hpp"
#include "core/error.hpp"
#include "inference/letterbox.hpp"

namespace tessaly::display_process {

// Thread rule: owned and used by the display process's thread alone; nothing in it is shared or locked.
class FrameSurface {
 public:
  // Fails with a platform error for a size of 0, and with the custom kind when the canvas cannot wrap it.
  static Result<FrameSurface> create(std::uint32_t width, std::uint32_t height);
  // Over pixels it does not own (a presenter's shared buffer, painted in place and sent uncopied):
  // `pixels` holds `height` rows of `width` × 4 bytes, 64-byte aligned, and must outlive the surface.
  static Result<FrameSurface> wrap(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);

  FrameSurface(FrameSurface&&) noexcept;
  FrameSurface& operator=(FrameSurface&&) noexcept;
  ~FrameSurface();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t stride() const { return std::size_t{width_} * 4; }  // bytes per row
  std::span<std::uint8_t> bytes() { return {data(), stride() * height_}; }
  std::span<const std::uint8_t> bytes() const { return {data(), stride() * height_}; }
  inference::FrameView frame_view() const { return {bytes(), width_, height_, stride()}; }

  // Copies the rectangle of `src` (rows `src_stride` bytes apart, `src_width` × `src_height` pixels)
  // starting at (`left`, `top`) to the surface's origin, clipped to both; whatever that leaves uncovered
  // is opaque black (a frame from before a geometry change can be smaller than the surface).
  void copy_from(const std::uint8_t* src, std::uint32_t src_width, std::uint32_t src_height, std::size_t src_stride,
                 std::int32_t left, std::int32_t top);

 private:
  friend class OpenSurfaceCanvasInterface;
  struct Buffer;
  FrameSurface(std::unique_ptr<Buffer> buffer, std::uint32_t width, std::uint32_t height);
  static Result<FrameSurface> wrap_buffer(std::unique_ptr<Buffer> buffer, std::uint32_t width, std::uint32_t height);
  std::uint8_t* data() const;

  std::unique_ptr<Buffer> buffer_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The surface opened for drawing: the canvas treats the pixels as changed behind its back when opened,
// and every draw has reached the pixels once the guard is released. At most one per surface at a time,
// within one frame's painting.
class OpenSurfaceCanvasInterface {
 public:
  explicit OpenSurfaceCanvasInterface(FrameSurface& surface);
  ~OpenSurfaceCanvasInterface();
  OpenSurfaceCanvasInterface(const OpenSurfaceCanvasInterface&) = delete;
  OpenSurfaceCanvasInterface& operator=(const OpenSurfaceCanvasInterface&) = delete;

  canvas::Surface& canvas_surface();

 private:
  FrameSurface& surface_;
};

}  // namespace tessaly::display_process
