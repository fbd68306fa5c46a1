/*
 * Keeps what the capture knows of the X server's state: the Render format of each visual, the
 * root's children with their damage objects, and a helper window that shows the root's background.
 * The window list is rebuilt at each sync_tracked_windows(), which carries damage objects and
 * exclusions over by window id, has sync_hidden_pictures() attach the hidden windows, and reports
 * whether the frame would look different. Requests for many windows are sent before the first
 * reply is awaited, so a sync does not cost a round trip per window.
 */
#include "platform/capture_scene.hpp"

#include <xcb/composite.h>
#include <xcb/shape.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "platform/capture.hpp"
#include "platform/cloak_record.hpp"

namespace tessaly::platform {

// Notes for each direct format whether it carries alpha, then maps visuals to formats;
// composite_window() looks up both. Fails without an ARGB format, as the capture's destination
// picture is created in it.
Result<RenderFormats> query_render_formats(Connection& c) {
  auto r = TESSALY_TRY(
      c.reply(xcb_render_query_pict_formats_reply, xcb_render_query_pict_formats(c.get()), "RenderQueryPictFormats"));
  RenderFormats f;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(r.get()); it.rem; xcb_render_pictforminfo_next(&it)) {
    const auto& info = *it.data;
    if (info.type != XCB_RENDER_PICT_TYPE_DIRECT) continue;
    f.has_alpha[info.id] = info.direct.alpha_mask != 0;
    const auto& d = info.direct;
    // Depth 32 is not enough: the channels must lie as 0xAARRGGBB, since force_opaque() later sets
    // alpha with 0xff000000.
    if (info.depth == 32 && d.alpha_mask == 0xff && d.alpha_shift == 24 && d.red_mask == 0xff && d.red_shift == 16 &&
        d.green_mask == 0xff && d.green_shift == 8 && d.blue_mask == 0xff && d.blue_shift == 0)
      f.argb32 = info.id;
  }
  for (auto s = xcb_render_query_pict_formats_screens_iterator(r.get()); s.rem; xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v))
        f.by_visual[v.data->visual] = v.data->format;
    }
  }
  if (f.argb32 == 0) return std::unexpected(platform_error("The X server offers no 32-bit ARGB picture format"));
  return f;
}

namespace {

// The hidden windows of each drawn top-level of `next`, with damage objects of their own (those of
// `before` kept); true when any changed.
bool sync_hidden_pictures(Connection& conn, const std::vector<TrackedWindow>& before,
                          std::vector<TrackedWindow>& next) {
  // Damage objects to carry over. Each one reused below is taken out, so what is left at the end
  // belongs to windows no longer hidden.
  std::unordered_map<xcb_window_t, HiddenPicture> known;
  for (const auto& w : before)
    for (const auto& h : w.hidden) known.emplace(h.id, h);
  const auto entries = cloak_record::read_entries(conn.get(), conn.root());
  struct Query {
    // Points into `next`, which must not grow or shrink while the queries live.
    TrackedWindow* top;
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geo;
    xcb_translate_coordinates_cookie_t at;
  };
  std::vector<Query> queries;
  for (auto& w : next) {
    if (!w.drawn()) continue;
    for (const auto& e : entries) {
      // An entry for the top-level itself is passed over: that window is drawn as a top-level, not
      // put over itself.
      if (e.frame != w.id || e.window == w.id) continue;
      const bool listed =
          std::any_of(queries.begin(), queries.end(), [&](const Query& q) { return q.window == e.window; });
      if (listed) continue;  // several holders of one window
      queries.push_back({&w, e.window, xcb_get_window_attributes(conn.get(), e.window),
                         xcb_get_geometry(conn.get(), e.window),
                         xcb_translate_coordinates(conn.get(), e.window, w.id, 0, 0)});
    }
  }
  for (auto& q : queries) {
    XcbReply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(conn.get(), q.attrs, nullptr));
    XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(conn.get(), q.geo, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(conn.get(), q.at, nullptr));
    if (!attrs || !geo || !at) continue;  // gone meanwhile
    const std::int32_t border = geo->border_width;
    // Both pictures begin at their window's outer corner, a border's width before its inside.
    const std::int32_t x = at->dst_x + q.top->border - border;
    // With a top-level border of 1, an own border of 2 and an inside 10 below the top-level's
    // inside, this is 10 + 1 - 2 = 9.
    const std::int32_t y = at->dst_y + q.top->border - border;
    HiddenPicture h{q.window, attrs->visual,
                    DisplayCoordinates{x, y, geo->width + 2 * border, geo->height + 2 * border}, 0};
    if (auto it = known.find(h.id); it != known.end()) {
      h.damage = it->second.damage;
      known.erase(it);
    } else {
      h.damage = xcb_generate_id(conn.get());
      // At this report level an event comes when the damage turns from empty to non-empty, and no
      // further one until capture_once() subtracts it.
      xcb_damage_create(conn.get(), h.damage, h.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
    q.top->hidden.push_back(h);
  }
  // Errors about a window that went away meanwhile are events nobody waits for.
  for (const auto& [id, h] : known) xcb_damage_destroy(conn.get(), h.damage);
  // Leftovers count as a change by themselves: their top-level may be gone from `next`, where the
  // comparison below would not find it.
  bool changed = !known.empty();
  std::unordered_map<xcb_window_t, const TrackedWindow*> old_tops;
  for (const auto& w : before) old_tops.emplace(w.id, &w);
  for (const auto& w : next) {
    auto it = old_tops.find(w.id);
    // A top-level new to the list counts here only for its hidden windows; its own appearance is
    // judged by sync_tracked_windows().
    changed = changed || (it == old_tops.end() ? !w.hidden.empty() : it->second->hidden != w.hidden);
  }
  return changed;
}

}  // namespace

bool sync_tracked_windows(Connection& conn, std::vector<TrackedWindow>& windows) {
  auto tree = conn.reply(xcb_query_tree_reply, xcb_query_tree(conn.get(), conn.root()), "QueryTree of the root");
  // The old list stays as it was, with its damage objects.
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree->get());
  const int count = xcb_query_tree_children_length(tree->get());
  std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
  std::vector<xcb_get_geometry_cookie_t> geo_cookies;
  for (int i = 0; i < count; ++i) {
    attr_cookies.push_back(xcb_get_window_attributes(conn.get(), children[i]));
    geo_cookies.push_back(xcb_get_geometry(conn.get(), children[i]));
  }
  std::unordered_map<xcb_window_t, TrackedWindow> previous;
  for (auto& w : windows) previous.emplace(w.id, w);
  std::vector<TrackedWindow> next;
  // Indexes into `next` rather than pointers, which the vector's growth would invalidate.
  std::vector<std::pair<std::size_t, xcb_get_property_cookie_t>> exclusion_checks;
  const xcb_atom_t excluded_atom = conn.atom(kCaptureExcludedProperty);
  for (int i = 0; i < count; ++i) {
    XcbReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn.get(), attr_cookies[static_cast<std::size_t>(i)], nullptr));
    XcbReply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(conn.get(), geo_cookies[static_cast<std::size_t>(i)], nullptr));
    if (!attrs || !geo) continue;  // destroyed meanwhile
    TrackedWindow t;
    t.id = children[i];
    t.visual = attrs->visual;
    t.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    t.input_only = attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    t.outer = {geo->x, geo->y, geo->width + 2 * geo->border_width, geo->height + 2 * geo->border_width};
    t.border = geo->border_width;
    auto it = previous.find(t.id);
    const bool known = it != previous.end();
    if (known) {
      t.damage = it->second.damage;
      t.excluded = it->second.excluded;
    }
    // The exclusion is set before mapping, so it is read again whenever a window becomes viewable.
    if (t.viewable && (!known || !it->second.viewable))
      exclusion_checks.emplace_back(next.size(),
                                    xcb_get_property(conn.get(), 0, t.id, excluded_atom, XCB_ATOM_ANY, 0, 0));
    next.push_back(t);
  }
  for (auto& [index, cookie] : exclusion_checks) {
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn.get(), cookie, nullptr));
    // No bytes of the value were asked for: the reply's type alone tells whether the property
    // exists. A failed reply counts as not excluded.
    next[index].excluded = r && r->type != XCB_ATOM_NONE;
  }
  // Needs the exclusions settled, as it passes over windows that are not drawn(), and the old list
  // still in `windows`.
  bool changed = sync_hidden_pictures(conn, windows, next);
  std::vector<const TrackedWindow*> before;
  std::vector<const TrackedWindow*> after;
  for (const auto& w : windows)
    if (w.drawn()) before.push_back(&w);
  for (auto& w : next) {
    if (w.drawn() && w.damage == 0) {
      w.damage = xcb_generate_id(conn.get());
      xcb_damage_create(conn.get(), w.damage, w.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    } else if (w.excluded && w.damage != 0) {
      // A window merely unmapped keeps its damage object for the next time it is mapped; an
      // excluded one would ask for frames that do not show it.
      xcb_damage_destroy(conn.get(), w.damage);
      w.damage = 0;
    }
    if (w.drawn()) after.push_back(&w);
  }
  // What the frame shows changes only when the drawn windows, their places or their order change.
  if (before.size() != after.size()) {
    changed = true;
  } else {
    // Both lists run bottom to top, so a restacking shows as different ids at one index: A, B
    // against B, A differs at 0.
    for (std::size_t i = 0; i < before.size() && !changed; ++i)
      changed = before[i]->id != after[i]->id || !(before[i]->outer == after[i]->outer);
  }
  windows = std::move(next);
  return changed;
}

xcb_window_t start_root_background_reader(Connection& conn, const DisplayCoordinates& monitor) {
  const xcb_window_t w = xcb_generate_id(conn.get());
  // In the order of the mask's bits, as the protocol demands: the background first, then
  // override-redirect, whose 1 keeps window managers from framing the window.
  const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
  const auto& m = monitor;
  // The depth is copied from the root, which a ParentRelative background requires. A width or
  // height of 0 would be refused, hence at least 1.
  auto made = conn.check(
      xcb_create_window_checked(conn.get(), XCB_COPY_FROM_PARENT, w, conn.root(), static_cast<std::int16_t>(m.x),
                                static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(std::max(m.width, 1)),
                                static_cast<std::uint16_t>(std::max(m.height, 1)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values),
      "CreateWindow of the root background reader");
  if (!made) {
    TESSALY_WARN_TO(kCaptureLogTarget, "The root window's background is captured as black: {}",
                    made.error().display_text());
    return XCB_WINDOW_NONE;
  }
  // Manual redirection keeps it off the screen; a compositing manager that already redirects the root's
  // windows refuses it (and then draws the desktop itself).
  auto redirected = conn.check(xcb_composite_redirect_window_checked(conn.get(), w, XCB_COMPOSITE_REDIRECT_MANUAL),
                               "CompositeRedirectWindow of the root background reader");
  if (!redirected) {
    TESSALY_INFO_TO(kCaptureLogTarget,
                    "The root window's background is captured as black, as its windows are redirected by another "
                    "program: {}",
                    redirected.error().display_text());
    xcb_destroy_window(conn.get(), w);
    conn.flush();
    return XCB_WINDOW_NONE;
  }
  // Never captured, never in the way of the pointer, at the bottom of the stacking order.
  (void)set_excluded_from_capture(conn, w);
  xcb_shape_rectangles(conn.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0,
                       nullptr);
  const std::uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(conn.get(), w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  // Mapped only after the exclusion is set: sync_tracked_windows() reads it when the window turns
  // viewable and not again while it stays so.
  xcb_map_window(conn.get(), w);
  conn.flush();
  return w;
}

void place_root_background_reader(Connection& conn, xcb_window_t reader, const DisplayCoordinates& monitor) {
  if (reader == XCB_WINDOW_NONE) return;
  const auto& m = monitor;
  // A monitor left of the origin has a negative x, which is sent as the same 32 bits: -1920 goes
  // out as 0xfffff880.
  const std::uint32_t values[] = {static_cast<std::uint32_t>(m.x), static_cast<std::uint32_t>(m.y),
                                  static_cast<std::uint32_t>(std::max(m.width, 1)),
                                  static_cast<std::uint32_t>(std::max(m.height, 1))};
  // Queued without a flush. Requests run in order, so the clearing for the next frame already
  // finds the window in its new place.
  xcb_configure_window(conn.get(), reader,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
}

}  // namespace tessaly::platform
