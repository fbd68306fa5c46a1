// A run of the real program that takes what another program copied (see page_smoke_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "codec/json/record_writer.hpp"
#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

// Owns the CLIPBOARD selection on an X connection of its own and hands `text` (as UTF8_STRING or STRING)
// to every program that asks for it, as a text editor that copied it does, until destroyed.
class ClipboardOwner {
 public:
  // The atoms are interned and the selection is claimed before the thread starts, so the thread
  // finds them complete. The window is never mapped; it is there to own the selection and to
  // receive events.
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
    // The type plays no part in stopping: serve() looks at the kind of event alone.
    stop.type = targets_;
    // With an empty event mask the X server sends the event to the client that created the window,
    // which is this connection.
    xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
    xcb_flush(conn_);
    // The thread still uses the connection until it returns, so the join comes before the
    // disconnect.
    thread_.join();
    xcb_disconnect(conn_);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  // The server handles one connection's requests in order, so this reply also shows that the claim
  // made in the constructor has been processed. Asking from the test's thread does not take events
  // from serve(): xcb keeps replies apart from events.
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

  // Runs on thread_ until the destructor's message arrives, or until the connection breaks and
  // xcb_wait_for_event returns null.
  void serve() {
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn_)) {
      // The top bit marks an event sent by a client. The destructor's message comes that way, as
      // 33 + 128 = 161, and the mask brings it back to 33, XCB_CLIENT_MESSAGE. The type is kept in
      // a local because the event is freed before the last check.
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_SELECTION_REQUEST) answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      std::free(event);
      if (type == XCB_CLIENT_MESSAGE) return;
    }
  }

  void answer(const xcb_selection_request_event_t& request) {
    // A requestor of the old convention names no property; the target's atom then serves as the
    // property's name.
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool given = true;
    if (request.target == targets_) {
      // Asked for TARGETS, an owner lists the formats it can give; the requestor then asks again
      // for one of them.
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
    // No property in the notification tells the requestor that the conversion was refused. When
    // there is one, it has been written before this event is sent, so the requestor finds the data
    // when it looks.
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

// A section's Paste in the program's own window takes what another program put on the system clipboard.
TEST_F(PageSmoke, SectionPasteTakesTheSystemClipboard) {
  save_state();
  if (HasFatalFailure()) return;
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(censor_page_box());
  ASSERT_TRUE(click_kind("Box", config::CensorKind::Box));
  auto saved = saved_state();
  ASSERT_TRUE(saved);
  // click_kind() succeeds for Box only when the saved layer has its box settings, so they can be
  // read here without a check.
  const float stroke = saved->censor_config.censor_selections[0].box_censor_config->effect.stroke_size;

  // The box effect as the page copies it, with a stroke size it does not have yet.
  auto text = codec::json::write_state_json(*saved);
  ASSERT_TRUE(text);
  auto effect = nlohmann::json::parse(*text)["censorConfig"]["censorSelections"][0]["boxCensorConfig"]["effect"];
  ASSERT_TRUE(effect.is_object()) << *text;
  // Made from the saved value, so it differs from it whatever the default is: 3 would become 8.
  // Finding it in data.bin can then only come from the paste.
  const float pasted_stroke = stroke + 5;
  effect["strokeSize"] = pasted_stroke;
  // The owner answers requests only while it lives, so it has to outlast the Paste click below.
  ClipboardOwner owner(effect.dump(2));
  ASSERT_TRUE(owner.owns());

  ASSERT_TRUE(expand_layer());
  // The first section menu of the expanded layer is its effect's.
  const auto find_paste = [](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
    for (const auto& n : nodes)
      if (n.showing && n.frame == kMainTitle && n.role == ATSPI_ROLE_MENU_ITEM &&
          n.name.find("Paste") != std::string::npos)
        return n;
    return std::nullopt;
  };
  // A button that opens a menu is a popup button (a combo box) to the web view.
  ASSERT_TRUE(wait_for("the effect section's More button", [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_COMBO_BOX && n.name.starts_with("More");
  }));
  // The evidence is a Paste item showing in the tree, found by the same finder that the next click
  // uses. The toggle step is for a button whose second click would close the menu again.
  ASSERT_TRUE(click_until<bool>(
      "the effect section's More button",
      [](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
        for (const auto& n : nodes)
          if (n.showing && n.frame == kMainTitle && n.role == ATSPI_ROLE_COMBO_BOX && n.name.starts_with("More"))
            return n;
        return std::nullopt;
      },
      [&](std::string& seen) -> std::optional<bool> {
        seen = "no Paste in a menu";
        if (find_paste(accessible_nodes("tessaly"))) return true;
        return std::nullopt;
      },
      kToggleStep));
  const auto pasted = click_until<bool>("the menu's Paste", find_paste, [&](std::string& seen) -> std::optional<bool> {
    const auto s = saved_state();
    seen = s ? summary(*s) : "no readable data.bin";
    // The layer count and the box settings are checked first, so a state without them counts as
    // not yet pasted.
    if (s && s->censor_config.censor_selections.size() == 1 &&
        s->censor_config.censor_selections[0].box_censor_config &&
        s->censor_config.censor_selections[0].box_censor_config->effect.stroke_size == pasted_stroke)
      return true;
    return std::nullopt;
  });
  EXPECT_TRUE(pasted) << "the pasted stroke size never reached data.bin";

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
}

}  // namespace
}  // namespace tessaly::app::testing
