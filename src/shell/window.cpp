#include "shell/window.hpp"

#include <gdk/gdkx.h>

#include <cmath>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/opener.hpp"

namespace tessaly::shell {
namespace detail {
namespace {

Error window_gone(std::string_view label) {
  return Error::framework(GeneralError(fmt::format("The window `{}` does not exist", label)));
}

std::uint32_t physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical) * scale));
}

// The geometry as GTK has it now; `notify` delivers Moved and Resized for what changed, and for what the
// handlers were not yet told of while the window was mapped.
void update_geometry(WindowEntry& entry, bool notify = true) {
  GtkWindow* window = entry.window;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_size(window, &width, &height);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const PhysicalPosition position{static_cast<std::int32_t>(std::lround(x * scale)),
                                  static_cast<std::int32_t>(std::lround(y * scale))};
  const PhysicalSize size{physical(width, scale), physical(height, scale)};
  bool moved = false, resized = false;
  {
    std::lock_guard lock(entry.lock);
    moved = entry.mirror.position != position;
    resized = entry.mirror.size != size;
    entry.mirror.position = position;
    entry.mirror.size = size;
    entry.mirror.scale = scale;
  }
  if (!notify) return;
  if (gtk_widget_get_mapped(GTK_WIDGET(window))) {
    moved = moved || entry.shown_position != position;
    resized = resized || entry.shown_size != size;
    entry.shown_position = position;
    entry.shown_size = size;
  }
  if (moved) {
    deliver_window_event(entry, window_event::Moved{position});
    deliver_event(*entry.core, "window_moved", {{"x", position.x}, {"y", position.y}}, std::nullopt, &entry.label);
  }
  if (resized) {
    deliver_window_event(entry, window_event::Resized{size});
    deliver_event(*entry.core, "window_resized", {{"width", size.width}, {"height", size.height}}, std::nullopt,
                  &entry.label);
  }
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  entry.core->guarded([&] { update_geometry(entry); });
  return FALSE;
}

// On the screen: the geometry it appears with is told, if it was not while the window was shown before.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  entry.core->guarded([&] { update_geometry(entry); });
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  std::lock_guard lock(entry.lock);
  entry.mirror.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  entry.mirror.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void on_visibility(GtkWidget* widget, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  std::lock_guard lock(entry.lock);
  entry.mirror.visible = gtk_widget_get_visible(widget);
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  const bool focused = event->in != 0;
  if (focused != entry.focused) {
    entry.focused = focused;
    entry.core->guarded([&] { deliver_window_event(entry, window_event::Focused{focused}); });
  }
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  entry.core->guarded([&] {
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(entry.window));
    int width = 0, height = 0;
    gtk_window_get_size(entry.window, &width, &height);
    const PhysicalSize size{physical(width, scale), physical(height, scale)};
    {
      std::lock_guard lock(entry.lock);
      entry.mirror.scale = scale;
      entry.mirror.size = size;
    }
    deliver_window_event(entry, window_event::ScaleFactorChanged{scale, size});
  });
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  entry.core->guarded([&] { deliver_window_event(entry, window_event::CloseRequested{}); });
  return FALSE;  // close destroys
}

void on_destroy(GtkWidget*, gpointer data) {
  // The entry stays alive through the window's data until the window is finalised.
  auto& entry = *static_cast<WindowEntry*>(data);
  if (entry.destroyed) return;
  entry.destroyed = true;
  {
    std::lock_guard lock(entry.lock);
    entry.mirror.visible = false;
  }
  entry.core->release_label(entry.label);
  entry.core->guarded([&] { deliver_window_event(entry, window_event::Destroyed{}); });
  entry.view = nullptr;
  entry.window = nullptr;
}

void on_theme_changed(GObject*, GParamSpec*, gpointer data) {
  auto& core = *static_cast<AppCore*>(data);
  for (const auto& entry : core.all_windows()) {
    if (entry->window) core.guarded([&] { deliver_window_event(*entry, window_event::ThemeChanged{}); });
  }
}

WebKitWebContext* context_for(AppCore& core, const std::filesystem::path& folder) {
  const auto key = folder.string();
  if (const auto it = core.contexts.find(key); it != core.contexts.end()) return it->second.get();
  GObjectPtr<WebKitWebsiteDataManager> manager;
  if (folder.empty()) {
    manager.reset(webkit_website_data_manager_new_ephemeral());
  } else {
    const auto cache = (folder / "cache").string();
    manager.reset(webkit_website_data_manager_new("base-data-directory", key.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr));
  }
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager.get()));
  register_scheme(core, context.get());
  return core.contexts.emplace(key, std::move(context)).first->second.get();
}

// Whether a window manager runs that can maximize; without one a maximized window is sized to its
// monitor by hand.
bool can_maximize(GtkWindow* window) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  return GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
}

// The geometry (or the work area: without the desktop's panels) of the monitor under the window's
// position; none when no monitor is known.
std::optional<GdkRectangle> monitor_area(GtkWindow* window, bool work_area = false) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  if (work_area)
    gdk_monitor_get_workarea(monitor, &area);
  else
    gdk_monitor_get_geometry(monitor, &area);
  return area;
}

// A window to be maximized starts at its monitor's size. Realizing a toplevel allocates it at its size
// request (the web view's 200x200), and the page would lay out and paint at that width until the window
// manager's maximize arrives after the map.
void size_to_monitor(GtkWindow* window) {
  const auto area = monitor_area(window);
  if (!area) return;
  gtk_window_set_default_size(window, area->width, area->height);
  // A window the user may not resize is held at its size request whatever it is resized to: the request
  // itself becomes the monitor's size.
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), area->width, area->height);
}

void fill_monitor(GtkWindow* window) {
  const auto area = monitor_area(window);
  if (!area) return;
  gtk_window_move(window, area->x, area->y);
  gtk_window_resize(window, area->width, area->height);
  if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(window), area->width, area->height);
}

// The opener's click rule: a primary-button click without Alt or Meta on a web, mailto or tel link that
// targets a new window or is made with Ctrl or Shift is not followed; the URL goes to the opener.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return FALSE;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (webkit_navigation_action_get_mouse_button(action) != 1 || (modifiers & (GDK_MOD1_MASK | GDK_META_MASK))) {
    return FALSE;
  }
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && !(modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const GCharPtr scheme(uri ? g_uri_parse_scheme(uri) : nullptr);
  const std::string s = scheme ? scheme.get() : "";
  if (s != "http" && s != "https" && s != "mailto" && s != "tel") return FALSE;
  webkit_policy_decision_ignore(decision);
  auto& entry = *static_cast<WindowEntry*>(data);
  if (auto r = open_url(uri, entry.core->config.openable_folders); !r) {
    TESSALY_WARN("Failed to open `{}`: {}", uri, error_chain_text(r.error()));
  }
  return TRUE;
}

// Without its web process a window shows nothing and answers nothing, so its page is loaded again; only
// once until that load finishes, so that a page whose process stops while it loads is not reloaded
// without end.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& entry = *static_cast<WindowEntry*>(data);
  if (entry.destroyed) return;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                    : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
                                                                       : "was ended";
  if (entry.reloading_after_stop) {
    TESSALY_ERROR("The page of the window `{}` {} again before it had loaded; it is not loaded again", entry.label,
                  why);
    return;
  }
  TESSALY_WARN("The page of the window `{}` {}; loading it again", entry.label, why);
  entry.reloading_after_stop = true;
  webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WindowEntry*>(data)->reloading_after_stop = false;
}

GdkRGBA to_gdk(Rgba c) { return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// A backdrop's picture and the Cairo surface over its pixels, owned by the window it is painted in.
// Cairo only reads the pixels, which the picture keeps as long as the surface.
struct Backdrop {
  explicit Backdrop(std::shared_ptr<const platform::ScreenPicture> shown)
      : picture(std::move(shown)),
        surface(cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture->pixels.data()),
                                                    CAIRO_FORMAT_RGB24, picture->width, picture->height,
                                                    picture->width * 4)) {}
  Backdrop(Backdrop&& other) noexcept
      : picture(std::move(other.picture)), surface(std::exchange(other.surface, nullptr)) {}
  Backdrop(const Backdrop&) = delete;
  Backdrop& operator=(const Backdrop&) = delete;
  Backdrop& operator=(Backdrop&&) = delete;
  ~Backdrop() {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }

  std::shared_ptr<const platform::ScreenPicture> picture;
  cairo_surface_t* surface;
};

// Runs before the window draws its child, so the page paints over the picture.
gboolean on_draw_backdrop(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto& backdrop = UserData<Backdrop>::of(data);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  const double scale = gtk_widget_get_scale_factor(widget);
  cairo_save(cr);
  // The picture is in physical screen pixels, the window in logical ones from its origin.
  cairo_scale(cr, 1 / scale, 1 / scale);
  cairo_set_source_surface(cr, backdrop.surface, backdrop.picture->x - x * scale, backdrop.picture->y - y * scale);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void attach_backdrop(GtkWindow* window, std::shared_ptr<const platform::ScreenPicture> picture) {
  if (!picture || picture->width <= 0 || picture->height <= 0) return;
  // The window's data owns it; the draw handler borrows it for as long as the window exists.
  gpointer backdrop = UserData<Backdrop>::give(Backdrop(std::move(picture)));
  g_object_set_data_full(G_OBJECT(window), "tessaly-backdrop", backdrop, UserData<Backdrop>::destroy);
  gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw_backdrop), backdrop);
}

}  // namespace

void deliver_window_event(WindowEntry& entry, const WindowEvent& event) {
  if (entry.on_event) entry.on_event(Window(entry.core->shared_from_this(), entry.label), event);
}

void connect_theme_changes(AppCore& core) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), &core);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), &core);
}

namespace {

// The window the new one is transient for, or null without one; an error when it is gone.
Result<GtkWindow*> owner_window(const AppCore& core, const std::optional<std::string>& owner) {
  if (!owner) return nullptr;
  const auto owner_entry = core.find_window(*owner);
  if (!owner_entry || owner_entry->window == nullptr) return std::unexpected(window_gone(*owner));
  return owner_entry->window;
}

// The view of the window `related` names, when it shares the data folder's context: a new view beside it
// runs in its web process, which is already started and has the page's code loaded.
WebKitWebView* related_view(const AppCore& core, const std::optional<std::string>& related, WebKitWebContext* context) {
  if (!related) return nullptr;
  const auto related_entry = core.find_window(*related);
  if (related_entry && related_entry->view && webkit_web_view_get_context(related_entry->view) == context)
    return related_entry->view;
  return nullptr;
}

// A web view in the data folder's context, whose page messages reach `entry`.
WebKitWebView* new_web_view(AppCore& core, WindowEntry& entry, const WindowBuilder& b) {
  WebKitWebContext* context = context_for(core, b.data_folder);
  WebKitWebView* related = related_view(core, b.related, context);
  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // Connected before the handler exists, so no message can arrive unseen.
  g_signal_connect(content.get(), "script-message-received::tessaly", G_CALLBACK(on_script_message), &entry);
  webkit_user_content_manager_register_script_message_handler(content.get(), "tessaly");
  if (related != nullptr)
    return WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content.get(), nullptr));
  return WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(), nullptr));
}

// A top-level window that keeps `entry` alive as long as it exists.
GtkWindow* new_window(const std::shared_ptr<WindowEntry>& entry) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // The entry lives as long as the GTK window, whose signals point at it.
  using EntryRef = UserData<std::shared_ptr<WindowEntry>>;
  g_object_set_data_full(G_OBJECT(window), "tessaly-window-entry", EntryRef::give(entry), EntryRef::destroy);
  return window;
}

void apply_decoration(GtkWindow* window, const WindowBuilder& b, GtkWindow* owner) {
  gtk_window_set_title(window, b.title.c_str());
  gtk_window_set_decorated(window, b.decorations);
  gtk_window_set_resizable(window, b.resizable);
  gtk_window_set_keep_above(window, b.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, b.skip_taskbar);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, b.focused);
  if (owner) gtk_window_set_transient_for(window, owner);
}

void apply_geometry(WindowEntry& entry, const WindowBuilder& b) {
  GtkWindow* window = entry.window;
  if (b.min_inner_size) {
    entry.geometry.min_width = static_cast<int>(std::lround(b.min_inner_size->width));
    entry.geometry.min_height = static_cast<int>(std::lround(b.min_inner_size->height));
    entry.geometry_hints |= GDK_HINT_MIN_SIZE;
  }
  if (b.max_inner_size) {
    entry.geometry.max_width = static_cast<int>(std::lround(b.max_inner_size->width));
    entry.geometry.max_height = static_cast<int>(std::lround(b.max_inner_size->height));
    entry.geometry_hints |= GDK_HINT_MAX_SIZE;
  }
  if (entry.geometry_hints != 0)
    gtk_window_set_geometry_hints(window, nullptr, &entry.geometry, static_cast<GdkWindowHints>(entry.geometry_hints));
  if (b.inner_size) {
    gtk_window_set_default_size(window, static_cast<int>(std::lround(b.inner_size->width)),
                                static_cast<int>(std::lround(b.inner_size->height)));
  }
  if (b.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (b.position) {
    gtk_window_move(window, static_cast<int>(std::lround(b.position->x)), static_cast<int>(std::lround(b.position->y)));
  }
}

// A least size larger than the monitor's work area would leave part of the window off the screen
// whatever the user does: the work area bounds it.
void apply_min_size(WindowEntry& entry, LogicalSize size) {
  GtkWindow* window = entry.window;
  int width = std::max(1, static_cast<int>(std::lround(size.width)));
  int height = std::max(1, static_cast<int>(std::lround(size.height)));
  if (const auto area = monitor_area(window, true)) {
    width = std::min(width, area->width);
    height = std::min(height, area->height);
  }
  entry.geometry.min_width = width;
  entry.geometry.min_height = height;
  entry.geometry_hints |= GDK_HINT_MIN_SIZE;
  gtk_window_set_geometry_hints(window, nullptr, &entry.geometry, static_cast<GdkWindowHints>(entry.geometry_hints));
  int now_width = 0, now_height = 0;
  gtk_window_get_size(window, &now_width, &now_height);
  if (now_width < width || now_height < height)
    gtk_window_resize(window, std::max(now_width, width), std::max(now_height, height));
}

// A transparent window draws nothing of its own, so the page's transparent pixels show what is below.
void apply_background(GtkWindow* window, WebKitWebView* view, const WindowBuilder& b) {
  GdkRGBA background = to_gdk(b.background);
  if (b.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
      gtk_widget_set_visual(GTK_WIDGET(window), rgba);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
    background = {0, 0, 0, 0};
  }
  webkit_web_view_set_background_color(view, &background);
}

void connect_window_signals(GtkWindow* window, WebKitWebView* view, WindowEntry& entry) {
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &entry);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &entry);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &entry);
  g_signal_connect(window, "show", G_CALLBACK(on_visibility), &entry);
  g_signal_connect(window, "hide", G_CALLBACK(on_visibility), &entry);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), &entry);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), &entry);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), &entry);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &entry);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &entry);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
}

// Puts the view in the window and realizes it, so the window has its X id before it is shown.
// A maximized window without a size of its own takes its monitor's first, so that the page is never laid
// out at the view's initial size.
void realize_with_view(GtkWindow* window, WebKitWebView* view, WindowEntry& entry, const WindowBuilder& b) {
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  if (b.maximized && !b.inner_size) size_to_monitor(window);
  gtk_widget_realize(GTK_WIDGET(window));
  std::lock_guard lock(entry.lock);
  entry.mirror.built = true;
  entry.mirror.xid = static_cast<std::uint32_t>(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
  entry.mirror.scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

void maximize_window(GtkWindow* window) {
  if (can_maximize(window)) {
    gtk_window_maximize(window);
  } else {
    fill_monitor(window);
  }
}

}  // namespace

Result<void> construct_window(AppCore& core, const std::shared_ptr<WindowEntry>& entry, WindowBuilder b) {
  GtkWindow* owner = TESSALY_TRY(owner_window(core, b.owner));
  WebKitWebView* view = new_web_view(core, *entry, b);
  GtkWindow* window = new_window(entry);
  entry->window = window;
  entry->view = view;
  entry->on_event = std::move(b.on_event);

  apply_decoration(window, b, owner);
  apply_geometry(*entry, b);
  apply_background(window, view, b);
  attach_backdrop(window, std::move(b.backdrop));
  connect_window_signals(window, view, *entry);
  realize_with_view(window, view, *entry, b);
  if (b.maximized) maximize_window(window);
  const std::string uri = fmt::format("{}/{}", kPageOrigin, b.path);
  webkit_web_view_load_uri(view, uri.c_str());
  if (b.visible) gtk_widget_show(GTK_WIDGET(window));
  update_geometry(*entry, false);
  TESSALY_INFO("Created the window `{}`", entry->label);
  return {};
}

}  // namespace detail

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Queues `op` on the window's GTK object; nothing happens when the window is gone by then.
template <class F>
Result<void> queue_op(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F op) {
  return core->run_on_main([core, label, op = std::move(op)] {
    const auto entry = core->find_window(label);
    if (entry && entry->window) op(*entry);
  });
}

template <class T, class F>
Result<T> query(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F read) {
  const auto entry = core->find_window(label);
  if (!entry) return std::unexpected(detail::window_gone(label));
  std::lock_guard lock(entry->lock);
  return read(entry->mirror);
}

}  // namespace

Result<void> Window::show() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { gtk_widget_show(GTK_WIDGET(e.window)); });
}
Result<void> Window::hide() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { gtk_widget_hide(GTK_WIDGET(e.window)); });
}
Result<void> Window::minimize() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { gtk_window_iconify(e.window); });
}
Result<void> Window::unminimize() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { gtk_window_deiconify(e.window); });
}
Result<void> Window::maximize() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { detail::maximize_window(e.window); });
}
Result<void> Window::unmaximize() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { gtk_window_unmaximize(e.window); });
}
Result<void> Window::set_focus() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(e.window));
    const guint32 time = gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(e.window, time);
  });
}
Result<void> Window::close() const {
  return queue_op(core_, label_, [](detail::WindowEntry& e) { gtk_window_close(e.window); });
}
Result<void> Window::set_size(LogicalSize size) const {
  return queue_op(core_, label_, [size](detail::WindowEntry& e) {
    gtk_window_resize(e.window, std::max(1, static_cast<int>(std::lround(size.width))),
                      std::max(1, static_cast<int>(std::lround(size.height))));
  });
}
Result<void> Window::set_min_size(LogicalSize size) const {
  return queue_op(core_, label_, [size](detail::WindowEntry& e) { detail::apply_min_size(e, size); });
}
Result<void> Window::set_position(PhysicalPosition position) const {
  return queue_op(core_, label_, [position](detail::WindowEntry& e) {
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(e.window));
    gtk_window_move(e.window, static_cast<int>(std::lround(position.x / scale)),
                    static_cast<int>(std::lround(position.y / scale)));
  });
}
Result<void> Window::set_enabled(bool enabled) const {
  return queue_op(core_, label_, [enabled](detail::WindowEntry& e) {
    gtk_widget_set_sensitive(GTK_WIDGET(e.window), enabled);
    std::lock_guard lock(e.lock);
    e.mirror.enabled = enabled;
  });
}

Result<bool> Window::is_visible() const {
  return query<bool>(core_, label_, [](const detail::WindowMirror& m) { return m.visible; });
}
Result<bool> Window::is_minimized() const {
  return query<bool>(core_, label_, [](const detail::WindowMirror& m) { return m.minimized; });
}
Result<bool> Window::is_maximized() const {
  return query<bool>(core_, label_, [](const detail::WindowMirror& m) { return m.maximized; });
}
Result<bool> Window::is_enabled() const {
  return query<bool>(core_, label_, [](const detail::WindowMirror& m) { return m.enabled; });
}
Result<std::uint32_t> Window::xid() const {
  return query<std::uint32_t>(core_, label_, [&](const detail::WindowMirror& m) -> Result<std::uint32_t> {
    if (!m.built) {
      return std::unexpected(Error::framework(GeneralError(fmt::format("The window `{}` is not built yet", label_))));
    }
    return m.xid;
  });
}
Result<PhysicalPosition> Window::outer_position() const {
  return query<PhysicalPosition>(core_, label_, [](const detail::WindowMirror& m) { return m.position; });
}
Result<PhysicalSize> Window::inner_size() const {
  return query<PhysicalSize>(core_, label_, [](const detail::WindowMirror& m) { return m.size; });
}
Result<double> Window::scale_factor() const {
  return query<double>(core_, label_, [](const detail::WindowMirror& m) { return m.scale; });
}

Result<Window> AppHandle::build_window(WindowBuilder builder) const {
  auto entry = TESSALY_TRY(core_->reserve_label(builder.label));
  const std::string label = builder.label;
  if (core_->on_main_thread()) {
    if (auto r = detail::construct_window(*core_, entry, std::move(builder)); !r) {
      core_->release_label(label);
      return std::unexpected(std::move(r).error());
    }
    return Window(core_, label);
  }
  auto construct = [core = core_, entry, builder = std::move(builder)]() mutable {
    auto on_event = builder.on_event;
    if (auto r = detail::construct_window(*core, entry, std::move(builder)); !r) {
      TESSALY_ERROR("Failed to build the window `{}`: {}", entry->label, error_chain_text(r.error()));
      core->release_label(entry->label);
      entry->destroyed = true;
      if (on_event) on_event(Window(core, entry->label), WindowEvent(window_event::Destroyed{}));
    }
  };
  if (auto r = core_->post(std::move(construct)); !r) {
    core_->release_label(label);
    return std::unexpected(std::move(r).error());
  }
  return Window(core_, label);
}

}  // namespace tessaly::shell
