#pragma once

// The blur of a region of a picture, frame after frame. Where the region moved or changed its size but the
// picture's pixels under both the last region and this one stayed the same, the last blur's pixels serve
// again, and only those within the blur's reach of either region's sides are blurred anew: a region that
// follows detections over a still picture costs a few rows and columns, not the region. The blur and the
// copy of the picture are kept where their pixels lie in the picture, so that a region that moves copies
// neither.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"

namespace tessaly::canvas {

// Thread rule: one owner at a time; keep_source may run beside work that does not touch this object.
// Memory: two buffers of the picture's size.
class RegionBlur {
 public:
  // Rows of pixels: row y at pixels + y × stride.
  struct Rows {
    const Pixel* pixels = nullptr;
    std::size_t stride = 0;
    bool empty() const { return pixels == nullptr; }
  };

  // `region` blurred with `sigma` on both axes, the picture clamped at the region's sides as gaussian_blur
  // clamps a buffer's, row y of the region at y; nothing for a region that is empty or not within the
  // picture. A sigma beyond the region's diagonal blurs as the diagonal does, as a filtered draw on a
  // surface of that size would. Valid until the next call.
  Rows blur(const Image& image, const IRect& region, float sigma);

  // Keeps a copy of the picture's pixels under the last call's region, for the next call to compare with;
  // without it the next call blurs its whole region. `image` is the last call's picture.
  void keep_source(const Image& image);

  // Whether the last call took pixels of the call before.
  bool reused() const { return reused_; }
  // Where it took them (in the picture's pixels; empty when it took none): there the two calls' blurs are the
  // picture's own blur, the same pixels.
  const IRect& taken() const { return taken_; }

 private:
  // Blurs the rest of `region` anew beside `inner`, whose pixels are the last blur's; false (with the blur
  // of nothing of use) when the picture's pixels within reach of `inner` are not the ones kept.
  bool blur_from_last(const Image& image, const IRect& region, const IRect& inner, float sigma, std::int32_t reach);

  std::int32_t width_ = 0, height_ = 0;  // the picture's size the buffers are laid out for
  IRect region_;                         // of blurred_; empty while none is held
  float sigma_ = 0;
  std::vector<Pixel> blurred_;  // the blur of region_ where it lies in the picture
  IRect source_region_;         // of source_; empty while none is kept
  std::vector<Pixel> source_;   // the picture's pixels over source_region_, where they lie
  IRect same_;                  // where the last call found the picture's pixels the same as source_
  bool reused_ = false;
  IRect taken_;
};

}  // namespace tessaly::canvas
