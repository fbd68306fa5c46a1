#include "packs/pack_readers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "codec/msgpack/engine.hpp"
#include "core/file_descriptor.hpp"

namespace tessaly::packs {
namespace {

using codec::msgpack::InputKind;

template <class T>
Result<T> decode_tracked(std::span<const std::uint8_t> bytes, InputKind kind) {
  auto value = codec::msgpack::decode_msgpack_with_path<T>(bytes, kind);
  if (!value) return std::unexpected(value.error().to_error());
  return std::move(*value);
}

Error file_error(const std::filesystem::path& path, int err) {
  const std::error_code code(err, std::system_category());
  return Error::io(
      IoError(code, fmt::format("Failed to read `{}`: {} (os error {})", path.native(), code.message(), err)));
}

}  // namespace

Result<config::Font> read_font(std::span<const std::uint8_t> bytes) {
  return decode_tracked<config::Font>(bytes, InputKind::File);
}

Result<config::Font> read_font_direct(std::span<const std::uint8_t> bytes) {
  auto font = codec::msgpack::decode_msgpack_with_path<config::Font>(bytes, InputKind::File);
  if (!font) return std::unexpected(Error::message_pack_decode(GeneralError(font.error().error.text())));
  return std::move(*font);
}

Result<config::CaptionPack> read_caption_pack(std::span<const std::uint8_t> bytes) {
  return decode_tracked<config::CaptionPack>(bytes, InputKind::File);
}

// Sticker packs tell every truncation as the local API messages do.
Result<config::StickerPack> read_sticker_pack(std::span<const std::uint8_t> bytes) {
  return decode_tracked<config::StickerPack>(bytes, InputKind::Message);
}

Result<std::vector<std::uint8_t>> read_pack_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it anyway.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(file_error(path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(file_error(path, errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(Error::io(IoError::other(fmt::format("`{}` is not a regular file", path.native()))));
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxPackFileSize)
    return std::unexpected(Error::io(IoError::other(
        fmt::format("`{}` is larger than {} bytes ({} bytes)", path.native(), kMaxPackFileSize, info.st_size))));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(path, errno));
    }
    if (n == 0) break;  // the file shrank while being read: decode what is there
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<config::Font> load_font_file(const std::filesystem::path& path) {
  return read_font(TESSALY_TRY(read_pack_file(path)));
}
Result<config::Font> load_font_file_direct(const std::filesystem::path& path) {
  return read_font_direct(TESSALY_TRY(read_pack_file(path)));
}
Result<config::CaptionPack> load_caption_pack_file(const std::filesystem::path& path) {
  return read_caption_pack(TESSALY_TRY(read_pack_file(path)));
}
Result<config::StickerPack> load_sticker_pack_file(const std::filesystem::path& path) {
  return read_sticker_pack(TESSALY_TRY(read_pack_file(path)));
}

}  // namespace tessaly::packs
