// Display process runs under a window manager that each case starts (openbox, its default configuration
// with the iconify animation on or off; xfwm4 where it is installed, with its compositor on or off): a still
// window resized, and a window minimised and restored, sampled on the real screen.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "../support/read_file.hpp"
#include "display_process_run_fixture.hpp"

extern char** environ;

namespace tessaly::platform::testing {
namespace {

using ms = std::chrono::duration<double, std::milli>;

// Where the scene of a window `width` × `height` puts its square: at a fixed distance from the lower right
// corner, so that a resize moves it by as much as the size changed, as a laid-out page moves its content.
DisplayCoordinates square_in(std::int32_t width, std::int32_t height) {
  return {width - 440, height - 330, kSquare.width, kSquare.height};
}

bool pure_red(std::uint32_t pixel) { return (pixel & 0xffffffu) == 0xff0000u; }

// A window manager with the one setting of its own that changes most what a restore shows: openbox's
// iconify animation, xfwm4's compositor. `scripts/setup` installs openbox only; xfwm4 cases run where it is.
enum class Manager { Openbox, Xfwm4 };
struct ManagerCase {
  Manager manager = Manager::Openbox;
  bool effect = false;
  const char* name = "";
};
void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

bool program_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const std::string file = std::string(dirs.substr(0, end)) + "/" + std::string(program);
    if (::access(file.c_str(), X_OK) == 0) return true;
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
  }
  return false;
}

class UnderWindowManager : public DisplayProcessRun {
 protected:
  void TearDown() override {
    if (segment_) segment_->detach(conn());
    stop_window_manager();
    DisplayProcessRun::TearDown();
  }

  // Returns once the manager has started; skips the case when it is not installed.
  void start_window_manager(const ManagerCase& c) {
    if (c.manager == Manager::Openbox) return start_openbox(c.effect);
    if (!program_on_path("xfwm4") || !program_on_path("dbus-run-session"))
      GTEST_SKIP() << "xfwm4 is not installed (scripts/setup installs openbox only)";
    start_xfwm4(c.effect);
  }

  // Xfwm4 with its defaults and the compositor on or off, on a session bus of its own so that its settings
  // service keeps what it writes in this case's home; returns once it holds the manager's selection (and
  // the compositing manager's, with the compositor on). Its process group is ended with it.
  void start_xfwm4(bool compositor) {
    const auto log = (home_ / "wm.log").string();
    wm_log_ = log;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_DATA_HOME=") &&
          !v.starts_with("XDG_CACHE_HOME="))
        env.emplace_back(v);
    }
    for (const char* dir : {"config", "data", "cache"}) fs::create_directories(home_ / "xfwm4" / dir);
    env.push_back("HOME=" + (home_ / "xfwm4").string());
    env.push_back("XDG_CONFIG_HOME=" + (home_ / "xfwm4" / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home_ / "xfwm4" / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home_ / "xfwm4" / "cache").string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"dbus-run-session",    "--",   "xfwm4", compositor ? "--compositor=on" : "--compositor=off",
                          "--sm-client-disable", nullptr};
    const int spawned = posix_spawnp(&wm_, "dbus-run-session", &actions, &attr, const_cast<char**>(argv), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "xfwm4 did not start";
    wm_group_ = true;
    auto owned = [&](const char* selection) {
      auto r = conn().reply(xcb_get_selection_owner_reply, xcb_get_selection_owner(c(), conn().atom(selection)),
                            "GetSelectionOwner");
      return r && (*r)->owner != XCB_WINDOW_NONE;
    };
    ASSERT_TRUE(
        eventually([&] { return owned("WM_S0") && (!compositor || owned("_NET_WM_CM_S0")); }, std::chrono::seconds(30)))
        << "xfwm4 never took the manager's selection" << (compositor ? " and the compositing manager's" : "");
  }

  // Openbox with its default configuration, the iconify animation on or off; returns once it has started
  // (it runs its start-up command, which touches a FIFO of ours, just before it handles events: a window
  // mapped earlier may never be managed).
  void start_openbox(bool animate) {
    std::string rc = tessaly::testing::read_text("/etc/xdg/openbox/rc.xml");
    ASSERT_FALSE(rc.empty()) << "openbox's default configuration is missing: scripts/setup installs openbox";
    constexpr std::string_view kOn = "<animateIconify>yes</animateIconify>";
    const auto at = rc.find(kOn);
    ASSERT_NE(at, std::string::npos) << "the default configuration animates iconify";
    if (!animate) rc.replace(at, kOn.size(), "<animateIconify>no</animateIconify>");
    const auto config = (home_ / "rc.xml").string();
    std::ofstream(config) << rc;
    const auto started = (home_ / "started").string();
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    const int fifo = ::open(started.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const auto log = (home_ / "wm.log").string();
    wm_log_ = log;
    const std::string startup = "touch " + started;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"openbox",   "--sm-disable",  "--config-file", config.c_str(),
                          "--startup", startup.c_str(), nullptr};
    const int spawned = posix_spawnp(&wm_, "openbox", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "openbox did not start: scripts/setup installs it";
    // The writer's open and close end the wait (POLLHUP).
    pollfd p{fifo, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30'000);
    ::close(fifo);
    ASSERT_EQ(ready, 1) << "openbox never ran its start-up command";
  }

  void stop_window_manager() {
    if (wm_ <= 0) return;
    ::kill(wm_group_ ? -wm_ : wm_, SIGTERM);
    int status = 0;
    ::waitpid(wm_, &status, 0);
    // The rest of its group (the manager, its bus, its settings service) ends before the next case.
    if (wm_group_ && !eventually([&] { return ::kill(-wm_, 0) != 0; }, std::chrono::seconds(10))) ::kill(-wm_, SIGKILL);
    wm_ = 0;
    wm_group_ = false;
    if (!HasFailure()) return;
    std::printf("the window manager's output:\n%s\n", tessaly::testing::read_text(wm_log_).c_str());
  }

  // The scene of a window `width` × `height` in a pixmap of its own.
  xcb_pixmap_t scene(std::int32_t width, std::int32_t height) {
    const xcb_pixmap_t p = xcb_generate_id(c());
    xcb_create_pixmap(c(), conn().screen().root_depth, p, root(), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height));
    const auto square = square_in(width, height);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (std::int32_t y = 0; y < height; ++y)
      for (std::int32_t x = 0; x < width; ++x)
        pixels[static_cast<std::size_t>(y) * width + x] =
            contains_inclusive({square.x, square.y, square.width - 1, square.height - 1}, x, y) ? kRed
                                                                                                : scene_pixel(x, y);
    put_pixels(p, width, height, pixels);
    return p;
  }

  // Makes `scene` the target's background: the server paints it wherever the window is shown, the moment it
  // is, as the quickest client would; with forget gravity a resize repaints it whole, laid out anew.
  void show_scene(xcb_window_t w, xcb_pixmap_t scene) {
    const std::uint32_t values[] = {scene, XCB_GRAVITY_BIT_FORGET};
    xcb_change_window_attributes(c(), w, XCB_CW_BACK_PIXMAP | XCB_CW_BIT_GRAVITY, values);
    xcb_clear_area(c(), 0, w, 0, 0, 0, 0);
    sync();
  }

  // A managed window of `size` showing its scene, placed where the user asked (the frame's corner at
  // 100, 100), with its frame viewable.
  xcb_window_t show_managed_target() {
    const auto w = create_window(kTarget);
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = static_cast<std::uint32_t>(kTarget.x);
    hints[2] = static_cast<std::uint32_t>(kTarget.y);
    hints[3] = static_cast<std::uint32_t>(kTarget.width);
    hints[4] = static_cast<std::uint32_t>(kTarget.height);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "censored");
    show_scene(w, scene(kTarget.width, kTarget.height));
    map_and_wait(w);
    EXPECT_TRUE(eventually([&] {
      auto visible = is_window_visible(conn(), XWindow{w});
      return visible && *visible;
    })) << "the window manager never showed the window";
    return w;
  }

  // The window's client area in root coordinates, and its frame (the root's child) with its geometry.
  DisplayCoordinates client_area(xcb_window_t w) {
    auto at = conn().reply(xcb_translate_coordinates_reply, xcb_translate_coordinates(c(), w, root(), 0, 0), "at");
    auto geo = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "geometry");
    EXPECT_TRUE(at && geo);
    if (!at || !geo) return {};
    return {(*at)->dst_x, (*at)->dst_y, (*geo)->width, (*geo)->height};
  }
  DisplayCoordinates geometry_of(xcb_window_t w) {
    auto geo = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "geometry");
    EXPECT_TRUE(geo);
    if (!geo) return {};
    return {(*geo)->x, (*geo)->y, (*geo)->width + 2 * (*geo)->border_width, (*geo)->height + 2 * (*geo)->border_width};
  }
  xcb_window_t frame_of(xcb_window_t w) {
    auto top = top_level_ancestor(conn(), w);
    EXPECT_TRUE(top);
    return top ? *top : xcb_window_t{XCB_WINDOW_NONE};
  }

  // Whether one sample of the screen (MIT-SHM) shows pure red in `area` (root coordinates).
  bool sample_has_red(const DisplayCoordinates& area) {
    const std::size_t bytes = std::size_t{4} * area.width * area.height;
    if (!segment_ || segment_->size() < bytes) {
      if (segment_) segment_->detach(conn());
      auto made = ShmSegment::create(conn(), bytes);
      EXPECT_TRUE(made) << made.error().display_text();
      if (!made) return false;
      segment_.emplace(std::move(*made));
    }
    auto r = conn().reply(
        xcb_shm_get_image_reply,
        xcb_shm_get_image(c(), root(), static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                          static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->seg(), 0),
        "ShmGetImage");
    EXPECT_TRUE(r);
    const auto* px = reinterpret_cast<const std::uint32_t*>(segment_->data());
    return std::any_of(px, px + std::size_t{1} * area.width * area.height, pure_red);
  }

  // Pictures of one size and where their square is, watched on the loop's thread: how many were presented,
  // and how many before the first without pure red in the square.
  struct Watch {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    DisplayCoordinates square;
  };
  void watch(const Watch& w) {
    std::lock_guard lock(watch_mutex_);
    watch_ = w;
    watched_ = 0;
    censored_after_.reset();
    censored_at_.reset();
  }
  void presented(const dp::FrameSurface& picture) override {
    std::lock_guard lock(watch_mutex_);
    if (!watch_ || picture.width() != watch_->width || picture.height() != watch_->height) return;
    bool red = false;
    const auto& s = watch_->square;
    for (std::int32_t y = s.y; y < s.y + s.height && !red; ++y)
      for (std::int32_t x = s.x; x < s.x + s.width && !red; ++x) {
        const std::uint8_t* p =
            &picture.bytes()[static_cast<std::size_t>(y) * picture.stride() + static_cast<std::size_t>(x) * 4];
        red = pure_red(std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
      }
    if (!red && !censored_after_) {
      censored_after_ = watched_;
      censored_at_ = Clock::now();
    }
    ++watched_;
  }
  std::optional<std::uint64_t> censored_after() {
    std::lock_guard lock(watch_mutex_);
    return censored_after_;
  }
  std::uint64_t watched() {
    std::lock_guard lock(watch_mutex_);
    return watched_;
  }
  std::optional<Clock::time_point> censored_at() {
    std::lock_guard lock(watch_mutex_);
    return censored_at_;
  }

  pid_t wm_ = 0;
  bool wm_group_ = false;  // wm_ leads a process group of its own
  std::string wm_log_;
  std::optional<ShmSegment> segment_;
  std::mutex watch_mutex_;
  std::optional<Watch> watch_;
  std::uint64_t watched_ = 0;
  std::optional<std::uint64_t> censored_after_;
  std::optional<Clock::time_point> censored_at_;
};

// A still window resized by the window manager, larger, smaller and along one side: each time the square
// moves by 30 pixels (not far enough to leave the area found before), and the first picture of the new
// size, scanned before it is painted, already covers it; the screen then shows no red.
class ResizeUnderWindowManager : public UnderWindowManager, public ::testing::WithParamInterface<ManagerCase> {};

TEST_P(ResizeUnderWindowManager, AStillWindowResizedThreeWaysIsCensoredWithinOneScan) {
  start_window_manager(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_managed_target();
  // No scan is put off by the rate limit: each picture comes from a scan of its own frame.
  auto instance = start(Display::window(XWindow{target}), {}, InstanceStatus::starting,
                        [](config::PersistentState& s) { s.scan_config.rate_limit = 1000.0f; });
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1")) << "the model never found the square";
  const auto frame = frame_of(target);
  auto on_screen = [&](std::int32_t width, std::int32_t height) {
    const auto area = client_area(target);
    const auto s = square_in(width, height);
    return DisplayCoordinates{area.x + s.x, area.y + s.y, s.width, s.height};
  };
  ASSERT_TRUE(eventually([&] { return !sample_has_red(on_screen(kTarget.width, kTarget.height)); }))
      << "the square was never censored";

  struct Resize {
    std::string_view name;
    std::int32_t width;
    std::int32_t height;
  };
  for (const Resize& r : {Resize{"larger", 670, 510}, Resize{"smaller", 640, 480}, Resize{"one side", 670, 480}}) {
    SCOPED_TRACE(r.name);
    const auto was = geometry_of(frame);
    const auto client = client_area(target);
    // The frame keeps its decorations: it grows by as much as the client.
    const Watch w{static_cast<std::uint32_t>(was.width + r.width - client.width),
                  static_cast<std::uint32_t>(was.height + r.height - client.height), [&] {
                    const auto s = square_in(r.width, r.height);
                    return DisplayCoordinates{client.x - was.x + s.x, client.y - was.y + s.y, s.width, s.height};
                  }()};
    watch(w);
    const auto picture = scene(r.width, r.height);
    const std::uint32_t values[] = {picture};
    xcb_change_window_attributes(c(), target, XCB_CW_BACK_PIXMAP, values);
    const std::uint32_t size[] = {static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)};
    const auto resized_at = Clock::now();
    xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    ASSERT_TRUE(eventually([&] { return client_area(target).width == r.width; })) << "the window was not resized";
    const bool censored = eventually([&] { return censored_after().has_value(); }, std::chrono::seconds(30));
    ASSERT_TRUE(censored) << "no picture of the new size covered the moved square";
    EXPECT_EQ(*censored_after(), 0u) << "pictures of the new size showed the square before one covered it";
    ASSERT_TRUE(eventually([&] { return !sample_has_red(on_screen(r.width, r.height)); }))
        << "the screen went on showing the square";
    const auto clean_at = Clock::now();
    int red = 0;
    for (int i = 0; i < 50; ++i) red += sample_has_red(on_screen(r.width, r.height)) ? 1 : 0;
    EXPECT_EQ(red, 0) << "the square showed again";
    std::printf("%.*s: censored picture %.1f ms after the resize, screen clean by %.1f ms\n",
                static_cast<int>(r.name.size()), r.name.data(), ms(*censored_at() - resized_at).count(),
                ms(clean_at - resized_at).count());
    xcb_free_pixmap(c(), picture);
  }
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
}

// Openbox without its animation; xfwm4 with its default compositor on.
INSTANTIATE_TEST_SUITE_P(Manager, ResizeUnderWindowManager,
                         ::testing::Values(ManagerCase{Manager::Openbox, false, "Openbox"},
                                           ManagerCase{Manager::Xfwm4, true, "Xfwm4"}),
                         [](const ::testing::TestParamInfo<ManagerCase>& info) { return info.param.name; });

class RestoreUnderWindowManager : public UnderWindowManager, public ::testing::WithParamInterface<ManagerCase> {};

// Minimised and restored twenty times through the window manager, with its own effect on or off: the square
// is sampled from the restore's request until the window is back whole and a picture of it has been
// presented since the request, and a hundred samples more. None shows red, neither before the overlay is
// mapped again nor after, and the overlay is directly above the window after each restore; under a
// compositing manager (xfwm4's compositor) the red samples are measured only.
TEST_P(RestoreUnderWindowManager, ARestoredWindowNeverShowsTheSquare) {
  start_window_manager(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  core::log::ScopedCapture logs(core::log::Level::Info);
  const auto target = show_managed_target();
  auto instance = start(Display::window(XWindow{target}));
  instance.hooks->wait_for_status(InstanceStatus::running);
  ASSERT_TRUE(frames_until_logged(target, logs, "tracked_output_count=1")) << "the model never found the square";
  const auto client = client_area(target);
  const DisplayCoordinates square{client.x + kSquare.x, client.y + kSquare.y, kSquare.width, kSquare.height};
  ASSERT_TRUE(eventually([&] { return !sample_has_red(square); })) << "the square was never censored";
  ASSERT_EQ(overlays().size(), 1u);
  const auto overlay = overlays()[0];
  const auto frame = frame_of(target);
  const auto whole = geometry_of(frame);
  const Watch whole_picture{
      static_cast<std::uint32_t>(whole.width),
      static_cast<std::uint32_t>(whole.height),
      {client.x - whole.x + kSquare.x, client.y - whole.y + kSquare.y, kSquare.width, kSquare.height}};
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c(), overlay, XCB_CW_EVENT_MASK, &mask);
  xcb_change_window_attributes(c(), frame, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t wm_state = conn().atom("WM_STATE");
  auto send_to_root = [&](std::string_view type, std::array<std::uint32_t, 3> data) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = target;
    m.type = conn().atom(type);
    std::copy(data.begin(), data.end(), m.data.data32);
    xcb_send_event(c(), 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    sync();
  };
  auto state_of_target = [&] {
    auto r =
        conn().reply(xcb_get_property_reply, xcb_get_property(c(), 0, target, wm_state, wm_state, 0, 1), "WM_STATE");
    return r && xcb_get_property_value_length(r->get()) >= 4
               ? *static_cast<const std::uint32_t*>(xcb_get_property_value(r->get()))
               : 0u;
  };

  int red_before_map = 0;
  int red_after_map = 0;
  int red_once_restored = 0;  // of those after, once the restore is done and a picture of it presented
  int samples = 0;
  int restores_with_red = 0;
  double longest_red_ms = 0.0;  // from the first red sample of a restore to its last
  for (int restore = 0; restore < 20; ++restore) {
    SCOPED_TRACE(restore);
    // Minimised: the overlay goes with the window, and the manager is done (its frame unmapped, the window
    // iconic).
    send_to_root("WM_CHANGE_STATE", {3, 0, 0});
    ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, overlay)) << "the overlay stayed up over a minimised window";
    ASSERT_TRUE(eventually([&] {
      auto visible = is_window_visible(conn(), XWindow{frame});
      return state_of_target() == 3 && visible && !*visible;
    })) << "the window was not minimised";
    while (conn().poll_event()) {
    }
    // Restored as a task bar does it. Pictures of the whole window presented from now on were painted after
    // the restore.
    watch(whole_picture);
    send_to_root("_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0});
    bool overlay_mapped = false;
    bool frame_mapped = false;
    bool frame_whole = true;  // an unmapped frame has its whole size back
    int after = 0;
    int red_here = 0;
    std::optional<Clock::time_point> first_red;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (after < 100) {
      ASSERT_LT(Clock::now(), deadline) << "the restore never finished: overlay mapped " << overlay_mapped
                                        << ", frame mapped " << frame_mapped << ", whole " << frame_whole;
      while (auto e = conn().poll_event()) {
        const std::uint8_t type = e->response_type & 0x7f;
        if (type == XCB_MAP_NOTIFY) {
          const auto& m = reinterpret_cast<const xcb_map_notify_event_t&>(*e);
          if (m.window == overlay) overlay_mapped = true;
          if (m.window == frame && m.event == frame) frame_mapped = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
          const auto& m = reinterpret_cast<const xcb_configure_notify_event_t&>(*e);
          if (m.window == frame && m.event == frame)
            frame_whole = m.x == whole.x && m.y == whole.y && m.width == whole.width && m.height == whole.height;
        }
      }
      const bool red = sample_has_red(square);
      ++samples;
      if (red) {
        const auto now = Clock::now();
        if (!first_red) first_red = now;
        longest_red_ms = std::max(longest_red_ms, ms(now - *first_red).count());
        ++red_here;
        ++(overlay_mapped ? red_after_map : red_before_map);
      }
      if (overlay_mapped && frame_mapped && frame_whole && watched() > 0) {
        ++after;
        red_once_restored += red ? 1 : 0;
      }
    }
    if (red_here > 0) ++restores_with_red;
    // The manager raised the window as it restored it; the overlay is directly above it again.
    EXPECT_TRUE(eventually([&] {
      auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
      if (!tree) return false;
      const auto* kids = xcb_query_tree_children(tree->get());
      const auto* end = kids + xcb_query_tree_children_length(tree->get());
      const auto* at = std::find(kids, end, frame);
      return at != end && at + 1 != end && at[1] == overlay;
    })) << "the overlay is not directly above the window";
  }
  RecordProperty("red_samples_after_overlay_map", red_after_map);
  RecordProperty("red_samples_before_overlay_map", red_before_map);
  RecordProperty("red_samples_once_restored", red_once_restored);
  std::printf(
      "%s: %d of %d samples red after the overlay's map (%d once restored), %d before it; %d of 20 restores, red "
      "for %.1f ms at the longest\n",
      GetParam().name, red_after_map, samples, red_once_restored, red_before_map, restores_with_red, longest_red_ms);
  // A compositing manager paints the window's states by itself, on its own time, and may paint them before
  // the overlay's (README, "does not do"): there the samples are measured, not held to none.
  if (!(GetParam().manager == Manager::Xfwm4 && GetParam().effect)) {
    EXPECT_EQ(red_after_map, 0) << "the square showed after the overlay was mapped again";
    EXPECT_EQ(red_before_map, 0) << "the square showed before the overlay was mapped again";
  }
  ASSERT_TRUE(dp::send_display_process_message(instance.tx, dp::message::Return{}));
  ASSERT_TRUE(instance.done.wait_for(std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Manager, RestoreUnderWindowManager,
                         ::testing::Values(ManagerCase{Manager::Openbox, true, "OpenboxAnimationOn"},
                                           ManagerCase{Manager::Openbox, false, "OpenboxAnimationOff"},
                                           ManagerCase{Manager::Xfwm4, true, "Xfwm4CompositorOn"},
                                           ManagerCase{Manager::Xfwm4, false, "Xfwm4CompositorOff"}),
                         [](const ::testing::TestParamInfo<ManagerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaly::platform::testing
