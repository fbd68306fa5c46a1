// Display process runs under each window manager and compositing manager that runs here, each case
// starting its own: openbox alone (its iconify animation on or off: the screen painted by the X server),
// openbox under xcompmgr or picom (its XRender and GLX back ends, with the configuration it ships), xfwm4
// with its compositor off and on, marco, mutter and kwin with their own compositors. A window minimised and
// restored, and a still window resized three ways, sampled on the real screen: from the first censored
// picture on, not one sample shows a pixel of the red square. Each scans every frame before showing it; one
// case (under xcompmgr) shows each frame first and scans it meanwhile, for the end of censoring. The program
// itself, started for the first time under each manager, saves its state. With TESSALY_TEST_CPU_STRESS=N in
// the environment every case runs beside `stress-ng --cpu N`.

#include "state/state_file.hpp"
#include "state/state_reader.hpp"
#include "window_manager_fixture.hpp"

namespace tessaly::platform::testing {
namespace {

// A still window resized by the window manager, larger, smaller and along one side, five times each: each
// time its layout moves the square by as much as the size changed. Sampled from the resize request until a
// picture of the new size has been presented censored (covered until its scan) and a hundred samples more,
// anywhere in the window: no red.
class ResizeUnderWindowManager : public UnderWindowManager {};

TEST_P(ResizeUnderWindowManager, AResizedWindowNeverShowsTheSquare) {
  start_managers();
  if (IsSkipped() || HasFatalFailure()) return;
  const auto target = show_managed_target();
  auto instance = start_instance(target);
  const Ends ends{instance};
  wait_until_censored(instance, target);
  if (HasFatalFailure()) return;
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c(), target, XCB_CW_EVENT_MASK, &mask);

  struct Resize {
    std::string_view name;
    std::int32_t width;
    std::int32_t height;
  };
  constexpr std::array kResizes{Resize{"larger", 670, 510}, Resize{"smaller", 640, 480}, Resize{"one side", 670, 480},
                                Resize{"back", 640, 480}};
  Sampled sampled;
  for (int round = 0; round < 5; ++round) {
    for (const Resize& r : kResizes) {
      SCOPED_TRACE(::testing::Message() << r.name << ", round " << round);
      const auto client = client_area(target);
      if (client.width == r.width && client.height == r.height) continue;
      resize_and_sample(target, r.width, r.height, sampled);
      if (HasFatalFailure()) return;
    }
  }
  RecordProperty("red_samples", sampled.red_samples);
  std::printf("%s: %d of %d samples red, in %d resizes; a censored picture of the new size within %.1f ms\n",
              GetParam().name, sampled.red_samples, sampled.samples, sampled.events_with_red,
              *std::max_element(sampled.censored_ms.begin(), sampled.censored_ms.end()));
  EXPECT_EQ(sampled.red_samples, 0) << "the square showed around a resize";
}

INSTANTIATE_TEST_SUITE_P(Manager, ResizeUnderWindowManager, ::testing::ValuesIn(kManagers), case_name);

// Minimised and restored twenty times through the window manager (as a task bar does it), sampled anywhere
// in the window from the restore's request until the window is back and a censored picture of it has been
// presented since (covered until its scan), and a hundred samples more: no red, before the overlay is mapped again or
// after. The overlay is directly above the window after each restore.
class RestoreUnderWindowManager : public UnderWindowManager {};

TEST_P(RestoreUnderWindowManager, ARestoredWindowNeverShowsTheSquare) {
  start_managers();
  if (IsSkipped() || HasFatalFailure()) return;
  const auto target = show_managed_target();
  auto instance = start_instance(target);
  const Ends ends{instance};
  wait_until_censored(instance, target);
  if (HasFatalFailure()) return;
  const auto found = overlays();
  ASSERT_EQ(found.size(), 1u) << stacking_text(root(), XCB_WINDOW_NONE);
  Sampled sampled;
  for (int restore = 0; restore < 20; ++restore) {
    SCOPED_TRACE(restore);
    restore_and_sample(target, found[0], sampled);
    if (HasFatalFailure()) return;
  }
  RecordProperty("red_samples_after_overlay_map", sampled.red_samples);
  RecordProperty("red_samples_before_overlay_map", sampled.red_before_map);
  std::printf("%s: %d of %d samples red after the overlay's map, %d before it; %d of 20 restores\n", GetParam().name,
              sampled.red_samples, sampled.samples, sampled.red_before_map, sampled.events_with_red);
  EXPECT_EQ(sampled.red_samples, 0) << "the square showed after the overlay was mapped again";
  EXPECT_EQ(sampled.red_before_map, 0) << "the square showed before the overlay was mapped again";
}

INSTANTIATE_TEST_SUITE_P(Manager, RestoreUnderWindowManager, ::testing::ValuesIn(kManagers), case_name);

// Censoring ends (the instance returns): the window is the screen painter's again, as it was. Under a
// compositing manager the red square shows again once the overlay is gone, and the window's opacity is
// what it was (here: none set) — nothing of the program stays on it or in the root's record.
class EndUnderWindowManager : public UnderWindowManager {};

TEST_P(EndUnderWindowManager, TheWindowIsGivenBackWhenCensoringEnds) {
  start_managers();
  if (IsSkipped() || HasFatalFailure()) return;
  const auto target = show_managed_target();
  auto instance = start_instance(target);
  const Ends ends{instance};
  wait_until_censored(instance, target);
  if (HasFatalFailure()) return;
  EXPECT_EQ(opacity_of(target), 0u) << "the censored window was not hidden from the compositing manager";
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(eventually([&] { return red_in_sample(client_area(target)) > 0; }, kManagerTimeout))
      << "the window did not show again";
  EXPECT_EQ(opacity_of(target), std::nullopt);
  EXPECT_EQ(opacity_of(frame_of(target)), std::nullopt);
  EXPECT_EQ(cloak_record_words(), std::nullopt) << "the record of hidden windows stayed";
}

INSTANTIATE_TEST_SUITE_P(Manager, EndUnderWindowManager, ::testing::ValuesIn(kManagersAndAsyncScan), case_name);

// The program's first start with a fresh home, its page shown in its main window, then `tessaly --exit`:
// its state is saved, with the main window's place and size, whether the manager moved the new window
// (openbox, marco, mutter, kwin) or left it where it was built (xfwm4).
class FirstStartUnderWindowManager : public UnderWindowManager {};

TEST_P(FirstStartUnderWindowManager, AFirstStartSavesItsState) {
  start_managers();
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::string> env{"XDG_CONFIG_HOME=" + (home_ / "program" / "config").string(),
                               "XDG_DATA_HOME=" + (home_ / "program" / "data").string(),
                               "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "GDK_BACKEND=x11"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=") && !std::string_view(*e).starts_with("XDG_DATA_HOME="))
      env.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto ends = [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const pid_t program = spawn({TESSALY_BUILT_PROGRAM}, "program.log", envp.data());
  const fs::path state_file = home_ / "program" / "config" / "Tessaly" / state::kStateFileName;
  EXPECT_TRUE(eventually([&] { return fs::exists(state_file); }, kManagerTimeout)) << "no state was saved";
  EXPECT_EQ(ends(spawn({TESSALY_BUILT_PROGRAM, "--exit"}, "exit.log", envp.data())), 0);
  EXPECT_EQ(ends(program), 0);
  const auto bytes = tessaly::testing::read_bytes(state_file);
  const auto saved = state::decode_persistent_state(bytes);
  ASSERT_TRUE(saved) << "the saved state does not read back";
  const auto& coords = saved->main_window_coords;
  EXPECT_TRUE(coords.x && coords.y && coords.width && coords.height) << "the main window's geometry was not saved";
}

INSTANTIATE_TEST_SUITE_P(Manager, FirstStartUnderWindowManager, ::testing::ValuesIn(kManagers), case_name);

}  // namespace
}  // namespace tessaly::platform::testing
