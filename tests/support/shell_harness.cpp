/*
 * Runs a shell application on the calling thread and a test body on a worker thread, which drives
 * web views through blocking calls. Each call hands its work to the main thread with
 * `run_on_main`, and a heap-allocated wait object carries the outcome back through a promise that
 * a WebKit callback fulfils. Page's methods and `open_window` therefore have to be called off the
 * main thread: waiting there would block the loop that delivers the callback. The embedded page
 * records the answers and events it receives, so that scripts can inspect them.
 */
#include "shell_harness.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "shell/detail/app_core.hpp"

namespace tessaly::shell::testing {
namespace {

Error harness_error(std::string message) { return Error::framework(GeneralError(std::move(message))); }

// Connects once to the view's load signals and fulfils the promise at the end of the next load.
struct LoadWait {
  std::promise<Result<void>> done;
  // Handler ids, kept so that `finish` can disconnect both signals whichever one fired.
  gulong changed = 0, failed = 0;
  WebKitWebView* view = nullptr;

  // Disconnecting comes first because WebKit follows a failed load with a finished event, which
  // would otherwise reach the deleted object and set the promise twice. Nothing may use the object
  // after this call.
  void finish(Result<void> result) {
    g_signal_handler_disconnect(view, changed);
    g_signal_handler_disconnect(view, failed);
    done.set_value(std::move(result));
    delete this;
  }
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadWait*>(data)->finish({});
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  static_cast<LoadWait*>(data)->finish(
      std::unexpected(harness_error(fmt::format("Loading `{}` failed: {}", uri, error->message))));
  // FALSE lets WebKit's own failure handling go on.
  return FALSE;
}

// Main thread: watches the next load of the window's view; `start` begins it (or it has begun).
std::future<Result<void>> watch_load(detail::AppCore& core, const std::string& label,
                                     const std::function<void(WebKitWebView*)>& start) {
  // On the heap because it outlives this call: `finish` deletes it, or the branch below when there
  // is no view to watch.
  auto* wait = new LoadWait;
  // Taken before the signals are connected, since `wait` may be gone once a load has ended.
  auto future = wait->done.get_future();
  wait->view = detail::web_view_of(core, label);
  if (wait->view == nullptr) {
    wait->done.set_value(std::unexpected(harness_error("The harness window has no web view")));
    delete wait;
    return future;
  }
  // Both signals are connected before `start`, so that even a load that ends at once is seen.
  wait->changed = g_signal_connect(wait->view, "load-changed", G_CALLBACK(on_load_changed), wait);
  wait->failed = g_signal_connect(wait->view, "load-failed", G_CALLBACK(on_load_failed), wait);
  if (start) start(wait->view);
  return future;
}

// Two waits in a row: the outer future delivers the inner one once the main thread has begun the
// load, and the inner one is ready when that load ends. The lambda can borrow `label` and `start`
// because this function stays until they have been used.
Result<void> load_and_wait(const AppHandle& app, const std::string& label, std::function<void(WebKitWebView*)> start) {
  std::promise<std::future<Result<void>>> watching;
  auto watching_future = watching.get_future();
  TESSALY_TRY(app.run_on_main([&, core = app.core()] { watching.set_value(watch_load(*core, label, start)); }));
  return watching_future.get().get();
}

struct ScriptWait {
  std::promise<Result<nlohmann::json>> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<ScriptWait*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    wait->done.set_value(std::unexpected(harness_error(error->message)));
    g_error_free(error);
  } else if (jsc_value_is_undefined(value)) {
    // undefined, as from a script without a return, has no JSON form and is reported as null.
    wait->done.set_value(nlohmann::json(nullptr));
  } else {
    gchar* text = jsc_value_to_json(value, 0);
    wait->done.set_value(nlohmann::json::parse(text ? text : "null"));
    g_free(text);
  }
  if (value) g_object_unref(value);
  delete wait;
}

}  // namespace

// `body` is the body of an async function, so it needs a `return` to give a result, and a returned
// promise is awaited: `return 1 + 1` gives the JSON number 2.
Result<nlohmann::json> Page::run(std::string_view body) const {
  auto* wait = new ScriptWait;
  auto future = wait->done.get_future();
  // Everything is captured by value, as `run` may return as soon as the promise is set, while the
  // lambda still has `wait` to delete.
  auto queued = app_.run_on_main([wait, core = app_.core(), label = label_, body = std::string(body)] {
    WebKitWebView* view = detail::web_view_of(*core, label);
    if (view == nullptr) {
      wait->done.set_value(std::unexpected(harness_error("The harness window is gone")));
      delete wait;
      return;
    }
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_script_done, wait);
  });
  // The lambda will not run, so `wait` is freed here.
  if (!queued) {
    delete wait;
    return std::unexpected(std::move(queued).error());
  }
  return future.get();
}

Result<void> Page::load_html(std::string_view html, std::string_view base_uri) const {
  // The views are copied into strings because WebKit's call needs terminated text.
  return load_and_wait(app_, label_, [html = std::string(html), base = std::string(base_uri)](WebKitWebView* view) {
    webkit_web_view_load_html(view, html.c_str(), base.c_str());
  });
}

Result<void> Page::load_uri(std::string_view uri) const {
  return load_and_wait(app_, label_,
                       [uri = std::string(uri)](WebKitWebView* view) { webkit_web_view_load_uri(view, uri.c_str()); });
}

Result<Page> open_window(const AppHandle& app, WindowBuilder builder) {
  // Copied before `builder` is moved from.
  const std::string label = builder.label;
  // The outer result carries a failure to build the window, the inner one a failure of its first
  // load.
  std::promise<Result<std::future<Result<void>>>> watching;
  auto watching_future = watching.get_future();
  TESSALY_TRY(app.run_on_main([&, core = app.core()] {
    if (auto built = app.build_window(std::move(builder)); !built) {
      watching.set_value(std::unexpected(std::move(built).error()));
      return;
    }
    watching.set_value(watch_load(*core, label, nullptr));
  }));
  auto loaded = TESSALY_TRY(watching_future.get());
  TESSALY_TRY(loaded.get());
  return Page(app, label);
}

// Blocks until the application ends. Returns its exit code, or -1 when it could not be built; test
// failures are reported through GoogleTest, not through this code.
int run_app(HarnessOptions options, const std::function<void(const AppHandle&, Page&)>& body) {
  AppConfig config = std::move(options.config);
  if (!config.runtime) config.runtime = &core::Runtime::global();
  config.assets = options.assets;
  // `run` has to return here, so that the worker can be joined.
  config.end_process = false;
  WindowBuilder window = std::move(options.window);
  if (window.label.empty()) window.label = "main";
  const std::string label = window.label;
  std::thread worker;
  auto app = AppBuilder()
                 .router(std::move(options.router))
                 .on_run_event(std::move(options.on_run_event))
                 .setup([&](const AppHandle& handle) {
                   // The first load is watched from before it starts: build and watch in one main-loop turn.
                   auto built = handle.build_window(window);
                   if (!built) {
                     ADD_FAILURE() << "The harness window: " << error_chain_text(built.error());
                     handle.exit(1);
                     return;
                   }
                   // Held by pointer because `get` is not const and the worker's lambda is not
                   // mutable.
                   auto loaded =
                       std::make_shared<std::future<Result<void>>>(watch_load(*handle.core(), label, nullptr));
                   // `body` is borrowed, which holds because `run_app` joins the worker before it
                   // returns.
                   worker = std::thread([handle, loaded, label, &body] {
                     Page page(handle, label);
                     if (auto r = loaded->get(); !r) {
                       ADD_FAILURE() << error_chain_text(r.error());
                     } else {
                       body(handle, page);
                     }
                     // Reached after a failed load too, since this is what ends the main loop.
                     handle.exit(0);
                   });
                 })
                 .build(std::move(config));
  if (!app) {
    ADD_FAILURE() << error_chain_text(app.error());
    return -1;
  }
  const int code = app->run();
  // There is no worker to join when the window could not be built.
  if (worker.joinable()) worker.join();
  return code;
}

namespace {

// The bridge is a classic script, so it has run when WebKit reports the load finished (a module script
// may run later); the module only shows that module scripts load over the scheme.
constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/bridge.js"></script>
<script type="module">window.moduleRan = true;</script></head>
<body>test page</body></html>
)";

// `call` files its promise under a new id and `resolve` settles it by that id: after the first
// call, `resolve(1, true, 5)` fulfils it with 5. An answer with an unknown id is still recorded.
// `eventCount` checks before it listens, so events that came earlier count.
constexpr std::string_view kBridgeJs = R"(
window.answers = [];
window.events = [];
const pending = new Map();
let nextId = 1;
Object.defineProperty(window, '__tessaly', { value: {
  resolve(id, ok, payload) {
    window.answers.push({ id, ok, payload });
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(payload); else p.reject(new Error(payload));
  },
  emit(name, payload, origin) {
    window.events.push({ name, payload, origin });
    window.dispatchEvent(new Event('tessaly-event'));
  },
}});
window.call = (cmd, args) => new Promise((resolve, reject) => {
  const id = nextId++;
  pending.set(id, { resolve, reject });
  window.webkit.messageHandlers.tessaly.postMessage(JSON.stringify({ id, cmd, args: args ?? null }));
});
// Resolves once the page holds at least `count` events.
window.eventCount = (count) => new Promise((resolve) => {
  const check = () => window.events.length >= count && (resolve(window.events), true);
  if (!check()) window.addEventListener('tessaly-event', check);
});
)";

// A view without a copy, so the text must outlive it; the page's texts are literals.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::span<const web_assets::Asset> test_page_assets() {
  // Static, since the returned span points into it.
  static const web_assets::Asset assets[] = {
      {"bridge.js", bytes_of(kBridgeJs), "text/javascript"},
      {"index.html", bytes_of(kIndexHtml), "text/html"},
  };
  return assets;
}

}  // namespace tessaly::shell::testing
