// Picture decoding: the three formats into premultiplied BGRA, and bad bytes refused whole.

#include <gtest/gtest.h>

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "canvas/image_codec.hpp"

namespace tessaly::canvas {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RGBA, unpremultiplied.
Bytes encode_png(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

Bytes encode_jpeg(int width, int height, const Bytes& rgb) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(info.next_scanline) * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

int gif_write(GifFileType* file, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(file->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// A 2 × 2 GIF with palette red, green, blue, white; index 3 transparent.
Bytes encode_gif() {
  Bytes out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, gif_write, &error);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EXPECT_EQ(EGifPutScreenDesc(file, 2, 2, 2, 0, map), GIF_OK);
  GraphicsControlBlock gcb{0, false, 0, 3};
  GifByteType ext[4];
  const std::size_t n = EGifGCBToExtension(&gcb, ext);
  EXPECT_EQ(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(file, 0, 0, 2, 2, false, nullptr), GIF_OK);
  GifPixelType rows[2][2] = {{0, 1}, {2, 3}};
  for (auto& row : rows) EXPECT_EQ(EGifPutLine(file, row, 2), GIF_OK);
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

TEST(ImageCodecTest, PngWithAlphaIsPremultiplied) {
  // Opaque red, half-transparent white, transparent, opaque blue.
  const Bytes png = encode_png(2, 2, {255, 0, 0, 255, 255, 255, 255, 128, 9, 9, 9, 0, 0, 0, 255, 255});
  auto image = decode_image(png);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->width(), 2);
  ASSERT_EQ(image->height(), 2);
  EXPECT_EQ(image->pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(image->pixel(1, 0), 0x80808080u);
  EXPECT_EQ(image->pixel(0, 1), 0x00000000u);
  EXPECT_EQ(image->pixel(1, 1), 0xFF0000FFu);
}

TEST(ImageCodecTest, OpaqueJpegKeepsItsSizeAndIsOpaque) {
  Bytes rgb(16 * 8 * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i + 1] = 200;  // green
  auto image = decode_image(encode_jpeg(16, 8, rgb));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width(), 16);
  EXPECT_EQ(image->height(), 8);
  for (const Pixel p : image->pixels()) {
    EXPECT_EQ(pixel_a(p), 255);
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
  EXPECT_EQ(image->pixel(1, 1), 0u) << "the transparent index";
}

// A 1 × 1 PNG whose header declares this size.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes full = encode_png(1, 1, {1, 2, 3, 4});
  // Signature (8) + IHDR length/type (8): the width and height follow, then depth...; rewrite them
  // and the chunk's CRC.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) full[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &full[12], 17));
  put32(29, crc);
  return full;
}

TEST(ImageCodecTest, BadBytesFailWithTheDecodersMessage) {
  const Bytes png = encode_png(4, 4, Bytes(64, 200));
  Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() - 20));
  Bytes jpeg = encode_jpeg(16, 16, Bytes(16 * 16 * 3, 90));
  Bytes truncated_jpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  Bytes gif = encode_gif();
  Bytes truncated_gif(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(gif.size() - 6));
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
