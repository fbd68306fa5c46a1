/*
 * Turns an update of packs or fonts into files and into a matching change of the path map. Public
 * overloads per record type forward to one template, which checks the names, creates the folder,
 * writes the added records and then deletes the removed ones. The resulting PackPathsUpdate is
 * only a description: the configuration's map changes when the caller hands it to
 * apply_pack_paths_update. Both steps treat additions before removals, so files and map agree on a
 * name found in both lists.
 */
#include "packs/pack_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <ranges>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "codec/msgpack/record_writer.hpp"
#include "core/atomic_file.hpp"
#include "core/file_descriptor.hpp"
#include "core/folders.hpp"

namespace tessaly::packs {
namespace {

// The name as the error shows it: quoted, with NUL, control bytes, quotes and backslashes escaped, so
// the message stays one readable line.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes; as
    // unsigned they pass through, so UTF-8 names stay readable. A newline becomes \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// One overload per record type lets the write template call `encode` without knowing which pack it
// holds.
Result<std::vector<std::uint8_t>> encode(const config::StickerPack& pack) {
  return codec::msgpack::write_sticker_pack_msgpack(pack);
}
Result<std::vector<std::uint8_t>> encode(const config::CaptionPack& pack) {
  return codec::msgpack::write_caption_pack_msgpack(pack);
}
Result<std::vector<std::uint8_t>> encode(const config::Font& font) { return codec::msgpack::write_font_msgpack(font); }

// Picks the folder from the record type at compile time. Types other than the two packs fall to
// Fonts, so a new record type needs its own branch here.
template <class T>
constexpr PackKind kind_of_record() {
  if constexpr (std::is_same_v<T, config::StickerPack>)
    return PackKind::StickerPacks;
  else if constexpr (std::is_same_v<T, config::CaptionPack>)
    return PackKind::CaptionPacks;
  else
    return PackKind::Fonts;
}

// Why a name cannot be a file name in the kind's folder, or empty when it can.
std::string_view name_fault(std::string_view name) {
  // The returned views point at string literals, so they stay valid after the call. An empty view
  // means the name passed.
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a folder";
  if (name.find('/') != std::string_view::npos) return "it contains \"/\"";
  if (name.find('\\') != std::string_view::npos) return "it contains \"\\\"";
  if (name.find('\0') != std::string_view::npos) return "it contains NUL";
  return {};
}

// Stops at the first bad name. `names` can be a range of map keys or a set of strings, because
// each element is only viewed as text.
Result<void> validate_update_names(std::string_view list, auto&& names) {
  for (const std::string_view name : names) {
    if (const std::string_view fault = name_fault(name); !fault.empty())
      return std::unexpected(Error::custom(GeneralError(
          fmt::format("refusing the pack update: invalid name {} in `{}`: {}", quoted_name(name), list, fault))));
  }
  return {};
}

template <class T>
Result<void> validate_update_names_of(const config::HashMapUpdate<T>& update) {
  // `added` maps names to records, so only its keys are checked; `removed` already holds plain
  // names.
  TESSALY_TRY(validate_update_names("added", update.added | std::views::keys));
  return validate_update_names("removed", update.removed);
}

template <class T>
Result<PackPathsUpdate> write_pack_files_of(const std::filesystem::path& data_dir,
                                            const config::HashMapUpdate<T>& update) {
  // Every name is checked before the first file operation, so a bad name changes nothing.
  TESSALY_TRY(validate_update_names_of(update));

  const std::filesystem::path folder = data_dir / pack_folder_name(kind_of_record<T>());
  if (const auto ec = core::create_private_directories(folder))
    return std::unexpected(Error::io(IoError(
        ec, fmt::format("Failed to create folder `{}`: {} (os error {})", folder.native(), ec.message(), ec.value()))));

  PackPathsUpdate paths_update;
  for (const auto& [name, record] : update.added) {
    std::filesystem::path path = pack_file_path(folder, name);
    // Encoding comes before the write, so a record that cannot be encoded leaves its existing file
    // as it was.
    const auto bytes = TESSALY_TRY(encode(record));
    TESSALY_TRY(core::write_file_atomically(path, bytes));
    // The path is moved only here, after the write has used it.
    insert_pack_path(paths_update.added, name, std::move(path));
  }
  // Removal runs after the writes: a name in both lists is written and then deleted, and its entry
  // leaves the map as well.
  for (const std::string& name : update.removed) {
    const std::filesystem::path path = pack_file_path(folder, name);
    // A missing file is no error: the name still leaves the path map.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(core::os_error("delete", path, errno));
    paths_update.removed.insert(name);
  }
  return paths_update;
}

}  // namespace

std::string_view pack_folder_name(PackKind kind) {
  switch (kind) {
    case PackKind::StickerPacks:
      return "sticker_packs";
    case PackKind::CaptionPacks:
      return "caption_packs";
    case PackKind::Fonts:
      return "fonts";
  }
  // Reached only with a value outside the enumerators; it gives the function a result on every
  // path.
  return "fonts";
}

// Returns a reference into `config`, so changes through it change that configuration, and it is
// valid only as long as `config` is.
config::PackPaths& pack_paths_of(config::CensorConfig& config, PackKind kind) {
  switch (kind) {
    case PackKind::StickerPacks:
      return config.sticker_pack_paths;
    case PackKind::CaptionPacks:
      return config.caption_pack_paths;
    case PackKind::Fonts:
      return config.font_paths;
  }
  return config.font_paths;
}

config::PartialCensorConfig partial_config_with_pack_paths(PackKind kind, config::PackPaths paths) {
  config::PartialCensorConfig partial;
  switch (kind) {
    case PackKind::StickerPacks:
      partial.sticker_pack_paths = std::move(paths);
      break;
    case PackKind::CaptionPacks:
      partial.caption_pack_paths = std::move(paths);
      break;
    case PackKind::Fonts:
      partial.font_paths = std::move(paths);
      break;
  }
  return partial;
}

// Applies the same rules as the update check to a single name, with an error that mentions no
// list.
Result<void> validate_pack_name(std::string_view name) {
  const std::string_view fault = name_fault(name);
  if (fault.empty()) return {};
  return std::unexpected(
      Error::custom(GeneralError(fmt::format("invalid pack name {}: {}", quoted_name(name), fault))));
}

// The suffix is appended as text, so dots in a name survive: "a.b" becomes "a.b.bin". Nothing is
// checked here; the name must have passed name_fault first, because joining a path that starts
// with "/" would discard `folder`.
std::filesystem::path pack_file_path(const std::filesystem::path& folder, std::string_view name) {
  std::string file_name(name);
  file_name += ".bin";
  return folder / file_name;
}

std::optional<std::filesystem::path> insert_pack_path(config::PackPaths& paths, std::string name,
                                                      std::filesystem::path path) {
  // try_emplace leaves its arguments unmoved when the key exists, so `path` is still whole for the
  // exchange below. With insert or emplace that would not be guaranteed.
  auto [it, inserted] = paths.try_emplace(std::move(name), std::move(path));
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(path));
}

// Takes the update by value so the paths can be moved out; the names are copied. Replaced paths
// are ignored, and erasing a name the map lacks does nothing.
void apply_pack_paths_update(PackPathsUpdate update, config::PackPaths& paths) {
  for (auto& [name, path] : update.added) insert_pack_path(paths, name, std::move(path));
  for (const std::string& name : update.removed) paths.erase(name);
}

// These overloads keep the templates private to this source file, so callers see only the three
// record types.
Result<void> validate_pack_update_names(const config::HashMapUpdate<config::StickerPack>& update) {
  return validate_update_names_of(update);
}
Result<void> validate_pack_update_names(const config::HashMapUpdate<config::CaptionPack>& update) {
  return validate_update_names_of(update);
}
Result<void> validate_pack_update_names(const config::HashMapUpdate<config::Font>& update) {
  return validate_update_names_of(update);
}

Result<PackPathsUpdate> write_pack_files(const std::filesystem::path& data_dir,
                                         const config::HashMapUpdate<config::StickerPack>& update) {
  return write_pack_files_of(data_dir, update);
}
Result<PackPathsUpdate> write_pack_files(const std::filesystem::path& data_dir,
                                         const config::HashMapUpdate<config::CaptionPack>& update) {
  return write_pack_files_of(data_dir, update);
}
Result<PackPathsUpdate> write_pack_files(const std::filesystem::path& data_dir,
                                         const config::HashMapUpdate<config::Font>& update) {
  return write_pack_files_of(data_dir, update);
}

}  // namespace tessaly::packs
