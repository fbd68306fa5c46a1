/*
 * Drives the real program for the page tests and reads back what it did. Input goes in as XTEST
 * pointer and key events on the X server; results come out of the accessibility tree, the saved
 * data.bin and the program's log. Most steps pair an action with evidence that it took, and repeat
 * the action until the evidence shows or time runs out, because the page reacts late and may lose
 * input. Positions come from the accessibility tree in screen coordinates, so a node is found
 * first and clicked after. Helpers that use fatal assertions leave only themselves, so their
 * callers check for a failure before going on.
 */
#include "page_smoke_fixture.hpp"

#include <deque>
#include <iostream>
#include <sstream>

#include "canvas/image_codec.hpp"
#include "codec/json/record_writer.hpp"

namespace tessaly::app::testing {

// Goes over the nodes twice: first to count how often each name is used in the main window, then
// to judge each control. The result has one line per fault, so one control can give several, and
// no lines when nothing is wrong.
std::vector<std::string> control_faults(const std::vector<AccessibleNode>& nodes) {
  std::vector<std::string> faults;
  // Buttons and fields, which a screen reader's lists of them show by name alone; a layer's pickers name
  // their kinds in each layer's group.
  const auto listed = [](AtspiRole role) {
    return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_COMBO_BOX;
  };
  std::map<std::string, int> named;
  // Controls without a name are left out of the count; they get a fault of their own and do not
  // also count as sharing a name.
  for (const auto& n : nodes)
    if (n.frame == kMainTitle && listed(n.role) && !n.name.empty()) ++named[n.name];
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
        // Toggle buttons, check boxes and list items pass this filter as well, but they are not in
        // listed(), so a name they share is no fault.
        continue;
    }
    const std::string what = role_name(n.role) + " '" + n.name + "' at " + std::to_string(n.x) + "," +
                             std::to_string(n.y) + (n.text.empty() ? "" : " showing '" + n.text + "'");
    // Trailing white space is cut before the comparison, so a combo box named "Pixel" that shows
    // "Pixel" and a line break is still found to be named by its value.
    std::string value = n.text;
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    // One naming fault at most comes from this chain, while the two checks after it stand alone.
    // Two enabled, focusable push buttons named "Add" give two lines each: one for naming no
    // section, one for the shared name.
    if (n.name.empty())
      faults.push_back(what + ": no name");
    else if (n.role == ATSPI_ROLE_COMBO_BOX && n.name == value)
      faults.push_back(what + ": named by its value");
    else if (n.name == "More" || n.name == "Add")
      faults.push_back(what + ": names no section");
    if (n.enabled && !n.focusable) faults.push_back(what + ": not reachable by keyboard");
    if (listed(n.role) && named[n.name] > 1) faults.push_back(what + ": named as another control is");
  }
  return faults;
}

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
    // State 0A is a listening socket. Connections accepted on the same port have the same local
    // address but another state, so they are passed over.
    if (address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  return inodes;
}

std::string stop_text(const std::optional<AccessibleNode>& n) {
  return n ? role_name(n->role) + " '" + n->name + "' at " + std::to_string(n->x) + "," + std::to_string(n->y) + " " +
                 std::to_string(n->width) + "x" + std::to_string(n->height)
           : "(nothing of the page)";
}

// Counts matches that do not overlap, as the search goes on behind each one: "aa" is found twice
// in "aaaa". The text looked for must not be empty, or the search would not move on.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Tells whether this very process has the listening socket, not merely whether someone listens on
// the port. A process that has ended has no fd directory, which gives false.
bool holds_listener(pid_t pid, std::uint16_t port) {
  const auto inodes = listeners_on(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(fd.path(), link_ec);
    // A descriptor may be closed between the listing and the reading of its link; such an entry is
    // skipped.
    if (!link_ec && inodes.contains(target.string())) return true;
  }
  return false;
}

std::map<std::string, std::string> PageSmoke::env() const { return program_env(home_.path()); }

// Writes the state that a program started later will load, so it has to run before the program
// does. The assertions leave this function alone; a test checks HasFatalFailure() after it.
void PageSmoke::save_state(bool with_red_model) {
  // The defaults of the program under test: its built-in font files are named by paths beside it, as it sees
  // them.
  auto defaults = state::default_persistent_state_for(program_under_test_itself());
  ASSERT_TRUE(defaults);
  auto s = state::persistent_state_from_defaults(std::move(*defaults));
  std::uint32_t key = 0;
  // One above the highest key in use, or 0 when there are no models: with keys 0, 1 and 4 the new
  // model gets 5, so it replaces none.
  for (const auto& [k, model] : s.scan_config.available_ml_models) key = std::max(key, k + 1);
  if (with_red_model) {
    s.scan_config.available_ml_models.emplace(key, tessaly::testing::red_640_model());
    s.scan_config.ml_model = key;
  }
  // A fixed place for the window, so that screenshots of kMainWindow show the page.
  s.main_window_coords = {.x = kMainWindow.x,
                          .y = kMainWindow.y,
                          .width = static_cast<std::uint32_t>(kMainWindow.width),
                          .height = static_cast<std::uint32_t>(kMainWindow.height)};
  // Tests start from one layer of kind Bar: a change to Box is then a visible change, and the
  // checks that want exactly one layer can hold.
  ASSERT_EQ(s.censor_config.censor_selections.size(), 1u);
  ASSERT_EQ(s.censor_config.censor_selections[0].censor_kind, config::CensorKind::Bar);
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), s));
}

// Reads and decodes the file afresh on each call. Bytes that do not decode give no state rather
// than a failure, so callers that poll simply read again.
std::optional<config::PersistentState> PageSmoke::saved_state() const {
  const std::string bytes = read_text(data_dir() / state::kStateFileName);
  auto s = state::decode_persistent_state({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Another program may hold the API port, so the start is tried again until this program is the one
// listening. Each round waits for the port to be free, starts the program and learns from the
// socket table or the log how its bind went. On return without a fatal failure, `program` runs and
// holds the port.
void PageSmoke::start_holding_api_port(const std::vector<std::string>& args, std::optional<Process>& program) {
  const auto deadline = Clock::now() + 2 * kBound;
  for (;;) {
    while (!listeners_on(kApiPort).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    program.emplace(args, env(), home_.path());
    ASSERT_GT(program->pid(), 0);
    // Three answers: true when the program listens, false when its log says the bind failed, and
    // none while neither is known yet.
    const auto listening = poll_until([&]() -> std::optional<bool> {
      if (holds_listener(program->pid(), kApiPort)) return true;
      if (read_text(tracing_log()).find("failed to bind to address") != std::string::npos) return false;
      return std::nullopt;
    });
    // Tests that there is an answer, not that it is true; a failed bind passes here and is handled
    // below.
    ASSERT_TRUE(listening) << "the API neither listened nor failed:\n" << read_text(tracing_log());
    if (*listening) return;
    ASSERT_LT(Clock::now(), deadline) << "another program held the API port all along";
    EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
    EXPECT_EQ(program->wait().code, 0);
    // The old log still tells of the failed bind. Left in place, it could make the next round's
    // program look failed before it had tried.
    fs::remove(tracing_log());
  }
}

// Waits for the page's first rendering to appear in the log before looking for its controls, then
// opens the Censor page and returns its Box button. When the result is empty, a failure has
// already been added for a page that did not render.
std::optional<AccessibleNode> PageSmoke::censor_page_box() {
  const bool rendered = poll_until([&] {
    return read_text(tracing_log())
               .find("INFO webview: Rendered location= file=tessaly://localhost/assets/MainWindow") !=
           std::string::npos;
  });
  if (!rendered) {
    ADD_FAILURE() << "the page never rendered:\n" << read_text(tracing_log());
    return std::nullopt;
  }
  if (!open_page("Censor")) return std::nullopt;
  return wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Box");
}

// The page counts as open when a heading of the same name shows in the main window. The other
// headings met on the way are collected in `seen`, so that a failure can tell which page was there
// instead.
bool PageSmoke::open_page(std::string_view name) {
  const auto heading =
      click_until<AccessibleNode>("the side bar's " + std::string(name), node_named(ATSPI_ROLE_PUSH_BUTTON, name),
                                  [&](std::string& seen) -> std::optional<AccessibleNode> {
                                    seen = "headings:";
                                    for (const auto& n : accessible_nodes("tessaly")) {
                                      if (n.frame != kMainTitle || n.role != ATSPI_ROLE_HEADING || !n.showing) continue;
                                      if (n.name == name) return n;
                                      seen += " '" + n.name + "'";
                                    }
                                    return std::nullopt;
                                  });
  return heading.has_value();
}

// Judged by data.bin and not by the button's look, so success means that the click went through
// the page and the program to the file. A state with more or fewer layers than one does not count.
bool PageSmoke::click_kind(std::string_view name, config::CensorKind kind) {
  return click_until<bool>(
             std::string(name), node_named(ATSPI_ROLE_TOGGLE_BUTTON, name),
             [&](std::string& seen) -> std::optional<bool> {
               const auto s = saved_state();
               seen = s ? summary(*s) : "no readable data.bin";
               if (s && s->censor_config.censor_selections.size() == 1 &&
                   s->censor_config.censor_selections[0].censor_kind == kind &&
                   (kind != config::CensorKind::Box || s->censor_config.censor_selections[0].box_censor_config))
                 return true;
               return std::nullopt;
             })
      .has_value();
}

// The button changes its name from Expand to Collapse when the layer opens. That is the evidence
// looked for, and it also leaves the finder nothing to click once the layer is open, so a repeated
// try does not close it again.
bool PageSmoke::expand_layer() {
  return click_until<bool>(
             "Expand layer 1", node_named(ATSPI_ROLE_PUSH_BUTTON, "Expand layer 1"),
             [&](std::string& seen) -> std::optional<bool> {
               seen = "no Collapse layer 1 button";
               if (node_named(ATSPI_ROLE_PUSH_BUTTON, "Collapse layer 1")(accessible_nodes("tessaly"))) return true;
               return std::nullopt;
             },
             kToggleStep)
      .has_value();
}

// Makes a finder for the first showing node of the main window with this role and name. The name
// is copied into the finder, which may be kept longer than the text the view points to.
PageSmoke::NodeFinder PageSmoke::node_named(AtspiRole role, std::string_view name) {
  return [role, name = std::string(name)](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
    for (const auto& n : nodes)
      if (n.showing && n.frame == kMainTitle && n.role == role && n.name == name) return n;
    return std::nullopt;
  };
}

// Replaces a field's whole text: a click gives it the keyboard, Ctrl+A selects what it holds, the
// typing overwrites that, and Return ends the edit. The evidence is the field's own text, so lost
// keys lead to the whole text being typed again.
bool PageSmoke::retype_until(AtspiRole role, std::string_view name, std::string_view text) {
  const auto find = node_named(role, name);
  return retry_until<bool>(
             std::string(name) + " showing " + std::string(text),
             [&](std::string& did) {
               const auto nodes = accessible_nodes("tessaly");
               const auto field = find(nodes);
               if (!field) {
                 did = "found no field in:\n" + describe(nodes);
                 // A field that is not there yet is no reason to give up; the next try looks for
                 // it again. False is returned only when click() has found the wrong window in
                 // front and reported it.
                 return true;
               }
               did = "typed into the field at " + std::to_string(field->center_x()) + "," +
                     std::to_string(field->center_y());
               if (!click(*field)) return false;
               press_chord({kControl, 'a'});
               type_text(text);
               press_chord({kReturn});
               return true;
             },
             [&](std::string& seen) -> std::optional<bool> {
               const auto field = find(accessible_nodes("tessaly"));
               seen = field ? "'" + field->text + "'" : "no field";
               if (field && field->text == text) return true;
               return std::nullopt;
             })
      .has_value();
}

// Returns the very state that satisfied the condition, so a caller can go on checking it without
// reading a newer one. The failure message describes the last state that was readable but did not
// satisfy it.
std::optional<config::PersistentState> PageSmoke::wait_for_state(
    const std::string& what, const std::function<bool(const config::PersistentState&)>& holds) {
  std::string last = "no readable data.bin";
  auto found = poll_until([&]() -> std::optional<config::PersistentState> {
    auto s = saved_state();
    if (!s) return std::nullopt;
    if (holds(*s)) return s;
    last = summary(*s);
    return std::nullopt;
  });
  if (!found) ADD_FAILURE() << what << " never reached data.bin; it held " << last;
  return found;
}

std::string PageSmoke::summary(const config::PersistentState& s) {
  std::string out = "layers [";
  for (const auto& layer : s.censor_config.censor_selections)
    out += fmt::format(
        " kind {}{}", static_cast<int>(layer.censor_kind),
        layer.box_censor_config ? fmt::format(" (box stroke {})", layer.box_censor_config->effect.stroke_size) : "");
  out += fmt::format(" ], {} fonts, models [", s.censor_config.font_paths.size());
  for (const auto& [key, model] : s.scan_config.available_ml_models)
    out += fmt::format(" {}:{}{}", key, model.name, model.is_editable ? "" : " (built in)");
  out += fmt::format(" ], active {}, screenshot key ", s.scan_config.ml_model);
  (void)codec::json::write_value(out, s.keybinds_config.screenshot);  // only a description
  return out;
}

// Takes the first showing match in the order of the tree. The frame is compared exactly; the file
// chooser's nodes have an empty frame title and are asked for with "".
std::optional<AccessibleNode> PageSmoke::wait_for(const std::string& what,
                                                  const std::function<bool(const AccessibleNode&)>& match,
                                                  std::string_view frame) {
  return wait_in_tree<AccessibleNode>(what,
                                      [&](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
                                        for (const auto& n : nodes)
                                          if (n.showing && n.frame == frame && match(n)) return n;
                                        return std::nullopt;
                                      });
}

std::optional<AccessibleNode> PageSmoke::wait_for(AtspiRole role, std::string_view name) {
  return wait_for(role_name(role) + " '" + std::string(name) + "'",
                  [&](const AccessibleNode& n) { return n.role == role && n.name == name; });
}

// A node without extent still gives an area of one pixel, so that its pixels can be asked for.
DisplayCoordinates PageSmoke::area_of(const AccessibleNode& n) {
  return {n.x, n.y, std::max(n.width, 1), std::max(n.height, 1)};
}

// Translating a point from the root to the root leaves it where it is, but the reply also names
// the root's child at that point. No window manager puts frames around windows here, so that child
// is the program's own top-level window. A point over the bare root, or a window without a
// readable title, gives "".
std::string PageSmoke::top_level_title_at(int x, int y) {
  auto at = conn().reply(
      xcb_translate_coordinates_reply,
      xcb_translate_coordinates(c(), root(), root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)),
      "TranslateCoordinates");
  if (!at || at->get()->child == XCB_WINDOW_NONE) return "";
  auto title = platform::window_title(conn(), XWindow{at->get()->child});
  return title ? *title : "";
}

// Input goes to whatever window is in front at the point, so the click waits until the node's own
// window is there. Otherwise it could land on a dialog that is still closing above it.
bool PageSmoke::click(const AccessibleNode& n) {
  std::string there;
  const bool shown = poll_until([&] {
    there = top_level_title_at(n.center_x(), n.center_y());
    // A node without a frame title has nothing to compare with and is clicked at once.
    return n.frame.empty() || there == n.frame;
  });
  if (!shown) {
    ADD_FAILURE() << role_name(n.role) << " '" << n.name << "' at " << n.center_x() << "," << n.center_y()
                  << ": its window '" << n.frame << "' never showed there, '" << there << "' did";
    return false;
  }
  click_at(n.center_x(), n.center_y());
  return true;
}

void PageSmoke::click_at(int x, int y) {
  // A detail of 0 makes the motion absolute. The button events carry no position of their own and
  // act where the pointer is, so the motion has to come first.
  xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root(), 0, 0, 0);
  xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root(), 0, 0, 0);
  sync();
}

void PageSmoke::press_key(std::uint8_t keycode) {
  xcb_test_fake_input(c(), XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root(), 0, 0, 0);
  xcb_test_fake_input(c(), XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root(), 0, 0, 0);
  sync();
}

// Looks a keysym up in the server's keyboard map and tells whether Shift is needed to reach it.
// Only the first two columns are searched: 0 is the plain key, 1 the shifted one.
std::optional<std::pair<xcb_keycode_t, bool>> PageSmoke::key_for(xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c());
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto map = conn().reply(xcb_get_keyboard_mapping_reply,
                          xcb_get_keyboard_mapping(c(), setup->min_keycode, static_cast<std::uint8_t>(count)),
                          "GetKeyboardMapping");
  if (!map) return std::nullopt;
  const int per_key = map->get()->keysyms_per_keycode;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map->get());
  // Columns are the outer loop, so a key that gives the keysym without Shift is preferred to any
  // that needs it.
  for (int column = 0; column < std::min(per_key, 2); ++column)
    for (int i = 0; i < count; ++i)
      if (keysyms[i * per_key + column] == keysym)
        return std::pair{static_cast<xcb_keycode_t>(setup->min_keycode + i), column == 1};
  return std::nullopt;
}

// Presses the keys in the order given and holds each until all are down, so modifiers have to be
// listed first.
void PageSmoke::press_chord(std::initializer_list<xcb_keysym_t> keysyms) {
  std::vector<xcb_keycode_t> held;
  for (const xcb_keysym_t keysym : keysyms) {
    const auto key = key_for(keysym);
    ASSERT_TRUE(key) << "no key gives keysym " << std::hex << keysym;
    xcb_test_fake_input(c(), XCB_KEY_PRESS, key->first, XCB_CURRENT_TIME, root(), 0, 0, 0);
    held.push_back(key->first);
  }
  // Released in reverse, so a modifier is still held when the key it modifies goes up.
  for (auto key = held.rbegin(); key != held.rend(); ++key)
    xcb_test_fake_input(c(), XCB_KEY_RELEASE, *key, XCB_CURRENT_TIME, root(), 0, 0, 0);
  sync();
}

// Takes one byte at a time as a keysym, which works because the keysyms of printable ASCII
// characters equal their codes. Text beyond ASCII would be split into its bytes. '_' is looked up
// as 0x5F and, where it is the shifted side of its key, is typed with Shift held.
void PageSmoke::type_text(std::string_view text) {
  for (const char ch : text) {
    const auto key = key_for(static_cast<unsigned char>(ch));
    ASSERT_TRUE(key) << "no key types '" << ch << "'";
    if (key->second)
      press_chord({kShift, static_cast<unsigned char>(ch)});
    else
      press_chord({static_cast<unsigned char>(ch)});
  }
}

void PageSmoke::wheel_up_at(int x, int y) {
  xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  // Button 4 is the wheel turned up by one step.
  xcb_test_fake_input(c(), XCB_BUTTON_PRESS, 4, XCB_CURRENT_TIME, root(), 0, 0, 0);
  xcb_test_fake_input(c(), XCB_BUTTON_RELEASE, 4, XCB_CURRENT_TIME, root(), 0, 0, 0);
  sync();
}

// The part of the window in which the page scrolls: from the header's lower edge to the footer's
// upper edge. A header at 0 of height 60 and a footer at 700 give 60 to 700. Without both there is
// no area, as while the page is still loading.
std::optional<PageSmoke::PageArea> PageSmoke::page_area(const std::vector<AccessibleNode>& nodes) {
  std::optional<int> top, bottom;
  const auto source = std::find_if(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
    return n.frame == kMainTitle && n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Source code";
  });
  for (const auto& n : nodes) {
    if (!n.showing || n.frame != kMainTitle) continue;
    if (n.role == ATSPI_ROLE_HEADER) top = n.y + n.height;
    // A page can have several landmarks; the footer is the one whose box holds the centre of the
    // Source code button.
    if (n.role == ATSPI_ROLE_LANDMARK && source != nodes.end() && n.y <= source->center_y() &&
        source->center_y() < n.y + n.height && n.x <= source->center_x() && source->center_x() < n.x + n.width)
      bottom = n.y;  // the footer
  }
  if (!top || !bottom) return std::nullopt;
  return PageArea{*top, *bottom};
}

bool PageSmoke::in_full_view(const AccessibleNode& n, const PageArea& area) {
  return n.y >= area.top && n.y + n.height <= area.bottom;
}

// Waits for a node that is in its wanted place and has stopped moving: two readings of the tree in
// a row must find it with the same position and size. This matters while the page scrolls
// smoothly, when a position just read would be out of date by the time of a click.
std::optional<AccessibleNode> PageSmoke::wait_settled(
    const std::string& what, const std::function<bool(const AccessibleNode&)>& match,
    const std::function<bool(const AccessibleNode&, const PageArea&)>& placed) {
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
    // A reading without the node clears the memory too, so the same box seen before and after a
    // gap does not count as settled.
    before = now;
    return kept ? now : std::nullopt;
  });
}

// Recognises a dialog by what the toolkit tells a window manager: a viewable top-level window with
// WM_TRANSIENT_FOR, which names the window it belongs to.
std::optional<xcb_window_t> PageSmoke::mapped_dialog() {
  auto tree = conn().reply(xcb_query_tree_reply, xcb_query_tree(c(), root()), "QueryTree");
  if (!tree) return std::nullopt;
  const xcb_window_t* windows = xcb_query_tree_children(tree->get());
  for (int i = 0; i < xcb_query_tree_children_length(tree->get()); ++i) {
    auto attributes = conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), windows[i]),
                                   "GetWindowAttributes");
    // Override-redirect windows, such as menus and tooltips, may be transient as well but are not
    // dialogs.
    if (!attributes || attributes->get()->map_state != XCB_MAP_STATE_VIEWABLE || attributes->get()->override_redirect)
      continue;
    auto owner = conn().reply(xcb_get_property_reply,
                              xcb_get_property(c(), 0, windows[i], XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
                              "GetProperty");
    // The length is in bytes: one window id of 32 bits gives 4, a property that is not set gives
    // 0.
    if (owner && xcb_get_property_value_length(owner->get()) == 4) return windows[i];
  }
  return std::nullopt;
}

// A window can be mapped before anything is drawn in it, so the probe area is watched until it
// holds more than one colour. If that never happens the test fails, but the picture is still
// written, to show what was there. The probe should therefore cover something with text or an
// edge, not a plain surface.
void PageSmoke::screenshot(std::string_view name, const DisplayCoordinates& area, const DisplayCoordinates& probe) {
  std::uint32_t colour = 0;
  const bool painted = poll_until([&] {
    const auto pixels = screen_pixels(probe);
    colour = pixels.empty() ? 0 : pixels.front();
    return std::any_of(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return p != pixels.front(); });
  });
  EXPECT_TRUE(painted) << name << ": never painted; all " << std::hex << colour;
  const auto pixels = screen_pixels(area);
  auto png = canvas::encode_png(canvas::Image::from_pixels(area.width, area.height, pixels));
  ASSERT_TRUE(png) << png.error().message();
  const fs::path dir(TESSALY_TEST_ARTIFACTS_DIR);
  fs::create_directories(dir);
  std::ofstream(dir / (std::string(name) + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// Makes the window that the program is to find the red square in. Title and process id are set
// before it is mapped, so a program that lists windows finds them complete.
xcb_window_t PageSmoke::map_target() {
  const xcb_window_t w = create_window(kTarget, kTargetGrey);
  set_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kTargetTitle);
  set_cardinals(w, "_NET_WM_PID", {static_cast<std::uint32_t>(::getpid())});
  const xcb_pixmap_t picture = xcb_generate_id(c());
  xcb_create_pixmap(c(), conn().screen().root_depth, picture, w, static_cast<std::uint16_t>(kTarget.width),
                    static_cast<std::uint16_t>(kTarget.height));
  draw_target(picture);
  // As a background pixmap the picture is painted again by the server itself whenever a part of
  // the window is uncovered; nobody has to answer expose events. The server keeps the pixmap for
  // the window, so the test's own handle can be freed at once.
  xcb_change_window_attributes(c(), w, XCB_CW_BACK_PIXMAP, &picture);
  xcb_free_pixmap(c(), picture);
  map_and_wait(w);
  draw_target(w);
  return w;
}

// Fills the target with grey and sets the square in it to opaque red. It draws into a pixmap as
// well as a window, as map_target() does with both. Drawing the same picture again changes no
// pixel but gives the program a new frame to see.
void PageSmoke::draw_target(xcb_window_t w) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kTarget.width) * kTarget.height, kTargetGrey);
  for (int y = kSquare.y; y < kSquare.y + kSquare.height; ++y)
    for (int x = kSquare.x; x < kSquare.x + kSquare.width; ++x)
      pixels[static_cast<std::size_t>(y) * kTarget.width + x] = 0xffff0000u;
  put_pixels(w, kTarget.width, kTarget.height, pixels);
}

// The kernel's children file belongs to one thread, here the main one, so only a child started
// from that thread is found. A child whose exe link cannot be read, for instance because it has
// just ended, is passed over.
std::optional<pid_t> PageSmoke::crash_monitor_of(pid_t program) {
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

// An unreadable data.bin counts as 0 models, so a caller that compares counts should know that the
// file is there.
std::size_t PageSmoke::saved_model_count() const {
  const auto s = saved_state();
  return s ? s->scan_config.available_ml_models.size() : 0;
}

// Goes the whole way a user goes: adds a model, names it, picks its file in the chooser, fills in
// its fields, and chooses it under ML Model. Each step waits for the evidence of the one before
// it. `id` is set once the named model is in data.bin; the steps after it use that key, and an
// assertion that fails earlier leaves `id` as it was.
void PageSmoke::add_and_choose_the_test_model(std::uint32_t& id) {
  ASSERT_TRUE(open_page("Scan"));
  // Where ML Model is while the page is at its top.
  const auto is_model_choice = [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_COMBO_BOX && n.name == "ML Model";
  };
  // Its position is kept: near the end, finding ML Model at the same place again shows that the
  // page is back at its top.
  auto model_choice = wait_settled("ML Model", is_model_choice);
  ASSERT_TRUE(model_choice);
  // The page scrolls smoothly until the section's top is at the page's top or, where the page ends
  // first, its end is in view.
  const auto is_section = [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_PANEL && n.name == "Registered ML models";
  };
  const auto scrolled = [](const AccessibleNode& n, const PageArea& area) {
    return n.y == area.top || in_full_view(n, area);
  };
  ASSERT_TRUE(click_until<bool>("Edit ML Models", node_named(ATSPI_ROLE_PUSH_BUTTON, "Edit ML Models"),
                                [&](std::string& seen) -> std::optional<bool> {
                                  const auto nodes = accessible_nodes("tessaly");
                                  const auto area = page_area(nodes);
                                  seen = "no section";
                                  for (const auto& n : nodes) {
                                    if (!area || !n.showing || n.frame != kMainTitle || !is_section(n)) continue;
                                    seen = fmt::format("the section at {} in the page's {} to {}", n.y, area->top,
                                                       area->bottom);
                                    if (scrolled(n, *area)) return true;
                                  }
                                  return std::nullopt;
                                }));
  // The click above is done as soon as the section is seen in place, which may be during the
  // scroll. Waiting for it to rest gives a position that the wheel turns below can rely on.
  const auto section = wait_settled("the Registered ML models section, scrolled into view", is_section, scrolled);
  ASSERT_TRUE(section);
  const auto is_add = [](const AccessibleNode& n) { return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Add model"; };
  ASSERT_TRUE(wait_settled("the Add model button", is_add));
  // The new item's name field is open, focused, for the name. It shows before the page's call reaches
  // data.bin: the click is made again only when the page has not reacted to it for long.
  const auto models_before = saved_model_count();
  ASSERT_TRUE(click_until<bool>(
      "Add model",
      [&](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
        for (const auto& n : nodes)
          if (n.showing && n.frame == kMainTitle && is_add(n)) return n;
        return std::nullopt;
      },
      [&](std::string& seen) -> std::optional<bool> {
        seen = "no name field";
        if (node_named(ATSPI_ROLE_ENTRY, "Model name")(accessible_nodes("tessaly"))) return true;
        return std::nullopt;
      },
      kToggleStep));
  // Typed without a click, because the new field already has the keyboard; a click elsewhere in
  // between would take it away.
  type_text("red_640");
  press_chord({kReturn});
  const auto named = wait_for_state("the named model", [](const config::PersistentState& s) {
    for (const auto& [key, model] : s.scan_config.available_ml_models)
      if (model.name == "red_640" && model.is_editable) return true;
    return false;
  });
  ASSERT_TRUE(named);
  // A click repeated by click_until() after a late reaction would have added a second model, which
  // this count shows.
  ASSERT_EQ(named->scan_config.available_ml_models.size(), models_before + 1)
      << "Add model took more than once: " << summary(*named);
  // The key was given out by the program, so it is looked up by name. A model of the same name
  // that is not editable is not the one just added.
  for (const auto& [key, model] : named->scan_config.available_ml_models)
    if (model.name == "red_640" && model.is_editable) id = key;

  // A new model's source is a file already; its button opens the file chooser.
  auto source = wait_for(ATSPI_ROLE_COMBO_BOX, "Source");
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->text.starts_with("File")) << source->text;
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "ML Model File"));
  const auto dialog = click_until<xcb_window_t>(
      "ML Model File", node_named(ATSPI_ROLE_PUSH_BUTTON, "ML Model File"),
      [&](std::string& seen) -> std::optional<xcb_window_t> {
        seen = "no dialog mapped";
        return mapped_dialog();
      },
      kToggleStep);
  ASSERT_TRUE(dialog);
  // No window manager runs on this server to hand the new dialog the keyboard, as a desktop's does: the
  // test does so. When the dialog goes, the keyboard follows the pointer again.
  ASSERT_TRUE(conn().check(xcb_set_input_focus_checked(c(), XCB_INPUT_FOCUS_POINTER_ROOT, *dialog, XCB_CURRENT_TIME),
                           "SetInputFocus"));
  // The chooser shows its model filter; Ctrl+L opens its location field for a typed path.
  ASSERT_TRUE(wait_for(
      "the chooser's ONNX File filter",
      [](const AccessibleNode& n) { return n.role == ATSPI_ROLE_COMBO_BOX && n.name == "ONNX File"; }, ""));
  // Each key is pressed again while what it does has not shown: a key pressed before the chooser had the
  // keyboard is lost.
  const auto location = [](std::string& seen) -> std::optional<AccessibleNode> {
    seen = "no location field";
    for (const auto& n : accessible_nodes("tessaly"))
      if (n.showing && n.frame.empty() && n.role == ATSPI_ROLE_TEXT) {
        seen = "the location field showing '" + n.text + "'";
        return n;
      }
    return std::nullopt;
  };
  ASSERT_TRUE(retry_until<AccessibleNode>(
      "Ctrl+L in the file chooser",
      [&](std::string& did) {
        did = "pressed Ctrl+L";
        press_chord({kControl, 'l'});
        return true;
      },
      location));
  // The build's model, or the one TESSALY_TEST_MODEL_FILE names (the installed one, which tests/install picks).
  const char* model_file = std::getenv("TESSALY_TEST_MODEL_FILE");
  // A variable that is set but empty counts as not set.
  const std::string picked = model_file != nullptr && model_file[0] != '\0'
                                 ? std::string(model_file)
                                 : (fs::path(TESSALY_TEST_MODELS_DIR) / "red_640.onnx").string();
  // The field has to hold exactly the path before Enter is pressed. Keys that were lost or text
  // that was added by the field lead to the whole path being typed again over what is there.
  ASSERT_TRUE(retry_until<bool>(
      "the typed path",
      [&](std::string& did) {
        did = "typed the path over the field's text";
        press_chord({kControl, 'a'});
        type_text(picked);
        return true;
      },
      [&](std::string& seen) -> std::optional<bool> {
        if (const auto field = location(seen); field && field->text == picked) return true;
        return std::nullopt;
      }));
  auto picked_name = retry_until<AccessibleNode>(
      "Enter in the file chooser",
      [&](std::string& did) {
        did = mapped_dialog() ? "pressed Enter" : "found the chooser gone";
        // Enter is sent only while the chooser is still mapped. Once it has gone the page may have
        // the keyboard again, and a repeated Enter would act there.
        if (mapped_dialog()) press_chord({kReturn});
        return true;
      },
      [&](std::string& seen) -> std::optional<AccessibleNode> {
        seen = "the file button not showing red_640.onnx";
        return node_named(ATSPI_ROLE_PUSH_BUTTON, "red_640.onnx")(accessible_nodes("tessaly"));
      });
  ASSERT_TRUE(picked_name);

  // The fields, each typed over what it held.
  const std::array<std::pair<std::string_view, std::string_view>, 6> fields{{{"Input name", "images"},
                                                                             {"Input width", "640"},
                                                                             {"Input height", "640"},
                                                                             {"Output name", "output0"},
                                                                             {"Output stride", "8400"},
                                                                             {"Output values", "28"}}};
  // Waiting for the field first makes a missing field fail on its own, apart from a field that
  // does not take the text.
  for (const auto& [name, value] : fields) {
    ASSERT_TRUE(wait_for(ATSPI_ROLE_ENTRY, name));
    ASSERT_TRUE(retype_until(ATSPI_ROLE_ENTRY, name, value));
  }
  // The button gives way to the output's field, so it cannot be clicked twice.
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Add ♀ Bare Breast output"));
  ASSERT_TRUE(click_until<bool>("Add ♀ Bare Breast output",
                                node_named(ATSPI_ROLE_PUSH_BUTTON, "Add ♀ Bare Breast output"),
                                [&](std::string& seen) -> std::optional<bool> {
                                  seen = "no output field";
                                  if (node_named(ATSPI_ROLE_ENTRY, "♀ Bare Breast output")(accessible_nodes("tessaly")))
                                    return true;
                                  return std::nullopt;
                                }));
  ASSERT_TRUE(retype_until(ATSPI_ROLE_ENTRY, "♀ Bare Breast output", "4"));

  // data.bin holds the model as the tests that load it directly make it, its bytes a copy of the picked
  // file in the program's models folder.
  std::string last;
  std::optional<config::PersistentState> made_state;
  const auto made = poll_until([&]() -> std::optional<config::MlModel> {
    // Each reading is also kept outside the lambda: when the poll succeeds, made_state is the same
    // state the model was found in, and the check of the Remove buttons below goes through its
    // list.
    const auto s = made_state = saved_state();
    if (!s || !s->scan_config.available_ml_models.contains(id)) return std::nullopt;
    const auto& model = s->scan_config.available_ml_models.at(id);
    auto expected = tessaly::testing::red_640_model();
    // The path is the program's choice and cannot be known beforehand, so it is taken over from
    // the saved model; its folder and the file's content are checked separately below. All other
    // fields have to be equal.
    expected.path = model.path;
    expected.file_source = "red_640.onnx";
    expected.is_editable = true;
    if (model == expected) return model;
    // write_value() adds to the end of the string, so the previous try's text is removed first.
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
    // Every model of the list has its Remove button in the tree, focused or not, enabled as it is shown:
    // only an editable model's is.
    for (const auto& [key, model] : made_state->scan_config.available_ml_models) {
      const auto remove = std::find_if(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
        return n.frame == kMainTitle && n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Remove " + model.name;
      });
      ASSERT_NE(remove, nodes.end()) << "no Remove button for " << model.name << ":\n" << describe(nodes);
      EXPECT_EQ(remove->enabled, model.is_editable) << model.name;
    }
  }

  // Back at the top of the page, the model chosen under ML Model. The wheel turns beside the section, in
  // the page's margin, where it scrolls the page and changes no field.
  std::string where = "not found";
  const auto at_top = poll_until([&]() -> std::optional<AccessibleNode> {
    for (const auto& n : accessible_nodes("tessaly"))
      if (n.showing && n.frame == kMainTitle && is_model_choice(n)) {
        // Both coordinates have to match the position noted at the start; until they do, each
        // reading is followed by one more turn of the wheel.
        if (n.x == model_choice->x && n.y == model_choice->y) return n;
        where = "at " + std::to_string(n.x) + "," + std::to_string(n.y);
      }
    // A point just left of the section: for a section at 300,120 the wheel turns at 292,160. It is
    // a fixed place on the screen and does not follow the section as the page moves.
    wheel_up_at(section->x - 8, section->y + 40);
    return std::nullopt;
  });
  ASSERT_TRUE(at_top) << "the page never scrolled back to its top: ML Model is " << where << ", not at "
                      << model_choice->x << "," << model_choice->y;
  // The choice's option list (not the model list below, which holds an item of that name too).
  const NodeFinder find_option = [](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
    for (auto at = nodes.begin(); at != nodes.end(); ++at) {
      if (at->role != ATSPI_ROLE_LIST_BOX || !at->showing || at->name == "Registered ML models") continue;
      // The nodes are listed depth first, so the rows behind the list box with a greater depth are
      // what it contains, and the first row at its own depth or less ends it. For a list box at
      // depth 9, the options are the rows at depth 10; rows at 11 are parts of an option.
      for (auto row = at + 1; row != nodes.end() && row->depth > at->depth; ++row)
        if (row->depth == at->depth + 1 && row->name == "red_640") return *row;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(click_until<bool>(
      "ML Model", node_named(ATSPI_ROLE_COMBO_BOX, "ML Model"),
      [&](std::string& seen) -> std::optional<bool> {
        seen = "no red_640 option";
        if (find_option(accessible_nodes("tessaly"))) return true;
        return std::nullopt;
      },
      kToggleStep));
  // The option is taken when data.bin names the new model's key as the active one, not when the
  // list closes.
  ASSERT_TRUE(click_until<bool>("the red_640 option", find_option, [&](std::string& seen) -> std::optional<bool> {
    const auto s = saved_state();
    seen = s ? summary(*s) : "no readable data.bin";
    if (s && s->scan_config.ml_model == id) return true;
    return std::nullopt;
  }));
}

// Polls, as the window appears some time after the program starts. The title alone is not enough:
// a window can have it while it is still unmapped and cannot take the keyboard.
std::optional<xcb_window_t> PageSmoke::main_window() {
  return poll_until([&]() -> std::optional<xcb_window_t> {
    auto windows = platform::enumerate_windows(conn());
    if (!windows) return std::nullopt;
    for (const XWindow w : *windows) {
      auto title = platform::window_title(conn(), w);
      auto attributes =
          conn().reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c(), w.id), "GetWindowAttributes");
      if (title && *title == kMainTitle && attributes && attributes->get()->map_state == XCB_MAP_STATE_VIEWABLE)
        return w.id;
    }
    return std::nullopt;
  });
}

// The geometry gives a position relative to the parent window, so the screen position comes from
// translating the window's own corner 0,0 to the root. A window that goes away in between gives no
// area.
std::optional<DisplayCoordinates> PageSmoke::window_area(xcb_window_t w) {
  auto geometry = conn().reply(xcb_get_geometry_reply, xcb_get_geometry(c(), w), "GetGeometry");
  auto at = conn().reply(xcb_translate_coordinates_reply, xcb_translate_coordinates(c(), w, root(), 0, 0),
                         "TranslateCoordinates");
  if (!geometry || !at) return std::nullopt;
  return DisplayCoordinates{at->get()->dst_x, at->get()->dst_y, geometry->get()->width, geometry->get()->height};
}

std::pair<int, int> PageSmoke::min_size_hint(xcb_window_t w) {
  // WM_SIZE_HINTS: flags, x, y, width, height, min_width, min_height, ...; PMinSize is bit 4 of the flags.
  auto hints =
      conn().reply(xcb_get_property_reply,
                   xcb_get_property(c(), 0, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), "GetProperty");
  // The property is counted in bytes: min_height is the seventh 32-bit field, so at least 7 * 4 =
  // 28 bytes are needed to read it. A shorter or missing property is answered with 0 by 0, like
  // one without the flag.
  if (!hints || xcb_get_property_value_length(hints->get()) < 7 * 4) return {0, 0};
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(hints->get()));
  if ((v[0] & (1u << 4)) == 0) return {0, 0};
  return {static_cast<int>(v[5]), static_cast<int>(v[6])};
}

// Gives the main window the keyboard directly, since this server has no window manager to do it.
// Keys sent before this go to the window under the pointer, if any.
bool PageSmoke::focus_main_window() {
  const auto w = main_window();
  if (!w) {
    ADD_FAILURE() << "the main window never mapped";
    return false;
  }
  return conn()
      .check(xcb_set_input_focus_checked(c(), XCB_INPUT_FOCUS_POINTER_ROOT, *w, XCB_CURRENT_TIME), "SetInputFocus")
      .has_value();
}

std::optional<AccessibleNode> PageSmoke::focused() { return focused_node("tessaly", kMainTitle); }

// Two readings are the same stop when role, name and box agree, since controls may share a name
// but not their place as well. The shown text is left out, so a field whose text changes remains
// the same stop. Having no focus at all is a stop too, equal to itself.
bool PageSmoke::same_stop(const std::optional<AccessibleNode>& a, const std::optional<AccessibleNode>& b) {
  if (!a || !b) return !a && !b;
  return a->role == b->role && a->name == b->name && a->x == b->x && a->y == b->y && a->width == b->width &&
         a->height == b->height;
}

// Presses the keys until the focus is somewhere else than in `at`, and stores the new stop there;
// `at` therefore has to hold the present focus when this is called.
bool PageSmoke::press_to_next_stop(std::initializer_list<xcb_keysym_t> keys, std::optional<AccessibleNode>& at) {
  // As retry_until, but reading the focus again at once: a reading is one quick call to the page, and a
  // cycle is hundreds of stops.
  const auto from = at;
  const auto deadline = Clock::now() + kBound;
  auto patience = std::chrono::seconds(5);
  for (;;) {
    press_chord(keys);
    // The keys are pressed again after 5 seconds without a change, then after 10, 20 and 40 more,
    // each cut short by the deadline. The growing wait keeps a slow page from getting many presses
    // and jumping over stops.
    const auto retry_at = std::min(Clock::now() + patience, deadline);
    do {
      at = focused();
      if (!same_stop(at, from)) return true;
    } while (Clock::now() < retry_at);
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the focus never left " << stop_text(from);
      return false;
    }
    patience = std::min(2 * patience, std::chrono::seconds(40));
  }
}

// For keys whose effect `took` can recognise. Its false is passed on as no answer yet, so the keys
// are pressed again later rather than the wait being ended.
bool PageSmoke::press_until(const std::string& what, std::initializer_list<xcb_keysym_t> keys,
                            const std::function<bool(std::string& seen)>& took) {
  return retry_until<bool>(
             what,
             [&](std::string& did) {
               did = "pressed the keys";
               press_chord(keys);
               return true;
             },
             [&](std::string& seen) -> std::optional<bool> {
               if (took(seen)) return true;
               return std::nullopt;
             },
             kToggleStep)
      .has_value();
}

bool PageSmoke::press_to(std::initializer_list<xcb_keysym_t> keys, AtspiRole role, std::string_view name) {
  return press_until(role_name(role) + " '" + std::string(name) + "' focused", keys, [&](std::string& seen) {
    const auto now = focused();
    seen = stop_text(now);
    return now && now->role == role && now->name == name;
  });
}

// Returns at once, without a press, when the focus is already on a match.
std::optional<AccessibleNode> PageSmoke::tab_to(const std::string& what,
                                                const std::function<bool(const AccessibleNode&)>& match,
                                                bool backwards) {
  auto at = focused();
  std::vector<std::optional<AccessibleNode>> seen;
  while (!(at && match(*at))) {
    // Meeting a stop for the third time means two whole cycles without a match. With stops A, B, C
    // and a start on A, the list reads A B C A B C when A comes up again. A single repeat is not
    // enough, as the page may have changed during the first cycle.
    if (std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return same_stop(s, at); }) == 2) {
      std::string stops;
      for (const auto& s : seen) stops += (s ? role_name(s->role) + " '" + s->name + "'" : "(nothing)") + "\n";
      ADD_FAILURE() << "Tab never reached " << what << " in two cycles; the stops:\n" << stops;
      return std::nullopt;
    }
    seen.push_back(at);
    if (!press_to_next_stop(
            backwards ? std::initializer_list<xcb_keysym_t>{kShift, kTab} : std::initializer_list<xcb_keysym_t>{kTab},
            at))
      return std::nullopt;
  }
  return at;
}

// Collects the stops from the one after the present focus until that first one comes round again:
// started on A in a cycle of A, B, C, it returns B, C, A.
std::vector<std::optional<AccessibleNode>> PageSmoke::tab_cycle(
    const std::function<void(std::optional<AccessibleNode>&)>& at_each) {
  std::vector<std::optional<AccessibleNode>> stops;
  auto at = focused();
  while (press_to_next_stop({kTab}, at)) {
    if (!stops.empty() && same_stop(at, stops.front())) return stops;
    // Called before the stop is stored, and by reference, so the callback may move the focus and
    // update `at`; the changed stop is then what is stored and what the next press starts from.
    if (at_each) at_each(at);
    stops.push_back(at);
    if (stops.size() > 1000) {
      ADD_FAILURE() << "a Tab cycle of more than 1000 stops";
      return stops;
    }
  }
  return stops;
}

namespace {
// The last warnings before a failure are the ones that tell it; a program that warns every frame would
// bury the test's own output under the rest.
constexpr std::size_t kLoggedWarnings = 60;
}  // namespace

// Shows the program's side of a failed test and keeps a copy of its log, then lets the X11 fixture
// close down. The log has to be read before that last call, while the test's folder is certainly
// still there.
void PageSmoke::TearDown() {
  if (HasFailure()) {
    // What the program warned of tells a failure from the program's side (its page loaded again after its
    // web process ended, a command refused); the log's copy among the artifacts is soon the next test's.
    std::istringstream log(read_text(tracing_log()));
    std::deque<std::string> warnings;
    std::size_t left_out = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(" WARN ") == std::string::npos && line.find(" ERROR ") == std::string::npos) continue;
      warnings.push_back(std::move(line));
      // Keeps the newest lines and counts the ones dropped: of 75 warnings the last 60 are printed
      // and 15 are reported as left out.
      if (warnings.size() > kLoggedWarnings) {
        warnings.pop_front();
        ++left_out;
      }
    }
    if (left_out > 0) std::cout << "program log: " << left_out << " earlier warnings left out\n";
    for (const std::string& line : warnings) std::cout << "program log: " << line << '\n';
  }
  std::error_code ec;
  const fs::path dir(TESSALY_TEST_ARTIFACTS_DIR);
  fs::create_directories(dir, ec);
  // The error code is taken and ignored, so a test that started no program, and so has no log,
  // does not fail here.
  fs::copy_file(tracing_log(), dir / "tracing.log", fs::copy_options::overwrite_existing, ec);
  platform::testing::X11Test::TearDown();
}

}  // namespace tessaly::app::testing
