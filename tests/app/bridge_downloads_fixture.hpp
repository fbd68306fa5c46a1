#pragma once

// What the model download tests share: the program's state with an instance and a URL model, and the
// files of a folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/model_downloads.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "error_lines.hpp"
#include "page_support.hpp"

namespace tessaly::app::testing {

inline constexpr std::uint32_t kId = 7;

// The program's state with an instance (its channel held by the test) and the URL model `kId`, not
// active yet.
struct DownloadFixture {
  std::pair<display_process::MessageSender, display_process::MessageReceiver> messages =
      core::unbounded_channel<display_process::DisplayProcessMessage>();
  std::shared_ptr<core::detail::TaskState<void>> task = std::make_shared<core::detail::TaskState<void>>();
  std::shared_ptr<ErrorLines> errors = std::make_shared<ErrorLines>("tessaly_lib");
  core::log::ScopedSink error_sink{errors};

  ~DownloadFixture() { task->complete(core::JoinResult<void>()); }

  std::shared_ptr<LockedAppRecord> manage(const shell::AppHandle& app, const std::string& url);

  // The running download of the model, taken under the lock.
  static std::optional<MlModelDownload> running(LockedAppRecord& shared);

  std::size_t configurations_sent();
};

// The names of the files in `folder`, none when it does not exist.
std::vector<std::string> files_in(const std::filesystem::path& folder);

}  // namespace tessaly::app::testing
