// Display process runs whose settings change while they run: what is shown meanwhile, when a configuration
// takes effect, and settings the painters cannot show (see display_process_run_test.cpp).

#include <limits>

#include "display_process_run_fixture.hpp"

namespace tessaly::platform::testing {
namespace {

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
  std::shared_ptr<RecordingAttributes> last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedCapture logs(core::log::Level::Info);
    auto attributes = std::make_shared<RecordingAttributes>();
    last = attributes;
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
  // The last instance's guard was released: a monitor starts on its desktop again.
  EXPECT_TRUE(dp::start_dwm_attribute_monitor(last, {}, std::vector<XWindow>{}));
}

// The instance's censor selection replaced, as a configuration from the page or the local API replaces it.
dp::message::SetConfiguration censor_selection(config::CensorSelection selection) {
  config::PartialPersistentState change;
  change.censor_config = config::PartialCensorConfig{};
  change.censor_config->censor_selections = std::vector<config::CensorSelection>{std::move(selection)};
  return dp::message::SetConfiguration{std::move(change)};
}

// Settings that once ended the process (a splatter whose blots outgrow the drawing range, within the
// editors' ranges) paint within bounds and name the bound; settings that cannot be painted are covered
// plainly, named once; the instance runs on and paints again once the settings change.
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

  // A border whose size is no number: every frame covers the square plainly instead.
  config::CensorSelection wide_border = bar;
  wide_border.bar_censor_config->stroke =
      config::CensorStrokeConfig{std::numeric_limits<float>::quiet_NaN(), config::Color(0xFFFF0000)};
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

// The exit hint ("ALT + SHIFT + E to exit" in the bottom right corner) is drawn only while the Exit action
// has a key: an unbound one leaves the corner as the target shows it.
TEST_F(DisplayProcessRun, TheExitHintShowsOnlyForABoundExitKey) {
  const auto target = show_target();
  const DisplayCoordinates corner{kTarget.width - 260, kTarget.height - 40, 260, 40};  // in the target
  const auto corner_changed = [&] {
    const auto pixels = screen_pixels({kTarget.x + corner.x, kTarget.y + corner.y, corner.width, corner.height});
    std::size_t changed = 0;
    for (std::int32_t y = 0; y < corner.height; ++y)
      for (std::int32_t x = 0; x < corner.width; ++x)
        changed += (pixels[static_cast<std::size_t>(y) * corner.width + x] & 0xffffffu) !=
                   (scene_pixel(corner.x + x, corner.y + y) & 0xffffffu);
    return changed;
  };
  const struct {
    const char* name;
    config::Keybind exit;
    bool hint;
  } cases[] = {{"unbound", config::Keybind{}, false},
               {"Alt+Shift+E", config::Keybind{{false, false, true, true}, {0x12}}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance =
        start(Display::window(XWindow{target}), {}, InstanceStatus::starting, [&](config::PersistentState& s) {
          s.debug_config.exit_keybind_overlay = true;
          s.keybinds_config.exit = c.exit;
        });
    instance.hooks->wait_for_status(InstanceStatus::running);
    // A censored square: the overlay shows a picture painted with the model's detections, and its texts.
    ASSERT_TRUE(eventually(
        [&] {
          draw_scene(target);
          return red_in_square() == 0 && pattern_around_square_shows();
        },
        std::chrono::seconds(60)));
    if (c.hint)
      EXPECT_TRUE(eventually([&] { return corner_changed() > 0; }, std::chrono::seconds(30))) << "no hint drawn";
    else
      EXPECT_EQ(corner_changed(), 0u) << "a hint drawn for an unbound key";
    ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  }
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

}  // namespace
}  // namespace tessaly::platform::testing
