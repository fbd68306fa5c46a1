#pragma once

// An in-process application with one real web-view window, for tests of the shell and of the commands.
// The application's loop runs on the test's main thread; the test body runs on a worker thread and
// drives the page through `Page`, waiting for named events (load finished, a script's result), never
// for time to pass.
//
//   shell::testing::run_app({.assets = kTestAssets, .router = router}, [&](const AppHandle& app, Page& page) {
//     auto value = page.run("return await call('echo', {a: 1})");
//     EXPECT_EQ(*value, (nlohmann::json{{"a", 1}}));
//   });

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace tessaly::shell::testing {

struct HarnessOptions {
  std::span<const web_assets::Asset> assets;
  Router router;
  // Copied into the application's configuration; `assets` and `end_process` are set by the harness.
  AppConfig config;
  // The window: label "main" at the root route unless the test says otherwise.
  WindowBuilder window;
  RunEventHandler on_run_event;
};

// The page of the harness's window. Calls block the calling (worker) thread, never the main thread.
class Page {
 public:
  Page(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

  // Runs `body` as the body of an async function in the page and gives its result as JSON
  // (undefined as null), or the script's error.
  Result<nlohmann::json> run(std::string_view body) const;
  // Replaces the page with `html` whose base URI is `base_uri`, and waits until it has loaded.
  Result<void> load_html(std::string_view html, std::string_view base_uri) const;
  // Loads `uri` and waits until it has loaded.
  Result<void> load_uri(std::string_view uri) const;
  Window window() const { return Window(app_.core(), label_); }

 private:
  AppHandle app_;
  std::string label_;
};

// Builds a further window on the main thread and waits for its first load, watched from the same
// main-loop turn so that it cannot finish unseen; its page then holds the test page's bridge.
Result<Page> open_window(const AppHandle& app, WindowBuilder builder);

// Builds the application and its window, waits for the first load, runs `body` on a worker thread and
// ends the loop when it returns; returns the exit code. GoogleTest failures inside `body` are reported
// as usual.
int run_app(HarnessOptions options, const std::function<void(const AppHandle&, Page&)>& body);

// A small page for tests: index.html runs the classic script "bridge.js", which defines
// `window.__tessaly` (answers and events are recorded in `window.answers` and `window.events`),
// `window.call(cmd, args)` (a promise of the command's answer that rejects with the host's error text)
// and `window.eventCount(n)` (a promise of the events once there are at least n).
// A script given to `Page::run` must wait for something still to come: awaiting an event the page has
// had already (DOMContentLoaded once the load has finished) never resolves, and `run` never returns.
std::span<const web_assets::Asset> test_page_assets();

}  // namespace tessaly::shell::testing
