#pragma once

// Internals of the application: what the main thread owns, what the locks guard. Not for users of the
// layer (it includes GTK and WebKit).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/panic.hpp"
#include "shell/app.hpp"
#include "shell/detail/glib_owned.hpp"
#include "shell/tray.hpp"

namespace tessaly::shell::detail {

// What queries read without the main thread. Guarded by WindowEntry::lock.
struct WindowMirror {
  bool built = false;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool enabled = true;
  std::uint32_t xid = 0;
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1;
};

struct WindowEntry {
  AppCore* core = nullptr;
  std::string label;
  mutable std::mutex lock;
  WindowMirror mirror;  // lock
  // Main thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Its size hints as last given to GTK, which takes them all at once.
  GdkGeometry geometry{};
  int geometry_hints = 0;
  WindowEventHandler on_event;
  bool destroyed = false;
  bool focused = false;
  // The geometry the handlers were last told of while the window was mapped. A window is told of the
  // geometry it appears with, even where it was built: a window manager that leaves a new window where it
  // is (xfwm4, or none) sends no change of it.
  std::optional<PhysicalPosition> shown_position;
  std::optional<PhysicalSize> shown_size;
  // The page was loaded again after its web process stopped, and that load has not finished yet.
  bool reloading_after_stop = false;
};

// Held by one resolver, which may be moved to and answered on any thread: fixed at creation but
// `answered`, set by the first answer.
struct ResolverState {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::string cmd;
  std::int64_t id = 0;
  std::atomic<bool> answered{false};
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppConfig config;
  SingleInstanceHandler single_instance;
  SetupHook setup;
  Router router;
  RunEventHandler on_run_event;

  // Main thread only.
  GObjectPtr<GtkApplication> gtk_app;
  std::thread::id main_thread;
  std::optional<PanicInfo> panic;
  bool setup_done = false;
  std::map<std::string, GObjectPtr<WebKitWebContext>> contexts;  // by data folder
  std::multimap<std::string, EventListener, std::less<>> listeners;
  gulong theme_handler = 0;
  // The single-instance lock file, held (flock) while this copy is the primary one; none when not held.
  core::FileDescriptor instance_lock;
  // SIGTERM, SIGINT and SIGHUP as main-loop sources (primary copy only).
  std::vector<guint> signal_sources;

  // Any thread reads it; the text-scale watch writes it on the main thread. 1.0 before the first watch.
  std::atomic<double> text_scale_factor{1.0};
  // Whether a hot-key manager runs for this application (from its start until its guard is dropped).
  std::atomic<bool> keybind_manager_running{false};

  ~AppCore();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Always queued, even on the main thread: one FIFO for answers, events and operations.
  Result<void> post(std::function<void()> f);
  Result<void> run_on_main(std::function<void()> f);
  void drain();
  // The loop has ended: queued work is dropped, later posts fail.
  void close_queue();

  // Runs a GTK callback's body; a panic is kept, ends the loop and leaves run().
  template <class F>
  void guarded(F&& f) {
    if (panic) return;
    auto r = catch_panic(std::forward<F>(f));
    if (!r) {
      panic = std::move(r).error();
      if (gtk_app) g_application_quit(G_APPLICATION(gtk_app.get()));
    }
  }

  void request_exit(int code);
  std::optional<int> exit_code() const;

  // Windows.
  std::shared_ptr<WindowEntry> find_window(std::string_view label) const;
  Result<std::shared_ptr<WindowEntry>> reserve_label(const std::string& label);
  void release_label(const std::string& label);
  std::vector<std::shared_ptr<WindowEntry>> all_windows() const;
  void destroy_all_windows();

  // The program's state and tray; each takes the state lock briefly. A refused value is released after
  // the lock, as its destructor may take it.
  bool set_program_state(std::shared_ptr<ProgramState> state);
  std::shared_ptr<ProgramState> program_state() const;
  std::shared_ptr<ProgramState> take_program_state();
  bool keep_tray(std::unique_ptr<TrayBackend> tray);
  std::unique_ptr<TrayBackend> take_tray();

 private:
  mutable std::mutex state_lock_;
  std::shared_ptr<ProgramState> program_state_;  // state_lock_
  std::unique_ptr<TrayBackend> tray_;            // state_lock_

  mutable std::mutex queue_lock_;
  std::deque<std::function<void()>> queue_;  // queue_lock_
  bool drain_scheduled_ = false;             // queue_lock_
  bool queue_closed_ = false;                // queue_lock_
  std::optional<int> exit_code_;             // queue_lock_

  mutable std::mutex windows_lock_;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows_;  // windows_lock_
};

// window.cpp: builds on the main thread into a reserved entry.
Result<void> construct_window(AppCore& core, const std::shared_ptr<WindowEntry>& entry, WindowBuilder builder);
// Deliver an event to a window's handler (main thread).
void deliver_window_event(WindowEntry& entry, const WindowEvent& event);
void connect_theme_changes(AppCore& core);

// bridge.cpp. The page origin: `tessaly://localhost` with no port and no user.
bool is_own_origin_parsed(GUri* uri);
bool is_own_origin(const char* uri);
void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, WindowEntry* entry);
// `window.__tessaly.emit(...)` / `resolve(...)` scripts: every value enters as JSON text.
std::string json_for_script(const nlohmann::json& value);
void deliver_event(AppCore& core, std::string_view name, const nlohmann::json& payload,
                   const std::optional<EventOrigin>& origin, const std::string* only_label);
void evaluate_in(WindowEntry& entry, const std::string& script);

// scheme.cpp.
void register_scheme(AppCore& core, WebKitWebContext* context);

// GTK on X11, once per process (GLib's records forwarded to our log); false without an X11 display.
bool init_gtk();

// The WebKit view of a window, for the test harness (main thread; null when there is none).
WebKitWebView* web_view_of(AppCore& core, std::string_view label);

}  // namespace tessaly::shell::detail
