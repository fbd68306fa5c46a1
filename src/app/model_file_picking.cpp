#include "app/model_file_picking.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/dialogs.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "tessaly_lib::model_file_picking";

Error io_error(std::error_code code, std::string message) { return Error::io(code, std::move(message)); }

// The whole file; anything but a regular file is refused before a read could block on it.
Result<std::vector<std::uint8_t>> read_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        io_error(std::error_code(errno, std::system_category()), fmt::format("Failed to open `{}`", path.string())));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(
        io_error(std::error_code(errno, std::system_category()), fmt::format("Failed to read `{}`", path.string())));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument),
                                    fmt::format("`{}` is not a regular file", path.string())));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          io_error(std::error_code(errno, std::system_category()), fmt::format("Failed to read `{}`", path.string())));
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

// The copy under its final name in the models folder.
Result<fs::path> copy_into_models_folder(const MlModelDownloader& downloader, std::uint32_t id,
                                         const fs::path& picked) {
  const auto bytes = TESSALY_TRY(read_regular_file(picked));
  return write_ml_model_file(id, *downloader.clock, bytes);
}

// Only a file directly in the models folder is the program's own to delete.
bool is_in_models_folder(const fs::path& path, const fs::path& copy) {
  std::error_code ec;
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
    if (!fs::remove(*model.path, ec) || ec)
      return std::unexpected(io_error(ec ? ec : std::make_error_code(std::errc::io_error),
                                      fmt::format("Failed to remove ML model file `{}`", model.path->string())));
  }
  model.path = copy;
  if (!picked.has_filename()) return std::unexpected(Error::whatever("Expected file path to have a file name"));
  model.file_source = picked.filename().string();
  auto download = state.ml_model_downloads.find(id);
  if (download != state.ml_model_downloads.end()) {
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
    if (!applied && (model == models.end() || model->second.path != copy)) {
      // No model took the copy.
      std::error_code ec;
      fs::remove(copy, ec);
    }
    return applied;
  }();
  if (!result) TESSALY_ERROR("Failed to save state: {}", render_error_report(result.error()));
  return result;
}

void pick_file_for_ml_model_source(const shell::AppHandle& app, std::uint32_t id, shell::Invocation invocation) {
  TESSALY_SPAN("pick_file_for_ml_model_source");
  TESSALY_INFO("Received command to pick a file for ML model source with ID `{}`", id);
  shell::OpenFileDialog dialog{.title = {}, .filters = {{"ONNX File", {"onnx"}}}, .owner = invocation.window_label};
  // An ended event loop shows no dialog; the command still answers null.
  (void)shell::pick_file(app, std::move(dialog), [app, id](std::optional<fs::path> picked) {
    if (!picked) return;
    if (auto downloader = app_ml_model_downloader(app)) (void)apply_picked_ml_model_file(*downloader, id, *picked);
  });
  invocation.resolver.resolve(nullptr);
}

}  // namespace tessaly::app
