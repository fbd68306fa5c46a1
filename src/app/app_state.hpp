#pragma once

// The one application state: the lock-protected record every command, handler and task reaches, the
// services it was started with, the members that live exactly as long as the running application (the
// local API server, the hot-key manager, the text-scale watch) and the restart request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/instances_state.hpp"
#include "config/state_records.hpp"
#include "core/runtime_join.hpp"
#include "display_process/app_hooks.hpp"
#include "shell/app.hpp"
#include "shell/keybind_manager.hpp"
#include "shell/text_scale.hpp"

namespace tessaly::app {

// A running model download. A blocking transfer cannot be stopped by the task's abort alone, so the
// transfer checks `cancelled` as it goes; `token` tells this download from a later one of the same model.
struct MlModelDownload {
  core::JoinHandle<void> task;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint64_t token = 0;

  void abort() const {
    cancelled->store(true);
    task.abort();
  }
};

// The record the application-state lock guards.
struct AppRecord {
  config::PersistentState persistent_state;
  InstancesState instances_state;
  // By model id; dropping a handle does not cancel its download.
  std::map<std::uint32_t, MlModelDownload> ml_model_downloads;
  // The token of the download started last; each start takes the next one.
  std::uint64_t last_ml_model_download_token = 0;
  // The bindings the hot-key thread last grabbed. Empty until the first update that holds hot keys: the
  // manager starts with the stored bindings, which that update compares against before its merge.
  std::optional<config::KeybindsConfig> registered_keybinds;
};

// The application-state lock and the record it guards. Lock order: this lock first, then the hot-key
// manager's slot lock, then the framework's emit queue; no thread that holds one of those waits for this
// one. std::mutex has no poisoned state: a holder that panics releases it on the way out and the record
// stays usable as it was left.
class LockedAppRecord {
 public:
  explicit LockedAppRecord(AppRecord record) : record_(std::move(record)) {}

  class Guard {
   public:
    explicit Guard(LockedAppRecord& owner) : lock_(owner.mutex_), record_(&owner.record_) {}
    AppRecord& operator*() const { return *record_; }
    AppRecord* operator->() const { return record_; }

   private:
    std::unique_lock<std::mutex> lock_;
    AppRecord* record_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  AppRecord record_;  // mutex_
};

// The running local API server as the application keeps it: a stop that never waits (a second one while
// the first is pending changes nothing) and the server task. `keep` holds whatever keeps the server's
// channels open; releasing the last reference closes its stop channel. `stop` is never empty.
struct ApiServer {
  std::function<void()> stop;
  core::JoinHandle<void> task;
  std::shared_ptr<void> keep;
};

struct AppServices;

// The application state: set once as the framework's program state, never replaced. Members other than
// `record` and the flag never change after that; `services` is never null.
class AppState final : public shell::ProgramState {
 public:
  AppState(std::shared_ptr<const AppServices> services, std::shared_ptr<LockedAppRecord> record,
           std::shared_ptr<ApiServer> api_server, std::optional<shell::KeybindManagerGuard> keybind_manager_guard,
           std::shared_ptr<shell::TextScaleWatch> ui_settings)
      : services(std::move(services)),
        record(std::move(record)),
        api_server(std::move(api_server)),
        keybind_manager_guard(std::move(keybind_manager_guard)),
        ui_settings(std::move(ui_settings)) {}
  ~AppState() override { release(); }

  // In declaration order, as the shutdown needs it: the record's reference, the API server (its stop
  // channel closes with the last reference), the hot-key manager (its thread stops), the text-scale watch.
  void release() {
    record.reset();
    api_server.reset();
    keybind_manager_guard.reset();
    ui_settings.reset();
  }

  std::shared_ptr<const AppServices> services;
  std::shared_ptr<LockedAppRecord> record;
  std::shared_ptr<ApiServer> api_server;
  std::optional<shell::KeybindManagerGuard> keybind_manager_guard;
  std::shared_ptr<shell::TextScaleWatch> ui_settings;
  // Set by a command on a worker thread just before it asks for the exit; read once at the exit.
  std::atomic<bool> restart_elevated{false};
};

// The one way to the state: the framework's program state, or "The application state is not managed"
// before the set-up set it and once the shutdown has taken it out. A command body meets that only in a
// program fault (the page runs from the set-up's end to the shutdown) and panics; a handler that also
// runs outside that span (a text scale change during the set-up, a task the shutdown abandoned) does
// nothing.
Result<std::shared_ptr<AppState>> app_state(const shell::AppHandle& app);
// The state, for a command body: a command that runs without it is a programming error (a panic).
std::shared_ptr<AppState> required_app_state(const shell::AppHandle& app);

// What the display process reaches of the application: the main thread and the instances state under the
// application-state lock, published through a sync guard.
class AppHooksOverState final : public display_process::AppHooks {
 public:
  AppHooksOverState(shell::AppHandle app, std::shared_ptr<LockedAppRecord> record)
      : app_(std::move(app)), record_(std::move(record)) {}
  Result<void> run_on_main(std::function<void()> task) const override;
  void with_instances_state(const std::function<void(display_process::InstanceSlot&)>& f) const override;

 private:
  shell::AppHandle app_;
  std::shared_ptr<LockedAppRecord> record_;
};

}  // namespace tessaly::app
