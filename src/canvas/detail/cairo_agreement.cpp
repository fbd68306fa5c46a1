// Each engine that gives Cairo's pixels, checked once against the Cairo this program runs with.

#include "canvas/detail/cairo_agreement.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/blend.hpp"
#include "canvas/detail/cairo_draw.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/radial_fill.hpp"
#include "canvas/detail/scaled_picture.hpp"
#include "canvas/detail/stroke_raster.hpp"
#include "canvas/pixel_rows.hpp"
#include "canvas/shader.hpp"

namespace tessaly::canvas::detail {

namespace {

// Premultiplied pixels of every alpha, from a fixed seed: transparent and opaque ones among them.
std::vector<Pixel> varied_pixels(std::size_t n, std::uint32_t state) {
  std::vector<Pixel> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const std::uint32_t a = i % 7 == 0 ? 255 : i % 11 == 0 ? 0 : state >> 24;
    const std::uint32_t r = (state >> 16 & 0xFF) * a / 255, g = (state >> 8 & 0xFF) * a / 255;
    out[i] = (a << 24) | (r << 16) | (g << 8) | (r ^ g) * a / 255;
  }
  return out;
}

CairoSurfacePtr wrap_pixels(std::vector<Pixel>& pixels, int width, int height) {
  return CairoSurfacePtr(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                             CAIRO_FORMAT_ARGB32, width, height, width * 4));
}

// Works a check out once, isolated: its draws may use the pool, and a thread of the pool that waits for a
// check being worked out must not be the one it waits for.
template <class Check>
bool checked_once(Check&& check) {
  return run_isolated([&] {
    try {
      return check();
    } catch (...) {  // NOLINT(bugprone-empty-catch): a check that cannot be made leaves the draw to Cairo
      return false;
    }
  });
}

// One gradient's fill by Cairo and by RadialFill, moved by whole pixels, over a box wider than a vector.
bool radial_fill_agrees_for(Point centre, float radius, std::span<const Color4f> colors,
                            std::span<const float> positions) {
  constexpr int kW = 37, kH = 29, kTx = 3, kTy = 2;
  const Result<Shader, GeneralError> shader = Shader::radial_gradient(centre, radius, colors, positions);
  if (!shader) return false;
  const std::optional<RadialFill> fill = RadialFill::make(*shader->as_gradient(), kTx, kTy);
  const IRect box{0, 0, kW, kH};
  if (!fill || !fill->covers(box)) return false;
  std::vector<Pixel> by_cairo(kW * kH, 0), ours(kW * kH, 0);
  {
    CairoSurfacePtr surface = wrap_pixels(by_cairo, kW, kH);
    CairoPtr cr(cairo_create(surface.get()));
    cairo_translate(cr.get(), kTx, kTy);
    const CairoPatternPtr pattern = make_pattern(*shader);
    cairo_set_source(cr.get(), pattern.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
    cairo_surface_flush(surface.get());
  }
  fill->fill(box, ours.data(), kW);
  return ours == by_cairo;
}

}  // namespace

// An opaque colour stroked through an anti-aliased clip over varied pixels, against the coverage of the
// same draw blended as the path batch's draws ahead blend it.
bool cairo_blends_as_lerp() {
  static const bool agrees = checked_once([] {
    constexpr int kSide = 48;
    const Color4f color{0.9f, 0.3f, 0.55f, 1};
    const auto solid = cairo_solid_pixel(color);
    if (!solid) return false;
    const std::vector<Pixel> under = varied_pixels(kSide * kSide, 7);
    std::vector<Pixel> direct = under;
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, kSide);
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(stride) * kSide, 0);
    const auto draw = [&](cairo_surface_t* surface) {
      CairoPtr cr(cairo_create(surface));
      cairo_arc(cr.get(), 24.3, 23.8, 20.6, 0, 6.3);
      cairo_clip(cr.get());
      for (int i = 0; i < 12; ++i) {
        const double x = 3.3 + (i % 4) * 11.7, y = 2.6 + (i / 4) * 14.1;
        cairo_move_to(cr.get(), x, y);
        cairo_line_to(cr.get(), x + 13.2, y + 3.1);
        cairo_line_to(cr.get(), x + 4.4, y + 12.9);
        cairo_close_path(cr.get());
      }
      cairo_set_source_rgba(cr.get(), color.r, color.g, color.b, 1.0);
      cairo_set_line_width(cr.get(), 1.7);
      cairo_stroke(cr.get());
      cairo_surface_flush(surface);
    };
    CairoSurfacePtr pixels = wrap_pixels(direct, kSide, kSide);
    CairoSurfacePtr alpha(cairo_image_surface_create_for_data(coverage.data(), CAIRO_FORMAT_A8, kSide, kSide, stride));
    draw(pixels.get());
    draw(alpha.get());
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const std::uint32_t a = coverage[static_cast<std::size_t>(y * stride + x)];
        const Pixel d = under[static_cast<std::size_t>(y * kSide + x)];
        const Pixel expected = a == 255 ? *solid : a == 0 ? d : formula::cairo_opaque_through_coverage(*solid, a, d);
        if (expected != direct[static_cast<std::size_t>(y * kSide + x)]) return false;
      }
    }
    return true;
  });
  return agrees;
}

// Varied pixels painted over varied pixels by Cairo's OVER, against over_row over the same.
bool cairo_over_agrees() {
  static const bool agrees = checked_once([] {
    constexpr int kW = 37, kH = 9;
    std::vector<Pixel> source = varied_pixels(kW * kH, 3), by_cairo = varied_pixels(kW * kH, 5);
    std::vector<Pixel> ours = by_cairo;
    {
      CairoSurfacePtr target = wrap_pixels(by_cairo, kW, kH);
      CairoSurfacePtr picture = wrap_pixels(source, kW, kH);
      CairoPtr cr(cairo_create(target.get()));
      cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
      cairo_paint(cr.get());
      cairo_surface_flush(target.get());
    }
    over_row(source.data(), ours.data(), ours.size());
    return ours == by_cairo;
  });
  return agrees;
}

// A radial gradient with translucent stops, moved by whole pixels, over a box wider than a vector; and one
// whose stops are all one translucent colour, about a centre far off and with a radius beyond Cairo's range.
bool radial_fill_agrees() {
  static const bool agrees = checked_once([] {
    const std::array<Color4f, 4> colors = {Color4f{0.9f, 0.2f, 0.1f, 1}, Color4f{0.1f, 0.8f, 0.3f, 0.6f},
                                           Color4f{0.2f, 0.3f, 0.95f, 0.85f}, Color4f{1, 1, 0, 0.4f}};
    const std::array<float, 4> positions = {0, 0.35f, 0.7f, 1};
    const Color4f one = Color4f::from_argb(0x8A3366CC);
    const std::array<Color4f, 2> same = {one, one};
    return radial_fill_agrees_for({13.3f, 9.7f}, 21.5f, colors, positions) &&
           radial_fill_agrees_for({-9000.5f, 4000.25f}, 70000, same, std::array<float, 2>{0, 1});
  });
  return agrees;
}

// A picture shrunk to about a quarter on one axis and a third on the other, through a clip that cuts it.
bool scaled_picture_agrees() {
  static const bool agrees = checked_once([] {
    constexpr int kW = 40, kH = 30, kPictureW = 97, kPictureH = 61;
    const Image picture = Image::from_pixels(kPictureW, kPictureH, varied_pixels(kPictureW * kPictureH, 11));
    const Rect dst = Rect::from_xywh(3, 2, 25, 21);
    const Matrix local =
        Matrix::translate(dst.left, dst.top) *
        Matrix::scale(dst.width() / static_cast<float>(kPictureW), dst.height() / static_cast<float>(kPictureH));
    const Result<Shader, GeneralError> shader =
        Shader::image(picture, TileMode::Clamp, TileMode::Clamp, FilterMode::Cubic, local);
    const std::optional<Matrix> to_picture = local.invert();
    const IRect area{5, 4, 26, 23};
    if (!shader || !to_picture) return false;
    const std::optional<ScaledPicture> scaled = ScaledPicture::make(*shader->as_image(), to_cairo(*to_picture), area);
    if (!scaled) return false;
    std::vector<Pixel> by_cairo(kW * kH, 0);
    {
      CairoSurfacePtr surface = wrap_pixels(by_cairo, kW, kH);
      CairoPtr cr(cairo_create(surface.get()));
      cairo_rectangle(cr.get(), area.left, area.top, area.width(), area.height());
      cairo_clip(cr.get());
      const CairoPatternPtr pattern = make_pattern(*shader);
      cairo_set_source(cr.get(), pattern.get());
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr.get());
      cairo_surface_flush(surface.get());
    }
    const auto w = static_cast<std::size_t>(area.width());
    std::vector<Pixel> ours(w * static_cast<std::size_t>(area.height()), 0);
    scaled->fill(ours.data(), w);
    for (int y = area.top; y < area.bottom; ++y) {
      for (int x = area.left; x < area.right; ++x) {
        if (ours[static_cast<std::size_t>(y - area.top) * w + static_cast<std::size_t>(x - area.left)] !=
            by_cairo[static_cast<std::size_t>(y * kW + x)]) {
          return false;
        }
      }
    }
    return true;
  });
  return agrees;
}

// Two long shallow triangles' lines through two boxes side by side, as Cairo draws them into an alpha
// picture through those boxes and as our rasteriser works them out.
bool stroke_raster_agrees() {
  static const bool agrees = checked_once([] {
    constexpr int kW = 128, kH = 80;
    Path lines;
    lines.move_to(6, 8).line_to(120, 18).line_to(40, 60).close();
    lines.move_to(12, 70).line_to(116, 40).line_to(80, 6).close();
    Paint pen;
    pen.anti_alias = true;
    pen.style = PaintStyle::Stroke;
    pen.stroke_width = 1;
    pen.stroke_join = StrokeJoin::Miter;
    const std::vector<IRect> boxes = {{4, 4, 60, 76}, {68, 4, 124, 76}};
    const IRect bounds{0, 0, kW, kH};
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, kW);
    std::vector<std::uint8_t> by_cairo(static_cast<std::size_t>(stride) * kH, 0), ours = by_cairo;
    if (!rasterize_polygon_stroke(lines, pen, {1, 0, 0, 1, 0, 0}, Matrix::identity(), boxes,
                                  {ours.data(), static_cast<std::size_t>(stride), bounds, bounds})) {
      return false;
    }
    {
      CairoSurfacePtr surface(cairo_image_surface_create_for_data(by_cairo.data(), CAIRO_FORMAT_A8, kW, kH, stride));
      CairoPtr cr(cairo_create(surface.get()));
      for (const IRect& b : boxes) cairo_rectangle(cr.get(), b.left, b.top, b.width(), b.height());
      cairo_clip(cr.get());
      draw_on_cairo(cr.get(), &lines, pen, Matrix::identity(), false);
      cairo_surface_flush(surface.get());
    }
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (std::abs(static_cast<int>(ours[i]) - static_cast<int>(by_cairo[i])) > 2) return false;
    }
    return true;
  });
  return agrees;
}

}  // namespace tessaly::canvas::detail
