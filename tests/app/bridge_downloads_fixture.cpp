/*
 * Sets up the state that the download tests run the real bridge on, and reads back what a download
 * leaves. `manage` registers a record with a URL model and a running instance whose channel and
 * task the fixture holds. The page then starts the transfer, and the tests look up its registry
 * entry, wait on its task and count the messages that reached the instance.
 */
#include "bridge_downloads_fixture.hpp"

#include <variant>

#include "app/services.hpp"
#include "test_services.hpp"

namespace tessaly::app::testing {

namespace fs = std::filesystem;

std::shared_ptr<LockedAppRecord> DownloadFixture::manage(const shell::AppHandle& app, const std::string& url) {
  AppRecord record;
  record.persistent_state = default_state();
  config::MlModel model;
  model.name = "downloaded";
  model.source_kind = config::MlModelSourceKind::Url;
  model.url_source = url;
  record.persistent_state.scan_config.available_ml_models[kId] = model;
  record.instances_state.instance = Instance{.sender = messages.first,
                                             .task = core::JoinHandle<void>(task),
                                             .display_name = "LEFT",
                                             .id = 0,
                                             .display_kind = DisplayKind::Monitor,
                                             .status = InstanceStatus::running};
  // The program's own downloads over the registered state.
  auto services = test_services();
  // The other test services stay in place; only the download start is the program's own, so real
  // transfers run.
  services.start_ml_model_bytes_download = program_services().start_ml_model_bytes_download;
  return testing::manage(app, std::move(record), std::move(services));
}

// The entry is copied out and the lock released on return, so a caller can wait on the task
// without holding it.
std::optional<MlModelDownload> DownloadFixture::running(LockedAppRecord& shared) {
  auto locked = shared.lock();
  auto found = locked->ml_model_downloads.find(kId);
  if (found == locked->ml_model_downloads.end()) return std::nullopt;
  return found->second;
}

// Empties the channel: other messages are discarded, and a second call counts only what came
// since.
std::size_t DownloadFixture::configurations_sent() {
  std::size_t count = 0;
  while (auto message = messages.second.try_recv())
    count += std::holds_alternative<display_process::message::SetConfiguration>(*message) ? 1 : 0;
  return count;
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error code, a missing folder gives an empty list instead of an exception. The order
  // of names is unspecified.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  return names;
}

}  // namespace tessaly::app::testing
