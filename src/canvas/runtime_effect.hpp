#pragma once

// Runtime effects as CPU pixel kernels: the description the renderer's effects share. Each effect is
// described by its name, its kind (shader or blender), its child picture and its uniforms in
// declaration order; callers fill a uniform block of consecutive 4-byte little-endian values in that
// order (a float as an IEEE single, an int as a two's-complement 32-bit integer, a half4 as four singles)
// and make a shader or a blender from it. A shader's child is sampled at the centre of the pixel that
// holds the sampled point, with the child's tile mode (clamped for the renderer's pictures). The effects
// themselves are the renderer's (censoring/effects); the kernels' parts are in pixel_kernel.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/result.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas {

enum class UniformType : std::uint8_t { Float, Int, Half4 };

struct Uniform {
  std::string_view name;
  UniformType type;
  std::size_t offset;  // bytes from the start of the block
  std::size_t size() const { return type == UniformType::Half4 ? 16 : 4; }
};

enum class RuntimeEffectKind : std::uint8_t { Shader, Blender };

// Thread rule: immutable after construction, so one effect (the censor effects are function-local
// statics) is shared by every thread, and `make_shader` and `make_blender` may run on any threads at
// once. What they make is immutable too.
class RuntimeEffect {
 public:
  struct Definition;
  explicit RuntimeEffect(const Definition& definition);

  std::string_view name() const { return name_; }
  RuntimeEffectKind kind() const { return kind_; }
  // The child picture's name; none for a blender.
  std::optional<std::string_view> child_name() const { return child_; }
  std::span<const Uniform> uniforms() const { return uniforms_; }
  std::size_t uniform_size() const;
  const Uniform* find_uniform(std::string_view name) const;

  // An error when this is not a shader effect, when the block's size is not uniform_size(), or when
  // `children` is not exactly one picture shader.
  GeneralResult<Shader> make_shader(std::span<const std::byte> uniforms, std::span<const Shader> children) const;
  // An error when this is not a blender effect or the block's size is not uniform_size().
  GeneralResult<Blender> make_blender(std::span<const std::byte> uniforms) const;

  struct Definition {
    std::string_view name;
    RuntimeEffectKind kind;
    std::optional<std::string_view> child;
    std::vector<std::pair<std::string_view, UniformType>> uniforms;
    Shader (*make_shader)(std::span<const std::byte>, const ImageShader&);
    Blender (*make_blender)(std::span<const std::byte>);
  };

 private:
  std::string_view name_;
  RuntimeEffectKind kind_;
  std::optional<std::string_view> child_;
  std::vector<Uniform> uniforms_;
  Shader (*make_shader_)(std::span<const std::byte>, const ImageShader&);
  Blender (*make_blender_)(std::span<const std::byte>);
};

// The uniform values at `offset` bytes of a block (little-endian words), for the effects' makers.
float uniform_float(std::span<const std::byte> block, std::size_t offset);
std::int32_t uniform_int(std::span<const std::byte> block, std::size_t offset);
Float4 uniform_half4(std::span<const std::byte> block, std::size_t offset);

// Builds a uniform block in declaration order. A plain value: each caller builds its own.
class UniformBlock {
 public:
  UniformBlock& add_float(float v);
  UniformBlock& add_int(std::int32_t v);
  UniformBlock& add_half4(float r, float g, float b, float a);
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  void put(std::uint32_t word);
  std::vector<std::byte> bytes_;
};

}  // namespace tessaly::canvas
