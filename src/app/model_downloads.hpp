#pragma once

// Downloads of the active model's bytes: one task per model, registered in `ml_model_downloads`, whose
// body lands in `<data>/ml_models/<id>-<ms>.onnx` (through a temporary file, so a cut transfer never
// leaves a file under a name the state could point at) and is then published as the model's `path`.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "app/app_state.hpp"
#include "config/state_records.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace tessaly::app {

// What a download task reaches once its body has arrived: the state's lock and the publication
// (`set_state_and_emit` in the program; tests record the update). `clock` names the file.
struct MlModelDownloader {
  core::Runtime* runtime;  // whose blocking pool runs the transfers; never null
  std::shared_ptr<LockedAppRecord> record;
  std::function<Result<void>(AppRecord&, config::PartialPersistentState)> publish;
  const core::Clock* clock = &core::real_clock();
};

// The program's downloader: the registered state's record, published with `set_state_and_emit`. None
// before the set-up registered the state.
std::optional<MlModelDownloader> app_ml_model_downloader(const shell::AppHandle& app);

// Starts the active model's download when an instance exists, no download of it runs and the model is a
// URL model without bytes; otherwise does nothing. The caller holds the lock of `state`, which must be
// the record of `downloader.record`.
void start_ml_model_bytes_download(AppRecord& state, const MlModelDownloader& downloader);

// "<id>-<ms since 1970>.onnx"; a clock before 1970 gives 0 ms.
std::string ml_model_file_name(std::uint32_t id, const core::Clock& clock);

// Writes `bytes` atomically to `<data>/ml_models/<ml_model_file_name>`, making the folder if needed;
// returns that path.
Result<std::filesystem::path> write_ml_model_file(std::uint32_t id, const core::Clock& clock,
                                                  std::span<const std::uint8_t> bytes);

}  // namespace tessaly::app
