// Makes a built-in font file: the bytes of a TrueType/OpenType font and the details that the font itself
// gives (family name, OS/2 weight and width class, italic or oblique), written as a Font record in map form.
//
//   font_file_generator <font.ttf> <out.bin>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "codec/msgpack/record_writer.hpp"

namespace {

using tessaly::config::Font;
using tessaly::config::ParsableTypefaceDetails;

// FT_Library and FT_Face are themselves pointers to the record types, so a unique_ptr over the
// record holds the handle and these deleters release it.
struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// Gives nullopt only when the file cannot be opened; an empty file gives empty bytes, which
// FreeType then rejects in typeface_details.
std::optional<tessaly::config::Bytes> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  tessaly::config::Bytes bytes(raw.size());
  std::transform(raw.begin(), raw.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
  return bytes;
}

// Slant codes of the drawing layer: 0 upright, 1 italic, 2 oblique.
std::optional<ParsableTypefaceDetails> typeface_details(const tessaly::config::Bytes& data) {
  FT_Library raw_library = nullptr;
  if (FT_Init_FreeType(&raw_library) != 0) return std::nullopt;
  // Declared before the face so that it is destroyed after it: FT_Done_FreeType also frees the
  // library's remaining faces, and a later FT_Done_Face would then touch freed memory.
  std::unique_ptr<FT_LibraryRec_, LibraryDeleter> library(raw_library);
  FT_Face raw_face = nullptr;
  // FreeType reads from this buffer without copying it, so `data` must outlive the face. Index 0
  // picks the first face of a collection.
  if (FT_New_Memory_Face(raw_library, reinterpret_cast<const FT_Byte*>(data.data()), static_cast<FT_Long>(data.size()),
                         0, &raw_face) != 0)
    return std::nullopt;
  std::unique_ptr<FT_FaceRec_, FaceDeleter> face(raw_face);
  if (face->family_name == nullptr) return std::nullopt;

  ParsableTypefaceDetails details;
  details.family_name = face->family_name;
  // The table belongs to the face and must not be freed here; the result is null for a font
  // without one.
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(raw_face, FT_SFNT_OS2));
  // FreeType also marks an absent OS/2 table with version 0xFFFF, so both checks are needed before
  // its fields are used.
  if (os2 != nullptr && os2->version != 0xFFFF) {
    details.style.weight = os2->usWeightClass;
    details.style.width = os2->usWidthClass;
    // Bit 0 of fsSelection is italic and bit 9 oblique; italic is tested first, so 0x0201 gives 1
    // and 0x0200 gives 2.
    details.style.slant = (os2->fsSelection & 0x0001) != 0 ? 1U : (os2->fsSelection & 0x0200) != 0 ? 2U : 0U;
  } else {
    // Without an OS/2 table only the style flags remain: bold becomes 700, anything else 400, and
    // oblique cannot be told from italic.
    details.style.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0 ? 700 : 400;
    details.style.width = 5;
    details.style.slant = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0 ? 1U : 0U;
  }
  return details;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <font file> <output file>\n", argv[0]);
    return 2;
  }
  Font font;
  auto data = read_file(argv[1]);
  if (!data) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  font.data = std::move(*data);
  // Reads from `font.data`, since the bytes have been moved out of `data` by now.
  auto details = typeface_details(font.data);
  if (!details) {
    std::fprintf(stderr, "%s is not a font FreeType can read\n", argv[1]);
    return 1;
  }
  font.details = std::move(*details);

  const auto bytes = tessaly::codec::msgpack::write_font_msgpack(font);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", tessaly::error_chain_text(bytes.error()).c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // Closing first flushes the buffered bytes, so a write that fails only at that point still shows
  // in the check below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
