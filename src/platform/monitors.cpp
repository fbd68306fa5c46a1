/*
 * Asks the X server about monitors over RandR, and about the work area and the active window
 * through window properties. `monitor_infos` is the base: the listing, the lookup by handle and
 * the search by point each run it again and pick from its result. The name, adapter and refresh
 * rate queries take one such `MonitorInfo` and look only at its first output. Most failed requests
 * go up to the caller through `TESSALY_TRY`; the friendly name and the checks on the active
 * window's visibility and bounds turn them into "none" or "no" instead.
 */
#include "platform/monitors.hpp"

#include <algorithm>

#include "platform/windows.hpp"

namespace tessaly::platform {

// Works in two passes: the first sends a name request for each monitor without waiting, the second
// collects the replies. The names so cost about one round trip instead of one per monitor.
// `names[i]` must stay the request of `monitors[i]`.
Result<std::vector<MonitorInfo>> monitor_infos(Connection& c) {
  // The final 1 asks for active monitors only.
  auto r = TESSALY_TRY(
      c.reply(xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c.get(), c.root(), 1), "RandR GetMonitors"));
  std::vector<MonitorInfo> monitors;
  std::vector<xcb_get_atom_name_cookie_t> names;
  // Each record is followed by its own outputs and so varies in size: step with the xcb iterator,
  // not with pointer arithmetic.
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    MonitorInfo info;
    info.handle = RandrMonitor{m->name};
    info.rect = {m->x, m->y, m->width, m->height};
    info.is_primary = m->primary != 0;
    const auto* outputs = xcb_randr_monitor_info_outputs(m);
    // Copied, as the outputs lie inside the reply, which does not outlive this function.
    info.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(m));
    monitors.push_back(std::move(info));
    names.push_back(xcb_get_atom_name(c.get(), m->name));
  }
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto name = TESSALY_TRY(c.reply(xcb_get_atom_name_reply, names[i],
                                    fmt::format("GetAtomName of monitor {:#x}", monitors[i].handle.name_atom)));
    // The text in the reply has no terminating zero, so its length must be passed.
    monitors[i].name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
  }
  return monitors;
}

Result<std::vector<MonitorEntry>> enumerate_monitors(Connection& c) {
  auto infos = TESSALY_TRY(monitor_infos(c));
  std::vector<MonitorEntry> entries;
  for (const auto& info : infos) {
    MonitorEntry e;
    e.device_name = info.name;
    e.friendly_name = monitor_friendly_name(c, info);
    e.handle = info.handle;
    // A plain cast would wrap a negative size: -1 would become 4294967295.
    e.width = info.rect.width > 0 ? static_cast<std::uint32_t>(info.rect.width) : 0;
    e.height = info.rect.height > 0 ? static_cast<std::uint32_t>(info.rect.height) : 0;
    e.is_primary = info.is_primary;
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<MonitorInfo> find_monitor(Connection& c, RandrMonitor monitor) {
  auto infos = TESSALY_TRY(monitor_infos(c));
  for (auto& info : infos)
    if (info.handle == monitor) return std::move(info);
  return std::unexpected(
      platform_error(fmt::format("There is no RandR monitor {}", display_debug_string(Display::monitor(monitor)))));
}

std::optional<std::string> monitor_friendly_name(Connection& c, const MonitorInfo& monitor) {
  if (monitor.outputs.empty()) return std::nullopt;
  const xcb_randr_output_t output = monitor.outputs.front();
  const xcb_atom_t edid_atom = c.atom("EDID");
  if (edid_atom != XCB_ATOM_NONE) {
    // The length counts 4-byte units: 256 reads up to 1024 bytes, which is eight EDID blocks of
    // 128.
    auto edid = c.reply(xcb_randr_get_output_property_reply,
                        xcb_randr_get_output_property(c.get(), output, edid_atom, XCB_ATOM_ANY, 0, 256, 0, 0),
                        "RandR GetOutputProperty EDID");
    // An output without the property answers with format 0, which leads to the connector name
    // below, as does an EDID without a name.
    if (edid && (*edid)->format == 8) {
      const auto* data = xcb_randr_get_output_property_data(edid->get());
      const auto length = xcb_randr_get_output_property_data_length(edid->get());
      if (auto name = edid_monitor_name({data, static_cast<std::size_t>(length)})) return name;
    }
  }
  auto info = c.reply(xcb_randr_get_output_info_reply, xcb_randr_get_output_info(c.get(), output, XCB_CURRENT_TIME),
                      "RandR GetOutputInfo");
  if (!info) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info->get()));
  return std::string(name, xcb_randr_get_output_info_name_length(info->get()));
}

Result<std::string> display_adapter_name(Connection& c, const MonitorInfo& monitor) {
  auto providers = TESSALY_TRY(
      c.reply(xcb_randr_get_providers_reply, xcb_randr_get_providers(c.get(), c.root()), "RandR GetProviders"));
  const auto* ids = xcb_randr_get_providers_providers(providers.get());
  const int count = xcb_randr_get_providers_providers_length(providers.get());
  std::optional<std::string> first;
  for (int i = 0; i < count; ++i) {
    auto info =
        TESSALY_TRY(c.reply(xcb_randr_get_provider_info_reply,
                            xcb_randr_get_provider_info(c.get(), ids[i], XCB_CURRENT_TIME), "RandR GetProviderInfo"));
    std::string name(xcb_randr_get_provider_info_name(info.get()), xcb_randr_get_provider_info_name_length(info.get()));
    const auto* outputs = xcb_randr_get_provider_info_outputs(info.get());
    const int n = xcb_randr_get_provider_info_outputs_length(info.get());
    // The provider that lists the monitor's first output wins at once; until one does, the loop
    // goes on and only the first name is kept as the fallback.
    if (!monitor.outputs.empty() && std::find(outputs, outputs + n, monitor.outputs.front()) != outputs + n)
      return name;
    if (!first) first = std::move(name);
  }
  return first.value_or("X11");
}

Result<RandrMonitor> monitor_from_point(Connection& c, std::int32_t x, std::int32_t y) {
  auto infos = TESSALY_TRY(monitor_infos(c));
  std::vector<DisplayCoordinates> rects;
  // Same order as `infos`, so that the index found among the rectangles also picks the monitor.
  for (const auto& info : infos) rects.push_back(info.rect);
  const auto index = nearest_rect_index(rects, x, y);
  if (!index) return std::unexpected(platform_error("The X screen has no monitors"));
  return infos[*index].handle;
}

// Follows a chain: output, its CRTC, the CRTC's mode id, then that id in the screen's mode table.
// A link that is absent gives the default rate, while a failed request is an error.
Result<std::uint32_t> monitor_refresh_rate(Connection& c, const MonitorInfo& monitor) {
  if (monitor.outputs.empty()) return kDefaultRefreshRate;
  auto output = TESSALY_TRY(c.reply(xcb_randr_get_output_info_reply,
                                    xcb_randr_get_output_info(c.get(), monitor.outputs.front(), XCB_CURRENT_TIME),
                                    "RandR GetOutputInfo"));
  if (output->crtc == XCB_NONE) return kDefaultRefreshRate;
  auto crtc =
      TESSALY_TRY(c.reply(xcb_randr_get_crtc_info_reply,
                          xcb_randr_get_crtc_info(c.get(), output->crtc, XCB_CURRENT_TIME), "RandR GetCrtcInfo"));
  if (crtc->mode == XCB_NONE) return kDefaultRefreshRate;
  auto resources = TESSALY_TRY(c.reply(xcb_randr_get_screen_resources_current_reply,
                                       xcb_randr_get_screen_resources_current(c.get(), c.root()),
                                       "RandR GetScreenResourcesCurrent"));
  const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
  const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
  for (int i = 0; i < count; ++i) {
    if (modes[i].id != crtc->mode) continue;
    // The rate is the dot clock over the total pixels of a frame, blanking included: 148500000 /
    // (2200 * 1125) is 60 Hz. The flags matter because interlaced and double-scan modes change
    // that result.
    return effective_refresh_rate(
        refresh_rate_from_mode(modes[i].dot_clock, modes[i].htotal, modes[i].vtotal, modes[i].mode_flags));
  }
  return kDefaultRefreshRate;
}

Result<DisplayCoordinates> query_work_area(Connection& c, const DisplayCoordinates& monitor) {
  auto current = TESSALY_TRY(get_cardinals(c, c.root(), c.atom("_NET_CURRENT_DESKTOP")));
  // Desktop 0 is assumed when the property is unset or empty.
  const std::uint32_t desktop = current && !current->empty() ? (*current)[0] : 0;
  // The property's name carries the desktop's number: on desktop 2 it is `_GTK_WORKAREAS_D2`.
  auto gtk = TESSALY_TRY(get_cardinals(c, c.root(), c.atom(fmt::format("_GTK_WORKAREAS_D{}", desktop))));
  auto net = TESSALY_TRY(get_cardinals(c, c.root(), c.atom("_NET_WORKAREA")));
  // The spans only borrow from `gtk` and `net`, which must live until the call below returns. An
  // unset property stays `nullopt`, distinct from an empty list.
  std::optional<std::span<const std::uint32_t>> gtk_span;
  std::optional<std::span<const std::uint32_t>> net_span;
  if (gtk) gtk_span = std::span<const std::uint32_t>(*gtk);
  if (net) net_span = std::span<const std::uint32_t>(*net);
  return monitor_work_area(monitor, gtk_span, net_span, desktop);
}

Result<bool> is_full_screen_active(Connection& c, const DisplayCoordinates& monitor) {
  auto active = TESSALY_TRY(get_cardinals(c, c.root(), c.atom("_NET_ACTIVE_WINDOW")));
  if (!active || active->empty() || (*active)[0] == XCB_WINDOW_NONE) return false;
  const XWindow window{(*active)[0]};
  // The active window may be gone already; then nothing is in front.
  auto visible = is_window_visible(c, window);
  if (!visible || !*visible) return false;
  auto bounds = window_frame_bounds(c, window);
  if (!bounds) return false;
  // Geometry alone is enough here: a borderless window that covers the monitor counts without the
  // full-screen state.
  if (covers(*bounds, monitor)) return true;
  auto state = TESSALY_TRY(get_cardinals(c, window.id, c.atom("_NET_WM_STATE")));
  const xcb_atom_t fullscreen = c.atom("_NET_WM_STATE_FULLSCREEN");
  // The overlap keeps a full-screen window on another monitor from counting: with this monitor at
  // x 0 and 1920 wide, a window starting at x 1920 overlaps by 0.
  return state && std::find(state->begin(), state->end(), fullscreen) != state->end() &&
         overlap_area(*bounds, monitor) > 0;
}

}  // namespace tessaly::platform
