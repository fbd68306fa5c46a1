/*
 * Fetches the active model's bytes over HTTP on a blocking task and records the written file in
 * the state. `start_ml_model_bytes_download` registers an entry under its caller's lock; the task
 * then runs `fetch` without the lock, while curl's callbacks fill one `Transfer`, and takes the
 * lock again for `store`. The state may change in between, so `store` checks the model anew before
 * it writes the file and publishes its path. A token ties a task to its own entry, and a shared
 * flag carries the cancellation.
 */
#include "app/model_downloads.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "app/http_transfer.hpp"
#include "app/state_update.hpp"
#include "core/atomic_file.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "state/state_file.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kModelDownloadsLogTarget = "tessaly_lib::model_downloads";

// One transfer's state, filled by the callbacks while `curl_easy_perform` runs. It lives on the
// stack of `fetch`, which takes the body out after that call returns.
struct Transfer {
  std::string body;
  const std::atomic<bool>* cancelled = nullptr;
  long status = 0;  // of the last response head
};

// Curl treats a return below the full byte count as a write error and ends the transfer, so the
// whole chunk is appended and reported back. The body stays in memory until it is complete.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<Transfer*>(out)->body.append(data, size * count);
  return size * count;
}

// At the end of each response head: a final status outside 2xx ends the transfer before the body; a
// success is logged as soon as it is known. Redirects and interim answers pass.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* transfer = static_cast<Transfer*>(out);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // In `HTTP/1.1 200 OK` the first space is at 8, so the three characters from 9 give 200; a
    // line without a space gives 0. A further head overwrites the status: after a 302 and then a
    // 200, the 200 stays.
    transfer->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    const long status = transfer->status;
    if (status >= 200 && status <= 299)
      TESSALY_INFO_TO(kModelDownloadsLogTarget, "Received successful response status `{} {}`", status,
                      http_reason_phrase(static_cast<std::uint16_t>(status)));
  }
  return size * count;
}

// Called by the client while it connects, waits and receives: a cancelled download ends there.
int on_progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// The body, a failure, or the cancellation (which logs nothing).
std::expected<std::string, std::optional<Error>> fetch(const std::string& url, const std::atomic<bool>& cancelled) {
  auto transfer = HttpTransfer::create(url);
  if (!transfer) return std::unexpected(std::move(transfer).error());
  CURL* curl = transfer->get();
  Transfer received;
  received.cancelled = &cancelled;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);
  // Curl leaves the progress callback off by default; without this line `on_progress` would not
  // run and a cancellation would go unnoticed during the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
  // A failing status ends the transfer before its body is read.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  const CURLcode sent = curl_easy_perform(curl);
  // Tested before `failure`, so that a stop asked for by `on_progress` comes back as an empty
  // optional and not as an error to report.
  if (sent == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::nullopt);
  if (auto failure = transfer->failure(sent)) return std::unexpected(std::move(*failure));
  return std::move(received.body);
}

// Removes the registry entry only while it is this download's: a later download of the same model may
// have been registered since the lock was last held.
void forget_own_entry(AppRecord& state, std::uint32_t id, std::uint64_t token) {
  // Example: download 4 loses its entry to a cancellation and download 5 registers for the same
  // model. If task 4 still gets here, it finds token 5 and leaves that entry alone.
  auto found = state.ml_model_downloads.find(id);
  if (found != state.ml_model_downloads.end() && found->second.token == token) state.ml_model_downloads.erase(found);
}

// Repeats the start's conditions on the present state: during the transfer the model may have been
// removed, given a file or pointed at another URL, and the old bytes must not replace that.
bool still_wanted(const AppRecord& state, std::uint32_t id, const std::string& url) {
  const auto& models = state.persistent_state.scan_config.available_ml_models;
  auto found = models.find(id);
  if (found == models.end()) return false;
  const config::MlModel& model = found->second;
  return !model.path && model.source_kind == config::MlModelSourceKind::Url && model.url_source == url;
}

// Steps after the body: `Ok` also when the model changed meanwhile and the bytes are dropped.
Result<void> store(AppRecord& state, const MlModelDownloader& downloader, std::uint32_t id, const std::string& url,
                   std::uint64_t token, const std::string& body) {
  // Done first, so that neither a dropped body nor a failed write leaves an entry that would block
  // the model's next download.
  forget_own_entry(state, id, token);
  if (!still_wanted(state, id, url)) return {};
  const fs::path file = TESSALY_TRY(write_ml_model_file(
      id, *downloader.clock, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
  auto& models = state.persistent_state.scan_config.available_ml_models;
  // `at` finds the id because `still_wanted` saw it under the same lock. The path is set after the
  // write succeeded, so a failed write leaves the model without one.
  models.at(id).path = file;
  TESSALY_INFO_TO(kModelDownloadsLogTarget, "Saved bytes to fs");
  // The update carries the whole model map, not just the changed entry.
  config::PartialPersistentState update;
  update.scan_config.emplace();
  update.scan_config->available_ml_models = models;
  return downloader.publish(state, std::move(update));
}

// One error line, then the registry entry goes if it is still this download's.
void fail(const MlModelDownloader& downloader, std::uint32_t id, std::uint64_t token, const Error& error) {
  TESSALY_ERROR_TO(kModelDownloadsLogTarget, "{}", render_error_report(error));
  auto locked = downloader.record->lock();
  forget_own_entry(*locked, id, token);
}

void run_download(const MlModelDownloader& downloader, std::uint32_t id, const std::string& url,
                  const std::atomic<bool>& cancelled, std::uint64_t token) {
  TESSALY_SPAN("ml_model_bytes_download_task", {{"ml_model_id", fmt::to_string(id)}});
  TESSALY_INFO_TO(kModelDownloadsLogTarget, "Downloading from `{}`", url);
  auto body = fetch(url, cancelled);
  if (!body) {
    // A cancelled download's entry is already gone, and it logs nothing.
    if (body.error()) fail(downloader, id, token, *body.error());
    return;
  }
  TESSALY_INFO_TO(kModelDownloadsLogTarget, "Received `{}` bytes", body->size());
  // `fail` takes the lock itself, so the error is carried out of the block that holds it.
  std::optional<Error> failure;
  {
    auto locked = downloader.record->lock();
    auto stored = store(*locked, downloader, id, url, token, *body);
    if (!stored) failure = std::move(stored.error());
  }
  if (failure) fail(downloader, id, token, *failure);
}

}  // namespace

// Model 7 at 1,700,000,000,123 ms becomes `7-1700000000123.onnx`. The time gives a later file of
// the same model another name, so it does not overwrite the earlier one unless both fall in the
// same millisecond.
std::string ml_model_file_name(std::uint32_t id, const core::Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return fmt::format("{}-{}.onnx", id, ms < 0 ? 0 : ms);
}

Result<fs::path> write_ml_model_file(std::uint32_t id, const core::Clock& clock, std::span<const std::uint8_t> bytes) {
  const fs::path folder = TESSALY_TRY(state::app_data_dir()) / state::kMlModelsFolderName;
  if (const auto ec = core::create_private_directories(folder))
    return std::unexpected(Error::io(ec, fmt::format("Failed to create folder `{}`", folder.string())));
  const fs::path file = folder / ml_model_file_name(id, clock);
  TESSALY_TRY(core::write_file_atomically(file, bytes));
  return file;
}

void start_ml_model_bytes_download(AppRecord& state, const MlModelDownloader& downloader) {
  if (!state.instances_state.instance) return;
  const std::uint32_t id = state.persistent_state.scan_config.ml_model;
  if (state.ml_model_downloads.contains(id)) return;
  const auto& models = state.persistent_state.scan_config.available_ml_models;
  auto found = models.find(id);
  if (found == models.end()) return;
  const config::MlModel& model = found->second;
  if (model.path || model.source_kind != config::MlModelSourceKind::Url || !model.url_source) return;
  TESSALY_INFO_TO(kModelDownloadsLogTarget, "Starting bytes download task for ML model `{}`", id);
  // Owned by both the task and the registry entry, so the flag lasts until the later of the two
  // lets go.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t token = ++state.last_ml_model_download_token;
  // The task gets its own copies of the downloader and the URL, as the record may change while it
  // runs. The caller's lock is still held, so even a download that ends at once waits in `store`
  // or `fail` until the entry below exists; otherwise it would find nothing to erase, and the
  // entry added afterwards would block later starts.
  auto task = downloader.runtime->spawn_blocking([downloader, id, url = *model.url_source, cancelled, token] {
    run_download(downloader, id, url, *cancelled, token);
  });
  state.ml_model_downloads.emplace(id, MlModelDownload{std::move(task), std::move(cancelled), token});
}

std::optional<MlModelDownloader> app_ml_model_downloader(const shell::AppHandle& app) {
  auto state = app_state(app).value_or(nullptr);
  if (!state) return std::nullopt;
  // `publish` shares ownership of the services, so they last as long as a task's copy of the
  // downloader. It receives the record already locked by its caller.
  return MlModelDownloader{
      .runtime = state->services->runtime,
      .record = state->record,
      .publish = [app, services = state->services](AppRecord& locked, config::PartialPersistentState update) {
        return set_state_and_emit(locked, *services, std::move(update), app);
      }};
}

}  // namespace tessaly::app
