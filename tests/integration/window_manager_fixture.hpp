#pragma once

// The window manager cases' fixture: each case starts its own window manager and compositing manager (and,
// with TESSALY_TEST_CPU_STRESS=N in the environment, `stress-ng --cpu N` beside them, which ends with the
// case however the case ends), shows a managed window of its own painting a red square, censors it, and
// samples the real screen.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/shape.h>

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

// One desktop as the case sets it up: a window manager, and the compositing manager that paints the screen
// when there is one (the window manager's own, or a program of its own beside openbox).
struct ManagerCase {
  const char* name;
  // The window manager: openbox (started with its default configuration), or a program that runs on a
  // session bus of its own.
  std::vector<const char*> window_manager;
  bool openbox_animation = true;
  // A compositing manager of its own beside openbox (empty: none, or the window manager's own).
  std::vector<const char*> compositor;
  bool composited = false;  // someone owns the compositing selection once it runs
  // How the instance scans: each frame before it is shown (sync), or shown first and scanned meanwhile.
  config::ScanMode scan = config::ScanMode::Sync;
};
void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

const ManagerCase kManagers[] = {
    {"OpenboxAnimationOn", {"openbox"}, true, {}, false},
    {"OpenboxAnimationOff", {"openbox"}, false, {}, false},
    {"Xcompmgr", {"openbox"}, true, {"xcompmgr"}, true},
    {"PicomXrender", {"openbox"}, true, {"picom", "--backend", "xrender"}, true},
    {"PicomGlx", {"openbox"}, true, {"picom", "--backend", "glx"}, true},
    {"Xfwm4CompositorOff", {"xfwm4", "--compositor=off", "--sm-client-disable"}, true, {}, false},
    {"Xfwm4CompositorOn", {"xfwm4", "--compositor=on", "--sm-client-disable"}, true, {}, true},
    {"Marco", {"marco", "--composite", "--replace"}, true, {}, true},
    {"Mutter", {"mutter", "--x11", "--replace"}, true, {}, true},
    {"KwinX11", {"kwin_x11", "--replace"}, true, {}, true},
};
// The same under xcompmgr with each frame shown before its scan, with the detections of the scan before
// (the asynchronous scan mode), for the end of censoring only: after a restore or a resize the window
// draws itself again while its first frames are taken, and a frame that then shows the square in a new
// place is shown before its own scan, as that mode shows every change (the README says so).
const ManagerCase kAsyncScan{"XcompmgrAsyncScan", {"openbox"}, true, {"xcompmgr"}, true, config::ScanMode::Async};
const auto kManagersAndAsyncScan = [] {
  std::vector<ManagerCase> cases(std::begin(kManagers), std::end(kManagers));
  cases.push_back(kAsyncScan);
  return cases;
}();

// Conditions that wait on other processes get this long, a bound only a hang reaches: the managers are slow
// to start, and the samples slow to come, on a loaded machine.
constexpr std::chrono::seconds kManagerTimeout{300};

class UnderWindowManager : public DisplayProcessRun, public ::testing::WithParamInterface<ManagerCase> {
 protected:
  void TearDown() override {
    if (segment_) segment_->detach(conn());
    if (HasFailure()) {
      for (const auto& e : logs_capture_.events()) std::printf("%s: %s\n", e.target.c_str(), e.message.c_str());
    }
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) end_group(*it);
    if (HasFailure()) {
      for (const auto& log : logs_) std::printf("%s:\n%s\n", log.c_str(), tessaly::testing::read_text(log).c_str());
    }
    DisplayProcessRun::TearDown();
  }

  // Starts the case's managers (and the CPU load it asks for); skips it when one is not installed.
  void start_managers() {
    const ManagerCase& c = GetParam();
    for (const auto* program : {c.window_manager.front(), c.compositor.empty() ? "" : c.compositor.front()})
      if (*program != '\0' && !program_on_path(program))
        GTEST_SKIP() << program << " is not installed (scripts/setup installs it where it can)";
    if (std::string_view(c.window_manager.front()) == "openbox") {
      start_openbox(c.openbox_animation);
    } else {
      start_in_session(c.window_manager);
    }
    if (HasFatalFailure()) return;
    if (!c.compositor.empty()) spawn(c.compositor, "compositor.log");
    ASSERT_TRUE(
        eventually([&] { return owned("WM_S0") && (!c.composited || owned("_NET_WM_CM_S0")); }, kManagerTimeout))
        << c.window_manager.front() << " never took the manager's selection"
        << (c.composited ? " and the compositing manager's" : "");
    if (const char* n = std::getenv("TESSALY_TEST_CPU_STRESS"); n && *n) {
      if (!program_on_path("stress-ng")) GTEST_SKIP() << "stress-ng is not installed";
      const std::string workers = n;
      // Never longer than the case may run, should even its parent-death signal not reach it.
      const std::string timeout = std::to_string(TESSALY_TEST_TIMEOUT_SECONDS) + "s";
      spawn({"stress-ng", "--cpu", workers.c_str(), "--timeout", timeout.c_str(), "--quiet"}, "stress.log");
    }
  }

  bool owned(const char* selection) {
    auto r = conn().reply(xcb_get_selection_owner_reply, xcb_get_selection_owner(c(), conn().atom(selection)),
                          "GetSelectionOwner");
    return r && (*r)->owner != XCB_WINDOW_NONE;
  }

  // A process leading a group of its own (ended with the case), its output in a log of the case's home.
  // Killed with this process too, however that ends (ctest's timeout, a kill from outside): `setpriv`
  // gives it a parent-death signal, which holds across its exec, for this thread (the test's main one).
  pid_t spawn(const std::vector<const char*>& program, const std::string& log_name, char** envp = environ) {
    std::vector<const char*> argv{"setpriv", "--pdeathsig", "KILL", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    const auto log = (home_ / log_name).string();
    logs_.push_back(log);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program.front() << " did not start";
    if (spawned == 0) children_.push_back(pid);
    return pid;
  }

  static void end_group(pid_t leader) {
    ::kill(-leader, SIGTERM);
    int status = 0;
    ::waitpid(leader, &status, 0);
    // The rest of its group (a manager's bus, its settings services) ends before the next case.
    for (int i = 0; i < 100 && ::kill(-leader, 0) == 0; ++i) ::usleep(100'000);
    ::kill(-leader, SIGKILL);
  }

  // A window manager on a session bus of its own, with a home of its own so that its settings services
  // keep what they write in this case's folder. The bus's address is written to a file of the case, so that
  // a settings tool can reach the manager's services later (`run_in_manager_session`).
  void start_in_session(const std::vector<const char*>& manager) {
    manager_env_.clear();
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("XDG_DATA_HOME=") &&
          !v.starts_with("XDG_CACHE_HOME=") && !v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        manager_env_.emplace_back(v);
    }
    const auto home = home_ / "manager";
    for (const char* dir : {"config", "data", "cache"}) fs::create_directories(home / dir);
    manager_env_.push_back("HOME=" + home.string());
    manager_env_.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    manager_env_.push_back("XDG_DATA_HOME=" + (home / "data").string());
    manager_env_.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    std::vector<char*> envp;
    for (std::string& e : manager_env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    manager_bus_ = home_ / "manager-bus";
    const std::string script = "printf %s \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0\"; exec \"$@\"";
    std::vector<const char*> argv{"dbus-run-session", "--", "sh", "-c", script.c_str(), manager_bus_.c_str()};
    argv.insert(argv.end(), manager.begin(), manager.end());
    manager_pid_ = spawn(argv, "wm.log", envp.data());
  }

  // Runs `argv` with the window manager's environment and session bus; its exit code (-1: it did not run).
  int run_in_manager_session(const std::vector<const char*>& argv) {
    std::string bus;
    if (!eventually([&] { return !(bus = tessaly::testing::read_text(manager_bus_)).empty(); }, kManagerTimeout))
      return -1;
    std::vector<std::string> env = manager_env_;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = spawn(argv, "settings.log", envp.data());
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Whether the window manager started by `start_in_session` (or openbox) still runs.
  bool manager_alive() {
    int status = 0;
    return manager_pid_ > 0 && ::waitpid(manager_pid_, &status, WNOHANG) == 0;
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
    const std::string startup = "touch " + started;
    manager_pid_ =
        spawn({"openbox", "--sm-disable", "--config-file", config.c_str(), "--startup", startup.c_str()}, "wm.log");
    // The writer's open and close end the wait (POLLHUP).
    pollfd p{fifo, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kManagerTimeout).count()));
    ::close(fifo);
    ASSERT_EQ(ready, 1) << "openbox never ran its start-up command";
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
    return show_managed(kTarget, "censored",
                        [&](xcb_window_t w) { show_scene(w, scene(kTarget.width, kTarget.height)); });
  }
  // A managed window at `at` (its size and place asked for as the user's), drawn by `draw` before it is
  // mapped, once its manager shows it.
  xcb_window_t show_managed(const DisplayCoordinates& at, std::string_view title,
                            const std::function<void(xcb_window_t)>& draw) {
    const auto w = create_window(at);
    std::uint32_t hints[18] = {};
    hints[0] = 1 | 2;  // USPosition | USSize
    hints[1] = static_cast<std::uint32_t>(at.x);
    hints[2] = static_cast<std::uint32_t>(at.y);
    hints[3] = static_cast<std::uint32_t>(at.width);
    hints[4] = static_cast<std::uint32_t>(at.height);
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    draw(w);
    xcb_map_window(c(), w);
    sync();
    EXPECT_TRUE(eventually(
        [&] {
          auto visible = is_window_visible(conn(), XWindow{w});
          return visible && *visible;
        },
        kManagerTimeout))
        << "the window manager never showed the window";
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
  // The frame its window manager draws around the window: what the instance's pictures show.
  DisplayCoordinates visible_frame_of(xcb_window_t w) {
    auto bounds = window_frame_bounds(conn(), XWindow{w});
    EXPECT_TRUE(bounds);
    return bounds ? *bounds : DisplayCoordinates{};
  }
  xcb_window_t frame_of(xcb_window_t w) {
    auto top = top_level_ancestor(conn(), w);
    EXPECT_TRUE(top);
    return top ? *top : xcb_window_t{XCB_WINDOW_NONE};
  }

  // One sample of the screen (MIT-SHM) in `area` (root coordinates, cut to the first monitor), row by row.
  std::vector<std::uint32_t> shm_pixels(DisplayCoordinates area) {
    const std::int32_t right = std::min(area.x + area.width, kLeftMonitor.width);
    const std::int32_t bottom = std::min(area.y + area.height, kLeftMonitor.height);
    area.x = std::max(area.x, 0);
    area.y = std::max(area.y, 0);
    area.width = right - area.x;
    area.height = bottom - area.y;
    if (area.width <= 0 || area.height <= 0) return {};
    const std::size_t bytes = std::size_t{4} * area.width * area.height;
    if (!segment_ || segment_->size() < bytes) {
      if (segment_) segment_->detach(conn());
      auto made = ShmSegment::create(conn(), std::size_t{4} * kLeftMonitor.width * kLeftMonitor.height);
      EXPECT_TRUE(made) << made.error().display_text();
      if (!made) return {};
      segment_.emplace(std::move(*made));
    }
    auto r = conn().reply(
        xcb_shm_get_image_reply,
        xcb_shm_get_image(c(), root(), static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                          static_cast<std::uint16_t>(area.width), static_cast<std::uint16_t>(area.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->seg(), 0),
        "ShmGetImage");
    EXPECT_TRUE(r);
    if (!r) return {};
    const auto* px = reinterpret_cast<const std::uint32_t*>(segment_->data());
    return std::vector<std::uint32_t>(px, px + std::size_t{1} * area.width * area.height);
  }
  // How many pixels of one sample of the screen are pure red in `area`.
  int red_in_sample(DisplayCoordinates area) {
    const auto pixels = shm_pixels(area);
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), pure_red));
  }

  // Whether whoever paints the screen still shows what is mapped, for a failure's message: a small window of
  // its own colour, mapped where nothing else lies (override-redirect, so that no manager moves it), looked
  // for on the screen for a while. A compositing manager that stopped painting leaves the screen as it was.
  bool screen_still_painted() {
    constexpr std::uint32_t kProbe = 0xff0000ffu;
    const DisplayCoordinates at{kLeftMonitor.width - 80, kLeftMonitor.height - 80, 40, 40};
    const xcb_window_t w = xcb_generate_id(c());
    const std::uint32_t values[] = {kProbe, 1};
    xcb_create_window(c(), XCB_COPY_FROM_PARENT, w, root(), static_cast<std::int16_t>(at.x),
                      static_cast<std::int16_t>(at.y), static_cast<std::uint16_t>(at.width),
                      static_cast<std::uint16_t>(at.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c(), w);
    const bool shown = eventually(
        [&] {
          const auto pixels = shm_pixels(at);
          return !pixels.empty() && std::all_of(pixels.begin(), pixels.end(), [](std::uint32_t p) {
            return (p & 0xffffffu) == (kProbe & 0xffffffu);
          });
        },
        std::chrono::seconds(20));
    xcb_destroy_window(c(), w);
    sync();
    return shown;
  }

  // Whether `upper` lies above `lower` among the root's children.
  bool stacked_above(xcb_window_t upper, xcb_window_t lower) {
    auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
    if (!tree) return false;
    const auto* kids = xcb_query_tree_children(tree->get());
    const auto* end = kids + xcb_query_tree_children_length(tree->get());
    const auto* u = std::find(kids, end, upper);
    const auto* l = std::find(kids, end, lower);
    return u != end && l != end && u > l;
  }
  // The bounding shape of `w` as the server holds it, in the window's own coordinates (none: not read).
  std::optional<std::vector<DisplayCoordinates>> shape_of(xcb_window_t w) {
    auto shape = conn().reply(xcb_shape_get_rectangles_reply, xcb_shape_get_rectangles(c(), w, XCB_SHAPE_SK_BOUNDING),
                              "ShapeGetRectangles");
    if (!shape) return std::nullopt;
    const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(shape->get());
    std::vector<DisplayCoordinates> parts;
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(shape->get()); ++i)
      parts.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
    return parts;
  }
  // Whether the bounding shape of `w` leaves out all of `area` (root coordinates).
  bool shape_leaves_out(xcb_window_t w, const DisplayCoordinates& area) {
    const auto shape = shape_of(w);
    auto at = conn().reply(xcb_translate_coordinates_reply, xcb_translate_coordinates(c(), w, root(), 0, 0), "at");
    if (!shape || !at) return false;
    return std::none_of(shape->begin(), shape->end(), [&](const DisplayCoordinates& p) {
      return intersection({(*at)->dst_x + p.x, (*at)->dst_y + p.y, p.width, p.height}, area).has_value();
    });
  }

  // The root's children from the frame up, for a failure's message.
  std::string stacking_text(xcb_window_t frame, xcb_window_t overlay) {
    auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
    if (!tree) return "?";
    const auto* kids = xcb_query_tree_children(tree->get());
    const auto* end = kids + xcb_query_tree_children_length(tree->get());
    std::string text;
    for (const auto* at = frame == root() ? kids : std::find(kids, end, frame); at < end; ++at) {
      auto attrs = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), *at), "attributes");
      auto title = window_title(conn(), XWindow{*at});
      const bool mapped = attrs && (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE;
      text += fmt::format("{:#x}{}{} [{}] ", *at,
                          *at == frame     ? " (frame)"
                          : *at == overlay ? " (overlay)"
                                           : "",
                          mapped ? " mapped" : "", title ? *title : title.error().display_text());
      if (mapped) {
        if (auto geo = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), *at), "geometry"))
          text += fmt::format("at {},{} {}x{} ", (*geo)->x, (*geo)->y, (*geo)->width, (*geo)->height);
      }
      if (const auto opacity = opacity_of(*at)) text += fmt::format("opacity {:#x} ", *opacity);
    }
    if (overlay != XCB_WINDOW_NONE) {
      auto up = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), overlay), "QueryTree");
      text += up ? fmt::format("; the overlay's parent {:#x}", (*up)->parent) : "; the overlay is gone";
      if (const auto shape = shape_of(overlay)) {
        text += "; its shape:";
        for (const DisplayCoordinates& p : *shape) text += fmt::format(" {},{} {}x{}", p.x, p.y, p.width, p.height);
      }
    }
    return text;
  }

  // Whether the screen shows the window's scene (not the cover) a little way in from its corner.
  // A window on its way (a restore's animation) may be partly off the screen: not shown then.
  bool shows_scene(xcb_window_t target) {
    const auto area = client_area(target);
    const std::int32_t x = area.x + 10, y = area.y + 10;
    if (x < 0 || y < 0 || x >= kLeftMonitor.width || y >= kLeftMonitor.height) return false;
    auto image = conn().reply(xcb_get_image_reply,
                              xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(x),
                                            static_cast<std::int16_t>(y), 1, 1, ~0u),
                              "GetImage");
    if (!image || xcb_get_image_data_length(image->get()) < 4) return false;
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, xcb_get_image_data(image->get()), 4);
    return (pixel & 0xffffffu) == (scene_pixel(10, 10) & 0xffffffu);
  }

  // Pictures of one size, watched on the loop's thread: how many were presented.
  void watch_size(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(watch_mutex_);
    watch_ = {width, height};
    watched_ = 0;
  }
  void presented(const dp::FrameSurface& picture) override {
    std::lock_guard lock(watch_mutex_);
    if (watch_ && picture.width() == watch_->first && picture.height() == watch_->second) ++watched_;
  }
  std::uint64_t watched() {
    std::lock_guard lock(watch_mutex_);
    return watched_;
  }

  // An instance on the case's window. The model's box as it is, no bigger: every pixel it found is covered.
  // No scan waits for the rate limit, so each picture of a new size is covered no longer than one scan.
  Instance start_instance(xcb_window_t target) {
    return start(Display::window(XWindow{target}), {}, InstanceStatus::starting,
                 [scan = GetParam().scan](config::PersistentState& s) {
                   s.censor_config.censor_selections.at(0).bar_censor_config->area.size = 1.0f;
                   s.scan_config.rate_limit = 1000.0f;
                   s.scan_config.mode = scan;
                 });
  }
  // Until the first censored picture: from then on, the red area sampled anywhere in the window is covered.
  void wait_until_censored(const Instance& instance, xcb_window_t target) {
    instance.hooks->wait_for_status(InstanceStatus::running);
    ASSERT_TRUE(frames_until_logged(target, logs_capture_, "tracked_output_count=1"))
        << "the model never found the square";
    ASSERT_TRUE(
        eventually([&] { return red_in_sample(client_area(target)) == 0 && shows_scene(target); }, kManagerTimeout))
        << "the square was never censored";
  }
  // Tells the instance to return and waits for it, when the case ends whichever way: its loop calls
  // `presented` until it has returned.
  struct Ends {
    Instance& instance;
    ~Ends() {
      (void)dp::send_display_process_message(instance.tx, dp::message::Return{});
      EXPECT_TRUE(instance.done.wait_for(std::chrono::seconds(60)));
    }
  };

  // What sampling the screen around a resize or a restore saw.
  struct Sampled {
    int samples = 0;
    int red_samples = 0;
    int red_before_map = 0;  // of a restore: before the overlay was mapped again
    int events_with_red = 0;
    std::vector<double> censored_ms;  // from each request until a censored picture of it showed
  };

  // Resizes the still window to `width` × `height` (its scene laid out anew for it) and samples the whole
  // window, where it is and where it was, from the request until a censored picture of the new size shows
  // and a hundred samples more. `back_from`: first resized to that size and at once back, both requests
  // sent together (the window ends where it was, after a picture of another layout may have been taken).
  void resize_and_sample(xcb_window_t target, std::int32_t width, std::int32_t height, Sampled& sampled,
                         std::optional<std::pair<std::int32_t, std::int32_t>> back_from = std::nullopt) {
    const auto was = visible_frame_of(target);
    const auto client = client_area(target);
    // The frame keeps its decorations: it grows by as much as the client.
    watch_size(static_cast<std::uint32_t>(was.width + width - client.width),
               static_cast<std::uint32_t>(was.height + height - client.height));
    const auto configure = [&](std::int32_t w, std::int32_t h, xcb_pixmap_t picture) {
      const std::uint32_t values[] = {picture};
      xcb_change_window_attributes(c(), target, XCB_CW_BACK_PIXMAP, values);
      const std::uint32_t size[] = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      xcb_configure_window(c(), target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    };
    std::optional<xcb_pixmap_t> passing;
    if (back_from) {
      passing = scene(back_from->first, back_from->second);
      configure(back_from->first, back_from->second, *passing);
    }
    const auto picture = scene(width, height);
    const auto requested_at = Clock::now();
    configure(width, height, picture);
    xcb_flush(c());
    int red_here = 0;
    int after = 0;
    std::optional<Clock::time_point> presented_at;
    std::optional<Clock::time_point> censored_at;
    const auto deadline = Clock::now() + kManagerTimeout;
    while (after < 100) {
      ASSERT_LT(Clock::now(), deadline) << "no censored picture of the new size was presented";
      while (conn().poll_event()) {
      }
      // The window's whole area, wherever it is now and was before.
      const auto now_area = client_area(target);
      const int red = red_in_sample(now_area) + red_in_sample(client);
      ++sampled.samples;
      red_here += red > 0 ? 1 : 0;
      if (!presented_at && now_area.width == width && (!pictures_watched_ || watched() > 0))
        presented_at = Clock::now();
      // Counted once the new picture is censored (no longer covered until its scan).
      if (presented_at && (after > 0 || shows_scene(target))) {
        if (after == 0) censored_at = Clock::now();
        ++after;
      }
    }
    sampled.censored_ms.push_back(ms(*censored_at - requested_at).count());
    sampled.red_samples += red_here;
    sampled.events_with_red += red_here > 0 ? 1 : 0;
    xcb_free_pixmap(c(), picture);
    if (passing) xcb_free_pixmap(c(), *passing);
  }

  // Minimises the window through its manager and restores it (as a task bar does it), sampling the window
  // from the restore's request until it is back and a censored picture of it has been presented since
  // (covered until its scan), and a hundred samples more. The overlay is directly above it afterwards.
  void restore_and_sample(xcb_window_t target, xcb_window_t overlay, Sampled& sampled) {
    const auto frame = frame_of(target);
    const auto whole = visible_frame_of(target);
    const auto client = client_area(target);
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c(), overlay, XCB_CW_EVENT_MASK, &mask);
    xcb_change_window_attributes(c(), frame, XCB_CW_EVENT_MASK, &mask);
    // Minimised: the overlay goes with the window, and the manager is done (the window iconic; its frame
    // unmapped, or left mapped and no longer painted by a compositing one).
    send_to_root(target, "WM_CHANGE_STATE", {3, 0, 0});
    ASSERT_TRUE(wait_event(XCB_UNMAP_NOTIFY, overlay, kManagerTimeout))
        << "the overlay stayed up over a minimised window";
    ASSERT_TRUE(eventually([&] { return wm_state_of(target) == 3; }, kManagerTimeout))
        << "the window was not minimised";
    while (conn().poll_event()) {
    }
    // Restored. Pictures of the whole window presented from now on were painted after the restore.
    watch_size(static_cast<std::uint32_t>(whole.width), static_cast<std::uint32_t>(whole.height));
    const auto requested_at = Clock::now();
    send_to_root(target, "_NET_ACTIVE_WINDOW", {2, XCB_CURRENT_TIME, 0});
    bool overlay_mapped = false;
    bool frame_mapped = false;
    int after = 0;
    int red_here = 0;
    const auto deadline = Clock::now() + kManagerTimeout;
    while (after < 100) {
      ASSERT_LT(Clock::now(), deadline) << "the restore never finished: overlay mapped " << overlay_mapped
                                        << ", frame mapped " << frame_mapped;
      while (auto e = conn().poll_event()) {
        if ((e->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
        const auto& m = reinterpret_cast<const xcb_map_notify_event_t&>(*e);
        if (m.window == overlay) overlay_mapped = true;
        if (m.window == frame && m.event == frame) frame_mapped = true;
      }
      const bool red = red_in_sample(client) > 0;
      ++sampled.samples;
      if (red) {
        ++red_here;
        ++(overlay_mapped ? sampled.red_samples : sampled.red_before_map);
      }
      auto visible = is_window_visible(conn(), XWindow{target});
      if (overlay_mapped && visible && *visible && wm_state_of(target) == 1 && (!pictures_watched_ || watched() > 0) &&
          (after > 0 || shows_scene(target))) {
        if (after == 0) sampled.censored_ms.push_back(ms(Clock::now() - requested_at).count());
        ++after;
      }
    }
    if (red_here > 0) ++sampled.events_with_red;
    // The manager raised the window as it restored it; the overlay is directly above it again.
    EXPECT_TRUE(eventually(
        [&] {
          auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
          if (!tree) return false;
          const auto* kids = xcb_query_tree_children(tree->get());
          const auto* end = kids + xcb_query_tree_children_length(tree->get());
          const auto* at = std::find(kids, end, frame);
          return at != end && at + 1 != end && at[1] == overlay;
        },
        kManagerTimeout))
        << "the overlay is not directly above the window: " << stacking_text(frame, overlay);
  }

  // A client message to the window manager about `target`, as a task bar sends it.
  void send_to_root(xcb_window_t target, std::string_view type, std::array<std::uint32_t, 3> data) {
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = target;
    m.type = conn().atom(type);
    std::copy(data.begin(), data.end(), m.data.data32);
    xcb_send_event(c(), 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&m));
    sync();
  }
  std::uint32_t wm_state_of(xcb_window_t target) {
    const xcb_atom_t wm_state = conn().atom("WM_STATE");
    auto r =
        conn().reply(xcb_get_property_reply, xcb_get_property(c(), 0, target, wm_state, wm_state, 0, 1), "WM_STATE");
    return r && xcb_get_property_value_length(r->get()) >= 4
               ? *static_cast<const std::uint32_t*>(xcb_get_property_value(r->get()))
               : 0u;
  }
  // The window's opacity, or none.
  std::optional<std::uint32_t> opacity_of(xcb_window_t w) {
    const xcb_atom_t opacity = conn().atom("_NET_WM_WINDOW_OPACITY");
    auto r = conn().reply(xcb_get_property_reply, xcb_get_property(c(), 0, w, opacity, XCB_ATOM_CARDINAL, 0, 1),
                          "GetProperty");
    if (!r || (*r)->type == XCB_NONE || xcb_get_property_value_length(r->get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(r->get()));
  }
  // The root's record of hidden windows, as words (none: no record).
  std::optional<std::vector<std::uint32_t>> cloak_record_words() {
    auto r = conn().reply(
        xcb_get_property_reply,
        xcb_get_property(c(), 0, root(), conn().atom("_TESSALY_CLOAKED_WINDOWS"), XCB_ATOM_CARDINAL, 0, 4096),
        "GetProperty");
    if (!r || (*r)->type == XCB_NONE) return std::nullopt;
    const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(r->get()));
    return std::vector<std::uint32_t>(words, words + xcb_get_property_value_length(r->get()) / 4);
  }

  core::log::ScopedCapture logs_capture_{core::log::Level::Info};

  // Whether the censoring instance runs in this process, so that its pictures are watched (`watch_size`);
  // otherwise what shows on the screen alone tells when a censored picture came.
  bool pictures_watched_ = true;
  std::vector<pid_t> children_;
  std::vector<std::string> logs_;
  pid_t manager_pid_ = -1;
  std::vector<std::string> manager_env_;  // of a manager on a session bus of its own
  fs::path manager_bus_;
  std::optional<ShmSegment> segment_;
  std::mutex watch_mutex_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> watch_;
  std::uint64_t watched_ = 0;
};

std::string case_name(const ::testing::TestParamInfo<ManagerCase>& info) { return info.param.name; }

}  // namespace
}  // namespace tessaly::platform::testing
