/*
 * Turns JSON messages posted by a window's page into commands and carries answers and events back
 * as script calls. A message is accepted only from the program's own page; it becomes an
 * invocation with a one-shot resolver, and a fixed table of commands is tried before the program's
 * router. An answer may come from any thread: it passes through the application's queue and is
 * evaluated later in the window found by its label. The origin is checked both when a message
 * arrives and again before a script runs, since the page may have changed in between.
 */
#include "shell/bridge.hpp"

#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/detail/glib_owned.hpp"
#include "shell/opener.hpp"

namespace tessaly::shell {
namespace detail {
namespace {

using nlohmann::json;

// Looks the window up again by label because the answer was queued: the window or its view may be
// gone by now, and the answer is then dropped. Rejecting call 7 with "no" runs
// `window.__tessaly.resolve(7,false,"no")`; the leading `&&` keeps a page without that object from
// raising an error.
void answer_now(AppCore& core, const std::string& label, std::int64_t id, bool ok, const json& payload) {
  const auto entry = core.find_window(label);
  if (!entry || entry->view == nullptr) return;
  evaluate_in(*entry, fmt::format("window.__tessaly&&window.__tessaly.resolve({},{},{})", id, ok ? "true" : "false",
                                  json_for_script(payload)));
}

// The returned pointer points into `args`, so it is valid only while `args` lives unchanged. Null
// means either no such key or that `args` is no object.
const json* member(const json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// A missing member and one of another type both give an empty string, so callers cannot tell these
// cases from an empty text.
std::string text_member(const json& args, std::string_view name) {
  const json* value = member(args, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// `log`: the page's record joins the program's log under the target "webview" at the page's level.
void page_log(const json& args, Resolver& resolver) {
  const json* level = member(args, "level");
  if (level == nullptr || !level->is_number_integer() || level->get<std::int64_t>() < 1 ||
      level->get<std::int64_t>() > 5) {
    resolver.reject("The log record needs a level from 1 to 5");
    return;
  }
  core::log::Event event;
  // The page counts levels from 1 and the enum is cast from 0, so 1 becomes 0 and 5 becomes 4. The
  // range check above has to come first, or the cast could yield a value outside those five.
  event.level = static_cast<core::log::Level>(level->get<std::int64_t>() - 1);
  event.target = "webview";
  event.message = text_member(args, "message");
  if (const json* location = member(args, "location"); location && location->is_object()) {
    event.fields.push_back({"location", text_member(*location, "function")});
    event.fields.push_back({"file", text_member(*location, "file")});
    const json* line = member(*location, "line");
    // The line number is kept as text, 42 as "42"; without an integer the field is still added,
    // but empty.
    event.fields.push_back({"line", line && line->is_number_integer() ? line->dump() : std::string()});
  }
  if (const json* kv = member(args, "kv"); kv && !kv->is_null()) {
    event.fields.push_back({"kv", kv->dump(-1, ' ', false, json::error_handler_t::replace)});
  }
  // A record below the enabled level is discarded, yet the call still resolves: the page is not
  // told about filtering.
  if (core::log::enabled(event.level)) core::log::emit(std::move(event));
  resolver.resolve(nullptr);
}

void start_dragging(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // The command carries no pointer event, so the position is asked of the device. It comes in root
  // window coordinates, which is what the move drag expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Button 1 is the one taken to be held during the drag. The X server's current time stands in
  // for an event's timestamp; a widget with no GdkWindow yet falls back to GDK_CURRENT_TIME.
  gtk_window_begin_move_drag(window, 1, x, y, gdk ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME);
}

// `read_clipboard_text`: the text on the system clipboard, or null when it holds none. The web view
// keeps the page's own clipboard API from reading it (reads need a permission it never grants).
void read_clipboard_text(GtkWindow* window, Resolver& resolver) {
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window), GDK_SELECTION_CLIPBOARD);
  // The request returns at once and the text arrives in a later callback. The resolver therefore
  // moves to the heap, as the caller's invocation is gone by then; the callback takes ownership
  // and frees it after answering.
  gtk_clipboard_request_text(
      clipboard,
      [](GtkClipboard*, const gchar* text, gpointer data) {
        const std::unique_ptr<Resolver> pending(static_cast<Resolver*>(data));
        pending->resolve(text != nullptr ? json(std::string(text)) : json(nullptr));
      },
      new Resolver(std::move(resolver)));
}

// `app_version`: the configured version text.
void app_version(AppCore& core, WindowEntry&, Invocation& invocation) {
  if (core.config.version) return invocation.resolver.resolve(*core.config.version);
  invocation.resolver.reject("The app version is not set");
}

// `open_url`: only what the opener allows (web pages, the configured folders).
void open_url_command(AppCore& core, WindowEntry&, Invocation& invocation) {
  const auto url = text_member(invocation.args, "url");
  if (auto r = open_url(url, core.config.openable_folders); !r) {
    TESSALY_WARN("{}", error_chain_text(r.error()));
    return invocation.resolver.reject(error_chain_text(r.error()));
  }
  invocation.resolver.resolve(nullptr);
}

// `read_file`: a file of up to 256 MiB under the data or assets folder, read off the main thread.
void read_file(AppCore& core, WindowEntry&, Invocation& invocation) {
  // Path and folders are copied into the task, which outlives this call. The resolver sits in a
  // shared pointer so that the lambda stays copyable although a resolver can only be moved; if the
  // task is dropped without running, the last release rejects the call.
  const std::filesystem::path path = text_member(invocation.args, "path");
  const std::vector<std::filesystem::path> roots{core.config.data_folder, core.config.assets_folder};
  (void)core.config.runtime->spawn_blocking(
      [path, roots, resolver = std::make_shared<Resolver>(std::move(invocation.resolver))] {
        auto bytes = read_page_file(path, roots);
        if (!bytes) return resolver->reject(error_chain_text(bytes.error()));
        resolver->resolve(json(std::move(*bytes)));
      });  // the handle is not needed: the resolver answers
}

// The commands that act on the caller's own window.
void window_show(AppCore&, WindowEntry& entry, Invocation& invocation) {
  gtk_widget_show(GTK_WIDGET(entry.window));
  invocation.resolver.resolve(nullptr);
}

void window_minimize(AppCore&, WindowEntry& entry, Invocation& invocation) {
  // GTK only asks the window manager for this, so the call can resolve before the window has
  // changed.
  gtk_window_iconify(entry.window);
  invocation.resolver.resolve(nullptr);
}

void window_maximize(AppCore&, WindowEntry& entry, Invocation& invocation) {
  (void)Window(entry.core->shared_from_this(), entry.label).maximize();  // cannot fail on the running main thread
  invocation.resolver.resolve(nullptr);
}

void window_unmaximize(AppCore&, WindowEntry& entry, Invocation& invocation) {
  gtk_window_unmaximize(entry.window);
  invocation.resolver.resolve(nullptr);
}

void window_is_maximized(AppCore&, WindowEntry& entry, Invocation& invocation) {
  // The lock guards the mirror, not the GTK window. Resolving while it is held only queues the
  // answer; no page script runs under the lock.
  std::lock_guard lock(entry.lock);
  invocation.resolver.resolve(entry.mirror.maximized);
}

void window_close(AppCore&, WindowEntry& entry, Invocation& invocation) {
  // Answering first puts the answer in the queue ahead of anything that closing the window queues
  // afterwards.
  invocation.resolver.resolve(nullptr);
  gtk_window_close(entry.window);
}

void window_start_dragging(AppCore&, WindowEntry& entry, Invocation& invocation) {
  start_dragging(entry.window);
  invocation.resolver.resolve(nullptr);
}

void page_log_command(AppCore&, WindowEntry&, Invocation& invocation) {
  page_log(invocation.args, invocation.resolver);
}

void read_clipboard_text_command(AppCore&, WindowEntry& entry, Invocation& invocation) {
  read_clipboard_text(entry.window, invocation.resolver);
}

// The commands this layer answers itself; every other name goes to the program's router.
struct FrameworkCommand {
  std::string_view name;
  // The invocation is lent by reference: a body that answers later must move the resolver out
  // before it returns, or the call is rejected when the invocation is destroyed.
  void (*body)(AppCore& core, WindowEntry& entry, Invocation& invocation);
};

constexpr std::array kFrameworkCommands{
    FrameworkCommand{"log", page_log_command},
    FrameworkCommand{"open_url", open_url_command},
    FrameworkCommand{"app_version", app_version},
    FrameworkCommand{"read_file", read_file},
    FrameworkCommand{"read_clipboard_text", read_clipboard_text_command},
    FrameworkCommand{"window_show", window_show},
    FrameworkCommand{"window_minimize", window_minimize},
    FrameworkCommand{"window_maximize", window_maximize},
    FrameworkCommand{"window_unmaximize", window_unmaximize},
    FrameworkCommand{"window_is_maximized", window_is_maximized},
    FrameworkCommand{"window_close", window_close},
    FrameworkCommand{"window_start_dragging", window_start_dragging},
};

// Takes the invocation by value, so the resolver lives at least until the command returns. The
// table is searched first, which means a router never receives a name listed there, such as `log`.
void dispatch(AppCore& core, WindowEntry& entry, Invocation invocation) {
  const auto* command = std::ranges::find(kFrameworkCommands, invocation.cmd, &FrameworkCommand::name);
  if (command != kFrameworkCommands.end()) return command->body(core, entry, invocation);
  if (!core.router) return invocation.resolver.reject(fmt::format("Unknown command `{}`", invocation.cmd));
  core.router(AppHandle(core.shared_from_this()), std::move(invocation));
}

}  // namespace

bool is_own_origin_parsed(GUri* uri) {
  const char* host = g_uri_get_host(uri);
  return std::string_view(g_uri_get_scheme(uri)) == "tessaly" && host != nullptr &&
         std::string_view(host) == "localhost" && g_uri_get_port(uri) == -1 && g_uri_get_userinfo(uri) == nullptr;
}

// Null, as for a view that has loaded nothing, and text that does not parse both count as foreign.
bool is_own_origin(const char* uri) {
  if (uri == nullptr) return false;
  const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  return parsed != nullptr && is_own_origin_parsed(parsed.get());
}

// Makes a value fit to be pasted into a script as a literal. Invalid UTF-8 is replaced, where the
// default error handler would throw.
std::string json_for_script(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // U+2028 and U+2029 are valid in JSON strings; escaped, the script text stays one line whatever the
  // engine's rules for line terminators in literals.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 the two characters are the bytes E2 80 A8 and E2 80 A9. The bounds test keeps a
    // sequence cut off at the end from being read past the text.
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes, which became the six
      // characters of the escape.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Answers and events both go through here, so neither reaches a foreign page. The evaluation is
// fire and forget: with no callback given, its result and script errors are not reported back.
void evaluate_in(WindowEntry& entry, const std::string& script) {
  if (entry.view == nullptr || !is_own_origin(webkit_web_view_get_uri(entry.view))) return;
  webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void deliver_event(AppCore& core, std::string_view name, const nlohmann::json& payload,
                   const std::optional<EventOrigin>& origin, const std::string* only_label) {
  // Listeners in the host hear only events meant for every window; one addressed to a single label
  // skips them. Those under the same name run in the order they were added, before any page is
  // told.
  if (only_label == nullptr) {
    const auto [first, last] = core.listeners.equal_range(name);
    for (auto it = first; it != last; ++it) it->second(payload, origin);
  }
  const json origin_json = origin ? json{{"window", origin->window}, {"id", origin->id}} : json(nullptr);
  // The script is built once and shared by all target windows. The name also goes through JSON,
  // which supplies its quotes and escapes.
  const std::string script =
      fmt::format("window.__tessaly&&window.__tessaly.emit({},{},{})", json_for_script(std::string(name)),
                  json_for_script(payload), json_for_script(origin_json));
  for (const auto& entry : core.all_windows()) {
    if (only_label && entry->label != *only_label) continue;
    evaluate_in(*entry, script);
  }
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, WindowEntry* entry) {
  AppCore& core = *entry->core;
  core.guarded([&] {
    if (entry->view == nullptr) return;
    const char* uri = webkit_web_view_get_uri(entry->view);
    if (!is_own_origin(uri)) {
      TESSALY_WARN("Ignored a page message from `{}` in the window `{}`: not the program's page", uri ? uri : "",
                   entry->label);
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // A message that is not a string becomes empty text, which fails to parse and ends in the
    // error branch below.
    const GCharPtr text_c(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    const std::string text = text_c ? text_c.get() : "";
    // With exceptions turned off, bad input gives a discarded value. That is no object, so both
    // lookups below return null for it.
    const json message = json::parse(text, nullptr, false);
    const json* id = member(message, "id");
    const json* cmd = member(message, "cmd");
    if (message.is_discarded() || id == nullptr || !id->is_number_integer() || cmd == nullptr || !cmd->is_string()) {
      TESSALY_ERROR("Unparsable page message from the window `{}`: `{}`", entry->label, text.substr(0, 200));
      return;
    }
    const json* args = member(message, "args");
    auto state = std::make_shared<ResolverState>();
    // Held weakly, so a resolver kept by a slow command does not keep the application alive.
    state->core = core.shared_from_this();
    state->label = entry->label;
    state->cmd = cmd->get<std::string>();
    state->id = id->get<std::int64_t>();
    // The state keeps its own copies of the name and label: the router may move the invocation's
    // strings away, while the resolver still needs them for its log lines and to find the window.
    dispatch(core, *entry,
             Invocation{state->cmd, args ? *args : json(nullptr), entry->label, state->id, Resolver(state)});
  });
}

}  // namespace detail

std::vector<std::string_view> framework_command_names() {
  std::vector<std::string_view> names;
  // The views point at string literals in the table, so they stay valid after the vector is gone.
  for (const auto& command : detail::kFrameworkCommands) names.push_back(command.name);
  return names;
}

Resolver::Resolver(std::shared_ptr<detail::ResolverState> state) : state_(std::move(state)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    // The old call moves into a local that is destroyed only after the new state is in place; if
    // it was still unanswered, it is rejected at that point rather than silently lost.
    Resolver released(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Resolver::~Resolver() {
  // A resolver that was moved from has no state and stays silent here, so only the last holder can
  // reject the call.
  if (state_ && !state_->answered.load()) {
    TESSALY_ERROR("The command `{}` of the window `{}` was released unanswered", state_->cmd, state_->label);
    answer(false, fmt::format("The command `{}` was not answered", state_->cmd));
  }
}

void Resolver::resolve(const nlohmann::json& value) { answer(true, value); }
void Resolver::reject(const std::string& text) { answer(false, text); }
bool Resolver::answered() const { return state_ && state_->answered.load(); }

void Resolver::answer(bool ok, const nlohmann::json& payload) {
  if (!state_) return;
  // The atomic exchange picks one winner when two threads answer at the same moment; testing and
  // setting separately could let both through.
  if (state_->answered.exchange(true)) {
    TESSALY_ERROR("The command `{}` was answered twice; the second answer is dropped", state_->cmd);
    return;
  }
  // If the application is already gone, the answer is dropped without a log line, though the call
  // still counts as answered.
  auto core = state_->core.lock();
  if (!core) return;
  // Answers share the events' queue, so a page sees an answer and the events around it in host order.
  (void)core->post([core, label = state_->label, id = state_->id, ok, payload] {
    detail::answer_now(*core, label, id, ok, payload);
  });  // after the loop there is no page left to answer
}

}  // namespace tessaly::shell
