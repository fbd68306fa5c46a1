#include "platform/overlay.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <unistd.h>

#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xtest.h>

#include "core/display.hpp"
#include "core/log.hpp"
#include "platform/capture.hpp"
#include "platform/cloak_record.hpp"
#include "platform/screen_picture.hpp"
#include "platform/window_cloak.hpp"
#include "platform/windows.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

class Overlay : public X11Test {
 protected:
  // The root's children, bottom to top.
  std::vector<xcb_window_t> stacking() {
    auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
    EXPECT_TRUE(tree);
    const auto* kids = xcb_query_tree_children(tree->get());
    return {kids, kids + xcb_query_tree_children_length(tree->get())};
  }
  std::ptrdiff_t position(xcb_window_t w) {
    const auto order = stacking();
    return std::find(order.begin(), order.end(), w) - order.begin();
  }
  void watch(xcb_window_t w) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c(), w, XCB_CW_EVENT_MASK, &mask);
    sync();
  }
};

TEST_F(Overlay, ClicksGoThroughToTheWindowBeneath) {
  const auto target = create_window({200, 200, 300, 300}, 0xff202020, XCB_WINDOW_NONE, XCB_EVENT_MASK_BUTTON_PRESS);
  map_and_wait(target);
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{left_}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  EXPECT_EQ(stacking().back(), overlay->window());  // above the window

  auto through = is_window_click_through(conn(), overlay->window());
  ASSERT_TRUE(through);
  EXPECT_TRUE(*through);
  xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), 250, 260, 0);
  xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  const auto press = wait_event(XCB_BUTTON_PRESS, target);
  ASSERT_TRUE(press) << "the click did not reach the window beneath the overlay";
  xcb_button_press_event_t e;
  std::memcpy(&e, press->data(), sizeof e);
  EXPECT_EQ(e.event_x, 50);
  EXPECT_EQ(e.event_y, 60);
}

TEST_F(Overlay, MonitorOverlayIsNamedUnfocusableExcludedAndCoversTheWorkArea) {
  set_cardinals(root(), "_NET_WORKAREA", {0, 30, 3840, 1050});
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{right_}));
  ASSERT_TRUE(overlay);
  const auto w = overlay->window();
  auto attrs = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), w), "attrs");
  ASSERT_TRUE(attrs);
  EXPECT_TRUE((*attrs)->override_redirect);
  EXPECT_EQ((*attrs)->map_state, XCB_MAP_STATE_VIEWABLE);
  auto geo = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "geometry");
  ASSERT_TRUE(geo);
  EXPECT_EQ((DisplayCoordinates{(*geo)->x, (*geo)->y, (*geo)->width, (*geo)->height}),
            (DisplayCoordinates{1920, 30, 1920, 1050}));
  EXPECT_EQ(*window_title(conn(), XWindow{w}), "Tessaly Overlay");
  auto hints = get_cardinals(conn(), w, XCB_ATOM_WM_HINTS);
  ASSERT_TRUE(hints && *hints && (*hints)->size() >= 2);
  EXPECT_EQ((**hints)[0] & 1u, 1u);  // the input field is set…
  EXPECT_EQ((**hints)[1], 0u);       // …to false
  auto excluded = get_property(conn(), w, conn().atom(kCaptureExcludedProperty));
  ASSERT_TRUE(excluded);
  EXPECT_TRUE(excluded->has_value());

  // The overlay follows the work area at its refresh rate.
  watch(w);
  set_cardinals(root(), "_NET_WORKAREA", {0, 0, 3840, 1000});
  ASSERT_TRUE(wait_event(XCB_CONFIGURE_NOTIFY, w));
  EXPECT_TRUE(eventually([&] {
    auto g = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "geometry");
    return g && (*g)->y == 0 && (*g)->height == 1000;
  }));

  // Dropping it destroys the window.
  { const OverlayWindow dropped(std::move(*overlay)); }
  EXPECT_TRUE(wait_event(XCB_DESTROY_NOTIFY, w));
}

TEST_F(Overlay, WindowOverlayStaysAboveItsTargetAndHidesShowsAndDiesWithIt) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = create_window({300, 300, 400, 300});
  const auto above = create_window({0, 0, 100, 100});
  map_and_wait(target);
  map_and_wait(above);
  auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  const auto w = overlay->window();
  EXPECT_EQ(position(w), position(target) + 1);
  EXPECT_EQ(overlay->initial_area(), (DisplayCoordinates{300, 300, 400, 300}));
  auto excluded = get_property(conn(), w, conn().atom(kCaptureExcludedProperty));
  ASSERT_TRUE(excluded);
  EXPECT_FALSE(excluded->has_value());  // capture of a window never sees the overlay anyway

  // Raising the target leaves the overlay behind until its place is asserted again.
  const std::uint32_t raise = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_STACK_MODE, &raise);
  sync();
  ASSERT_TRUE(update_overlay_z_order(conn(), w, Display::window(XWindow{target})));
  sync();
  EXPECT_EQ(stacking().back(), w);
  EXPECT_EQ(position(w), position(target) + 1);

  watch(w);
  xcb_unmap_window(c(), target);
  EXPECT_TRUE(wait_event(XCB_UNMAP_NOTIFY, w));
  xcb_map_window(c(), target);
  EXPECT_TRUE(wait_event(XCB_MAP_NOTIFY, w));
  // Moving the target moves the overlay as the move is read.
  const std::uint32_t moved[] = {500, 400};
  xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, moved);
  EXPECT_TRUE(eventually([&] {
    auto g = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "geometry");
    return g && (*g)->x == 500 && (*g)->y == 400;
  }));
  xcb_destroy_window(c(), target);
  EXPECT_TRUE(wait_event(XCB_DESTROY_NOTIFY, w));

  auto z = update_overlay_z_order(conn(), w, Display::window(XWindow{target}));
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().kind(), Error::Kind::InvalidDisplay);
  const auto messages = logs.messages();
  for (const char* expected : {"Hiding overlay window as window is hidden", "Showing overlay window as window is shown",
                               "Destroying the overlay window as the censored window is destroyed"})
    EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
}

// Other clients read colours through the overlay's colormap (a grab of the root screen asks for the
// colours of every window's colormap), so it must stay valid while the window exists.
TEST_F(Overlay, ColormapStaysUsableWhileTheOverlayIsUp) {
  const auto target = create_window({300, 300, 400, 300});
  map_and_wait(target);
  for (const auto& [name, display] : {std::pair{"monitor", Display::monitor(RandrMonitor{left_})},
                                      std::pair{"window", Display::window(XWindow{target})}}) {
    SCOPED_TRACE(name);
    auto overlay = OverlayWindow::start(display);
    ASSERT_TRUE(overlay) << overlay.error().display_text();
    const auto w = overlay->window();
    auto geo = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "geometry");
    ASSERT_TRUE(geo);
    ASSERT_EQ((*geo)->depth, 32) << "the overlay has no colormap of its own on a display without an ARGB visual";
    auto attrs = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), w), "attrs");
    ASSERT_TRUE(attrs);
    const xcb_colormap_t colormap = (*attrs)->colormap;
    EXPECT_NE(colormap, XCB_COLORMAP_NONE);
    const std::uint32_t pixel = 0xff336699;
    auto colors = conn().reply(xcb_query_colors_reply, xcb_query_colors(c(), colormap, 1, &pixel), "QueryColors");
    ASSERT_TRUE(colors) << render_error_report(colors.error());
    ASSERT_EQ(xcb_query_colors_colors_length(colors->get()), 1);
    const auto rgb = *xcb_query_colors_colors(colors->get());
    EXPECT_EQ((std::array{rgb.red, rgb.green, rgb.blue}), (std::array<std::uint16_t, 3>{0x3333, 0x6666, 0x9999}));
  }
}

TEST_F(Overlay, StartFailsForDisplaysThatDoNotExist) {
  auto no_window = OverlayWindow::start(Display::window(XWindow{0x7ffff0}));
  ASSERT_FALSE(no_window);
  EXPECT_EQ(no_window.error().kind(), Error::Kind::Windows);  // its geometry cannot be read
  auto no_monitor = OverlayWindow::start(Display::monitor(RandrMonitor{conn().atom("NOWHERE")}));
  ASSERT_FALSE(no_monitor);
  EXPECT_EQ(no_monitor.error().kind(), Error::Kind::Windows);
}

TEST_F(Overlay, PresenterFallsBackToPlainRequestsAndReportsAVanishedWindow) {
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{left_}));
  ASSERT_TRUE(overlay);
  auto presenter = Presenter::create(overlay->window(), 1920, 1080, {.allow_shm = false});
  ASSERT_TRUE(presenter);
  EXPECT_FALSE(presenter->uses_shm());
  // Rows wider than the frame (a stride with padding) are taken row by row.
  const std::uint32_t stride = 1920 * 4 + 64;
  std::vector<std::uint8_t> frame(std::size_t{stride} * 1080, 0);
  for (std::uint32_t y = 0; y < 1080; ++y)
    for (std::uint32_t x = 0; x < 1920; ++x) {
      const std::uint32_t p = pattern_pixel(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      std::memcpy(frame.data() + std::size_t{y} * stride + x * 4, &p, 4);
    }
  ASSERT_TRUE(presenter->present(frame, stride));
  ASSERT_TRUE(presenter->wait_idle(Clock::now() + kEventTimeout));
  EXPECT_TRUE(eventually([&] {
    const auto px = screen_pixels({1000, 700, 1, 1});
    const auto corner = screen_pixels({1919, 1079, 1, 1});
    return px[0] == pattern_pixel(1000, 700) && corner[0] == pattern_pixel(1919, 1079);
  }));
  EXPECT_FALSE(presenter->present(std::span(frame).first(100), stride));  // too short for the frame

  { const OverlayWindow dropped(std::move(*overlay)); }
  // The loss shows at the latest once the server has answered for the frame sent meanwhile.
  auto sent = presenter->present(frame, stride);
  const bool failed =
      !sent || !presenter->wait_idle(Clock::now() + kEventTimeout) || !presenter->present(frame, stride);
  EXPECT_TRUE(failed);
}

// The overlay of a window hidden and shown again shows its last picture from the moment it is mapped,
// before any new frame: what it covered never shows through.
TEST_F(Overlay, AnOverlayShownAgainShowsItsLastPictureAtOnce) {
  constexpr DisplayCoordinates kArea{300, 200, 400, 300};
  constexpr std::uint32_t kRed = 0xffff0000u;
  const auto target = create_window(kArea, kRed);  // the server paints it red whenever it is mapped
  map_and_wait(target);
  auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shared memory" : "plain requests");
    auto presenter = Presenter::create(overlay->window(), 400, 300, {.allow_shm = shm});
    ASSERT_TRUE(presenter) << presenter.error().display_text();
    std::vector<std::uint8_t> frame(std::size_t{400} * 300 * 4);
    for (std::int32_t y = 0; y < 300; ++y)
      for (std::int32_t x = 0; x < 400; ++x) {
        const std::uint32_t p = pattern_pixel(x, y);
        std::memcpy(frame.data() + (static_cast<std::size_t>(y) * 400 + x) * 4, &p, 4);
      }
    ASSERT_TRUE(presenter->present(frame, 400 * 4));
    ASSERT_TRUE(presenter->wait_idle(Clock::now() + kEventTimeout));
    const auto shows_frame = [&] {
      const auto pixels = screen_pixels(kArea);
      for (std::int32_t y = 0; y < 300; ++y)
        for (std::int32_t x = 0; x < 400; ++x)
          if (pixels[static_cast<std::size_t>(y) * 400 + x] != pattern_pixel(x, y)) return false;
      return true;
    };
    ASSERT_TRUE(eventually(shows_frame));

    watch(overlay->window());
    xcb_unmap_window(c(), target);
    ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, overlay->window()));
    xcb_map_window(c(), target);
    ASSERT_TRUE(wait_event(XCB_MAP_NOTIFY, overlay->window()));
    // The server has painted the overlay as it mapped it; nothing was presented since.
    EXPECT_TRUE(shows_frame()) << "the overlay did not show its last picture when it was shown again";
  }
}

// Without a compositing manager the server no longer paints the target while its overlay is up: a part of
// the window shown before the overlay can follow (here the test holds the server meanwhile) shows what lies
// beneath it, never the window. Once the overlay is dropped the server paints the window again. Where
// another client redirects the window already (a compositing manager), the overlay leaves it to that one.
TEST_F(Overlay, AWindowIsShownOnlyThroughItsOverlayWhileTheOverlayIsUp) {
  constexpr DisplayCoordinates kArea{300, 200, 400, 300};
  constexpr std::uint32_t kRed = 0xffff0000u;
  constexpr std::uint32_t kGreen = 0xff00ff00u;
  const auto beneath = create_window({200, 100, 800, 600}, kGreen);
  map_and_wait(beneath);
  const auto target = create_window(kArea, kRed);  // the server paints it red wherever it is shown
  map_and_wait(target);
  const auto at = [&](std::int32_t x, std::int32_t y) { return screen_pixels({x, y, 1, 1})[0]; };
  core::log::ScopedCapture logs(core::log::Level::Info);
  {
    auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
    ASSERT_TRUE(overlay) << overlay.error().display_text();
    watch(overlay->window());
    // Enlarged, and mapped again after a hide, while the overlay's thread cannot answer.
    xcb_grab_server(c());
    const std::uint32_t size[] = {500, 400};
    xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    sync();
    EXPECT_EQ(at(750, 550), kGreen) << "the server painted the window where the overlay was not yet";
    xcb_ungrab_server(c());
    ASSERT_TRUE(wait_event(XCB_CONFIGURE_NOTIFY, overlay->window())) << "the overlay did not follow";
    xcb_unmap_window(c(), target);
    ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, overlay->window()));
    xcb_grab_server(c());
    xcb_map_window(c(), target);
    sync();
    EXPECT_EQ(at(350, 250), kGreen) << "the server painted the window before the overlay was mapped again";
    xcb_ungrab_server(c());
    ASSERT_TRUE(wait_event(XCB_MAP_NOTIFY, overlay->window()));
  }
  EXPECT_TRUE(eventually([&] { return at(350, 250) == kRed && at(750, 550) == kRed; }))
      << "the window was not painted again once its overlay was gone";

  // A compositing manager's redirection stays its own: the overlay only follows the window. One that starts
  // while the overlay holds its window claims the screen's compositing selection first, and is given the
  // window then.
  auto manager = Connection::open();
  ASSERT_TRUE(manager);
  const auto redirect = [&](xcb_window_t w) {
    return manager->check(xcb_composite_redirect_window_checked(manager->get(), w, XCB_COMPOSITE_REDIRECT_MANUAL),
                          "CompositeRedirectWindow");
  };
  ASSERT_TRUE(redirect(target));
  {
    auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
    ASSERT_TRUE(overlay) << overlay.error().display_text();
  }
  const auto later = create_window({1000, 200, 200, 200}, kRed);
  map_and_wait(later);
  auto overlay = OverlayWindow::start(Display::window(XWindow{later}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  EXPECT_FALSE(redirect(later)) << "the overlay did not hold its window";
  auto selection = compositing_selection(*manager);
  ASSERT_TRUE(selection);
  xcb_set_selection_owner(manager->get(), later, *selection, XCB_CURRENT_TIME);
  EXPECT_TRUE(eventually([&] { return redirect(later).has_value(); })) << "the window was not given up";
  const auto messages = logs.messages();
  for (const char* expected : {"Another program redirects the censored window; it is given nothing of it to paint",
                               "A compositing manager started; it is given nothing of the censored window to paint"})
    EXPECT_EQ(std::count(messages.begin(), messages.end(), expected), 1) << expected;
  // The manager leaves: the server would paint the window again, so the overlay takes it back.
  xcb_set_selection_owner(manager->get(), XCB_WINDOW_NONE, *selection, XCB_CURRENT_TIME);
  manager->flush();
  EXPECT_TRUE(eventually([&] { return !redirect(later).has_value(); })) << "the window was not taken back";
}

// A framed window is hidden by its own redirection, not its frame's: a compositing manager that starts
// while it is censored redirects the root's windows (the frames) without a collision, and finds nothing of
// the window in its frame's picture. The redirection is the overlay's: once it is gone, the server paints
// the window again.
TEST_F(Overlay, AFramedWindowsRedirectionNeverCollidesWithACompositingManager) {
  constexpr std::uint32_t kRed = 0xffff0000u;
  const auto frame = create_window({300, 200, 420, 330}, 0xff00ff00u);
  const auto client = create_window({10, 30, 400, 300}, kRed, frame);
  xcb_map_window(c(), client);
  map_and_wait(frame);
  const auto at = [&](std::int32_t x, std::int32_t y) { return screen_pixels({x, y, 1, 1})[0]; };
  core::log::ScopedCapture logs(core::log::Level::Info);
  {
    auto overlay = OverlayWindow::start(Display::window(XWindow{client}));
    ASSERT_TRUE(overlay) << overlay.error().display_text();
    auto manager = Connection::open();
    ASSERT_TRUE(manager);
    auto redirected =
        manager->check(xcb_composite_redirect_subwindows_checked(manager->get(), root(), XCB_COMPOSITE_REDIRECT_MANUAL),
                       "CompositeRedirectSubwindows of the root");
    EXPECT_TRUE(redirected) << "a compositing manager collided with the censored window's redirection";
    const xcb_pixmap_t picture = xcb_generate_id(manager->get());
    ASSERT_TRUE(manager->check(xcb_composite_name_window_pixmap_checked(manager->get(), frame, picture),
                               "CompositeNameWindowPixmap"));
    auto image = manager->reply(xcb_get_image_reply,
                                xcb_get_image(manager->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, picture, 200, 150, 1, 1, ~0u),
                                "GetImage");
    ASSERT_TRUE(image);
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, xcb_get_image_data(image->get()), 4);
    EXPECT_NE(pixel & 0xffffffu, kRed & 0xffffffu) << "the frame's picture holds the censored window";
    xcb_free_pixmap(manager->get(), picture);
    xcb_composite_unredirect_subwindows(manager->get(), root(), XCB_COMPOSITE_REDIRECT_MANUAL);
    manager->flush();
  }
  EXPECT_TRUE(eventually([&] { return at(500, 350) == kRed; })) << "the window was not painted again";
  const auto messages = logs.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("The X server goes on painting"); }),
            0);
}

// The overlay's shape is what of its window the managed windows stacked above leave visible, so that they
// stay visible whatever paints the screen; unmanaged ones (menus, other overlays) keep to the stacking order
// and take nothing.
TEST_F(Overlay, AWindowOverlayShowsOnlyWhatOtherWindowsAboveLeaveOfItsWindow) {
  const auto target = create_window({300, 200, 400, 300});
  map_and_wait(target);
  auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  const auto shape = [&] {
    auto r =
        conn().reply(xcb_shape_get_rectangles_reply,
                     xcb_shape_get_rectangles(c(), overlay->window(), XCB_SHAPE_SK_BOUNDING), "ShapeGetRectangles");
    std::vector<DisplayCoordinates> rects;
    if (!r) return rects;
    const auto* at = xcb_shape_get_rectangles_rectangles(r->get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r->get()); ++i)
      rects.push_back({at[i].x, at[i].y, at[i].width, at[i].height});
    std::sort(rects.begin(), rects.end(),
              [](const auto& a, const auto& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
    return rects;
  };
  const std::vector<DisplayCoordinates> whole{{0, 0, 400, 300}};
  EXPECT_TRUE(eventually([&] { return shape() == whole; }));
  const auto above = create_window({500, 100, 300, 200});
  map_and_wait(above);
  // Cut where the window above lies (200..400 × 0..100 of the overlay): above and beside it.
  const std::vector<DisplayCoordinates> cut{{0, 0, 200, 100}, {0, 100, 400, 200}};
  EXPECT_TRUE(eventually([&] { return shape() == cut; })) << "the overlay was not cut to what the window above leaves";
  const std::uint32_t moved[] = {900, 600};
  xcb_configure_window(c(), above, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, moved);
  EXPECT_TRUE(eventually([&] { return shape() == whole; })) << "the overlay stayed cut once the window moved away";
  const std::uint32_t back[] = {500, 100};
  xcb_configure_window(c(), above, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, back);
  EXPECT_TRUE(eventually([&] { return shape() == cut; }));
  // Shaped once mapped (a frame's rounded corner, with no compositing manager): the corner it leaves out
  // (200..210 × 90..100 of the overlay) is the overlay's again.
  const xcb_rectangle_t painted[] = {{0, 0, 300, 190}, {10, 190, 290, 10}};
  xcb_shape_rectangles(c(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, above, 0, 0, 2,
                       painted);
  const auto covers = [](const std::vector<DisplayCoordinates>& rects, int x, int y) {
    return std::any_of(rects.begin(), rects.end(), [&](const DisplayCoordinates& r) {
      return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
    });
  };
  EXPECT_TRUE(eventually([&] {
    const auto now = shape();
    return covers(now, 200, 90) && covers(now, 209, 99) && !covers(now, 210, 99) && !covers(now, 200, 89) &&
           covers(now, 199, 0) && covers(now, 0, 299);
  })) << "the overlay stayed cut where the shaped window above paints nothing";
  xcb_unmap_window(c(), above);
  EXPECT_TRUE(eventually([&] { return shape() == whole; })) << "the overlay stayed cut once the window was unmapped";

  const auto menu = create_window({500, 100, 300, 200});
  const std::uint32_t unmanaged = 1;
  xcb_change_window_attributes(c(), menu, XCB_CW_OVERRIDE_REDIRECT, &unmanaged);
  map_and_wait(menu);
  const std::uint32_t raise = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_STACK_MODE, &raise);  // the overlay follows it up
  sync();
  xcb_configure_window(c(), menu, XCB_CONFIG_WINDOW_STACK_MODE, &raise);
  sync();
  EXPECT_TRUE(eventually([&] { return position(menu) > position(overlay->window()); }));
  EXPECT_EQ(shape(), whole) << "an unmanaged window above took its place from the overlay";
}

// While a window is censored it has `_NET_WM_WINDOW_OPACITY` 0, so that a compositing manager paints nothing
// of it, and the root's record keeps what it had and who holds it. A window two instances hold stays hidden
// until both let go; then it gets back what it had. A window that a holder that ended left hidden (its
// record says so) keeps the opacity recorded then; the start of a program, and a crash monitor for the
// process it watched, give back only what no running holder holds.
TEST_F(Overlay, ACensoredWindowIsInvisibleToACompositingManagerUntilItsLastHolderGivesItBack) {
  namespace record = cloak_record;
  const auto opacity = [&](xcb_window_t w) { return record::read_opacity(c(), w); };
  const auto entries_of = [&](xcb_window_t w) {
    std::vector<record::Entry> of;
    for (const auto& e : record::read_entries(c(), root()))
      if (e.window == w) of.push_back(e);
    return of;
  };
  const auto own = create_window({300, 200, 100, 100});
  const auto bare = create_window({500, 200, 100, 100});
  map_and_wait(own);
  map_and_wait(bare);
  record::write_opacity(c(), own, 0xc0000000u);
  sync();
  {
    auto overlay = OverlayWindow::start(Display::window(XWindow{own}));
    ASSERT_TRUE(overlay) << overlay.error().display_text();
    auto other = OverlayWindow::start(Display::window(XWindow{bare}));
    ASSERT_TRUE(other) << other.error().display_text();
    EXPECT_EQ(opacity(own), 0u);
    EXPECT_EQ(opacity(bare), 0u);
    ASSERT_EQ(entries_of(own).size(), 1u);
    ASSERT_EQ(entries_of(bare).size(), 1u);
    const auto held = entries_of(own)[0];
    EXPECT_EQ(held.holder.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(record::holder_alive(held.holder));
    EXPECT_EQ(held.window_opacity, 0xc0000000u);
    EXPECT_EQ(entries_of(bare)[0].window_opacity, std::nullopt);
    {
      auto second = OverlayWindow::start(Display::window(XWindow{own}));
      ASSERT_TRUE(second) << second.error().display_text();
      const auto both = entries_of(own);
      ASSERT_EQ(both.size(), 2u);
      EXPECT_NE(both[0].holder, both[1].holder);
      EXPECT_EQ(both[1].window_opacity, 0xc0000000u) << "the second holder took the 0 for the window's own";
    }
    EXPECT_EQ(opacity(own), 0u) << "given back while another holder holds it";
    EXPECT_EQ(entries_of(own).size(), 1u);
  }
  EXPECT_EQ(opacity(own), 0xc0000000u);
  EXPECT_EQ(opacity(bare), std::nullopt);
  EXPECT_TRUE(record::read_entries(c(), root()).empty());

  // Process 1 runs, but did not start then: a holder that has ended.
  const record::Holder ended{1, 0xffffffffffffull, 0};
  EXPECT_FALSE(record::holder_alive(ended));
  ASSERT_TRUE(record::hold(c(), root(), record::Entry{ended, own, own, 0x40000000u, std::nullopt}));
  record::write_opacity(c(), own, 0);
  sync();
  {
    auto overlay = OverlayWindow::start(Display::window(XWindow{own}));
    ASSERT_TRUE(overlay) << overlay.error().display_text();
  }
  EXPECT_EQ(opacity(own), 0x40000000u) << "the opacity of the ended holder's record was not kept";
  EXPECT_TRUE(record::read_entries(c(), root()).empty()) << "the ended holder's entry outlived the window's hold";

  // The ended holder's windows are given back, by a start or by its crash monitor, but not one that a
  // running holder still holds.
  const auto running = record::new_holder();
  ASSERT_TRUE(record::hold(c(), root(), record::Entry{ended, own, own, std::nullopt, std::nullopt}));
  ASSERT_TRUE(record::hold(c(), root(), record::Entry{ended, bare, bare, 0x10000000u, std::nullopt}));
  ASSERT_TRUE(record::hold(c(), root(), record::Entry{running, bare, bare, std::nullopt, std::nullopt}));
  record::write_opacity(c(), own, 0);
  record::write_opacity(c(), bare, 0);
  sync();
  EXPECT_EQ(record::restore(c(), root(), 1u), 1) << "only the windows of the process named, no running one's";
  EXPECT_EQ(opacity(own), std::nullopt);
  EXPECT_EQ(opacity(bare), 0u);
  ASSERT_TRUE(record::hold(c(), root(), record::Entry{ended, own, own, 0x20000000u, std::nullopt}));
  record::write_opacity(c(), own, 0);
  sync();
  auto given = give_back_windows_left_hidden();
  ASSERT_TRUE(given) << given.error().display_text();
  EXPECT_EQ(*given, 1);
  EXPECT_EQ(opacity(own), 0x20000000u);
  EXPECT_EQ(opacity(bare), 0u) << "a start gave back a window a running holder holds";
  const auto left = record::read_entries(c(), root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].holder, running);
  EXPECT_EQ(left[0].window_opacity, 0x10000000u) << "the running holder lost the window's own opacity";
  ASSERT_TRUE(record::release(c(), root(), left[0]));
  EXPECT_TRUE(record::read_entries(c(), root()).empty());
}

// A record written by an earlier version of the program (six numbers an entry, holders by process id) is
// read as such.
TEST_F(Overlay, ARecordOfTheEarlierFormatIsRead) {
  namespace record = cloak_record;
  const std::uint32_t words[] = {1, 0x400001, 0x400002, 1, 0x30000000u, 0};
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, root(), conn().atom(record::kRecordProperty), XCB_ATOM_CARDINAL, 32,
                      6, words);
  sync();
  const auto entries = record::read_entries(c(), root());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (record::Entry{{1, 0, 0}, 0x400001, 0x400002, 0x30000000u, std::nullopt}));
  EXPECT_TRUE(record::holder_alive(entries[0].holder)) << "a holder known by its id alone runs while its id does";
  xcb_delete_property(c(), root(), conn().atom(record::kRecordProperty));
  sync();
}

// A picture painted in a buffer the presenter lent is sent from there; while the server has not read a
// sent buffer (here it cannot: the test holds the server), that buffer is never lent again, so no frame
// is written over one being read.
TEST_F(Overlay, LentBuffersAreSentUncopiedAndNotLentAgainWhileTheServerReadsThem) {
  constexpr DisplayCoordinates kArea{300, 200, 400, 300};
  const auto target = create_window(kArea, 0xff202020u);
  map_and_wait(target);
  auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  auto presenter = Presenter::create(overlay->window(), 400, 300);
  ASSERT_TRUE(presenter) << presenter.error().display_text();
  ASSERT_TRUE(presenter->uses_shm());
  ASSERT_EQ(presenter->buffer_count(), 2u);
  const auto paint = [&](std::size_t index, std::int32_t shift) {
    auto bytes = presenter->buffer(index);
    for (std::int32_t y = 0; y < 300; ++y)
      for (std::int32_t x = 0; x < 400; ++x) {
        const std::uint32_t p = pattern_pixel(x + shift, y);
        std::memcpy(bytes.data() + (static_cast<std::size_t>(y) * 400 + x) * 4, &p, 4);
      }
  };

  xcb_grab_server(c());
  sync();
  const auto first = presenter->free_buffer();
  ASSERT_TRUE(first);
  paint(*first, 0);
  ASSERT_TRUE(presenter->present(presenter->buffer(*first), 400 * 4));
  const auto second = presenter->free_buffer();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first) << "a buffer the server has not read yet was lent again";
  paint(*second, 7);
  ASSERT_TRUE(presenter->present(presenter->buffer(*second), 400 * 4));
  EXPECT_FALSE(presenter->free_buffer()) << "the server reads both buffers";
  // A buffer that was not lent for this frame is refused, not sent.
  EXPECT_FALSE(presenter->present(presenter->buffer(*first), 400 * 4));
  xcb_ungrab_server(c());
  sync();

  ASSERT_TRUE(presenter->wait_idle(Clock::now() + kEventTimeout));
  EXPECT_TRUE(presenter->free_buffer());
  // What shows is the second picture exactly, as it was painted in its buffer.
  EXPECT_TRUE(eventually([&] {
    const auto pixels = screen_pixels(kArea);
    for (std::int32_t y = 0; y < 300; ++y)
      for (std::int32_t x = 0; x < 400; ++x)
        if (pixels[static_cast<std::size_t>(y) * 400 + x] != pattern_pixel(x + 7, y)) return false;
    return true;
  }));
}

TEST_F(Overlay, MonitorOverlayIsRestackedAboveWindowsMappedOrRaisedAfterIt) {
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{left_}));
  ASSERT_TRUE(overlay) << overlay.error().display_text();
  const auto w = overlay->window();
  watch(w);
  const auto later = create_window({100, 100, 300, 300});
  map_and_wait(later);
  // The overlay's thread answers the map by restacking, which the server reports on the overlay.
  ASSERT_TRUE(wait_event(XCB_CONFIGURE_NOTIFY, w)) << "the overlay was not restacked";
  EXPECT_EQ(stacking().back(), w);
  const std::uint32_t raise = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c(), later, XCB_CONFIG_WINDOW_STACK_MODE, &raise);
  ASSERT_TRUE(wait_event(XCB_CONFIGURE_NOTIFY, w));
  EXPECT_EQ(stacking().back(), w);
}

TEST_F(Overlay, ACloseRequestDestroysTheWindowAndTheThreadRunsOn) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  auto overlay = OverlayWindow::start(Display::monitor(RandrMonitor{left_}));
  ASSERT_TRUE(overlay);
  const auto w = overlay->window();
  watch(w);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w;
  m.type = conn().atom("WM_PROTOCOLS");
  m.data.data32[0] = conn().atom("WM_DELETE_WINDOW");
  xcb_send_event(c(), 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  ASSERT_TRUE(wait_event(XCB_DESTROY_NOTIFY, w));
  EXPECT_FALSE(overlay->has_ended());
  { const OverlayWindow dropped(std::move(*overlay)); }
  const auto messages = logs.messages();
  const auto close = std::find(messages.begin(), messages.end(), "Received close message");
  ASSERT_NE(close, messages.end());
  EXPECT_NE(std::find(close, messages.end(), "Received the overlay's quit request"), messages.end());
  for (const auto& e : logs.events())
    if (e.message == "Received close message") {
      EXPECT_EQ(e.target, "tessaly_lib::display_process::render_provider");
    }
}

// The user closes the window while the overlay's thread reads the display's geometry (here the test holds
// the server across the thread's timer and destroys the window before letting it go, so that the query is
// answered only after the destruction): that is no error, the overlay goes as with the destruction's event.
TEST_F(Overlay, AWindowClosedDuringAGeometryQueryEndsItsOverlayWithoutAnError) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto target = create_window({300, 200, 200, 150});
    map_and_wait(target);
    auto overlay = OverlayWindow::start(Display::window(XWindow{target}));
    ASSERT_TRUE(overlay) << overlay.error().display_text();
    xcb_grab_server(c());
    sync();
    // Two of the overlay's timer periods (60 Hz), so that its query most likely waits for the server when
    // the window goes; the outcome must be the same whether it does or the destruction's event comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    xcb_destroy_window(c(), target);
    xcb_ungrab_server(c());
    sync();
    const xcb_window_t w = overlay->window();
    EXPECT_TRUE(eventually([&] {
      auto attrs = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), w), "attributes");
      return !attrs.has_value();
    })) << "the overlay outlived its window";
    EXPECT_FALSE(overlay->has_ended()) << "the overlay's thread ended instead of following the window's end";
  }
  for (const auto& e : logs.events()) EXPECT_NE(e.level, core::log::Level::Error) << e.target << ": " << e.message;
}

}  // namespace
}  // namespace tessaly::platform::testing
