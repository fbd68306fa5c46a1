// Display process runs whose target window, monitors or desktop change under them: the capture recreated
// or the instance ended, the overlay kept in place (see display_process_run_test.cpp).

#include "display_process_run_fixture.hpp"

namespace tessaly::platform::testing {
namespace {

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
  // The user closing the window is no error: one INFO line says why the instance ended.
  const WindowEndLines lines = window_end_lines(logs);
  EXPECT_EQ(lines.errors, std::vector<std::string>{});
  EXPECT_EQ(lines.ends, 1u);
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
    return red_in_square() == 0 && pattern_around_square_shows();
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
    return red_in_square() == 0 && pattern_around_square_shows();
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
  EXPECT_TRUE(eventually([&] { return pattern_around_square_shows(target_area); }));
}

}  // namespace
}  // namespace tessaly::platform::testing
