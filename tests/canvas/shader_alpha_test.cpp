// A picture shader's colour alpha scales the source under every blend mode, on every draw path.

#include <vector>

#include <gtest/gtest.h>

#include "canvas/probe.hpp"
#include "canvas/surface.hpp"

namespace tessaly::canvas {
namespace {

using test::near;
using test::Rgba;

TEST(ShaderAlphaTest, ScalesTheSourceUnderEachMode) {
  const Image red = Image::from_pixels(8, 8, std::vector<Pixel>(64, argb_to_pixel(0xFFFF0000)));
  struct Case {
    const char* name;
    BlendMode mode;
    float alpha;
    Rgba expected;  // over opaque blue
  } cases[] = {
      // Src replaces the destination with the scaled source, not a mix of the two.
      {"src, half", BlendMode::Src, 0.5f, {128, 0, 0, 128}},
      {"src, zero clears", BlendMode::Src, 0, {0, 0, 0, 0}},
      {"src over, half", BlendMode::SrcOver, 0.5f, {128, 0, 127, 255}},
      {"plus, half", BlendMode::Plus, 0.5f, {128, 0, 255, 255}},
      {"dst out, half", BlendMode::DstOut, 0.5f, {0, 0, 127, 127}},
  };
  for (const Case& c : cases) {
    for (bool with_path : {false, true}) {
      Surface s = test::make_surface(8, 8);
      s.canvas().clear(Color4f::from_argb(0xFF0000FF));
      Paint p;
      p.shader = *Shader::image(red, TileMode::Clamp, TileMode::Clamp, FilterMode::Nearest);
      p.color = {0, 0, 0, c.alpha};
      p.blend_mode = c.mode;
      if (with_path) {
        s.canvas().draw_rect(Rect::from_wh(8, 8), p);
      } else {
        s.canvas().draw_paint(p);
      }
      EXPECT_TRUE(near(test::at(s, 4, 4), c.expected, 1)) << c.name << (with_path ? ", rectangle" : ", paint");
    }
  }
}

}  // namespace
}  // namespace tessaly::canvas
