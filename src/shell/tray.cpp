/*
 * Shows a tray icon with a menu, and offers an in-memory substitute for it. `create_app_indicator`
 * picks a folder, sweeps the picture files of ended processes, writes this process's own file and
 * only then builds the tray, whose constructor names that file to the indicator. Clicks travel
 * from a GTK menu item's signal to `on_event` under the application's guard. The tray removes its
 * picture file last, after the indicator and the menu. `FakeTray` records the requests and calls
 * the handler directly.
 */
#include "shell/tray.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "shell/detail/app_indicator.hpp"

namespace tessaly::shell {
namespace detail {
namespace {

// What a menu item's click handler gets, one for each connected item and released with the signal
// connection. `tray` is borrowed: the tray owns the menu and lets go of it in its destructor.
struct ItemActivation {
  AppIndicatorTray* tray;
  TrayEvent event;
};

}  // namespace

AppIndicatorTray::AppIndicatorTray(std::shared_ptr<AppCore> core, TrayOptions options, std::filesystem::path icon_file)
    : core_(std::move(core)), options_(std::move(options)), icon_file_(std::move(icon_file)) {
  // The indicator looks its icon up by name in a folder, so the path is split:
  // `/run/user/1000/tessaly-tray-42.png` gives the folder `/run/user/1000` and the name
  // `tessaly-tray-42`.
  const std::string folder = icon_file_.parent_path().string();
  const std::string icon_name = icon_file_.stem().string();
  indicator_.reset(app_indicator_new_with_path(options_.id.c_str(), icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str()));
  // A new menu has only a floating reference; sinking it gives `menu_` a reference of its own,
  // independent of the indicator's.
  menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  GtkMenuShell* shell = GTK_MENU_SHELL(menu_.get());
  const auto connect = [this](GtkWidget* item, TrayEvent event) {
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                            const auto& a = UserData<ItemActivation>::of(data);
                            auto& tray = *a.tray;
                            if (tray.options_.on_event) tray.core_->guarded([&] { tray.options_.on_event(a.event); });
                          }),
                          UserData<ItemActivation>::give({this, std::move(event)}),
                          UserData<ItemActivation>::destroy_closure, G_CONNECT_DEFAULT);
  };
  for (const auto& entry : options_.menu) {
    if (std::holds_alternative<TraySeparator>(entry)) {
      GtkWidget* separator = gtk_separator_menu_item_new();
      gtk_widget_show(separator);
      gtk_menu_shell_append(shell, separator);
      continue;
    }
    const auto& item = std::get<TrayMenuItem>(entry);
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_show(widget);
    gtk_menu_shell_append(shell, widget);
    connect(widget, tray_event::MenuItemClicked{item.id});
    items_.emplace(item.id, GTK_MENU_ITEM(widget));
  }
  GtkWidget* secondary = gtk_menu_item_new_with_label("");
  gtk_menu_shell_append(shell, secondary);  // not shown: only the host activates it
  connect(secondary, tray_event::Click{MouseButton::Left, ButtonState::Down});
  secondary_ = GTK_MENU_ITEM(secondary);
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
  app_indicator_set_secondary_activate_target(indicator_.get(), secondary);
  // A new indicator starts passive, so the icon can show only from here on.
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

AppIndicatorTray::~AppIndicatorTray() {
  // The indicator lets go of the menu before the menu goes, and both before their icon file.
  indicator_.reset();
  menu_.reset();
  std::error_code ec;
  std::filesystem::remove(icon_file_, ec);
}

Result<void> AppIndicatorTray::set_visible(bool visible) {
  app_indicator_set_status(indicator_.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

// Only the label changes. The click handler keeps its own copy of the event, so a renamed item
// still reports the same id.
Result<void> AppIndicatorTray::set_menu_item_text(std::string_view id, std::string_view text) {
  GtkMenuItem* target = item(id);
  if (target == nullptr) {
    return std::unexpected(Error::framework(GeneralError(fmt::format("No tray menu item `{}`", id))));
  }
  gtk_menu_item_set_label(target, std::string(text).c_str());
  return {};
}

GtkMenuItem* AppIndicatorTray::item(std::string_view id) const {
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// The process id in "<id>-tray-<pid>.png", or none for any other name.
std::optional<pid_t> picture_owner(std::string_view name, std::string_view id) {
  const std::string prefix = fmt::format("{}-tray-", id);
  if (!name.starts_with(prefix) || !name.ends_with(".png")) return std::nullopt;
  // For the id `tessaly` the prefix has 13 characters, so `tessaly-tray-1234.png` (21) leaves 21 -
  // 13 - 4 = 4 characters, `1234`. The prefix ends in `-` and so cannot overlap `.png`: the length
  // never drops below zero.
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Admits only the form in which a process id is printed: no trailing text (`12x`), no leading
  // zero (`012`), no sign. Zero and negative numbers must not get through, because `kill` takes
  // them as process groups.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '0' || pid <= 0)
    return std::nullopt;
  return pid;
}

void remove_pictures_of_ended_processes(const std::filesystem::path& folder, std::string_view id) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = picture_owner(it->path().filename().native(), id);
    if (!owner) continue;
    // Only a plain file of this user; a process id that runs again keeps its file, whoever runs it.
    struct stat st {};
    // `lstat` looks at the entry itself, so a symlink is skipped rather than followed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Signal 0 only asks whether the process exists. EPERM means that it runs under another user,
    // so ESRCH alone counts as ended.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT)
      TESSALY_WARN("Cannot remove the tray icon file `{}` of ended process {}: {}", it->path().native(), *owner,
                   std::strerror(errno));
  }
}

}  // namespace detail

Result<std::unique_ptr<TrayBackend>> create_app_indicator(const AppHandle& app, TrayOptions options,
                                                          const std::filesystem::path& fallback_folder) {
  std::filesystem::path folder = fallback_folder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) folder = runtime;
  if (const auto ec = core::create_private_directories(folder)) return std::unexpected(Error::io(ec, folder.string()));
  // Copies ended without their exit path (a kill) leave their files behind.
  detail::remove_pictures_of_ended_processes(folder, options.id);
  // One file per process, so two copies never write each other's icon.
  const auto icon_file = folder / fmt::format("{}-tray-{}.png", options.id, ::getpid());
  // A leftover file with this process's own id survives the sweep, since that id is running again;
  // this write replaces it.
  TESSALY_TRY(core::write_file_atomically(icon_file, options.icon_png));
  return std::unique_ptr<TrayBackend>(
      std::make_unique<detail::AppIndicatorTray>(app.core(), std::move(options), icon_file));
}

Result<void> FakeTray::set_visible(bool visible) {
  std::lock_guard lock(lock_);
  visible_ = visible;
  return {};
}

Result<void> FakeTray::set_menu_item_text(std::string_view id, std::string_view text) {
  std::lock_guard lock(lock_);
  // Unknown ids are refused with the same message as by the real tray; a separator has no id and
  // never matches.
  const bool known = std::ranges::any_of(options_.menu, [&](const TrayMenuEntry& e) {
    const auto* item = std::get_if<TrayMenuItem>(&e);
    return item && item->id == id;
  });
  if (!known) return std::unexpected(Error::framework(GeneralError(fmt::format("No tray menu item `{}`", id))));
  texts_.insert_or_assign(std::string(id), std::string(text));
  return {};
}

// Takes no lock: the handler may call this tray's other members, which lock the same non-recursive
// mutex. `options_` does not change after construction, so reading it needs none.
void FakeTray::deliver(const TrayEvent& event) const {
  if (options_.on_event) options_.on_event(event);
}

bool FakeTray::visible() const {
  std::lock_guard lock(lock_);
  return visible_;
}

std::string FakeTray::text_of(std::string_view id) const {
  std::lock_guard lock(lock_);
  // An override wins, even an empty one; otherwise the item still has the text it was created
  // with.
  if (const auto it = texts_.find(id); it != texts_.end()) return it->second;
  for (const auto& e : options_.menu) {
    if (const auto* item = std::get_if<TrayMenuItem>(&e); item && item->id == id) return item->text;
  }
  return {};
}

}  // namespace tessaly::shell
