#pragma once

// The censor effects as runtime effects (pixel kernels over the canvas's mechanism). Each one names its
// child picture and takes one struct of uniforms of its own, filled by name.
//
// Thread rule: each effect is a function-local static, made on first use (thread-safe) and immutable
// from then on, so every thread shares it and may make shaders and blenders from it at once.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/lru_cache.hpp"
#include "canvas/runtime_effect.hpp"
#include "censoring/delaunay.hpp"

namespace tessaly::censoring::effects {

struct DiffusionBlurUniforms {
  float sigma = 0;
  bool grayscale = false;
};
struct NoiseUniforms {
  float seed = 0;
  float amount = 0;
  bool monochromatic = false;
};
// The mosaic's and the hexagons' cells.
struct CellUniforms {
  float pixel_size = 0;
  float color_precision = 0;
  float grid_width = 0;
  canvas::Float4 grid_color;
  bool accurate_sampling = false;
  bool grayscale = false;
};
struct SobelUniforms {
  bool inverted_color = false;
};
struct EdgeThresholdUniforms {
  float threshold = 0;
};
struct ChannelBlendUniforms {
  float intensity = 0;
};

// Scatters each pixel to a random point within `sigma`. Child `image`.
const canvas::ShaderEffect<DiffusionBlurUniforms>& diffusion_blur_effect();
// 2 × 2 blocks mixed with clipped random channels. Child `image`.
const canvas::ShaderEffect<NoiseUniforms>& noise_effect();
// Squares of `pixel_size`. Child `image`.
const canvas::ShaderEffect<CellUniforms>& mosaic_pixel_effect();
// Flat-topped hexagons of side `pixel_size`. Child `image`.
const canvas::ShaderEffect<CellUniforms>& hexagon_pixel_effect();
// Sobel edge magnitude. Child `img`.
const canvas::ShaderEffect<SobelUniforms>& sobel_effect();
// White where the Sobel magnitude is below `threshold`, black elsewhere. Child `img`.
const canvas::ShaderEffect<EdgeThresholdUniforms>& edge_threshold_effect();
// The pixels edge_threshold_effect marks black when it shades a `width × height` picture (rows without
// gaps) over itself, clamped at its borders, in row order: the same marks, without a picture of them.
std::vector<IntPoint> threshold_edge_points(const canvas::Pixel* pixels, std::int32_t width, std::int32_t height,
                                            float threshold);

// threshold_edge_points of the blur of a region frame after frame, the marks kept in a map of the picture's
// pixels for the next region to take from: where the blur of both regions is the same (RegionBlur::taken),
// the marks of the pixels a pixel or more inside it read nothing else and are the last ones. Areas that move
// over a still picture mark only near the region's sides; under a picture that changes no marks are kept.
// Thread rule: one owner at a time; a byte a pixel of the picture.
class RegionEdges {
 public:
  // threshold_edge_points of `blurred`, the blur of `region` (within a `picture_width × picture_height`
  // picture; else nothing) with row y at `blurred` + y × `blurred_stride`, whose pixels over `taken`
  // (empty: none) are the last call's blur's.
  std::vector<IntPoint> points(const canvas::Pixel* blurred, std::size_t blurred_stride, const canvas::IRect& region,
                               const canvas::IRect& taken, float threshold, std::int32_t picture_width,
                               std::int32_t picture_height);

 private:
  std::vector<std::uint8_t> marks_;  // the picture's pixels, `width_` a row
  std::int32_t width_ = 0, height_ = 0;
  float threshold_ = std::numeric_limits<float>::quiet_NaN();  // of the last region's marks; NaN: none kept
};

// Blenders (no child) of one channel.
const canvas::BlenderEffect<ChannelBlendUniforms>& green_channel_blend_effect();
const canvas::BlenderEffect<ChannelBlendUniforms>& red_channel_blend_effect();

// How the mosaic's band caches (point by point, where the row form does not apply) fared over every thread
// in the bound memory since it began (none bound: nothing); a cache adds its counts when its task ends.
// Only while no work uses the memory.
canvas::CacheCounts band_cache_counts();

}  // namespace tessaly::censoring::effects
