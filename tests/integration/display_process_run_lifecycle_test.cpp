// How display process runs end: after the main thread, on the overlay's close request, over many starts and
// stops, and by the status the set-up reports (see display_process_run_test.cpp).

#include <dirent.h>

#include <oneapi/tbb/global_control.h>

#include "display_process_run_fixture.hpp"

namespace tessaly::platform::testing {
namespace {

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// At the program's exit its main thread stops taking tasks before the instances are told to return: the
// window instance's hooks are then released in place, which is no error.
TEST_F(DisplayProcessRun, AWindowInstanceReturningAfterTheMainThreadEndedLogsNoError) {
  const auto target = show_target();
  core::log::ScopedCapture logs(core::log::Level::Info);
  // No font files to load (the test's folder has none): the run has no error of its own.
  auto instance = start(Display::window(XWindow{target}), {}, InstanceStatus::starting,
                        [](config::PersistentState& s) { s.censor_config.font_paths.clear(); });
  instance.hooks->wait_for_status(InstanceStatus::running);
  instance.hooks->end_main_thread();
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(count_messages(logs, "Dropping display window event hooks"), 1u);
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error) errors.push_back(e.message);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(DisplayProcessRun, CloseRequestToTheOverlayEndsTheLoopWithThePresentersError) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_target();
  auto instance = start(Display::monitor(RandrMonitor{left_}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  const auto found = overlays();
  ASSERT_EQ(found.size(), 1u);
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = found[0];
  m.type = conn().atom("WM_PROTOCOLS");
  m.data.data32[0] = conn().atom("WM_DELETE_WINDOW");
  xcb_send_event(c(), 0, found[0], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
  sync();
  ASSERT_TRUE(eventually([&] {
    draw_scene(target);
    return instance.done.is_finished();
  }));
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process") errors.push_back(e.message);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no longer exists"), std::string::npos) << errors[0];
}

TEST_F(DisplayProcessRun, TwentyStartStopCyclesKeepFilesAndThreadsFlat) {
  const auto target = show_target();
  auto cycle = [&] {
    auto instance = start(Display::window(XWindow{target}));
    instance.hooks->wait_for_status(InstanceStatus::running);
    ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
  };
  // oneTBB keeps the worker threads it makes as parallel loops fan out (one per core at most), whenever
  // that happens; held to the calling thread here, so that any growth is ours.
  const oneapi::tbb::global_control one_thread(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  cycle();  // the first start makes what the process keeps (the run time's pool threads)
  const std::size_t fds = count_entries("/proc/self/fd");
  // The pool may start another thread when a task is submitted just before the last one's thread is idle
  // again; those threads stay within the pool's bound and leave after its keep-alive, so they are not
  // counted.
  auto other_threads = [&] { return count_entries("/proc/self/task") - runtime_.blocking_thread_count(); };
  const std::size_t threads = other_threads();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_LE(other_threads(), threads) << "threads grew over 20 cycles";
}

TEST_F(DisplayProcessRun, SetUpOutcomesByInstanceStatus) {
  struct Case {
    const char* name;
    std::optional<InstanceStatus> initial;
    std::vector<std::optional<InstanceStatus>> emitted;
    std::vector<std::string> errors;  // starts of the ERROR messages of the display process
  };
  const Case cases[] = {
      {"stopped during set-up: stays stopping, ends on the queued return",
       InstanceStatus::stopping,
       {InstanceStatus::stopping, std::nullopt},
       {}},
      {"no instance to mark running",
       std::nullopt,
       {std::nullopt, std::nullopt},
       {"Expected instance to exist in instances state", "An instance must exist"}},
  };
  const auto target = show_target();
  for (const auto& c : cases) {
    core::log::ScopedCapture logs(core::log::Level::Info);
    auto hooks = std::make_shared<TestAppHooks>(c.initial);
    auto [tx, rx] = core::unbounded_channel<dp::DisplayProcessMessage>();
    // Queued before the loop waits: taken once it does.
    ASSERT_TRUE(dp::send_display_process_message(tx, dp::message::Return{}));
    dp::DisplayProcessOptions options;
    options.inference = {&runtime_, &core::real_clock()};
    auto done = dp::spawn_display_process_task(runtime_, hooks, Display::window(XWindow{target}), std::move(rx), tx,
                                               instance_state(), 1.0, options);
    ASSERT_TRUE(done.wait_for(std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(hooks->emitted(), c.emitted) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : logs.events())
      if (e.level == core::log::Level::Error && e.target == "tessaly_lib::display_process")
        errors.push_back(e.message.substr(0, e.message.find('\n')));
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::platform::testing
