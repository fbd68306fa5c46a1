#pragma once

// A picked model file becomes the model's bytes: the file is copied into `<data>/ml_models` before the
// state's lock is taken (a large copy holds up no command), then, under the lock, the model is checked
// again and the copy published as its `path`.

#include <filesystem>
#include <functional>

#include "app/model_downloads.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"

namespace tessaly::app {

// Copies `picked` (regular files only) for model `id` and publishes it through `downloader.publish`.
// Every failure is logged as "Failed to save state: <report>" and given back; a copy no model took is
// deleted.
Result<void> apply_picked_ml_model_file(const MlModelDownloader& downloader, std::uint32_t id,
                                        const std::filesystem::path& picked);

// The command: opens the open-file dialog over the calling window and answers null at once; the pick is
// applied when the dialog closes.
void pick_file_for_ml_model_source(const shell::AppHandle& app, std::uint32_t id, shell::Invocation invocation);

}  // namespace tessaly::app
