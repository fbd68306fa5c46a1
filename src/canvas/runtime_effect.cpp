/*
 * Picks out an effect's one picture child; the returned pointer reaches into that child's shared
 * data, so some copy of the shader must outlive it.
 */
#include "canvas/runtime_effect.hpp"

#include <fmt/format.h>

namespace tessaly::canvas {

Result<const ImageShader*, GeneralError> effect_child(std::string_view effect_name, std::span<const Shader> children) {
  if (children.size() != 1 || children[0].as_image() == nullptr) {
    return std::unexpected(
        GeneralError(fmt::format("The effect {} takes one picture shader as its child", effect_name)));
  }
  return children[0].as_image();
}

}  // namespace tessaly::canvas
