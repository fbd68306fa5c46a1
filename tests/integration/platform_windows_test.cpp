/*
 * Runs the window queries against a live X server and compares their answers with windows whose
 * title, shape, parent and properties each case sets itself. The cases cover listing and hit
 * testing, titles, frame bounds, desktop and state properties, and the process behind a window.
 * Since X puts a new window above its siblings, the order in which a case creates its windows is
 * the stacking order it expects back. No window manager takes part: where one would reparent a
 * window or write a property, the case does so in its place.
 */
#include "platform/windows.hpp"

#include <unistd.h>

#include <xcb/shape.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/display.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

class Windows : public X11Test {
 protected:
  // The title is set before the window is mapped, so a window that has become visible already has
  // its name. With `map` false the window exists and is titled but stays unmapped.
  xcb_window_t titled(const DisplayCoordinates& r, std::string_view title, bool map = true) {
    const auto w = create_window(r);
    set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    if (map) map_and_wait(w);
    return w;
  }
  // Setting the input shape to zero rectangles leaves the window no area that takes the pointer.
  // The bounding shape is not touched, so the window is still mapped and drawn.
  void make_click_through(xcb_window_t w) {
    xcb_shape_rectangles(c(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0, nullptr);
    sync();
  }
};

TEST_F(Windows, ListHoldsVisibleTitledWindowsThatTakeClicksTopmostFirst) {
  // The windows share one rectangle, so `bottom` must be listed although others cover it. Each
  // window left out fails one condition only: `untitled` has no name, "hidden" is not mapped, and
  // `through` takes no clicks.
  const auto bottom = titled({0, 0, 100, 100}, "bottom");
  const auto untitled = create_window({0, 0, 100, 100});
  map_and_wait(untitled);
  titled({0, 0, 100, 100}, "hidden", false);
  const auto through = titled({0, 0, 100, 100}, "click-through");
  make_click_through(through);
  const auto top = titled({0, 0, 100, 100}, "top");

  auto list = enumerate_windows(conn());
  ASSERT_TRUE(list) << list.error().display_text();
  EXPECT_EQ(*list, (std::vector<XWindow>{XWindow{top}, XWindow{bottom}}));

  // Raising changes the order.
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  // No sibling is named in the request, so the window goes above all its siblings and the expected
  // list is reversed.
  xcb_configure_window(c(), bottom, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  list = enumerate_windows(conn());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<XWindow>{XWindow{bottom}, XWindow{top}}));
}

TEST_F(Windows, ReparentedClientsAreListedByTheWindowCarryingWmState) {
  // What a reparenting window manager makes: a frame at the root holding the client.
  const auto frame = create_window({50, 60, 420, 330});
  // A child's position is relative to its parent, so the client starts at 60, 90 on the root. The
  // frame extends past it by 30 at the top and 10 at the left and right.
  const auto client = create_window({10, 30, 400, 300}, 0xff000000, frame);
  set_text(client, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "managed");
  // The property's type is the WM_STATE atom itself, and 1 is NormalState. The frame gets neither
  // this property nor a title, so finding the client requires looking below the root's children.
  set_cardinals(client, "WM_STATE", {1, 0}, conn().atom("WM_STATE"));
  xcb_map_window(c(), client);
  map_and_wait(frame);

  auto list = enumerate_windows(conn());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<XWindow>{XWindow{client}});
  // Bounds are the frame's, decorations included.
  auto bounds = window_frame_bounds(conn(), XWindow{client});
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (DisplayCoordinates{50, 60, 420, 330}));
  // The point 55, 65 is on the frame but outside the client, which starts at 60, 90. The client is
  // still the window reported.
  auto at = window_at_point(conn(), 55, 65);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->window, XWindow{client});
}

TEST_F(Windows, TitlesPreferNetWmNameAndAreCutTo511Characters) {
  const auto w = titled({0, 0, 10, 10}, "plain \xe9t\xe9");  // Latin-1
  auto title = window_title(conn(), XWindow{w});
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "plain \xc3\xa9t\xc3\xa9");

  std::string long_title;
  for (int i = 0; i < 600; ++i) long_title += "\xc3\xa4";  // 600 two-byte characters
  // WM_NAME still holds the plain title, so getting the long one back shows which property wins.
  set_text(w, conn().atom("_NET_WM_NAME"), conn().atom("UTF8_STRING"), long_title);
  title = window_title(conn(), XWindow{w});
  ASSERT_TRUE(title);
  // The limit counts characters, not bytes: 511 characters of two bytes are 1022 of the 1200
  // bytes. A cut at 511 bytes would split the 256th character.
  EXPECT_EQ(*title, long_title.substr(0, 511 * 2));

  // A window without a title gives an error, not an empty string.
  const auto untitled = create_window({0, 0, 10, 10});
  auto none = window_title(conn(), XWindow{untitled});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::Windows);
}

TEST_F(Windows, WindowAtPointIsTheTopmostCandidateEdgesIncluded) {
  const auto lower = titled({100, 100, 200, 200}, "lower");
  const auto upper = titled({150, 150, 100, 100}, "upper");
  struct Case {
    std::int32_t x, y;
    std::optional<xcb_window_t> expected;
  };
  // `upper` spans 150 to 250 and `lower` 100 to 300, both ends included. At 250, 250 a test that
  // left out the far edge would find `lower`, and 301 is the first column past it.
  for (const auto& [x, y, expected] : {Case{160, 160, upper}, Case{250, 250, upper},  // right and bottom edges
                                       Case{251, 251, lower}, Case{100, 100, lower}, Case{300, 300, lower},
                                       Case{301, 300, std::nullopt}, Case{99, 150, std::nullopt}}) {
    auto at = window_at_point(conn(), x, y);
    ASSERT_TRUE(at) << at.error().display_text();
    EXPECT_EQ(at->window.has_value(), expected.has_value()) << x << "," << y;
    if (at->window && expected) {
      EXPECT_EQ(at->window->id, *expected) << x << "," << y;
    }
  }

  // Passed over: windows in the skip list, click-through windows.
  const std::vector<xcb_window_t> skip = {upper};
  // The skip list is tried while `upper` still takes clicks. Once it is click-through it would be
  // passed over with or without the list.
  EXPECT_EQ(window_at_point(conn(), 160, 160, skip)->window, XWindow{lower});
  make_click_through(upper);
  EXPECT_EQ(window_at_point(conn(), 160, 160)->window, XWindow{lower});
}

// The desktop rule as a table over `upper`'s `_NET_WM_DESKTOP` (and the root's current desktop): where it
// is passed over the point finds `lower` beneath; an unreadable desktop counts as the current one and is
// reported for that window.
TEST_F(Windows, WindowAtPointKeepsToTheCurrentDesktopAndReportsUnreadableOnes) {
  const auto lower = titled({100, 100, 200, 200}, "lower");
  const auto upper = titled({150, 150, 100, 100}, "upper");
  const xcb_atom_t desktop = conn().atom("_NET_WM_DESKTOP");
  const xcb_atom_t current = conn().atom("_NET_CURRENT_DESKTOP");
  // An empty `values` still creates the property, with zero bytes. That differs from deleting it:
  // the "no value" row expects a failure, the "no property" row none.
  auto cardinals = [&](xcb_window_t w, xcb_atom_t property, std::vector<std::uint32_t> values) {
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, w, property, XCB_ATOM_CARDINAL, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
  };
  struct Case {
    std::string name;
    std::function<void()> set;
    std::int32_t x = 160, y = 160;
    xcb_window_t expected;
    std::string failure;  // the one reported failure's text, for `upper`; empty: none
  };
  const auto bad = [&](std::string_view property, xcb_window_t w, std::string_view what) {
    return fmt::format("`{}` of {:#x} is not one 32-bit CARDINAL: {} (0x00000000)", property, w, what);
  };
  // The `set` functions run in the loop below, after it has made 2 the current desktop, so desktop
  // 1 hides `upper` and 0xffffffff puts it on every desktop. The row at 110, 110 misses `upper`,
  // which starts at 150, yet still expects its failure, because the search meets it before
  // reaching `lower`.
  const std::vector<Case> cases = {
      {"no property", [] {}, 160, 160, upper, ""},
      {"the current desktop", [&] { cardinals(upper, desktop, {2}); }, 160, 160, upper, ""},
      {"another desktop", [&] { cardinals(upper, desktop, {1}); }, 160, 160, lower, ""},
      {"every desktop", [&] { cardinals(upper, desktop, {0xffffffff}); }, 160, 160, upper, ""},
      {"no current desktop: the rule is off",
       [&] {
         cardinals(upper, desktop, {1});
         xcb_delete_property(c(), root(), current);
       },
       160, 160, upper, ""},
      {"two values",
       [&] {
         cardinals(upper, desktop, {2, 2});
       },
       160, 160, upper, bad("_NET_WM_DESKTOP", upper, "type CARDINAL, format 32, 8 bytes")},
      {"no value", [&] { cardinals(upper, desktop, {}); }, 160, 160, upper,
       bad("_NET_WM_DESKTOP", upper, "type CARDINAL, format 32, 0 bytes")},
      {"text", [&] { set_text(upper, desktop, XCB_ATOM_STRING, "2"); }, 160, 160, upper,
       bad("_NET_WM_DESKTOP", upper, "type STRING, format 8, 1 bytes")},
      {"a bad window passed over on the way", [&] { set_text(upper, desktop, XCB_ATOM_CARDINAL, "2"); }, 110, 110,
       lower, bad("_NET_WM_DESKTOP", upper, "type CARDINAL, format 8, 1 bytes")},
      {"a bad current desktop",
       [&] {
         // Desktop 1 would hide `upper` if the current desktop were still 2. Expecting `upper`
         // shows that an unreadable current desktop switches the rule off; the failure is listed
         // under `upper` though its text names the root.
         cardinals(upper, desktop, {1});
         set_text(root(), current, XCB_ATOM_ATOM, "xy");
       },
       160, 160, upper, bad("_NET_CURRENT_DESKTOP", root(), "type ATOM, format 8, 2 bytes")},
  };
  for (const auto& row : cases) {
    // Both properties outlive a row, so each row starts from the same state: no desktop on
    // `upper`, and 2 as the current one. Without this, the row that deletes the current desktop
    // would switch the rule off for the rows after it.
    xcb_delete_property(c(), upper, desktop);
    cardinals(root(), current, {2});
    row.set();
    sync();
    auto at = window_at_point(conn(), row.x, row.y);
    ASSERT_TRUE(at) << row.name << ": " << at.error().display_text();
    EXPECT_EQ(at->window, XWindow{row.expected}) << row.name;
    std::vector<std::pair<xcb_window_t, std::string>> failures;
    for (const auto& f : at->desktop_query_failures) {
      // The expected texts are those of the platform error alone. If the source is of another
      // type, the whole error chain is compared instead, so a mismatch shows what was really
      // reported.
      const auto* platform = f.error.source_as<PlatformError>();
      failures.emplace_back(f.window.id, platform ? platform->display_text() : error_chain_text(f.error));
    }
    if (row.failure.empty()) {
      EXPECT_TRUE(failures.empty()) << row.name << ": " << (failures.empty() ? "" : failures[0].second);
    } else {
      // Comparing the whole list also rejects a second report for `upper` or one for `lower`.
      EXPECT_EQ(failures, (std::vector<std::pair<xcb_window_t, std::string>>{{upper, row.failure}})) << row.name;
    }
  }
}

TEST_F(Windows, StateQueriesFollowTheWindowManagersProperties) {
  const auto w = titled({0, 0, 50, 50}, "state");
  EXPECT_TRUE(*is_window_visible(conn(), XWindow{w}));
  EXPECT_FALSE(*is_window_iconic(conn(), XWindow{w}));
  EXPECT_FALSE(*is_window_maximized(conn(), XWindow{w}));

  set_cardinals(w, "_NET_WM_STATE", {conn().atom("_NET_WM_STATE_MAXIMIZED_VERT")}, XCB_ATOM_ATOM);
  EXPECT_FALSE(*is_window_maximized(conn(), XWindow{w}));  // both directions are needed
  set_cardinals(w, "_NET_WM_STATE",
                {conn().atom("_NET_WM_STATE_MAXIMIZED_HORZ"), conn().atom("_NET_WM_STATE_MAXIMIZED_VERT")},
                XCB_ATOM_ATOM);
  EXPECT_TRUE(*is_window_maximized(conn(), XWindow{w}));

  xcb_unmap_window(c(), w);
  ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, w));
  // 3 is IconicState. Unmapping alone does not set it; a window manager would, so the case writes
  // it.
  set_cardinals(w, "WM_STATE", {3, 0}, conn().atom("WM_STATE"));
  EXPECT_FALSE(*is_window_visible(conn(), XWindow{w}));
  EXPECT_TRUE(*is_window_iconic(conn(), XWindow{w}));

  EXPECT_TRUE(*window_exists(conn(), XWindow{w}));
  xcb_destroy_window(c(), w);
  sync();
  EXPECT_FALSE(*window_exists(conn(), XWindow{w}));
  // The result itself is tested here, without the star: for a destroyed window the visibility
  // query fails, while `window_exists` above succeeds and answers false.
  EXPECT_FALSE(is_window_visible(conn(), XWindow{w}));
}

TEST_F(Windows, ProcessQueriesNameTheExecutableAndItsEffectiveUser) {
  const auto w = titled({0, 0, 50, 50}, "mine");
  auto missing = window_app_name(conn(), XWindow{w});
  ASSERT_FALSE(missing);  // no _NET_WM_PID yet
  EXPECT_EQ(missing.error().kind(), Error::Kind::Windows);

  // The test names its own process as the window's, so the expected pid, executable name and user
  // are known. The name compared below is that of the test binary and has to change with it.
  set_cardinals(w, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
  auto pid = window_pid(conn(), XWindow{w});
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, ::getpid());
  auto name = window_app_name(conn(), XWindow{w});
  ASSERT_TRUE(name) << name.error().display_text();
  EXPECT_EQ(*name, "platform_integration_tests");
  auto uid = process_effective_uid(*pid);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, current_effective_uid());

  // A process that does not exist (pid_max is far below this).
  set_cardinals(w, "_NET_WM_PID", {0x7ffffff0});
  EXPECT_FALSE(window_exe_path(conn(), XWindow{w}));
  EXPECT_FALSE(process_effective_uid(0x7ffffff0));
}

}  // namespace
}  // namespace tessaly::platform::testing
