#pragma once

// What the runs of the real program in its web view share: its temporary home and state, the waits on its
// log and accessibility tree, and XTest input. Out of line in page_smoke_fixture.cpp: compiled once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/syscall.h>

#include <poll.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "accessible_tree.hpp"
#include "platform/windows.hpp"
#include "process_support.hpp"
#include "red_model.hpp"
#include "state/default_state.hpp"
#include "state/state_file.hpp"
#include "state/state_reader.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {

using Clock = std::chrono::steady_clock;
using platform::DisplayCoordinates;

// The first patience of a step that a second time would undo or double (a toggle, an addition): it is made
// again only when the page has shown nothing of it for long.
inline constexpr std::chrono::seconds kToggleStep{30};

// Far above what any step takes on a loaded machine; only a fault reaches it.
inline constexpr std::chrono::seconds kBound{300};

inline constexpr std::string_view kMainTitle = "Tessaly";
inline constexpr std::string_view kSelectorTitle = "Tessaly - Display Selector";
inline constexpr std::string_view kTargetTitle = "smoke target";
// The main window on the right monitor, the target on the left one: GDK leaves out a monitor without a
// RandR output (the right one of this screen) and places both selectors on the left monitor.
inline constexpr DisplayCoordinates kTarget{200, 200, 640, 480};
// The target's picture: a pure red square (in the target's coordinates) on grey.
inline constexpr DisplayCoordinates kSquare{220, 140, 200, 200};
inline constexpr std::uint32_t kTargetGrey = 0xff606060u;
// The main window's saved size shows the whole expanded layer editor without scrolling.
inline constexpr DisplayCoordinates kMainWindow{1920, 0, 1800, 1040};

// What a keyboard or screen reader user misses among the controls of the main window's page, scrolled
// into view or not, one line each: a control without a name, a choice field named by its value rather
// than its label, a section's button that says its action but not its section, an enabled control the
// keyboard cannot reach, two buttons or fields under one name.
std::vector<std::string> control_faults(const std::vector<AccessibleNode>& nodes);

inline constexpr xcb_keysym_t kShift = 0xffe1;    // Shift_L
inline constexpr xcb_keysym_t kControl = 0xffe3;  // Control_L
inline constexpr xcb_keysym_t kAlt = 0xffe9;      // Alt_L
inline constexpr xcb_keysym_t kReturn = 0xff0d;
inline constexpr xcb_keysym_t kTab = 0xff09;
inline constexpr xcb_keysym_t kEscape = 0xff1b;
inline constexpr xcb_keysym_t kUp = 0xff52;
inline constexpr xcb_keysym_t kDown = 0xff54;

// The local API's port, which the program under test must hold itself.
inline constexpr std::uint16_t kApiPort = 9455;

// A 72-byte font file (family Noto Sans) as the local API takes it.
inline constexpr std::string_view kApiFont =
    "82 A4 64 61 74 61 C4 03 00 01 02 A7 64 65 74 61 69 6C 73 82 AA 66 61 6D 69 6C 79 4E 61 6D 65 A9 4E 6F 74 6F "
    "20 53 61 6E 73 A5 73 74 79 6C 65 83 A6 77 65 69 67 68 74 CD 01 90 A5 77 69 64 74 68 05 A5 73 6C 61 6E 74 00";

// The socket inodes ("socket:[N]") listening on 127.0.0.1:`port`.
std::set<std::string> listeners_on(std::uint16_t port);

// Whether `pid` holds the listening socket on 127.0.0.1:`port` (and not some other program).
bool holds_listener(pid_t pid, std::uint16_t port);

std::size_t count_of(const std::string& text, std::string_view what);

// A Tab stop for a failure's message.
std::string stop_text(const std::optional<AccessibleNode>& n);

// Calls `attempt` until it gives a value or the bound passes; the last attempt's empty result then.
template <class F>
auto poll_until(F attempt) -> decltype(attempt()) {
  const auto deadline = Clock::now() + kBound;
  for (;;) {
    auto result = attempt();
    if (result || Clock::now() >= deadline) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class PageSmoke : public platform::testing::X11Test {
 protected:
  // The orphaned crash monitor becomes this process's child, so that its end can be awaited.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  fs::path data_dir() const { return home_.path() / "config" / "Tessaly"; }
  fs::path tracing_log() const { return data_dir() / "logs" / "tracing.log"; }

  std::map<std::string, std::string> env() const;

  void save_state(bool with_red_model = true);

  std::optional<config::PersistentState> saved_state() const;

  // Starts the program with `args` into `program`, again until this run holds the API port itself: another
  // program (another test's run) may hold it for a while.
  void start_holding_api_port(const std::vector<std::string>& args, std::optional<Process>& program);

  // The Box kind's toggle, once the main window's page has rendered and its Censor page is open.
  std::optional<AccessibleNode> censor_page_box();

  // What `read` finds in the program's tree, once it finds something.
  template <class T>
  std::optional<T> wait_in_tree(const std::string& what,
                                const std::function<std::optional<T>(const std::vector<AccessibleNode>&)>& read) {
    std::vector<AccessibleNode> nodes;
    auto found = poll_until([&]() -> std::optional<T> {
      nodes = accessible_nodes("tessaly");
      return read(nodes);
    });
    if (!found) ADD_FAILURE() << "no " << what << " in the page:\n" << describe(nodes);
    return found;
  }
  // The first showing node of the window called `frame` that `match` accepts, once there is one.
  std::optional<AccessibleNode> wait_for(const std::string& what,
                                         const std::function<bool(const AccessibleNode&)>& match,
                                         std::string_view frame = kMainTitle);
  std::optional<AccessibleNode> wait_for(AtspiRole role, std::string_view name);

  static DisplayCoordinates area_of(const AccessibleNode& n);
  // The title of the top-level window that shows at `x`,`y` ("" for the root, or a window without a title).
  std::string top_level_title_at(int x, int y);
  // Clicks `n` once its own window shows at its centre: a page's tree is there before its window is mapped
  // and placed, and a click sent meanwhile lands on another window or on none. False (with a failure that
  // names the window found there) when it never does.
  bool click(const AccessibleNode& n);
  void click_at(int x, int y);

  using NodeFinder = std::function<std::optional<AccessibleNode>(const std::vector<AccessibleNode>&)>;
  // The first showing node of the main window with `role` and `name`.
  static NodeFinder node_named(AtspiRole role, std::string_view name);
  // Makes a step (`act`) until `took` gives a value, and gives that value. A step can be lost on a loaded
  // machine (a click sent before the page handled it, keys typed before the field had the keyboard): one
  // that shows no effect within a patience (`first_patience`, doubling up to 40 s) is made again, so a step
  // made here is one that has the same effect however often it is made (a page, a kind, a choice, a field's
  // whole text), or one whose `took` sees its effect in the page at once and is given a long patience. `act` says in
  // `did` what it did, `took` in `seen` what it found, for the failure message; `act` gives false on a failure of its
  // own, which ends the step.
  template <class T>
  std::optional<T> retry_until(const std::string& what, const std::function<bool(std::string& did)>& act,
                               const std::function<std::optional<T>(std::string& seen)>& took,
                               std::chrono::seconds first_patience = std::chrono::seconds(5));
  // retry_until with a click on the node that `find` picks from a fresh reading of the tree.
  template <class T>
  std::optional<T> click_until(const std::string& what, const NodeFinder& find,
                               const std::function<std::optional<T>(std::string& seen)>& took,
                               std::chrono::seconds first_patience = std::chrono::seconds(5)) {
    return retry_until<T>(
        what,
        [&](std::string& did) {
          const auto nodes = accessible_nodes("tessaly");
          const auto target = find(nodes);
          if (!target) {
            did = "found nothing to click in:\n" + describe(nodes);
            return true;
          }
          did = "clicked " + role_name(target->role) + " '" + target->name + "' at " +
                std::to_string(target->center_x()) + "," + std::to_string(target->center_y());
          return click(*target);
        },
        took, first_patience);
  }
  // Replaces the text of the field `role` `name` as a user does (a click into it, Ctrl+A, the new text,
  // Enter), again until it shows `text`.
  bool retype_until(AtspiRole role, std::string_view name, std::string_view text);
  // Opens the side bar's page `name` and waits for its heading.
  bool open_page(std::string_view name);
  // Picks the censor kind `name` for the only layer until data.bin holds it (a box with its settings).
  bool click_kind(std::string_view name, config::CensorKind kind);
  // Expands the only layer until its editor shows: its button then says Collapse.
  bool expand_layer();

  // data.bin once `holds` accepts it; on failure, what it held last (`summary`).
  std::optional<config::PersistentState> wait_for_state(
      const std::string& what, const std::function<bool(const config::PersistentState&)>& holds);
  // The parts of a state that the smoke tests change, in a line: layers, fonts, models, the screenshot key.
  static std::string summary(const config::PersistentState& s);
  void press_key(std::uint8_t keycode);

  // The keycode that gives `keysym` in the server's keyboard map, and whether it takes Shift.
  std::optional<std::pair<xcb_keycode_t, bool>> key_for(xcb_keysym_t keysym);
  // Presses `keysyms` together, in order (Control, then L), and lets them go in reverse.
  void press_chord(std::initializer_list<xcb_keysym_t> keysyms);
  // Types `text` (printable ASCII, whose keysyms are its characters) into what has the keyboard.
  void type_text(std::string_view text);
  // Turns the mouse wheel up once at `x`,`y`.
  void wheel_up_at(int x, int y);

  // The part of the main window's page that scrolls: from the page's header down to the footer.
  struct PageArea {
    int top = 0;
    int bottom = 0;
  };
  static std::optional<PageArea> page_area(const std::vector<AccessibleNode>& nodes);
  static bool in_full_view(const AccessibleNode& n, const PageArea& area);
  // The node of the main window that `match` finds, once `placed` holds for it and it has kept its place
  // over two readings of the whole tree in a row: the page scrolls smoothly, and a click must not land
  // where a node is only passing by.
  std::optional<AccessibleNode> wait_settled(
      const std::string& what, const std::function<bool(const AccessibleNode&)>& match,
      const std::function<bool(const AccessibleNode&, const PageArea&)>& placed = in_full_view);

  // The main window's X window (a top-level titled "Tessaly"), once it is mapped.
  std::optional<xcb_window_t> main_window();
  // Where the main window is on the screen, and its least size as the program asks it of a window manager
  // (WM_NORMAL_HINTS; 0 × 0 without one).
  std::optional<DisplayCoordinates> window_area(xcb_window_t w);
  std::pair<int, int> min_size_hint(xcb_window_t w);
  // Gives the main window the keyboard, as a window manager does when the user clicks it.
  bool focus_main_window();

  // The node of the main window's page that has the keyboard focus now (none while nothing of it has).
  static std::optional<AccessibleNode> focused();
  static bool same_stop(const std::optional<AccessibleNode>& a, const std::optional<AccessibleNode>& b);
  // Presses `keys` together until the focus has left the stop `at` (a press the page has not taken for long
  // is made again), and sets `at` to where it went; false when it never left.
  bool press_to_next_stop(std::initializer_list<xcb_keysym_t> keys, std::optional<AccessibleNode>& at);
  // Presses Tab (Shift+Tab) until `match` has the focus; a failure after two whole cycles without it.
  std::optional<AccessibleNode> tab_to(const std::string& what, const std::function<bool(const AccessibleNode&)>& match,
                                       bool backwards = false);
  // Presses `keys` once, then waits (long: a second press would act twice) until `took` sees its effect.
  bool press_until(const std::string& what, std::initializer_list<xcb_keysym_t> keys,
                   const std::function<bool(std::string& seen)>& took);
  // `press_until` where the effect is that `role` `name` has the focus.
  bool press_to(std::initializer_list<xcb_keysym_t> keys, AtspiRole role, std::string_view name);
  // The Tab stops of one whole cycle of the page, from the one after the focus now to the first that comes
  // round again (a stop where nothing of the page has the focus counts as one); `at_each` sees each while
  // it has the focus, and may read it again.
  std::vector<std::optional<AccessibleNode>> tab_cycle(
      const std::function<void(std::optional<AccessibleNode>&)>& at_each = {});

  // The program's mapped dialog window: a top-level that is transient for another (the file chooser).
  std::optional<xcb_window_t> mapped_dialog();

  // Keeps `area` of the screen once the pixels of `probe` (a part of it) are no longer one colour, so that
  // the picture shows the page painted, not only laid out.
  void screenshot(std::string_view name, const DisplayCoordinates& area, const DisplayCoordinates& probe);

  // The plain window an instance is started on: a red square on grey, titled, with this process's id.
  // Its picture is its background too, so that the server paints it again wherever the page's windows
  // (the file chooser, the selectors) covered it, as a program that shows a picture would.
  xcb_window_t map_target();
  // The target's picture: a red square on grey. Each drawing is a new frame for a capture of it.
  void draw_target(xcb_window_t w);

  // The program's crash monitor: the child of `program` that runs the monitor's executable.
  std::optional<pid_t> crash_monitor_of(pid_t program);

  // The first run's steps on the Scan page, as the user's guide gives them: Edit ML Models, Add model, the
  // new model named, its file picked in the file chooser, its tensors and its output for "♀ Bare Breast"
  // filled in, then the model chosen under ML Model. `id`: the new model's.
  void add_and_choose_the_test_model(std::uint32_t& id);
  // How many models data.bin holds (0 while it cannot be read).
  std::size_t saved_model_count() const;

  // The program's log beside the screenshots: what a failure, or the time a step took, is read from.
  void TearDown() override;

  TempDir home_;
};

template <class T>
std::optional<T> PageSmoke::retry_until(const std::string& what, const std::function<bool(std::string& did)>& act,
                                        const std::function<std::optional<T>(std::string& seen)>& took,
                                        std::chrono::seconds first_patience) {
  const auto deadline = Clock::now() + kBound;
  auto patience = first_patience;
  std::string did = "nothing";
  std::string seen = "nothing";
  for (int tries = 1;; ++tries) {
    if (!act(did)) return std::nullopt;
    const auto retry_at = std::min(Clock::now() + patience, deadline);
    do {
      if (auto result = took(seen)) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < retry_at);
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << what << ": never took in " << tries << " tries; last seen: " << seen << "\nthe last try " << did;
      return std::nullopt;
    }
    patience = std::min(2 * patience, std::chrono::seconds(40));
  }
}

}  // namespace tessaly::app::testing
