#pragma once

// The files behind sticker packs, caption packs and fonts: one map-form MessagePack record per file,
// "<name>.bin" in the kind's folder of the data folder, and the path maps of the censor configuration
// that point at them.
//
// Names arrive from local API clients and become file names, so they are checked before anything is
// touched: a name that could leave the folder or name no file refuses the whole update.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "config/hash_map_update.hpp"
#include "config/records.hpp"
#include "core/error.hpp"

namespace tessaly::packs {

enum class PackKind : std::uint8_t { StickerPacks, CaptionPacks, Fonts };

// "sticker_packs", "caption_packs", "fonts".
std::string_view pack_folder_name(PackKind kind);
// The kind's path map inside a censor configuration.
config::PackPaths& pack_paths_of(config::CensorConfig& config, PackKind kind);
// A partial configuration whose only member is the kind's path map.
config::PartialCensorConfig partial_config_with_pack_paths(PackKind kind, config::PackPaths paths);

// Refuses an empty name, ".", "..", and names holding "/", "\" or NUL.
Result<void> validate_pack_name(std::string_view name);

// `folder` / (name + ".bin"), as joined, not resolved.
std::filesystem::path pack_file_path(const std::filesystem::path& folder, std::string_view name);

// Inserts or replaces name → path; gives the path that was replaced.
std::optional<std::filesystem::path> insert_pack_path(config::PackPaths& paths, std::string name,
                                                      std::filesystem::path path);

struct PackPathsUpdate {
  config::PackPaths added;
  std::unordered_set<std::string> removed;
};

// Inserts every added entry (replacing an existing path), then takes every removed name out.
void apply_pack_paths_update(PackPathsUpdate update, config::PackPaths& paths);

// Refuses an update that names an invalid pack (validate_pack_name) in `added` or `removed`; the error
// names the list and the name. write_pack_files makes the same check before it touches anything.
Result<void> validate_pack_update_names(const config::HashMapUpdate<config::StickerPack>& update);
Result<void> validate_pack_update_names(const config::HashMapUpdate<config::CaptionPack>& update);
Result<void> validate_pack_update_names(const config::HashMapUpdate<config::Font>& update);

// The file steps of a pack message, in the data folder `data_dir`: checks every name of `added` and
// `removed` first (an invalid one fails with nothing touched), creates the kind's folder with its
// parents, writes each added record to its file atomically (a failed write keeps the previous file), then
// deletes the file of each removed name when there is one. Gives the update for the kind's path map.
// Files written before a failure stay; the caller leaves the path map alone then.
Result<PackPathsUpdate> write_pack_files(const std::filesystem::path& data_dir,
                                         const config::HashMapUpdate<config::StickerPack>& update);
Result<PackPathsUpdate> write_pack_files(const std::filesystem::path& data_dir,
                                         const config::HashMapUpdate<config::CaptionPack>& update);
Result<PackPathsUpdate> write_pack_files(const std::filesystem::path& data_dir,
                                         const config::HashMapUpdate<config::Font>& update);

}  // namespace tessaly::packs
