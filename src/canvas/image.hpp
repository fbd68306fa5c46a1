#pragma once

// An immutable picture: premultiplied BGRA pixels shared by every copy of the handle. Thread rule: copies
// may be made, read and dropped on any threads at once; nothing changes after construction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"

namespace tessaly::canvas {

class Image {
 public:
  // An empty handle: no pixels, size 0 × 0.
  Image() = default;

  // Takes the pixels (rows without gaps, width × height entries).
  static Image from_pixels(std::int32_t width, std::int32_t height, std::vector<Pixel> pixels);
  // The same, handing the pixels' buffer to `release` when the last handle goes (on that handle's thread),
  // so a scratch buffer can be kept for the next draw.
  static Image from_pixels(std::int32_t width, std::int32_t height, std::vector<Pixel> pixels,
                           void (*release)(std::vector<Pixel>&&));
  // Copies `height` rows of `width` pixels, `stride` pixels apart.
  static Image copy_of(const Pixel* pixels, std::int32_t width, std::int32_t height, std::size_t stride);
  // From 8-bit RGBA, unpremultiplied, rows without gaps (what PNG files hold).
  static Image from_rgba_unpremultiplied(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> rgba);

  bool is_empty() const { return !data_ || data_->width <= 0 || data_->height <= 0; }
  std::int32_t width() const { return data_ ? data_->width : 0; }
  std::int32_t height() const { return data_ ? data_->height : 0; }
  IRect bounds() const { return {0, 0, width(), height()}; }
  // Rows without gaps.
  std::span<const Pixel> pixels() const {
    return data_ ? std::span<const Pixel>(data_->pixels) : std::span<const Pixel>();
  }
  Pixel pixel(std::int32_t x, std::int32_t y) const {
    return data_->pixels[static_cast<std::size_t>(y) * data_->width + x];
  }
  // Whether both handles share the same pixels.
  bool same_pixels(const Image& other) const { return data_ == other.data_; }

 private:
  struct Data {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<Pixel> pixels;
    void (*release)(std::vector<Pixel>&&) = nullptr;
    Data() = default;
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ~Data() {
      if (release) release(std::move(pixels));
    }
  };
  explicit Image(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace tessaly::canvas
