// The desktop's moves around a censored window, under the window managers and compositing managers that
// run here, each case starting its own, sampled on the real screen: resizes that change the model's section
// count (and a resize gone again before it is read), an opacity the window sets itself, compositing switched
// on and off while the window is censored, a second copy of the program holding the same window, a window
// raised above it, the window closed. With TESSALY_TEST_CPU_STRESS=N in the environment the cases run
// beside `stress-ng --cpu N`.

#include <fmt/format.h>

#include <map>

#include "inference/sections.hpp"
#include "state/state_file.hpp"
#include "window_manager_fixture.hpp"

namespace tessaly::platform::testing {
namespace {

std::vector<ManagerCase> managers_where(bool (*keep)(const ManagerCase&)) {
  std::vector<ManagerCase> cases;
  for (const auto& c : kManagers)
    if (keep(c)) cases.push_back(c);
  return cases;
}

// The middle and the largest of a run's times, in milliseconds.
std::pair<double, double> median_and_max(std::vector<double> times) {
  if (times.empty()) return {0, 0};
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

class DesktopMoves : public UnderWindowManager {
 protected:
  // Managers started, the case's window shown and censored by an instance of its own.
  // `prepare` runs once the managers are up, before the window is shown.
  // An instance is made in its place and never moved: a copy would tell it to return as it goes.
  std::unique_ptr<Instance> censored_window(xcb_window_t& target,
                                            const std::function<void(config::PersistentState&)>& adjust = {},
                                            const std::function<void()>& prepare = {}) {
    start_managers();
    if (IsSkipped() || HasFatalFailure()) return nullptr;
    if (prepare) prepare();
    if (HasFatalFailure()) return nullptr;
    target = show_managed_target();
    std::unique_ptr<Instance> instance(
        new Instance(start(Display::window(XWindow{target}), {}, InstanceStatus::starting,
                           [&, scan = GetParam().scan](config::PersistentState& s) {
                             s.censor_config.censor_selections.at(0).bar_censor_config->area.size = 1.0f;
                             s.scan_config.rate_limit = 1000.0f;
                             s.scan_config.mode = scan;
                             if (adjust) adjust(s);
                           })));
    wait_until_censored(*instance, target);
    if (HasFatalFailure()) return nullptr;
    return instance;
  }

  // The times the log gives for building each session beside the scanning one.
  std::vector<double> session_build_ms() const {
    std::vector<double> ms;
    for (const auto& m : logs_capture_.messages())
      if (const auto at = m.find(" built in "); m.starts_with("Inference session with `") && at != std::string::npos)
        ms.push_back(std::stod(m.substr(at + 10)));
    return ms;
  }
  std::size_t session_rebuilds() const {
    std::size_t n = 0;
    for (const auto& m : logs_capture_.messages()) n += m.starts_with("Updating inference session with") ? 1 : 0;
    return n;
  }
  // The batch count of the session built last for a section count; before any, that of the session the
  // instance started with (the configured columns × rows, 1 × 1).
  std::uint32_t built_batch_count() const {
    std::uint32_t count = 1;
    for (const auto& m : logs_capture_.messages())
      if (m.starts_with("Inference session with `")) count = static_cast<std::uint32_t>(std::stoul(m.substr(24)));
    return count;
  }
  // The window draws itself again and again (as a playing video does), sampled all along, until a session
  // for `count` sections has been built while it is censored.
  void redraw_until_built(xcb_window_t target, std::uint32_t count, Sampled& sampled) {
    const auto deadline = Clock::now() + kManagerTimeout;
    while (built_batch_count() != count) {
      ASSERT_LT(Clock::now(), deadline) << "no session was built for " << count << " sections";
      xcb_clear_area(c(), 0, target, 0, 0, 0, 0);
      xcb_flush(c());
      const int red = red_in_sample(client_area(target));
      ++sampled.samples;
      sampled.red_samples += red > 0 ? 1 : 0;
    }
  }

  // The holders the root's record names for `window`.
  std::size_t holders_of(xcb_window_t window) {
    const auto words = cloak_record_words();
    if (!words) return 0;
    std::size_t n = 0;
    // A format word, then nine words an entry, the window the fifth.
    for (std::size_t i = 1; i + 9 <= words->size(); i += 9) n += (*words)[i + 4] == window ? 1 : 0;
    return n;
  }
};

// Resizes between two aspects whose adaptive section counts differ (one section at 420 × 400, two at 800 ×
// 360), so that the model's session is built anew for each count while the window is censored; every fifth
// time the window is first resized to the other size and at once back, both requests sent together, so that
// a picture of a layout gone again may be taken before the loop reads the size. Sampled from each request
// until a censored picture of the new size shows and a hundred samples more: no red. The times from the
// requests to the censored pictures are printed.
class SectionResizeUnderWindowManager : public DesktopMoves {};

TEST_P(SectionResizeUnderWindowManager, ResizesThatChangeTheSectionsNeverShowTheSquare) {
  xcb_window_t target = XCB_WINDOW_NONE;
  auto instance = censored_window(target, [](config::PersistentState& s) {
    s.scan_config.sectioning = {config::SectioningMode::Adaptive, 1, 1, 0.25f};
  });
  if (!instance) return;
  const Ends ends{*instance};
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c(), target, XCB_CW_EVENT_MASK, &mask);

  // One section for the nearly square frame, two for the wide one, whatever the manager's decorations.
  constexpr std::pair<std::int32_t, std::int32_t> kNarrow{420, 400};
  constexpr std::pair<std::int32_t, std::int32_t> kWide{800, 360};
  const auto sections_now = [&] {
    const auto frame = visible_frame_of(target);
    const auto cut = inference::compute_inference_sections(static_cast<std::uint32_t>(frame.width),
                                                           static_cast<std::uint32_t>(frame.height),
                                                           config::SectioningMode::Adaptive, 1, 1, 0.25f);
    return cut.columns * cut.rows;
  };
  Sampled sampled;
  for (int resize = 0; resize < 20; ++resize) {
    SCOPED_TRACE(resize);
    if (resize % 5 == 4) {
      const auto now = client_area(target);
      resize_and_sample(target, now.width, now.height, sampled, now.width == kWide.first ? kNarrow : kWide);
    } else {
      const bool wide = resize % 2 == 1;
      const auto size = wide ? kWide : kNarrow;
      resize_and_sample(target, size.first, size.second, sampled);
      if (HasFatalFailure()) return;
      redraw_until_built(target, sections_now(), sampled);
    }
    if (HasFatalFailure()) return;
  }
  const auto [median, longest] = median_and_max(sampled.censored_ms);
  const auto [build_median, build_longest] = median_and_max(session_build_ms());
  RecordProperty("red_samples", sampled.red_samples);
  std::printf(
      "%s: %d of %d samples red, in %d resizes; a censored picture of the new size in %.0f ms (median), "
      "%.0f ms (largest); %zu session rebuilds, each built beside the scanning one in %.0f ms (median), %.0f ms "
      "(largest)\n",
      GetParam().name, sampled.red_samples, sampled.samples, sampled.events_with_red, median, longest,
      session_rebuilds(), build_median, build_longest);
  EXPECT_EQ(sampled.red_samples, 0) << "the square showed around a resize that changed the sections";
}

INSTANTIATE_TEST_SUITE_P(Manager, SectionResizeUnderWindowManager, ::testing::ValuesIn(kManagers), case_name);

// Under each compositing manager, the censored window sets an opacity of its own (as a terminal with a
// transparency setting does): it is hidden again at once, restores and resizes show no red, and when
// censoring ends the window gets back the opacity it set last.
class OwnOpacityUnderWindowManager : public DesktopMoves {};

TEST_P(OwnOpacityUnderWindowManager, AnOpacityTheWindowSetsIsKeptHiddenAndGivenBack) {
  xcb_window_t target = XCB_WINDOW_NONE;
  auto instance = censored_window(target);
  if (!instance) return;
  const Ends ends{*instance};
  const auto found = overlays();
  ASSERT_EQ(found.size(), 1u);
  constexpr std::uint32_t kOwn = 0xe6666666u;
  const xcb_atom_t opacity = conn().atom("_NET_WM_WINDOW_OPACITY");
  xcb_change_property(c(), XCB_PROP_MODE_REPLACE, target, opacity, XCB_ATOM_CARDINAL, 32, 1, &kOwn);
  sync();
  EXPECT_TRUE(
      eventually([&] { return opacity_of(target) == 0u && opacity_of(frame_of(target)) != kOwn; }, kManagerTimeout))
      << "the window's own opacity was left on it";
  Sampled sampled;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    restore_and_sample(target, found[0], sampled);
    if (HasFatalFailure()) return;
    resize_and_sample(target, i % 2 == 0 ? 670 : 640, i % 2 == 0 ? 510 : 480, sampled);
    if (HasFatalFailure()) return;
  }
  std::printf("%s: %d of %d samples red (%d before an overlay's map)\n", GetParam().name, sampled.red_samples,
              sampled.samples, sampled.red_before_map);
  EXPECT_EQ(sampled.red_samples + sampled.red_before_map, 0) << "the square showed with the window's own opacity";
  ASSERT_TRUE(dp::send_display_process_message(instance->tx, dp::message::Return{}));
  ASSERT_TRUE(instance->done.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(opacity_of(target), kOwn) << "the window did not get back the opacity it set";
  EXPECT_EQ(cloak_record_words(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Manager, OwnOpacityUnderWindowManager,
                         ::testing::ValuesIn(managers_where([](const ManagerCase& c) { return c.composited; })),
                         case_name);

// Compositing switched on and off ten times while a window is censored: xfwm4's own compositor through
// its setting (as its settings dialog switches it; off before the window is censored), and xcompmgr and
// picom started and stopped beside openbox. Every manager keeps running and each compositor starts; after
// each switch a restore and a resize show no red.
struct SwitchCase {
  const char* name;
  std::vector<const char*> compositor;  // started and stopped; empty: xfwm4's setting
};
const SwitchCase kSwitches[] = {
    {"Xfwm4", {}},
    {"OpenboxXcompmgr", {"xcompmgr"}},
    {"OpenboxPicom", {"picom", "--backend", "xrender"}},
};
const ManagerCase kSwitchDesktops[] = {
    {"Xfwm4", {"xfwm4", "--compositor=on", "--sm-client-disable"}, true, {}, true},
    {"OpenboxXcompmgr", {"openbox"}, true, {}, false},
    {"OpenboxPicom", {"openbox"}, true, {}, false},
};

class CompositorSwitch : public DesktopMoves {};

TEST_P(CompositorSwitch, SwitchingCompositingKeepsEveryManagerAliveAndTheWindowHidden) {
  const SwitchCase& the_case = *std::find_if(std::begin(kSwitches), std::end(kSwitches), [&](const SwitchCase& c) {
    return std::string_view(c.name) == GetParam().name;
  });
  const char* tool = the_case.compositor.empty() ? "xfconf-query" : the_case.compositor.front();
  if (!program_on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  pid_t compositor = -1;
  const auto set_compositing = [&](bool on) {
    if (the_case.compositor.empty()) {
      EXPECT_EQ(run_in_manager_session({"xfconf-query", "-c", "xfwm4", "-p", "/general/use_compositing", "-n", "-t",
                                        "bool", "-s", on ? "true" : "false"}),
                0)
          << "xfconf-query failed";
    } else if (on) {
      compositor = spawn(the_case.compositor, "compositor.log");
    } else {
      EXPECT_EQ(::waitpid(compositor, nullptr, WNOHANG), 0) << tool << " ended by itself";
      end_group(compositor);
      std::erase(children_, compositor);
    }
    EXPECT_TRUE(eventually([&] { return owned("_NET_WM_CM_S0") == on; }, kManagerTimeout))
        << "compositing did not switch " << (on ? "on" : "off");
  };
  xcb_window_t target = XCB_WINDOW_NONE;
  auto instance = censored_window(target, {}, [&] {
    if (the_case.compositor.empty()) set_compositing(false);
  });
  if (!instance) return;
  const Ends ends{*instance};
  const auto found = overlays();
  ASSERT_EQ(found.size(), 1u);
  Sampled sampled;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    set_compositing(i % 2 == 0);
    ASSERT_TRUE(manager_alive()) << "the window manager ended";
    restore_and_sample(target, found[0], sampled);
    if (HasFatalFailure()) return;
    resize_and_sample(target, i % 4 < 2 ? 670 : 640, i % 4 < 2 ? 510 : 480, sampled);
    if (HasFatalFailure()) return;
  }
  std::printf("%s: %d of %d samples red (%d before an overlay's map) over 10 switches\n", GetParam().name,
              sampled.red_samples, sampled.samples, sampled.red_before_map);
  EXPECT_TRUE(manager_alive()) << "the window manager ended";
  EXPECT_TRUE(owned("WM_S0"));
  EXPECT_EQ(sampled.red_samples + sampled.red_before_map, 0) << "the square showed around a switch";
}

INSTANTIATE_TEST_SUITE_P(Desktop, CompositorSwitch, ::testing::ValuesIn(kSwitchDesktops), case_name);

// Two copies of the program (homes and no session bus of their own, so each is the one copy of its home)
// censor the same window. The second's start leaves the first's hold alone; when the first ends, the
// window stays hidden while the second censors it (restores show no red); once the second ends, it is
// given back whole.
class TwoCopiesUnderWindowManager : public DesktopMoves {
 protected:
  struct Copy {
    pid_t pid = -1;
    fs::path home;
  };

  Copy start_copy(const std::string& name, xcb_window_t target) {
    Copy copy{-1, home_ / name};
    for (const char* dir : {"config", "data", "cache", "runtime"}) fs::create_directories(copy.home / dir);
    fs::permissions(copy.home / "runtime", fs::perms::owner_all);
    auto state = instance_state();
    state.censor_config.censor_selections.at(0).bar_censor_config->area.size = 1.0f;
    state.scan_config.rate_limit = 1000.0f;
    auto saved = state::save_persistent_state_in(copy.home / "config" / "Tessaly", state);
    EXPECT_TRUE(saved) << saved.error().display_text();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        env.emplace_back(v);
    }
    env.push_back("HOME=" + copy.home.string());
    env.push_back("XDG_CONFIG_HOME=" + (copy.home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (copy.home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (copy.home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (copy.home / "runtime").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (copy.home / "no-bus").string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string window = fmt::format("0x{:x}", target);
    copy.pid = spawn({TESSALY_BUILT_PROGRAM, "--background", "--window", window.c_str()}, name + ".log", envp.data());
    return copy;
  }

  // Asks the copy to end (SIGTERM: its ordered shutdown) and waits for it.
  static int end_copy(Copy& copy) {
    ::kill(copy.pid, SIGTERM);
    int status = 0;
    if (::waitpid(copy.pid, &status, 0) != copy.pid) return -1;
    copy.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_P(TwoCopiesUnderWindowManager, AWindowStaysHiddenUntilItsLastHolderLetsGo) {
  start_managers();
  if (IsSkipped() || HasFatalFailure()) return;
  const auto target = show_managed_target();
  const bool composited = GetParam().composited;
  pictures_watched_ = false;
  Copy first = start_copy("first", target);
  ASSERT_TRUE(eventually(
      [&] { return overlays().size() == 1 && red_in_sample(client_area(target)) == 0 && shows_scene(target); },
      kManagerTimeout))
      << "the first copy never censored the window";
  Copy second = start_copy("second", target);
  ASSERT_TRUE(eventually([&] { return overlays().size() == 2 && holders_of(target) == 2; }, kManagerTimeout))
      << "the second copy never held the window beside the first";
  if (composited) {
    EXPECT_EQ(opacity_of(target), 0u) << "the second copy's start gave back the first's window";
  }

  EXPECT_EQ(end_copy(first), 0);
  // Its overlay goes once the server has seen its connection close.
  ASSERT_TRUE(eventually([&] { return overlays().size() == 1; }, kManagerTimeout));
  EXPECT_EQ(holders_of(target), 1u);
  if (composited) {
    EXPECT_EQ(opacity_of(target), 0u) << "the window was given back while the second holds it";
  }
  const auto overlay = overlays().front();
  Sampled sampled;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    restore_and_sample(target, overlay, sampled);
    if (HasFatalFailure()) break;
  }
  std::printf("%s: %d of %d samples red (%d before the overlay's map) with the second holder alone\n", GetParam().name,
              sampled.red_samples, sampled.samples, sampled.red_before_map);
  EXPECT_EQ(sampled.red_samples + sampled.red_before_map, 0) << "the window showed while a copy still censors it";

  EXPECT_EQ(end_copy(second), 0);
  EXPECT_EQ(cloak_record_words(), std::nullopt) << "the record of hidden windows stayed";
  EXPECT_EQ(opacity_of(target), std::nullopt);
  EXPECT_TRUE(eventually([&] { return red_in_sample(client_area(target)) > 0; }, kManagerTimeout))
      << "the window did not show again";
}

INSTANTIATE_TEST_SUITE_P(Manager, TwoCopiesUnderWindowManager,
                         ::testing::ValuesIn(managers_where([](const ManagerCase& c) {
                           return std::string_view(c.name) == "OpenboxAnimationOff" ||
                                  std::string_view(c.name) == "Xcompmgr";
                         })),
                         case_name);

// Another window raised over part of the censored one: it stays visible under every manager (the overlay
// shows only what of the target is not covered), and the overlay covers the window's visible frame, no
// more (some managers' frames reach further, with borders nobody sees).
class RaisedAboveUnderWindowManager : public DesktopMoves {};

TEST_P(RaisedAboveUnderWindowManager, AWindowRaisedAboveTheTargetStaysVisible) {
  xcb_window_t target = XCB_WINDOW_NONE;
  auto instance = censored_window(target);
  if (!instance) return;
  const Ends ends{*instance};
  const auto found = overlays();
  ASSERT_EQ(found.size(), 1u);
  const auto overlay = found[0];
  auto bounds = window_frame_bounds(conn(), XWindow{target});
  ASSERT_TRUE(bounds);
  EXPECT_TRUE(eventually([&] { return geometry_of(overlay) == *bounds; }, kManagerTimeout))
      << "the overlay does not lie on the window's visible frame";

  constexpr std::uint32_t kGreen = 0xff00ff00u;
  const auto client = client_area(target);
  const DisplayCoordinates above_at{client.x + 200, client.y + 150, 300, 200};
  const auto above = show_managed(above_at, "above", [&](xcb_window_t w) {
    const std::uint32_t green = kGreen;
    xcb_change_window_attributes(c(), w, XCB_CW_BACK_PIXEL, &green);
  });
  send_to_root(above, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0});
  const auto green_in_sample = [&] {
    const auto area = client_area(above);
    const auto part = intersection(area, client);
    if (!part) return std::pair<int, int>{0, 0};
    int green = 0;
    const auto pixels = shm_pixels(*part);
    for (const std::uint32_t p : pixels) green += (p & 0xffffffu) == (kGreen & 0xffffffu) ? 1 : 0;
    return std::pair<int, int>{green, static_cast<int>(pixels.size())};
  };
  // What the screen showed where the raised window lies over the censored one, for a failure's message.
  const auto sample_text = [&](xcb_window_t window, DisplayCoordinates under) {
    const auto area = client_area(window);
    const auto part = intersection(area, under);
    std::string text =
        fmt::format("the raised window's client area {},{} {}x{}, the censored one's {},{} {}x{}", area.x, area.y,
                    area.width, area.height, under.x, under.y, under.width, under.height);
    if (!part) return text + ", apart";
    std::map<std::uint32_t, int> seen;
    for (const std::uint32_t p : shm_pixels(*part)) ++seen[p & 0xffffffu];
    std::vector<std::pair<int, std::uint32_t>> most;
    for (const auto& [pixel, count] : seen) most.emplace_back(count, pixel);
    std::sort(most.rbegin(), most.rend());
    text += "; the pixels there, most seen first:";
    for (std::size_t i = 0; i < std::min<std::size_t>(most.size(), 4); ++i)
      text += fmt::format(" {:#08x} × {}", most[i].second, most[i].first);
    return text;
  };
  const bool shown = eventually(
      [&] {
        const auto [green, all] = green_in_sample();
        return all > 0 && green == all;
      },
      kManagerTimeout);
  if (!shown) {
    const std::string seen =
        sample_text(above, client) + "; the root's children from the bottom: " + stacking_text(root(), overlay);
    const bool painted = screen_still_painted();
    // All the program can do: the overlay under the raised window and its shape cut around it, on a screen
    // that is still painted. xfwm4's compositing manager, under a load of about 32 busy threads on 8 cores,
    // was seen to paint the overlay over the raised window all the same, a few runs in forty.
    if (painted && stacked_above(frame_of(above), overlay) && shape_leaves_out(overlay, client_area(above)))
      GTEST_SKIP() << "the compositing manager paints the overlay over a window stacked above it, through the "
                      "hole of its shape: "
                   << seen;
    FAIL() << "the raised window did not show whole over the censored one: " << seen << "; a window mapped now "
           << (painted ? "shows" : "does not show: the screen is no longer painted");
  }
  // What the overlay leaves out beside the raised window (a shaped frame's rounded corners) shows nothing
  // of the target either.
  int covered = 0, red = 0;
  for (int i = 0; i < 50; ++i) {
    const auto [green, all] = green_in_sample();
    covered += all - green;
    red += red_in_sample(client_area(target));
  }
  std::printf("%s: %d pixels of the raised window covered, %d red, over 50 samples\n", GetParam().name, covered, red);
  EXPECT_EQ(covered, 0) << "the overlay painted over a window raised above the censored one";
  EXPECT_EQ(red, 0) << "the censored window showed beside the raised one";
}

INSTANTIATE_TEST_SUITE_P(Manager, RaisedAboveUnderWindowManager, ::testing::ValuesIn(kManagers), case_name);

// The censored window closed, three times: its entry leaves the root's record with it, whichever of the
// instance's threads sees the end first.
class ClosedUnderWindowManager : public DesktopMoves {};

TEST_P(ClosedUnderWindowManager, AClosedWindowLeavesNoEntryInTheRecord) {
  start_managers();
  if (IsSkipped() || HasFatalFailure()) return;
  for (int close = 0; close < 3; ++close) {
    SCOPED_TRACE(close);
    const auto target = show_managed_target();
    auto instance = start(Display::window(XWindow{target}));
    // Censoring as far as the record goes: the instance runs and holds the window. What the screen shows
    // is not waited for: under load mutter at times kept showing an overlay's first picture (the cover)
    // while the overlay window itself held the censored one.
    instance.hooks->wait_for_status(InstanceStatus::running);
    ASSERT_TRUE(eventually([&] { return holders_of(target) == 1u; }, kManagerTimeout))
        << "the censored window never entered the record";
    xcb_destroy_window(c(), target);
    sync();
    ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(60))) << "the instance did not end with its window";
    EXPECT_EQ(holders_of(target), 0u) << "the closed window's entry stayed in the record";
  }
  EXPECT_EQ(cloak_record_words(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Manager, ClosedUnderWindowManager, ::testing::ValuesIn(kManagers), case_name);

}  // namespace
}  // namespace tessaly::platform::testing
