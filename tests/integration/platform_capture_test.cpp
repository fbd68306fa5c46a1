#include "platform/capture.hpp"

#include <functional>
#include <vector>

#include <xcb/composite.h>

#include "core/display.hpp"
#include "platform/cloak_record.hpp"
#include "platform/overlay.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

std::uint32_t pixel_at(const FramePixels& f, std::uint32_t x, std::uint32_t y) {
  std::uint32_t p = 0;
  std::memcpy(&p, f.data() + std::size_t{y} * f.stride() + std::size_t{x} * 4, 4);
  return p;
}

class Capture : public X11Test {
 protected:
  // Frames until one satisfies `accept`, or none within the timeout.
  std::optional<CapturedFrame> frame_where(CaptureSession& session,
                                           const std::function<bool(const FramePixels&)>& accept,
                                           Clock::duration timeout = kEventTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto frame = session.frames().recv_for(deadline - Clock::now());
      if (!frame) return std::nullopt;
      if (accept(frame->pixels)) return std::move(*frame);
    }
    return std::nullopt;
  }

  // Probes across the frame, corners included: the pattern as drawn from (dx, dy).
  static bool shows_pattern(const FramePixels& f, std::int32_t dx = 0, std::int32_t dy = 0) {
    const std::uint32_t w = f.width() - 1;
    const std::uint32_t h = f.height() - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {w, 0u}, {0u, h}, {w, h}, {w / 2, h / 2}, {17u, 93u}, {w - 5, h / 3}})
      if (pixel_at(f, x, y) != pattern_pixel(static_cast<std::int32_t>(x) + dx, static_cast<std::int32_t>(y) + dy))
        return false;
    return true;
  }
};

TEST_F(Capture, WindowIsCapturedExactlyEvenUnderAnotherWindow) {
  const DisplayCoordinates r{100, 120, 320, 240};
  const auto w = create_window(r);
  map_and_wait(w);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "plain requests");
    auto session = CaptureSession::start(Display::window(XWindow{w}), r.width, r.height, 60, {.allow_shm = shm});
    ASSERT_TRUE(session) << session.error().display_text();
    EXPECT_EQ(session->uses_shm(), shm);
    draw_pattern(w, r.width, r.height);
    auto frame = frame_where(*session, [](const FramePixels& f) { return shows_pattern(f); });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels.width(), 320u);
    EXPECT_EQ(frame->pixels.height(), 240u);

    // Covered by another window, then redrawn with a shifted pattern: the frame shows the window alone.
    const auto cover = create_window({50, 50, 300, 300}, 0xffff0000);
    map_and_wait(cover);
    draw_pattern(w, r.width, r.height, 5, 9);
    frame = frame_where(*session, [](const FramePixels& f) { return shows_pattern(f, 5, 9); });
    EXPECT_TRUE(frame);
    xcb_destroy_window(c(), cover);
    draw_pattern(w, r.width, r.height);
    sync();
  }
}

TEST_F(Capture, FramesTakeTheRequestedSizeClippedOrPaddedWithBlack) {
  const auto w = create_window({10, 10, 200, 100});
  map_and_wait(w);
  auto session = CaptureSession::start(Display::window(XWindow{w}), 300, 50, 60);
  ASSERT_TRUE(session);
  draw_pattern(w, 200, 100);
  auto frame = frame_where(*session, [](const FramePixels& f) {
    return f.width() == 300 && pixel_at(f, 199, 49) == pattern_pixel(199, 49) && pixel_at(f, 200, 0) == 0xff000000u;
  });
  EXPECT_TRUE(frame);

  ASSERT_TRUE(session->resize(200, 100));
  frame = frame_where(*session,
                      [](const FramePixels& f) { return f.width() == 200 && f.height() == 100 && shows_pattern(f); });
  EXPECT_TRUE(frame);
  EXPECT_FALSE(session->resize(0, 100));
}

TEST_F(Capture, HeldFramesStayIntactWhileNewerOnesReplaceWaitingOnes) {
  const auto w = create_window({0, 0, 64, 64});
  map_and_wait(w);
  auto session = CaptureSession::start(Display::window(XWindow{w}), 64, 64, 1000);
  ASSERT_TRUE(session);
  fill(w, 64, 64, 0xff0000ff);
  auto held = frame_where(*session, [](const FramePixels& f) { return pixel_at(f, 10, 10) == 0xff0000ff; });
  ASSERT_TRUE(held);
  // While the held frame keeps one buffer, the other cycles through the channel.
  for (std::uint32_t color : {0xff00ff00u, 0xffff0000u, 0xff123456u}) {
    fill(w, 64, 64, color);
    EXPECT_TRUE(frame_where(*session, [color](const FramePixels& f) { return pixel_at(f, 63, 63) == color; }));
  }
  EXPECT_EQ(pixel_at(held->pixels, 10, 10), 0xff0000ffu);
}

TEST_F(Capture, OnDemandTheFirstFrameComesAtOnceAndEachFurtherOneOnceAskedFor) {
  const auto w = create_window({0, 0, 64, 64});
  map_and_wait(w);
  fill(w, 64, 64, 0xff0000ff);
  auto session = CaptureSession::start(Display::window(XWindow{w}), 64, 64, 1000, {.on_demand = true});
  ASSERT_TRUE(session);
  auto first = frame_where(*session, [](const FramePixels& f) { return pixel_at(f, 10, 10) == 0xff0000ff; });
  ASSERT_TRUE(first);
  for (std::uint32_t color : {0xff00ff00u, 0xffff0000u}) {
    fill(w, 64, 64, color);  // damage, but nobody asked for a frame yet
    EXPECT_FALSE(session->frames().recv_for(std::chrono::milliseconds(300))) << "a frame nobody asked for";
    session->request_frame();
    auto next = session->frames().recv_for(kEventTimeout);
    ASSERT_TRUE(next);
    EXPECT_EQ(pixel_at(next->pixels, 63, 63), color);
  }
  // Asked for twice while nothing changed: one frame once the window changes, none for the change after.
  // (Asked for twice while a change waits, the capture may come between the two asks: two frames.)
  session->request_frame();
  session->request_frame();
  fill(w, 64, 64, 0xff123456u);
  auto asked = session->frames().recv_for(kEventTimeout);
  ASSERT_TRUE(asked);
  EXPECT_EQ(pixel_at(asked->pixels, 63, 63), 0xff123456u);
  fill(w, 64, 64, 0xff654321u);
  EXPECT_FALSE(session->frames().recv_for(std::chrono::milliseconds(300))) << "the same one frame asked for twice";
}

// A frame asked for by a later time is not captured long before it; asked for again by an earlier time
// (the earliest holds), it comes at once, drawn as the display is then.
TEST_F(Capture, OnDemandAFrameAskedForByALaterTimeWaitsForItsTurn) {
  const auto w = create_window({0, 0, 64, 64});
  map_and_wait(w);
  fill(w, 64, 64, 0xff0000ff);
  auto session = CaptureSession::start(Display::window(XWindow{w}), 64, 64, 1000, {.on_demand = true});
  ASSERT_TRUE(session);
  ASSERT_TRUE(frame_where(*session, [](const FramePixels& f) { return pixel_at(f, 10, 10) == 0xff0000ff; }));
  fill(w, 64, 64, 0xff00ff00u);
  session->request_frame_by(Clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(session->frames().recv_for(std::chrono::milliseconds(300))) << "captured long before it was wanted";
  fill(w, 64, 64, 0xffff0000u);
  session->request_frame_by(Clock::now() - std::chrono::seconds(1));
  auto next = session->frames().recv_for(kEventTimeout);
  ASSERT_TRUE(next);
  EXPECT_EQ(pixel_at(next->pixels, 63, 63), 0xffff0000u);
  EXPECT_FALSE(session->frames().try_recv()) << "two frames for one request";
}

// Every change that can move or resize what a session captures is counted in the geometry serial of the
// first frame drawn after it, and such a frame comes even when nothing was drawn; drawing counts nothing.
// Changes of what a frame may show are counted in the first frame drawn after them: those that may move or
// size what is captured in its geometry serial, those that may lay it out anew in its layout serial (a
// window's size, and a resize gone again before the frame, but not a move; a monitor's RandR changes).
TEST_F(Capture, GeometryAndLayoutChangesAreCountedInTheFirstFrameDrawnAfterThem) {
  const DisplayCoordinates r{100, 120, 320, 240};
  const auto w = create_window(r);
  map_and_wait(w);
  const auto other = create_window({1000, 500, 100, 100});
  const auto configure = [&](std::uint16_t mask, std::vector<std::uint32_t> values) {
    xcb_configure_window(c(), w, mask, values.data());
    sync();
  };
  struct Case {
    const char* name;
    bool window_instance;
    bool counted;
    bool laid_out;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"window: drawn in", true, false, false, [&] { fill(w, r.width, r.height, 0xff00ff00u); }},
      {"window: moved", true, true, false, [&] { configure(XCB_CONFIG_WINDOW_X, {130}); }},
      {"window: resized", true, true, true, [&] { configure(XCB_CONFIG_WINDOW_WIDTH, {300}); }},
      {"window: resized and back", true, true, true,
       [&] {
         configure(XCB_CONFIG_WINDOW_WIDTH, {360});
         configure(XCB_CONFIG_WINDOW_WIDTH, {300});
       }},
      {"window: frame extents set", true, true, true,
       [&] {
         set_cardinals(w, "_GTK_FRAME_EXTENTS", {4, 4, 4, 4});
       }},
      {"window: resource database set", true, true, false,
       [&] { set_text(root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, "Xft.dpi:\t144\n"); }},
      {"window: a monitor deleted", true, true, false, [&] { xcb_randr_delete_monitor(c(), root(), right_); }},
      {"monitor: drawn in a window", false, false, false, [&] { fill(w, r.width, r.height, 0xff0000ffu); }},
      {"monitor: work area set", false, true, false,
       [&] {
         set_cardinals(root(), "_NET_WORKAREA", {0, 30, 3840, 1050});
       }},
      {"monitor: a window mapped", false, true, false, [&] { map_and_wait(other); }},
      {"monitor: a window moved", false, true, false, [&] { configure(XCB_CONFIG_WINDOW_Y, {140}); }},
      {"monitor: a monitor set", false, true, true,
       [&] {
         set_monitor(right_, {1920, 0, 1600, 900}, false, {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Display display = c.window_instance ? Display::window(XWindow{w}) : Display::monitor(RandrMonitor{left_});
    auto session = CaptureSession::start(display, 320, 240, 1000, {.on_demand = true});
    ASSERT_TRUE(session) << session.error().display_text();
    auto first = session->frames().recv_for(kEventTimeout);
    ASSERT_TRUE(first);
    c.change();
    sync();
    session->request_frame();
    auto next = session->frames().recv_for(kEventTimeout);
    ASSERT_TRUE(next) << "no frame came after the change";
    if (c.counted)
      EXPECT_GT(next->geometry_serial, first->geometry_serial);
    else
      EXPECT_EQ(next->geometry_serial, first->geometry_serial);
    if (c.laid_out)
      EXPECT_GT(next->layout_serial, first->layout_serial);
    else
      EXPECT_EQ(next->layout_serial, first->layout_serial);
  }
}

// A censored window is redirected by its overlay, so its frame's picture holds nothing of it: a window's
// capture, and a monitor's for the windows the root's record names, put the window's own picture over its
// frame's. Both show the window's content where it lies in its frame.
TEST_F(Capture, AFramedWindowHeldRedirectedIsCapturedFromItsOwnPicture) {
  constexpr DisplayCoordinates kFrame{100, 120, 420, 330};
  constexpr DisplayCoordinates kClient{10, 30, 400, 300};  // in the frame
  const auto frame = create_window(kFrame, 0xff00ff00u);
  const auto client = create_window(kClient, 0xff202020u, frame);
  xcb_map_window(c(), client);
  map_and_wait(frame);
  draw_pattern(client, kClient.width, kClient.height);
  auto holder = Connection::open();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->check(xcb_composite_redirect_window_checked(holder->get(), client, XCB_COMPOSITE_REDIRECT_MANUAL),
                            "CompositeRedirectWindow"));
  const auto recorded =
      cloak_record::hold(holder->get(), root(), cloak_record::Entry{cloak_record::new_holder(), client, frame, {}, {}});
  ASSERT_TRUE(recorded);
  // The client in the frame's place: its pattern from the client's corner, the frame's green around it.
  const auto shows_client = [&](const FramePixels& f, std::int32_t x0, std::int32_t y0) {
    for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, 299}, {399, 299}, {200, 150}})
      if (pixel_at(f, static_cast<std::uint32_t>(x0 + x), static_cast<std::uint32_t>(y0 + y)) != pattern_pixel(x, y))
        return false;
    return pixel_at(f, static_cast<std::uint32_t>(x0 - 5), static_cast<std::uint32_t>(y0 + 5)) == 0xff00ff00u;
  };
  {
    auto session = CaptureSession::start(Display::window(XWindow{client}), kFrame.width, kFrame.height, 60);
    ASSERT_TRUE(session) << session.error().display_text();
    draw_pattern(client, kClient.width, kClient.height);
    EXPECT_TRUE(frame_where(*session, [&](const FramePixels& f) { return shows_client(f, kClient.x, kClient.y); }))
        << "the window's capture lacks the window";
  }
  {
    auto session = CaptureSession::start(Display::monitor(RandrMonitor{left_}), 1920, 1080, 60);
    ASSERT_TRUE(session) << session.error().display_text();
    draw_pattern(client, kClient.width, kClient.height);
    EXPECT_TRUE(frame_where(*session, [&](const FramePixels& f) {
      return shows_client(f, kFrame.x + kClient.x, kFrame.y + kClient.y);
    })) << "the monitor's capture lacks the window";
  }
  ASSERT_TRUE(cloak_record::release(holder->get(), root(), *recorded));
}

TEST_F(Capture, MonitorCaptureSkipsTheOverlayWhichShowsWhatWasPresented) {
  const DisplayCoordinates r{2000, 100, 300, 200};  // on the right monitor
  const auto w = create_window(r);
  map_and_wait(w);
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{right_}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  EXPECT_EQ(overlay->initial_area(), kRightMonitor);

  auto session = CaptureSession::start(Display::monitor(RandrMonitor{right_}), 1920, 1080, 60);
  ASSERT_TRUE(session) << session.error().display_text();
  draw_pattern(w, r.width, r.height);

  // An opaque frame over the whole monitor.
  auto presenter = Presenter::create(overlay->window(), 1920, 1080);
  ASSERT_TRUE(presenter) << presenter.error().display_text();
  EXPECT_TRUE(presenter->uses_shm());
  std::vector<std::uint32_t> frame(1920 * 1080, 0xff00c000u);
  for (std::size_t i = 0; i < 1920 * 40; ++i) frame[i] = 0xff4080ffu;  // a band along the top
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size() * 4);
  auto sent = presenter->present(bytes, 1920 * 4);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  ASSERT_TRUE(presenter->wait_idle(Clock::now() + kEventTimeout));

  // The screen shows the frame…
  EXPECT_TRUE(eventually([&] {
    const auto top = screen_pixels({1920, 0, 8, 8});
    const auto middle = screen_pixels({2100, 200, 8, 8});
    return top[0] == 0xff4080ffu && middle[0] == 0xff00c000u;
  }));
  // …while the capture shows the window under it, over the black background, the left monitor not at all.
  auto captured = frame_where(*session, [](const FramePixels& f) {
    return pixel_at(f, 80, 100) == pattern_pixel(0, 0) && pixel_at(f, 379, 299) == pattern_pixel(299, 199) &&
           pixel_at(f, 5, 5) == 0xff000000u && pixel_at(f, 1919, 1079) == 0xff000000u;
  });
  EXPECT_TRUE(captured);
}

// A desktop background set as the root window's own background, with no `_XROOTPMAP_ID` (a plain colour
// or a tile, as simple setters do), is captured as it is, even under a full-screen overlay.
TEST_F(Capture, MonitorCaptureShowsTheRootWindowsOwnBackground) {
  delete_property(root(), "_XROOTPMAP_ID");
  const auto set_root_background = [&](std::uint32_t mask, std::uint32_t value) {
    xcb_change_window_attributes(c(), root(), mask, &value);
    xcb_clear_area(c(), 0, root(), 0, 0, 0, 0);
    sync();
  };
  // A tile of 3 × 2 pixels, each different: its origin is the root's.
  const xcb_pixmap_t tile = xcb_generate_id(c());
  xcb_create_pixmap(c(), conn().screen().root_depth, tile, root(), 3, 2);
  put_pixels(tile, 3, 2, {0xff102030, 0xff405060, 0xff708090, 0xffa0b0c0, 0xffd0e0f0, 0xff112233});
  const auto tile_pixel = [](std::int32_t x, std::int32_t y) {
    constexpr std::uint32_t kTile[] = {0xff102030, 0xff405060, 0xff708090, 0xffa0b0c0, 0xffd0e0f0, 0xff112233};
    return kTile[(y % 2) * 3 + x % 3];
  };
  set_root_background(XCB_CW_BACK_PIXMAP, tile);
  xcb_free_pixmap(c(), tile);  // the root keeps it

  const DisplayCoordinates r{2000, 100, 50, 50};  // on the right monitor, which starts at x 1920
  const auto w = create_window(r, 0xff336699);
  map_and_wait(w);
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{right_}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  auto session = CaptureSession::start(Display::monitor(RandrMonitor{right_}), 1920, 1080, 60);
  ASSERT_TRUE(session) << session.error().display_text();
  const auto shows_background = [&](const FramePixels& f, const std::function<std::uint32_t(int, int)>& expected) {
    for (std::uint32_t y = 0; y < f.height(); y += 7)
      for (std::uint32_t x = 0; x < f.width(); x += 5) {
        if (x >= 80 && x < 130 && y >= 100 && y < 150) continue;  // the window
        if (pixel_at(f, x, y) != expected(static_cast<int>(x), static_cast<int>(y))) return false;
      }
    return pixel_at(f, 100, 120) == 0xff336699u;
  };
  auto frame = frame_where(*session, [&](const FramePixels& f) {
    return shows_background(f, [&](int x, int y) { return tile_pixel(x + 1920, y); });
  });
  EXPECT_TRUE(frame) << "the frame does not show the root's tile";
  frame.reset();

  // A plain colour set later shows from the next frame on.
  set_root_background(XCB_CW_BACK_PIXEL, 0xff5a6b7c);
  fill(w, 50, 50, 0xff336699);
  frame = frame_where(*session,
                      [&](const FramePixels& f) { return shows_background(f, [](int, int) { return 0xff5a6b7cu; }); });
  EXPECT_TRUE(frame) << "the frame does not show the root's colour";
  set_root_background(XCB_CW_BACK_PIXEL, 0xff000000);
}

TEST_F(Capture, DamageOfExcludedWindowsAloneTriggersNoCapture) {
  const auto w = create_window({100, 100, 50, 50});
  map_and_wait(w);
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{left_}));
  ASSERT_TRUE(overlay);
  auto presenter = Presenter::create(overlay->window(), 1920, 1080);
  ASSERT_TRUE(presenter);
  auto session = CaptureSession::start(Display::monitor(RandrMonitor{left_}), 1920, 1080, 1000);
  ASSERT_TRUE(session);
  fill(w, 50, 50, 0xff336699);
  ASSERT_TRUE(frame_where(*session, [](const FramePixels& f) { return pixel_at(f, 120, 120) == 0xff336699u; }));
  // Let the captures of the window's own damage settle: quiet for 300 ms.
  while (session->frames().recv_for(std::chrono::milliseconds(300))) {
  }

  std::vector<std::uint32_t> frame(1920 * 1080, 0xffffffffu);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size() * 4);
  for (int i = 0; i < 5; ++i) {
    frame[static_cast<std::size_t>(i)] = 0xff000000u + static_cast<std::uint32_t>(i);
    ASSERT_TRUE(presenter->present(bytes, 1920 * 4));
    ASSERT_TRUE(presenter->wait_idle(Clock::now() + kEventTimeout));
  }
  // The overlay's frames reached the screen, yet nothing asked for a capture.
  EXPECT_TRUE(eventually([&] { return screen_pixels({100, 100, 1, 1})[0] == 0xffffffffu; }));
  auto none = session->frames().recv_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(none);

  // Damage of an ordinary window does.
  fill(w, 50, 50, 0xff996633);
  EXPECT_TRUE(frame_where(*session, [](const FramePixels& f) { return pixel_at(f, 120, 120) == 0xff996633u; }));
}

TEST_F(Capture, CaptureOfADestroyedWindowEndsAndBadDisplaysAreRefused) {
  const auto w = create_window({0, 0, 40, 40});
  map_and_wait(w);
  auto session = CaptureSession::start(Display::window(XWindow{w}), 40, 40, 60);
  ASSERT_TRUE(session);
  xcb_destroy_window(c(), w);
  sync();
  // The channel closes once the thread has seen the window go.
  const auto deadline = Clock::now() + kEventTimeout;
  core::RecvResult<CapturedFrame> received = session->frames().recv_for(kEventTimeout);
  while (received && Clock::now() < deadline) received = session->frames().recv_for(deadline - Clock::now());
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind, core::RecvError::Kind::Closed);

  auto gone = CaptureSession::start(Display::window(XWindow{w}), 40, 40, 60);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Error::Kind::InvalidDisplay);
  auto no_monitor = CaptureSession::start(Display::monitor(RandrMonitor{conn().atom("NOWHERE")}), 40, 40, 60);
  ASSERT_FALSE(no_monitor);
  EXPECT_EQ(no_monitor.error().kind(), Error::Kind::Windows);
  EXPECT_FALSE(CaptureSession::start(Display::monitor(RandrMonitor{left_}), 0, 40, 60));
}

}  // namespace
}  // namespace tessaly::platform::testing
