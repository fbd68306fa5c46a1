#pragma once

// What a paint fills with instead of its colour: gradients, pictures, and pixel kernels (the
// "runtime effects" of runtime_effect.hpp).

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/sampling.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

// A shader computed pixel by pixel on the CPU. `shade` fills `region` (device pixels) of `out`, where
// pixel (x, y) of the region is shaded at local point device_to_local(x + 0.5, y + 0.5). Thread rule: a
// kernel is shared and immutable; `shade` may run on several threads at once, and what it caches lives
// in its own call (pixel_kernel.hpp gives each row task a copy of the per-point function).
class ShaderKernel {
 public:
  virtual ~ShaderKernel() = default;
  virtual void shade(const Matrix& device_to_local, const IRect& region, Pixel* out, std::size_t stride) const = 0;
};

struct GradientShader {
  enum class Kind : std::uint8_t { Linear, Radial };
  Kind kind = Kind::Linear;
  Point p0;  // linear: start; radial: centre
  Point p1;  // linear: end
  float radius = 0;
  std::vector<Color4f> colors;
  std::vector<float> positions;  // one per colour, ascending in 0..1
  TileMode tile = TileMode::Clamp;
};

struct ImageShader {
  Image image;
  TileMode tile_x = TileMode::Clamp;
  TileMode tile_y = TileMode::Clamp;
  FilterMode filter = FilterMode::Nearest;
  Matrix local_matrix;  // maps picture space into the space the shader is used in
};

// A handle on immutable shader data: copies share it and may be used on any threads at once.
class Shader {
 public:
  using Variant = std::variant<GradientShader, ImageShader, std::shared_ptr<const ShaderKernel>>;

  // Colours spread over the line from p0 to p1; `positions` empty spreads them evenly. An error with no
  // colour, with a position count that differs from the colour count, or with non-finite geometry.
  static Result<Shader, GeneralError> linear_gradient(Point p0, Point p1, std::span<const Color4f> colors,
                                                      std::span<const float> positions,
                                                      TileMode tile = TileMode::Clamp);
  static Result<Shader, GeneralError> radial_gradient(Point center, float radius, std::span<const Color4f> colors,
                                                      std::span<const float> positions,
                                                      TileMode tile = TileMode::Clamp);
  // An error for an empty picture or a local matrix that cannot be inverted.
  static Result<Shader, GeneralError> image(const Image& image, TileMode tile_x, TileMode tile_y, FilterMode filter,
                                            const Matrix& local_matrix = Matrix::identity());
  static Shader kernel(std::shared_ptr<const ShaderKernel> kernel);

  const Variant& variant() const { return *data_; }
  const ImageShader* as_image() const { return std::get_if<ImageShader>(data_.get()); }
  const GradientShader* as_gradient() const { return std::get_if<GradientShader>(data_.get()); }
  const ShaderKernel* as_kernel() const {
    auto* k = std::get_if<std::shared_ptr<const ShaderKernel>>(data_.get());
    return k ? k->get() : nullptr;
  }

 private:
  explicit Shader(std::shared_ptr<const Variant> data) : data_(std::move(data)) {}
  std::shared_ptr<const Variant> data_;
};

// A custom way of combining a source pixel with the destination pixel, in place of a blend mode. Shared
// and immutable like a shader kernel: `blend` and `blend_row` may run on several threads at once.
class BlenderKernel {
 public:
  virtual ~BlenderKernel() = default;
  virtual Float4 blend(Float4 src, Float4 dst) const = 0;
  // `blend` over a row of `n` pixels: the source's pixels (or `color` everywhere when `src` is null) over
  // `dst`, into `out` (which may be `dst`). This one calls `blend` per pixel; kernels give a row form.
  virtual void blend_row(const Pixel* src, Float4 color, const Pixel* dst, Pixel* out, std::size_t n) const;
};
using Blender = std::shared_ptr<const BlenderKernel>;

}  // namespace tessaly::canvas
