#include "shell/app.hpp"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/folders.hpp"
#include "core/log.hpp"
#include "shell/detail/app_core.hpp"

namespace tessaly::shell {
namespace detail {

namespace {

Error framework_error(std::string message) { return Error::framework(GeneralError(std::move(message))); }

core::log::Level glib_level(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return core::log::Level::Error;
  if (level & G_LOG_LEVEL_WARNING) return core::log::Level::Warn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return core::log::Level::Info;
  return core::log::Level::Debug;
}

// GTK, WebKit and GLib log through GLib; their records join ours under their log domain.
GLogWriterOutput forward_glib_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const auto lvl = glib_level(level);
  if (!core::log::enabled(lvl)) return G_LOG_WRITER_HANDLED;
  core::log::Event event;
  event.level = lvl;
  event.target = "glib";
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length != -1 && key != "MESSAGE" && key != "GLIB_DOMAIN") continue;
    const char* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    if (key == "MESSAGE") event.message = value;
    if (key == "GLIB_DOMAIN") event.target = value;
  }
  core::log::emit(std::move(event));
  return G_LOG_WRITER_HANDLED;
}

using CoreRef = UserData<std::shared_ptr<AppCore>>;

gboolean drain_queue(gpointer data) {
  CoreRef::of(data)->drain();
  return G_SOURCE_REMOVE;
}

// The single-instance lock: the file's descriptor while this process holds it; or, when another copy holds
// it, that copy's process id as it wrote it (0 when unreadable); or why the file cannot be used.
struct InstanceLock {
  core::FileDescriptor fd;
  bool busy = false;
  long holder = 0;
  std::string unusable;
};

// Why an opened lock file is not one to trust (empty when it is): only a regular file of this user's with
// no other name is safe to truncate and to rely on.
std::string unsafe_lock_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("cannot be examined: {}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return fmt::format("belongs to another user (uid {})", st.st_uid);
  if (st.st_nlink != 1) return fmt::format("has {} names (hard links)", st.st_nlink);
  return {};
}

// Beside the bus name: "<identifier>.lock" in the user's runtime folder. A file that cannot be used safely
// (a link, which is never followed, or anything but a plain file of this user's) is a refusal, not a lock
// skipped: without it no copy can tell whether another runs.
InstanceLock take_instance_lock(const std::string& identifier) {
  const std::filesystem::path folder = g_get_user_runtime_dir();  // else the cache folder, which may be missing
  (void)core::create_private_directories(folder);                 // a failure shows as the open's
  const std::filesystem::path path = folder / (identifier + ".lock");
  const auto refuse = [&](std::string_view why) {
    InstanceLock refused;
    refused.unusable = fmt::format("the single-instance lock file `{}` {}", path.native(), why);
    return refused;
  };
  constexpr std::string_view kRemoveIt = " (remove it, then start again)";
  core::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return refuse(fmt::format("is a symbolic link, which is not followed{}", kRemoveIt));
    return refuse(fmt::format("cannot be opened: {}", std::strerror(err)));
  }
  if (auto unsafe = unsafe_lock_file(fd.get()); !unsafe.empty()) return refuse(unsafe + std::string(kRemoveIt));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return refuse(fmt::format("cannot be locked: {}", std::strerror(err)));
    InstanceLock refused;
    refused.busy = true;
    char text[32] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    refused.holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    return refused;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The process id only serves a refused copy's text; a failure to write it changes nothing else.
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0)
    TESSALY_WARN("Cannot write the single-instance lock file `{}`: {}", path.native(), std::strerror(errno));
  InstanceLock held;
  held.fd = std::move(fd);
  return held;
}

using ExitSignal = UserData<std::pair<AppCore*, int>>;

gboolean on_exit_signal(gpointer data) {
  auto& [core, signal] = ExitSignal::of(data);
  TESSALY_INFO("Received SIG{}; exiting", sigabbrev_np(signal));
  core->request_exit(0);
  return G_SOURCE_CONTINUE;
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) {
    // The primary copy's own start: the set-up hook runs here, before the loop delivers anything.
    if (!core.setup_done) {
      core.setup_done = true;
      if (core.setup) core.guarded([&] { core.setup(AppHandle(core.shared_from_this())); });
    }
    return 0;
  }
  SecondStart start;
  const GStrvPtr args(g_application_command_line_get_arguments(command_line, nullptr));
  for (gchar** a = args.get(); a && *a; ++a) start.argv.emplace_back(*a);
  if (const gchar* cwd = g_application_command_line_get_cwd(command_line)) start.cwd = cwd;
  TESSALY_INFO("A second start handed over its command line");
  SecondStartAnswer answer;
  if (core.single_instance) {
    core.guarded([&] { answer = core.single_instance(AppHandle(core.shared_from_this()), std::move(start)); });
  }
  // Written to the second start's own standard error before it ends with the code.
  if (!answer.error.empty()) g_application_command_line_printerr(command_line, "%s\n", answer.error.c_str());
  return answer.exit_code;
}

}  // namespace

AppCore::~AppCore() {
  // Released before the other members, the application last.
  contexts.clear();
  gtk_app.reset();
}

Result<void> AppCore::post(std::function<void()> f) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_lock_);
    if (queue_closed_) return std::unexpected(framework_error("The event loop has ended"));
    queue_.push_back(std::move(f));
    schedule = !std::exchange(drain_scheduled_, true);
  }
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, CoreRef::give(shared_from_this()), CoreRef::destroy);
  }
  return {};
}

Result<void> AppCore::run_on_main(std::function<void()> f) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(queue_lock_);
      if (queue_closed_) return std::unexpected(framework_error("The event loop has ended"));
    }
    guarded(f);
    return {};
  }
  return post(std::move(f));
}

void AppCore::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_lock_);
    drain_scheduled_ = false;
    if (queue_closed_) return;
    batch.swap(queue_);
  }
  for (auto& f : batch) {
    if (panic) break;
    guarded(f);
  }
}

void AppCore::close_queue() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(queue_lock_);
  queue_closed_ = true;
  dropped.swap(queue_);
}

void AppCore::request_exit(int code) {
  {
    std::lock_guard lock(queue_lock_);
    if (!exit_code_) exit_code_ = code;
  }
  (void)run_on_main([this, code] {  // fails only once the loop has ended, when there is nothing to end
    if (on_run_event) on_run_event(AppHandle(shared_from_this()), RunEvent(ExitRequested{code}));
    g_application_quit(G_APPLICATION(gtk_app.get()));
  });
}

std::optional<int> AppCore::exit_code() const {
  std::lock_guard lock(queue_lock_);
  return exit_code_;
}

std::shared_ptr<WindowEntry> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(windows_lock_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<WindowEntry>> AppCore::reserve_label(const std::string& label) {
  std::lock_guard lock(windows_lock_);
  if (windows_.contains(label)) {
    return std::unexpected(framework_error(fmt::format("A window with the label `{}` already exists", label)));
  }
  auto entry = std::make_shared<WindowEntry>();
  entry->core = this;
  entry->label = label;
  windows_.emplace(label, entry);
  return entry;
}

void AppCore::release_label(const std::string& label) {
  std::shared_ptr<WindowEntry> released;
  std::lock_guard lock(windows_lock_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return;
  released = std::move(it->second);
  windows_.erase(it);
}

std::vector<std::shared_ptr<WindowEntry>> AppCore::all_windows() const {
  std::lock_guard lock(windows_lock_);
  std::vector<std::shared_ptr<WindowEntry>> out;
  for (const auto& [label, entry] : windows_) out.push_back(entry);
  return out;
}

void AppCore::destroy_all_windows() {
  for (const auto& entry : all_windows()) {
    if (entry->window) gtk_widget_destroy(GTK_WIDGET(entry->window));
  }
}

bool AppCore::set_program_state(std::shared_ptr<ProgramState> state) {
  {
    std::lock_guard lock(state_lock_);
    if (!program_state_) {
      program_state_ = std::move(state);
      return true;
    }
  }
  state.reset();  // outside the lock: its destructor may take it
  return false;
}

std::shared_ptr<ProgramState> AppCore::program_state() const {
  std::lock_guard lock(state_lock_);
  return program_state_;
}

std::shared_ptr<ProgramState> AppCore::take_program_state() {
  std::lock_guard lock(state_lock_);
  return std::move(program_state_);
}

bool AppCore::keep_tray(std::unique_ptr<TrayBackend> tray) {
  {
    std::lock_guard lock(state_lock_);
    if (!tray_) {
      tray_ = std::move(tray);
      return true;
    }
  }
  tray.reset();  // outside the lock, like a refused state
  return false;
}

std::unique_ptr<TrayBackend> AppCore::take_tray() {
  std::lock_guard lock(state_lock_);
  return std::move(tray_);
}

bool init_gtk() {
  // Once per process: GTK has one default display and one log writer, and cannot be set up again.
  static const bool ready = [] {
    gdk_set_allowed_backends("x11");
    g_log_set_writer_func(forward_glib_record, nullptr, nullptr);
    return gtk_init_check(nullptr, nullptr) != FALSE && GDK_IS_X11_DISPLAY(gdk_display_get_default());
  }();
  return ready;
}

WebKitWebView* web_view_of(AppCore& core, std::string_view label) {
  const auto entry = core.find_window(label);
  return entry ? entry->view : nullptr;
}

}  // namespace detail

const AppConfig& AppHandle::config() const { return core_->config; }

std::optional<std::span<const std::uint8_t>> AppHandle::default_window_icon() const {
  if (!core_->config.icon) return std::nullopt;
  for (const auto& asset : core_->config.assets) {
    if (asset.path == *core_->config.icon) return asset.bytes;
  }
  return std::nullopt;
}

void AppHandle::exit(int code) const { core_->request_exit(code); }

void AppHandle::emit(std::string_view name, const nlohmann::json& payload, std::optional<EventOrigin> origin) const {
  auto core = core_;
  (void)core_->post([core, name = std::string(name), payload, origin = std::move(origin)] {
    detail::deliver_event(*core, name, payload, origin, nullptr);
  });  // fails only once the loop has ended: nobody is left to receive it
}

void AppHandle::listen(std::string name, EventListener listener) const {
  auto core = core_;
  (void)core_->run_on_main([core, name = std::move(name), listener = std::move(listener)]() mutable {
    core->listeners.emplace(std::move(name), std::move(listener));
  });  // after the loop there is nothing to listen to
}

Result<void> AppHandle::run_on_main(std::function<void()> f) const { return core_->run_on_main(std::move(f)); }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->find_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& entry : core_->all_windows()) labels.push_back(entry->label);
  return labels;
}

Result<std::vector<platform::MonitorInfo>> AppHandle::available_monitors() const {
  auto connection = TESSALY_TRY(platform::Connection::open());
  return platform::monitor_infos(connection);
}

void AppHandle::release_single_instance() const {
  auto core = core_;
  auto release = [core] {
    core->instance_lock = core::FileDescriptor();
    GApplication* app = G_APPLICATION(core->gtk_app.get());
    const gchar* id = g_application_get_application_id(app);
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (id == nullptr || bus == nullptr) return;
    detail::GErrorPtr error;
    const detail::GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", id), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, detail::out(error)));
    if (!reply) {
      TESSALY_ERROR("Failed to release the single-instance name `{}`: {}", id, error->message);
      return;
    }
    TESSALY_INFO("Released the single-instance name `{}`", id);
  };
  if (core_->on_main_thread()) {
    release();
  } else if (auto r = core_->post(release); !r) {
    TESSALY_WARN("Single-instance name not released: {}", error_chain_text(r.error()));
  }
}

bool AppHandle::holds_single_instance_lock() const { return core_->instance_lock.valid(); }

bool AppHandle::set_program_state(std::shared_ptr<ProgramState> state) const {
  if (core_->set_program_state(std::move(state))) return true;
  TESSALY_ERROR("The program state is already set; the new value is released");
  return false;
}

std::shared_ptr<ProgramState> AppHandle::program_state() const { return core_->program_state(); }

std::shared_ptr<ProgramState> AppHandle::take_program_state() const { return core_->take_program_state(); }

void AppHandle::keep_tray(std::unique_ptr<TrayBackend> tray) const {
  if (!core_->keep_tray(std::move(tray))) TESSALY_ERROR("A tray icon is already kept; the new one is released");
}

std::unique_ptr<TrayBackend> AppHandle::take_tray() const { return core_->take_tray(); }

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

App::~App() = default;

bool App::is_remote() const { return g_application_get_is_remote(G_APPLICATION(core_->gtk_app.get())); }

int App::run(int argc, char** argv) {
  auto& core = *core_;
  const bool remote = is_remote();
  const int status = g_application_run(G_APPLICATION(core.gtk_app.get()), argc, argv);
  core.close_queue();
  const auto finish = [&](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Tasks abandoned at the shutdown and static destructors must not crash the exit.
    if (core.config.end_process) _exit(code);
    return code;
  };
  if (remote) return finish(status);
  // A signal during the shutdown below stays pending (no loop dispatches it) instead of ending the
  // process; the sources go only once nothing of this application runs any more.
  const auto remove_signal_sources = [&] {
    for (const guint id : std::exchange(core.signal_sources, {})) g_source_remove(id);
  };
  // Windows close with the loop; their handlers see Destroyed, and an exit they ask for no longer
  // changes the code.
  core.destroy_all_windows();
  if (core.panic) {
    remove_signal_sources();
    throw Panic(*core.panic);
  }
  const int code = core.exit_code().value_or(status);
  if (core.on_run_event) {
    auto r = catch_panic([&] { core.on_run_event(AppHandle(core_), RunEvent(Exit{})); });
    if (!r) {
      remove_signal_sources();
      throw Panic(r.error());
    }
  }
  remove_signal_sources();
  return finish(code);
}

AppBuilder& AppBuilder::single_instance(SingleInstanceHandler handler) {
  single_instance_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::router(Router router) {
  router_ = std::move(router);
  return *this;
}
AppBuilder& AppBuilder::on_run_event(RunEventHandler handler) {
  on_run_event_ = std::move(handler);
  return *this;
}

namespace {

// Whether the application registers under its identifier on the session bus, which forwards later starts to
// it; without an identifier or a bus this copy runs alone.
Result<bool> registers_on_bus(const AppConfig& config) {
  if (!config.identifier) return false;
  if (!g_application_id_is_valid(config.identifier->c_str())) {
    return std::unexpected(
        detail::framework_error(fmt::format("`{}` is not a valid application identifier", *config.identifier)));
  }
  detail::GErrorPtr error;
  if (const detail::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, detail::out(error)));
      bus) {
    return true;
  }
  TESSALY_WARN("No session bus ({}): this copy runs without single-instance forwarding", error->message);
  return false;
}

Error second_copy_error(const AppConfig& config, long holder_pid, bool on_bus) {
  const std::string name = config.product_name.value_or(*config.identifier);
  const std::string holder = holder_pid > 0 ? fmt::format(" (process {})", holder_pid) : std::string();
  return detail::framework_error(
      on_bus ? fmt::format("{} is already running{} without a session bus, so this start cannot be handed over to it",
                           name, holder)
             : fmt::format("{} is already running{}, and without a session bus this start cannot be handed over to it",
                           name, holder));
}

Error unusable_lock_error(const AppConfig& config, std::string_view why) {
  const std::string name = config.product_name.value_or(*config.identifier);
  return detail::framework_error(fmt::format("{} cannot tell whether another copy of it runs: {}", name, why));
}

void set_default_window_icon(std::span<const std::uint8_t> icon, const AppConfig& config) {
  const detail::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  detail::GErrorPtr icon_error;
  const bool written = gdk_pixbuf_loader_write(loader.get(), icon.data(), icon.size(), detail::out(icon_error));
  // Closed in every case; its error matters only when the bytes were accepted.
  const bool closed = written ? gdk_pixbuf_loader_close(loader.get(), detail::out(icon_error))
                              : gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (written && closed) {
    gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
  } else {
    TESSALY_WARN("The window icon `{}` cannot be read: {}", *config.icon,
                 icon_error ? icon_error->message : "unknown error");
  }
}

// The application holds itself: only an exit ends it, whatever happens to its windows.
void hold_until_exit(detail::AppCore& core) {
  g_application_hold(G_APPLICATION(core.gtk_app.get()));
  detail::connect_theme_changes(core);
  // A logout's SIGTERM, a terminal's SIGINT and SIGHUP take the exit path; GLib turns them into
  // main-loop sources, so nothing runs in the handler itself.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    core.signal_sources.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal, detail::on_exit_signal,
                                                         detail::ExitSignal::give({&core, signal}),
                                                         detail::ExitSignal::destroy));
  }
}

}  // namespace

Result<App> AppBuilder::build(AppConfig config) {
  if (!detail::init_gtk()) {
    return std::unexpected(detail::framework_error("GTK could not open an X11 display"));
  }

  auto core = std::make_shared<detail::AppCore>();
  core->main_thread = std::this_thread::get_id();
  core->single_instance = std::move(single_instance_);
  core->setup = std::move(setup_);
  core->router = std::move(router_);
  core->on_run_event = std::move(on_run_event_);

  const bool on_bus = TESSALY_TRY(registers_on_bus(config));
  core->config = std::move(config);
  const char* id = on_bus ? core->config.identifier->c_str() : nullptr;
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (id == nullptr) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  core->gtk_app.reset(gtk_application_new(id, flags));
  GApplication* app = G_APPLICATION(core->gtk_app.get());
  g_signal_connect(app, "command-line", G_CALLBACK(detail::on_command_line), core.get());

  detail::GErrorPtr error;
  if (!g_application_register(app, nullptr, detail::out(error))) {
    return std::unexpected(detail::glib_error("Failed to register the application", *error));
  }
  const bool remote = g_application_get_is_remote(app);
  if (!remote && core->config.identifier) {
    // The bus name alone misses copies without a session bus: both would write the same files.
    auto lock = detail::take_instance_lock(*core->config.identifier);
    if (lock.busy) {
      refusal_ = StartRefusal::AnotherCopyRuns;
      return std::unexpected(second_copy_error(core->config, lock.holder, on_bus));
    }
    if (!lock.unusable.empty()) {
      refusal_ = StartRefusal::LockFileUnusable;
      return std::unexpected(unusable_lock_error(core->config, lock.unusable));
    }
    core->instance_lock = std::move(lock.fd);
  }
  if (const auto icon = AppHandle(core).default_window_icon()) set_default_window_icon(*icon, core->config);
  if (!remote) hold_until_exit(*core);
  return App(std::move(core));
}

}  // namespace tessaly::shell
