// Choosing a window of a root process, run as root: an instance starts; and a second prompt's failure.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/elevation_prompt.hpp"
#include "app/services.hpp"
#include "core/channel.hpp"
#include "core/log.hpp"
#include "elevation_fixture.hpp"
#include "log_channel.hpp"
#include "page_support.hpp"
#include "recorded_instances.hpp"
#include "shell/detail/app_core.hpp"
#include "temp_dir.hpp"
#include "x11_test_support.hpp"

extern char** environ;

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;
using testing::choose_target;
using ::testing::ElementsAre;
using testing::Elevation;
using testing::raise;
using testing::RecordedInstances;
using testing::state_with_defaults;

TEST_F(Elevation, AsRootAnInstanceStartsInstead) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  const xcb_window_t target = target_window();
  // Declared outside the run because the app's services record into it.
  RecordedInstances instances;
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    testing::PageHome home("elevation");
    auto shared = testing::manage(app, state_with_defaults(), instances.services());
    // Stacked on top before the click, as a window lying over the target at (250, 150) would be
    // found in its place.
    raise(target);
    // Listening starts before the click, so the selection's line cannot slip by.
    testing::LogChannel log;
    choose_target(page);
    // The title is the one target_window() sets, and the path is this binary's own because
    // _NET_WM_PID names this process.
    EXPECT_THAT(log.until("Selected window display with title", true).back(),
                ::testing::StartsWith("Selected window display with title `root's window` from exe with path `" +
                                      fs::read_symlink("/proc/self/exe").string() + "`"));
    EXPECT_THAT(instances.seen(), ElementsAre(Display::window(XWindow{target})));
    // Work still queued on the main thread runs first; otherwise a prompt about to open would go
    // unnoticed by the checks below.
    testing::drain_main(app);
    EXPECT_FALSE(app.get_window("elevation_prompt"));
    EXPECT_TRUE(app.get_window("main")->is_enabled().value_or(false));
    // The instance is dropped under the lock while the app is still running.
    shared->lock()->instances_state.instance.reset();
  });
}

// A failed step of the prompt task is reported with the framework's own message.
TEST(ElevationPrompt, ASecondPromptIsReportedWithTheFrameworksMessage) {
  testing::RoutedApp().run([&](const shell::AppHandle& app, shell::testing::Page&) {
    testing::PageHome home("elevation");
    testing::manage(app, state_with_defaults());
    // Called directly, with no target chosen. Draining the main loop then lets this prompt open,
    // so its label is taken when the second task asks for it.
    new_elevation_prompt_task(app);
    testing::drain_main(app);
    ASSERT_TRUE(app.get_window("elevation_prompt"));
    // Opened after the first prompt exists, so that the error waited for below belongs to the
    // second.
    testing::LogChannel log;
    new_elevation_prompt_task(app);
    const auto lines = log.until("Framework error", true);
    EXPECT_THAT(lines.back(), ::testing::HasSubstr("A window with the label `elevation_prompt` already exists"))
        << lines.back();
  });
}

}  // namespace
}  // namespace tessaly::app
