// One instance end to end on a live display: the real capture, the generated detection model under ONNX
// Runtime, the canvas and the overlay, driven through `display_process_task` and a test host.

#include "../support/read_file.hpp"
#include "display_process_run_fixture.hpp"

namespace tessaly::platform::testing {
namespace {

using tessaly::testing::read_bytes;
using tessaly::testing::read_text;

// Whether `dir` holds the two screenshot files and nothing else, each written to its end. A picture is
// written to a temporary file beside it and renamed: while any other file is there, a write is under way.
bool screenshot_pair_written(const fs::path& dir) {
  static constexpr std::string_view kPngEnd{"IEND\xae\x42\x60\x82", 8};
  std::error_code ec;
  int complete = 0;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with("_captured.png") && !name.ends_with("_rendered.png")) return false;
    if (!read_text(entry.path()).ends_with(kPngEnd)) return false;
    ++complete;
  }
  return !ec && complete == 2;
}

// The pair in `dir` as the screenshot key writes it: the captured picture shows the square, the rendered one
// the censor over it; both RGBA PNGs of the target's size.
void expect_screenshot_pair(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto png = read_bytes(entry.path());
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
    return red_in_square() == 0 && pattern_around_square_shows();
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
    return red_in_square() == 0 && pattern_around_square_shows();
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
  // A closed window is the user's doing, no error: one INFO line says why the instance ended.
  const WindowEndLines lines = window_end_lines(logs);
  EXPECT_EQ(lines.errors, std::vector<std::string>{});
  EXPECT_EQ(lines.ends, 1u);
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
    EXPECT_TRUE(
        eventually([&] { return red_in_square() == 0 && pattern_around_square_shows(); }, std::chrono::seconds(60)))
        << "the still square stayed red";
    expect_pattern_around_square();
    ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  }
}

// An instance whose model file is missing runs but censors nothing: it says why to the instances state, once,
// and says it no more once a configuration gives it a model that loads.
TEST_F(DisplayProcessRun, AnInstanceWhoseModelCannotLoadSaysSoUntilAModelLoads) {
  const auto target = show_target();
  auto instance =
      start(Display::window(XWindow{target}), {}, InstanceStatus::starting, [&](config::PersistentState& s) {
        s.scan_config.available_ml_models.at(s.scan_config.ml_model).path = home_ / "missing.onnx";
      });
  instance.hooks->wait_for_status(InstanceStatus::running);
  constexpr std::string_view kUnreadable = "There was an error reading the bytes of the active ML model";
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return instance.hooks->cannot_censor() == kUnreadable;
      },
      std::chrono::seconds(60)))
      << "said: " << instance.hooks->cannot_censor().value_or("nothing");
  const std::size_t emitted = instance.hooks->emitted().size();
  const std::uint64_t frames = frames_.load();
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return frames_.load() >= frames + 10;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(instance.hooks->emitted().size(), emitted) << "the instances state was sent again with later frames";
  // Nothing it has not scanned is shown: the window stays covered, the reason written on the cover.
  EXPECT_EQ(red_in_square(), 0) << "the square showed with no scan";
  EXPECT_FALSE(pattern_around_square_shows()) << "the window showed with no scan";

  config::PartialPersistentState update;
  update.scan_config = tessaly::testing::whole_scan_update(instance_state().scan_config);
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::SetConfiguration{update}));
  ASSERT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return !instance.hooks->cannot_censor().has_value();
      },
      std::chrono::seconds(60)))
      << "still said: " << instance.hooks->cannot_censor().value_or("");
  EXPECT_TRUE(eventually(
      [&] {
        draw_scene(target);
        return red_in_square() == 0 && pattern_around_square_shows();
      },
      std::chrono::seconds(60)))
      << "the model that loads never censored the square";
}

TEST_F(DisplayProcessRun, AScreenshotOnAStillScreenIsTakenFromTheLastFrame) {
  const auto target = show_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(
      eventually([&] { return red_in_square() == 0 && pattern_around_square_shows(); }, std::chrono::seconds(60)));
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
  ASSERT_TRUE(
      eventually([&] { return red_in_square() == 0 && pattern_around_square_shows(); }, std::chrono::seconds(60)));
  watch_moved_ = true;
  draw_scene(target, kMoved);  // just after that scan; nothing is drawn after it
  // The moved square shows uncensored at first unless the machine took a second to get here.
  EXPECT_TRUE(eventually([&] { return moved_seen_.load() == Moved::Censored; }, std::chrono::seconds(60)))
      << "the last picture was never scanned";
  expect_pattern_around_square();
  watch_moved_ = false;
}

}  // namespace
}  // namespace tessaly::platform::testing
