/*
 * Runs an application window through the harness and evaluates script in its page to check the
 * bridge between page and host, up to link clicks and a killed web process. Script passed to
 * page.run sends commands with call(...), which either the host answers itself or the test's
 * router lambda resolves, rejects or drops; the result comes back as JSON for the assertions.
 * Routers and listeners capture locals by reference, so these are declared before run_app. What
 * they collect is compared once run_app has returned, or once the writing threads are joined.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "../support/read_file.hpp"
#include "core/log.hpp"
#include "core/log_file.hpp"
#include "platform/x11.hpp"
#include "shell_harness.hpp"
#include "temp_dir.hpp"

#include <xcb/xtest.h>

namespace tessaly::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessaly::testing::read_text;
using testing::Page;

// The level must be equal, not merely at least as severe, while the text may sit anywhere in the
// message. An empty list gives false.
bool contains_message(const std::vector<core::log::Event>& events, core::log::Level level, std::string_view text) {
  for (const auto& e : events) {
    if (e.level == level && e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// The rolling log file under its INFO limit, written synchronously so the test can read it back.
class FileLog final : public core::log::Sink {
 public:
  // The limit given to the base class is what keeps trace and debug records out of the file;
  // write() itself filters nothing.
  explicit FileLog(std::shared_ptr<core::log::RollingFileSink> file)
      : Sink(core::log::Level::Info), file_(std::move(file)) {}
  void write(const core::log::Event& event) override { file_->write_text(core::log::format_line(event)); }
  // Call this before reading the file back, so that lines still held by the file sink are on disk.
  void flush() { file_->flush(); }

 private:
  std::shared_ptr<core::log::RollingFileSink> file_;
};

// One window serves a whole sequence of calls, and the log they leave is checked after run_app has
// returned. Changing a call in the page part can therefore change the counts and texts expected at
// the end.
TEST(PageBridgeTest, CommandsAnswersLogAndFiles) {
  const tessaly::testing::TempDir dir("shell_page");
  const fs::path& root = dir.path();
  fs::create_directories(root / "data");
  // A sibling of the data folder, so that a path can begin inside `data` and still lead out of it
  // through `..`.
  fs::create_directories(root / "outside");
  std::ofstream(root / "data" / "f.bin") << "AB\n";
  std::ofstream(root / "outside" / "f.bin") << "no";

  auto file = core::log::build_log_roller({.folder = root / "logs"});
  ASSERT_TRUE(file.has_value());
  auto file_log = std::make_shared<FileLog>(*file);
  // Locals are destroyed in reverse order, so the capture and this registration end before the
  // sink and the temporary folder go away.
  core::log::ScopedSink file_registration(file_log);
  core::log::ScopedCapture capture;

  // 4 MiB of text that JSON and script literals treat specially, with invalid UTF-8 in it; a unit is 11
  // UTF-16 code units in the page.
  const std::string unit = "\"\\\xE2\x80\xA8\xFF<'`${x}";
  // The unit is 13 bytes, so the loop stops at 322639 units, or 4194307 bytes, the first whole
  // number of units that reaches 4194304.
  std::string big;
  while (big.size() < 4 * 1024 * 1024) big += unit;
  // The division is exact because only whole units were appended; every expected count below is
  // derived from it.
  const std::size_t units = big.size() / unit.size();

  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  options.config.version = "1.4.1";
  options.config.data_folder = root / "data";
  // The invocation is taken by value, so its resolver is released when this function returns
  // unless it was moved elsewhere first.
  options.router = [&](const AppHandle&, Invocation inv) {
    if (inv.cmd == "echo") return inv.resolver.resolve(json{{"args", inv.args}, {"window", inv.window_label}});
    if (inv.cmd == "fail") return inv.resolver.reject("It failed: `x`");
    // `big` is captured by reference and has to outlive run_app, which it does as a local of the
    // test.
    if (inv.cmd == "big") return inv.resolver.resolve(big);
    if (inv.cmd == "later") {
      // Answered from another thread.
      std::thread([r = std::move(inv.resolver)]() mutable { r.resolve(7); }).detach();
      return;
    }
    // Anything else is dropped unanswered.
  };
  testing::run_app(std::move(options), [&](const AppHandle&, Page& page) {
    auto echo = page.run("return await call('echo', {a: [1, 'é']})");
    ASSERT_TRUE(echo.has_value()) << error_chain_text(echo.error());
    // The braces become the object {"a": [1, "é"]}, because a list of pairs that start with a
    // string is read as an object. The outer parentheses keep the commas from splitting the
    // macro's arguments.
    EXPECT_EQ(*echo, (json{{"args", {{"a", {1, "é"}}}}, {"window", "main"}}));

    EXPECT_EQ(*page.run("try { await call('fail'); return 'resolved'; } catch (e) { return e.message; }"),
              "It failed: `x`");
    // The page's promise has to stay pending after the router returned, until the other thread
    // answers.
    EXPECT_EQ(*page.run("return await call('later')"), 7);
    // The router returns without using the resolver, and its release alone must reject the
    // promise; otherwise this call would stay pending. The same release is expected in the log
    // below.
    EXPECT_EQ(*page.run("try { await call('dropped'); return 'resolved'; } catch (e) { return e.message; }"),
              "The command `dropped` was not answered");

    // The page counts the special characters itself and returns only the totals, so a mismatch
    // names the character that was damaged instead of printing megabytes. Splitting at a character
    // gives one piece more than there are occurrences, hence the minus one.
    const auto summary = page.run(R"(
      const s = await call('big');
      const count = (c) => s.split(c).length - 1;
      return {length: s.length, quotes: count('"'), backslashes: count('\\'), separators: count('\u2028'),
              replaced: count('\uFFFD'), template: count('${x}')};)");
    ASSERT_TRUE(summary.has_value()) << error_chain_text(summary.error());
    // With 322639 units the length is 3549029. The invalid byte 0xFF counts as one U+FFFD in each
    // unit, and the three bytes of U+2028 as one code unit.
    EXPECT_EQ(*summary, (json{{"length", units * 11},
                              {"quotes", units},
                              {"backslashes", units},
                              {"separators", units},
                              {"replaced", units},
                              {"template", units}}));

    // The router knows neither this command nor the next and would drop them, so the answers show
    // that the host handles them before routing. The version is the one set in the options.
    EXPECT_EQ(*page.run("return await call('app_version')"), "1.4.1");
    EXPECT_EQ(*page.run("return await call('window_is_maximized')"), false);

    // The page's log records, levels 1 (trace) to 5 (error).
    const auto logged = page.run(R"(
      for (let level = 1; level <= 5; ++level) {
        await call('log', {level, message: 'page record ' + level,
                           location: {function: 'f', file: 'app.ts', line: 10 + level, column: 2}});
      }
      try { await call('log', {level: 9, message: 'x'}); return 'accepted'; } catch (e) { return e.message; })");
    // The five valid records were awaited before this one, so they are already accepted when level
    // 9 is refused.
    EXPECT_EQ(*logged, "The log record needs a level from 1 to 5");

    // Dumping the path as JSON yields a quoted and escaped string that is also a valid script
    // literal, whatever characters the temporary folder's name has.
    const auto read =
        page.run("return await call('read_file', {path: " + json((root / "data" / "f.bin").string()).dump() + "})");
    // The bytes arrive as an array of numbers: `A` is 65, `B` is 66 and the newline is 10.
    EXPECT_EQ(*read, json({65, 66, 10}));
    // Joining paths with `/` does not normalize them, so the `..` reaches the host as written. A
    // check that only compared the beginning with the data folder would let this file through.
    const auto outside = page.run(
        "try { await call('read_file', {path: " + json((root / "data" / ".." / "outside" / "f.bin").string()).dump() +
        "}); return 'read'; } catch (e) { return e.message; }");
    // Had the file been read, the script would have returned `read`, which fails this search too.
    EXPECT_NE(outside->get<std::string>().find("outside the folders"), std::string::npos) << *outside;
    const auto refused = page.run(
        "try { await call('open_url', {url: 'javascript:alert(1)'}); return 'opened'; } "
        "catch (e) { return e.message; }");
    // The refusal has to name the scheme in backticks; a page that got through would have returned
    // `opened`.
    EXPECT_NE(refused->get<std::string>().find("`javascript`"), std::string::npos) << *refused;

    // A message that is not the protocol's is logged, and the bridge goes on.
    ASSERT_TRUE(page.run("window.webkit.messageHandlers.tessaly.postMessage('{not json'); "
                         "window.webkit.messageHandlers.tessaly.postMessage(JSON.stringify({cmd: 'echo'}));")
                    .has_value());
    // Arguments need not be an object: a bare number comes back unchanged. Getting the answer also
    // shows that the two bad messages before it did not stop the bridge.
    EXPECT_EQ(*page.run("return (await call('echo', 1)).args"), 1);
  });

  const auto events = capture.events();
  EXPECT_TRUE(
      contains_message(events, core::log::Level::Error, "`dropped` of the window `main` was released unanswered"));
  // Two messages count here: the one that is not JSON, and the one that is valid JSON but carries
  // nothing except `cmd`.
  EXPECT_EQ(std::ranges::count_if(events,
                                  [](const core::log::Event& e) {
                                    return e.level == core::log::Level::Error &&
                                           e.message.starts_with("Unparsable page message");
                                  }),
            2);
  // The page counts levels from 1 and the enumeration from 0, so page level 3 must arrive as value
  // 2, which is Info.
  for (int level = 1; level <= 5; ++level) {
    SCOPED_TRACE(level);
    const auto it = std::ranges::find_if(events, [&](const core::log::Event& e) {
      return e.target == "webview" && e.message == fmt::format("page record {}", level);
    });
    // This stops the test before the iterator is dereferenced when a record is absent.
    ASSERT_NE(it, events.end());
    EXPECT_EQ(it->level, static_cast<core::log::Level>(level - 1));
    EXPECT_EQ(*it->field("file"), "app.ts");
    EXPECT_EQ(*it->field("line"), std::to_string(10 + level));
    // The script's `function` member arrives under the field name `location`.
    EXPECT_EQ(*it->field("location"), "f");
  }
  file_log->flush();
  const std::string text = read_text(root / "logs" / "tracing.log");
  // Trace and debug were captured in memory above but lie under the file sink's limit, so they
  // must be absent here.
  EXPECT_EQ(text.find("page record 1"), std::string::npos);
  EXPECT_EQ(text.find("page record 2"), std::string::npos);
  // The leading space belongs to the level column, where INFO is padded to the width of ERROR.
  EXPECT_NE(text.find(" INFO webview: page record 3 location=f file=app.ts line=13"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN webview: page record 4"), std::string::npos);
  EXPECT_NE(text.find("ERROR webview: page record 5"), std::string::npos);
}

// The web view answers the page's own clipboard reads with nothing; the host reads the system clipboard.
TEST(PageBridgeTest, ReadsTheClipboardTextForThePage) {
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  // Rejecting everything makes sure that the clipboard answer can come only from the host, not
  // from the router.
  options.router = [](const AppHandle&, Invocation inv) { inv.resolver.reject("no commands here"); };
  testing::run_app(std::move(options), [&](const AppHandle& app, Page& page) {
    // Sets the clipboard, or clears it when given nothing, and returns only once that has
    // happened. A failed assertion inside leaves this lambda alone, not the test.
    const auto put = [&](const std::optional<std::string>& text) {
      std::promise<void> done;
      // GTK may be used only from its own thread, and this body runs on another one. Capturing by
      // reference is sound because the caller waits below until the work is done.
      ASSERT_TRUE(app.run_on_main([&] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (text)
          gtk_clipboard_set_text(clipboard, text->c_str(), -1);
        else
          gtk_clipboard_clear(clipboard);
        done.set_value();
      }));
      // Without this wait the page could read the clipboard before it was changed, and `done`
      // could be destroyed while still in use.
      done.get_future().wait();
    };
    // Quotes, line breaks, U+2028 and template syntax would each break a carelessly built script
    // literal, so the text must survive unchanged.
    const std::string copied = "{\n  \"size\": 4,\n  \"name\": \"é \u2028 `${x}`\"\n}";
    put(copied);
    auto read = page.run("return await call('read_clipboard_text')");
    ASSERT_TRUE(read.has_value()) << error_chain_text(read.error());
    EXPECT_EQ(*read, copied);
    put(std::nullopt);
    read = page.run("return await call('read_clipboard_text')");
    ASSERT_TRUE(read.has_value()) << error_chain_text(read.error());
    // A cleared clipboard is reported as null, which the page can tell apart from an empty string.
    EXPECT_EQ(*read, nullptr);
  });
}

// Three threads emit under one lock; the order in which they took it is the order every receiver sees.
TEST(PageBridgeTest, EmitOrderAcrossThreads) {
  constexpr int kThreads = 3;
  constexpr int kEach = 200;
  // Written only under the lock and read only after the threads are joined.
  std::vector<json> lock_order;
  // Filled by the listener without a lock, and therefore read only after run_app has returned.
  std::vector<json> host_order;
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  testing::run_app(std::move(options), [&](const AppHandle& app, Page& page) {
    std::promise<void> listening;
    app.listen("numbered", [&](const json& payload, const std::optional<EventOrigin>& origin) {
      host_order.push_back(json{{"payload", payload}, {"origin", origin ? origin->window : ""}});
    });
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop variable changes while the thread runs; everything else is
      // shared.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The lock covers both the recording and the emit. If it were released in between,
          // another thread could emit first and `lock_order` would no longer be the order of the
          // emits.
          std::lock_guard guard(lock);
          const json payload{{"thread", t}, {"i", i}};
          lock_order.push_back(payload);
          std::optional<EventOrigin> origin;
          // Even numbers carry an origin and odd ones none, so both forms are interleaved: 4 goes
          // out with {"main", 4}, 5 without.
          if (i % 2 == 0) origin = EventOrigin{"main", i};
          app.emit("numbered", payload, origin);
        }
      });
    }
    // All 600 emits are issued once the threads have ended, and `lock_order` no longer changes
    // from here on.
    for (auto& t : threads) t.join();
    const auto seen = page.run(fmt::format("return await window.eventCount({})", kThreads * kEach));
    ASSERT_TRUE(seen.has_value()) << error_chain_text(seen.error());
    // Equal sizes are required first, since the loop indexes both lists with the same position.
    ASSERT_EQ(seen->size(), lock_order.size());
    for (std::size_t k = 0; k < lock_order.size(); ++k) {
      const json& e = (*seen)[k];
      ASSERT_EQ(e["name"], "numbered");
      ASSERT_EQ(e["payload"], lock_order[k]) << k;
      // The number is taken from the recorded payload, which tells whether the page must see an
      // origin: 4 expects the id 4, 5 expects null.
      const int i = lock_order[k]["i"];
      if (i % 2 == 0) {
        ASSERT_EQ(e["origin"], (json{{"window", "main"}, {"id", i}})) << k;
      } else {
        ASSERT_TRUE(e["origin"].is_null()) << k;
      }
    }
  });
  // The host's listener must have seen the same order as the page, with nothing lost or repeated.
  ASSERT_EQ(host_order.size(), lock_order.size());
  for (std::size_t k = 0; k < lock_order.size(); ++k) ASSERT_EQ(host_order[k]["payload"], lock_order[k]) << k;
}

// A page that is not the program's, in a program window: its messages are neither routed nor answered.
TEST(PageBridgeTest, ForeignPageIsNeitherRoutedNorAnswered) {
  core::log::ScopedCapture capture;
  std::vector<std::string> routed;
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  options.router = [&](const AppHandle&, Invocation inv) {
    // Recording before answering means that even one routed command shows up in the check after
    // the run.
    routed.push_back(inv.cmd);
    inv.resolver.resolve(nullptr);
  };
  testing::run_app(std::move(options), [&](const AppHandle& app, Page& page) {
    // The page installs its own collecting `resolve` and `emit`, so an answer or event that did
    // reach it would be counted instead of failing unnoticed. Each load starts with empty arrays.
    const std::string page_html = R"(<html><body><script>
      window.answers = [];
      window.events = [];
      window.__tessaly = {resolve: (...a) => window.answers.push(a), emit: (...a) => window.events.push(a)};
    </script></body></html>)";
    // The first address has the right host under the wrong scheme; the second has the right
    // scheme, but its host merely begins with `localhost`.
    for (const char* base : {"http://localhost/", "tessaly://localhost.evil.example/"}) {
      SCOPED_TRACE(base);
      ASSERT_TRUE(page.load_html(page_html, base).has_value());
      // One command would go to the router and the other is answered by the host itself, so both
      // ways are tried.
      ASSERT_TRUE(page.run(R"(
        const post = (m) => window.webkit.messageHandlers.tessaly.postMessage(JSON.stringify(m));
        post({id: 1, cmd: 'get_state', args: null});
        post({id: 2, cmd: 'app_version', args: null});)")
                      .has_value());
      app.emit("state_set", json{{"x", 1}});
      // FIFO: anything answered or emitted above would have reached the page before this runs.
      EXPECT_EQ(*page.run("return [window.answers.length, window.events.length]"), json({0, 0}));
    }
  });
  EXPECT_TRUE(routed.empty());
  // Two addresses with two messages each give four warnings.
  EXPECT_EQ(std::ranges::count_if(capture.events(),
                                  [](const core::log::Event& e) {
                                    return e.level == core::log::Level::Warn &&
                                           e.message.starts_with("Ignored a page message from `");
                                  }),
            4);
}

// The page application itself, served from the embedded table: its module scripts run and call the host.
TEST(PageBridgeTest, RealPageLoadsOverTheScheme) {
  std::promise<std::string> first_command;
  bool first = true;
  testing::HarnessOptions options;
  options.assets = web_assets::all_assets();
  options.config.icon = "app.png";
  options.router = [&](const AppHandle&, Invocation inv) {
    // Only the first command may set the promise, because setting it a second time would throw;
    // the exchange clears the flag in the same step.
    if (std::exchange(first, false)) first_command.set_value(inv.cmd);
    inv.resolver.reject("not in this test");
  };
  testing::run_app(std::move(options), [&](const AppHandle& app, Page& page) {
    // Blocks until the page sends a command, which shows that its scripts were served and have
    // run.
    const std::string cmd = first_command.get_future().get();
    EXPECT_FALSE(cmd.empty());
    const auto state = page.run(
        "return {bridge: typeof window.__tessaly, origin: location.origin, app: !!document.querySelector('#app')}");
    ASSERT_TRUE(state.has_value()) << error_chain_text(state.error());
    EXPECT_EQ(*state, (json{{"bridge", "object"}, {"origin", "tessaly://localhost"}, {"app", true}}));
    // The table's app.png is the default window icon.
    std::promise<bool> has_icon;
    // The icon list is read on the GTK thread, and the promise carries the result back.
    ASSERT_TRUE(app.run_on_main([&] {
      GList* icons = gtk_window_get_default_icon_list();
      has_icon.set_value(icons != nullptr);
      // Only the list itself belongs to the caller; the images in it stay GTK's.
      g_list_free(icons);
    }));
    EXPECT_TRUE(has_icon.get_future().get());
    EXPECT_TRUE(app.default_window_icon().has_value());
  });
}

// The web processes this test process started (directly or through a sandbox launcher).
std::vector<pid_t> own_web_processes() {
  // Reads the parent's id and the process name from a line such as `42 (a) b) S 7 ...`. The name
  // may itself contain parentheses, so it runs from the first opening one to the last closing one.
  // The parent's id starts four characters after that: bracket, space, state letter, space.
  auto parent_of = [](pid_t pid) -> std::pair<pid_t, std::string> {
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    // A process can end between the listing and this read. The 0 and the empty name then match
    // nothing and end the walk up the parents.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return {0, ""};
    return {static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), stat.substr(open + 1, close - open - 1)};
  };
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries that are not numbers, such as `self`, turn into 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    // Linux keeps only 15 characters of a process name, so the last `s` of WebKitWebProcess is cut
    // off.
    if (pid <= 0 || parent_of(pid).second != "WebKitWebProces") continue;
    // Climbs from parent to parent, since a launcher may stand in between, and stops at process 1
    // or at an unreadable entry.
    for (pid_t p = parent_of(pid).first; p > 1; p = parent_of(p).first) {
      if (p == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// A page whose web process is killed is loaded again, and again when it is killed a second time after
// that load finished.
TEST(PageBridgeTest, APageWhoseWebProcessDiesIsLoadedAgain) {
  core::log::ScopedCapture capture(core::log::Level::Warn);
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  options.router = [](const AppHandle&, Invocation inv) { inv.resolver.resolve(nullptr); };
  testing::run_app(std::move(options), [&](const AppHandle&, Page& page) {
    for (int death = 0; death < 2; ++death) {
      SCOPED_TRACE(death);
      // The mark lives in the document's global object, so its absence later proves that a new
      // document was loaded.
      ASSERT_TRUE(page.run("window.before = true").has_value());
      const std::vector<pid_t> processes = own_web_processes();
      // With no process found nothing would be killed, and the loop below would wait in vain.
      ASSERT_FALSE(processes.empty());
      for (const pid_t pid : processes) ::kill(pid, SIGKILL);
      // A bound against hangs only: the page answers again once it has been loaded anew.
      bool reloaded = false;
      // 1200 attempts with pauses of 50 ms make at least 60 seconds before giving up.
      for (int attempt = 0; attempt < 1200 && !reloaded; ++attempt) {
        // The missing mark alone could also come from a blank document; requiring `call` shows
        // that the test page's script has run.
        const auto fresh = page.run("return window.before === undefined && typeof window.call === 'function'");
        // While the page is down the run may yield an error, which counts as not yet loaded.
        reloaded = fresh && *fresh == json(true);
        if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(reloaded) << ::testing::PrintToString(capture.messages());
    }
  });
  // Exactly one warning for each of the two deaths.
  EXPECT_EQ(std::ranges::count_if(capture.messages(),
                                  [](const std::string& m) {
                                    return m.find("The page of the window `main` crashed; loading it again") !=
                                           std::string::npos;
                                  }),
            2);
}

// The keycode of a keysym in the server's keyboard map.
xcb_keycode_t keycode_of(platform::Connection& c, xcb_keysym_t keysym) {
  const auto& setup = *xcb_get_setup(c.get());
  // Both ends of the range are included: 8 to 255 gives 248, which still fits in eight bits.
  const auto count = static_cast<std::uint8_t>(setup.max_keycode - setup.min_keycode + 1);
  auto map = c.reply(xcb_get_keyboard_mapping_reply, xcb_get_keyboard_mapping(c.get(), setup.min_keycode, count),
                     "GetKeyboardMapping");
  // 0 stands for failure as well as for a key that is not mapped; it is never a real keycode, as
  // these start at 8.
  if (!map) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map->get());
  const int per = (*map)->keysyms_per_keycode;
  // The reply is one flat array with `per` entries for each key. With 7 entries and a lowest
  // keycode of 8, index 15 belongs to keycode 8 + 15 / 7 = 10.
  for (int k = 0; k < count * per; ++k) {
    if (syms[k] == keysym) return static_cast<xcb_keycode_t>(setup.min_keycode + k / per);
  }
  return 0;
}

// The opener's click rule, with real clicks (XTest) and a fake xdg-open on PATH that writes its argument
// into a FIFO.
TEST(PageBridgeTest, LinkClicksGoToTheOpener) {
  const tessaly::testing::TempDir dir("shell_links");
  const fs::path& root = dir.path();
  const fs::path fifo = root / "argv.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The inner block closes the file before it can be run, so the script is complete on disk.
    std::ofstream script(root / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << fifo.string() << "'\n";
  }
  // The execute permission is needed for the script to be found and started through PATH.
  fs::permissions(root / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (root.string() + ":" + std::getenv("PATH")).c_str(), 1);

  auto c = platform::Connection::open();
  ASSERT_TRUE(c.has_value());
  const xcb_keycode_t ctrl = keycode_of(*c, 0xffe3);  // Control_L
  const xcb_keycode_t alt = keycode_of(*c, 0xffe9);   // Alt_L
  // A modifier of 0 means a plain click in `click` below, so an unmapped key must stop the test
  // here.
  ASSERT_NE(ctrl, 0);
  ASSERT_NE(alt, 0);

  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  options.window.inner_size = LogicalSize{300, 200};
  testing::run_app(std::move(options), [&](const AppHandle&, Page& page) {
    // Read once, in screen coordinates; the window has to stay in place for all the clicks.
    const auto origin = *page.window().outer_position();
    // Replaces the page's content with a single link and clicks it through the X server. The
    // script waits for two animation frames, so the new link is laid out before the pointer
    // arrives.
    const auto click = [&](std::string_view href, std::string_view target, xcb_keycode_t modifier) {
      ASSERT_TRUE(page.run(fmt::format(R"(
          document.body.innerHTML = '';
          const a = document.createElement('a');
          a.href = '{}'; a.target = '{}'; a.textContent = 'link';
          a.style = 'position: fixed; left: 0; top: 0; width: 100px; height: 50px; display: block';
          document.body.appendChild(a);
          window.clicked = new Promise((r) => a.addEventListener('click', () => r(), {{once: true}}));
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));)",
                                       href, target))
                      .has_value());
      // Coordinates are absolute on the root window, and 20, 20 is well inside the link's 100 by
      // 50 pixels.
      xcb_test_fake_input(c->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c->root(),
                          static_cast<std::int16_t>(origin.x + 20), static_cast<std::int16_t>(origin.y + 20), 0);
      // The key goes down before the button and up after it, so that the click event carries the
      // modifier.
      if (modifier) xcb_test_fake_input(c->get(), XCB_KEY_PRESS, modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c->get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c->get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      if (modifier) xcb_test_fake_input(c->get(), XCB_KEY_RELEASE, modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      // xcb buffers requests; without the flush the input might not be sent and the wait below
      // would not end.
      c->flush();
      // The page has seen this click before the next link replaces its link.
      ASSERT_TRUE(page.run("await window.clicked").has_value());
    };
    // Opening the FIFO for reading blocks until the script opens it for writing, so no polling is
    // needed.
    const auto opened = [&] {
      std::ifstream in(fifo);
      std::string line;
      std::getline(in, line);
      return line;
    };
    // Each opened URL is read from the FIFO, which waits for the opener's run; the clicks that must not
    // open come first, so a wrong opening would be read in place of the expected one.
    click("https://example.com/alt", "_blank", alt);
    click("ftp://example.com/x", "_blank", 0);
    click("https://example.com/new?a=1;b", "_blank", 0);
    // The whole address must arrive as one argument, with `;` and `?` untouched by a shell.
    EXPECT_EQ(opened(), "https://example.com/new?a=1;b");
    // This link has no target, so it is Ctrl that sends it to the opener.
    click("mailto:someone@example.com", "", ctrl);
    EXPECT_EQ(opened(), "mailto:someone@example.com");
    // The page stayed where it was.
    EXPECT_EQ(*page.run("return location.href"), "tessaly://localhost/");
  });
}

}  // namespace
}  // namespace tessaly::shell
