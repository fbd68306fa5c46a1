/*
 * Turns a file chosen in a dialog into a model's bytes. The pick is copied first, without the
 * lock; `apply_locked` then looks the model up again, deletes its old file if that lies in the
 * models folder, sets the path and source name, ends a running download and publishes.
 * `apply_picked_ml_model_file` wraps these steps and, after a failure, deletes a copy that no
 * model points at.
 */
#include "app/model_file_picking.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"
#include "inference/model_file_limit.hpp"
#include "shell/dialogs.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kModelFilePickingLogTarget = "tessaly_lib::model_file_picking";

Error io_error(std::error_code code, std::string message) { return Error::io(code, std::move(message)); }

// The copy under its final name in the models folder.
Result<fs::path> copy_into_models_folder(const MlModelDownloader& downloader, std::uint32_t id,
                                         const fs::path& picked) {
  const auto bytes = TESSALY_TRY(core::read_regular_file(picked, inference::kMaxMlModelBytes));
  return write_ml_model_file(id, *downloader.clock, bytes);
}

// Only a file directly in the models folder is the program's own to delete.
bool is_in_models_folder(const fs::path& path, const fs::path& copy) {
  std::error_code ec;
  // Both paths are resolved before the comparison, so `..` or a linked folder does not hide a
  // match. A file in a subfolder has another parent and does not count; a path that cannot be
  // resolved counts as outside and is kept.
  const fs::path folder = fs::weakly_canonical(copy.parent_path(), ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(path, ec);
  return !ec && file.parent_path() == folder;
}

Result<void> apply_locked(AppRecord& state, const MlModelDownloader& downloader, std::uint32_t id,
                          const fs::path& picked, const fs::path& copy) {
  auto& models = state.persistent_state.scan_config.available_ml_models;
  auto found = models.find(id);
  if (found == models.end()) return std::unexpected(Error::whatever("ML model with the given ID not found"));
  config::MlModel& model = found->second;
  std::error_code ec;
  if (model.path && is_in_models_folder(*model.path, copy) && fs::exists(fs::symlink_status(*model.path, ec))) {
    // `remove` gives false without an error code when the file vanished after the check above;
    // `io_error` stands in then. Returning here leaves the model's old path in place.
    if (!fs::remove(*model.path, ec) || ec)
      return std::unexpected(io_error(ec ? ec : std::make_error_code(std::errc::io_error),
                                      fmt::format("Failed to remove ML model file `{}`", model.path->string())));
  }
  model.path = copy;
  if (!picked.has_filename()) return std::unexpected(Error::whatever("Expected file path to have a file name"));
  // Keeps the name the user picked: `/data/nets/best.onnx` gives `best.onnx`, while the copy has a
  // generated name.
  model.file_source = picked.filename().string();
  auto download = state.ml_model_downloads.find(id);
  if (download != state.ml_model_downloads.end()) {
    // A task whose body has already arrived drops it as well, since `still_wanted` finds the path
    // set above.
    download->second.abort();
    state.ml_model_downloads.erase(download);
  }
  config::PartialPersistentState update;
  update.scan_config.emplace();
  update.scan_config->available_ml_models = models;
  return downloader.publish(state, std::move(update));
}

}  // namespace

Result<void> apply_picked_ml_model_file(const MlModelDownloader& downloader, std::uint32_t id, const fs::path& picked) {
  auto result = [&]() -> Result<void> {
    const fs::path copy = TESSALY_TRY(copy_into_models_folder(downloader, id, picked));
    auto locked = downloader.record->lock();
    auto applied = apply_locked(*locked, downloader, id, picked, copy);
    const auto& models = locked->persistent_state.scan_config.available_ml_models;
    auto model = models.find(id);
    // A failure before `model.path = copy` leaves the copy unused. A later one, such as in
    // `publish`, can leave the model pointing at it, and then the file has to stay.
    if (!applied && (model == models.end() || model->second.path != copy)) {
      // No model took the copy.
      std::error_code ec;
      fs::remove(copy, ec);
    }
    return applied;
  }();
  if (!result)
    TESSALY_ERROR_TO(kModelFilePickingLogTarget, "Failed to save state: {}", render_error_report(result.error()));
  return result;
}

void pick_file_for_ml_model_source(const shell::AppHandle& app, std::uint32_t id, shell::Invocation invocation) {
  TESSALY_SPAN("pick_file_for_ml_model_source");
  TESSALY_INFO_TO(kModelFilePickingLogTarget, "Received command to pick a file for ML model source with ID `{}`", id);
  shell::OpenFileDialog dialog{.title = {}, .filters = {{"ONNX File", {"onnx"}}}, .owner = invocation.window_label};
  // An ended event loop shows no dialog; the command still answers null.
  (void)shell::pick_file(app, std::move(dialog), [app, id](std::optional<fs::path> picked) {
    if (!picked) return;
    // The downloader is looked up when the dialog closes, not when it opens. The result is dropped
    // because a failure has already been logged.
    if (auto downloader = app_ml_model_downloader(app)) (void)apply_picked_ml_model_file(*downloader, id, *picked);
  });
  invocation.resolver.resolve(nullptr);
}

}  // namespace tessaly::app
