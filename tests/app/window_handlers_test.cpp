// The main window's, the prompt's, the text size's and the tray's handlers on real windows of an
// in-process application. The test body runs on a worker thread; it waits for the handlers' log lines
// and for the main thread to have run what it queued.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <future>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "app/window_events.hpp"
#include "log_channel.hpp"
#include "shell/detail/app_core.hpp"
#include "shell/text_scale.hpp"
#include "shell_harness.hpp"
#include "state/load_state.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"

namespace tessaly::app {
namespace {

using ::testing::ElementsAre;

// Blocks until the main thread has run `f` (and so everything queued before it).
void on_main(const shell::AppHandle& app, std::function<void()> f) {
  std::promise<void> done;
  ASSERT_TRUE(app.run_on_main([&] {
    f();
    done.set_value();
  }));
  done.get_future().wait();
}

// No window manager runs on the test display: a minimized window is told by the mirror alone.
void mark_minimized(const shell::AppHandle& app, bool minimized) {
  on_main(app, [&] {
    auto entry = app.core()->find_window("main");
    std::lock_guard lock(entry->lock);
    entry->mirror.minimized = minimized;
  });
}

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
  }
  std::filesystem::path data_dir() const { return home_.path() / "config" / "Tessaly"; }

  // The harness's window "main" with the main window's handler, once the application exists.
  shell::testing::HarnessOptions options() {
    shell::testing::HarnessOptions o;
    o.assets = shell::testing::test_page_assets();
    o.window.label = "main";
    o.window.on_event = [cell = app_cell_](const shell::Window& w, const shell::WindowEvent& e) {
      if (*cell) (*cell)(w, e);
    };
    return o;
  }
  void manage_state(const shell::AppHandle& app) {
    *app_cell_ = main_window_event_handler(app);
    auto state =
        std::make_shared<AppState>(std::make_shared<const AppServices>(testing::test_services()),
                                   std::make_shared<LockedAppRecord>(AppRecord{}), nullptr, std::nullopt, nullptr);
    shared_ = state->record;
    ASSERT_TRUE(app.set_program_state(std::move(state)));
  }

  testing::TempDir home_;
  std::shared_ptr<shell::WindowEventHandler> app_cell_ = std::make_shared<shell::WindowEventHandler>();
  std::shared_ptr<LockedAppRecord> shared_;
};

TEST_F(Handlers, MovesAreSavedUnlessMinimizedAndTheDestroyedWindowEndsTheApplication) {
  const int code = shell::testing::run_app(options(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    manage_state(app);
    testing::LogChannel log;
    ASSERT_TRUE(page.window().set_position({210, 120}));
    EXPECT_EQ(log.until("Window moved to `210x120` physical position").back(),
              "Window moved to `210x120` physical position");
    on_main(app, [] {});
    auto saved = state::load_persistent_state();
    ASSERT_TRUE(saved) << saved.error().display_text();
    EXPECT_EQ(saved->main_window_coords.x, 210);
    EXPECT_EQ(saved->main_window_coords.y, 120);
    const std::string before = testing::read_text(data_dir() / "data.bin");

    mark_minimized(app, true);
    ASSERT_TRUE(page.window().set_position({400, 300}));
    EXPECT_THAT(log.until("Window is minimized or not visible. Skipping saving its position"),
                ElementsAre("Window moved to `400x300` physical position",
                            "Window is minimized or not visible. Skipping saving its position"));
    EXPECT_EQ(testing::read_text(data_dir() / "data.bin"), before);
    mark_minimized(app, false);

    ASSERT_TRUE(page.window().close());
    EXPECT_EQ(log.until("Window destroyed; exiting app").back(), "Window destroyed; exiting app");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Handlers, TheTrayShowsHidesAndRaisesTheMainWindow) {
  shell::FakeTray* tray = nullptr;
  auto services = testing::test_services();
  services.create_tray = [&tray](const shell::AppHandle&, shell::TrayOptions o,
                                 const std::filesystem::path&) -> Result<std::unique_ptr<shell::TrayBackend>> {
    auto fake = std::make_unique<shell::FakeTray>(std::move(o));
    tray = fake.get();
    return std::unique_ptr<shell::TrayBackend>(std::move(fake));
  };
  auto o = options();
  o.config.icon = "index.html";  // any asset stands in for the icon's bytes
  shell::testing::run_app(o, [&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::LogChannel log;
    Result<void> created;
    on_main(app, [&] { created = create_tray_icon(app, services); });
    ASSERT_TRUE(created) << created.error().display_text();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->visible());
    EXPECT_EQ(tray->text_of("toggle_show"), "Hide");
    const auto window = page.window();
    struct Step {
      std::string name;
      shell::TrayEvent event;
      bool minimized_before;
      bool visible_after;
    };
    const std::vector<Step> steps = {
        {"Hide on a visible window", shell::tray_event::MenuItemClicked{"toggle_show"}, false, false},
        {"Hide on a hidden window shows it", shell::tray_event::MenuItemClicked{"toggle_show"}, false, true},
        {"Hide on a minimized window hides it", shell::tray_event::MenuItemClicked{"toggle_show"}, true, false},
        {"a right click does nothing", shell::tray_event::Click{shell::MouseButton::Right, shell::ButtonState::Down},
         false, false},
        {"a left release does nothing", shell::tray_event::Click{shell::MouseButton::Left, shell::ButtonState::Up},
         false, false},
        {"a left press raises", shell::tray_event::Click{shell::MouseButton::Left, shell::ButtonState::Down}, false,
         true},
        {"a left press on a visible window keeps it shown",
         shell::tray_event::Click{shell::MouseButton::Left, shell::ButtonState::Down}, false, true},
    };
    for (const auto& step : steps) {
      mark_minimized(app, step.minimized_before);
      tray->deliver(step.event);
      on_main(app, [] {});
      EXPECT_EQ(window.is_visible().value_or(!step.visible_after), step.visible_after) << step.name;
      EXPECT_EQ(tray->text_of("toggle_show"), "Hide") << step.name;
    }
    EXPECT_THAT(log.until("Tray icon left clicked; unminimizing, showing, and focusing main window"),
                ::testing::Contains("Tray icon menu item `toggle_show` clicked"));
  });
}

// The main window's least size as a window manager reads it: WM_NORMAL_HINTS, whose WM_SIZE_HINTS hold
// flags, x, y, width, height, min_width, min_height, ... (PMinSize is bit 4 of the flags).
std::pair<long, long> min_size_hint(const shell::AppHandle& app) {
  std::pair<long, long> min{0, 0};
  on_main(app, [&] {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(app.core()->find_window("main")->window));
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (gdk_property_get(window, gdk_atom_intern_static_string("WM_NORMAL_HINTS"),
                         gdk_atom_intern_static_string("WM_SIZE_HINTS"), 0, 18 * 4, FALSE, &type, &format, &length,
                         &data) &&
        format == 32 && length >= 7 * static_cast<gint>(sizeof(long))) {
      // GDK gives 32-bit items as longs.
      const auto* v = reinterpret_cast<const long*>(data);
      if ((v[0] & (1 << 4)) != 0) min = {v[5], v[6]};
    }
    g_free(data);
  });
  return min;
}

// The least size once GTK has written it to the window (on its next layout, not at once), or the last
// one read when it never comes.
std::pair<long, long> min_size_hint_once(const shell::AppHandle& app, std::pair<long, long> expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto min = min_size_hint(app);
  while (min != expected && std::chrono::steady_clock::now() < deadline) min = min_size_hint(app);
  return min;
}

// The text scale raises the main window's least size, which the window grows to when it is smaller and
// which never shrinks it: the size the user gave it stays, and only a real resize is saved.
TEST_F(Handlers, ATextScaleChangeMovesTheMainWindowsLeastSizeResizesThePromptAndReachesTheInstance) {
  shell::testing::run_app(options(), [&](const shell::AppHandle& app, shell::testing::Page& page) {
    manage_state(app);
    auto [tx, rx] = core::unbounded_channel<display_process::DisplayProcessMessage>();
    {
      auto locked = shared_->lock();
      locked->instances_state.instance =
          Instance{.sender = tx,
                   .task = core::JoinHandle<void>(std::make_shared<core::detail::TaskState<void>>()),
                   .display_name = std::nullopt,
                   .id = 0,
                   .display_kind = DisplayKind::Monitor,
                   .status = InstanceStatus::running};
    }
    shell::WindowBuilder prompt;
    prompt.label = "elevation_prompt";
    auto prompt_page = shell::testing::open_window(app, std::move(prompt));
    ASSERT_TRUE(prompt_page);
    testing::LogChannel log;
    // The size the user gave the main window, above the least size at 1.25 (1220 × 635).
    ASSERT_TRUE(page.window().set_size({1300, 700}));
    EXPECT_EQ(log.until("Window resized to `1300x700` physical size").back(),
              "Window resized to `1300x700` physical size");
    std::shared_ptr<shell::TextScaleWatch> watch;
    const auto set_scale = [&](double f) {
      on_main(app, [&] {
        if (!watch) {
          auto made = shell::watch_ui_text_scale_factor(app, [app](double f) { text_scale_factor_changed(app, f); });
          ASSERT_TRUE(made);
          watch = *made;
        }
        g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", static_cast<gint>(f * 96 * 1024), nullptr);
      });
      // What the handler queued on the main thread has run.
      on_main(app, [] {});
    };
    set_scale(1.25);
    EXPECT_EQ(shell::ui_text_scale_factor(app), 1.25);
    EXPECT_EQ(log.until("UI text scale factor changed to `1.25`").back(), "UI text scale factor changed to `1.25`");
    EXPECT_EQ(min_size_hint_once(app, {1220, 635}), (std::pair<long, long>{1220, 635}));
    auto sent = rx.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(std::holds_alternative<display_process::message::SetTextScaleFactor>(*sent));
    EXPECT_EQ(std::get<display_process::message::SetTextScaleFactor>(*sent).factor, 1.25);
    // Whatever size a resize reports, the prompt's handler holds it at 450 × 222 × 1.25.
    const auto handler = elevation_prompt_window_event_handler(app);
    on_main(app, [&] { handler(prompt_page->window(), shell::window_event::Resized{{100, 100}}); });
    EXPECT_EQ(log.until("Resizing window to its correct", true).back(),
              "Resizing window to its correct `562.5x277.5` logical size");

    // At 2 the least size, 1952 × 1016, is wider than the 1920 × 1080 screen: it stops at the screen's
    // edge, and the window grows to it. Its first resize since 1300 × 700 is that one: 1.25 resized nothing.
    set_scale(2);
    EXPECT_EQ(min_size_hint_once(app, {1920, 1016}), (std::pair<long, long>{1920, 1016}));
    const auto lines = log.until("Window resized to `1920x1016` physical size");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Window resized to"); }),
              1)
        << ::testing::PrintToString(lines);
    on_main(app, [] {});
    auto saved = state::load_persistent_state();
    ASSERT_TRUE(saved) << saved.error().display_text();
    EXPECT_EQ(saved->main_window_coords.width, 1920u);
    EXPECT_EQ(saved->main_window_coords.height, 1016u);

    // Back at 1, the window keeps the size it has.
    set_scale(1);
    EXPECT_EQ(min_size_hint_once(app, {976, 508}), (std::pair<long, long>{976, 508}));
    EXPECT_EQ(page.window().inner_size().value(), (shell::PhysicalSize{1920, 1016}));
    on_main(app, [&] { watch.reset(); });
  });
}

}  // namespace
}  // namespace tessaly::app
