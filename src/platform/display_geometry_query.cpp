// The geometry of a display, read once per frame by the display process and on every overlay tick. Every
// request is sent before any reply is read, so a call costs two round trips where one request depends on
// another's answer (the monitor's output and CRTC, the current desktop's work areas), instead of one per
// request; a reparenting window manager adds the walk up to the frame. The resource database is parsed
// again only when the root's RESOURCE_MANAGER bytes change.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb_xrm.h>

#include "platform/monitors.hpp"
#include "platform/windows.hpp"

namespace tessaly::platform {

namespace {

// A sent request whose reply is read later. A reply that is never taken (an early return) is discarded,
// so it does not stay in the connection's queue.
template <class Cookie>
class Pending {
 public:
  Pending(const Connection& c, Cookie cookie) : c_(&c), cookie_(cookie) {}
  Pending(Pending&& other) noexcept : c_(std::exchange(other.c_, nullptr)), cookie_(other.cookie_) {}
  Pending& operator=(Pending&&) = delete;
  ~Pending() {
    if (c_) xcb_discard_reply(c_->get(), cookie_.sequence);
  }
  template <class ReplyFn>
  auto take(ReplyFn fn, std::string_view what) {
    return std::exchange(c_, nullptr)->reply(fn, cookie_, what);
  }

 private:
  const Connection* c_;
  Cookie cookie_;
};

using PendingProperty = Pending<xcb_get_property_cookie_t>;

constexpr std::uint32_t kMaxPropertyBytes = 1 << 20;

PendingProperty request_property(const Connection& c, xcb_window_t window, xcb_atom_t property) {
  return {c, xcb_get_property(c.get(), 0, window, property, XCB_ATOM_ANY, 0, kMaxPropertyBytes / 4)};
}

Result<std::optional<Property>> take_property(PendingProperty& p, xcb_window_t window) {
  auto r = TESSALY_TRY(p.take(xcb_get_property_reply, fmt::format("GetProperty of {:#x}", window)));
  if (r->type == XCB_ATOM_NONE || r->format == 0) return std::optional<Property>();
  Property property;
  property.type = r->type;
  property.format = r->format;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
  property.bytes.assign(data, data + xcb_get_property_value_length(r.get()));
  return std::optional<Property>(std::move(property));
}

Result<std::optional<std::vector<std::uint32_t>>> take_cardinals(PendingProperty& p, xcb_window_t window) {
  auto property = TESSALY_TRY(take_property(p, window));
  if (!property || property->format != 32) return std::optional<std::vector<std::uint32_t>>();
  return std::optional<std::vector<std::uint32_t>>(property->cardinals());
}

void intern_atoms_once(Connection& c) {
  auto& cache = c.geometry_cache();
  if (cache.atoms_interned) return;
  static constexpr std::string_view kNames[] = {"_NET_CURRENT_DESKTOP",     "_NET_WORKAREA",      "_NET_ACTIVE_WINDOW",
                                                "_GTK_FRAME_EXTENTS",       "_NET_FRAME_EXTENTS", "_NET_WM_STATE",
                                                "_NET_WM_STATE_FULLSCREEN", "_GTK_WORKAREAS_D0"};
  c.preload_atoms(kNames);
  cache.atoms_interned = true;
}

// ---- Frame bounds -------------------------------------------------------------------------------------

// The frame bounds of a window (as `window_frame_bounds` reads them), with the requests of a top-level
// window sent up front: its parent, its geometry, its client-side shadows.
class FrameBoundsRequest {
 public:
  FrameBoundsRequest(Connection& c, XWindow window)
      : window_(window),
        tree_(c, xcb_query_tree(c.get(), window.id)),
        geometry_(c, xcb_get_geometry(c.get(), window.id)),
        extents_(request_property(c, window.id, c.atom("_GTK_FRAME_EXTENTS"))),
        drawn_extents_(request_property(c, window.id, c.atom("_NET_FRAME_EXTENTS"))),
        at_(c, xcb_translate_coordinates(c.get(), window.id, c.root(), 0, 0)) {}

  Result<DisplayCoordinates> receive(Connection& c) {
    auto tree = TESSALY_TRY(tree_.take(xcb_query_tree_reply, fmt::format("QueryTree of {:#x}", window_.id)));
    auto own = TESSALY_TRY(geometry_.take(xcb_get_geometry_reply, fmt::format("GetGeometry of {:#x}", window_.id)));
    auto extents = TESSALY_TRY(take_cardinals(extents_, window_.id));
    auto drawn_extents = TESSALY_TRY(take_cardinals(drawn_extents_, window_.id));
    auto at = TESSALY_TRY(at_.take(xcb_translate_coordinates_reply, "TranslateCoordinates"));
    if (tree->parent == c.root() || tree->parent == XCB_WINDOW_NONE) return frame_bounds_from(*own, extents);
    // Inside a frame: its top-level is further up.
    const xcb_window_t top = TESSALY_TRY(top_level_ancestor(c, tree->parent));
    auto geo = TESSALY_TRY(
        c.reply(xcb_get_geometry_reply, xcb_get_geometry(c.get(), top), fmt::format("GetGeometry of {:#x}", top)));
    return frame_bounds_from(*geo, extents,
                             DrawnFrame{{at->dst_x, at->dst_y, own->width, own->height}, std::move(drawn_extents)});
  }

 private:
  XWindow window_;
  Pending<xcb_query_tree_cookie_t> tree_;
  Pending<xcb_get_geometry_cookie_t> geometry_;
  PendingProperty extents_;
  PendingProperty drawn_extents_;
  Pending<xcb_translate_coordinates_cookie_t> at_;
};

// ---- Monitors and refresh rates -----------------------------------------------------------------------

struct MonitorRect {
  RandrMonitor handle;
  DisplayCoordinates rect;
  std::optional<xcb_randr_output_t> first_output;
};

Result<std::vector<MonitorRect>> take_monitors(Pending<xcb_randr_get_monitors_cookie_t>& p) {
  auto r = TESSALY_TRY(p.take(xcb_randr_get_monitors_reply, "RandR GetMonitors"));
  std::vector<MonitorRect> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    MonitorRect info{RandrMonitor{m->name}, {m->x, m->y, m->width, m->height}, std::nullopt};
    if (xcb_randr_monitor_info_outputs_length(m) > 0) info.first_output = xcb_randr_monitor_info_outputs(m)[0];
    monitors.push_back(info);
  }
  return monitors;
}

// The refresh rate of an output's mode, from the output's CRTC: the output and every CRTC of the screen
// are asked at once, so the CRTC need not wait for the output's answer.
class RefreshRateRequest {
 public:
  RefreshRateRequest(const Connection& c, std::optional<xcb_randr_output_t> output,
                     const xcb_randr_get_screen_resources_current_reply_t& resources) {
    if (!output) return;
    output_.emplace(c, xcb_randr_get_output_info(c.get(), *output, XCB_CURRENT_TIME));
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(&resources);
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(&resources);
    for (int i = 0; i < count; ++i)
      crtcs_.emplace_back(crtcs[i], Pending(c, xcb_randr_get_crtc_info(c.get(), crtcs[i], XCB_CURRENT_TIME)));
  }

  Result<std::uint32_t> receive(const Connection& c, const xcb_randr_get_screen_resources_current_reply_t& resources) {
    if (!output_) return kDefaultRefreshRate;
    auto output = TESSALY_TRY(output_->take(xcb_randr_get_output_info_reply, "RandR GetOutputInfo"));
    if (output->crtc == XCB_NONE) return kDefaultRefreshRate;
    auto it = std::find_if(crtcs_.begin(), crtcs_.end(), [&](const auto& e) { return e.first == output->crtc; });
    // A CRTC the resources did not list yet (the layout changed between the two answers): ask for it alone.
    auto crtc = it != crtcs_.end()
                    ? TESSALY_TRY(it->second.take(xcb_randr_get_crtc_info_reply, "RandR GetCrtcInfo"))
                    : TESSALY_TRY(c.reply(xcb_randr_get_crtc_info_reply,
                                          xcb_randr_get_crtc_info(c.get(), output->crtc, XCB_CURRENT_TIME),
                                          "RandR GetCrtcInfo"));
    if (crtc->mode == XCB_NONE) return kDefaultRefreshRate;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(&resources);
    const int count = xcb_randr_get_screen_resources_current_modes_length(&resources);
    for (int i = 0; i < count; ++i) {
      if (modes[i].id != crtc->mode) continue;
      return effective_refresh_rate(
          refresh_rate_from_mode(modes[i].dot_clock, modes[i].htotal, modes[i].vtotal, modes[i].mode_flags));
    }
    return kDefaultRefreshRate;
  }

 private:
  std::optional<Pending<xcb_randr_get_output_info_cookie_t>> output_;
  std::vector<std::pair<xcb_randr_crtc_t, Pending<xcb_randr_get_crtc_info_cookie_t>>> crtcs_;
};

// ---- DPI ----------------------------------------------------------------------------------------------

// `Xft.dpi` of the resource database as the desktop's default database has it (the root's
// RESOURCE_MANAGER, else the user's resource files), read again only when the property's bytes changed.
std::uint32_t dpi_from_resource_manager(Connection& c, std::optional<std::vector<std::uint8_t>> bytes) {
  auto& cache = c.geometry_cache();
  if (cache.dpi_valid && cache.resource_manager == bytes) return cache.dpi;
  std::uint32_t dpi = kDefaultDpi;
  if (xcb_xrm_database_t* db = xcb_xrm_database_from_default(c.get())) {
    char* value = nullptr;
    std::optional<std::string> text;
    if (xcb_xrm_resource_get_string(db, "Xft.dpi", nullptr, &value) >= 0 && value) text = value;
    std::free(value);
    xcb_xrm_database_free(db);
    dpi = dpi_from_resource(text);
  }
  cache.resource_manager = std::move(bytes);
  cache.dpi = dpi;
  cache.dpi_valid = true;
  return dpi;
}

Result<std::uint32_t> take_dpi(Connection& c, PendingProperty& resource_manager) {
  auto property = TESSALY_TRY(take_property(resource_manager, c.root()));
  std::optional<std::vector<std::uint8_t>> bytes;
  if (property && property->type == XCB_ATOM_STRING) bytes = std::move(property->bytes);
  return dpi_from_resource_manager(c, std::move(bytes));
}

PendingProperty request_resource_manager(const Connection& c) {
  return request_property(c, c.root(), XCB_ATOM_RESOURCE_MANAGER);
}

// ---- Work area and the full-screen window -------------------------------------------------------------

// Whether the active window is in front of the monitor (see `is_full_screen_active`). A window that is
// gone, or hidden, is not.
class FullScreenRequest {
 public:
  FullScreenRequest(Connection& c, xcb_window_t active)
      : window_(active),
        attributes_(c, xcb_get_window_attributes(c.get(), active)),
        bounds_(c, XWindow{active}),
        state_(request_property(c, active, c.atom("_NET_WM_STATE"))) {}

  Result<bool> receive(Connection& c, const DisplayCoordinates& monitor) {
    auto attributes = attributes_.take(xcb_get_window_attributes_reply, "GetWindowAttributes of the active window");
    if (!attributes || (*attributes)->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    auto bounds = bounds_.receive(c);
    if (!bounds) return false;
    if (covers(*bounds, monitor)) return true;
    auto state = TESSALY_TRY(take_cardinals(state_, window_));
    const xcb_atom_t fullscreen = c.atom("_NET_WM_STATE_FULLSCREEN");
    return state && std::find(state->begin(), state->end(), fullscreen) != state->end() &&
           overlap_area(*bounds, monitor) > 0;
  }

 private:
  xcb_window_t window_;
  Pending<xcb_get_window_attributes_cookie_t> attributes_;
  FrameBoundsRequest bounds_;
  PendingProperty state_;
};

Result<DisplayGeometry> query_window_geometry(Connection& c, XWindow window) {
  // First batch: everything that depends on nothing.
  FrameBoundsRequest bounds_request(c, window);
  Pending monitors_request(c, xcb_randr_get_monitors(c.get(), c.root(), 1));
  Pending resources_request(c, xcb_randr_get_screen_resources_current(c.get(), c.root()));
  auto resource_manager = request_resource_manager(c);

  const auto bounds = TESSALY_TRY(bounds_request.receive(c));
  const auto monitors = TESSALY_TRY(take_monitors(monitors_request));
  auto resources = TESSALY_TRY(
      resources_request.take(xcb_randr_get_screen_resources_current_reply, "RandR GetScreenResourcesCurrent"));
  std::vector<DisplayCoordinates> rects;
  for (const auto& m : monitors) rects.push_back(m.rect);
  const auto index = best_overlap_index(rects, bounds);

  // Second batch: the rate of the monitor the window overlaps most.
  RefreshRateRequest rate_request(c, index ? monitors[*index].first_output : std::nullopt, *resources);
  DisplayGeometry g;
  g.coordinates = bounds;
  g.work_coordinates = bounds;
  g.dpi = TESSALY_TRY(take_dpi(c, resource_manager));
  g.refresh_rate = index ? TESSALY_TRY(rate_request.receive(c, *resources)) : kDefaultRefreshRate;
  return g;
}

Result<DisplayGeometry> query_monitor_geometry(Connection& c, RandrMonitor monitor) {
  // First batch.
  Pending monitors_request(c, xcb_randr_get_monitors(c.get(), c.root(), 1));
  Pending resources_request(c, xcb_randr_get_screen_resources_current(c.get(), c.root()));
  auto desktop_request = request_property(c, c.root(), c.atom("_NET_CURRENT_DESKTOP"));
  auto net_workarea_request = request_property(c, c.root(), c.atom("_NET_WORKAREA"));
  auto active_request = request_property(c, c.root(), c.atom("_NET_ACTIVE_WINDOW"));
  auto resource_manager = request_resource_manager(c);

  const auto monitors = TESSALY_TRY(take_monitors(monitors_request));
  const auto found = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.handle == monitor; });
  if (found == monitors.end())
    return std::unexpected(
        platform_error(fmt::format("There is no RandR monitor {}", display_debug_string(Display::monitor(monitor)))));
  auto resources = TESSALY_TRY(
      resources_request.take(xcb_randr_get_screen_resources_current_reply, "RandR GetScreenResourcesCurrent"));
  auto current = TESSALY_TRY(take_cardinals(desktop_request, c.root()));
  const std::uint32_t desktop = current && !current->empty() ? (*current)[0] : 0;
  auto active = TESSALY_TRY(take_cardinals(active_request, c.root()));
  const xcb_window_t active_window = active && !active->empty() ? (*active)[0] : xcb_window_t{XCB_WINDOW_NONE};

  // Second batch: the monitor's rate, the current desktop's per-monitor areas, the active window.
  RefreshRateRequest rate_request(c, found->first_output, *resources);
  auto gtk_request = request_property(c, c.root(), c.atom(fmt::format("_GTK_WORKAREAS_D{}", desktop)));
  std::optional<FullScreenRequest> full_screen_request;
  if (active_window != XCB_WINDOW_NONE) full_screen_request.emplace(c, active_window);

  DisplayGeometry g;
  g.coordinates = found->rect;
  g.refresh_rate = TESSALY_TRY(rate_request.receive(c, *resources));
  auto gtk = TESSALY_TRY(take_cardinals(gtk_request, c.root()));
  auto net = TESSALY_TRY(take_cardinals(net_workarea_request, c.root()));
  std::optional<std::span<const std::uint32_t>> gtk_span;
  std::optional<std::span<const std::uint32_t>> net_span;
  if (gtk) gtk_span = std::span<const std::uint32_t>(*gtk);
  if (net) net_span = std::span<const std::uint32_t>(*net);
  const auto work = monitor_work_area(found->rect, gtk_span, net_span, desktop);
  const bool full_screen = full_screen_request ? TESSALY_TRY(full_screen_request->receive(c, found->rect)) : false;
  g.work_coordinates = full_screen ? full_monitor_area(found->rect, work) : work;
  g.dpi = TESSALY_TRY(take_dpi(c, resource_manager));
  return g;
}

}  // namespace

std::uint32_t screen_dpi(Connection& c) {
  auto resource_manager = request_resource_manager(c);
  auto dpi = take_dpi(c, resource_manager);
  return dpi ? *dpi : kDefaultDpi;
}

Result<DisplayGeometry> query_display_geometry(Connection& c, const Display& display) {
  intern_atoms_once(c);
  if (const auto* window = display.as_window()) return query_window_geometry(c, *window);
  return query_monitor_geometry(c, *display.as_monitor());
}

}  // namespace tessaly::platform
