/*
 * Fills the model table and the mappings from content kind to output class, and turns a stored
 * model path into one that does not depend on the working directory.
 */
#include "config/scan_records.hpp"

#include <algorithm>

#include "core/folders.hpp"

namespace tessaly::config {

std::optional<MlModel> insert_ml_model(AvailableMlModels& models, std::uint32_t id, MlModel model) {
  auto [it, inserted] = models.try_emplace(id, std::move(model));
  if (inserted) return std::nullopt;
  // try_emplace leaves its argument unmoved when the id is taken, so `model` is still whole here
  // and can be swapped in.
  return std::exchange(it->second, std::move(model));
}

void insert_output_content_mapping(OutputContentMapping& mapping, ContentKind kind,
                                   std::optional<std::uint32_t> index) {
  mapping.insert_or_assign(kind, index);
}

OutputContentMapping output_content_mapping_from_list(
    std::vector<std::pair<ContentKind, std::optional<std::uint32_t>>> pairs) {
  OutputContentMapping mapping;
  mapping.reserve(pairs.size());
  for (const auto& [kind, index] : pairs) insert_output_content_mapping(mapping, kind, index);
  return mapping;
}

OutputContentMapping sequential_output_content_mapping(const std::unordered_set<ContentKind>& kinds,
                                                       const std::unordered_set<ContentKind>& excluded) {
  std::vector<ContentKind> sorted(excluded.begin(), excluded.end());
  std::sort(sorted.begin(), sorted.end());
  OutputContentMapping mapping;
  mapping.reserve(kinds.size());
  for (ContentKind kind : kinds) {
    // Start from the kind's own number and take off one for each excluded kind below it: kind 5
    // with 1 and 3 excluded gets 3.
    std::optional<std::uint32_t> index = enum_code(kind);
    for (ContentKind e : sorted) {
      // The list is ascending, so no later excluded kind can lie below this one.
      if (e > kind) break;
      if (e == kind) {
        index.reset();
        // Leaving the loop here also keeps the decrement from touching the emptied index.
        break;
      }
      --*index;
    }
    mapping.emplace(kind, index);
  }
  return mapping;
}

Result<std::filesystem::path> resolve_ml_model_path(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  return TESSALY_TRY(core::program_folders()).data / path;
}

}  // namespace tessaly::config
