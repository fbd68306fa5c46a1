// One instance end to end on a live display: the real capture, the generated detection model under ONNX
// Runtime, the canvas and the overlay, driven through `display_process_task` and a test host.

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>

#include <oneapi/tbb/global_control.h>

#include "canvas/image_codec.hpp"
#include "core/runtime.hpp"
#include "display_process/task.hpp"
#include "oversized_splatter.hpp"
#include "platform/shm.hpp"
#include "platform/windows.hpp"
#include "red_model.hpp"
#include "state/default_state.hpp"
#include "test_app_hooks.hpp"
#include "whole_scan_update.hpp"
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
                 std::optional<InstanceStatus> status = InstanceStatus::starting,
                 const std::function<void(config::PersistentState&)>& adjust = {}) {
    auto hooks = std::make_shared<TestAppHooks>(status);
    auto [tx, rx] = core::unbounded_channel<dp::DisplayProcessMessage>();
    dp::DisplayProcessOptions options;
    options.inference = {&runtime_, &core::real_clock()};
    options.on_frame_presented = [this](const dp::FrameSurface& picture) { frame_presented(picture); };
    options.window_attributes = std::move(attributes);
    auto state = instance_state();
    if (adjust) adjust(state);
    state.instances_config.disable_windows_transitions = true;
    if (adjust) adjust(state);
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
  void draw_scene(xcb_window_t w, const DisplayCoordinates& square = kSquare) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kTarget.width) * kTarget.height);
    for (std::int32_t y = 0; y < kTarget.height; ++y)
      for (std::int32_t x = 0; x < kTarget.width; ++x)
        pixels[static_cast<std::size_t>(y) * kTarget.width + x] =
            contains_inclusive({square.x, square.y, square.width - 1, square.height - 1}, x, y) ? kRed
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

  // Pure red pixels on the screen inside the square (in the target's coordinates).
  int red_in_square(const DisplayCoordinates& in_target = kSquare) {
    const DisplayCoordinates square{kTarget.x + in_target.x, kTarget.y + in_target.y, in_target.width,
                                    in_target.height};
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
  void frame_presented(const dp::FrameSurface& picture) {
    if (inspect_.load()) inspect(picture);
    if (watch_moved_.load()) moved_seen_ = moved_square_state(picture);
    presented_size_ = std::uint64_t{picture.width()} << 32 | picture.height();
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

  // A presented picture of a window instance, on the loop's thread: pure red left in the square, and the
  // centred status line, which covers part of the scene right of the square.
  void inspect(const dp::FrameSurface& picture) {
    const auto bytes = picture.bytes();
    auto rgb = [&](std::int32_t x, std::int32_t y) {
      const std::uint8_t* p = &bytes[static_cast<std::size_t>(y) * picture.stride() + static_cast<std::size_t>(x) * 4];
      return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    };
    bool red = false;
    for (std::int32_t y = kSquare.y; y < kSquare.y + kSquare.height && !red; ++y)
      for (std::int32_t x = kSquare.x; x < kSquare.x + kSquare.width && !red; ++x) red = rgb(x, y) == 0xff0000u;
    bool status = false;
    for (std::int32_t y = 225; y < 255 && !status; ++y)
      for (std::int32_t x = 310; x < 390 && !status; ++x) status = rgb(x, y) != (scene_pixel(x, y) & 0xffffffu);
    if (red) ++uncensored_;
    if (status) {
      ++with_status_;
      status_seen_ = true;
    } else if (!red) {
      ++clean_;
      if (status_seen_) ++clean_after_status_;
    }
  }

  // Where the square was moved to (see below), in a presented picture of a window instance.
  static constexpr DisplayCoordinates kMoved{400, 300, 100, 100};
  enum class Moved : std::uint8_t { NotYet, Red, Censored };
  static Moved moved_square_state(const dp::FrameSurface& picture) {
    bool red = false;
    bool scene = true;
    for (std::int32_t y = kMoved.y; y < kMoved.y + kMoved.height; ++y)
      for (std::int32_t x = kMoved.x; x < kMoved.x + kMoved.width; ++x) {
        const std::uint8_t* p =
            &picture.bytes()[static_cast<std::size_t>(y) * picture.stride() + static_cast<std::size_t>(x) * 4];
        const std::uint32_t rgb = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
        red = red || rgb == 0xff0000u;
        scene = scene && rgb == (scene_pixel(x, y) & 0xffffffu);
      }
    return scene ? Moved::NotYet : red ? Moved::Red : Moved::Censored;
  }

  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> presented_size_{0};  // width << 32 | height of the last presented picture
  std::atomic<bool> watch_moved_{false};
  std::atomic<Moved> moved_seen_{Moved::NotYet};
  std::atomic<bool> inspect_{false};
  std::atomic<std::uint64_t> uncensored_{0};
  std::atomic<std::uint64_t> with_status_{0};
  std::atomic<std::uint64_t> clean_{0};  // censored, without the status line
  std::atomic<bool> status_seen_{false};
  std::atomic<std::uint64_t> clean_after_status_{0};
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

// Whether `dir` holds two screenshot files, each written to its end: a file shows in the folder from its
// creation on, before its bytes are all there.
bool screenshot_pair_written(const fs::path& dir) {
  static constexpr std::string_view kPngEnd{"IEND\xae\x42\x60\x82", 8};
  std::error_code ec;
  int complete = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto bytes = read_all(entry.path());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.ends_with(kPngEnd)) return false;
    ++complete;
  }
  return !ec && complete == 2;
}

// The pair in `dir` as the screenshot key writes it: the captured picture shows the square, the rendered one
// the censor over it; both RGBA PNGs of the target's size.
void expect_screenshot_pair(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto png = read_all(entry.path());
    auto picture = canvas::decode_image(png);
    ASSERT_TRUE(picture) << entry.path();
    const auto centre = picture->pixel(kSquare.x + kSquare.width / 2, kSquare.y + kSquare.height / 2);
    if (entry.path().string().ends_with("_captured.png"))
      EXPECT_EQ(centre, kRed) << "the captured picture shows the square";
    else
      EXPECT_NE(centre, kRed) << "the rendered picture shows the censor";
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[18] * 256 + png[19], kTarget.width) << entry.path();
    EXPECT_EQ(png[22] * 256 + png[23], kTarget.height) << entry.path();
    EXPECT_EQ(png[24], 8);  // 8-bit
    EXPECT_EQ(png[25], 6);  // RGBA
  }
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
    return screenshot_pair_written(frames_dir());
  }));
  expect_screenshot_pair(frames_dir());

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

// A picture that never changes after the instance starts brings one captured frame, taken before the model
// has loaded: it is scanned and painted again once the model is ready. The async scheduler gets the frame
// after it has been shown, read from the captured frame rather than from the painted surface.
TEST_F(DisplayProcessRun, StillPicturesAreCensoredOnceTheModelIsReady) {
  const auto target = show_target();
  struct Case {
    const char* name;
    Display display;
    config::ScanMode mode;
  };
  const Case cases[] = {{"a window", Display::window(XWindow{target}), config::ScanMode::Sync},
                        {"a monitor", Display::monitor(RandrMonitor{left_}), config::ScanMode::Sync},
                        {"a window, async", Display::window(XWindow{target}), config::ScanMode::Async},
                        {"a monitor, async", Display::monitor(RandrMonitor{left_}), config::ScanMode::Async}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    draw_scene(target);  // before the start only
    auto instance = start(c.display, {}, InstanceStatus::starting,
                          [&](config::PersistentState& s) { s.scan_config.mode = c.mode; });
    instance.hooks->wait_for_status(InstanceStatus::running);
    EXPECT_TRUE(eventually([&] { return red_in_square() == 0; }, std::chrono::seconds(60)))
        << "the still square stayed red";
    expect_pattern_around_square();
    ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  }
}

TEST_F(DisplayProcessRun, AScreenshotOnAStillScreenIsTakenFromTheLastFrame) {
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(eventually([&] { return red_in_square() == 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::TakeScreenshot{}));
  ASSERT_TRUE(eventually([&] { return screenshot_pair_written(frames_dir()); }, std::chrono::seconds(60)))
      << "no screenshot pair was written";
  expect_screenshot_pair(frames_dir());
}

// At one scan a second, a picture that comes less than a second after the last scan is turned away; when no
// other follows, it is scanned once the second has passed.
TEST_F(DisplayProcessRun, APictureTheRateLimitTurnedAwayIsScannedOnceItMay) {
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}), {}, InstanceStatus::starting,
                        [](config::PersistentState& s) { s.scan_config.rate_limit = 1.0f; });
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(eventually([&] { return red_in_square() == 0; }, std::chrono::seconds(60)));
  watch_moved_ = true;
  draw_scene(target, kMoved);  // just after that scan; nothing is drawn after it
  // The moved square shows uncensored at first unless the machine took a second to get here.
  EXPECT_TRUE(eventually([&] { return moved_seen_.load() == Moved::Censored; }, std::chrono::seconds(60)))
      << "the last picture was never scanned";
  expect_pattern_around_square();
  watch_moved_ = false;
}

// Every presented picture is inspected while the target keeps changing: a change that leaves the model and
// its settings as they were goes by unseen; one that recreates the scheduler keeps the last detections
// until the new one has scanned.
TEST_F(DisplayProcessRun, SettingsChangesNeverShowTheCensoredContent) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  inspect_ = true;
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return clean_.load() > 0;
      },
      std::chrono::seconds(60)))
      << "never censored";
  constexpr std::string_view kRecreating = "recreating inference scheduler";
  auto logged = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& m : logs.messages()) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  struct Case {
    const char* name;
    config::ScanMode mode;
    bool recreates;
  };
  const Case cases[] = {{"the whole state again, as the page sends it at its start", config::ScanMode::Sync, false},
                        {"the scan mode changed", config::ScanMode::Async, true}};
  std::size_t received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t uncensored = uncensored_.load();
    const std::uint64_t with_status = with_status_.load();
    status_seen_ = false;
    clean_after_status_ = 0;
    auto state = instance_state();
    state.scan_config.mode = c.mode;
    config::PartialPersistentState update;
    update.scan_config = tessaly::testing::whole_scan_update(state.scan_config);
    update.debug_config = state.debug_config;
    update.instances_config = state.instances_config;
    update.keybinds_config = state.keybinds_config;
    ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::SetConfiguration{update}));
    ++received;
    ASSERT_TRUE(eventually(
        [&] {
          draw_scene(target);
          return logged("Received message to set configuration") == received;
        },
        std::chrono::seconds(30)));
    if (c.recreates) {
      // Until a frame without the status line follows the new scheduler's start; a model that loads between
      // two frames shows no status line, and then 60 frames after the recreation stand for it.
      std::optional<std::uint64_t> recreated_at;
      ASSERT_TRUE(eventually(
          [&] {
            draw_scene(target);
            if (!recreated_at && logged(kRecreating) > 0) recreated_at = frames_.load();
            if (clean_after_status_.load() > 0) return true;
            return recreated_at && !status_seen_.load() && frames_.load() >= *recreated_at + 60;
          },
          std::chrono::seconds(60)))
          << "the new scheduler never scanned";
      EXPECT_EQ(logged(kRecreating), 1u);
    } else {
      const std::uint64_t seen = frames_.load();
      ASSERT_TRUE(eventually(
          [&] {
            draw_scene(target);
            return frames_.load() >= seen + 30;
          },
          std::chrono::seconds(60)));
      EXPECT_EQ(logged(kRecreating), 0u);
      EXPECT_EQ(with_status_.load(), with_status) << "the model was started again";
    }
    EXPECT_EQ(uncensored_.load(), uncensored) << "presented pictures showed the square";
  }
  inspect_ = false;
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

  const config::CensorSelection splatter =
      tessaly::testing::oversized_splatter(bar, instance_state().censor_config.default_splatter_censor_config);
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

// Minimised and restored as a window manager does it (WM_STATE iconic and unmapped, then normal and
// mapped): from the moment the overlay is mapped again, the square never shows. The target's picture
// is its background, so the server paints it the instant it is mapped, as the quickest client would.
TEST_F(DisplayProcessRun, ARestoredWindowStaysCensoredFromTheMomentItsOverlayIsMapped) {
  const auto target = show_target();
  const xcb_pixmap_t scene = xcb_generate_id(c());
  xcb_create_pixmap(c(), conn().screen().root_depth, scene, target, kTarget.width, kTarget.height);
  draw_scene(scene);
  xcb_change_window_attributes(c(), target, XCB_CW_BACK_PIXMAP, &scene);
  sync();
  core::log::ScopedCapture logs(core::log::Level::Info);
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1"));
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return red_in_square() == 0;
  })) << "the square was never censored";
  ASSERT_EQ(overlays().size(), 1u);
  const auto overlay = overlays()[0];
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c(), overlay, XCB_CW_EVENT_MASK, &mask);

  // Samples of the square through MIT-SHM.
  const DisplayCoordinates square{kTarget.x + kSquare.x, kTarget.y + kSquare.y, kSquare.width, kSquare.height};
  ASSERT_TRUE(conn().has_shm());
  auto segment = ShmSegment::create(conn(), std::size_t{4} * square.width * square.height);
  ASSERT_TRUE(segment) << segment.error().display_text();
  auto sample_has_red = [&] {
    auto r = conn().reply(
        xcb_shm_get_image_reply,
        xcb_shm_get_image(c(), root(), static_cast<std::int16_t>(square.x), static_cast<std::int16_t>(square.y),
                          static_cast<std::uint16_t>(square.width), static_cast<std::uint16_t>(square.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment->seg(), 0),
        "ShmGetImage");
    EXPECT_TRUE(r);
    const auto* px = reinterpret_cast<const std::uint32_t*>(segment->data());
    return std::any_of(px, px + square.width * square.height,
                       [](std::uint32_t p) { return (p & 0xffffffu) == 0xff0000u; });
  };

  // Minimised.
  const std::uint32_t iconic[] = {3, XCB_WINDOW_NONE};
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, target, conn().atom("WM_STATE"), conn().atom("WM_STATE"), 32, 2,
                      iconic);
  xcb_unmap_window(c(), target);
  ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, overlay)) << "the overlay stayed up over a minimised window";
  // Restored.
  const std::uint32_t normal[] = {1, XCB_WINDOW_NONE};
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, target, conn().atom("WM_STATE"), conn().atom("WM_STATE"), 32, 2,
                      normal);
  const std::uint64_t frames_before = frames_.load();
  const auto restored_at = Clock::now();
  xcb_map_window(c(), target);
  ASSERT_TRUE(wait_event(XCB_MAP_NOTIFY, overlay)) << "the overlay was not shown again";
  const auto overlay_mapped_at = Clock::now();
  // Sampled until a frame captured after the restore has been presented, and a while after it.
  int samples = 0;
  int red_samples = 0;
  std::optional<Clock::time_point> last_red;
  std::optional<int> samples_after_frame;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && (!samples_after_frame || *samples_after_frame < 50)) {
    const bool red = sample_has_red();
    ++samples;
    if (red) {
      ++red_samples;
      last_red = Clock::now();
    }
    if (samples_after_frame) {
      ++*samples_after_frame;
    } else if (frames_.load() > frames_before) {
      samples_after_frame = 0;
    }
  }
  segment->detach(conn());
  ASSERT_TRUE(samples_after_frame) << "no frame was presented after the restore";
  using ms = std::chrono::duration<double, std::milli>;
  const double uncensored_ms = last_red ? ms(*last_red - overlay_mapped_at).count() : 0.0;
  RecordProperty("uncensored_ms_after_overlay_map", std::to_string(uncensored_ms));
  std::printf(
      "restore: overlay mapped %.1f ms after the target; %d of %d samples red; red until %.1f ms after the "
      "overlay's map\n",
      ms(overlay_mapped_at - restored_at).count(), red_samples, samples, uncensored_ms);
  EXPECT_EQ(red_samples, 0) << "the square showed in " << red_samples << " of " << samples << " samples";
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  xcb_free_pixmap(c(), scene);
}

// A frame of 800 × 600 goes into the model at 0.8 of its size; the square at 202 comes back at 202.5.
// The default bar (area size 1) covers it whole.
TEST_F(DisplayProcessRun, TheDefaultBarCoversASquareDetectedBetweenPixels) {
  constexpr DisplayCoordinates kWindow{100, 100, 800, 600};
  constexpr DisplayCoordinates kAt{202, 202, 100, 100};  // in the window
  const auto target = create_window(kWindow);
  map_and_wait(target);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWindow.width) * kWindow.height);
  for (std::int32_t y = 0; y < kWindow.height; ++y)
    for (std::int32_t x = 0; x < kWindow.width; ++x)
      pixels[static_cast<std::size_t>(y) * kWindow.width + x] =
          contains_inclusive({kAt.x, kAt.y, kAt.width - 1, kAt.height - 1}, x, y) ? kRed : scene_pixel(x, y);
  const auto draw = [&] { put_pixels(target, kWindow.width, kWindow.height, pixels); };
  draw();
  core::log::ScopedCapture logs(core::log::Level::Info);
  auto instance = start(Display::window(XWindow{target}), {}, InstanceStatus::starting, [](config::PersistentState& s) {
    s.censor_config.censor_selections.at(0).bar_censor_config = s.censor_config.default_bar_censor_config;
  });
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(eventually(
      [&] {
        draw();
        const auto m = logs.messages();
        return std::any_of(m.begin(), m.end(),
                           [](const std::string& l) { return l.find("tracked_output_count=1") != std::string::npos; });
      },
      std::chrono::seconds(30)));
  const auto red_left = [&] {
    int red = 0;
    for (const std::uint32_t p : screen_pixels({kWindow.x + kAt.x, kWindow.y + kAt.y, kAt.width, kAt.height}))
      red += (p & 0xffffffu) == 0xff0000u ? 1 : 0;
    return red;
  };
  int last = 0;
  EXPECT_TRUE(eventually(
      [&] {
        draw();
        last = red_left();
        return last == 0;
      },
      std::chrono::seconds(30)))
      << last << " red pixels of the square stayed uncovered";
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
}

// A desktop background set as the root window's own colour (no `_XROOTPMAP_ID`) is what the monitor's
// overlay shows around the windows, exactly.
TEST_F(DisplayProcessRun, AMonitorInstanceMirrorsAPlainRootBackground) {
  delete_property(root(), "_XROOTPMAP_ID");
  constexpr std::uint32_t kBackground = 0xff5a6b7cu;
  xcb_change_window_attributes(c(), root(), XCB_CW_BACK_PIXEL, &kBackground);
  xcb_clear_area(c(), 0, root(), 0, 0, 0, 0);
  sync();
  const auto target = show_target();
  core::log::ScopedCapture logs(core::log::Level::Info);
  auto instance = start(Display::monitor(RandrMonitor{left_}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1"));
  // The censor on the screen: what shows is the overlay's picture.
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return red_in_square() == 0;
  }));
  const auto screen = screen_pixels(kLeftMonitor);
  int wrong = 0;
  for (std::int32_t y = 0; y < kLeftMonitor.height; ++y)
    for (std::int32_t x = 0; x < kLeftMonitor.width; ++x) {
      if (contains_inclusive({kTarget.x, kTarget.y, kTarget.width - 1, kTarget.height - 1}, x, y)) continue;
      wrong += screen[static_cast<std::size_t>(y) * kLeftMonitor.width + x] != kBackground ? 1 : 0;
    }
  EXPECT_EQ(wrong, 0) << "pixels of the desktop differ from the root's background";
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  const std::uint32_t black = 0xff000000u;
  xcb_change_window_attributes(c(), root(), XCB_CW_BACK_PIXEL, &black);
  xcb_clear_area(c(), 0, root(), 0, 0, 0, 0);
  sync();
}

// At the program's exit its main thread stops taking tasks before the instances are told to return: the
// window instance's hooks are then released in place, which is no error.
TEST_F(DisplayProcessRun, AWindowInstanceReturningAfterTheMainThreadEndedLogsNoError) {
  const auto target = show_target();
  core::log::ScopedCapture logs(core::log::Level::Info);
  // No font files to load (the test's folder has none): the run has no error of its own.
  auto instance = start(Display::window(XWindow{target}), {}, InstanceStatus::starting,
                        [](config::PersistentState& s) { s.censor_config.font_paths.clear(); });
  instance.hooks->wait_for_status(InstanceStatus::running);
  instance.hooks->end_main_thread();
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(count_messages(logs, "Dropping display window event hooks"), 1u);
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error) errors.push_back(e.message);
  EXPECT_EQ(errors, std::vector<std::string>{});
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

// A window made smaller with nothing drawn in it: the frame captured at the old size is not painted, and
// the next one, at the new size, is, without waiting for the window to draw.
TEST_F(DisplayProcessRun, AShrunkenWindowIsPaintedAtItsNewSizeWithoutDrawingAgain) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(eventually([&] { return frames_.load() > 0; }));
  EXPECT_EQ(presented_size_.load(), std::uint64_t{640} << 32 | 480);

  const std::uint32_t size[] = {500, 400};
  xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  sync();
  EXPECT_TRUE(
      eventually([&] { return presented_size_.load() == (std::uint64_t{500} << 32 | 400); }, std::chrono::seconds(30)));
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Display coordinates size changed to `500x400`"),
            messages.end());
}

// A panel moved to the top of a still screen: nothing is drawn, yet the work area's move is followed and a
// picture cut from the new place is shown where the overlay now is, so what it shows lines up with what it
// covers.
TEST_F(DisplayProcessRun, AWorkAreaMovedOnAStillScreenIsFollowedAtOnce) {
  delete_property(root(), "_NET_WORKAREA");
  core::log::ScopedCapture logs(core::log::Level::Info);
  const DisplayCoordinates target_area{kRightMonitor.x + kTarget.x, kTarget.y, kTarget.width, kTarget.height};
  const auto target = create_window(target_area);
  map_and_wait(target);
  draw_scene(target);
  auto instance = start(Display::monitor(RandrMonitor{right_}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(eventually([&] { return frames_.load() > 0; }));

  set_cardinals(root(), "_NET_WORKAREA", {0, 40, 3840, 1040});
  const auto logged = [&](std::string_view text) {
    const auto messages = logs.messages();
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  };
  ASSERT_TRUE(eventually([&] { return logged("Display work coordinates position changed to `1920x40`"); },
                         std::chrono::seconds(30)));
  // Left of the censored square, the screen holds the scene exactly as the target draws it.
  const DisplayCoordinates probe{target_area.x, target_area.y, 150, 120};
  EXPECT_TRUE(eventually([&] {
    const auto pixels = screen_pixels(probe);
    for (std::int32_t y = 0; y < probe.height; ++y)
      for (std::int32_t x = 0; x < probe.width; ++x)
        if ((pixels[static_cast<std::size_t>(y) * probe.width + x] & 0xffffffu) != (scene_pixel(x, y) & 0xffffffu))
          return false;
    return true;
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
