/*
 * Answers questions about X11 windows from the server's window tree, properties and shapes, and
 * about processes from /proc. top_level_windows builds the stacking list, and enumerate_windows
 * and window_at_point walk it from the top, adding per-window reads until they can keep or drop an
 * entry. No state is kept here between calls. A window can vanish between two requests, so the
 * loops over many windows tolerate a failed reply, while queries on one window, such as
 * window_title, hand the error to their caller.
 */
#include "platform/windows.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <xcb/shape.h>

namespace tessaly::platform {

namespace {

constexpr std::uint32_t kIconicState = 3;  // ICCCM WM_STATE

// XCB_WINDOW and XCB_DRAWABLE are the protocol error codes 3 and 9, BadWindow and BadDrawable in
// x_error_name. Errors built by platform_error can carry an errno in the same field, so ask this
// only about errors of X requests.
bool is_bad_window(const Error& e) {
  const auto* p = e.source_as<PlatformError>();
  return p && (p->code() == XCB_WINDOW || p->code() == XCB_DRAWABLE);
}

// A window without the property gives an empty list, so callers can search the result without a
// separate case for absence.
Result<std::vector<xcb_atom_t>> net_wm_state(Connection& c, xcb_window_t window) {
  auto values = TESSALY_TRY(get_cardinals(c, window, c.atom("_NET_WM_STATE")));
  if (!values) return std::vector<xcb_atom_t>();
  return std::vector<xcb_atom_t>(values->begin(), values->end());
}

constexpr std::uint32_t kAllDesktops = 0xffffffffu;  // EWMH: the window is on every desktop

// Only sends the request. The cookie must later go to read_desktop or be discarded. Asking for any
// type lets read_desktop see a value of the wrong type and report it.
xcb_get_property_cookie_t desktop_request(Connection& c, xcb_window_t window, std::string_view property) {
  // One value is all a desktop property may hold; a longer one shows in `bytes_after`.
  return xcb_get_property(c.get(), 0, window, c.atom(property), XCB_ATOM_ANY, 0, 1);
}

// The desktop that `property` names: absent when the window has no such property.
Result<std::optional<std::uint32_t>> read_desktop(Connection& c, xcb_get_property_cookie_t cookie, xcb_window_t window,
                                                  std::string_view property) {
  auto r =
      TESSALY_TRY(c.reply(xcb_get_property_reply, cookie, fmt::format("GetProperty `{}` of {:#x}", property, window)));
  // A reply of type None is how the server says that the window exists but lacks the property.
  if (r->type == XCB_ATOM_NONE) return std::optional<std::uint32_t>();
  const auto length = static_cast<std::uint32_t>(xcb_get_property_value_length(r.get()));
  // Two CARDINALs, for example, arrive as 4 bytes with 4 more in `bytes_after`, and are refused
  // with a message that counts 8 bytes.
  if (r->type != XCB_ATOM_CARDINAL || r->format != 32 || length != 4 || r->bytes_after != 0) {
    auto type = c.atom_name(r->type);
    return std::unexpected(platform_error(
        fmt::format("`{}` of {:#x} is not one 32-bit CARDINAL: type {}, format {}, {} bytes", property, window,
                    type ? *type : fmt::format("{}", r->type), r->format, std::uint64_t{length} + r->bytes_after)));
  }
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(r.get()), sizeof value);
  return std::optional<std::uint32_t>(value);
}

}  // namespace

// Works in four batches: attributes, WM_STATE on the frames, children of the frames without it,
// WM_STATE on those children. Each batch is sent before its first reply is read, so the number of
// waits does not grow with the number of windows. Only a failed query of the root is returned as
// an error; a failure on one window leaves its entry with what is known so far.
Result<std::vector<TopLevel>> top_level_windows(Connection& c) {
  auto tree = TESSALY_TRY(c.reply(xcb_query_tree_reply, xcb_query_tree(c.get(), c.root()), "QueryTree of the root"));
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());

  std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
  for (int i = 0; i < count; ++i) attr_cookies.push_back(xcb_get_window_attributes(c.get(), children[i]));
  std::vector<TopLevel> tops(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    XcbReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c.get(), attr_cookies[static_cast<std::size_t>(i)], nullptr));
    // Topmost first: QueryTree lists bottom to top.
    auto& t = tops[static_cast<std::size_t>(count - 1 - i)];
    // With three children, children[0] at the bottom goes to tops[2] and children[2] to tops[0].
    // The client starts as the frame itself and stays so unless the search below finds a child
    // with WM_STATE.
    t.frame = children[i];
    t.client = children[i];
    if (attrs) {  // a window destroyed meanwhile stays in the list as not viewable
      t.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      t.override_redirect = attrs->override_redirect != 0;
      t.input_only = attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    }
  }

  // Find each viewable frame's client: itself when it carries WM_STATE, else a child that does.
  const xcb_atom_t wm_state = c.atom("WM_STATE");
  // Holds indices into tops, in step with state_cookies: state_cookies[k] belongs to
  // tops[pending[k]].
  std::vector<std::size_t> pending;
  std::vector<xcb_get_property_cookie_t> state_cookies;
  for (std::size_t i = 0; i < tops.size(); ++i) {
    // Override-redirect windows bypass the window manager, so they have no frame to look into.
    // Whatever is passed over here keeps its frame as its client.
    if (!tops[i].viewable || tops[i].input_only || tops[i].override_redirect) continue;
    pending.push_back(i);
    // A length of zero fetches no data: the type in the reply already tells whether the property
    // is there.
    state_cookies.push_back(xcb_get_property(c.get(), 0, tops[i].frame, wm_state, XCB_ATOM_ANY, 0, 0));
  }
  std::vector<std::size_t> search;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c.get(), state_cookies[k], nullptr));
    if (!r || r->type == XCB_ATOM_NONE) search.push_back(pending[k]);
  }
  std::vector<xcb_query_tree_cookie_t> tree_cookies;
  for (auto i : search) tree_cookies.push_back(xcb_query_tree(c.get(), tops[i].frame));
  // A child of a frame with its WM_STATE request under way; `top` is the index of that frame in
  // tops.
  struct Candidate {
    std::size_t top;
    xcb_window_t window;
    xcb_get_property_cookie_t cookie;
  };
  std::vector<Candidate> candidates;
  for (std::size_t k = 0; k < search.size(); ++k) {
    XcbReply<xcb_query_tree_reply_t> sub(xcb_query_tree_reply(c.get(), tree_cookies[k], nullptr));
    if (!sub) continue;
    const xcb_window_t* kids = xcb_query_tree_children(sub.get());
    // From last to first, because QueryTree lists children bottom to top. The topmost child with
    // WM_STATE thus comes first among its frame's candidates and wins below.
    for (int j = xcb_query_tree_children_length(sub.get()) - 1; j >= 0; --j) {
      candidates.push_back({search[k], kids[j], xcb_get_property(c.get(), 0, kids[j], wm_state, XCB_ATOM_ANY, 0, 0)});
    }
  }
  std::vector<bool> found(tops.size(), false);
  for (auto& cand : candidates) {
    // The reply is read even when the frame already has its client, so that none stays queued in
    // the connection; `found` keeps later matches from replacing the first.
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c.get(), cand.cookie, nullptr));
    if (r && r->type != XCB_ATOM_NONE && !found[cand.top]) {
      found[cand.top] = true;
      tops[cand.top].client = cand.window;
    }
  }
  return tops;
}

// The input shape is tested on the frame and the title is read from the client. Override-redirect
// windows are not filtered out, so one with a title is listed too.
Result<std::vector<XWindow>> enumerate_windows(Connection& c) {
  auto tops = TESSALY_TRY(top_level_windows(c));
  std::vector<XWindow> windows;
  for (const auto& t : tops) {
    if (!t.viewable || t.input_only) continue;
    // Here and for the title, a failed read drops the window instead of ending the whole listing.
    auto through = is_window_click_through(c, t.frame);
    if (!through || *through) continue;
    auto title = window_title(c, XWindow{t.client});
    if (!title) continue;
    windows.push_back(XWindow{t.client});
  }
  return windows;
}

// The first request insists on UTF8_STRING, and get_property treats another type as absent. A
// `_NET_WM_NAME` of the wrong type therefore falls back to `WM_NAME`, just as an empty one does.
Result<std::string> window_title(Connection& c, XWindow window) {
  auto net_name = TESSALY_TRY(get_property(c, window.id, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING")));
  std::string title;
  if (net_name && !net_name->bytes.empty()) {
    title = utf8_truncate(net_name->text(), kMaxWindowTitleChars);
  } else {
    auto name = TESSALY_TRY(get_property(c, window.id, XCB_ATOM_WM_NAME));
    if (name) {
      // STRING is Latin-1; UTF8_STRING also turns up here. COMPOUND_TEXT is read as Latin-1, close enough
      // for the ASCII it nearly always holds.
      title = name->type == c.atom("UTF8_STRING") ? utf8_truncate(name->text(), kMaxWindowTitleChars)
                                                  : utf8_truncate(latin1_to_utf8(name->text()), kMaxWindowTitleChars);
    }
  }
  // Titles end at the first NUL, as the system's texts do.
  if (auto nul = title.find('\0'); nul != std::string::npos) title.resize(nul);
  // A name that begins with a NUL is empty by now and ends here too, without another look at
  // `WM_NAME`.
  if (title.empty()) return std::unexpected(platform_error(fmt::format("The window {:#x} has no title", window.id)));
  return title;
}

// The property is set by the client, not by the server. Zero counts as absent, since it identifies
// no ordinary process.
Result<pid_t> window_pid(Connection& c, XWindow window) {
  auto values = TESSALY_TRY(get_cardinals(c, window.id, c.atom("_NET_WM_PID")));
  if (!values || values->empty() || (*values)[0] == 0)
    return std::unexpected(platform_error(fmt::format("The window {:#x} does not name its process", window.id)));
  return static_cast<pid_t>((*values)[0]);
}

Result<std::filesystem::path> window_exe_path(Connection& c, XWindow window) {
  const pid_t pid = TESSALY_TRY(window_pid(c, window));
  std::error_code ec;
  // The link is read, not followed, so this works even when the executable has since been deleted.
  // The error_code overload reports failure, such as an ended process or a lack of permission,
  // without throwing.
  auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec)
    return std::unexpected(
        platform_error(fmt::format("Failed to read the executable of process {}: {}", pid, ec.message()), ec.value()));
  return path;
}

// For example, `/opt/demo/tool (deleted)` gives `tool`. Only the text of the path is used; the
// file need not exist.
Result<std::string> exe_product_name(const std::filesystem::path& exe) {
  auto name = exe.filename().string();
  // A deleted executable reads as "<name> (deleted)".
  if (constexpr std::string_view kDeleted = " (deleted)"; name.ends_with(kDeleted))
    name.resize(name.size() - kDeleted.size());
  // Reached by a path that ends in a slash, which has no file name, or by a name that was nothing
  // but the suffix.
  if (name.empty())
    return std::unexpected(platform_error(fmt::format("The path `{}` names no executable file", exe.string())));
  return name;
}

// Goes from window to process id to executable to file name; the first step that fails supplies
// the error.
Result<std::string> window_app_name(Connection& c, XWindow window) {
  auto exe = TESSALY_TRY(window_exe_path(c, window));
  return exe_product_name(exe);
}

// The answer holds only for the moment of the reply: the window may be destroyed right after it.
Result<bool> window_exists(Connection& c, XWindow window) {
  auto r = c.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c.get(), window.id),
                   fmt::format("GetWindowAttributes of {:#x}", window.id));
  if (r) return true;
  // The server's refusal of the id is the answer here. A broken connection must not pass for a
  // vanished window, so other errors go on to the caller.
  if (is_bad_window(r.error())) return false;
  return std::unexpected(std::move(r).error());
}

// A window covered by others still counts as visible. A destroyed one is an error here, unlike in
// window_exists.
Result<bool> is_window_visible(Connection& c, XWindow window) {
  auto attrs = TESSALY_TRY(c.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c.get(), window.id),
                                   fmt::format("GetWindowAttributes of {:#x}", window.id)));
  return attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

Result<bool> is_window_iconic(Connection& c, XWindow window) {
  auto state = TESSALY_TRY(get_cardinals(c, window.id, c.atom("WM_STATE")));
  // The first value of WM_STATE is the state. Either sign is enough, so `_NET_WM_STATE` is read
  // only when this one does not settle the matter.
  if (state && !state->empty() && (*state)[0] == kIconicState) return true;
  auto net = TESSALY_TRY(net_wm_state(c, window.id));
  const xcb_atom_t hidden = c.atom("_NET_WM_STATE_HIDDEN");
  return std::find(net.begin(), net.end(), hidden) != net.end();
}

// Both atoms are required: a window stretched in one direction only is not maximised.
Result<bool> is_window_maximized(Connection& c, XWindow window) {
  auto net = TESSALY_TRY(net_wm_state(c, window.id));
  const xcb_atom_t vert = c.atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const xcb_atom_t horz = c.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
  return std::find(net.begin(), net.end(), vert) != net.end() && std::find(net.begin(), net.end(), horz) != net.end();
}

Result<bool> is_window_click_through(Connection& c, xcb_window_t window) {
  const auto* shape = xcb_get_extension_data(c.get(), &xcb_shape_id);
  // Without the Shape extension no window can have had its input region emptied.
  if (!shape || !shape->present) return false;
  auto r =
      TESSALY_TRY(c.reply(xcb_shape_get_rectangles_reply, xcb_shape_get_rectangles(c.get(), window, XCB_SHAPE_SK_INPUT),
                          fmt::format("ShapeGetRectangles of {:#x}", window)));
  // A window that never set an input shape reports its default rectangle, so zero rectangles means
  // that the region was emptied on purpose.
  return xcb_shape_get_rectangles_rectangles_length(r.get()) == 0;
}

Result<DisplayCoordinates> window_frame_bounds(Connection& c, XWindow window) {
  const xcb_window_t top = TESSALY_TRY(top_level_ancestor(c, window.id));
  auto geo = TESSALY_TRY(
      c.reply(xcb_get_geometry_reply, xcb_get_geometry(c.get(), top), fmt::format("GetGeometry of {:#x}", top)));
  auto extents = TESSALY_TRY(get_cardinals(c, window.id, c.atom("_GTK_FRAME_EXTENTS")));
  // The window is its own top-level, so there is no frame around it to cut to.
  if (top == window.id) return frame_bounds_from(*geo, extents);
  // GetGeometry places a window relative to its parent. For the top-level that is the root, but
  // for a framed client it is the frame, so the client's origin is translated to root coordinates.
  // Both requests are sent before the first wait below.
  const auto at_cookie = xcb_translate_coordinates(c.get(), window.id, c.root(), 0, 0);
  const auto size_cookie = xcb_get_geometry(c.get(), window.id);
  auto drawn = TESSALY_TRY(get_cardinals(c, window.id, c.atom("_NET_FRAME_EXTENTS")));
  auto at = TESSALY_TRY(c.reply(xcb_translate_coordinates_reply, at_cookie, "TranslateCoordinates"));
  auto size = TESSALY_TRY(c.reply(xcb_get_geometry_reply, size_cookie, "GetGeometry"));
  return frame_bounds_from(*geo, extents,
                           DrawnFrame{{at->dst_x, at->dst_y, size->width, size->height}, std::move(drawn)});
}

// Does no X traffic; it starts from the whole top-level, cuts it to the drawn frame, then takes
// the shadows off. Each step is skipped when its data is absent or makes no sense, so the result
// falls back to the larger rectangle.
DisplayCoordinates frame_bounds_from(const xcb_get_geometry_reply_t& geo,
                                     const std::optional<std::vector<std::uint32_t>>& extents,
                                     const std::optional<DrawnFrame>& drawn) {
  // X gives the outer corner but a size without the border, so the border is added on both sides:
  // width 800 with border 2 becomes 804.
  DisplayCoordinates r{geo.x, geo.y, geo.width + 2 * geo.border_width, geo.height + 2 * geo.border_width};
  if (drawn && drawn->extents && drawn->extents->size() >= 4) {
    const auto& e = *drawn->extents;  // left, right, top, bottom
    const auto& cl = drawn->client;
    // Extents are arbitrary 32-bit values from a property, hence the 64-bit sums. A client of
    // 800x600 at (105, 130) with extents 5, 5, 30, 5 gives a frame of 810x635 at (100, 100).
    const std::int64_t x = std::int64_t{cl.x} - e[0];
    const std::int64_t y = std::int64_t{cl.y} - e[2];
    const std::int64_t w = std::int64_t{cl.width} + e[0] + e[1];
    const std::int64_t h = std::int64_t{cl.height} + e[2] + e[3];
    const auto fits = [](std::int64_t v) {
      return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    };
    if (fits(x) && fits(y) && fits(w) && fits(h)) {
      const DisplayCoordinates seen{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
      // Intersecting, not replacing, keeps the result inside the top-level whatever the extents
      // claim. With no overlap the top-level stays as it is.
      if (auto cut = intersection(r, seen)) r = *cut;
    }
  }
  if (extents && extents->size() >= 4) {
    const auto& e = *extents;  // left, right, top, bottom
    const std::int64_t w = std::int64_t{r.width} - e[0] - e[1];
    const std::int64_t h = std::int64_t{r.height} - e[2] - e[3];
    // Extents that would leave no area are ignored. Otherwise 852x652 with 26 on every side
    // becomes 800x600, moved by (26, 26). A positive width also means that e[0] is below the old
    // width, so the new corner stays inside the old rectangle.
    if (w > 0 && h > 0) {
      r = {static_cast<std::int32_t>(r.x + std::int64_t{e[0]}), static_cast<std::int32_t>(r.y + std::int64_t{e[2]}),
           static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
    }
  }
  return r;
}

// Checks each window from the top, desktop first and bounds last, and stops at the first that
// passes, so the slower shape and geometry queries run only for windows that got that far.
Result<WindowAtPoint> window_at_point(Connection& c, std::int32_t x, std::int32_t y,
                                      std::span<const xcb_window_t> skip) {
  auto tops = TESSALY_TRY(top_level_windows(c));
  auto skipped = [&](const TopLevel& t) {
    return std::find(skip.begin(), skip.end(), t.frame) != skip.end() ||
           std::find(skip.begin(), skip.end(), t.client) != skip.end();
  };

  // Every desktop request goes out before the first reply is awaited: one round trip, not one per window.
  const auto current_cookie = desktop_request(c, c.root(), "_NET_CURRENT_DESKTOP");
  // In step with tops. An empty slot marks a skipped window, and both loops below rely on it.
  std::vector<std::optional<xcb_get_property_cookie_t>> cookies(tops.size());
  for (std::size_t i = 0; i < tops.size(); ++i)
    if (!skipped(tops[i])) cookies[i] = desktop_request(c, tops[i].client, "_NET_WM_DESKTOP");
  const auto current = read_desktop(c, current_cookie, c.root(), "_NET_CURRENT_DESKTOP");

  WindowAtPoint result;
  std::size_t i = 0;
  // `i` outlives the loop: when a window is found it already points one past it, which is the
  // first cookie not yet read.
  for (; i < tops.size() && !result.window; ++i) {
    const auto& t = tops[i];
    if (!cookies[i]) continue;
    auto desktop = read_desktop(c, *cookies[i], t.client, "_NET_WM_DESKTOP");
    // Without a readable current desktop there is nothing to compare with, so each window passed
    // is reported with that same error and stays a candidate.
    if (!current) {
      result.desktop_query_failures.push_back({XWindow{t.client}, current.error()});
    } else if (!*current) {
      // No window manager keeps desktops: every window is on the one there is.
    } else if (!desktop) {
      if (is_bad_window(desktop.error())) continue;  // destroyed since the tree was read: no window to choose
      result.desktop_query_failures.push_back({XWindow{t.client}, std::move(desktop).error()});
    } else if (*desktop && **desktop != kAllDesktops && **desktop != **current) {
      continue;  // on another desktop
    }
    // This comes after the desktop check, so a reported failure may belong to a window that is
    // then dropped here.
    if (!t.viewable || t.input_only) continue;
    auto through = is_window_click_through(c, t.frame);
    if (!through || *through) continue;
    auto bounds = window_frame_bounds(c, XWindow{t.client});
    if (!bounds) continue;  // gone meanwhile
    // Windows that share an edge both contain a point on it; the upper one wins because it is
    // tried first.
    if (contains_inclusive(*bounds, x, y)) result.window = XWindow{t.client};
  }
  // Tells xcb to drop the replies nobody will read; otherwise they would pile up in the
  // connection's memory.
  for (; i < tops.size(); ++i)
    if (cookies[i]) xcb_discard_reply(c.get(), cookies[i]->sequence);
  return result;
}

// The `Uid:` line lists the real, effective, saved and file-system ids in that order. From `Uid:
// 1000 0 0 0` the result is 0.
Result<uid_t> process_effective_uid(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  std::ifstream in(path);
  if (!in) {
    // Saved at once, because the formatting below may change errno.
    const int err = errno;
    return std::unexpected(platform_error(
        fmt::format("Failed to read `{}`: {}", path, std::error_code(err, std::system_category()).message()), err));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    // There is one such line per process, so a malformed one ends the search and becomes the error
    // below.
    break;
  }
  return std::unexpected(platform_error(fmt::format("`{}` names no effective user", path)));
}

uid_t current_effective_uid() { return ::geteuid(); }

}  // namespace tessaly::platform
