#include "platform/overlay.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"
#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "platform/screen_picture.hpp"
#include "platform/shm.hpp"
#include "platform/window_cloak.hpp"
#include "platform/window_events.hpp"
#include "platform/windows.hpp"

namespace tessaly::platform {

namespace {
// The overlay is the display process's render provider; its thread logs under that name.
constexpr std::string_view kOverlayLogTarget = "tessaly_lib::display_process::render_provider";

// A 32-bit TrueColor visual, so that a compositing manager can blend the overlay by its alpha.
std::optional<xcb_visualid_t> argb_visual(const xcb_screen_t& screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
  }
  return std::nullopt;
}

void set_text_property(Connection& c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view text) {
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                      text.data());
}

// A colormap of this client, freed when dropped. The overlay's window refers to it for as long as the
// window exists: freeing it earlier leaves the window with colormap None, and other clients that read
// colours through it (a screen grab of the root) fail with BadColor.
class OwnedColormap {
 public:
  OwnedColormap() = default;
  OwnedColormap(const Connection& c, xcb_colormap_t id) : conn_(&c), id_(id) {}
  OwnedColormap(OwnedColormap&& other) noexcept
      : conn_(other.conn_), id_(std::exchange(other.id_, XCB_COLORMAP_NONE)) {}
  OwnedColormap& operator=(OwnedColormap&& other) noexcept {
    if (this != &other) {
      reset();
      conn_ = other.conn_;
      id_ = std::exchange(other.id_, XCB_COLORMAP_NONE);
    }
    return *this;
  }
  OwnedColormap(const OwnedColormap&) = delete;
  OwnedColormap& operator=(const OwnedColormap&) = delete;
  ~OwnedColormap() { reset(); }

  xcb_colormap_t get() const { return id_; }
  // Frees it; only once no window of ours uses it any more.
  void reset() {
    if (id_ == XCB_COLORMAP_NONE) return;
    xcb_free_colormap(conn_->get(), std::exchange(id_, XCB_COLORMAP_NONE));
    conn_->flush();
  }

 private:
  const Connection* conn_ = nullptr;
  xcb_colormap_t id_ = XCB_COLORMAP_NONE;
};

// Events that the root's SubstructureNotify selection delivers about its children.
bool is_root_child_event(const xcb_generic_event_t& event, xcb_window_t root) {
  switch (event.response_type & kEventTypeMask) {
    case XCB_MAP_NOTIFY:
      return reinterpret_cast<const xcb_map_notify_event_t&>(event).event == root;
    case XCB_CONFIGURE_NOTIFY:
      return reinterpret_cast<const xcb_configure_notify_event_t&>(event).event == root;
    case XCB_UNMAP_NOTIFY:
      return reinterpret_cast<const xcb_unmap_notify_event_t&>(event).event == root;
    case XCB_DESTROY_NOTIFY:
      return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).event == root;
    case XCB_CREATE_NOTIFY:
      return reinterpret_cast<const xcb_create_notify_event_t&>(event).parent == root;
    case XCB_REPARENT_NOTIFY:
      return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).event == root;
    case XCB_GRAVITY_NOTIFY:
      return reinterpret_cast<const xcb_gravity_notify_event_t&>(event).event == root;
    case XCB_CIRCULATE_NOTIFY:
      return reinterpret_cast<const xcb_circulate_notify_event_t&>(event).event == root;
    default:
      return false;
  }
}
xcb_window_t root_child_of(const xcb_generic_event_t& event) {
  switch (event.response_type & kEventTypeMask) {
    case XCB_MAP_NOTIFY:
      return reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
    case XCB_CONFIGURE_NOTIFY:
      return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
    default:
      return XCB_WINDOW_NONE;
  }
}

struct StartInfo {
  xcb_window_t window = XCB_WINDOW_NONE;
  DisplayCoordinates area;
};

// Asks for events when the compositing selection changes hands: a compositing manager that starts or
// leaves while the overlay holds its window. The events' type, or 0 (no event's) without XFixes.
std::uint8_t watch_compositing_selection(Connection& c) {
  const auto* xfixes = xcb_get_extension_data(c.get(), &xcb_xfixes_id);
  auto selection = compositing_selection(c);
  if (!xfixes || !xfixes->present || !selection) return 0;
  xcb_xfixes_select_selection_input(c.get(), c.root(), *selection,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  return static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
}

// Opaque black in the window's visual: what the overlay shows from its map until its first picture.
std::uint32_t black_pixel(const xcb_screen_t& screen, std::uint8_t depth) {
  return depth == 32 ? 0xff000000u : screen.black_pixel;
}

}  // namespace

Result<void> update_overlay_z_order(Connection& c, xcb_window_t overlay, const Display& display) {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  if (display.as_monitor()) {
    xcb_configure_window(c.get(), overlay, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    c.flush();
    return {};
  }
  const XWindow target = *display.as_window();
  auto top = top_level_ancestor(c, target.id);
  if (!top) {
    const auto* p = top.error().source_as<PlatformError>();
    if (p && p->code() == XCB_WINDOW) return std::unexpected(Error::invalid_display(display));
    return std::unexpected(std::move(top).error());
  }
  const std::uint32_t values[] = {*top, above};
  xcb_configure_window(c.get(), overlay, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
  c.flush();
  return {};
}

// ---- OverlayWindow ------------------------------------------------------------------------------------

struct OverlayWindow::State {
  Display display;
  xcb_window_t window = XCB_WINDOW_NONE;
  DisplayCoordinates area;
  Wakeup wakeup;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread thread;

  explicit State(Display d) : display(d) {}
  ~State() {
    stop.store(true);
    wakeup.signal();
    if (thread.joinable()) thread.join();
  }

  void run(core::OneshotSender<Result<StartInfo>> handover);
};

namespace {

// What the overlay's thread owns, in the order of creation; released in the reverse one, the cloak first
// (the window is given back while the overlay still covers it), the connection last.
class OverlayThread {
 public:
  explicit OverlayThread(const Display& display) : display_(display) {}
  OverlayThread(const OverlayThread&) = delete;
  OverlayThread& operator=(const OverlayThread&) = delete;
  ~OverlayThread() {
    if (!conn_) return;
    cloak_.reset();
    if (window_alive_ && w_ != XCB_WINDOW_NONE) xcb_destroy_window(conn_->get(), w_);
    colormap_.reset();
    conn_->flush();
  }

  // Creates the window, shown on the display's work area (opaque black until its first picture), and for
  // a window hides the target from whatever paints the screen.
  Result<StartInfo> set_up();
  // Follows the target, the stacking order and the work area until `stop` or the connection breaks.
  void run(const std::atomic<bool>& stop, const Wakeup& wakeup);

 private:
  Result<xcb_window_t> create_window(const DisplayGeometry& geometry);
  void hide_target();
  void restack();
  void clip_to_visible();
  void on_target_event(const WindowEvent& e);
  // One event of the connection; true when the stacking order changed.
  bool handle_event(const xcb_generic_event_t& event);
  void handle_compositing_change(const xcb_xfixes_selection_notify_event_t& e);
  // The censored window was destroyed: the overlay goes too, and nothing is given back.
  void target_destroyed();
  void window_gone();
  // The timer's turn: the refresh rate and the work area read again. False when the thread must end.
  bool follow_display();

  const Display& display_;
  std::optional<Connection> conn_;
  OwnedColormap colormap_;  // the window's colormap, which must outlive it
  xcb_window_t w_ = XCB_WINDOW_NONE;
  std::optional<TargetTracker> tracker_;
  DisplayGeometry applied_;
  std::optional<WindowCloak> cloak_;
  std::uint8_t compositing_changed_ = 0;  // the event that tells of the compositing selection; 0: not watched
  std::uint8_t shape_changed_ = 0;        // the event that tells of a window's new shape; 0: no SHAPE
  bool window_alive_ = false;
  bool clip_due_ = false;                 // the windows above the target, or its place, changed
  std::vector<DisplayCoordinates> clip_;  // the overlay's shape as last set, in its own coordinates
  std::chrono::milliseconds period_{};
  std::chrono::steady_clock::time_point next_tick_;
};

Result<xcb_window_t> OverlayThread::create_window(const DisplayGeometry& geometry) {
  auto& c = *conn_;
  const auto& work = geometry.work_coordinates;
  const xcb_window_t w = xcb_generate_id(c.get());
  const auto visual = argb_visual(c.screen());
  std::uint8_t depth = c.screen().root_depth;
  xcb_visualid_t visual_id = c.screen().root_visual;
  if (visual) {
    depth = 32;
    visual_id = *visual;
    const xcb_colormap_t id = xcb_generate_id(c.get());
    TESSALY_TRY(c.check(xcb_create_colormap_checked(c.get(), XCB_COLORMAP_ALLOC_NONE, id, c.root(), visual_id),
                        "CreateColormap of the overlay"));
    colormap_ = OwnedColormap(c, id);
  }
  // Opaque black until the first picture: from its map on, the overlay shows nothing of what it covers.
  std::vector<std::uint32_t> values = {black_pixel(c.screen(), depth), 0, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  if (colormap_.get() != XCB_COLORMAP_NONE) {
    values.push_back(colormap_.get());
    mask |= XCB_CW_COLORMAP;
  }
  TESSALY_TRY(c.check(
      xcb_create_window_checked(c.get(), depth, w, c.root(), static_cast<std::int16_t>(work.x),
                                static_cast<std::int16_t>(work.y), static_cast<std::uint16_t>(std::max(work.width, 1)),
                                static_cast<std::uint16_t>(std::max(work.height, 1)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                visual_id, mask, values.data()),
      "CreateWindow of the overlay"));

  set_text_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, kOverlayWindowTitle);
  set_text_property(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"), kOverlayWindowTitle);
  const std::string wm_class = fmt::format("{}{}{}{}", kOverlayWindowClass, '\0', kOverlayWindowClass, '\0');
  set_text_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
  // WM_HINTS with only the input flag, set to false: never focused.
  const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, c.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  // A close request arrives as a WM_DELETE_WINDOW client message instead of the window simply vanishing.
  const xcb_atom_t delete_window = c.atom("WM_DELETE_WINDOW");
  xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, c.atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, &delete_window);
  // An empty input shape: clicks go to whatever lies beneath.
  TESSALY_TRY(c.check(xcb_shape_rectangles_checked(c.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT,
                                                   XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0, nullptr),
                      "ShapeRectangles of the overlay"));
  if (display_.as_monitor()) {
    TESSALY_TRY(set_excluded_from_capture(c, w));
  } else {
    const std::uint32_t owner = display_.as_window()->id;
    xcb_change_property(c.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
  }
  return w;
}

Result<StartInfo> OverlayThread::set_up() {
  conn_.emplace(TESSALY_TRY(Connection::open()));
  auto& c = *conn_;
  applied_ = TESSALY_TRY(query_display_geometry(c, display_));
  w_ = TESSALY_TRY(create_window(applied_));
  window_alive_ = true;
  if (display_.as_window()) tracker_.emplace(TESSALY_TRY(TargetTracker::start(c, *display_.as_window())));
  TESSALY_TRY(update_overlay_z_order(c, w_, display_));
  // Windows mapped or restacked later would cover the overlay: it follows the root's children. Over a
  // window, the root's properties too: the record of hidden windows tells when another holder lets go.
  const std::uint32_t root_events =
      XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | (tracker_ ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT);
  TESSALY_TRY(c.check(xcb_change_window_attributes_checked(c.get(), c.root(), XCB_CW_EVENT_MASK, &root_events),
                      "ChangeWindowAttributes of the root"));
  // The windows above a target are asked for their shape changes as the overlay is cut to them.
  if (const auto* shape = xcb_get_extension_data(c.get(), &xcb_shape_id); tracker_ && shape && shape->present)
    shape_changed_ = static_cast<std::uint8_t>(shape->first_event + XCB_SHAPE_NOTIFY);
  TESSALY_TRY(c.check(xcb_map_window_checked(c.get(), w_), "MapWindow of the overlay"));
  hide_target();
  clip_to_visible();
  period_ = overlay_timer_period(applied_.refresh_rate);
  next_tick_ = std::chrono::steady_clock::now() + period_;
  return StartInfo{w_, applied_.work_coordinates};
}

// Once the overlay is mapped, so that the window never shows in the meantime.
void OverlayThread::hide_target() {
  if (!tracker_) return;
  // Watched first: a compositing manager that comes or goes from now on is seen.
  compositing_changed_ = watch_compositing_selection(*conn_);
  auto cloak = WindowCloak::hide(*conn_, tracker_->target(), tracker_->frame());
  if (!cloak) {
    TESSALY_WARN_TO(kOverlayLogTarget, "The censored window stays visible to the screen's painter: {}",
                    cloak.error().display_text());
    return;
  }
  cloak_.emplace(std::move(*cloak));
}

// Directly above the target's top-level; for a window no reply is waited for, so the overlay follows every
// change of the stacking order at once.
void OverlayThread::restack() {
  if (!tracker_) {
    if (auto z = update_overlay_z_order(*conn_, w_, display_); !z)
      TESSALY_WARN_TO(kOverlayLogTarget, "Failed to update overlay z-order: {}", z.error().display_text());
    return;
  }
  const std::uint32_t values[] = {tracker_->frame(), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(conn_->get(), w_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
}

// Some compositing managers paint override-redirect windows above every managed one, whatever the stacking
// order says: the overlay's shape is cut to what of the target the managed windows stacked above its
// frame leave visible, so that they stay visible under every manager. What a cut leaves out of the
// overlay shows nothing of the target either: the target is hidden from whatever paints the screen.
void OverlayThread::clip_to_visible() {
  clip_due_ = false;
  if (!tracker_ || !window_alive_) return;
  auto& c = *conn_;
  auto tree = c.reply(xcb_query_tree_reply, xcb_query_tree(c.get(), c.root()), "QueryTree of the root");
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree->get());
  const xcb_window_t* end = children + xcb_query_tree_children_length(tree->get());
  const xcb_window_t* frame = std::find(children, end, tracker_->frame());
  const auto& area = applied_.work_coordinates;
  std::vector<DisplayCoordinates> region{area};
  if (frame != end) {
    struct Above {
      xcb_window_t window;
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_shape_get_rectangles_cookie_t shape;
    };
    std::vector<Above> above;
    for (const xcb_window_t* at = frame + 1; at < end; ++at) {
      if (*at == w_) continue;
      // Asked for before the shape is read: a shape set after the read is told, never missed.
      if (shape_changed_ != 0) xcb_shape_select_input(c.get(), *at, 1);
      above.push_back({*at, xcb_get_window_attributes(c.get(), *at), xcb_get_geometry(c.get(), *at),
                       xcb_shape_get_rectangles(c.get(), *at, XCB_SHAPE_SK_BOUNDING)});
    }
    for (const Above& a : above) {
      XcbReply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(c.get(), a.attributes, nullptr));
      XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c.get(), a.geometry, nullptr));
      XcbReply<xcb_shape_get_rectangles_reply_t> shape(xcb_shape_get_rectangles_reply(c.get(), a.shape, nullptr));
      if (!attrs || !geo) continue;  // gone meanwhile
      // Unmanaged windows (menus, tooltips, overlays) keep the stacking order under every manager.
      if (attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY ||
          attrs->override_redirect)
        continue;
      // Only what the window paints is cut out: a shaped frame (rounded corners, with no compositing
      // manager) leaves the target's place beside it to the overlay. An unshaped window's bounding region
      // is its rectangle, border included.
      const std::int32_t bw = geo->border_width;
      if (!shape) {
        region = subtract(region, {geo->x, geo->y, geo->width + 2 * bw, geo->height + 2 * bw});
        continue;
      }
      const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(shape.get());
      const int count = xcb_shape_get_rectangles_rectangles_length(shape.get());
      for (int i = 0; i < count; ++i)
        region = subtract(region, {geo->x + bw + r[i].x, geo->y + bw + r[i].y, r[i].width, r[i].height});
    }
  }
  for (auto& r : region) r = {r.x - area.x, r.y - area.y, r.width, r.height};
  if (region == clip_) return;
  clip_ = region;
  std::vector<xcb_rectangle_t> rects;
  for (const auto& r : region)
    rects.push_back({static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                     static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
  xcb_shape_rectangles(c.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, w_, 0, 0,
                       static_cast<std::uint32_t>(rects.size()), rects.data());
}

// The target's events are followed here, as they are read, without waiting for the timer or the loop that
// paints: the window's last picture (the overlay's background) is wherever the window is.
void OverlayThread::on_target_event(const WindowEvent& e) {
  if (!window_alive_) return;
  auto& c = *conn_;
  switch (e.kind) {
    case WindowEventKind::Hidden:
      if (!e.visible) {
        TESSALY_INFO_TO(kOverlayLogTarget, "Hiding overlay window as window is hidden");
        xcb_unmap_window(c.get(), w_);
      }
      break;
    case WindowEventKind::Shown:
      if (e.visible) {
        TESSALY_INFO_TO(kOverlayLogTarget, "Showing overlay window as window is shown");
        restack();
        clip_due_ = true;
        xcb_map_window(c.get(), w_);
      }
      break;
    case WindowEventKind::MovedOrResized: {
      if (e.bounds == applied_.work_coordinates) break;
      const auto& b = e.bounds;
      TESSALY_DEBUG_TO(kOverlayLogTarget, "Following the window to position `{}x{}` and size `{}x{}`", b.x, b.y,
                       b.width, b.height);
      const std::uint32_t values[] = {static_cast<std::uint32_t>(b.x),
                                      static_cast<std::uint32_t>(b.y),
                                      static_cast<std::uint32_t>(std::max(b.width, 1)),
                                      static_cast<std::uint32_t>(std::max(b.height, 1)),
                                      tracker_->frame(),
                                      XCB_STACK_MODE_ABOVE};
      xcb_configure_window(c.get(), w_,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE,
                           values);
      applied_.work_coordinates = b;
      clip_due_ = true;
      break;
    }
    case WindowEventKind::Destroyed:
      target_destroyed();
      break;
    default:
      break;
  }
  c.flush();
}

void OverlayThread::handle_compositing_change(const xcb_xfixes_selection_notify_event_t& e) {
  if (!cloak_) return;
  cloak_->compositing_changed(e.subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                              e.owner != XCB_WINDOW_NONE);
}

void OverlayThread::target_destroyed() {
  TESSALY_INFO_TO(kOverlayLogTarget, "Destroying the overlay window as the censored window is destroyed");
  if (cloak_) cloak_->forget();
  xcb_destroy_window(conn_->get(), w_);
  window_gone();
  conn_->flush();
}

void OverlayThread::window_gone() {
  window_alive_ = false;
  colormap_.reset();
}

bool OverlayThread::handle_event(const xcb_generic_event_t& event) {
  auto& c = *conn_;
  if (event.response_type == 0) return false;  // a failed request about a window that went away
  const std::uint8_t type = event.response_type & kEventTypeMask;
  if (is_root_child_event(event, c.root())) {
    clip_due_ = true;
    // Another top-level was mapped or moved in the stacking order: the overlay goes back in its place.
    return root_child_of(event) != w_ && (type == XCB_MAP_NOTIFY || type == XCB_CONFIGURE_NOTIFY);
  }
  // A window above the target shaped anew (a frame's corners rounded once it is mapped).
  if (shape_changed_ != 0 && type == shape_changed_) {
    clip_due_ = true;
    return false;
  }
  if (compositing_changed_ != 0 && type == compositing_changed_) {
    handle_compositing_change(reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event));
    return false;
  }
  if (type == XCB_PROPERTY_NOTIFY && cloak_) cloak_->handle(event);
  if (type == XCB_CLIENT_MESSAGE && window_alive_) {
    const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(event);
    if (m.window == w_ && m.format == 32 && m.type == c.atom("WM_PROTOCOLS") &&
        m.data.data32[0] == c.atom("WM_DELETE_WINDOW")) {
      TESSALY_INFO_TO(kOverlayLogTarget, "Received close message");
      cloak_.reset();
      xcb_destroy_window(c.get(), w_);
      window_gone();
      c.flush();
    }
    return false;
  }
  if (tracker_) {
    tracker_->handle(c, event, [this](const WindowEvent& e) { on_target_event(e); });
    // A window manager that frames the window anew (or lets go of it) makes another top-level.
    if (cloak_ && window_alive_ && !tracker_->destroyed() && tracker_->frame() != cloak_->frame()) {
      cloak_->follow_frame(tracker_->frame());
      restack();
      clip_due_ = true;
    }
  }
  if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == w_) {
    cloak_.reset();
    window_gone();
  }
  return false;
}

bool OverlayThread::follow_display() {
  auto& c = *conn_;
  const auto now = std::chrono::steady_clock::now();
  next_tick_ = now + period_;
  auto geometry = query_display_geometry(c, display_);
  if (!geometry) {
    // The user closed the window between its last event and this query: no error, the destruction's
    // event, read meanwhile or not, tells no more.
    if (const auto* target = display_.as_window()) {
      if (auto exists = window_exists(c, *target); exists && !*exists) {
        if (window_alive_) target_destroyed();
        return true;
      }
    }
    TESSALY_ERROR_TO(kOverlayLogTarget, "{}", render_error_report(geometry.error()));
    return false;
  }
  if (geometry->refresh_rate != applied_.refresh_rate) {
    TESSALY_INFO_TO(kOverlayLogTarget, "Updating timer as display refresh rate changed to {} Hz",
                    geometry->refresh_rate);
    period_ = overlay_timer_period(geometry->refresh_rate);
    next_tick_ = now + period_;
  }
  const auto& work = geometry->work_coordinates;
  if (!(work == applied_.work_coordinates)) {
    TESSALY_INFO_TO(kOverlayLogTarget,
                    "Moving and sizing the overlay window as display work coordinates changed to position `{}x{}` "
                    "and size `{}x{}`",
                    work.x, work.y, work.width, work.height);
    const std::uint32_t values[] = {static_cast<std::uint32_t>(work.x), static_cast<std::uint32_t>(work.y),
                                    static_cast<std::uint32_t>(std::max(work.width, 1)),
                                    static_cast<std::uint32_t>(std::max(work.height, 1))};
    auto moved = c.check(
        xcb_configure_window_checked(
            c.get(), w_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
            values),
        "ConfigureWindow of the overlay");
    if (!moved) {
      TESSALY_ERROR_TO(kOverlayLogTarget, "{}", render_error_report(moved.error()));
      return false;
    }
    applied_.work_coordinates = work;
  }
  applied_.refresh_rate = geometry->refresh_rate;
  return true;
}

void OverlayThread::run(const std::atomic<bool>& stop, const Wakeup& wakeup) {
  auto& c = *conn_;
  while (!stop.load()) {
    bool restack_due = false;
    while (auto event = c.poll_event()) restack_due = handle_event(*event) || restack_due;
    if (!c.status()) {
      TESSALY_ERROR_TO(kOverlayLogTarget, "The overlay's connection to the X server broke");
      return;
    }
    if (restack_due && window_alive_) restack();
    if (clip_due_) clip_to_visible();
    if (stop.load()) break;
    if (window_alive_ && std::chrono::steady_clock::now() >= next_tick_) {
      if (!follow_display()) return;
      continue;
    }
    wait_for_events(c, &wakeup, window_alive_ ? std::optional(next_tick_) : std::nullopt);
  }
  TESSALY_INFO_TO(kOverlayLogTarget, "Received the overlay's quit request");
}

}  // namespace

void OverlayWindow::State::run(core::OneshotSender<Result<StartInfo>> handover) {
  TESSALY_SPAN("render_provider_event_loop_task");
  std::optional<OverlayThread> overlay(std::in_place, display);
  auto started = overlay->set_up();
  if (!started) {
    TESSALY_ERROR_TO(kOverlayLogTarget, "{}", render_error_report(started.error()));
    overlay.reset();  // nothing of it is left once the failure is told
    (void)std::move(handover).send(std::unexpected(std::move(started).error()));
  } else {
    (void)std::move(handover).send(*started);
    overlay->run(stop, wakeup);
    overlay.reset();
  }
  ended.store(true);
}

OverlayWindow::OverlayWindow(std::unique_ptr<State> state) : state_(std::move(state)) {}
OverlayWindow::OverlayWindow(OverlayWindow&&) noexcept = default;
OverlayWindow& OverlayWindow::operator=(OverlayWindow&& other) noexcept {
  OverlayWindow gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}
OverlayWindow::~OverlayWindow() = default;

Result<OverlayWindow> OverlayWindow::start(const Display& display) {
  TESSALY_INFO_TO(kOverlayLogTarget, "Creating overlay for `{}`", display_debug_string(display));
  auto state = std::make_unique<State>(display);
  auto [tx, rx] = core::oneshot_channel<Result<StartInfo>>();
  state->thread = core::start_named_thread(
      "overlay", [s = state.get(), tx = std::move(tx)]() mutable { s->run(std::move(tx)); },
      [s = state.get()](const PanicInfo&) { s->ended.store(true); });
  auto received = rx.recv();
  if (!received) return std::unexpected(received.error().to_error());
  auto info = TESSALY_TRY(std::move(*received));
  state->window = info.window;
  state->area = info.area;
  return OverlayWindow(std::move(state));
}

xcb_window_t OverlayWindow::window() const { return state_->window; }
const Display& OverlayWindow::display() const { return state_->display; }
DisplayCoordinates OverlayWindow::initial_area() const { return state_->area; }
bool OverlayWindow::has_ended() const { return state_->ended.load(); }

}  // namespace tessaly::platform
