#pragma once

// What the running program's windows show, read from outside on the accessibility bus (AT-SPI) of the
// test's session. Plain D-Bus calls: each reading walks the whole tree afresh and no event is listened
// to, so there is no cache to go stale and nothing runs behind the caller's back (the AT-SPI client
// library updates its cache from events inside its own calls, and can deadlock doing so).

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly::app::testing {

struct AccessibleNode {
  std::string frame;  // the title of the top-level window it is in
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string name;
  std::string description;
  std::string text;                         // the text interface's content, when it has one
  int x = 0, y = 0, width = 0, height = 0;  // on the screen
  int depth = 0;                            // 0: a window
  bool showing = false;
  bool focusable = false;  // the keyboard can reach it
  bool enabled = false;
  bool pressed = false;    // a toggle button that is on
  bool editable = false;   // text can be typed into it
  bool read_only = false;  // it shows a value that cannot be changed
  bool focused = false;    // it has the keyboard focus

  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

namespace detail {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

// A reply that takes longer is a fault of the program (or of the bus), not a slow machine.
constexpr int kCallTimeoutMs = 20000;
constexpr std::uint32_t kStateShowing = 25;  // AtspiStateType's SHOWING
constexpr std::uint32_t kStateFocusable = ATSPI_STATE_FOCUSABLE;
constexpr std::uint32_t kStateEnabled = ATSPI_STATE_ENABLED;
constexpr std::uint32_t kStatePressed = ATSPI_STATE_PRESSED;
constexpr std::uint32_t kStateEditable = ATSPI_STATE_EDITABLE;
constexpr std::uint32_t kStateReadOnly = ATSPI_STATE_READ_ONLY;
constexpr std::uint32_t kStateFocused = ATSPI_STATE_FOCUSED;
static_assert(kStateShowing == ATSPI_STATE_SHOWING);
constexpr std::uint32_t kScreenCoordinates = 0;

struct Ref {
  std::string bus, path;
};

class Bus {
 public:
  // The accessibility bus whose address the session bus's launcher gives; none when it cannot be reached.
  static std::optional<Bus> open() {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!session) return fail(error);
    Variant reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              kCallTimeoutMs, nullptr, &error));
    if (!reply) return fail(error);
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) return fail(error);
    return Bus(bus);
  }

  Variant call(const Ref& at, const char* interface, const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(conn_.get(), at.bus.c_str(), at.path.c_str(), interface, method, args,
                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                              nullptr, &error));
    // A node may go while the tree is walked (a window closes); the caller reads again.
    g_clear_error(&error);
    return reply;
  }
  Variant property(const Ref& at, const char* interface, const char* name) {
    auto reply = call(at, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }
  std::string text_property(const Ref& at, const char* interface, const char* name) {
    auto value = property(at, interface, name);
    return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
               ? g_variant_get_string(value.get(), nullptr)
               : "";
  }
  // By index, not GetChildren: only ChildCount and GetChildAtIndex lead into an embedded tree (the web view's
  // page, which lives in the web process).
  std::vector<Ref> children(const Ref& at) {
    std::vector<Ref> out;
    auto count = property(at, "org.a11y.atspi.Accessible", "ChildCount");
    const gint32 n =
        count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32) ? g_variant_get_int32(count.get()) : 0;
    for (gint32 i = 0; i < n; ++i) {
      auto reply = call(at, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
      if (!reply) continue;
      const gchar* bus = nullptr;
      const gchar* path = nullptr;
      g_variant_get(reply.get(), "((&s&o))", &bus, &path);
      out.push_back({bus, path});
    }
    return out;
  }

 private:
  explicit Bus(GDBusConnection* conn) : conn_(conn) {}
  static std::optional<Bus> fail(GError* error) {
    g_clear_error(&error);
    return std::nullopt;
  }

  std::unique_ptr<GDBusConnection, GObjectUnref> conn_;
};

inline bool has(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& s : list)
    if (s == item) return true;
  return false;
}

inline AccessibleNode read_node(Bus& bus, const Ref& at, const std::string& frame, int depth) {
  AccessibleNode n;
  n.depth = depth;
  n.name = bus.text_property(at, "org.a11y.atspi.Accessible", "Name");
  n.description = bus.text_property(at, "org.a11y.atspi.Accessible", "Description");
  n.frame = depth == 0 ? n.name : frame;
  // The role's number: the web process does not answer GetRoleName.
  if (auto role = bus.call(at, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)")) {
    std::uint32_t number = 0;
    g_variant_get(role.get(), "(u)", &number);
    n.role = static_cast<AtspiRole>(number);
  }
  std::vector<std::string> interfaces;
  if (auto reply = bus.call(at, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) interfaces.emplace_back(name);
    g_variant_iter_free(iter);
  }
  if (auto reply = bus.call(at, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(au)", &iter);
    std::uint32_t word = 0;
    for (std::uint32_t index = 0; g_variant_iter_loop(iter, "u", &word); ++index) {
      const auto bit = [&](std::uint32_t state) { return index == state / 32 && ((word >> (state % 32)) & 1u); };
      n.showing = n.showing || bit(kStateShowing);
      n.focusable = n.focusable || bit(kStateFocusable);
      n.enabled = n.enabled || bit(kStateEnabled);
      n.pressed = n.pressed || bit(kStatePressed);
      n.editable = n.editable || bit(kStateEditable);
      n.read_only = n.read_only || bit(kStateReadOnly);
      n.focused = n.focused || bit(kStateFocused);
    }
    g_variant_iter_free(iter);
  }
  if (has(interfaces, "org.a11y.atspi.Component")) {
    if (auto reply = bus.call(at, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", kScreenCoordinates),
                              "((iiii))"))
      g_variant_get(reply.get(), "((iiii))", &n.x, &n.y, &n.width, &n.height);
  }
  if (has(interfaces, "org.a11y.atspi.Text")) {
    auto count = bus.property(at, "org.a11y.atspi.Text", "CharacterCount");
    const gint32 length =
        count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32) ? g_variant_get_int32(count.get()) : 0;
    if (auto reply = length > 0
                         ? bus.call(at, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, length), "(s)")
                         : nullptr) {
      const gchar* text = nullptr;
      g_variant_get(reply.get(), "(&s)", &text);
      n.text = text;
    }
  }
  return n;
}

inline void walk(Bus& bus, const Ref& at, const std::string& frame, int depth, std::vector<AccessibleNode>& out) {
  auto n = read_node(bus, at, frame, depth);
  const std::string own_frame = n.frame;
  out.push_back(std::move(n));
  for (const auto& child : bus.children(at)) walk(bus, child, own_frame, depth + 1, out);
}

// The accessibility bus, opened once; none when it cannot be reached.
inline Bus* shared_bus() {
  static std::optional<Bus> bus;
  if (!bus) bus = Bus::open();
  return bus ? &*bus : nullptr;
}

// The windows of the applications called `app_name`.
inline std::vector<Ref> app_windows(Bus& bus, std::string_view app_name) {
  std::vector<Ref> out;
  const Ref desktop{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
  for (const auto& app : bus.children(desktop)) {
    if (bus.text_property(app, "org.a11y.atspi.Accessible", "Name") != app_name) continue;
    for (auto& window : bus.children(app)) out.push_back(std::move(window));
  }
  return out;
}

// The web page's document under `at` (a window holds it a few levels down).
inline std::optional<Ref> page_document(Bus& bus, const Ref& at, int depth = 0) {
  if (auto role = bus.call(at, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)")) {
    std::uint32_t number = 0;
    g_variant_get(role.get(), "(u)", &number);
    if (number == ATSPI_ROLE_DOCUMENT_WEB) return at;
  }
  if (depth >= 6) return std::nullopt;
  for (const auto& child : bus.children(at))
    if (auto found = page_document(bus, child, depth + 1)) return found;
  return std::nullopt;
}

}  // namespace detail

// Every node of the windows of the applications called `app_name`, in document order; empty when the
// accessibility bus cannot be reached.
inline std::vector<AccessibleNode> accessible_nodes(std::string_view app_name) {
  std::vector<AccessibleNode> out;
  auto* bus = detail::shared_bus();
  if (!bus) return out;
  for (const auto& window : detail::app_windows(*bus, app_name)) detail::walk(*bus, window, "", 0, out);
  return out;
}

// The node of the page in the window titled `frame` that has the keyboard focus, found by the page's own
// search (its document's Collection interface): far quicker than a reading of the whole tree. None while
// nothing in the page has it.
inline std::optional<AccessibleNode> focused_node(std::string_view app_name, std::string_view frame) {
  auto* bus = detail::shared_bus();
  if (!bus) return std::nullopt;
  for (const auto& window : detail::app_windows(*bus, app_name)) {
    if (bus->text_property(window, "org.a11y.atspi.Accessible", "Name") != frame) continue;
    const auto document = detail::page_document(*bus, window);
    if (!document) continue;
    // The rule: every node whose states hold FOCUSED; no condition on attributes, roles or interfaces.
    GVariant* states[] = {g_variant_new_int32(1 << ATSPI_STATE_FOCUSED), g_variant_new_int32(0)};
    GVariant* rule = g_variant_new("(@aii@a{ss}i@aii@asib)", g_variant_new_array(G_VARIANT_TYPE_INT32, states, 2),
                                   ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0),
                                   ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                   ATSPI_Collection_MATCH_ALL, g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0),
                                   ATSPI_Collection_MATCH_ALL, FALSE);
    auto reply = bus->call(
        *document, "org.a11y.atspi.Collection", "GetMatches",
        g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE), "(a(so))");
    if (!reply) continue;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    std::optional<detail::Ref> found;
    if (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) found = detail::Ref{name, path};
    g_variant_iter_free(iter);
    if (found) return detail::read_node(*bus, *found, std::string(frame), -1);
  }
  return std::nullopt;
}

inline std::string role_name(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
      return "frame";
    case ATSPI_ROLE_FILLER:
      return "filler";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "document";
    case ATSPI_ROLE_LANDMARK:
      return "landmark";
    case ATSPI_ROLE_SECTION:
      return "section";
    case ATSPI_ROLE_HEADING:
      return "heading";
    case ATSPI_ROLE_PARAGRAPH:
      return "paragraph";
    case ATSPI_ROLE_PUSH_BUTTON:
      return "button";
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "toggle button";
    case ATSPI_ROLE_ENTRY:
      return "entry";
    case ATSPI_ROLE_LIST_BOX:
      return "list box";
    case ATSPI_ROLE_LIST_ITEM:
      return "list item";
    case ATSPI_ROLE_COMBO_BOX:
      return "combo box";
    case ATSPI_ROLE_CHECK_BOX:
      return "check box";
    case ATSPI_ROLE_STATIC:
      return "static";
    default:
      return "role " + std::to_string(static_cast<int>(role));
  }
}

// The nodes as an indented listing, for a failure's message.
inline std::string describe(const std::vector<AccessibleNode>& nodes) {
  std::string s;
  for (const auto& n : nodes) {
    s += std::string(static_cast<std::size_t>(n.depth), ' ') + role_name(n.role) + " '" + n.name + "' (" +
         std::to_string(n.x) + "," + std::to_string(n.y) + "," + std::to_string(n.width) + "x" +
         std::to_string(n.height) + ")" + (n.showing ? "" : " hidden") + (n.enabled ? "" : " disabled") +
         (n.pressed ? " pressed" : "") + (n.editable ? " editable" : "") + (n.read_only ? " read-only" : "") +
         (n.focused ? " focused" : "") + (n.description.empty() ? "" : " described '" + n.description + "'") +
         (n.text.empty() ? "" : " text '" + n.text.substr(0, 60) + "'") + "\n";
  }
  return s;
}

}  // namespace tessaly::app::testing
