#pragma once

// How a drawing is filled: colour or shader, style, blend mode and filters.

#include <array>
#include <memory>
#include <optional>
#include <variant>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/sampling.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas {

// A Gaussian blur of the drawn shape's coverage (its edges grow soft both inwards and outwards).
struct MaskFilter {
  float sigma = 0;
  // The sigma is in local units and scales with the canvas transform.
  bool respect_transform = true;

  // Nullopt for a sigma that is not above 0 or not finite (no blur).
  static std::optional<MaskFilter> blur(float sigma, bool respect_transform = true);
};

// A 4 × 5 row-major matrix over unpremultiplied red, green, blue, alpha (0..1), the fifth column an
// offset; results are clamped to 0..1.
using ColorMatrix = std::array<float, 20>;

// A filter over the picture that a draw produces (or over a picture of its own), applied before the
// result is blended onto the canvas.
class ImageFilter {
 public:
  struct Blur {
    float sigma_x;
    float sigma_y;
    TileMode tile;                             // what the input shows beyond its bounds
    std::shared_ptr<const ImageFilter> input;  // none: the draw itself
  };
  struct ColorFilter {
    ColorMatrix matrix;
    std::shared_ptr<const ImageFilter> input;
  };
  // A picture's `src` rectangle drawn into `dst` (local units); the draw itself is not used.
  struct ImageSource {
    Image image;
    Rect src;
    Rect dst;
    FilterMode filter;
  };
  using Node = std::variant<Blur, ColorFilter, ImageSource>;

  // Nullopt (as a null pointer) for a negative or non-finite sigma.
  static std::shared_ptr<const ImageFilter> blur(float sigma_x, float sigma_y, TileMode tile,
                                                 std::shared_ptr<const ImageFilter> input = nullptr);
  static std::shared_ptr<const ImageFilter> color_matrix(const ColorMatrix& matrix,
                                                         std::shared_ptr<const ImageFilter> input = nullptr);
  // Null for an empty picture or empty rectangles.
  static std::shared_ptr<const ImageFilter> image(const Image& image, const Rect& src, const Rect& dst,
                                                  FilterMode filter);

  const Node& node() const { return node_; }
  explicit ImageFilter(Node node) : node_(std::move(node)) {}

 private:
  Node node_;
};

enum class PaintStyle : std::uint8_t { Fill, Stroke, StrokeAndFill };
enum class StrokeJoin : std::uint8_t { Miter, Round, Bevel };
enum class StrokeCap : std::uint8_t { Butt, Round, Square };

struct Paint {
  Color4f color = Color4f::black();
  PaintStyle style = PaintStyle::Fill;
  // 0 draws a hairline one device pixel wide.
  float stroke_width = 0;
  StrokeJoin stroke_join = StrokeJoin::Miter;
  StrokeCap stroke_cap = StrokeCap::Butt;
  float stroke_miter = 4;
  bool anti_alias = false;
  BlendMode blend_mode = BlendMode::SrcOver;
  // Replaces the colour; the colour's alpha still scales it.
  std::optional<Shader> shader;
  std::optional<MaskFilter> mask_filter;
  std::shared_ptr<const ImageFilter> image_filter;
  // Replaces the blend mode.
  std::optional<Blender> blender;

  void reset() { *this = Paint(); }
  Paint& set_argb(std::uint32_t argb) {
    color = Color4f::from_argb(argb);
    return *this;
  }
};

}  // namespace tessaly::canvas
