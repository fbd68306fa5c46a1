// Windows by label: builder fields as the X server sees them, the mirror and its events, queued
// operations, the main-thread queue, managed state, the file chooser and the tray icon: one test each.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/log.hpp"
#include "platform/screen_picture.hpp"
#include "platform/x11.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/detail/app_indicator.hpp"
#include "shell/dialogs.hpp"
#include "shell/tray.hpp"
#include "shell_harness.hpp"
#include "temp_dir.hpp"

namespace tessaly::shell {
namespace {

using testing::Page;

// Blocks the calling worker until the main thread has run `f`.
void on_main_and_wait(const AppHandle& app, std::function<void()> f) {
  std::promise<void> done;
  ASSERT_TRUE(app.run_on_main([&] {
    f();
    done.set_value();
  }));
  done.get_future().wait();
}

// The X server has processed every request GTK made so far.
void sync_display(const AppHandle& app) {
  on_main_and_wait(app, [] { gdk_display_sync(gdk_display_get_default()); });
}

std::vector<std::uint32_t> cardinals(platform::Connection& c, std::uint32_t window, std::string_view name) {
  auto p = platform::get_property(c, window, c.atom(name));
  if (!p || !*p) return {};
  return (*p)->cardinals();
}

testing::HarnessOptions page_options() {
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  return options;
}

TEST(WindowTest, BuilderFieldsOverXcb) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    WindowBuilder b;
    b.label = "prompt";
    b.title = "Tessaly - Elevation Prompt";
    b.owner = "main";
    b.inner_size = LogicalSize{450, 250};
    b.min_inner_size = LogicalSize{300, 200};
    b.max_inner_size = LogicalSize{800, 600};
    b.always_on_top = true;
    b.skip_taskbar = true;
    b.decorations = false;
    b.background = {0, 0, 0, 255};
    // Built from a worker: the label is reserved at once, the window made on the main thread.
    auto prompt = app.build_window(b);
    ASSERT_TRUE(prompt.has_value()) << error_chain_text(prompt.error());
    const auto again = app.build_window(b);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(error_chain_text(again.error()).find("`prompt` already exists"), std::string::npos);
    sync_display(app);

    const auto main_xid = app.get_window("main")->xid();
    const auto prompt_xid = prompt->xid();
    ASSERT_TRUE(main_xid && prompt_xid);
    auto c = platform::Connection::open();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(cardinals(*c, *prompt_xid, "WM_TRANSIENT_FOR"), std::vector<std::uint32_t>{*main_xid});
    const auto hints = cardinals(*c, *prompt_xid, "WM_NORMAL_HINTS");
    ASSERT_GE(hints.size(), 9u);
    constexpr std::uint32_t kMinSize = 1 << 4, kMaxSize = 1 << 5;
    EXPECT_EQ(hints[0] & (kMinSize | kMaxSize), kMinSize | kMaxSize);
    EXPECT_EQ((std::vector<std::uint32_t>{hints[5], hints[6], hints[7], hints[8]}),
              (std::vector<std::uint32_t>{300, 200, 800, 600}));
    const auto state = cardinals(*c, *prompt_xid, "_NET_WM_STATE");
    EXPECT_NE(std::ranges::find(state, c->atom("_NET_WM_STATE_ABOVE")), state.end());
    EXPECT_NE(std::ranges::find(state, c->atom("_NET_WM_STATE_SKIP_TASKBAR")), state.end());
    const auto motif = cardinals(*c, *prompt_xid, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_EQ(motif[2], 0u) << "no decorations";
    auto name = platform::get_property(*c, *prompt_xid, c->atom("_NET_WM_NAME"));
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((*name)->text(), "Tessaly - Elevation Prompt");
    // The main window has none of these.
    EXPECT_TRUE(cardinals(*c, *main_xid, "WM_TRANSIENT_FOR").empty());
    const auto main_state = cardinals(*c, *main_xid, "_NET_WM_STATE");
    EXPECT_EQ(std::ranges::find(main_state, c->atom("_NET_WM_STATE_ABOVE")), main_state.end());
  });
}

// A queued construction that fails logs, frees its label and reports Destroyed.
TEST(WindowTest, AFailedQueuedConstructionFreesItsLabel) {
  core::log::ScopedCapture capture;
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    std::promise<void> destroyed;
    WindowBuilder bad;
    bad.label = "orphan";
    bad.owner = "no_such_window";
    bad.on_event = [&](const Window&, const WindowEvent& e) {
      if (std::holds_alternative<window_event::Destroyed>(e)) destroyed.set_value();
    };
    ASSERT_TRUE(app.build_window(bad).has_value());
    destroyed.get_future().wait();
    EXPECT_FALSE(app.get_window("orphan").has_value());
    WindowBuilder reuse;
    reuse.label = "orphan";
    reuse.visible = false;
    EXPECT_TRUE(app.build_window(reuse).has_value()) << "the label is free again";
  });
  EXPECT_TRUE(std::ranges::any_of(capture.events(), [](const core::log::Event& e) {
    return e.level == core::log::Level::Error && e.message.starts_with("Failed to build the window `orphan`");
  }));
}

// Transparent: an RGBA visual (depth 32). Maximized with no window manager: sized to its monitor, even
// when the user may not resize it, from its construction on (no resize follows).
TEST(WindowTest, TransparentMaximizedWindowFillsItsMonitor) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    WindowBuilder clear;
    clear.label = "selector";
    clear.transparent = true;
    clear.maximized = true;
    clear.resizable = false;
    clear.decorations = false;
    ASSERT_TRUE(app.build_window(clear).has_value());
    // Queued after the construction, so it runs once the window exists.
    sync_display(app);
    EXPECT_EQ(app.get_window("selector")->inner_size(), (PhysicalSize{1920, 1080}));
    auto c = platform::Connection::open();
    ASSERT_TRUE(c.has_value());
    const auto clear_xid = app.get_window("selector")->xid();
    ASSERT_TRUE(clear_xid.has_value());
    auto geometry = c->reply(xcb_get_geometry_reply, xcb_get_geometry(c->get(), *clear_xid), "GetGeometry");
    ASSERT_TRUE(geometry.has_value());
    EXPECT_EQ((*geometry)->depth, 32);
    EXPECT_EQ((std::pair<int, int>((*geometry)->width, (*geometry)->height)), (std::pair<int, int>(1920, 1080)));
  });
}

// The real file chooser, transient for its owner, answered here; the result arrives off the main thread.
TEST(WindowTest, FileChooserIsTransientAndAnswersOffTheMainThread) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    const auto file = std::filesystem::temp_directory_path() / fmt::format("shell_pick_{}.onnx", ::getpid());
    std::ofstream(file) << "model";
    std::promise<std::pair<std::optional<std::filesystem::path>, std::thread::id>> picked;
    OpenFileDialog dialog{"Pick a model", {{"ONNX Model", {"onnx"}}}, "main"};
    ASSERT_TRUE(pick_file(app, dialog, [&](std::optional<std::filesystem::path> p) {
      picked.set_value({std::move(p), std::this_thread::get_id()});
    }));
    std::thread::id main_thread;
    on_main_and_wait(app, [&] {
      main_thread = std::this_thread::get_id();
      GtkWidget* chooser = nullptr;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* l = toplevels; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) chooser = GTK_WIDGET(l->data);
      }
      g_list_free(toplevels);
      ASSERT_NE(chooser, nullptr);
      EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), app.core()->find_window("main")->window);
      GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
      ASSERT_NE(filter, nullptr);
      EXPECT_STREQ(gtk_file_filter_get_name(filter), "ONNX Model");
      // The chooser selects asynchronously, once it has read the folder: answer when it has.
      static std::string wanted;
      wanted = file.string();
      const auto answer_when_selected = +[](GtkFileChooser* c, gpointer) {
        gchar* name = gtk_file_chooser_get_filename(c);
        const bool selected = name && wanted == name;
        g_free(name);
        // Answered from the loop, not inside the chooser's own signal.
        static bool answered = false;
        if (selected && !std::exchange(answered, true)) {
          g_idle_add(
              +[](gpointer d) {
                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                return G_SOURCE_REMOVE;
              },
              c);
        }
      };
      g_signal_connect(chooser, "selection-changed", G_CALLBACK(answer_when_selected), nullptr);
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
    });
    auto [path, thread] = picked.get_future().get();
    EXPECT_EQ(path, file);
    EXPECT_NE(thread, main_thread);
    std::filesystem::remove(file);
  });
}

// The AppIndicator icon with no StatusNotifier host: created, hidden as PASSIVE, its items and the
// host's secondary activation reported.
TEST(WindowTest, AppIndicatorTrayWithoutAHost) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    std::vector<TrayEvent> tray_events;
    const tessaly::testing::TempDir runtime("shell_runtime");
    const auto& runtime_dir = runtime.path();
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    on_main_and_wait(app, [&] {
      const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
      TrayOptions tray_options{"tessaly-test",
                               png,
                               {TrayMenuItem{"toggle_show", "Hide"}, TraySeparator{}, TrayMenuItem{"exit", "Exit"}},
                               [&](const TrayEvent& e) { tray_events.push_back(e); }};
      auto tray = create_app_indicator(app, std::move(tray_options), "/nonexistent");
      ASSERT_TRUE(tray.has_value()) << error_chain_text(tray.error());
      auto& indicator = static_cast<detail::AppIndicatorTray&>(**tray);
      EXPECT_EQ(indicator.icon_file().parent_path(), runtime_dir);
      EXPECT_TRUE(std::filesystem::exists(indicator.icon_file()));
      EXPECT_EQ(app_indicator_get_status(indicator.indicator()), APP_INDICATOR_STATUS_ACTIVE);
      ASSERT_TRUE((*tray)->set_visible(false));
      EXPECT_EQ(app_indicator_get_status(indicator.indicator()), APP_INDICATOR_STATUS_PASSIVE);
      ASSERT_TRUE((*tray)->set_menu_item_text("toggle_show", "Show"));
      EXPECT_STREQ(gtk_menu_item_get_label(indicator.item("toggle_show")), "Show");
      EXPECT_FALSE((*tray)->set_menu_item_text("nope", "x"));
      gtk_menu_item_activate(indicator.item("exit"));
      gtk_menu_item_activate(indicator.secondary_item());
      const auto icon = indicator.icon_file();
      tray->reset();
      EXPECT_FALSE(std::filesystem::exists(icon));
    });
    ASSERT_EQ(tray_events.size(), 2u);
    EXPECT_EQ(std::get<tray_event::MenuItemClicked>(tray_events[0]).id, "exit");
    EXPECT_EQ(std::get<tray_event::Click>(tray_events[1]).button, MouseButton::Left);
  });
}

// What the main window's handler received, for the worker to wait on.
struct EventLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<WindowEvent> events;

  void push(const WindowEvent& e) {
    std::lock_guard guard(lock);
    events.push_back(e);
    changed.notify_all();
  }
  template <class Pred>
  void wait_for(Pred pred) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return std::ranges::any_of(events, pred); });
  }
  // False when no such event came within a bound only a fault reaches.
  template <class Pred>
  bool wait_within(Pred pred) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return std::ranges::any_of(events, pred); });
  }
  template <class Pred>
  std::size_t count(Pred pred) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::ranges::count_if(events, pred));
  }
  std::vector<std::size_t> kinds() {
    std::lock_guard guard(lock);
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.index());
    return out;
  }
};

TEST(WindowTest, EventsAndTheMirror) {
  EventLog log;
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  options.window.on_event = [&](const Window&, const WindowEvent& e) { log.push(e); };
  testing::run_app(std::move(options), [&](const AppHandle& app, Page&) {
    const Window window = *app.get_window("main");

    ASSERT_TRUE(window.set_position({100, 120}));
    log.wait_for([](const WindowEvent& e) {
      const auto* m = std::get_if<window_event::Moved>(&e);
      return m && m->position == PhysicalPosition{100, 120};
    });
    EXPECT_EQ(*window.outer_position(), (PhysicalPosition{100, 120}));
    ASSERT_TRUE(window.set_size({400, 300}));
    log.wait_for([](const WindowEvent& e) {
      const auto* r = std::get_if<window_event::Resized>(&e);
      return r && r->size == PhysicalSize{400, 300};
    });
    EXPECT_EQ(*window.inner_size(), (PhysicalSize{400, 300}));
    EXPECT_EQ(*window.is_minimized(), false);

    // With no window manager, minimizing is emulated: the toplevel unmapped from another connection,
    // which GDK reports as iconified.
    std::promise<void> iconified;
    on_main_and_wait(app, [&] {
      g_signal_connect(app.core()->find_window("main")->window, "window-state-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) {
                         if (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
                           static_cast<std::promise<void>*>(p)->set_value();
                         }
                         return FALSE;
                       }),
                       &iconified);
    });
    auto c = platform::Connection::open();
    ASSERT_TRUE(c.has_value());
    xcb_unmap_window(c->get(), *window.xid());
    c->flush();
    iconified.get_future().wait();
    EXPECT_EQ(*window.is_minimized(), true);
    EXPECT_EQ(*window.is_visible(), true) << "a minimized window counts as visible";

    // Queries read the mirror: they answer while the main thread is blocked.
    std::promise<void> entered, release;
    ASSERT_TRUE(app.run_on_main([&] {
      entered.set_value();
      release.get_future().wait();
    }));
    entered.get_future().wait();
    EXPECT_EQ(*window.is_visible(), true);
    EXPECT_EQ(*window.inner_size(), (PhysicalSize{400, 300}));
    EXPECT_NE(*window.xid(), 0u);
    EXPECT_EQ(*window.scale_factor(), 1.0);
    EXPECT_TRUE(window.unminimize()) << "queued, not waited for";
    release.set_value();

    // Close destroys: CloseRequested, then Destroyed, and the label is gone.
    ASSERT_TRUE(window.close());
    log.wait_for([](const WindowEvent& e) { return std::holds_alternative<window_event::Destroyed>(e); });
    const auto kinds = log.kinds();
    const auto close_at = std::ranges::find(kinds, WindowEvent(window_event::CloseRequested{}).index());
    ASSERT_NE(close_at, kinds.end());
    EXPECT_EQ(*(close_at + 1), WindowEvent(window_event::Destroyed{}).index());
    EXPECT_FALSE(app.get_window("main").has_value());
    EXPECT_FALSE(window.is_visible().has_value());
  });
}

// A window shown where it was built (here no window manager moves it, as xfwm4 leaves a new window where it
// is) tells its handler the geometry it appears with, once: shown again in the same place, nothing new.
TEST(WindowTest, AWindowShownWhereItWasBuiltTellsItsGeometryOnce) {
  EventLog log;
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  testing::run_app(std::move(options), [&](const AppHandle& app, Page&) {
    WindowBuilder b;
    b.label = "other";
    b.visible = false;
    b.position = LogicalPosition{300, 200};
    b.inner_size = LogicalSize{400, 300};
    b.on_event = [&](const Window&, const WindowEvent& e) { log.push(e); };
    auto other = testing::open_window(app, b);
    ASSERT_TRUE(other.has_value()) << error_chain_text(other.error());
    const Window window = other->window();
    const auto moved_to = [](PhysicalPosition at) {
      return [at](const WindowEvent& e) {
        const auto* m = std::get_if<window_event::Moved>(&e);
        return m && m->position == at;
      };
    };
    const auto resized = [](const WindowEvent& e) {
      const auto* r = std::get_if<window_event::Resized>(&e);
      return r && r->size == PhysicalSize{400, 300};
    };
    ASSERT_TRUE(window.show());
    EXPECT_TRUE(log.wait_within(moved_to({300, 200}))) << "its place was never told";
    EXPECT_TRUE(log.wait_within(resized)) << "its size was never told";
    ASSERT_TRUE(window.hide());
    ASSERT_TRUE(window.show());
    // Told in order: once this move is, whatever the second showing told is too.
    ASSERT_TRUE(window.set_position({310, 200}));
    ASSERT_TRUE(log.wait_within(moved_to({310, 200})));
    EXPECT_EQ(log.count(moved_to({300, 200})), 1u);
    EXPECT_EQ(log.count(resized), 1u);
  });
}

// One FIFO from every thread; inline on the main thread.
TEST(WindowTest, MainThreadQueueIsOneFifo) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(app.run_on_main([&order, i] { order.push_back(i); }));
    bool inner_ran_inline = false;
    on_main_and_wait(app, [&] {
      (void)app.run_on_main([&] { inner_ran_inline = true; });
      EXPECT_TRUE(inner_ran_inline);
    });
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
  });
}

// GTK's, WebKit's and GLib's records join the log under their domain.
TEST(WindowTest, GlibRecordsJoinTheLog) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    core::log::ScopedCapture glib_capture;
    on_main_and_wait(app, [] { g_log("Gtk", G_LOG_LEVEL_WARNING, "forwarded %d", 42); });
    const auto events = glib_capture.events();
    EXPECT_TRUE(std::ranges::any_of(events, [](const core::log::Event& e) {
      return e.target == "Gtk" && e.level == core::log::Level::Warn && e.message == "forwarded 42";
    }));
  });
}

// The program's state: set once, found from any handle, taken out once.
TEST(WindowTest, TheProgramStateIsSetOnceAndTakenOnce) {
  struct Counted final : ProgramState {
    explicit Counted(int v) : value(v) {}
    int value;
  };
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    EXPECT_EQ(app.program_state(), nullptr);
    EXPECT_TRUE(app.set_program_state(std::make_shared<Counted>(1)));
    EXPECT_FALSE(app.set_program_state(std::make_shared<Counted>(2)));
    EXPECT_EQ(std::static_pointer_cast<Counted>(app.program_state())->value, 1);
    EXPECT_EQ(std::static_pointer_cast<Counted>(app.take_program_state())->value, 1);
    EXPECT_EQ(app.program_state(), nullptr);
    EXPECT_EQ(app.take_program_state(), nullptr);
  });
}

// The tray: the first one offered is kept until taken.
TEST(WindowTest, TheFirstTrayIsKeptUntilTaken) {
  const auto tray = [](std::string id) {
    TrayOptions options;
    options.id = std::move(id);
    return std::make_unique<FakeTray>(std::move(options));
  };
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    auto first = tray("first");
    const TrayBackend* kept = first.get();
    app.keep_tray(std::move(first));
    app.keep_tray(tray("second"));
    EXPECT_EQ(app.take_tray().get(), kept);
    EXPECT_EQ(app.take_tray(), nullptr);
  });
}

TEST(WindowTest, AvailableMonitorsListTheScreen) {
  testing::run_app(page_options(), [&](const AppHandle& app, Page&) {
    const auto monitors = app.available_monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].rect.width, 1920);
  });
}

// Moved and Resized reach the page of the window they happened to, and no other. Each page waits for
// its own event by name; a page's scripts run in the order the host sends them, so once the main page
// has its own event, any event wrongly sent to it earlier is there as well.
TEST(WindowTest, MovedAndResizedReachOnlyTheirOwnPage) {
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  testing::run_app(std::move(options), [&](const AppHandle& app, Page& main_page) {
    WindowBuilder b;
    b.label = "other";
    auto other = testing::open_window(app, b);
    ASSERT_TRUE(other.has_value()) << error_chain_text(other.error());

    // The page's events of one kind, as {name, payload} without the origin (null for these events).
    const auto events_of = [](const Page& page, std::string_view name) {
      auto events = page.run(fmt::format("return window.events.filter((e) => e.name === '{}')", name));
      EXPECT_TRUE(events.has_value()) << error_chain_text(events.error());
      return events ? *events : nlohmann::json();
    };
    // Waits until the page has the event with this payload (the events of mapping may come before).
    const auto wait_for = [](const Page& page, std::string_view name, const nlohmann::json& payload) {
      auto event = page.run(fmt::format(R"(
        for (let n = 1; ; ++n) {{
          const found = (await eventCount(n)).find((e) => e.name === {} && JSON.stringify(e.payload) === {});
          if (found) return found;
        }})",
                                        nlohmann::json(name).dump(), nlohmann::json(payload.dump()).dump()));
      ASSERT_TRUE(event.has_value()) << error_chain_text(event.error());
      EXPECT_EQ((*event)["origin"], nullptr);
    };

    ASSERT_TRUE(other->window().set_position({300, 200}));
    wait_for(*other, "window_moved", {{"x", 300}, {"y", 200}});
    ASSERT_TRUE(other->window().set_size({400, 300}));
    wait_for(*other, "window_resized", {{"width", 400}, {"height", 300}});

    ASSERT_TRUE(main_page.window().set_position({50, 60}));
    wait_for(main_page, "window_moved", {{"x", 50}, {"y", 60}});
    ASSERT_TRUE(main_page.window().set_size({500, 350}));
    wait_for(main_page, "window_resized", {{"width", 500}, {"height", 350}});

    for (const auto& [page, name, foreign] : {std::tuple<const Page*, std::string_view, nlohmann::json>{
                                                  &main_page, "window_moved", {{"x", 300}, {"y", 200}}},
                                              {&main_page, "window_resized", {{"width", 400}, {"height", 300}}},
                                              {&*other, "window_moved", {{"x", 50}, {"y", 60}}},
                                              {&*other, "window_resized", {{"width", 500}, {"height", 350}}}}) {
      for (const auto& event : events_of(*page, name)) {
        EXPECT_NE(event["payload"], foreign) << name << " of the other window reached this page";
      }
    }
  });
}

// A selector is built hidden and maximized; its page renders before it is shown, and must already lay out
// over the whole monitor then (realizing a toplevel allocates it at its size request, the web view's
// 200x200). Where no compositing manager runs (Xvfb has none), a transparent window with a backdrop shows
// the backdrop under its page instead of black.
TEST(WindowTest, AHiddenMaximizedWindowLaysOutAtItsMonitorsSizeAndPaintsItsBackdrop) {
  testing::HarnessOptions options;
  options.assets = testing::test_page_assets();
  testing::run_app(std::move(options), [&](const AppHandle& app, Page&) {
    auto connection = platform::Connection::open();
    ASSERT_TRUE(connection.has_value());
    const auto& screen = connection->screen();
    const int width = std::min<int>(screen.width_in_pixels, 1920);
    const int height = std::min<int>(screen.height_in_pixels, 1080);

    auto picture = std::make_shared<platform::ScreenPicture>();
    picture->width = width;
    picture->height = height;
    picture->pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < picture->pixels.size(); i += 4) {
      picture->pixels[i] = 0xcc;  // blue
      picture->pixels[i + 1] = 0x66;
      picture->pixels[i + 2] = 0x33;
      picture->pixels[i + 3] = 0xff;
    }
    WindowBuilder b;
    b.label = "selector";
    b.position = LogicalPosition{0, 0};
    b.maximized = true;
    b.resizable = false;
    b.decorations = false;
    b.transparent = true;
    b.visible = false;
    b.backdrop = picture;
    auto selector = testing::open_window(app, b);
    ASSERT_TRUE(selector.has_value()) << error_chain_text(selector.error());
    auto size = selector->run("return [window.innerWidth, window.innerHeight]");
    ASSERT_TRUE(size.has_value()) << error_chain_text(size.error());
    EXPECT_EQ(*size, nlohmann::json::array({width, height})) << "the hidden page's layout";

    ASSERT_TRUE(selector->window().show());
    // The page draws nothing at this point, so the backdrop shows there once the window is painted.
    const int x = width / 2, y = height / 2;
    std::uint32_t seen = 0;
    for (int attempt = 0; attempt < 6000 && seen != 0x3366ccu; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sync_display(app);
      auto image =
          connection->reply(xcb_get_image_reply,
                            xcb_get_image(connection->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, connection->root(),
                                          static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 1, 1, ~0u),
                            "GetImage");
      ASSERT_TRUE(image.has_value());
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, xcb_get_image_data(image->get()), 4);
      seen = pixel & 0xffffffu;
    }
    EXPECT_EQ(seen, 0x3366ccu) << std::hex << "the screen shows " << seen << " under the transparent page";
  });
}

}  // namespace
}  // namespace tessaly::shell
