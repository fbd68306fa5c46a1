#include "canvas/runtime_effect.hpp"

#include <bit>

#include <fmt/format.h>

#include "canvas/pixel_kernel.hpp"

namespace tessaly::canvas {
namespace {

std::uint32_t word_at(std::span<const std::byte> block, std::size_t offset) {
  return static_cast<std::uint32_t>(block[offset]) | (static_cast<std::uint32_t>(block[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(block[offset + 2]) << 16) | (static_cast<std::uint32_t>(block[offset + 3]) << 24);
}

}  // namespace

float uniform_float(std::span<const std::byte> block, std::size_t offset) {
  return std::bit_cast<float>(word_at(block, offset));
}
std::int32_t uniform_int(std::span<const std::byte> block, std::size_t offset) {
  return std::bit_cast<std::int32_t>(word_at(block, offset));
}
Float4 uniform_half4(std::span<const std::byte> block, std::size_t offset) {
  return {uniform_float(block, offset), uniform_float(block, offset + 4), uniform_float(block, offset + 8),
          uniform_float(block, offset + 12)};
}

RuntimeEffect::RuntimeEffect(const Definition& definition)
    : name_(definition.name),
      kind_(definition.kind),
      child_(definition.child),
      make_shader_(definition.make_shader),
      make_blender_(definition.make_blender) {
  std::size_t offset = 0;
  for (const auto& [name, type] : definition.uniforms) {
    uniforms_.push_back({name, type, offset});
    offset += uniforms_.back().size();
  }
}

std::size_t RuntimeEffect::uniform_size() const {
  return uniforms_.empty() ? 0 : uniforms_.back().offset + uniforms_.back().size();
}

const Uniform* RuntimeEffect::find_uniform(std::string_view name) const {
  for (const Uniform& u : uniforms_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

GeneralResult<Shader> RuntimeEffect::make_shader(std::span<const std::byte> uniforms,
                                                 std::span<const Shader> children) const {
  if (kind_ != RuntimeEffectKind::Shader || !make_shader_) {
    return std::unexpected(GeneralError(fmt::format("The effect {} is not a shader", name_)));
  }
  if (uniforms.size() != uniform_size()) {
    return std::unexpected(GeneralError(
        fmt::format("The effect {} takes {} bytes of uniforms, not {}", name_, uniform_size(), uniforms.size())));
  }
  if (children.size() != 1 || children[0].as_image() == nullptr) {
    return std::unexpected(GeneralError(fmt::format("The effect {} takes one picture shader as its child", name_)));
  }
  return make_shader_(uniforms, *children[0].as_image());
}

GeneralResult<Blender> RuntimeEffect::make_blender(std::span<const std::byte> uniforms) const {
  if (kind_ != RuntimeEffectKind::Blender || !make_blender_) {
    return std::unexpected(GeneralError(fmt::format("The effect {} is not a blender", name_)));
  }
  if (uniforms.size() != uniform_size()) {
    return std::unexpected(GeneralError(
        fmt::format("The effect {} takes {} bytes of uniforms, not {}", name_, uniform_size(), uniforms.size())));
  }
  return make_blender_(uniforms);
}

void UniformBlock::put(std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::byte>((word >> (8 * i)) & 0xFF));
}
UniformBlock& UniformBlock::add_float(float v) {
  put(std::bit_cast<std::uint32_t>(v));
  return *this;
}
UniformBlock& UniformBlock::add_int(std::int32_t v) {
  put(std::bit_cast<std::uint32_t>(v));
  return *this;
}
UniformBlock& UniformBlock::add_half4(float r, float g, float b, float a) {
  return add_float(r).add_float(g).add_float(b).add_float(a);
}

}  // namespace tessaly::canvas
