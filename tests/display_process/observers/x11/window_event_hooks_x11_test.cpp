/*
 * Drives the display window's event hooks with real X11 changes and checks three results: the
 * channel messages, the log lines and the state of the test app. Changes to the target pass from
 * the X server through the registered hooks into a string channel whose receiver the fixture
 * holds. Effects on the app instance are checked after drain() has run the work handed to the main
 * thread. The steps wait for one another, since an event is judged by the state found when it is
 * handled.
 */
#include <gmock/gmock.h>

#include "core/log.hpp"
#include "display_process/window_event_hooks.hpp"
#include "test_app_hooks.hpp"
#include "x11_test_support.hpp"

namespace tessaly::display_process {
namespace {

using platform::testing::kEventTimeout;
using ::testing::ElementsAre;

class WindowEventHooksX11 : public platform::testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    auto [tx, rx] = core::unbounded_channel<std::string>();
    messages_ = std::make_shared<ChannelWindowEventMessages<std::string>>(
        std::move(tx), [] { return std::string("RecreateCaptureProvider"); },
        [] { return std::string("DisplayInvalidated"); });
    received_.emplace(std::move(rx));
  }
  // Waits for at most kEventTimeout. A timeout becomes "(none)", so a missing message shows up as
  // a readable mismatch instead of a read from an empty optional.
  std::string next_message() {
    auto m = received_->recv_for(kEventTimeout);
    return m ? *m : "(none)";
  }

  std::shared_ptr<testing::TestAppHooks> app_ = std::make_shared<testing::TestAppHooks>();
  std::shared_ptr<ChannelWindowEventMessages<std::string>> messages_;
  std::optional<core::Receiver<std::string>> received_;
};

TEST_F(WindowEventHooksX11, ShowAfterHideAndLeavingMaximisedRecreateOnceAndOnlyTheTargetsDestructionEnds) {
  const auto target = create_window({100, 100, 300, 200});
  const auto child = create_window({10, 10, 20, 20}, 0xff000000, target);
  map_and_wait(target);
  core::log::ScopedCapture logs(core::log::Level::Info);
  auto hooks = register_display_win_event_hooks(app_, messages_, XWindow{target});
  ASSERT_TRUE(hooks) << hooks.error().display_text();

  // Visibility is read when the event is handled: the show comes once the hide has been seen.
  xcb_unmap_window(c(), target);
  ASSERT_TRUE(eventually([&] { return logs.messages() == std::vector<std::string>{"Window hidden"}; }));
  xcb_map_window(c(), target);
  sync();
  EXPECT_EQ(next_message(), "RecreateCaptureProvider");

  const auto vert = conn().atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const auto horz = conn().atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  set_cardinals(target, "_NET_WM_STATE", {vert, horz}, XCB_ATOM_ATOM);
  // The state must be seen as maximised before it is removed, or there would be no restore to
  // report. back() has an element to return, as "Window hidden" was logged earlier.
  ASSERT_TRUE(eventually([&] { return logs.messages().back() == "Window maximized"; }));
  // Two moves while still maximised must add nothing: the exact log list at the end has no line
  // for them and just one restore.
  for (const std::uint32_t x : {150u, 200u}) {
    const std::uint32_t position[] = {x, 120};
    xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
  }
  delete_property(target, "_NET_WM_STATE");
  EXPECT_EQ(next_message(), "RecreateCaptureProvider");

  // A destroyed child sends nothing: the next message is the target's own end.
  xcb_destroy_window(c(), child);
  sync();
  xcb_destroy_window(c(), target);
  sync();
  EXPECT_EQ(next_message(), "DisplayInvalidated");
  // The status and the sync count are read after the drain, because the stop is carried out by
  // work queued for the main thread.
  app_->drain();
  EXPECT_EQ(app_->status(), InstanceStatus::stopping);
  EXPECT_EQ(app_->syncs(), 1);
  EXPECT_FALSE(received_->try_recv());

  { auto gone = std::move(*hooks); }
  app_->drain();  // the watcher's end has run on the main thread
  EXPECT_THAT(
      logs.messages(),
      ElementsAre("Window hidden", "Window shown; requesting capture provider recreation", "Window maximized",
                  "Window restored from being maximized; requesting capture provider recreation",
                  "Window hidden",  // a mapped window is unmapped on its way out
                  "Window destroyed; requesting display process task exit", "Dropping display window event hooks"));
}

TEST_F(WindowEventHooksX11, AfterTheDisplayProcessReturnedTheTargetsEndTouchesNoInstance) {
  const auto target = create_window({100, 100, 300, 200});
  map_and_wait(target);
  auto hooks = register_display_win_event_hooks(app_, messages_, XWindow{target});
  ASSERT_TRUE(hooks);
  // Dropping the receiver closes the channel while the hooks are still registered, so the
  // destruction below finds nobody to tell.
  received_.reset();  // the display process has returned; whatever the watcher still hands over does nothing
  core::log::ScopedCapture logs(core::log::Level::Info);
  xcb_destroy_window(c(), target);
  sync();
  { auto gone = std::move(*hooks); }
  app_->drain();
  EXPECT_THAT(logs.messages(), ElementsAre("Dropping display window event hooks"));
  EXPECT_EQ(app_->status(), InstanceStatus::running);
  EXPECT_EQ(app_->syncs(), 0);
}

TEST_F(WindowEventHooksX11, RegisteringOnAWindowThatIsGoneIsAnInvalidDisplay) {
  // An id under which this test has created no window. Registration has to notice that itself and
  // return an error instead of hooks.
  auto hooks = register_display_win_event_hooks(app_, messages_, XWindow{0x7ffff0});
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().kind(), Error::Kind::InvalidDisplay);
}

}  // namespace
}  // namespace tessaly::display_process
