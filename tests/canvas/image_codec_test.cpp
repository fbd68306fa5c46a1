// Picture decoding: the three formats into premultiplied BGRA, and bad bytes refused whole.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "canvas/image_codec.hpp"
#include "canvas/image_encoders.hpp"

namespace tessaly::canvas {
namespace {

using testing::Bytes;
using testing::encode_gif;
using testing::encode_jpeg;
using testing::encode_png;
using testing::png_header_only;

// Round-trips small pictures through the test encoders and decode_image, then checks the pixels or
// the error. PNG and GIF are lossless, so their pixels are compared as exact 32-bit values with
// alpha in the top byte, then red, green and blue. JPEG is compared within a tolerance. The last
// test runs a table of bad inputs and matches the start of each message.
TEST(ImageCodecTest, PngWithAlphaIsPremultiplied) {
  // Opaque red, half-transparent white, transparent, opaque blue.
  const Bytes png = encode_png(2, 2, {255, 0, 0, 255, 255, 255, 255, 128, 9, 9, 9, 0, 0, 0, 255, 255});
  auto image = decode_image(png);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->width(), 2);
  ASSERT_EQ(image->height(), 2);
  EXPECT_EQ(image->pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(image->pixel(1, 0), 0x80808080u);
  // At alpha 0 the stored colour 9, 9, 9 must vanish too: 9 * 0 / 255 = 0 in each channel.
  EXPECT_EQ(image->pixel(0, 1), 0x00000000u);
  EXPECT_EQ(image->pixel(1, 1), 0xFF0000FFu);
}

TEST(ImageCodecTest, OpaqueJpegKeepsItsSizeAndIsOpaque) {
  Bytes rgb(16 * 8 * 3);
  // The vector starts zeroed, so red and blue stay 0.
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i + 1] = 200;  // green
  auto image = decode_image(encode_jpeg(16, 8, rgb));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width(), 16);
  EXPECT_EQ(image->height(), 8);
  for (const Pixel p : image->pixels()) {
    EXPECT_EQ(pixel_a(p), 255);
    // JPEG rounds in its colour conversion and transform even at quality 100, so an exact 200
    // can't be expected.
    EXPECT_NEAR(pixel_g(p), 200, 3);
    EXPECT_LE(pixel_r(p), 3);
  }
}

TEST(ImageCodecTest, GifFirstFrameWithTransparency) {
  auto image = decode_image(encode_gif());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(image->pixel(1, 0), 0xFF00FF00u);
  EXPECT_EQ(image->pixel(0, 1), 0xFF0000FFu);
  // Palette entry 3 is white, yet the pixel must be all zero, as premultiplied colour can't exceed
  // its alpha.
  EXPECT_EQ(image->pixel(1, 1), 0u) << "the transparent index";
}

TEST(ImageCodecTest, BadBytesFailWithTheDecodersMessage) {
  const Bytes png = encode_png(4, 4, Bytes(64, 200));
  // The last 20 bytes are the 12-byte IEND chunk and 8 bytes of the chunk before it, so the header
  // still reads well and the failure comes later.
  Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() - 20));
  Bytes jpeg = encode_jpeg(16, 16, Bytes(16 * 16 * 3, 90));
  Bytes truncated_jpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  Bytes gif = encode_gif();
  Bytes truncated_gif(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(gif.size() - 6));
  // 8193 × 8192 is one column over the limit: 67,117,056 pixels against 67,108,864.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message_start;
  } cases[] = {
      {"empty", {}, "No image could be decoded"},
      {"not a picture", {'h', 'e', 'l', 'l', 'o'}, "No image could be decoded"},
      {"truncated PNG", truncated, "PNG data is corrupt: "},
      {"truncated JPEG", truncated_jpeg, "JPEG data is corrupt: "},
      {"truncated GIF", truncated_gif, "GIF data is corrupt: "},
      {"PNG of 100000 × 100000", png_header_only(100000, 100000),
       "PNG image of 100000 × 100000 pixels is larger than 8192 × 8192 pixels in all"},
      {"PNG of 8193 × 8192", png_header_only(8193, 8192), "PNG image of 8193 × 8192 pixels is larger"},
  };
  for (const Case& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.name;
    EXPECT_TRUE(image.error().message().starts_with(c.message_start)) << c.name << ": " << image.error().message();
  }
}

}  // namespace
}  // namespace tessaly::canvas
