// One instance end to end on a live display: the real capture, the generated detection model under ONNX
// Runtime, the canvas and the overlay, driven through `display_process_task` and a test host.

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <oneapi/tbb/global_control.h>

#include "canvas/image_codec.hpp"
#include "core/runtime.hpp"
#include "display_process/task.hpp"
#include "platform/windows.hpp"
#include "red_model.hpp"
#include "state/default_state.hpp"
#include "test_app_hooks.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

namespace fs = std::filesystem;
using display_process::InstanceStatus;
using display_process::testing::TestAppHooks;
namespace dp = display_process;

constexpr DisplayCoordinates kTarget{100, 100, 640, 480};
constexpr DisplayCoordinates kSquare{200, 150, 100, 100};  // in the target's own coordinates
constexpr std::uint32_t kRed = 0xffff0000u;

// The test pattern with its red channel below one half, so that the model's red (above one half, over
// green and blue together) is the square alone.
std::uint32_t scene_pixel(std::int32_t x, std::int32_t y) { return pattern_pixel(x, y) & 0xff7fffffu; }

config::PersistentState instance_state() {
  config::PersistentState s;
  // The default censor selections, the bar's area grown by a tenth so that it covers the model's box
  // (within 1.5 pixels of the square) with room to spare.
  auto defaults = state::default_persistent_state();
  EXPECT_TRUE(defaults);
  s.censor_config = defaults->censor_config;
  auto bar = s.censor_config.default_bar_censor_config;
  bar.area.size = 1.1f;
  s.censor_config.censor_selections.at(0).bar_censor_config = bar;
  s.scan_config.ml_model = 0;
  s.scan_config.mode = config::ScanMode::Sync;
  s.scan_config.rate_limit = 60.0f;
  s.scan_config.sectioning = {config::SectioningMode::Fixed, 1, 1, 0.25f};
  s.scan_config.object_filtering = {0.16f, 0.4f, 0.4f};
  s.scan_config.object_tracking = {0.25f, 0.3f, 0.2f, 1000.0f};
  s.scan_config.performance = {1, 2, config::ExecutionProvider::DirectML};
  s.scan_config.available_ml_models.emplace(0, tessaly::testing::red_640_model());
  s.debug_config.performance_logging = true;
  return s;
}

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class DisplayProcessRun : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    std::string pattern = (fs::temp_directory_path() / "display_process_home_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    release_loop();
    fs::remove_all(home_);
  }

  struct Instance {
    std::shared_ptr<TestAppHooks> hooks;
    dp::MessageSender tx;
    core::JoinHandle<void> done;
    // A failed assertion leaves the instance running: it is told to return, so that the test ends.
    ~Instance() {
      if (tx.is_closed()) return;
      (void)dp::send_display_process_message(tx, dp::message::Return{});
    }
  };

  Instance start(const Display& display, std::shared_ptr<dp::WindowAttributeService> attributes = {},
                 std::optional<InstanceStatus> status = InstanceStatus::starting) {
    auto hooks = std::make_shared<TestAppHooks>(status);
    auto [tx, rx] = core::unbounded_channel<dp::DisplayProcessMessage>();
    dp::DisplayProcessOptions options;
    options.inference = {&runtime_, &core::real_clock()};
    options.on_frame_presented = [this] { frame_presented(); };
    options.window_attributes = std::move(attributes);
    auto state = instance_state();
    state.instances_config.disable_windows_transitions = true;
    auto done =
        dp::spawn_display_process_task(runtime_, hooks, display, std::move(rx), tx, std::move(state), 1.0, options);
    return {hooks, std::move(tx), std::move(done)};
  }

  // The target: the scene pattern with a pure red square.
  xcb_window_t show_target() {
    const auto w = create_window(kTarget);
    map_and_wait(w);
    draw_scene(w);
    return w;
  }
  void draw_scene(xcb_window_t w) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kTarget.width) * kTarget.height);
    for (std::int32_t y = 0; y < kTarget.height; ++y)
      for (std::int32_t x = 0; x < kTarget.width; ++x)
        pixels[static_cast<std::size_t>(y) * kTarget.width + x] =
            contains_inclusive({kSquare.x, kSquare.y, kSquare.width - 1, kSquare.height - 1}, x, y) ? kRed
                                                                                                    : scene_pixel(x, y);
    put_pixels(w, kTarget.width, kTarget.height, pixels);
    sync();
  }

  // Keeps the target damaged (so that frames keep coming) until the log holds a message with `text`.
  bool frames_until_logged(xcb_window_t w, const core::log::ScopedCapture& logs, std::string_view text) {
    return eventually(
        [&] {
          draw_scene(w);
          for (const auto& m : logs.messages())
            if (m.find(text) != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(30));
  }

  std::vector<xcb_window_t> overlays() {
    std::vector<xcb_window_t> out;
    auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
    if (!tree) return out;
    const auto* kids = xcb_query_tree_children(tree->get());
    for (int i = 0; i < xcb_query_tree_children_length(tree->get()); ++i) {
      auto title = window_title(conn(), XWindow{kids[i]});
      if (title && *title == "Tessaly Overlay") out.push_back(kids[i]);
    }
    return out;
  }

  // Pure red pixels on the screen inside the square.
  int red_in_square() {
    const DisplayCoordinates square{kTarget.x + kSquare.x, kTarget.y + kSquare.y, kSquare.width, kSquare.height};
    int red = 0;
    for (const std::uint32_t p : screen_pixels(square)) red += (p & 0xffffffu) == 0xff0000u ? 1 : 0;
    return red;
  }
  // Away from the square the screen holds the exact pattern.
  void expect_pattern_around_square() {
    const DisplayCoordinates probe{kTarget.x, kTarget.y, 150, 120};
    const auto pixels = screen_pixels(probe);
    for (std::int32_t y = 0; y < probe.height; ++y)
      for (std::int32_t x = 0; x < probe.width; ++x)
        ASSERT_EQ(pixels[static_cast<std::size_t>(y) * probe.width + x] & 0xffffffu, scene_pixel(x, y) & 0xffffffu)
            << x << "," << y;
  }

  fs::path frames_dir() const { return home_ / "Pictures" / "Tessaly" / "frames"; }

  // While held, the loop's thread stops after presenting a frame until released: what happens on other
  // threads meanwhile cannot race the loop.
  void frame_presented() {
    ++frames_;
    std::unique_lock lock(gate_mutex_);
    if (!hold_) return;
    held_ = true;
    gate_.notify_all();
    gate_.wait(lock, [&] { return !hold_; });
    held_ = false;
  }
  // Holds the loop after its next frame (which `w` being redrawn brings) and waits until it is held.
  void hold_loop_after_a_frame(xcb_window_t w) {
    {
      std::lock_guard lock(gate_mutex_);
      hold_ = true;
    }
    draw_scene(w);
    std::unique_lock lock(gate_mutex_);
    gate_.wait(lock, [&] { return held_; });
  }
  void release_loop() {
    std::lock_guard lock(gate_mutex_);
    hold_ = false;
    gate_.notify_all();
  }

  std::atomic<std::uint64_t> frames_{0};
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool hold_ = false;
  bool held_ = false;
  core::Runtime runtime_{core::RuntimeOptions{2, 64, std::chrono::milliseconds(60'000)}};
  fs::path home_;
};

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(DisplayProcessRun, WindowInstanceRunsTheModelTakesAScreenshotAndReturns) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  // The detection model ran on the captured frame and tracked the red square.
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1")) << "the model never found the square";
  ASSERT_EQ(overlays().size(), 1u);
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return red_in_square() == 0;
  })) << "the square stayed red on the screen";
  expect_pattern_around_square();

  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::TakeScreenshot{}));
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return fs::exists(frames_dir()) &&
           std::distance(fs::directory_iterator(frames_dir()), fs::directory_iterator()) == 2;
  }));
  for (const auto& entry : fs::directory_iterator(frames_dir())) {
    auto picture = canvas::decode_image(read_all(entry.path()));
    ASSERT_TRUE(picture) << entry.path();
    const auto centre = picture->pixel(kSquare.x + kSquare.width / 2, kSquare.y + kSquare.height / 2);
    if (entry.path().string().ends_with("_captured.png"))
      EXPECT_EQ(centre, kRed) << "the captured picture shows the square";
    else
      EXPECT_NE(centre, kRed) << "the rendered picture shows the censor";
    const auto png = read_all(entry.path());
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[18] * 256 + png[19], kTarget.width) << entry.path();
    EXPECT_EQ(png[22] * 256 + png[23], kTarget.height) << entry.path();
    EXPECT_EQ(png[24], 8);  // 8-bit
    EXPECT_EQ(png[25], 6);  // RGBA
  }

  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  auto joined = instance.done.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(joined) << "the task did not end within a waiter's time-out";
  EXPECT_EQ(instance.hooks->emitted(),
            (std::vector<std::optional<InstanceStatus>>{InstanceStatus::running, std::nullopt}));
  // Released in reverse order of creation.
  const auto messages = logs.messages();
  auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Received message to return"), at("Dropping display window event hooks"));
  EXPECT_LT(at("Dropping display window event hooks"), at("Dropping render provider"));
  EXPECT_LT(at("Dropping render provider"), at("Dropping capture provider"));
  EXPECT_LT(at("Dropping capture provider"), at("Dropping surface"));
  EXPECT_LT(at("Dropping surface"), std::ptrdiff_t(messages.size()));
  EXPECT_TRUE(eventually([&] { return overlays().empty(); })) << "an overlay was left";
}

TEST_F(DisplayProcessRun, MonitorInstanceShowsTheCapturedScreenAndEndsWhenItsMonitorIsRemoved) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::monitor(RandrMonitor{left_}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1"));
  ASSERT_EQ(overlays().size(), 1u);
  // The censor covers the square, the rest is the pattern; and it stays so: the overlay never sees itself.
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return red_in_square() == 0;
  }));
  expect_pattern_around_square();
  const std::uint64_t seen = frames_.load();
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return frames_.load() >= seen + 100;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(red_in_square(), 0);
  expect_pattern_around_square();

  // The monitor goes away: the instance ends with the display's error and is removed.
  xcb_randr_delete_monitor(c(), root(), left_);
  sync();
  auto joined = instance.done.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(joined);
  EXPECT_FALSE(instance.hooks->instance().has_value());
  bool reported = false;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process") reported = true;
  EXPECT_TRUE(reported);
  EXPECT_TRUE(eventually([&] { return overlays().empty(); }));
}

TEST_F(DisplayProcessRun, DestroyedTargetEndsTheInstanceAsInvalidDisplay) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  xcb_destroy_window(c(), target);
  sync();
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process") errors.push_back(e.message);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("The display `Window(XWindow(")) << errors[0];
  EXPECT_FALSE(instance.hooks->instance().has_value());
  EXPECT_TRUE(eventually([&] { return overlays().empty(); }));
}

// The desktop as the window attribute monitor sees it: every window exists and is normal; what is set is
// recorded.
class RecordingAttributes final : public dp::WindowAttributeService {
 public:
  struct Set {
    std::uint32_t window;
    dp::WindowAttribute attribute;
    bool on;
    friend bool operator==(const Set&, const Set&) = default;
  };
  Result<std::vector<XWindow>> top_level_windows() override { return std::vector<XWindow>{}; }
  bool window_exists(XWindow) override { return true; }
  bool is_tool_window(XWindow) override { return false; }
  bool is_own_window(XWindow) override { return false; }
  std::optional<std::string> window_class(XWindow) override { return std::nullopt; }
  Result<void> set_attribute(XWindow window, dp::WindowAttribute attribute, bool on) override {
    std::lock_guard lock(mutex_);
    sets_.push_back({window.id, attribute, on});
    return {};
  }
  Result<std::unique_ptr<dp::TopLevelWatch>> watch_top_levels(std::function<void(const dp::TopLevelEvent&)>) override {
    return std::make_unique<dp::TopLevelWatch>();
  }
  std::vector<Set> sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Set> sets_;
};

std::size_t count_messages(const core::log::ScopedCapture& logs, std::string_view text) {
  const auto messages = logs.messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

std::size_t count_containing(const core::log::ScopedCapture& logs, std::string_view text) {
  const auto messages = logs.messages();
  return static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

TEST_F(DisplayProcessRun, ConfigurationsBeforeAFrameAreAppliedOnceAfterItAndTheAttributesGoBackOnEveryExit) {
  using Set = RecordingAttributes::Set;
  constexpr auto kTransitions = dp::WindowAttribute::TransitionsForceDisabled;
  constexpr auto kIconic = dp::WindowAttribute::ForceIconicRepresentation;
  const auto target = show_target();
  const std::uint32_t t = target;
  struct Case {
    const char* name;
    std::optional<InstanceStatus> initial;
    bool configure;  // two configurations while running
    std::optional<dp::DisplayProcessMessage> ending;
    std::vector<Set> sets;
  };
  const Case cases[] = {
      {"configured, then told to return",
       InstanceStatus::starting,
       true,
       dp::message::Return{},
       // started; the merged configuration applied once (back to off, then anew); restored
       {{t, kTransitions, true},
        {t, kTransitions, false},
        {t, kTransitions, true},
        {t, kIconic, true},
        {t, kTransitions, false},
        {t, kIconic, false}}},
      {"the display invalidated",
       InstanceStatus::starting,
       false,
       dp::message::DisplayInvalidated{},
       {{t, kTransitions, true}, {t, kTransitions, false}}},
      {"no instance to mark running",
       std::nullopt,
       false,
       std::nullopt,
       {{t, kTransitions, true}, {t, kTransitions, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedCapture logs(core::log::Level::Info);
    auto attributes = std::make_shared<RecordingAttributes>();
    auto instance = start(Display::window(XWindow{target}), attributes, c.initial);
    if (c.initial) instance.hooks->wait_for_status(InstanceStatus::running);
    if (c.configure) {
      // Queued while the loop is held after a frame, so that both are taken before the next one.
      hold_loop_after_a_frame(target);
      config::PartialPersistentState first;
      first.instances_config = config::InstancesConfig{true, true};
      config::PartialPersistentState second;
      second.debug_config = instance_state().debug_config;
      ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::SetConfiguration{first}));
      ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::SetConfiguration{second}));
      release_loop();
      ASSERT_TRUE(eventually([&] {
        draw_scene(target);
        return attributes->sets().size() >= 4;
      }));
      // Later frames apply nothing more.
      const auto seen = frames_.load();
      ASSERT_TRUE(eventually(
          [&] {
            draw_scene(target);
            return frames_.load() >= seen + 3;
          },
          std::chrono::seconds(30)));
      EXPECT_EQ(count_messages(logs, "Received message to set configuration"), 2u);
      EXPECT_EQ(attributes->sets().size(), 4u);
    }
    if (c.ending) {
      ASSERT_TRUE(dp::send_display_process_message(instance.tx, *c.ending));
    }
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(attributes->sets(), c.sets);
  }
  // The last guard was released: the process-wide monitor starts again.
  EXPECT_TRUE(dp::start_dwm_attribute_monitor(std::make_shared<RecordingAttributes>(), {}, std::vector<XWindow>{}));
}

// The instance's censor selection replaced, as a configuration from the page or the local API replaces it.
dp::message::SetConfiguration censor_selection(config::CensorSelection selection) {
  config::PartialPersistentState change;
  change.censor_config = config::PartialCensorConfig{};
  change.censor_config->censor_selections = std::vector<config::CensorSelection>{std::move(selection)};
  return dp::message::SetConfiguration{std::move(change)};
}

// Settings that once ended the process (a splatter whose blots outgrow the drawing range, within the
// editors' ranges) paint within bounds and name the bound; settings that cannot be painted fail their
// frames alone, named once; the instance runs on and paints again once the settings change.
TEST_F(DisplayProcessRun, SettingsThePaintersCannotShowLeaveTheInstanceRunning) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1")) << "the model never found the square";
  const config::CensorSelection bar = instance_state().censor_config.censor_selections.at(0);

  config::CensorSelection splatter = bar;
  splatter.censor_kind = config::CensorKind::Splatter;
  config::SplatterCensorConfig splatter_config = instance_state().censor_config.default_splatter_censor_config;
  splatter_config.effect.recursions = 15;
  splatter_config.effect.scale = 10;
  splatter_config.effect.amount = 1;
  splatter_config.effect.sub_scale = 10;
  splatter_config.effect.sub_amount = 1;
  splatter_config.effect.centering = 0;
  splatter.splatter_censor_config = splatter_config;
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, censor_selection(splatter)));
  ASSERT_TRUE(frames_until_logged(target, logs, "A splatter wants more than")) << "the bound was not named";
  std::uint64_t seen = frames_.load();
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return frames_.load() >= seen + 3;
      },
      std::chrono::seconds(60)))
      << "the splattered frames stopped";

  // A border wider than any outline: every frame fails, and is not presented.
  config::CensorSelection wide_border = bar;
  wide_border.bar_censor_config->stroke = config::CensorStrokeConfig{1e30f, config::Color(0xFFFF0000)};
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, censor_selection(wide_border)));
  ASSERT_TRUE(frames_until_logged(target, logs, "The bar censor of selection 0 cannot be painted with its settings"));
  // Frames go on through the loop (the performance line comes from a finished iteration).
  const std::size_t perf_lines = count_containing(logs, "Perf detail");
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return count_containing(logs, "Perf detail") >= perf_lines + 2;
      },
      std::chrono::seconds(60)));
  const auto still = instance.done.wait_for(std::chrono::milliseconds(0));
  EXPECT_TRUE(!still && still.error().is_timed_out()) << "the instance ended";
  EXPECT_EQ(count_containing(logs, "cannot be painted with its settings"), 1u) << "named once for the configuration";

  // Settings that paint: frames are presented again.
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, censor_selection(bar)));
  seen = frames_.load();
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return frames_.load() >= seen + 3;
      },
      std::chrono::seconds(60)));

  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
}

TEST_F(DisplayProcessRun, WindowEventsOfTheTargetRecreateTheCaptureOrEndTheInstance) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  const auto child = create_window({10, 10, 20, 20}, 0xff000000, target);
  map_and_wait(child);
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  constexpr std::string_view kRecreate = "Received message to recreate capture provider";
  auto logged = [&](std::string_view text, std::size_t n) {
    return eventually([&] { return count_messages(logs, text) >= n; }, std::chrono::seconds(30));
  };
  ASSERT_EQ(overlays().size(), 1u);
  const auto overlay = overlays()[0];
  auto overlay_viewable = [&] {
    auto a = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), overlay), "attributes");
    return a && (*a)->map_state == XCB_MAP_STATE_VIEWABLE;
  };
  ASSERT_TRUE(eventually(overlay_viewable));

  // Hidden: the overlay goes with it; shown again: the capture is made anew, once.
  xcb_unmap_window(c(), target);
  ASSERT_TRUE(eventually([&] { return !overlay_viewable(); })) << "the overlay stayed over a hidden window";
  ASSERT_TRUE(logged("Window hidden", 1));
  map_and_wait(target);
  draw_scene(target);
  ASSERT_TRUE(logged(kRecreate, 1));

  // A destroyed child is not the target: the instance runs on.
  xcb_destroy_window(c(), child);
  sync();

  // Maximised, moved twice and restored: one re-creation, on the restore.
  set_cardinals(target, "_NET_WM_STATE",
                {conn().atom("_NET_WM_STATE_MAXIMIZED_VERT"), conn().atom("_NET_WM_STATE_MAXIMIZED_HORZ")},
                XCB_ATOM_ATOM);
  ASSERT_TRUE(logged("Window maximized", 1));
  for (const std::uint32_t x : {140u, 180u}) {
    const std::uint32_t at[] = {x, 120};
    xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    sync();
  }
  delete_property(target, "_NET_WM_STATE");
  ASSERT_TRUE(logged(kRecreate, 2));
  EXPECT_EQ(instance.hooks->instance(), InstanceStatus::running);

  // The target destroyed while the loop is held after a frame: the hooks see it first and mark the
  // instance stopping; the loop then ends as an invalid display and the instance is removed.
  hold_loop_after_a_frame(target);
  xcb_destroy_window(c(), target);
  sync();
  instance.hooks->wait_for_status(InstanceStatus::stopping);
  release_loop();
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(instance.hooks->emitted(), (std::vector<std::optional<InstanceStatus>>{
                                           InstanceStatus::running, InstanceStatus::stopping, std::nullopt}));
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process") errors.push_back(e.message);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("The display `Window(XWindow(")) << errors[0];
  // Every event was handled before the destruction's: two re-creations in all, each asked for once.
  EXPECT_EQ(count_messages(logs, kRecreate), 2u);
  EXPECT_EQ(count_messages(logs, "Window shown; requesting capture provider recreation"), 1u);
  EXPECT_EQ(count_messages(logs, "Window restored from being maximized; requesting capture provider recreation"), 1u);
  EXPECT_EQ(count_messages(logs, "Window destroyed; requesting display process task exit"), 1u);
  EXPECT_EQ(count_messages(logs, "Dropping display window event hooks"), 1u);
  EXPECT_TRUE(eventually([&] { return overlays().empty(); }));
}

TEST_F(DisplayProcessRun, MonitorGeometryChangesAndTheTextScaleFactorGiveTheirLinesAndResizes) {
  delete_property(root(), "_NET_WORKAREA");
  delete_property(root(), "RESOURCE_MANAGER");
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = create_window({kRightMonitor.x + kTarget.x, kTarget.y, kTarget.width, kTarget.height});
  map_and_wait(target);
  draw_scene(target);
  auto instance = start(Display::monitor(RandrMonitor{right_}));
  instance.hooks->wait_for_status(InstanceStatus::running);

  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::SetTextScaleFactor{1.25}));
  ASSERT_TRUE(frames_until_logged(target, logs, "Setting paint provider scale factor to `1.25`"));
  // A panel along the bottom: the work area shrinks, the capture stays.
  set_cardinals(root(), "_NET_WORKAREA", {0, 0, 3840, 1040});
  ASSERT_TRUE(frames_until_logged(target, logs, "Display work coordinates size changed to `1920x1040`"));
  // The monitor made smaller: capture, swap chain and texture all follow.
  // The server refuses to replace a monitor by name: it is deleted and set again under a server grab, so
  // that no other client ever sees it missing.
  xcb_grab_server(c());
  xcb_randr_delete_monitor(c(), root(), right_);
  set_monitor(right_, {kRightMonitor.x, 0, 1600, 900}, false, {});
  xcb_ungrab_server(c());
  sync();
  ASSERT_TRUE(frames_until_logged(target, logs, "Display work coordinates size changed to `1600x900`"));
  // 144 DPI: the paint scale factor is the text scale factor times 1.5.
  set_text(root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, "Xft.dpi:\t144\n");
  ASSERT_TRUE(frames_until_logged(target, logs, "Display DPI changed to `144`"));
  // Drawn again after the change: the overlay covers the smaller monitor's square.
  ASSERT_TRUE(frames_until_logged(target, logs, "Setting paint provider scale factor to `1.875`"));
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  delete_property(root(), "_NET_WORKAREA");
  delete_property(root(), "RESOURCE_MANAGER");

  std::vector<std::string> lines;
  for (const auto& m : logs.messages())
    if (m.starts_with("Display ") || m.starts_with("Resizing ") || m == "Recreating texture" ||
        m.starts_with("Setting paint provider") || m.starts_with("Received message to set text"))
      lines.push_back(m);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Received message to set text scale factor `1.25`",
                       "Setting paint provider scale factor to `1.25`",
                       "Display work coordinates size changed to `1920x1040`",
                       "Resizing render provider swap chain",
                       "Recreating texture",
                       "Display coordinates size changed to `1600x900`",
                       "Display work coordinates size changed to `1600x900`",
                       "Resizing capture provider",
                       "Resizing render provider swap chain",
                       "Recreating texture",
                       "Display DPI changed to `144`",
                       "Setting paint provider scale factor to `1.875`",
                   }));
}

TEST_F(DisplayProcessRun, CloseRequestToTheOverlayEndsTheLoopWithThePresentersError) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::monitor(RandrMonitor{left_}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  const auto found = overlays();
  ASSERT_EQ(found.size(), 1u);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = found[0];
  m.type = conn().atom("WM_PROTOCOLS");
  m.data.data32[0] = conn().atom("WM_DELETE_WINDOW");
  xcb_send_event(c(), 0, found[0], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  sync();
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return instance.done.is_finished();
  }));
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process") errors.push_back(e.message);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no longer exists"), std::string::npos) << errors[0];
}

TEST_F(DisplayProcessRun, TwentyStartStopCyclesKeepFilesAndThreadsFlat) {
  const auto target = show_target();
  auto cycle = [&] {
    auto instance = start(Display::window(XWindow{target}));
    instance.hooks->wait_for_status(InstanceStatus::running);
    ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  };
  // oneTBB keeps the worker threads it makes as parallel loops fan out (one per core at most), whenever
  // that happens; held to the calling thread here, so that any growth is ours.
  const oneapi::tbb::global_control one_thread(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  cycle();  // the first start makes what the process keeps (the run time's pool threads)
  const std::size_t fds = count_entries("/proc/self/fd");
  // The pool may start another thread when a task is submitted just before the last one's thread is idle
  // again; those threads stay within the pool's bound and leave after its keep-alive, so they are not
  // counted.
  auto other_threads = [&] { return count_entries("/proc/self/task") - runtime_.blocking_thread_count(); };
  const std::size_t threads = other_threads();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_LE(other_threads(), threads) << "threads grew over 20 cycles";
}

TEST_F(DisplayProcessRun, SetUpOutcomesByInstanceStatus) {
  struct Case {
    const char* name;
    std::optional<InstanceStatus> initial;
    std::vector<std::optional<InstanceStatus>> emitted;
    std::vector<std::string> errors;  // starts of the ERROR messages of the display process
  };
  const Case cases[] = {
      {"stopped during set-up: stays stopping, ends on the queued return",
       InstanceStatus::stopping,
       {InstanceStatus::stopping, std::nullopt},
       {}},
      {"no instance to mark running",
       std::nullopt,
       {std::nullopt, std::nullopt},
       {"Expected instance to exist in instances state", "An instance must exist"}},
  };
  const auto target = show_target();
  for (const auto& c : cases) {
    core::log::ScopedCapture logs(core::log::Level::Info);
    auto hooks = std::make_shared<TestAppHooks>(c.initial);
    auto [tx, rx] = core::unbounded_channel<dp::DisplayProcessMessage>();
    // Queued before the loop waits: taken once it does.
    ASSERT_TRUE(dp::send_display_process_message(tx, dp::message::Return{}));
    dp::DisplayProcessOptions options;
    options.inference = {&runtime_, &core::real_clock()};
    auto done = dp::spawn_display_process_task(runtime_, hooks, Display::window(XWindow{target}), std::move(rx), tx,
                                               instance_state(), 1.0, options);
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(hooks->emitted(), c.emitted) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : logs.events())
      if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process")
        errors.push_back(e.message.substr(0, e.message.find('\n')));
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::platform::testing
