/*
 * Builds a paint's mask and image filters, testing sigmas, pictures and rectangles first and
 * answering with nullopt or null when they cannot be used. Image filters are shared and const, so
 * a chain linked through `input` can serve several paints.
 */
#include "canvas/paint.hpp"

#include <cmath>

namespace tessaly::canvas {

std::optional<MaskFilter> MaskFilter::blur(float sigma, bool respect_transform) {
  if (!(sigma > 0) || !std::isfinite(sigma)) return std::nullopt;
  return MaskFilter{sigma, respect_transform};
}

std::shared_ptr<const ImageFilter> ImageFilter::blur(float sigma_x, float sigma_y, TileMode tile,
                                                     std::shared_ptr<const ImageFilter> input) {
  // Zero is allowed here, unlike in the mask blur, so one axis can blur alone. The negated
  // comparisons also turn NaN away, as it compares false.
  if (!(sigma_x >= 0) || !(sigma_y >= 0) || !std::isfinite(sigma_x) || !std::isfinite(sigma_y)) return nullptr;
  return std::make_shared<const ImageFilter>(Blur{sigma_x, sigma_y, tile, std::move(input)});
}

std::shared_ptr<const ImageFilter> ImageFilter::color_matrix(const ColorMatrix& matrix,
                                                             std::shared_ptr<const ImageFilter> input) {
  return std::make_shared<const ImageFilter>(ColorFilter{matrix, std::move(input)});
}

std::shared_ptr<const ImageFilter> ImageFilter::image(const Image& image, const Rect& src, const Rect& dst,
                                                      FilterMode filter) {
  if (image.is_empty() || src.is_empty() || dst.is_empty() || !src.is_finite() || !dst.is_finite()) return nullptr;
  return std::make_shared<const ImageFilter>(ImageSource{image, src, dst, filter});
}

}  // namespace tessaly::canvas
