// Runs of the real program, driven as a user (and, beside the user, a local API client or a program that
// copied text) drives it: in a temporary XDG home, on the two-monitor screen. The main run brings the
// generated red test model in as the user's guide does, through the page and the file chooser, and sees a
// red square censored; the others start on a state that makes that model active. Where to click is read at
// run time from the accessibility tree (AT-SPI); clicks and keys are XTest input. Every wait names what it
// waits for (a log line, a state in "data.bin", a node of the tree, a mapped window, pixels on the screen)
// and polls it within a generous bound. The screen is kept at each step in <build>/artifacts/app_smoke.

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

#include <nlohmann/json.hpp>
#include "../api/socket_client.hpp"
#include "../packs/msgpack_hex.hpp"
#include "accessible_tree.hpp"
#include "canvas/image_codec.hpp"
#include "codec/json/record_writer.hpp"
#include "codec/msgpack/record_writer.hpp"
#include "oversized_splatter.hpp"
#include "platform/windows.hpp"
#include "process_support.hpp"
#include "red_model.hpp"
#include "state/default_state.hpp"
#include "state/state_file.hpp"
#include "state/state_reader.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;
using platform::DisplayCoordinates;

// Far above what any step takes on a loaded machine; only a fault reaches it.
constexpr std::chrono::seconds kBound{300};

constexpr std::string_view kMainTitle = "Tessaly";
constexpr std::string_view kSelectorTitle = "Tessaly - Display Selector";
constexpr std::string_view kTargetTitle = "smoke target";
// The main window on the right monitor, the target on the left one: GDK leaves out a monitor without a
// RandR output (the right one of this screen) and places both selectors on the left monitor.
constexpr DisplayCoordinates kTarget{200, 200, 640, 480};
// The target's picture: a pure red square (in the target's coordinates) on grey.
constexpr DisplayCoordinates kSquare{220, 140, 200, 200};
constexpr std::uint32_t kTargetGrey = 0xff606060u;
// The main window's saved size shows the whole expanded layer editor without scrolling.
constexpr DisplayCoordinates kMainWindow{1920, 0, 1800, 1040};

// What a keyboard or screen reader user misses among the controls of the main window's page, scrolled
// into view or not, one line each: a control without a name, a choice field named by its value rather
// than its label, a section's button that says its action but not its section, an enabled control the
// keyboard cannot reach.
std::vector<std::string> control_faults(const std::vector<AccessibleNode>& nodes) {
  std::vector<std::string> faults;
  for (const auto& n : nodes) {
    if (n.frame != kMainTitle) continue;
    switch (n.role) {
      case ATSPI_ROLE_PUSH_BUTTON:
      case ATSPI_ROLE_TOGGLE_BUTTON:
      case ATSPI_ROLE_ENTRY:
      case ATSPI_ROLE_COMBO_BOX:
      case ATSPI_ROLE_CHECK_BOX:
      case ATSPI_ROLE_LIST_ITEM:
        break;
      default:
        continue;
    }
    const std::string what = role_name(n.role) + " '" + n.name + "' at " + std::to_string(n.x) + "," +
                             std::to_string(n.y) + (n.text.empty() ? "" : " showing '" + n.text + "'");
    std::string value = n.text;
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    if (n.name.empty())
      faults.push_back(what + ": no name");
    else if (n.role == ATSPI_ROLE_COMBO_BOX && n.name == value)
      faults.push_back(what + ": named by its value");
    else if (n.name == "More" || n.name == "Add")
      faults.push_back(what + ": names no section");
    if (n.enabled && !n.focusable) faults.push_back(what + ": not reachable by keyboard");
  }
  return faults;
}

constexpr xcb_keysym_t kShift = 0xffe1;    // Shift_L
constexpr xcb_keysym_t kControl = 0xffe3;  // Control_L
constexpr xcb_keysym_t kReturn = 0xff0d;

// The local API's port, which the program under test must hold itself.
constexpr std::uint16_t kApiPort = 9455;

// A 72-byte font file (family Noto Sans) as the local API takes it.
constexpr std::string_view kApiFont =
    "82 A4 64 61 74 61 C4 03 00 01 02 A7 64 65 74 61 69 6C 73 82 AA 66 61 6D 69 6C 79 4E 61 6D 65 A9 4E 6F 74 6F "
    "20 53 61 6E 73 A5 73 74 79 6C 65 83 A6 77 65 69 67 68 74 CD 01 90 A5 77 69 64 74 68 05 A5 73 6C 61 6E 74 00";

// The socket inodes ("socket:[N]") listening on 127.0.0.1:`port`.
std::set<std::string> listeners_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  return inodes;
}

// Whether `pid` holds the listening socket on 127.0.0.1:`port` (and not some other program).
bool holds_listener(pid_t pid, std::uint16_t port) {
  const auto inodes = listeners_on(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(fd.path(), link_ec);
    if (!link_ec && inodes.contains(target.string())) return true;
  }
  return false;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Owns the CLIPBOARD selection on an X connection of its own and hands `text` (as UTF8_STRING or STRING)
// to every program that asks for it, as a text editor that copied it does, until destroyed.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(std::string text) : text_(std::move(text)), conn_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardOwner() {
    // A message to its own window ends the serving thread's wait.
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = window_;
    stop.type = targets_;
    xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
    xcb_flush(conn_);
    thread_.join();
    xcb_disconnect(conn_);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool owns() {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
    const bool mine = reply != nullptr && reply->owner == window_;
    std::free(reply);
    return mine;
  }

 private:
  xcb_atom_t atom(std::string_view name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }

  void serve() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      std::free(event);
      if (type == XCB_CLIENT_MESSAGE) return;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool given = true;
    if (request.target == targets_) {
      const std::array<xcb_atom_t, 3> targets{targets_, utf8_, XCB_ATOM_STRING};
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, targets.size(),
                          targets.data());
    } else if (request.target == utf8_ || request.target == XCB_ATOM_STRING) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, request.target, 8,
                          static_cast<std::uint32_t>(text_.size()), text_.data());
    } else {
      given = false;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(conn_);
  }

  std::string text_;
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
  xcb_atom_t targets_ = XCB_ATOM_NONE;
  std::thread thread_;
};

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

  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_RUNTIME_DIR", home_.path().string()},
            {"TESSALY_TEST_MESSAGE_BOX_FILE", (home_.path() / "boxes.txt").string()},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"GDK_BACKEND", "x11"}};
  }

  void save_state(bool with_red_model = true) {
    // The program's own defaults: its built-in font files are named by paths beside it.
    auto defaults = state::default_persistent_state_for(TESSALY_EXE);
    ASSERT_TRUE(defaults);
    auto s = state::persistent_state_from_defaults(std::move(*defaults));
    std::uint32_t key = 0;
    for (const auto& [k, model] : s.scan_config.available_ml_models) key = std::max(key, k + 1);
    if (with_red_model) {
      s.scan_config.available_ml_models.emplace(key, tessaly::testing::red_640_model());
      s.scan_config.ml_model = key;
    }
    s.main_window_coords = {.x = kMainWindow.x,
                            .y = kMainWindow.y,
                            .width = static_cast<std::uint32_t>(kMainWindow.width),
                            .height = static_cast<std::uint32_t>(kMainWindow.height)};
    ASSERT_EQ(s.censor_config.censor_selections.size(), 1u);
    ASSERT_EQ(s.censor_config.censor_selections[0].censor_kind, config::CensorKind::Bar);
    ASSERT_TRUE(state::save_persistent_state_in(data_dir(), s));
  }

  std::optional<config::PersistentState> saved_state() const {
    const std::string bytes = read_text(data_dir() / state::kStateFileName);
    auto s = state::decode_persistent_state({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!s) return std::nullopt;
    return std::move(*s);
  }

  // Starts the program with `args` into `program`, again until this run holds the API port itself: another
  // program (another test's run) may hold it for a while.
  void start_holding_api_port(const std::vector<std::string>& args, std::optional<Process>& program) {
    const auto deadline = Clock::now() + 2 * kBound;
    for (;;) {
      while (!listeners_on(kApiPort).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      program.emplace(args, env(), home_.path());
      ASSERT_GT(program->pid(), 0);
      const auto listening = poll_until([&]() -> std::optional<bool> {
        if (holds_listener(program->pid(), kApiPort)) return true;
        if (read_text(tracing_log()).find("failed to bind to address") != std::string::npos) return false;
        return std::nullopt;
      });
      ASSERT_TRUE(listening) << "the API neither listened nor failed:\n" << read_text(tracing_log());
      if (*listening) return;
      ASSERT_LT(Clock::now(), deadline) << "another program held the API port all along";
      EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
      EXPECT_EQ(program->wait().code, 0);
      fs::remove(tracing_log());
    }
  }

  // The Box kind's toggle, once the main window's page has rendered and its Censor page is open.
  std::optional<AccessibleNode> censor_page_box() {
    const bool rendered = poll_until([&] {
      return read_text(tracing_log())
                 .find("INFO webview: Rendered location= file=tessaly://localhost/assets/MainWindow") !=
             std::string::npos;
    });
    if (!rendered) {
      ADD_FAILURE() << "the page never rendered:\n" << read_text(tracing_log());
      return std::nullopt;
    }
    auto censor = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Censor");
    if (!censor) return std::nullopt;
    click(*censor);
    return wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Box");
  }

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
                                         std::string_view frame = kMainTitle) {
    return wait_in_tree<AccessibleNode>(what,
                                        [&](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
                                          for (const auto& n : nodes)
                                            if (n.showing && n.frame == frame && match(n)) return n;
                                          return std::nullopt;
                                        });
  }
  std::optional<AccessibleNode> wait_for(AtspiRole role, std::string_view name) {
    return wait_for(role_name(role) + " '" + std::string(name) + "'",
                    [&](const AccessibleNode& n) { return n.role == role && n.name == name; });
  }

  static DisplayCoordinates area_of(const AccessibleNode& n) {
    return {n.x, n.y, std::max(n.width, 1), std::max(n.height, 1)};
  }
  void click(const AccessibleNode& n) { click_at(n.center_x(), n.center_y()); }
  void click_at(int x, int y) {
    xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root(), 0, 0, 0);
    xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root(), 0, 0, 0);
    sync();
  }
  void press_key(std::uint8_t keycode) {
    xcb_test_fake_input(c(), XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root(), 0, 0, 0);
    xcb_test_fake_input(c(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root(), 0, 0, 0);
    sync();
  }

  // The keycode that gives `keysym` in the server's keyboard map, and whether it takes Shift.
  std::optional<std::pair<xcb_keycode_t, bool>> key_for(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c());
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = conn().reply(xcb_get_keyboard_mapping_reply,
                            xcb_get_keyboard_mapping(c(), setup->min_keycode, static_cast<std::uint8_t>(count)),
                            "GetKeyboardMapping");
    if (!map) return std::nullopt;
    const int per_key = map->get()->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map->get());
    for (int column = 0; column < std::min(per_key, 2); ++column)
      for (int i = 0; i < count; ++i)
        if (keysyms[i * per_key + column] == keysym)
          return std::pair{static_cast<xcb_keycode_t>(setup->min_keycode + i), column == 1};
    return std::nullopt;
  }
  // Presses `keysyms` together, in order (Control, then L), and lets them go in reverse.
  void press_chord(std::initializer_list<xcb_keysym_t> keysyms) {
    std::vector<xcb_keycode_t> held;
    for (const xcb_keysym_t keysym : keysyms) {
      const auto key = key_for(keysym);
      ASSERT_TRUE(key) << "no key gives keysym " << std::hex << keysym;
      xcb_test_fake_input(c(), XCB_KEY_PRESS, key->first, XCB_CURRENT_TIME, root(), 0, 0, 0);
      held.push_back(key->first);
    }
    for (auto key = held.rbegin(); key != held.rend(); ++key)
      xcb_test_fake_input(c(), XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, root(), 0, 0, 0);
    sync();
  }
  // Types `text` (printable ASCII, whose keysyms are its characters) into what has the keyboard.
  void type_text(std::string_view text) {
    for (const char ch : text) {
      const auto key = key_for(static_cast<unsigned char>(ch));
      ASSERT_TRUE(key) << "no key types '" << ch << "'";
      if (key->second)
        press_chord({kShift, static_cast<unsigned char>(ch)});
      else
        press_chord({static_cast<unsigned char>(ch)});
    }
  }
  // Replaces the text of the field `field` as a user does: a click into it, Ctrl+A, the new text, Enter.
  void retype(const AccessibleNode& field, std::string_view text) {
    click(field);
    press_chord({kControl, 'a'});
    type_text(text);
    press_chord({kReturn});
  }
  // Turns the mouse wheel up once at `x`,`y`.
  void wheel_up_at(int x, int y) {
    xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 4, XCB_CURRENT_TIME, root(), 0, 0, 0);
    xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 4, XCB_CURRENT_TIME, root(), 0, 0, 0);
    sync();
  }

  // The part of the main window's page that scrolls: from the page's header down to the footer.
  struct PageArea {
    int top = 0;
    int bottom = 0;
  };
  static std::optional<PageArea> page_area(const std::vector<AccessibleNode>& nodes) {
    std::optional<int> top, bottom;
    const auto source = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
      return n.frame == kMainTitle && n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Source code";
    });
    for (const auto& n : nodes) {
      if (!n.showing || n.frame != kMainTitle) continue;
      if (n.role == ATSPI_ROLE_HEADER) top = n.y + n.height;
      if (n.role == ATSPI_ROLE_LANDMARK && source != nodes.end() && n.y <= source->center_y() &&
          source->center_y() < n.y + n.height && n.x <= source->center_x() && source->center_x() < n.x + n.width)
        bottom = n.y;  // the footer
    }
    if (!top || !bottom) return std::nullopt;
    return PageArea{*top, *bottom};
  }
  static bool in_full_view(const AccessibleNode& n, const PageArea& area) {
    return n.y >= area.top && n.y + n.height <= area.bottom;
  }
  // The node of the main window that `match` finds, once `placed` holds for it and it has kept its place
  // over two readings of the whole tree in a row: the page scrolls smoothly, and a click must not land
  // where a node is only passing by.
  std::optional<AccessibleNode> wait_settled(
      const std::string& what, const std::function<bool(const AccessibleNode&)>& match,
      const std::function<bool(const AccessibleNode&, const PageArea&)>& placed = in_full_view) {
    std::optional<AccessibleNode> before;
    return wait_in_tree<AccessibleNode>(what, [&](const std::vector<AccessibleNode>& nodes) {
      std::optional<AccessibleNode> now;
      const auto area = page_area(nodes);
      for (const auto& n : nodes)
        if (area && n.showing && n.frame == kMainTitle && match(n) && placed(n, *area)) {
          now = n;
          break;
        }
      const bool kept = now && before && now->x == before->x && now->y == before->y && now->width == before->width &&
                        now->height == before->height;
      before = now;
      return kept ? now : std::nullopt;
    });
  }

  // The program's mapped dialog window: a top-level that is transient for another (the file chooser).
  std::optional<xcb_window_t> mapped_dialog() {
    auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
    if (!tree) return std::nullopt;
    const xcb_window_t* windows = xcb_query_tree_children(tree->get());
    for (int i = 0; i < xcb_query_tree_children_length(tree->get()); ++i) {
      auto attributes = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), windows[i]),
                                     "GetWindowAttributes");
      if (!attributes || attributes->get()->map_state != XCB_MAP_STATE_VIEWABLE || attributes->get()->override_redirect)
        continue;
      auto owner = conn().reply(xcb_get_property_reply,
                                xcb_get_property(c(), 0, windows[i], XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
                                "GetProperty");
      if (owner && xcb_get_property_value_length(owner->get()) == 4) return windows[i];
    }
    return std::nullopt;
  }

  // Keeps `area` of the screen once the pixels of `probe` (a part of it) are no longer one colour, so that
  // the picture shows the page painted, not only laid out.
  void screenshot(std::string_view name, const DisplayCoordinates& area, const DisplayCoordinates& probe) {
    const bool painted = poll_until([&] {
      const auto pixels = screen_pixels(probe);
      return std::any_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p != pixels.front(); });
    });
    EXPECT_TRUE(painted) << name << ": never painted";
    const auto pixels = screen_pixels(area);
    auto png = canvas::encode_png(canvas::Image::from_pixels(area.width, area.height, pixels));
    ASSERT_TRUE(png) << png.error().message();
    const fs::path dir(TESSALY_TEST_ARTIFACTS_DIR);
    fs::create_directories(dir);
    std::ofstream(dir / (std::string(name) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }

  // The plain window an instance is started on: a red square on grey, titled, with this process's id.
  // Its picture is its background too, so that the server paints it again wherever the page's windows
  // (the file chooser, the selectors) covered it, as a program that shows a picture would.
  xcb_window_t map_target() {
    const xcb_window_t w = create_window(kTarget, kTargetGrey);
    set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kTargetTitle);
    set_cardinals(w, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
    const xcb_pixmap_t picture = xcb_generate_id(c());
    xcb_create_pixmap(c(), conn().screen().root_depth, picture, w, static_cast<std::uint16_t>(kTarget.width),
                      static_cast<std::uint16_t>(kTarget.height));
    draw_target(picture);
    xcb_change_window_attributes(c(), w, XCB_CW_BACK_PIXMAP, &picture);
    xcb_free_pixmap(c(), picture);
    map_and_wait(w);
    draw_target(w);
    return w;
  }
  // The target's picture: a red square on grey. Each drawing is a new frame for a capture of it.
  void draw_target(xcb_window_t w) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kTarget.width) * kTarget.height, kTargetGrey);
    for (int y = kSquare.y; y < kSquare.y + kSquare.height; ++y)
      for (int x = kSquare.x; x < kSquare.x + kSquare.width; ++x)
        pixels[static_cast<std::size_t>(y) * kTarget.width + x] = 0xffff0000u;
    put_pixels(w, kTarget.width, kTarget.height, pixels);
  }

  // The program's crash monitor: the child of `program` that runs the monitor's executable.
  std::optional<pid_t> crash_monitor_of(pid_t program) {
    const std::string children =
        read_text(fs::path("/proc") / std::to_string(program) / "task" / std::to_string(program) / "children");
    std::istringstream in(children);
    for (pid_t child; in >> child;) {
      std::error_code ec;
      const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", ec);
      if (!ec && exe.filename() == "tessaly_crash_monitor") return child;
    }
    return std::nullopt;
  }

  // The first run's steps on the Scan page, as the user's guide gives them: Edit ML Models, Add model, the
  // new model named, its file picked in the file chooser, its tensors and its output for "♀ Bare Breast"
  // filled in, then the model chosen under ML Model. `id`: the new model's.
  void add_and_choose_the_test_model(std::uint32_t& id) {
    auto scan = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Scan");
    ASSERT_TRUE(scan);
    click(*scan);
    ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, "Scan"));
    // Where ML Model is while the page is at its top.
    const auto is_model_choice = [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_COMBO_BOX && n.name == "ML Model";
    };
    auto model_choice = wait_settled("ML Model", is_model_choice);
    ASSERT_TRUE(model_choice);
    auto edit = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Edit ML Models");
    ASSERT_TRUE(edit);
    click(*edit);
    // The page scrolls smoothly until the section's top is at the page's top or, where the page ends
    // first, its end is in view.
    const auto is_section = [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_PANEL && n.name == "Registered ML models";
    };
    const auto section = wait_settled(
        "the Registered ML models section, scrolled into view", is_section,
        [](const AccessibleNode& n, const PageArea& area) { return n.y == area.top || in_full_view(n, area); });
    ASSERT_TRUE(section);
    auto add = wait_settled("the Add model button", [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Add model";
    });
    ASSERT_TRUE(add);
    click(*add);
    // The new item's name field is open, focused, for the name.
    ASSERT_TRUE(wait_for("the new model's name field", [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_LIST_ITEM && n.name.starts_with("Model name");
    }));
    type_text("red_640");
    press_chord({kReturn});
    const auto named = poll_until([&]() -> std::optional<std::uint32_t> {
      const auto s = saved_state();
      if (!s) return std::nullopt;
      for (const auto& [key, model] : s->scan_config.available_ml_models)
        if (model.name == "red_640" && model.is_editable) return key;
      return std::nullopt;
    });
    ASSERT_TRUE(named) << "the named model never reached data.bin";
    id = *named;

    // A new model's source is a file already; its button opens the file chooser.
    auto source = wait_for(ATSPI_ROLE_COMBO_BOX, "Source");
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->text.starts_with("File")) << source->text;
    auto file_button = wait_for(ATSPI_ROLE_PUSH_BUTTON, "ML Model File");
    ASSERT_TRUE(file_button);
    click(*file_button);
    const auto dialog = poll_until([&] { return mapped_dialog(); });
    ASSERT_TRUE(dialog) << "no file chooser was mapped";
    // No window manager runs on this server to hand the new dialog the keyboard, as a desktop's does: the
    // test does so. When the dialog goes, the keyboard follows the pointer again.
    ASSERT_TRUE(conn().check(xcb_set_input_focus_checked(c(), XCB_INPUT_FOCUS_POINTER_ROOT, *dialog, XCB_CURRENT_TIME),
                             "SetInputFocus"));
    // The chooser shows its model filter; Ctrl+L opens its location field for a typed path.
    ASSERT_TRUE(wait_for(
        "the chooser's ONNX File filter",
        [](const AccessibleNode& n) { return n.role == ATSPI_ROLE_COMBO_BOX && n.name == "ONNX File"; }, ""));
    press_chord({kControl, 'l'});
    const auto is_location = [](const AccessibleNode& n) { return n.role == ATSPI_ROLE_TEXT; };
    ASSERT_TRUE(wait_for("the file chooser's location field", is_location, ""));
    const std::string picked = (fs::path(TESSALY_TEST_MODELS_DIR) / "red_640.onnx").string();
    press_chord({kControl, 'a'});
    type_text(picked);
    ASSERT_TRUE(wait_for(
        "the typed path", [&](const AccessibleNode& n) { return is_location(n) && n.text == picked; }, ""));
    press_chord({kReturn});
    auto picked_name = wait_for(ATSPI_ROLE_PUSH_BUTTON, "red_640.onnx");
    ASSERT_TRUE(picked_name) << "the file button never showed the picked file";

    // The fields, each typed over what it held.
    const std::array<std::pair<std::string_view, std::string_view>, 6> fields{{{"Input name", "images"},
                                                                               {"Input width", "640"},
                                                                               {"Input height", "640"},
                                                                               {"Output name", "output0"},
                                                                               {"Output stride", "8400"},
                                                                               {"Output values", "28"}}};
    for (const auto& [name, value] : fields) {
      auto field = wait_for(ATSPI_ROLE_ENTRY, name);
      ASSERT_TRUE(field);
      retype(*field, value);
      ASSERT_TRUE(wait_for(std::string(name) + " showing " + std::string(value), [&](const AccessibleNode& n) {
        return n.role == ATSPI_ROLE_ENTRY && n.name == name && n.text == value;
      }));
    }
    auto add_output = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Add ♀ Bare Breast output");
    ASSERT_TRUE(add_output);
    click(*add_output);
    auto output = wait_for(ATSPI_ROLE_ENTRY, "♀ Bare Breast output");
    ASSERT_TRUE(output);
    retype(*output, "4");
    ASSERT_TRUE(wait_for("♀ Bare Breast output showing 4", [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_ENTRY && n.name == "♀ Bare Breast output" && n.text == "4";
    }));

    // data.bin holds the model as the tests that load it directly make it, its bytes a copy of the picked
    // file in the program's models folder.
    std::string last;
    const auto made = poll_until([&]() -> std::optional<config::MlModel> {
      const auto s = saved_state();
      if (!s || !s->scan_config.available_ml_models.contains(id)) return std::nullopt;
      const auto& model = s->scan_config.available_ml_models.at(id);
      auto expected = tessaly::testing::red_640_model();
      expected.path = model.path;
      expected.file_source = "red_640.onnx";
      expected.is_editable = true;
      if (model == expected) return model;
      last.clear();
      (void)codec::json::write_value(last, model);
      return std::nullopt;
    });
    ASSERT_TRUE(made) << "data.bin never held the model as the page made it; last: " << last;
    screenshot("4-scan-page-test-model", kMainWindow, area_of(*picked_name));
    ASSERT_TRUE(made->path);
    EXPECT_EQ(made->path->parent_path(), data_dir() / "ml_models");
    EXPECT_EQ(read_text(*made->path), read_text(picked)) << "the stored copy is not the picked file";
    {
      const auto nodes = accessible_nodes("tessaly");
      EXPECT_THAT(control_faults(nodes), ::testing::IsEmpty()) << "the new model's editor:\n" << describe(nodes);
    }

    // Back at the top of the page, the model chosen under ML Model. The wheel turns beside the section, in
    // the page's margin, where it scrolls the page and changes no field.
    const auto at_top = poll_until([&]() -> std::optional<AccessibleNode> {
      for (const auto& n : accessible_nodes("tessaly"))
        if (n.showing && n.frame == kMainTitle && is_model_choice(n) && n.x == model_choice->x &&
            n.y == model_choice->y)
          return n;
      wheel_up_at(section->x - 8, section->y + 40);
      return std::nullopt;
    });
    ASSERT_TRUE(at_top) << "the page never scrolled back to its top";
    click(*at_top);
    // The choice's option list (not the model list below, which holds an item of that name too).
    const auto option = wait_in_tree<AccessibleNode>(
        "the red_640 option", [](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
          for (auto at = nodes.begin(); at != nodes.end(); ++at) {
            if (at->role != ATSPI_ROLE_LIST_BOX || !at->showing || at->name == "Registered ML models") continue;
            for (auto row = at + 1; row != nodes.end() && row->depth > at->depth; ++row)
              if (row->depth == at->depth + 1 && row->name == "red_640") return *row;
          }
          return std::nullopt;
        });
    ASSERT_TRUE(option);
    click(*option);
    const bool chosen = poll_until([&] {
      const auto s = saved_state();
      return s && s->scan_config.ml_model == id;
    });
    ASSERT_TRUE(chosen) << "the chosen model never reached data.bin";
  }

  // The program's log beside the screenshots: what a failure, or the time a step took, is read from.
  void TearDown() override {
    std::error_code ec;
    const fs::path dir(TESSALY_TEST_ARTIFACTS_DIR);
    fs::create_directories(dir, ec);
    fs::copy_file(tracing_log(), dir / "tracing.log", fs::copy_options::overwrite_existing, ec);
    platform::testing::X11Test::TearDown();
  }

  TempDir home_;
};

TEST_F(PageSmoke, TheRealProgramRendersSavesEditsListsFontsStartsAnInstanceAndExits) {
  // The test model comes as the user's guide brings it, through the page.
  save_state(false);
  if (HasFatalFailure()) return;
  map_target();
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);

  // The main page renders and is shown.
  const bool rendered = poll_until([&] {
    const std::string log = read_text(tracing_log());
    return log.find("INFO webview: Rendered location= file=tessaly://localhost/assets/MainWindow") != std::string::npos;
  });
  ASSERT_TRUE(rendered) << read_text(tracing_log());
  auto heading = wait_for(ATSPI_ROLE_HEADING, "Instances");
  ASSERT_TRUE(heading);
  auto monitor = crash_monitor_of(program.pid());
  ASSERT_TRUE(monitor) << "the program runs without its crash monitor";
  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++: the system call itself.
  const int monitor_fd = static_cast<int>(::syscall(SYS_pidfd_open, *monitor, 0));
  ASSERT_GE(monitor_fd, 0);
  screenshot("1-instances-page", kMainWindow, area_of(*heading));

  // An edit on the Censor page reaches "data.bin": the layer's kind becomes Box, with the box's settings
  // (the page may send them in a later change than the kind).
  auto censor = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Censor");
  ASSERT_TRUE(censor);
  click(*censor);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, "Censor"));
  auto box = wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Box");
  ASSERT_TRUE(box);
  click(*box);
  auto saved = poll_until([&]() -> std::optional<config::PersistentState> {
    auto s = saved_state();
    if (s && s->censor_config.censor_selections.size() == 1 &&
        s->censor_config.censor_selections[0].censor_kind == config::CensorKind::Box &&
        s->censor_config.censor_selections[0].box_censor_config)
      return s;
    return std::nullopt;
  });
  ASSERT_TRUE(saved) << "the kind change never reached data.bin";

  // The box's font choices are the families of the built-in font files, as the page read them.
  auto expand = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Expand");
  ASSERT_TRUE(expand);
  click(*expand);
  auto font_label = wait_for("the Font label", [](const AccessibleNode& n) { return n.text == "Font"; });
  ASSERT_TRUE(font_label);
  // The field sits under its label, is named by it and shows the chosen family.
  auto font_button = wait_for("the Font choice field", [&](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_COMBO_BOX && n.name == "Font" && n.x == font_label->x && n.y > font_label->y;
  });
  ASSERT_TRUE(font_button);
  // Every control of the expanded layer says what it is for and can be reached by keyboard; so does the
  // layer's name field.
  {
    const auto nodes = accessible_nodes("tessaly");
    EXPECT_THAT(control_faults(nodes), ::testing::IsEmpty()) << describe(nodes);
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_ENTRY && n.name == "Layer name";
    })) << describe(nodes);
  }
  screenshot("2-censor-page-box-layer", kMainWindow, area_of(*font_button));
  click(*font_button);
  // The list's rows, once it shows some: the page fills its family list in one go.
  std::optional<AccessibleNode> list;
  const auto families =
      wait_in_tree<std::vector<std::string>>("font option list", [&](const std::vector<AccessibleNode>& nodes) {
        std::optional<std::vector<std::string>> rows;
        for (auto at = nodes.begin(); at != nodes.end(); ++at) {
          if (at->role != ATSPI_ROLE_LIST_BOX || !at->showing) continue;
          list = *at;
          rows.emplace();
          for (auto row = at + 1; row != nodes.end() && row->depth > at->depth; ++row)
            if (row->depth == at->depth + 1) rows->push_back(row->name);
          break;
        }
        if (rows && rows->empty()) rows.reset();
        return rows;
      });
  ASSERT_TRUE(families && list);
  EXPECT_THAT(*families, ElementsAre("Noto Sans", "Noto Sans Symbols"));
  screenshot("3-censor-page-font-list", kMainWindow, area_of(*list));
  press_key(9);  // Escape closes the list
  // Back to the default kind, the black bar that the first run below expects.
  auto bar = wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Bar");
  ASSERT_TRUE(bar);
  click(*bar);
  const bool bar_again = poll_until([&] {
    const auto s = saved_state();
    return s && s->censor_config.censor_selections.size() == 1 &&
           s->censor_config.censor_selections[0].censor_kind == config::CensorKind::Bar;
  });
  ASSERT_TRUE(bar_again) << "the kind change back to Bar never reached data.bin";

  // The Scan page (its model list and the selected model's editor) and the Keybinds page likewise.
  for (const std::string_view page : {"Scan", "Keybinds"}) {
    auto button = wait_for(ATSPI_ROLE_PUSH_BUTTON, page);
    ASSERT_TRUE(button);
    click(*button);
    ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, page));
    // The page's last control is there, maybe below the window's edge: the model editor's description, or
    // the third keybind field.
    const auto nodes = wait_in_tree<std::vector<AccessibleNode>>(
        std::string(page) + " page's last control",
        [&](const std::vector<AccessibleNode>& all) -> std::optional<std::vector<AccessibleNode>> {
          const bool there = std::any_of(all.begin(), all.end(), [&](const AccessibleNode& n) {
            return n.frame == kMainTitle &&
                   (page == "Scan" ? n.role == ATSPI_ROLE_ENTRY && n.name == "Description"
                                   : n.role == ATSPI_ROLE_TOGGLE_BUTTON && n.name == "Screenshot");
          });
          return there ? std::optional(all) : std::nullopt;
        });
    ASSERT_TRUE(nodes);
    EXPECT_THAT(control_faults(*nodes), ::testing::IsEmpty()) << page << " page:\n" << describe(*nodes);
  }

  // The first run: the test model added and chosen on the Scan page, then an instance on a window that
  // shows a red square.
  std::uint32_t model_id = 0;
  add_and_choose_the_test_model(model_id);
  if (HasFatalFailure()) return;
  const auto chosen = saved_state();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->scan_config.available_ml_models.at(chosen->scan_config.ml_model).name, "red_640");

  // "Censor a Window", then a click on the target starts an instance on it.
  auto instances = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Instances");
  ASSERT_TRUE(instances);
  click(*instances);
  auto censor_window = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Censor a Window");
  ASSERT_TRUE(censor_window);
  click(*censor_window);
  // Each selector is mapped and its page listens (its badge is there).
  std::optional<AccessibleNode> badge;
  const bool selectors = poll_until([&] {
    const auto nodes = accessible_nodes("tessaly");
    const auto badges = std::count_if(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
      if (n.frame != kSelectorTitle || n.text.find("Select a window to start an instance on...") == std::string::npos)
        return false;
      badge = n;
      return true;
    });
    auto windows = platform::enumerate_windows(conn());
    if (!windows) return false;
    const auto mapped = std::count_if(windows->begin(), windows->end(), [&](XWindow w) {
      auto title = platform::window_title(conn(), w);
      return title && *title == kSelectorTitle;
    });
    return badges == 2 && mapped == 2;
  });
  ASSERT_TRUE(selectors && badge) << describe(accessible_nodes("tessaly"));
  screenshot("5-selectors", {0, 0, 3840, 1080}, area_of(*badge));
  // No compositing manager runs on this server, so nothing blends the selectors' transparent surface with
  // what lies under it: they show a picture of their monitor, and the target's red square is seen through.
  const DisplayCoordinates red_square{kTarget.x + 320, kTarget.y + 240, 1, 1};
  std::uint32_t under = 0;
  EXPECT_TRUE(poll_until([&] {
    const auto pixels = screen_pixels(red_square);
    under = pixels.empty() ? 0 : pixels.front();
    return under == 0xffff0000u;
  })) << "the selector shows "
      << std::hex << under << " over the target's red square";
  // The selector's page is laid out over the whole monitor: its badge is not cut off.
  EXPECT_GE(badge->x, 0);
  EXPECT_LE(badge->x + badge->width, 1920);
  click_at(kTarget.x + kTarget.width / 2, kTarget.y + kTarget.height / 2);
  // The card names the target's program (its executable's name, there being no version resource), offers
  // Stop and says "Running" in its status line; the log shows the display process in its main loop and the
  // page told.
  const std::string program_name = fs::read_symlink("/proc/self/exe").filename().string();
  auto card = wait_for("the instance card", [&](const AccessibleNode& n) { return n.text == program_name; });
  ASSERT_TRUE(card);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Stop"));
  auto status_line = wait_for("the card's status \"Running\"", [&](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_STATUS_BAR && n.text.find("Running") != std::string::npos;
  });
  EXPECT_TRUE(status_line) << describe(accessible_nodes("tessaly"));
  const bool running = poll_until([&] {
    const std::string log = read_text(tracing_log());
    const auto loop = log.find("display_process_task: tessaly_lib::display_process: Entering main loop");
    return loop != std::string::npos &&
           log.find("Synchronizing instances state with frontend", loop) != std::string::npos;
  });
  EXPECT_TRUE(running) << read_text(tracing_log());
  // The red square is covered by the bar, black, and the rest of the target shows as drawn.
  const DisplayCoordinates square{kTarget.x + kSquare.x, kTarget.y + kSquare.y, kSquare.width, kSquare.height};
  std::size_t red = 0;
  std::uint32_t middle = 0;
  const bool censored = poll_until([&] {
    const auto pixels = screen_pixels(square);
    red = static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), 0xffff0000u));
    middle = pixels.empty() ? 0 : pixels[static_cast<std::size_t>(square.height / 2 * square.width + square.width / 2)];
    return !pixels.empty() && red == 0 && middle == 0xff000000u;
  });
  EXPECT_TRUE(censored) << red << " pixels of the square still red, its middle " << std::hex << middle;
  // Above and below the square, left of the overlay's badge and exit hint in the target's right corners.
  const int left_part = kSquare.x + kSquare.width;
  const int below = kSquare.y + kSquare.height + 20;
  for (const DisplayCoordinates& grey :
       {DisplayCoordinates{kTarget.x, kTarget.y, left_part, kSquare.y - 20},
        DisplayCoordinates{kTarget.x, kTarget.y + below, left_part, kTarget.height - below}}) {
    const auto pixels = screen_pixels(grey);
    EXPECT_EQ(static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), kTargetGrey)), pixels.size())
        << "the target changed beside the square, in " << grey.x << "," << grey.y << " " << grey.width << "x"
        << grey.height;
  }
  screenshot("6-instance-card", kMainWindow, area_of(*card));
  screenshot("7-target-censored", kTarget, kTarget);

  // A second start with --exit ends the program; its crash monitor ends with it.
  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  pollfd ended{monitor_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1)
      << "the crash monitor outlived the program";
  // Reaped here when it outlived the program, else by the program itself.
  int status = 0;
  if (::waitpid(*monitor, &status, WNOHANG) == *monitor) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(monitor_fd);
  EXPECT_FALSE(fs::exists(home_.path() / "boxes.txt")) << read_text(home_.path() / "boxes.txt");
}

// A first start has no saved window size: the window's own default shows the whole Instances page, its
// two switches' texts above the footer.
TEST_F(PageSmoke, TheFirstStartsWindowShowsTheWholeInstancesPage) {
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, "Instances"));
  const auto text_node = [&](std::string_view part) {
    return wait_in_tree<AccessibleNode>(
        std::string(part), [&](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
          std::optional<AccessibleNode> deepest;
          for (const auto& n : nodes) {
            const bool has = n.text.find(part) != std::string::npos || n.name.find(part) != std::string::npos;
            if (n.showing && n.frame == kMainTitle && has && (!deepest || n.depth > deepest->depth)) deepest = n;
          }
          return deepest;
        });
  };
  // The footer: the landmark that holds the community links.
  const auto source = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Source code");
  ASSERT_TRUE(source);
  const auto footer = wait_for("the footer", [&](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_LANDMARK && n.y <= source->center_y() && source->center_y() < n.y + n.height &&
           n.x <= source->center_x() && source->center_x() < n.x + n.width;
  });
  ASSERT_TRUE(footer);
  for (const std::string_view end : {"would otherwise be briefly visible.", "would be visible from thumbnails."}) {
    const auto description = text_node(end);
    ASSERT_TRUE(description) << end;
    EXPECT_LE(description->y + description->height, footer->y) << end << " is cut off by the footer";
  }
  screenshot("first-start-instances-page", {0, 0, 1920, 1080}, area_of(*footer));
  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

// The local API adds 20 fonts (and removes 5) in quick succession while the page runs and then takes a user
// edit: the page never sends back a change it was told of, so none of the API's changes is undone.
TEST_F(PageSmoke, ApiChangesAreNeverUndoneByThePage) {
  save_state();
  if (HasFatalFailure()) return;
  auto seeded = saved_state();
  ASSERT_TRUE(seeded);
  std::set<std::string> expected;
  for (const auto& [name, path] : seeded->censor_config.font_paths) expected.insert(name);
  for (int i = 0; i < 5; ++i)
    seeded->censor_config.font_paths[fmt::format("Gone{}", i)] = data_dir() / "fonts" / fmt::format("Gone{}.bin", i);
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *seeded));
  for (int i = 0; i < 20; ++i) expected.insert(fmt::format("Api{}", i));
  const auto fonts_of = [](const config::PersistentState& s) {
    std::set<std::string> names;
    for (const auto& [name, path] : s.censor_config.font_paths) names.insert(name);
    return names;
  };

  std::optional<Process> program;
  start_holding_api_port({}, program);
  if (HasFatalFailure()) return;
  auto box = censor_page_box();
  ASSERT_TRUE(box);

  constexpr std::string_view kPageSetState = "Received command to set state";
  const std::size_t page_sends_before = count_of(read_text(tracing_log()), kPageSetState);
  {
    api::testing::RawClient client(kApiPort);
    api::testing::open_websocket(client);
    for (int i = 0; i < 20; ++i) {
      const std::string removed = i < 5 ? fmt::format("91 'Gone{}", i) : "90";
      const auto bytes = tessaly::testing::msgpack_hex(fmt::format(
          "82 'tag 'updateCensorFonts 'content 81 'value 82 'added 81 'Api{} {} 'removed {}", i, kApiFont, removed));
      client.send(api::testing::websocket_frame(0x2, std::string(bytes.begin(), bytes.end())));
    }
    // Right after the series: every addition and removal is in data.bin.
    std::set<std::string> last;
    const auto all_in = poll_until([&]() -> std::optional<config::PersistentState> {
      auto s = saved_state();
      if (!s) return std::nullopt;
      last = fonts_of(*s);
      if (last != expected) return std::nullopt;
      return s;
    });
    ASSERT_TRUE(all_in) << "data.bin never held the API's fonts; last: " << ::testing::PrintToString(last);
    client.close();
  }

  // A user edit after the series: by the time it reaches data.bin the page has taken the API's changes,
  // and no read of data.bin on the way lacks one of them.
  click(*box);
  std::vector<std::set<std::string>> losses;
  const auto edited = poll_until([&]() -> std::optional<config::PersistentState> {
    auto s = saved_state();
    if (!s) return std::nullopt;
    if (fonts_of(*s) != expected) losses.push_back(fonts_of(*s));
    if (s->censor_config.censor_selections.size() == 1 &&
        s->censor_config.censor_selections[0].censor_kind == config::CensorKind::Box)
      return s;
    return std::nullopt;
  });
  ASSERT_TRUE(edited) << "the kind change never reached data.bin";
  EXPECT_EQ(fonts_of(*edited), expected);
  EXPECT_THAT(losses, ::testing::IsEmpty());
  // Only the user's edit was sent by the page: it never sent back what the API published.
  // The log file is written behind the program's work: its line of the edit's call may come after data.bin.
  const auto page_sends = poll_until([&]() -> std::optional<std::size_t> {
    const std::size_t n = count_of(read_text(tracing_log()), kPageSetState) - page_sends_before;
    if (n == 0) return std::nullopt;
    return n;
  });
  ASSERT_TRUE(page_sends) << "the edit's call is not in the log";
  EXPECT_LE(*page_sends, 2u) << "the page sent back what the API published";

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program->wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  // After the page and the program have ended, the file still holds every change.
  auto final_state = saved_state();
  ASSERT_TRUE(final_state);
  EXPECT_EQ(fonts_of(*final_state), expected);
}

// A section's Paste in the program's own window takes what another program put on the system clipboard.
TEST_F(PageSmoke, SectionPasteTakesTheSystemClipboard) {
  save_state();
  if (HasFatalFailure()) return;
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  auto box = censor_page_box();
  ASSERT_TRUE(box);
  click(*box);
  auto saved = poll_until([&]() -> std::optional<config::PersistentState> {
    auto s = saved_state();
    if (s && s->censor_config.censor_selections.size() == 1 && s->censor_config.censor_selections[0].box_censor_config)
      return s;
    return std::nullopt;
  });
  ASSERT_TRUE(saved) << "the kind change never reached data.bin";
  const float stroke = saved->censor_config.censor_selections[0].box_censor_config->effect.stroke_size;

  // The box effect as the page copies it, with a stroke size it does not have yet.
  auto text = codec::json::write_state_json(*saved);
  ASSERT_TRUE(text);
  auto effect = nlohmann::json::parse(*text)["censorConfig"]["censorSelections"][0]["boxCensorConfig"]["effect"];
  ASSERT_TRUE(effect.is_object()) << *text;
  const float pasted_stroke = stroke + 5;
  effect["strokeSize"] = pasted_stroke;
  ClipboardOwner owner(effect.dump(2));
  ASSERT_TRUE(owner.owns());

  auto expand = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Expand");
  ASSERT_TRUE(expand);
  click(*expand);
  // The first section menu of the expanded layer is its effect's.
  auto more = wait_for("the effect section's More button", [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name.starts_with("More");
  });
  ASSERT_TRUE(more);
  click(*more);
  auto paste = wait_for("the menu's Paste", [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_MENU_ITEM && n.name.find("Paste") != std::string::npos;
  });
  ASSERT_TRUE(paste) << describe(accessible_nodes("tessaly"));
  click(*paste);
  const bool pasted = poll_until([&] {
    auto s = saved_state();
    return s && s->censor_config.censor_selections.size() == 1 &&
           s->censor_config.censor_selections[0].box_censor_config &&
           s->censor_config.censor_selections[0].box_censor_config->effect.stroke_size == pasted_stroke;
  });
  EXPECT_TRUE(pasted) << "the pasted stroke size never reached data.bin";

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
}

// A splatter whose blots outgrow what can be drawn (every value within the editor's ranges), sent over the
// local API while an instance censors: the painter keeps to its bounds and says so once, and the instance
// runs on, censoring.
TEST_F(PageSmoke, ASplatterBeyondWhatCanBeDrawnSetOverTheApiLeavesTheInstanceRunning) {
  save_state();
  if (HasFatalFailure()) return;
  // Performance lines, one every two seconds of frames, show the loop going on.
  auto logging = saved_state();
  ASSERT_TRUE(logging);
  logging->debug_config.performance_logging = true;
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *logging));
  const xcb_window_t target = map_target();
  // The log once the target is drawn again, so that frames keep coming.
  const auto redrawn = [&] {
    draw_target(target);
    return read_text(tracing_log());
  };
  std::optional<Process> program;
  start_holding_api_port({"--background", "--window", fmt::format("0x{:08X}", target)}, program);
  if (HasFatalFailure()) return;
  const auto censoring = poll_until([&] { return redrawn().find("tracked_output_count=1") != std::string::npos; });
  ASSERT_TRUE(censoring) << "the instance never found the square:\n" << read_text(tracing_log());

  auto defaults = state::default_persistent_state_for(TESSALY_EXE);
  ASSERT_TRUE(defaults);
  config::PartialCensorConfig change;
  change.censor_selections = std::vector<config::CensorSelection>{tessaly::testing::oversized_splatter(
      defaults->censor_config.censor_selections.at(0), defaults->censor_config.default_splatter_censor_config)};
  codec::msgpack::Writer message(codec::msgpack::RecordForm::Map);
  ASSERT_TRUE(message.write_map_len(2));
  ASSERT_TRUE(message.write_str("tag"));
  ASSERT_TRUE(message.write_str("setCensorConfig"));
  ASSERT_TRUE(message.write_str("content"));
  ASSERT_TRUE(message.write_map_len(1));
  ASSERT_TRUE(message.write_str("value"));
  ASSERT_TRUE(codec::msgpack::write_value(message, change));
  {
    api::testing::RawClient client(kApiPort);
    api::testing::open_websocket(client);
    const auto& bytes = message.bytes();
    client.send(api::testing::websocket_frame(0x2, std::string(bytes.begin(), bytes.end())));
    client.close();
  }

  constexpr std::string_view kBoundNamed = "A splatter wants more than";
  const auto named = poll_until([&] { return redrawn().find(kBoundNamed) != std::string::npos; });
  ASSERT_TRUE(named) << "the bound was never named:\n" << read_text(tracing_log());
  // The loop goes on: performance lines of frames painted after the warning follow it.
  const auto going_on = poll_until([&] {
    const std::string log = redrawn();
    const auto at = log.find(kBoundNamed);
    return at != std::string::npos && log.find("Perf detail", at) != std::string::npos &&
           log.find("Perf detail", log.find("Perf detail", at) + 1) != std::string::npos;
  });
  EXPECT_TRUE(going_on) << "frames stopped after the splatter:\n" << read_text(tracing_log());
  EXPECT_EQ(count_of(read_text(tracing_log()), kBoundNamed), 1u) << "named once for the configuration";
  const std::string log = read_text(tracing_log());
  EXPECT_EQ(log.find("Error handling message"), std::string::npos);
  EXPECT_EQ(log.find("ERROR display_process_task"), std::string::npos) << "the instance failed:\n" << log;

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program->wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
}

}  // namespace
}  // namespace tessaly::app::testing
