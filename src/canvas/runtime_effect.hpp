#pragma once

// Runtime effects as CPU pixel kernels: the description the renderer's effects share. An effect has a
// name, a kind (a shader over one child picture, or a blender) and one struct of parameters of its own,
// the values its kernel is made from: each effect's maker takes its struct by name and type, so a value
// meant for one parameter cannot land in another's place. A shader's child is sampled at the centre of
// the pixel that holds the sampled point, with the child's tile mode (clamped for the renderer's
// pictures). The effects themselves are the renderer's (censoring/effects); the kernels' parts are in
// pixel_kernel.hpp.

#include <span>
#include <string_view>

#include "canvas/shader.hpp"
#include "core/error.hpp"

namespace tessaly::canvas {

// The one picture shader a shader effect takes as its child; an error naming the effect otherwise.
Result<const ImageShader*, GeneralError> effect_child(std::string_view effect_name, std::span<const Shader> children);

// A shader effect over the parameters `Uniforms`.
// Thread rule: immutable after construction, so one effect (the censor effects are function-local
// statics) is shared by every thread, and `make_shader` may run on any threads at once. What it makes is
// immutable too.
template <class Uniforms>
class ShaderEffect {
 public:
  using Maker = Shader (*)(const Uniforms&, const ImageShader& child);

  ShaderEffect(std::string_view name, std::string_view child_name, Maker make)
      : name_(name), child_name_(child_name), make_(make) {}

  std::string_view name() const { return name_; }
  std::string_view child_name() const { return child_name_; }

  // An error when `children` is not exactly one picture shader.
  Result<Shader, GeneralError> make_shader(const Uniforms& uniforms, std::span<const Shader> children) const {
    auto child = effect_child(name_, children);
    if (!child) return std::unexpected(std::move(child).error());
    return make_(uniforms, **child);
  }

 private:
  std::string_view name_;
  std::string_view child_name_;
  Maker make_;
};

// A blender effect over the parameters `Uniforms`. Thread rule: as ShaderEffect's.
template <class Uniforms>
class BlenderEffect {
 public:
  using Maker = Blender (*)(const Uniforms&);

  BlenderEffect(std::string_view name, Maker make) : name_(name), make_(make) {}

  std::string_view name() const { return name_; }
  Blender make_blender(const Uniforms& uniforms) const { return make_(uniforms); }

 private:
  std::string_view name_;
  Maker make_;
};

}  // namespace tessaly::canvas
