/*
 * Turns the bytes of a PNG, JPEG or GIF file into an Image, choosing the decoder from the leading
 * bytes alone. Each decoder keeps the same order: read the header, hold the declared size against
 * the pixel limit, and only then allocate and read pixels. Failures come back as a GeneralError,
 * with the library's own text where it has one. The libraries report errors in different ways, so
 * the way out differs too: return codes for PNG and GIF, a longjmp back into jpeg_decode_into for
 * JPEG.
 */
#include "canvas/image_codec.hpp"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tessaly::canvas {
namespace {

using Bytes = std::span<const std::uint8_t>;

GeneralError error(std::string message) { return GeneralError(std::move(message)); }

// Sizes are checked in 64 bits: 100000 × 100000 does not wrap.
std::optional<GeneralError> check_size(const char* format, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return error(fmt::format("{} image has no pixels", format));
  // Exactly 8192 × 8192 (67108864 pixels) still passes; 8193 × 8192 does not. As neither side is
  // zero here, each side alone is within the limit too and fits the signed 32-bit sizes given to
  // Image.
  if (width * height > kMaxDecodedPixels) {
    return error(
        fmt::format("{} image of {} × {} pixels is larger than 8192 × 8192 pixels in all", format, width, height));
  }
  return std::nullopt;
}

bool starts_with(Bytes bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// ---- PNG: libpng's simplified reader, which keeps its own error jumps inside the library. ----

Result<Image, GeneralError> decode_png(Bytes bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return std::unexpected(error(fmt::format("PNG header cannot be read: {}", image.message)));
  }
  if (auto bad = check_size("PNG", image.width, image.height)) {
    // After a good header read the struct owns libpng's reading state. finish_read would release
    // it, so a return before that call has to free it by hand.
    png_image_free(&image);
    return std::unexpected(std::move(*bad));
  }
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> bgra(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, bgra.data(), 0, nullptr) == 0) {
    // finish_read frees the reader on failure.
    return std::unexpected(error(fmt::format("PNG data is corrupt: {}", image.message)));
  }
  const auto w = static_cast<std::int32_t>(image.width);
  const auto h = static_cast<std::int32_t>(image.height);
  std::vector<Pixel> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // PNG alpha is not premultiplied, so each pixel goes through color_to_pixel instead of being
    // copied. Red is passed first, hence p[2], p[1], p[0]: the bytes 0, 0, 255, 128 become red 1,
    // green 0, blue 0, alpha about 0.5.
    const std::uint8_t* p = &bgra[i * 4];
    pixels[i] = color_to_pixel({static_cast<float>(p[2]) / 255.0f, static_cast<float>(p[1]) / 255.0f,
                                static_cast<float>(p[0]) / 255.0f, static_cast<float>(p[3]) / 255.0f});
  }
  return Image::from_pixels(w, h, std::move(pixels));
}

// ---- JPEG: libjpeg-turbo; its errors leave through longjmp, so the jumping function owns nothing. ----

struct JpegReader {
  // The address of this struct travels in `client_data`, which is how the callbacks, given just
  // libjpeg's own struct, reach the jump target and the message buffer.
  jpeg_decompress_struct info;
  jpeg_error_mgr error_manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that this handler does not return. The text is written into the reader before
// the jump, since it is all the caller learns of the error afterwards.
[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* reader = reinterpret_cast<JpegReader*>(info->client_data);
  info->err->format_message(info, reader->message);
  std::longjmp(reader->jump, 1);
}

// Warnings are corrupt data (a truncated file, a bad Huffman code); the library would fill the rest
// grey and go on, and a half-grey sticker is no better than a failed one.
void jpeg_emit_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  auto* reader = reinterpret_cast<JpegReader*>(info->client_data);
  info->err->format_message(info, reader->message);
  std::longjmp(reader->jump, 1);
}

// 0: decoded into `out`; 1: a library error (the message is in the reader); 2: too large.
int jpeg_decode_into(JpegReader* reader, Bytes bytes, std::vector<Pixel>* out, std::uint32_t* width,
                     std::uint32_t* height) {
  // setjmp gives 0 on the direct call and 1 when a handler jumps back here out of a library call
  // below. A longjmp runs no destructors, so locals here must stay plain values and pointers; the
  // vector belongs to the caller.
  if (setjmp(reader->jump) != 0) {
    jpeg_destroy_decompress(&reader->info);
    return 1;
  }
  // Clears `info` but keeps `err` and `client_data`, which the caller set beforehand so that even
  // an error in this call finds its handler and its reader.
  jpeg_create_decompress(&reader->info);
  jpeg_mem_src(&reader->info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&reader->info, TRUE);
  *width = reader->info.image_width;
  *height = reader->info.image_height;
  if (check_size("JPEG", *width, *height)) {
    jpeg_destroy_decompress(&reader->info);
    return 2;
  }
  reader->info.out_color_space = JCS_EXT_BGRA;  // opaque: the alpha byte is 255
  jpeg_start_decompress(&reader->info);
  // Opaque pixels are the same premultiplied or not, so rows are decoded straight into the result,
  // without the second buffer PNG needs. No scaling is asked for, so the output has the header's
  // width and height and the rows fit this size.
  out->resize(static_cast<std::size_t>(*width) * *height);
  while (reader->info.output_scanline < reader->info.output_height) {
    JSAMPROW row =
        reinterpret_cast<JSAMPROW>(out->data() + static_cast<std::size_t>(reader->info.output_scanline) * *width);
    jpeg_read_scanlines(&reader->info, &row, 1);
  }
  jpeg_finish_decompress(&reader->info);
  jpeg_destroy_decompress(&reader->info);
  return 0;
}

Result<Image, GeneralError> decode_jpeg(Bytes bytes) {
  JpegReader reader;
  reader.info.err = jpeg_std_error(&reader.error_manager);
  reader.error_manager.error_exit = jpeg_error_exit;
  reader.error_manager.emit_message = jpeg_emit_message;
  reader.info.client_data = &reader;
  std::vector<Pixel> pixels;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  switch (jpeg_decode_into(&reader, bytes, &pixels, &w, &h)) {
    case 0:
      break;
    case 2:
      return std::unexpected(*check_size("JPEG", w, h));
    default:
      return std::unexpected(error(fmt::format("JPEG data is corrupt: {}", reader.message)));
  }
  return Image::from_pixels(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), std::move(pixels));
}

// ---- GIF: giflib, first frame only, on a canvas of the file's logical screen. ----

struct GifInput {
  Bytes bytes;
  std::size_t offset = 0;
};

// giflib's input callback: copies what is left, up to `length`, and returns the count. With 10
// bytes, offset 8 and length 5 it copies 2, and the short count tells giflib that the data has
// ended. `offset` never passes the size, so the subtraction cannot wrap.
int gif_read(GifFileType* file, GifByteType* dst, int length) {
  auto* in = static_cast<GifInput*>(file->UserData);
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), in->bytes.size() - in->offset);
  std::memcpy(dst, in->bytes.data() + in->offset, n);
  in->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* file) const {
    int ignored = 0;
    DGifCloseFile(file, &ignored);  // a close failure loses nothing: the bytes are in memory
  }
};

GeneralError gif_error(const GifFileType* file) {
  const char* text = GifErrorString(file->Error);
  return error(fmt::format("GIF data is corrupt: {}", text ? text : "unknown error"));
}

Result<Image, GeneralError> decode_gif(Bytes bytes) {
  GifInput input{bytes};
  int open_error = 0;
  // `input` is declared before `file` so that it outlives the giflib handle that keeps its
  // address.
  std::unique_ptr<GifFileType, GifCloser> file(DGifOpen(&input, gif_read, &open_error));
  if (!file) {
    const char* text = GifErrorString(open_error);
    return std::unexpected(error(fmt::format("GIF header cannot be read: {}", text ? text : "unknown error")));
  }
  const std::int64_t sw = file->SWidth;
  const std::int64_t sh = file->SHeight;
  if (sw < 0 || sh < 0) return std::unexpected(error("GIF image has no pixels"));
  if (auto bad = check_size("GIF", static_cast<std::uint64_t>(sw), static_cast<std::uint64_t>(sh))) {
    return std::unexpected(std::move(*bad));
  }

  // The palette index that is not drawn; -1 matches no pixel, as indices run from 0 to 255. It is
  // kept across records because the graphics control block comes ahead of the frame it describes.
  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(file.get(), &record) == GIF_ERROR) return std::unexpected(gif_error(file.get()));
    if (record == TERMINATE_RECORD_TYPE) return std::unexpected(error("GIF data holds no frame"));
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(file.get(), &code, &block) == GIF_ERROR) return std::unexpected(gif_error(file.get()));
      // Extension data is a chain of blocks, and all must be read, even of kinds not used here, to
      // reach the next record. giflib gives null after the last.
      while (block != nullptr) {
        if (code == GRAPHICS_EXT_FUNC_CODE) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        if (DGifGetExtensionNext(file.get(), &block) == GIF_ERROR) return std::unexpected(gif_error(file.get()));
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(file.get()) == GIF_ERROR) return std::unexpected(gif_error(file.get()));
    const GifImageDesc& desc = file->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : file->SColorMap;
    if (!map) return std::unexpected(error("GIF data is corrupt: the frame has no colour table"));
    // The frame states its own size, apart from the screen's. The line buffer and the row list are
    // sized from it, so it has to meet the limit too.
    if (desc.Width <= 0 || desc.Height <= 0 ||
        static_cast<std::uint64_t>(desc.Width) * static_cast<std::uint64_t>(desc.Height) > kMaxDecodedPixels) {
      return std::unexpected(error("GIF data is corrupt: the frame's size is out of range"));
    }
    std::vector<Pixel> pixels(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh), 0);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced frames come in four passes; each row is placed where it belongs.
    std::vector<std::int32_t> rows;
    if (desc.Interlace) {
      constexpr std::int32_t kStart[] = {0, 4, 2, 1};
      constexpr std::int32_t kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        // For a height of 10 the passes give rows 0 8, then 4, then 2 6, then 1 3 5 7 9: each row
        // once.
        for (std::int32_t y = kStart[pass]; y < desc.Height; y += kStep[pass]) rows.push_back(y);
      }
    } else {
      for (std::int32_t y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    for (const std::int32_t row : rows) {
      // A row is decoded even when it falls off the screen: the rows share one compressed stream,
      // and skipping a read would put the later ones out of place.
      if (DGifGetLine(file.get(), line.data(), desc.Width) == GIF_ERROR) return std::unexpected(gif_error(file.get()));
      const std::int64_t y = std::int64_t{desc.Top} + row;
      if (y < 0 || y >= sh) continue;  // parts of a frame outside the screen are not shown
      for (std::int32_t x = 0; x < desc.Width; ++x) {
        const std::int64_t px = std::int64_t{desc.Left} + x;
        const int index = line[static_cast<std::size_t>(x)];
        if (px < 0 || px >= sw || index == transparent || index >= map->ColorCount) continue;
        const GifColorType c = map->Colors[index];
        pixels[static_cast<std::size_t>(y * sw + px)] = make_pixel(255, c.Red, c.Green, c.Blue);
      }
    }
    return Image::from_pixels(static_cast<std::int32_t>(sw), static_cast<std::int32_t>(sh), std::move(pixels));
  }
}

}  // namespace

Result<Image, GeneralError> decode_image(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return decode_png(bytes);
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes);
  if (starts_with(bytes, {'G', 'I', 'F', '8'})) return decode_gif(bytes);
  return std::unexpected(error("No image could be decoded"));
}

}  // namespace tessaly::canvas
