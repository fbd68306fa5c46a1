// PNG writing through libpng's simplified writer, which keeps its own error jumps inside the library.

#include <png.h>

#include <cstring>

#include <fmt/format.h>

#include "canvas/color.hpp"
#include "canvas/image_codec.hpp"

namespace tessaly::canvas {

// Repacks the pixels into a byte buffer and runs libpng over it twice, once to measure and once to
// write. A failure in either pass returns libpng's message with context, never a partly written
// PNG.
Result<std::vector<std::uint8_t>, GeneralError> encode_png(const Image& image) {
  if (image.is_empty()) return std::unexpected(GeneralError("Cannot encode an empty image as PNG"));

  std::vector<std::uint8_t> rgba(image.pixels().size() * 4);
  for (std::size_t i = 0; i < image.pixels().size(); ++i) {
    // PNG_FORMAT_RGBA means bytes in memory order, so shifts split the word the same way on any
    // endianness: 0x80FF4020 becomes FF 40 20 80.
    const std::uint32_t argb = pixel_to_argb(image.pixels()[i]);
    rgba[i * 4] = static_cast<std::uint8_t>(argb >> 16);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(argb >> 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(argb);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(argb >> 24);
  }

  png_image png;
  // libpng requires `opaque` to be null before a write, and the zeroing also clears the flags.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width());
  png.height = static_cast<png_uint_32>(image.height());
  png.format = PNG_FORMAT_RGBA;
  // First call: the size the encoded picture needs; second: the writing itself.
  png_alloc_size_t size = 0;
  // A row stride of 0 tells libpng the rows are tightly packed, as `rgba` is.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr) == 0) {
    return std::unexpected(GeneralError(png.message).context("Failed to encode PNG"));
  }
  std::vector<std::uint8_t> out(size);
  // `size` now goes in as the buffer's capacity and comes back as the bytes written, which the
  // resize below trims to.
  if (png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    return std::unexpected(GeneralError(png.message).context("Failed to encode PNG"));
  }
  out.resize(size);
  return out;
}

}  // namespace tessaly::canvas
