/*
 * Loads a font from memory and turns text into placed glyphs, measurements and outlines. FreeType
 * reads the metrics and the outlines, HarfBuzz chooses and places the glyphs, and both work from
 * the same copy of the font bytes. Glyph data is kept in font units with y pointing down; a Font
 * multiplies it by size / units_per_em, so one Typeface serves every size. `measure_text` and
 * `text_path` both run `shape` and then look up each glyph, which is loaded on first use and
 * cached under the lock.
 */
#include "canvas/typeface.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>

namespace tessaly::canvas {

struct Typeface::Impl {
  // FreeType and HarfBuzz read these bytes in place, so they must stay unchanged for as long as
  // the handles below live.
  std::vector<std::uint8_t> bytes;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_blob_t* hb_blob = nullptr;
  hb_face_t* hb_face = nullptr;
  hb_font_t* hb_font = nullptr;
  // FreeType faces are not safe to use from two threads at once; the glyph cache shares the lock.
  mutable std::mutex mutex;
  mutable std::unordered_map<std::uint32_t, std::unique_ptr<Glyph>> glyphs;

  // Releases in reverse order of creation, before `bytes` goes; the null checks let a half-built
  // Impl from a failed load be destroyed.
  ~Impl() {
    if (hb_font) hb_font_destroy(hb_font);
    if (hb_face) hb_face_destroy(hb_face);
    if (hb_blob) hb_blob_destroy(hb_blob);
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

namespace {

struct OutlineSink {
  Path* path;
};

// FreeType's y axis points up and the canvas's down, so y changes sign.
Point font_point(const FT_Vector* v) { return {static_cast<float>(v->x), -static_cast<float>(v->y)}; }

// FreeType announces a new contour but not the end of the old one, so the open one is closed here;
// the last is closed in `glyph`.
int move_to(const FT_Vector* to, void* user) {
  const Point p = font_point(to);
  auto* sink = static_cast<OutlineSink*>(user);
  if (!sink->path->is_empty()) sink->path->close();
  sink->path->move_to(p.x, p.y);
  return 0;
}
int line_to(const FT_Vector* to, void* user) {
  const Point p = font_point(to);
  static_cast<OutlineSink*>(user)->path->line_to(p.x, p.y);
  return 0;
}
int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  const Point c = font_point(control), p = font_point(to);
  static_cast<OutlineSink*>(user)->path->quad_to(c.x, c.y, p.x, p.y);
  return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  const Point a = font_point(c1), b = font_point(c2), p = font_point(to);
  static_cast<OutlineSink*>(user)->path->cubic_to(a.x, a.y, b.x, b.y, p.x, p.y);
  return 0;
}

}  // namespace

Typeface::Typeface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Typeface::~Typeface() = default;

Result<std::shared_ptr<const Typeface>, GeneralError> Typeface::make_from_data(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes.assign(bytes.begin(), bytes.end());
  if (impl->bytes.empty()) return std::unexpected(GeneralError("The font data is empty"));
  if (const FT_Error e = FT_Init_FreeType(&impl->library); e != 0) {
    return std::unexpected(GeneralError(fmt::format("FreeType cannot start (error {})", e)));
  }
  if (const FT_Error e = FT_New_Memory_Face(impl->library, impl->bytes.data(), static_cast<FT_Long>(impl->bytes.size()),
                                            0, &impl->face);
      e != 0) {
    return std::unexpected(GeneralError(fmt::format("FreeType cannot read the font (error {})", e)));
  }
  FT_Face face = impl->face;
  // A units_per_EM of 0 is refused because Font divides by it.
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
    return std::unexpected(GeneralError("The font has no scalable outlines"));
  }

  impl->hb_blob = hb_blob_create(reinterpret_cast<const char*>(impl->bytes.data()),
                                 static_cast<unsigned>(impl->bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  impl->hb_face = hb_face_create(impl->hb_blob, 0);
  impl->hb_font = hb_font_create(impl->hb_face);
  // Shaping in font units; Font scales the result.
  hb_font_set_scale(impl->hb_font, face->units_per_EM, face->units_per_EM);
  // Once immutable, the font can be shaped with from several threads, which is why `shape` takes
  // no lock.
  hb_font_make_immutable(impl->hb_font);

  std::shared_ptr<Typeface> typeface(new Typeface(std::move(impl)));
  typeface->family_name_ = face->family_name ? face->family_name : "";
  FontStyle style;
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table in old Mac fonts with version 0xFFFF; the bold flag then
  // stands in for the weight.
  if (os2 && os2->version != 0xFFFF) {
    style.weight = os2->usWeightClass;
    // Some fonts give the weight as 1..9.
    if (style.weight >= 1 && style.weight <= 9) style.weight *= 100;
    if (style.weight == 0) style.weight = 400;
    style.width = std::clamp<std::int32_t>(os2->usWidthClass, 1, 9);
    if (os2->fsSelection & (1 << 9)) style.slant = FontSlant::Oblique;
  } else if (face->style_flags & FT_STYLE_FLAG_BOLD) {
    style.weight = 700;
  }
  if (face->style_flags & FT_STYLE_FLAG_ITALIC) style.slant = FontSlant::Italic;
  typeface->style_ = style;

  TypefaceMetrics& m = typeface->metrics_;
  m.units_per_em = face->units_per_EM;
  m.ascender = face->ascender;
  m.descender = face->descender;
  m.line_height = face->height;
  if (os2 && os2->version != 0xFFFF && os2->version >= 2) {
    m.cap_height = os2->sCapHeight;
    m.x_height = os2->sxHeight;
  }
  return std::shared_ptr<const Typeface>(std::move(typeface));
}

// The reference stays good after the lock is released: a filled slot is neither changed nor
// removed while the typeface lives. A glyph that cannot be loaded, or has no outline such as a
// space, is cached empty, so it is not tried again.
const Typeface::Glyph& Typeface::glyph(std::uint32_t glyph_id) const {
  std::lock_guard lock(impl_->mutex);
  auto& slot = impl_->glyphs[glyph_id];
  if (slot) return *slot;
  slot = std::make_unique<Glyph>();
  FT_Face face = impl_->face;
  if (FT_Load_Glyph(face, glyph_id, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
      face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
    static constexpr FT_Outline_Funcs kFuncs = {move_to, line_to, conic_to, cubic_to, 0, 0};
    OutlineSink sink{&slot->outline};
    if (FT_Outline_Decompose(&face->glyph->outline, &kFuncs, &sink) == 0) {
      if (!slot->outline.is_empty()) slot->outline.close();
      FT_BBox box;
      if (FT_Outline_Get_BBox(&face->glyph->outline, &box) == 0) {
        // Negating y swaps the edges: yMin -200 and yMax 700 become top -700 and bottom 200.
        slot->bounds = {static_cast<float>(box.xMin), -static_cast<float>(box.yMax), static_cast<float>(box.xMax),
                        -static_cast<float>(box.yMin)};
      }
    } else {
      slot->outline = Path();
    }
  }
  return *slot;
}

Font::Font(std::shared_ptr<const Typeface> typeface, float size) : typeface_(std::move(typeface)), size_(size) {}

// Worked at size 20 with 1000 units per em, ascender 800, descender -200 and line height 1200: the
// scale is 0.02, ascent is -16 (up is negative), descent 4 and leading 4.
FontMetrics Font::metrics() const {
  const TypefaceMetrics& m = typeface_->metrics();
  const float scale = size_ / static_cast<float>(m.units_per_em);
  FontMetrics out;
  out.ascent = -static_cast<float>(m.ascender) * scale;
  out.descent = -static_cast<float>(m.descender) * scale;
  out.leading = static_cast<float>(m.line_height - (m.ascender - m.descender)) * scale;
  out.cap_height = static_cast<float>(m.cap_height) * scale;
  out.x_height = static_cast<float>(m.x_height) * scale;
  return out;
}

std::vector<PositionedGlyph> Font::shape(std::string_view utf8, float* advance) const {
  std::vector<PositionedGlyph> out;
  const float scale = size_ / static_cast<float>(typeface_->metrics().units_per_em);
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, utf8.data(), static_cast<int>(utf8.size()), 0, static_cast<int>(utf8.size()));
  hb_buffer_guess_segment_properties(buffer);
  // Text is laid out left to right whatever its script, as the renderer places lines itself.
  hb_buffer_set_direction(buffer, HB_DIRECTION_LTR);
  hb_shape(typeface_->impl_->hb_font, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  // The pen adds up in font units and is scaled only when read, so rounding does not build up:
  // three advances of 500 at scale 0.02 place glyphs at 0, 10 and 20 and give an advance of 30.
  double pen = 0;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    // After shaping, `codepoint` holds a glyph id, no longer a character.
    out.push_back({info[i].codepoint, static_cast<float>((pen + pos[i].x_offset) * scale),
                   static_cast<float>(-pos[i].y_offset * scale)});
    pen += pos[i].x_advance;
  }
  hb_buffer_destroy(buffer);
  if (advance) *advance = static_cast<float>(pen * scale);
  return out;
}

TextMeasure Font::measure_text(std::string_view utf8) const {
  TextMeasure m;
  const float scale = size_ / static_cast<float>(typeface_->metrics().units_per_em);
  for (const PositionedGlyph& g : shape(utf8, &m.advance)) {
    const Rect& b = typeface_->glyph(g.glyph_id).bounds;
    // A space has no ink: it adds to the advance but not to the bounds.
    if (b.is_empty()) continue;
    m.bounds =
        m.bounds.join({g.x + b.left * scale, g.y + b.top * scale, g.x + b.right * scale, g.y + b.bottom * scale});
  }
  return m;
}

// The point (x, y) is where the baseline starts. The outlines already have y pointing down, so the
// matrix only scales and moves them and does not flip them again.
Path Font::text_path(std::string_view utf8, float x, float y) const {
  Path path;
  const float scale = size_ / static_cast<float>(typeface_->metrics().units_per_em);
  for (const PositionedGlyph& g : shape(utf8)) {
    const Path& outline = typeface_->glyph(g.glyph_id).outline;
    if (outline.is_empty()) continue;
    path.add_path(outline, Matrix{scale, 0, 0, scale, x + g.x, y + g.y});
  }
  return path;
}

}  // namespace tessaly::canvas
