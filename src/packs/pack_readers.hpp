#pragma once

// Readers of font, caption pack and sticker pack files: one MessagePack record each, in map form as the
// local API stores them, or in array form; bytes after the record are ignored. Path-tracking reads fail
// with the MessagePack decode variant carrying the field path ("details.style.slant: …"); the direct font
// read, used when a paint provider is created, carries no path.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::packs {

// No pack or font file can be larger than the local API message that brought it.
inline constexpr std::uintmax_t kMaxPackFileSize = std::uintmax_t{256} << 20;

Result<config::Font> read_font(std::span<const std::uint8_t> bytes);
Result<config::Font> read_font_direct(std::span<const std::uint8_t> bytes);
Result<config::CaptionPack> read_caption_pack(std::span<const std::uint8_t> bytes);
Result<config::StickerPack> read_sticker_pack(std::span<const std::uint8_t> bytes);

// The whole content of a regular file no larger than kMaxPackFileSize; other files are IO errors.
Result<std::vector<std::uint8_t>> read_pack_file(const std::filesystem::path& path);

Result<config::Font> load_font_file(const std::filesystem::path& path);
Result<config::Font> load_font_file_direct(const std::filesystem::path& path);
Result<config::CaptionPack> load_caption_pack_file(const std::filesystem::path& path);
Result<config::StickerPack> load_sticker_pack_file(const std::filesystem::path& path);

}  // namespace tessaly::packs
