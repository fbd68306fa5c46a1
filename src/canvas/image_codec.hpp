#pragma once

// Decoding of encoded pictures (PNG, JPEG, GIF's first frame) into the program's premultiplied BGRA,
// and PNG encoding of a picture.

#include <cstdint>
#include <span>
#include <vector>

#include "canvas/image.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

// The most pixels a decoded picture may hold in all (8192 × 8192, 256 MiB of pixels). A header that
// declares more is refused before any pixel buffer exists, so a few bytes cannot ask for gigabytes.
inline constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{8192} * 8192;

// Decodes PNG, JPEG or GIF bytes (the format is told by the bytes themselves). Fails with "No image
// could be decoded" when the bytes are none of these, and with the decoder's own message when a
// readable header is followed by data that cannot be read or declares too many pixels: a picture is
// never returned half decoded.
Result<Image, GeneralError> decode_image(std::span<const std::uint8_t> bytes);

// Encodes a picture as an 8-bit RGBA PNG, unpremultiplied as PNG files hold colour. Fails with
// "Cannot encode an empty image as PNG" for an image without pixels, and with "Failed to encode PNG"
// over the encoder's message.
Result<std::vector<std::uint8_t>, GeneralError> encode_png(const Image& image);

}  // namespace tessaly::canvas
