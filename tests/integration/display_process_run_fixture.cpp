/*
 * Runs a display process inside a test, feeds it a window with a known picture, and judges what
 * comes out. Starting an instance hooks a callback into its loop; each presented picture is
 * classified and counted there, and the loop can then be stopped at a gate until the test lets it
 * go. Other helpers judge the real screen instead, by comparing pixels with the drawn pattern and
 * looking for pure red. The gate must be opened before the fixture goes away, or a held loop would
 * stay blocked.
 */
#include "display_process_run_fixture.hpp"

namespace tessaly::platform::testing {

// Builds the settings shared by the instances: synchronous scans, one fixed section and the
// red-square test model. The model's key in the map has to match the selected ml_model, both 0
// here.
config::PersistentState instance_state() {
  config::PersistentState s;
  // The default censor selections, the bar's area grown by a tenth so that it covers the model's box
  // (within 1.5 pixels of the square) with room to spare; the built-in fonts those of the built program.
  auto defaults = state::default_persistent_state_for(TESSALY_BUILT_PROGRAM);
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

// Counts messages equal to the whole text, unlike frames_until_logged, which accepts a part of a
// message.
std::size_t count_messages(const core::log::ScopedCapture& logs, std::string_view text) {
  const auto messages = logs.messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

WindowEndLines window_end_lines(const core::log::ScopedCapture& logs) {
  WindowEndLines lines;
  for (const auto& e : logs.events()) {
    // No part of the instance (its loop, the overlay, the capture) takes the closing for an error.
    if (e.level == core::log::Level::Error) lines.errors.push_back(e.target + ": " + e.message);
    // Errors were collected above from every target; the end lines count only when the display
    // process itself logged them.
    if (e.target != "tessaly_lib::display_process") continue;
    if (e.level == core::log::Level::Info && e.message.starts_with("The display `Window(XWindow(")) ++lines.ends;
  }
  return lines;
}

void DisplayProcessRun::SetUp() {
  X11Test::SetUp();
  std::string pattern = (fs::temp_directory_path() / "display_process_home_XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name from here on. HOME
  // then points there, and XDG_CONFIG_HOME is cleared because it would take precedence over HOME.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  home_ = pattern;
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

void DisplayProcessRun::TearDown() {
  // Comes first so that a loop waiting at the gate can go on before its home directory is removed.
  release_loop();
  fs::remove_all(home_);
}

DisplayProcessRun::Instance DisplayProcessRun::start(const Display& display,
                                                     std::shared_ptr<dp::WindowAttributeService> attributes,
                                                     std::optional<InstanceStatus> status,
                                                     const std::function<void(config::PersistentState&)>& adjust) {
  auto hooks = std::make_shared<TestAppHooks>(status);
  auto [tx, rx] = core::unbounded_channel<dp::DisplayProcessMessage>();
  dp::DisplayProcessOptions options;
  options.inference = {&runtime_, &core::real_clock()};
  // The callback keeps a bare pointer to the fixture, so the fixture must outlive the instance's
  // loop.
  options.on_frame_presented = [this](const dp::FrameSurface& picture) { frame_presented(picture); };
  options.window_attributes = std::move(attributes);
  auto state = instance_state();
  if (adjust) adjust(state);
  state.instances_config.disable_windows_transitions = true;
  if (adjust) adjust(state);
  auto done =
      dp::spawn_display_process_task(runtime_, hooks, display, std::move(rx), tx, std::move(state), 1.0, options);
  // The task took the receiver; the returned instance keeps a sender, through which a test can
  // send it messages.
  return {hooks, std::move(tx), std::move(done)};
}

xcb_window_t DisplayProcessRun::show_target() {
  const auto w = create_window(kTarget);
  // Mapped before drawing, since X does not keep what is drawn into an unmapped window.
  map_and_wait(w);
  draw_scene(w);
  return w;
}

// Fills the client area row by row with the pattern and a red square. The square's width and
// height are passed less one because the far edges count as inside: 40 pixels from x = 10 end at x
// = 49.
void DisplayProcessRun::draw_scene(xcb_window_t w, const DisplayCoordinates& square) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kTarget.width) * kTarget.height);
  for (std::int32_t y = 0; y < kTarget.height; ++y)
    for (std::int32_t x = 0; x < kTarget.width; ++x)
      pixels[static_cast<std::size_t>(y) * kTarget.width + x] =
          contains_inclusive({square.x, square.y, square.width - 1, square.height - 1}, x, y) ? kRed
                                                                                              : scene_pixel(x, y);
  put_pixels(w, kTarget.width, kTarget.height, pixels);
  sync();
}

// Redraws on each poll so that the instance keeps getting changes to capture. The search covers
// the whole capture, so a message logged before the call also ends the wait.
bool DisplayProcessRun::frames_until_logged(xcb_window_t w, const core::log::ScopedCapture& logs,
                                            std::string_view text) {
  return eventually(
      [&] {
        draw_scene(w);
        for (const auto& m : logs.messages())
          if (m.find(text) != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30));
}

// Looks only at the root's direct children and returns them in X's stacking order, bottom first. A
// failed query gives an empty list.
std::vector<xcb_window_t> DisplayProcessRun::overlays() {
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

// The square is relative to the target and shifted by kTarget's origin, so the result holds only
// while the window is at that position. The mask drops the top byte, which carries no colour.
int DisplayProcessRun::red_in_square(const DisplayCoordinates& in_target) {
  const DisplayCoordinates square{kTarget.x + in_target.x, kTarget.y + in_target.y, in_target.width, in_target.height};
  int red = 0;
  for (const std::uint32_t p : screen_pixels(square)) red += (p & 0xffffffu) == 0xff0000u ? 1 : 0;
  return red;
}

// The probe must stay clear of the square, as it is compared with the pattern alone. A mismatch
// ends this function but not its caller, which has to check for a fatal failure itself.
void DisplayProcessRun::expect_pattern_around_square() {
  const DisplayCoordinates probe{kTarget.x, kTarget.y, 150, 120};
  const auto pixels = screen_pixels(probe);
  for (std::int32_t y = 0; y < probe.height; ++y)
    for (std::int32_t x = 0; x < probe.width; ++x)
      ASSERT_EQ(pixels[static_cast<std::size_t>(y) * probe.width + x] & 0xffffffu, scene_pixel(x, y) & 0xffffffu)
          << x << "," << y;
}

// The same comparison as a plain answer, fit for polling and for a target that has moved.
bool DisplayProcessRun::pattern_around_square_shows(const DisplayCoordinates& target) {
  const DisplayCoordinates probe{target.x, target.y, 150, 120};
  const auto pixels = screen_pixels(probe);
  for (std::int32_t y = 0; y < probe.height; ++y)
    for (std::int32_t x = 0; x < probe.width; ++x)
      if ((pixels[static_cast<std::size_t>(y) * probe.width + x] & 0xffffffu) != (scene_pixel(x, y) & 0xffffffu))
        return false;
  return true;
}

void DisplayProcessRun::frame_presented(const dp::FrameSurface& picture) {
  if (inspect_.load()) inspect(picture);
  if (watch_moved_.load()) moved_seen_ = moved_square_state(picture);
  presented(picture);
  // Width in the upper 32 bits, height in the lower: 640 × 480 is stored as 640 << 32 | 480, which
  // keeps the two together.
  presented_size_ = std::uint64_t{picture.width()} << 32 | picture.height();
  // Counted after the checks, so a higher count means this picture's results are already recorded.
  ++frames_;
  std::unique_lock lock(gate_mutex_);
  if (!hold_) return;
  held_ = true;
  gate_.notify_all();
  // Waiting gives up the mutex, which lets release_loop clear the flag.
  gate_.wait(lock, [&] { return !hold_; });
  held_ = false;
}

// Returns once the loop stands still in frame_presented; release_loop must follow. The flag is set
// before drawing so that the resulting frame cannot slip past the gate, and the mutex is free
// meanwhile because the loop needs it to report that it is held.
void DisplayProcessRun::hold_loop_after_a_frame(xcb_window_t w) {
  {
    std::lock_guard lock(gate_mutex_);
    hold_ = true;
  }
  draw_scene(w);
  std::unique_lock lock(gate_mutex_);
  gate_.wait(lock, [&] { return held_; });
}

void DisplayProcessRun::release_loop() {
  std::lock_guard lock(gate_mutex_);
  hold_ = false;
  gate_.notify_all();
}

void DisplayProcessRun::inspect(const dp::FrameSurface& picture) {
  const auto bytes = picture.bytes();
  // Bytes lie in blue, green, red order, so 0, 0, 255 becomes 0xff0000. Rows are stepped by the
  // stride, which may exceed width × 4.
  auto rgb = [&](std::int32_t x, std::int32_t y) {
    const std::uint8_t* p = &bytes[static_cast<std::size_t>(y) * picture.stride() + static_cast<std::size_t>(x) * 4];
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  };
  bool red = false;
  for (std::int32_t y = kSquare.y; y < kSquare.y + kSquare.height && !red; ++y)
    for (std::int32_t x = kSquare.x; x < kSquare.x + kSquare.width && !red; ++x) red = rgb(x, y) == 0xff0000u;
  // Any departure from the pattern in this 80 × 30 area counts as status text.
  bool status = false;
  for (std::int32_t y = 225; y < 255 && !status; ++y)
    for (std::int32_t x = 310; x < 390 && !status; ++x) status = rgb(x, y) != (scene_pixel(x, y) & 0xffffffu);
  // A picture can count as both uncensored and with status; it is clean only when it is neither.
  if (red) ++uncensored_;
  if (status) {
    ++with_status_;
    status_seen_ = true;
  } else if (!red) {
    ++clean_;
    if (status_seen_) ++clean_after_status_;
  }
}

DisplayProcessRun::Moved DisplayProcessRun::moved_square_state(const dp::FrameSurface& picture) {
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
  // An untouched pattern means the square has not arrived. Otherwise one pure red pixel is enough
  // for Red, even if the rest is covered, and a change without red is Censored.
  return scene ? Moved::NotYet : red ? Moved::Red : Moved::Censored;
}

}  // namespace tessaly::platform::testing
