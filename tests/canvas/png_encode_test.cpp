// PNG encoding: what is written decodes back to the same premultiplied pixels.

#include <gtest/gtest.h>

#include <vector>

#include "canvas/color.hpp"
#include "canvas/image_codec.hpp"

namespace tessaly::canvas {
namespace {

// Checks PNG encoding by a round trip. Each unpremultiplied colour is premultiplied, encoded and
// decoded, and must come back bit for bit, with no tolerance for rounding. A second test checks
// that an empty image yields an error rather than a file.
TEST(PngEncodeTest, RoundTripsThroughTheDecoder) {
  const struct {
    const char* name;
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint32_t> argb;  // unpremultiplied 0xAARRGGBB
  } cases[] = {
      {"one opaque pixel", 1, 1, {0xFF102030}},
      {"channels stay apart", 3, 1, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF}},
      {"alpha is unpremultiplied on the way out", 2, 2, {0x80FFFFFF, 0x00000000, 0x40C08020, 0xFF000000}},
      {"a wide row",
       5,
       2,
       {0xFF010203, 0xFF040506, 0xC0708090, 0x20FF00FF, 0xFFFFFFFF, 0xFF000000, 0x01FFFFFF, 0x7F7F7F7F, 0xFEFEFEFE,
        0x10203040}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pixel> pixels;
    // For 0x80FFFFFF the stored channels are 128, 128, 128, 128; the file has to hold white at
    // alpha 128 for the decoder to premultiply back to the same pixel.
    for (const std::uint32_t argb : c.argb) pixels.push_back(argb_to_pixel(argb));
    const Image image = Image::from_pixels(c.width, c.height, pixels);

    auto png = encode_png(image);
    ASSERT_TRUE(png) << png.error().message();
    auto decoded = decode_image(*png);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The size must match before the loop, which indexes the decoded pixels by the source count.
    ASSERT_EQ(decoded->width(), c.width);
    ASSERT_EQ(decoded->height(), c.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      EXPECT_EQ(decoded->pixels()[i], pixels[i]) << "pixel " << i;
    }
  }
}

TEST(PngEncodeTest, AnEmptyImageIsRefused) {
  auto png = encode_png(Image());
  // Stops the test here on success, since the next line reads the error.
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "Cannot encode an empty image as PNG");
}

}  // namespace
}  // namespace tessaly::canvas
