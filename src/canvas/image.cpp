#include "canvas/image.hpp"

#include <algorithm>
#include <cstring>

#include "canvas/band_runner.hpp"
#include "canvas/scratch.hpp"
#include "core/panic.hpp"

namespace tessaly::canvas {

Image Image::from_pixels(std::int32_t width, std::int32_t height, std::vector<Pixel> pixels,
                         void (*release)(std::vector<Pixel>&&)) {
  Image image = from_pixels(width, height, std::move(pixels));
  std::const_pointer_cast<Data>(image.data_)->release = release;
  return image;
}

Image Image::from_pixels(std::int32_t width, std::int32_t height, std::vector<Pixel> pixels) {
  if (width < 0 || height < 0 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    TESSALY_PANIC("Image of {} x {} pixels given {} pixels", width, height, pixels.size());
  }
  auto data = std::make_shared<Data>();
  data->width = width;
  data->height = height;
  data->pixels = std::move(pixels);
  return Image(std::move(data));
}

Image Image::copy_of(const Pixel* pixels, std::int32_t width, std::int32_t height, std::size_t stride) {
  // A kept scratch buffer, handed back when the copy goes: a fresh one the size of a frame (a snapshot of a
  // surface over outside pixels, every frame) would be zeroed first and come as new pages, each a fault.
  std::vector<Pixel> copy = Scratch<Pixel>::take_for_overwrite(static_cast<std::size_t>(std::max(width, 0)) *
                                                               static_cast<std::size_t>(std::max(height, 0)));
  // One thread alone draws on a fraction of the memory's bandwidth: a frame's copy, every frame, is split.
  run_in_bands(0, height, {.per_row = width * kScanPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t top, std::int32_t bottom) {
                 for (std::int32_t y = top; y < bottom; ++y) {
                   std::memcpy(copy.data() + static_cast<std::size_t>(y) * width,
                               pixels + static_cast<std::size_t>(y) * stride,
                               static_cast<std::size_t>(width) * sizeof(Pixel));
                 }
               });
  return from_pixels(width, height, std::move(copy),
                     [](std::vector<Pixel>&& kept) { Scratch<Pixel>::give(std::move(kept)); });
}

Image Image::from_rgba_unpremultiplied(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> rgba) {
  const std::size_t count =
      static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0));
  if (rgba.size() < count * 4) TESSALY_PANIC("RGBA buffer of {} bytes for {} x {} pixels", rgba.size(), width, height);
  std::vector<Pixel> pixels(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    pixels[i] = argb_to_pixel((static_cast<std::uint32_t>(p[3]) << 24) | (static_cast<std::uint32_t>(p[0]) << 16) |
                              (static_cast<std::uint32_t>(p[1]) << 8) | p[2]);
  }
  return from_pixels(width, height, std::move(pixels));
}

}  // namespace tessaly::canvas
