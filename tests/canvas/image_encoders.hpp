/*
 * Builds tiny PNG, JPEG and GIF files in memory with libpng, libjpeg and giflib and returns each
 * as a byte vector, so the tests need no picture files. PNG takes two passes, one for the size and
 * one for the bytes; JPEG fills a buffer the library allocates; GIF arrives through a write
 * callback. A finished PNG can also be patched to declare another size. Calls wrapped in EXPECT
 * macros report a failure to the running test without stopping the encoder.
 */
#pragma once

// Small encoders of test pictures over the same libraries the decoder uses.

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessaly::canvas::testing {

using Bytes = std::vector<std::uint8_t>;

// RGBA, unpremultiplied.
inline Bytes encode_png(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  png_image image;
  // libpng wants this struct zeroed before first use, its opaque pointer above all.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only works out the size. A row stride of 0 means tightly packed
  // rows, here width * 4 bytes each.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

inline Bytes encode_jpeg(int width, int height, const Bytes& rgb) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates one with malloc and leaves it to the caller to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it is set first; the quality follows because the
  // defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(info.next_scanline) * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // buffer and size are final only after jpeg_finish_compress.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

inline int gif_write(GifFileType* file, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(file->UserData);
  out->insert(out->end(), data, data + length);
  // giflib takes any count other than length as a failed write.
  return length;
}

// A 2 × 2 GIF with palette red, green, blue, white; index 3 transparent.
inline Bytes encode_gif() {
  Bytes out;
  int error = 0;
  GifFileType* file = EGifOpen(&out, gif_write, &error);
  GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EXPECT_EQ(EGifPutScreenDesc(file, 2, 2, 2, 0, map), GIF_OK);
  GraphicsControlBlock gcb{0, false, 0, 3};
  GifByteType ext[4];
  const std::size_t n = EGifGCBToExtension(&gcb, ext);
  // A graphics control block applies to the image after it, so it goes before the image
  // descriptor.
  EXPECT_EQ(EGifPutExtension(file, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(file, 0, 0, 2, 2, false, nullptr), GIF_OK);
  GifPixelType rows[2][2] = {{0, 1}, {2, 3}};
  for (auto& row : rows) EXPECT_EQ(EGifPutLine(file, row, 2), GIF_OK);
  EGifCloseFile(file, &error);
  GifFreeMapObject(map);
  return out;
}

// A 1 × 1 PNG whose header declares this size.
inline Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes full = encode_png(1, 1, {1, 2, 3, 4});
  // Signature (8) + IHDR length/type (8): the width and height follow, then depth...; rewrite them
  // and the chunk's CRC.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // PNG stores numbers high byte first: 100000 is written as 00 01 86 A0.
    for (int i = 0; i < 4; ++i) full[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  // The CRC covers the chunk's type and data but not its length: 4 + 13 bytes from offset 12,
  // ending at 29, where the CRC itself lies.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, &full[12], 17));
  put32(29, crc);
  return full;
}

}  // namespace tessaly::canvas::testing
