#pragma once

// The application's life cycle over GTK: building (D-Bus registration, single instance), the set-up
// hook, the run events, the main-thread queue, the program's state and tray, and windows by label.
//
//   auto app = TESSALY_TRY(shell::AppBuilder()
//       .single_instance([](const AppHandle& h, SecondStart s) { ... })   // main thread
//       .setup([](const AppHandle& h) { ... h.build_window(...); })      // main thread, once
//       .router([](const AppHandle& h, Invocation inv) { inv.resolver.resolve(nullptr); })   // main thread
//       .on_run_event([](const AppHandle& h, const RunEvent& e) { ... })
//       .build(std::move(config)));
//   int code = app.run();   // ends the process with the exit code unless `end_process` is false
//
// Threads: GTK and WebKit objects live on the main thread (the one that builds and runs the App).
// `AppHandle` is usable on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/monitors.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"
#include "web_assets/web_assets.hpp"

namespace tessaly::core {
class Runtime;
}

namespace tessaly::shell {

inline constexpr std::string_view kLogTarget = "tessaly_lib::shell";

// The program's page origin; the bridge answers only pages whose current URI has exactly this origin.
inline constexpr std::string_view kPageOrigin = "tessaly://localhost";

struct AppConfig {
  // Each optional, so that a set-up hook can report a missing one in its own words.
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  // The D-Bus application identifier ("org.example.Tessaly"); without it the copy is never unique.
  std::optional<std::string> identifier;
  // Path in `assets` of the default window icon ("app.png").
  std::optional<std::string> icon;
  // The page's files, sorted by path (web_assets::all_assets()).
  std::span<const web_assets::Asset> assets;
  // Roots below which the page may read files (`read_file`): the application data folder and the
  // program's "assets" folder (beside the executable in the build). Empty roots admit nothing.
  std::filesystem::path data_folder;
  std::filesystem::path assets_folder;
  // Folders of the program's own that `open_url` may open as file URLs (the screenshots folder).
  std::vector<std::filesystem::path> openable_folders;
  // false: run() returns the exit code instead of ending the process (in-process tests).
  bool end_process = true;
  // Whose blocking pool reads the page's files and answers the file dialogs; never null, outlives the
  // application.
  core::Runtime* runtime = nullptr;
};

struct ExitRequested {
  int code = 0;
};
// The loop has ended; the handler may block (ordered shutdown). The process ends after it.
struct Exit {};
using RunEvent = std::variant<ExitRequested, Exit>;

// A second start's command line, handed over by the running copy.
struct SecondStart {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
};
// What the second start itself ends with: `error`, when not empty, is printed on its standard error.
struct SecondStartAnswer {
  int exit_code = 0;
  std::string error;
};

class AppHandle;
class TrayBackend;

// What the program keeps for as long as the application runs. The framework only holds it, so that
// every handle (and every thread) finds the one value again; the program derives its own state from it.
class ProgramState {
 public:
  virtual ~ProgramState() = default;
};

using SetupHook = std::function<void(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using SingleInstanceHandler = std::function<SecondStartAnswer(const AppHandle&, SecondStart)>;
using EventListener = std::function<void(const nlohmann::json& payload, const std::optional<EventOrigin>& origin)>;

namespace detail {
class AppCore;
}

// Usable on any thread; copies share one application.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  const AppConfig& config() const;
  // The bytes of the configured icon in the asset table (the default window icon), or none.
  std::optional<std::span<const std::uint8_t>> default_window_icon() const;

  // Asks the loop to end. The first code wins: a later request delivers its ExitRequested but does not
  // change the code the process ends with.
  void exit(int code) const;

  // Emits `name` with `payload` to every page on the program's origin and every in-host listener, in
  // the order of the calls (one queue, whatever the calling thread).
  void emit(std::string_view name, const nlohmann::json& payload, std::optional<EventOrigin> origin = {}) const;
  // Called on the main thread, in emit order, for every emit of `name`.
  void listen(std::string name, EventListener listener) const;

  // Runs `f` at once on the main thread, else queues it (first in, first out). Fails once the loop has
  // quit. Never call it and then wait for `f` while holding a lock that `f` or the main thread takes.
  Result<void> run_on_main(std::function<void()> f) const;

  // Built on the main thread: at once. From any other thread: the label is reserved and the
  // construction queued; a failure there logs ERROR, frees the label and delivers Destroyed.
  Result<Window> build_window(WindowBuilder builder) const;
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // The X server's monitors, read on the calling thread with its own connection (no GTK).
  Result<std::vector<platform::MonitorInfo>> available_monitors() const;

  // Drops the single-instance claim (the bus name and the lock file) so that a new copy starts as the
  // primary one.
  void release_single_instance() const;
  // Whether this copy holds the single-instance lock file: then no other copy of the program runs with
  // it. Main thread.
  bool holds_single_instance_lock() const;

  // The program's state: set once (a second value is refused, released at once, and said); taken out
  // for a release in a fixed order at the exit. Each takes the state lock briefly; none waits for the
  // main thread.
  bool set_program_state(std::shared_ptr<ProgramState> state) const;
  std::shared_ptr<ProgramState> program_state() const;
  std::shared_ptr<ProgramState> take_program_state() const;

  // The tray icon, held for the life of the application (a second one is refused and released at once,
  // and said). Taken at the exit: the process ends without destructors, and releasing the tray removes
  // its icon file.
  void keep_tray(std::unique_ptr<TrayBackend> tray) const;
  std::unique_ptr<TrayBackend> take_tray() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// Thread rule: main thread only (the one that built it and runs it); other threads use the AppHandle of
// `handle()`.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  ~App();

  AppHandle handle() const { return AppHandle(core_); }
  // Whether another copy holds the bus name: run() then hands it this command line and ends.
  bool is_remote() const;

  // Main thread. On the primary copy: calls the set-up hook once before the loop delivers any event,
  // runs the loop until an exit, delivers Exit, flushes the standard streams and ends the process with
  // the exit code (returns it when `end_process` is false). A panic in a callback ends the loop and
  // leaves run() as that panic. On a remote copy: forwards the command line and ends with 0.
  int run(int argc = 0, char** argv = nullptr);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// A start that ends because of the user's situation rather than a fault: said plainly, not reported.
enum class StartRefusal : std::uint8_t {
  NotRefused,
  AnotherCopyRuns,   // and this start cannot be handed over to it
  LockFileUnusable,  // the single-instance lock file cannot be used safely
};

class AppBuilder {
 public:
  AppBuilder& single_instance(SingleInstanceHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& router(Router router);
  AppBuilder& on_run_event(RunEventHandler handler);

  // Main thread. X11 only: fails with Error::framework when GTK cannot open an X11 display, and when
  // the registration on the session bus fails. No session bus: the copy is primary (one WARN).
  // With an identifier, the primary copy also holds a lock file beside its bus name in the user's
  // runtime folder ("<identifier>.lock", flock): a copy started while another holds it (one without a
  // session bus, which cannot be reached to forward to) fails with the holder's process id in its text
  // (`refused_start` AnotherCopyRuns). A lock file that cannot be used safely (a symbolic link, which is
  // not followed; not a regular file of this user's with one name; not openable or lockable) fails the
  // start with the file and the reason in its text (LockFileUnusable): no copy could tell whether another
  // runs. The primary copy runs the exit path on SIGTERM, SIGINT and SIGHUP (their default action would
  // end it without the ordered shutdown).
  Result<App> build(AppConfig config);
  StartRefusal refused_start() const { return refusal_; }

 private:
  SingleInstanceHandler single_instance_;
  SetupHook setup_;
  Router router_;
  RunEventHandler on_run_event_;
  StartRefusal refusal_ = StartRefusal::NotRefused;
};

}  // namespace tessaly::shell
