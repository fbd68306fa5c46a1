#include "platform/window_events.hpp"

#include "core/channel.hpp"
#include "core/display.hpp"
#include "core/log.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {
namespace {

class WindowEvents : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    auto [tx, rx] = core::unbounded_channel<WindowEvent>();
    sender_.emplace(std::move(tx));
    events_.emplace(std::move(rx));
  }
  WindowEventHandler handler() {
    return [tx = *sender_](const WindowEvent& e) { (void)tx.send(e); };
  }
  std::optional<WindowEvent> next() {
    auto e = events_->recv_for(kEventTimeout);
    if (!e) return std::nullopt;
    return *e;
  }

  std::optional<core::Sender<WindowEvent>> sender_;
  std::optional<core::Receiver<WindowEvent>> events_;
};

TEST_F(WindowEvents, TargetEventsArriveInOrderAndChildrenDoNotCount) {
  const auto target = create_window({100, 100, 200, 150});
  const auto child = create_window({10, 10, 20, 20}, 0xff000000, target);
  map_and_wait(target);
  auto watcher = WindowEventWatcher::watch_window(XWindow{target}, handler());
  ASSERT_TRUE(watcher) << watcher.error().display_text();
  const XWindow t{target};

  xcb_unmap_window(c(), target);
  sync();
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Hidden, t, {}}));
  xcb_map_window(c(), target);
  sync();
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Shown, t, {}, true}));

  // Destroying a child says nothing: the next event is the move that follows it.
  xcb_destroy_window(c(), child);
  const std::uint32_t geometry[] = {300, 200, 250, 180};
  xcb_configure_window(c(), target,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       geometry);
  sync();
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::MovedOrResized, t, {300, 200, 250, 180}}));

  // Only a change of the maximised state counts, once per change.
  const auto vert = conn().atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const auto horz = conn().atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  set_cardinals(target, "_NET_WM_STATE", {vert}, XCB_ATOM_ATOM);
  set_cardinals(target, "_NET_WM_STATE", {vert, horz}, XCB_ATOM_ATOM);
  set_cardinals(target, "_NET_WM_STATE", {horz, vert}, XCB_ATOM_ATOM);
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Maximized, t, {}}));
  delete_property(target, "_NET_WM_STATE");
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Unmaximized, t, {}}));

  // A mapped window is unmapped on its way out.
  xcb_destroy_window(c(), target);
  sync();
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Hidden, t, {}}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Destroyed, t, {}}));
  EXPECT_FALSE(events_->try_recv());
}

TEST_F(WindowEvents, TopLevelsAreReportedWhenCreatedMappedAndDestroyed) {
  auto watcher = WindowEventWatcher::watch_top_levels(handler());
  ASSERT_TRUE(watcher);
  const auto a = create_window({0, 0, 10, 10});
  const auto child = create_window({0, 0, 5, 5}, 0xff000000, a);  // a child: not a top-level
  const auto b = create_window({0, 0, 10, 10});
  xcb_map_window(c(), child);
  xcb_map_window(c(), b);
  xcb_destroy_window(c(), a);
  sync();
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::TopLevelCreated, XWindow{a}, {}}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::TopLevelCreated, XWindow{b}, {}}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::TopLevelMapped, XWindow{b}, {}, true}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::TopLevelDestroyed, XWindow{a}, {}}));
}

TEST_F(WindowEvents, MinimisingAMaximisedWindowHidesItAndLeavesTheMaximisedPlacement) {
  const auto target = create_window({100, 100, 200, 150});
  map_and_wait(target);
  auto watcher = WindowEventWatcher::watch_window(XWindow{target}, handler());
  ASSERT_TRUE(watcher);
  const XWindow t{target};
  const auto wm_state = conn().atom("WM_STATE");
  set_cardinals(target, "_NET_WM_STATE",
                {conn().atom("_NET_WM_STATE_MAXIMIZED_VERT"), conn().atom("_NET_WM_STATE_MAXIMIZED_HORZ")},
                XCB_ATOM_ATOM);
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Maximized, t, {}}));
  // Iconic and still mapped, as a compositing window manager leaves a minimised window: no longer shown.
  set_cardinals(target, "WM_STATE", {3, 0}, wm_state);  // iconic, still maximised for the restore
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Hidden, t, {}, false}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Unmaximized, t, {}}));
  set_cardinals(target, "WM_STATE", {1, 0}, wm_state);  // restored to maximised
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Shown, t, {}, true}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Maximized, t, {}}));
  // Hidden by _NET_WM_STATE_HIDDEN alone counts as iconic too.
  set_cardinals(target, "_NET_WM_STATE",
                {conn().atom("_NET_WM_STATE_MAXIMIZED_VERT"), conn().atom("_NET_WM_STATE_MAXIMIZED_HORZ"),
                 conn().atom("_NET_WM_STATE_HIDDEN")},
                XCB_ATOM_ATOM);
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Hidden, t, {}, false}));
  EXPECT_EQ(next(), (WindowEvent{WindowEventKind::Unmaximized, t, {}}));
  EXPECT_FALSE(events_->try_recv());
}

TEST_F(WindowEvents, APostedWatcherRunsItsHandlerAndItsEndOnThePostingThread) {
  // This thread plays the framework's main thread: it runs what was posted, in order.
  auto [tx, rx] = core::unbounded_channel<std::function<void()>>();
  std::atomic<bool> refuse{false};
  PostTask post = [tx = tx, &refuse](std::function<void()> task) -> Result<void> {
    if (refuse.load() || !tx.send(std::move(task))) return std::unexpected(Error::framework(GeneralError("quit")));
    return {};
  };
  std::vector<WindowEvent> seen;
  const auto main_thread = std::this_thread::get_id();
  auto on_event = [&](const WindowEvent& e) {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    seen.push_back(e);
  };
  const auto target = create_window({100, 100, 200, 150});
  map_and_wait(target);
  auto watcher = WindowEventWatcher::watch_window(XWindow{target}, on_event, post);
  ASSERT_TRUE(watcher);
  xcb_unmap_window(c(), target);
  sync();
  auto task = rx.recv_for(kEventTimeout);
  ASSERT_TRUE(task);
  EXPECT_TRUE(seen.empty());  // nothing runs until the main thread runs it
  (*task)();
  EXPECT_EQ(seen, (std::vector<WindowEvent>{{WindowEventKind::Hidden, XWindow{target}, {}, false}}));

  // The release posts the end and returns; the end joins the thread where it runs.
  { auto gone = std::move(*watcher); }
  auto end = rx.recv_for(kEventTimeout);
  ASSERT_TRUE(end);
  (*end)();
  xcb_map_window(c(), target);
  sync();
  EXPECT_FALSE(rx.try_recv());  // the thread has ended: nothing more is posted
  EXPECT_EQ(seen.size(), 1u);

  // A main thread that takes no more tasks (the program is shutting down): the release joins in place
  // and says so, which is not an error.
  auto refused = WindowEventWatcher::watch_window(XWindow{target}, on_event, post);
  ASSERT_TRUE(refused);
  refuse.store(true);
  core::log::ScopedCapture logs(core::log::Level::Info);
  { auto gone = std::move(*refused); }
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].level, core::log::Level::Info);
  EXPECT_TRUE(logs.messages()[0].starts_with("Joining the window event thread in place")) << logs.messages()[0];
}

TEST_F(WindowEvents, WatchingAWindowThatDoesNotExistIsAnInvalidDisplay) {
  auto watcher = WindowEventWatcher::watch_window(XWindow{0x7ffff0}, handler());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().kind(), Error::Kind::InvalidDisplay);
}

}  // namespace
}  // namespace tessaly::platform::testing
