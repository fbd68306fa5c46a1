/*
 * Turns the X server's events into frames. setup() redirects the windows and selects their events,
 * allocate() makes the buffers and the destination picture, and run() then loops: events set flags
 * and serials, flags and pace decide when a frame is due, and capture_once() composes it on the
 * server, reads it back and sends it with the serials. Buffers travel from `free_` to the receiver
 * and back through the pool, whose lock guards their return. A monitor is composed from its drawn
 * top-levels, a window from its top-level and, when framed, its own picture.
 */
#include "platform/capture_thread.hpp"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>

#include <cstring>
#include <utility>

#include "core/log.hpp"
#include "platform/cloak_record.hpp"
#include "platform/monitors.hpp"
#include "platform/shm.hpp"
#include "platform/windows.hpp"

namespace tessaly::platform {

namespace {

void force_opaque(std::uint8_t* data, std::size_t pixels) {
  // Rows are tightly packed, so the whole buffer is one run of 32-bit pixels.
  auto* p = reinterpret_cast<std::uint32_t*>(data);
  // Sets the top byte, where the ARGB format has its alpha, and leaves the colours: 0x80336699
  // becomes 0xff336699.
  for (std::size_t i = 0; i < pixels; ++i) p[i] |= 0xff000000u;
}

}  // namespace

// The order matters: the formats come before allocate(), which creates a picture in one of them;
// redirection comes before any window's pixmap is named; and a monitor's root events are selected
// before the background property and the window list are read, so that a later change arrives as
// an event.
Result<void> CaptureThread::setup() {
  if (!conn_.has_composite() || !conn_.has_damage() || !conn_.has_render())
    return std::unexpected(platform_error("Capture needs the Composite, Damage and Render extensions of the X server"));
  if (width_ <= 0 || height_ <= 0)
    return std::unexpected(platform_error(fmt::format("Cannot capture frames of {}x{} pixels", width_, height_)));
  formats_ = TESSALY_TRY(query_render_formats(conn_));
  TESSALY_TRY(watch_geometry());
  if (is_window()) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    TESSALY_TRY(conn_.check(xcb_change_window_attributes_checked(conn_.get(), conn_.root(), XCB_CW_EVENT_MASK, &mask),
                            "ChangeWindowAttributes of the root"));
    TESSALY_TRY(setup_window_target());
  } else {
    const auto monitor = TESSALY_TRY(find_monitor(conn_, *display_.as_monitor()));
    monitor_rect_ = monitor.rect;
    TESSALY_TRY(conn_.check(
        xcb_composite_redirect_subwindows_checked(conn_.get(), conn_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC),
        "CompositeRedirectSubwindows of the root"));
    // The root's own configure notifications tell of monitors set or deleted.
    const std::uint32_t mask =
        XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    TESSALY_TRY(conn_.check(xcb_change_window_attributes_checked(conn_.get(), conn_.root(), XCB_CW_EVENT_MASK, &mask),
                            "ChangeWindowAttributes of the root"));
    auto background = TESSALY_TRY(get_cardinals(conn_, conn_.root(), conn_.atom("_XROOTPMAP_ID")));
    if (background && !background->empty()) root_background_ = (*background)[0];
    // Made even when a pixmap is named: the property may go away later, and compose_monitor()
    // turns to this window whenever `root_background_` is XCB_NONE.
    root_background_reader_ = start_root_background_reader(conn_, monitor_rect_);
    sync_windows();
  }
  TESSALY_TRY(allocate(width_, height_));
  return {};
}

// Finds the target's present top-level and binds redirection, events, damage and the stored
// geometry to it. handle_event() calls it again when the target is reparented or its top-level
// destroyed, so it must bear repetition; an error there ends the capture through `target_gone_`.
Result<void> CaptureThread::setup_window_target() {
  const XWindow target = *display_.as_window();
  auto exists = TESSALY_TRY(window_exists(conn_, target));
  if (!exists) return std::unexpected(Error::invalid_display(display_));
  top_ = TESSALY_TRY(top_level_ancestor(conn_, target.id));
  // A new top-level (the window framed anew, or let go of): whatever it shows is laid out anew.
  ++layout_serial_;
  TESSALY_TRY(conn_.check(xcb_composite_redirect_window_checked(conn_.get(), top_, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                          fmt::format("CompositeRedirectWindow of {:#x}", top_)));
  // The target's properties: its frame extents and its state (iconic) are part of its geometry.
  const std::uint32_t top_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const std::uint32_t target_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Selecting events replaces this connection's whole mask on the window. When the target is its
  // own top-level, one call must therefore carry both needs: a second one with `top_mask` would
  // switch the property events off.
  TESSALY_TRY(conn_.check(xcb_change_window_attributes_checked(conn_.get(), top_, XCB_CW_EVENT_MASK,
                                                               top_ == target.id ? &target_mask : &top_mask),
                          fmt::format("ChangeWindowAttributes of {:#x}", top_)));
  if (top_ != target.id) xcb_change_window_attributes(conn_.get(), target.id, XCB_CW_EVENT_MASK, &target_mask);
  // Read after the events are asked for: a change from now on comes as an event, compared with these.
  const auto top_geo = xcb_get_geometry(conn_.get(), top_);
  const auto target_geo = xcb_get_geometry(conn_.get(), target.id);
  auto top_size = conn_.reply(xcb_get_geometry_reply, top_geo, "GetGeometry");
  auto placed = conn_.reply(xcb_get_geometry_reply, target_geo, "GetGeometry");
  if (!top_size || !placed) return std::unexpected(Error::invalid_display(display_));
  // Stored as configure events give them, without borders and, for the target, relative to its
  // parent, because changes_layout() compares the two directly.
  top_size_.emplace((*top_size)->width, (*top_size)->height);
  target_placed_ = DisplayCoordinates{(*placed)->x, (*placed)->y, (*placed)->width, (*placed)->height};
  target_damage_ = xcb_generate_id(conn_.get());
  TESSALY_TRY(
      conn_.check(xcb_damage_create_checked(conn_.get(), target_damage_, top_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                  fmt::format("DamageCreate of {:#x}", top_)));
  if (top_ != target.id && !target_redirected_) {
    // Redirected by this connection too (automatically: the server goes on painting it into its frame while
    // nobody else redirects it), so that its own picture can be named whoever else redirects it.
    TESSALY_TRY(
        conn_.check(xcb_composite_redirect_window_checked(conn_.get(), target.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                    fmt::format("CompositeRedirectWindow of {:#x}", target.id)));
    target_redirected_ = true;
    target_own_damage_ = xcb_generate_id(conn_.get());
    TESSALY_TRY(conn_.check(
        xcb_damage_create_checked(conn_.get(), target_own_damage_, target.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
        fmt::format("DamageCreate of {:#x}", target.id)));
  }
  refresh_window_target();
  return {};
}

// Reads anew what composing needs: visuals, outer rectangles, frame bounds and whether the
// top-level is viewable. It returns no error: if the top-level or the bounds cannot be read,
// `target_viewable_` turns false, and run() takes no frame until a later refresh succeeds.
void CaptureThread::refresh_window_target() {
  const XWindow target = *display_.as_window();
  auto* c = conn_.get();
  // Sent together: one round trip.
  const auto attrs_cookie = xcb_get_window_attributes(c, top_);
  const auto geo_cookie = xcb_get_geometry(c, top_);
  const bool own = top_ != target.id;
  const auto own_attrs_cookie = own ? xcb_get_window_attributes(c, target.id) : xcb_get_window_attributes_cookie_t{};
  const auto own_geo_cookie = own ? xcb_get_geometry(c, target.id) : xcb_get_geometry_cookie_t{};
  const auto own_at_cookie =
      own ? xcb_translate_coordinates(c, target.id, conn_.root(), 0, 0) : xcb_translate_coordinates_cookie_t{};
  auto attrs = conn_.reply(xcb_get_window_attributes_reply, attrs_cookie, "GetWindowAttributes");
  auto geo = conn_.reply(xcb_get_geometry_reply, geo_cookie, "GetGeometry");
  if (own) {
    auto own_attrs = conn_.reply(xcb_get_window_attributes_reply, own_attrs_cookie, "GetWindowAttributes");
    auto own_geo = conn_.reply(xcb_get_geometry_reply, own_geo_cookie, "GetGeometry");
    auto own_at = conn_.reply(xcb_translate_coordinates_reply, own_at_cookie, "TranslateCoordinates");
    if (own_attrs && own_geo && own_at) {
      // The translation gives the corner of the inside on the root, so the border comes off: an
      // inside at 105 with border 5 and width 200 has its outer corner at 100 and is 210 wide.
      const std::int32_t border = (*own_geo)->border_width;
      target_visual_ = (*own_attrs)->visual;
      target_outer_ = {(*own_at)->dst_x - border, (*own_at)->dst_y - border, (*own_geo)->width + 2 * border,
                       (*own_geo)->height + 2 * border};
    }
  }
  auto bounds = window_frame_bounds(conn_, target);
  if (!attrs || !geo || !bounds) {
    target_viewable_ = false;
    return;
  }
  target_viewable_ = (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE;
  top_visual_ = (*attrs)->visual;
  // A top-level's x and y already name its outer corner on the root, so only the size gains the
  // border.
  top_outer_ = {(*geo)->x, (*geo)->y, (*geo)->width + 2 * (*geo)->border_width,
                (*geo)->height + 2 * (*geo)->border_width};
  bounds_ = *bounds;
}

// Replaces the free buffers and the destination for a new size. Buffers still out with the
// receiver are left alone: they carry the old `generation`, by which take_returned_buffers() drops
// them when they come back.
Result<void> CaptureThread::allocate(std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
  ++generation_;
  ++layout_serial_;
  for (auto& b : free_)
    if (b->shm) b->shm->detach(conn_);
  free_.clear();
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // Widened before multiplying, so that a large size does not wrap at 32 bits; 1920x1080 gives
  // 8,294,400 bytes.
  const std::size_t bytes = std::size_t{w} * h * 4;
  for (std::size_t i = 0; i < kFramePoolSize; ++i) {
    auto b = std::make_unique<FrameBuffer>();
    b->width = w;
    b->height = h;
    b->generation = generation_;
    if (use_shm_.load()) {
      auto shm = ShmSegment::create(conn_, bytes);
      if (shm) {
        b->shm.emplace(std::move(*shm));
      } else {
        TESSALY_WARN_TO(kCaptureLogTarget, "Capturing without shared memory: {}", shm.error().display_text());
        // The first failure makes the remaining buffers plain as well, and spares later sizes the
        // attempt. Segments made before it stay in use, so one pool may hold both kinds.
        use_shm_.store(false);
      }
    }
    if (!b->shm) b->plain = std::make_unique<std::uint8_t[]>(bytes);
    free_.push_back(std::move(b));
  }
  if (dest_picture_) xcb_render_free_picture(conn_.get(), dest_picture_);
  if (dest_pixmap_) xcb_free_pixmap(conn_.get(), dest_pixmap_);
  dest_pixmap_ = xcb_generate_id(conn_.get());
  dest_picture_ = xcb_generate_id(conn_.get());
  TESSALY_TRY(conn_.check(xcb_create_pixmap_checked(conn_.get(), 32, dest_pixmap_, conn_.root(),
                                                    static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)),
                          "CreatePixmap for capture"));
  TESSALY_TRY(conn_.check(
      xcb_render_create_picture_checked(conn_.get(), dest_picture_, dest_pixmap_, formats_.argb32, 0, nullptr),
      "RenderCreatePicture for capture"));
  // The new buffers hold no frame and no window need draw again, so one is asked for here.
  content_dirty_ = true;
  return {};
}

// Closing under the lock divides the buffers still out: a `FramePixels` dropped earlier has put
// its buffer where this thread collects it, and one dropped later sees `closed` and frees its
// buffer itself.
void CaptureThread::release_x_resources() {
  {
    std::lock_guard lock(pool_->lock);
    pool_->closed = true;
    for (auto& b : pool_->returned) free_.push_back(std::move(b));
    pool_->returned.clear();
  }
  for (auto& b : free_)
    if (b->shm) b->shm->detach(conn_);
  free_.clear();
  if (dest_picture_) xcb_render_free_picture(conn_.get(), dest_picture_);
  if (dest_pixmap_) xcb_free_pixmap(conn_.get(), dest_pixmap_);
  if (root_background_reader_ != XCB_WINDOW_NONE) xcb_destroy_window(conn_.get(), root_background_reader_);
  conn_.flush();
}

// Swaps the list out so that the lock is held for a moment only: a consumer dropping a frame does
// not wait for the X requests of detach().
void CaptureThread::take_returned_buffers() {
  std::vector<std::unique_ptr<FrameBuffer>> returned;
  {
    std::lock_guard lock(pool_->lock);
    returned.swap(pool_->returned);
  }
  for (auto& b : returned) {
    if (b->generation == generation_) {
      free_.push_back(std::move(b));
    } else if (b->shm) {
      b->shm->detach(conn_);  // a buffer of the size before a resize
    }
  }
}

void CaptureThread::sync_windows() {
  structure_dirty_ = false;
  if (sync_tracked_windows(conn_, windows_)) content_dirty_ = true;
}

// Without RandR this succeeds and leaves `randr_event_base_` unset; the event tests then skip
// those types, and the root's configuration still tells of changes.
Result<void> CaptureThread::watch_geometry() {
  static constexpr std::string_view kNames[] = {"RESOURCE_MANAGER", "WM_STATE", "_NET_WM_STATE", "_GTK_FRAME_EXTENTS"};
  conn_.preload_atoms(kNames);
  const auto* randr = xcb_get_extension_data(conn_.get(), &xcb_randr_id);
  if (!randr || !randr->present) return {};
  randr_event_base_ = randr->first_event;
  return conn_.check(
      xcb_randr_select_input_checked(conn_.get(), conn_.root(),
                                     XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                         XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE),
      "RandR SelectInput of the root");
}

// Over-counting costs the owner one geometry query; missing one would let it paint a frame in the wrong
// place, so anything that might move or resize what is captured counts.
bool CaptureThread::changes_geometry(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & kEventTypeMask;
  if (randr_event_base_ &&
      (type == *randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == *randr_event_base_ + XCB_RANDR_NOTIFY))
    return true;
  switch (type) {
    case XCB_CONFIGURE_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
      return true;
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      // A monitor's work area and full-screen state come from several root properties: any of them.
      if (!is_window()) return e.window == conn_.root();
      if (e.window == conn_.root()) return e.atom == conn_.atom("RESOURCE_MANAGER");
      return e.atom == conn_.atom("_GTK_FRAME_EXTENTS") || e.atom == conn_.atom("WM_STATE") ||
             e.atom == conn_.atom("_NET_WM_STATE");
    }
    default:
      return false;
  }
}

// Tells a changed arrangement from mere movement. It is asked only for window targets and only
// about events that changes_geometry() accepted, so a type added here must be added there too. For
// configure events it also records the new values: asked twice about the same one, it says false
// the second time.
bool CaptureThread::changes_layout(const xcb_generic_event_t& event) {
  const xcb_window_t target = display_.as_window()->id;
  switch (event.response_type & kEventTypeMask) {
    case XCB_CONFIGURE_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      // Its place in its top-level (the frame's, when it is framed) and its size; a top-level's size alone.
      if (e.window == target && target != top_) {
        const DisplayCoordinates placed{e.x, e.y, e.width, e.height};
        return std::exchange(target_placed_, placed) != placed;
      }
      if (e.window != top_) return false;
      const std::pair<std::int32_t, std::int32_t> size{e.width, e.height};
      // A top-level moved from x 100 to 140 at 800x600 compares equal: the geometry serial counts
      // the move, the layout serial does not.
      return std::exchange(top_size_, size) != size;
    }
    case XCB_MAP_NOTIFY:
      return reinterpret_cast<const xcb_map_notify_event_t&>(event).window == target ||
             reinterpret_cast<const xcb_map_notify_event_t&>(event).window == top_;
    case XCB_UNMAP_NOTIFY:
      return reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == target ||
             reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window == top_;
    case XCB_REPARENT_NOTIFY:
      return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window == target;
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      return e.window == target && e.atom == conn_.atom("_GTK_FRAME_EXTENTS");
    }
    default:
      return false;
  }
}

// Turns one event into state for run(): serials, dirty flags, `target_gone_`. It composes nothing,
// so a burst of events can be answered by one frame. Errors, whose response type is 0, are kept
// out by the callers.
void CaptureThread::handle_event(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & kEventTypeMask;
  if (changes_geometry(event)) {
    ++geometry_serial_;
    // Its owner learns of it with the next frame, so one comes even when nothing was drawn.
    content_dirty_ = true;
    // A monitor's frames are laid out anew only with the monitors (RandR; a monitor set or deleted is told as
    // the root's configuration) or a resize of the session.
    const bool randr = (randr_event_base_ && (type == *randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                              type == *randr_event_base_ + XCB_RANDR_NOTIFY)) ||
                       (type == XCB_CONFIGURE_NOTIFY &&
                        reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == conn_.root());
    if (is_window() ? changes_layout(event) : randr) ++layout_serial_;
  }
  if (type == conn_.damage_event_base() + XCB_DAMAGE_NOTIFY) {
    content_dirty_ = true;
    return;
  }
  if (is_window()) {
    const xcb_window_t target = display_.as_window()->id;
    switch (type) {
      case XCB_DESTROY_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
        if (e.window == target) {
          target_gone_ = true;
        } else if (e.window == top_) {
          // The window manager let go of the target: follow it to its new top-level.
          if (!setup_window_target()) target_gone_ = true;
        }
        break;
      }
      case XCB_REPARENT_NOTIFY: {
        const auto& e = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
        if (e.window == target && !setup_window_target()) target_gone_ = true;
        content_dirty_ = true;
        break;
      }
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_CONFIGURE_NOTIFY:
        refresh_window_target();
        content_dirty_ = true;
        break;
      default:
        break;
    }
    return;
  }
  switch (type) {
    case XCB_CREATE_NOTIFY:
    case XCB_DESTROY_NOTIFY:
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
      structure_dirty_ = true;
      break;
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      // Another window hidden or given back: the windows put over their frames change.
      if (e.window == conn_.root() && e.atom == conn_.atom(cloak_record::kRecordProperty)) structure_dirty_ = true;
      if (e.window == conn_.root() && e.atom == conn_.atom("_XROOTPMAP_ID")) {
        auto background = get_cardinals(conn_, conn_.root(), e.atom);
        // A failed read, a removed property and an empty value all give XCB_NONE, which sends
        // compose_monitor() to the reader window.
        root_background_ = background && *background && !(*background)->empty() ? (**background)[0] : XCB_NONE;
        content_dirty_ = true;
      }
      break;
    }
    default:
      break;
  }
}

// Wraps the window's pixmap in a picture, draws a rectangle of it on the destination and frees
// both names. The window must be redirected, or it has no pixmap to name. Source coordinates count
// from the outer corner, as the pixmap includes the border. A window whose visual has no known
// format is left out of the frame.
void CaptureThread::composite_window(xcb_window_t window, xcb_visualid_t visual, std::uint8_t op, std::int16_t src_x,
                                     std::int16_t src_y, std::int16_t dst_x, std::int16_t dst_y, std::uint16_t w,
                                     std::uint16_t h) {
  auto format = formats_.by_visual.find(visual);
  if (format == formats_.by_visual.end()) return;
  // Names fail with an error event when the window went away meanwhile; the frame then lacks it.
  const xcb_pixmap_t pixmap = xcb_generate_id(conn_.get());
  xcb_composite_name_window_pixmap(conn_.get(), window, pixmap);
  const xcb_render_picture_t picture = xcb_generate_id(conn_.get());
  xcb_render_create_picture(conn_.get(), picture, pixmap, format->second, 0, nullptr);
  // A format missing from the table counts as opaque. An opaque picture is copied whatever
  // operator was asked for, as blending it would give the same pixels.
  const bool alpha = formats_.has_alpha[format->second];
  xcb_render_composite(conn_.get(), alpha ? op : std::uint8_t{XCB_RENDER_PICT_OP_SRC}, picture, XCB_NONE, dest_picture_,
                       src_x, src_y, 0, 0, dst_x, dst_y, w, h);
  xcb_render_free_picture(conn_.get(), picture);
  xcb_free_pixmap(conn_.get(), pixmap);
}

// Draws bottom first: black, the root's background, then each drawn top-level followed at once by
// its hidden windows, so that a higher top-level still covers them.
bool CaptureThread::compose_monitor() {
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  xcb_render_fill_rectangles(conn_.get(), XCB_RENDER_PICT_OP_SRC, dest_picture_, {0, 0, 0, 0xffff}, 1, &all);
  const auto& m = monitor_rect_;
  // The frame and the monitor can differ in size until a resize arrives; the smaller extent is
  // drawn and the rest stays black.
  const auto w = static_cast<std::uint16_t>(std::min(width_, m.width));
  const auto h = static_cast<std::uint16_t>(std::min(height_, m.height));
  if (root_background_ != XCB_NONE) {
    auto format = formats_.by_visual.find(conn_.screen().root_visual);
    if (format != formats_.by_visual.end()) {
      const xcb_render_picture_t picture = xcb_generate_id(conn_.get());
      xcb_render_create_picture(conn_.get(), picture, root_background_, format->second, 0, nullptr);
      xcb_render_composite(conn_.get(), XCB_RENDER_PICT_OP_SRC, picture, XCB_NONE, dest_picture_,
                           static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y), 0, 0, 0, 0, w, h);
      xcb_render_free_picture(conn_.get(), picture);
    }
  } else if (root_background_reader_ != XCB_WINDOW_NONE) {
    // Repainted now: a background set since the last frame announced itself to nobody.
    xcb_clear_area(conn_.get(), 0, root_background_reader_, 0, 0, 0, 0);
    composite_window(root_background_reader_, conn_.screen().root_visual, XCB_RENDER_PICT_OP_SRC, 0, 0, 0, 0, w, h);
  }
  const DisplayCoordinates frame_area{m.x, m.y, w, h};
  for (const auto& win : windows_) {
    if (!win.drawn()) continue;
    const auto part = intersection(win.outer, frame_area);
    if (!part) continue;
    // The overlap in three systems: with the monitor at x 1920 and a window at 1900 that is 100
    // wide, it starts at 1920 and is 80 wide, is taken from column 20 of the window's picture and
    // lands at column 0 of the frame.
    composite_window(win.id, win.visual, XCB_RENDER_PICT_OP_OVER, static_cast<std::int16_t>(part->x - win.outer.x),
                     static_cast<std::int16_t>(part->y - win.outer.y), static_cast<std::int16_t>(part->x - m.x),
                     static_cast<std::int16_t>(part->y - m.y), static_cast<std::uint16_t>(part->width),
                     static_cast<std::uint16_t>(part->height));
    for (const auto& hidden : win.hidden) {
      // `hidden.outer` counts from the top-level's outer corner, so the sum is a place on the
      // root. Clipping to `part`, not to the whole frame, keeps the picture within its top-level.
      const DisplayCoordinates at{win.outer.x + hidden.outer.x, win.outer.y + hidden.outer.y, hidden.outer.width,
                                  hidden.outer.height};
      const auto shown = intersection(at, *part);
      if (!shown) continue;
      composite_window(hidden.id, hidden.visual, XCB_RENDER_PICT_OP_OVER, static_cast<std::int16_t>(shown->x - at.x),
                       static_cast<std::int16_t>(shown->y - at.y), static_cast<std::int16_t>(shown->x - m.x),
                       static_cast<std::int16_t>(shown->y - m.y), static_cast<std::uint16_t>(shown->width),
                       static_cast<std::uint16_t>(shown->height));
    }
  }
  return true;
}

bool CaptureThread::compose_window() {
  if (!target_viewable_) return false;  // an unmapped window has no pixmap
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  // Covers the whole destination, which still holds the last frame: with `width_` 800 and bounds
  // 760 wide, the last 40 columns turn black instead of showing old pixels.
  xcb_render_fill_rectangles(conn_.get(), XCB_RENDER_PICT_OP_SRC, dest_picture_, {0, 0, 0, 0xffff}, 1, &all);
  const auto w = static_cast<std::uint16_t>(std::clamp(std::min(width_, bounds_.width), 0, 65535));
  const auto h = static_cast<std::uint16_t>(std::clamp(std::min(height_, bounds_.height), 0, 65535));
  // Leaves out what the top-level has outside its frame bounds: an outer x of 90 and a bounds x of
  // 100 start the copy at column 10. The copy keeps premultiplied colours, so after force_opaque()
  // translucent parts look as if laid over black.
  composite_window(top_, top_visual_, XCB_RENDER_PICT_OP_SRC, static_cast<std::int16_t>(bounds_.x - top_outer_.x),
                   static_cast<std::int16_t>(bounds_.y - top_outer_.y), 0, 0, w, h);
  if (target_redirected_) compose_own_picture();
  return true;
}

// Puts the target's own picture over the copy of its top-level, which lacks it when another client
// redirects the target manually. With bounds at x 100 and the target's outer corner at 104, its
// column 0 lands at column 4.
void CaptureThread::compose_own_picture() {
  const DisplayCoordinates shown{bounds_.x, bounds_.y, std::min(width_, bounds_.width),
                                 std::min(height_, bounds_.height)};
  const auto part = intersection(target_outer_, shown);
  if (!part) return;
  composite_window(display_.as_window()->id, target_visual_, XCB_RENDER_PICT_OP_OVER,
                   static_cast<std::int16_t>(part->x - target_outer_.x),
                   static_cast<std::int16_t>(part->y - target_outer_.y), static_cast<std::int16_t>(part->x - bounds_.x),
                   static_cast<std::int16_t>(part->y - bounds_.y), static_cast<std::uint16_t>(part->width),
                   static_cast<std::uint16_t>(part->height));
}

// Told once for a run of skipped frames: a window that cannot be read stays so for a while.
void CaptureThread::note_skip(std::string_view why) {
  // run() clears `skipping_` after the next successful frame, so a later run of skips is told
  // again.
  if (!std::exchange(skipping_, true)) TESSALY_INFO_TO(kCaptureLogTarget, "Skipping a frame: {}", why);
}

// Awaiting the reply also awaits the composing, as the server carries out this connection's
// requests in order; with shared memory the pixels are then already in the segment. After a
// failure the buffer's content is no frame and must not be sent.
bool CaptureThread::read_image(FrameBuffer& buffer) {
  const auto w = static_cast<std::uint16_t>(buffer.width);
  const auto h = static_cast<std::uint16_t>(buffer.height);
  const std::size_t bytes = std::size_t{buffer.stride()} * buffer.height;
  if (buffer.shm) {
    auto r = conn_.reply(
        xcb_shm_get_image_reply,
        xcb_shm_get_image(conn_.get(), dest_pixmap_, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, buffer.shm->seg(), 0),
        "ShmGetImage");
    if (!r) {
      note_skip(r.error().display_text());
      return false;
    }
  } else {
    auto r =
        conn_.reply(xcb_get_image_reply,
                    xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, dest_pixmap_, 0, 0, w, h, ~0u), "GetImage");
    if (!r) {
      note_skip(r.error().display_text());
      return false;
    }
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r->get()));
    std::memcpy(buffer.data(), xcb_get_image_data(r->get()), std::min(length, bytes));
  }
  force_opaque(buffer.data(), bytes / 4);
  return true;
}

// Takes one frame and sends it. `free_` must not be empty, which run() checks. False means that
// composing or reading failed and the buffer is back in `free_`; a receiver that is gone still
// gives true, but with `stop_` set.
bool CaptureThread::capture_once() {
  const auto started = std::chrono::steady_clock::now();
  auto buffer = std::move(free_.back());
  free_.pop_back();
  // Damage from before this point is in this frame; anything later asks for the next one.
  if (is_window()) {
    // Subtracting everything also rearms the object, which reports only the step from empty to
    // non-empty: without this, no further drawing would be told.
    xcb_damage_subtract(conn_.get(), target_damage_, XCB_NONE, XCB_NONE);
    if (target_own_damage_ != 0) xcb_damage_subtract(conn_.get(), target_own_damage_, XCB_NONE, XCB_NONE);
  } else {
    for (const auto& w : windows_) {
      if (w.damage) xcb_damage_subtract(conn_.get(), w.damage, XCB_NONE, XCB_NONE);
      for (const auto& hidden : w.hidden) xcb_damage_subtract(conn_.get(), hidden.damage, XCB_NONE, XCB_NONE);
    }
  }
  const bool composed = is_window() ? compose_window() : compose_monitor();
  if (!composed || !read_image(*buffer)) {
    free_.push_back(std::move(buffer));
    return false;
  }
  // Events the server sent before the image's reply were read with it: counted now, they are in this
  // frame's geometry serial.
  while (auto event = conn_.poll_event()) {
    if (event->response_type != 0) handle_event(*event);
  }
  const auto now = std::chrono::steady_clock::now();
  recent_capture_times_[captures_++ % recent_capture_times_.size()] = now - started;
  std::optional<std::chrono::steady_clock::duration> delta;
  // Stays empty for the first frame, which has no earlier arrival to be measured from.
  if (last_arrival_) delta = std::max(now - *last_arrival_, std::chrono::steady_clock::duration::zero());
  last_arrival_ = now;
  auto sent =
      frames_.send(CapturedFrame{FramePixels(pool_, std::move(buffer)), now, delta, geometry_serial_, layout_serial_});
  if (!sent) stop_.store(true);  // nobody receives any more
  return true;
}

// Each turn settles the state before acting on it: events, reasons to end, a resize, returned
// buffers, the window list, then one capture or a wait. After a capture it starts over without
// waiting, so events that came meanwhile are handled first.
void CaptureThread::run() {
  while (!stop_.load()) {
    while (auto event = conn_.poll_event()) {
      if (event->response_type != 0) handle_event(*event);  // errors: windows that went away mid-frame
    }
    if (!conn_.status()) {
      TESSALY_WARN_TO(kCaptureLogTarget, "Capture ends: the connection to the X server broke");
      break;
    }
    if (target_gone_) {
      TESSALY_INFO_TO(kCaptureLogTarget, "Capture ends: the captured window was destroyed");
      break;
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> resize;
    {
      std::lock_guard lock(control_lock_);
      // Takes the request and clears it in one step; the X requests of the resize then run without
      // the lock.
      resize.swap(pending_resize_);
    }
    if (resize) {
      if (!is_window()) {
        if (auto monitor = find_monitor(conn_, *display_.as_monitor())) {
          monitor_rect_ = monitor->rect;
          place_root_background_reader(conn_, root_background_reader_, monitor_rect_);
        } else {
          TESSALY_WARN_TO(kCaptureLogTarget, "Keeping the monitor's rectangle: {}", monitor.error().display_text());
        }
      } else {
        refresh_window_target();
      }
      if (auto allocated = allocate(resize->first, resize->second); !allocated) {
        TESSALY_ERROR_TO(kCaptureLogTarget, "{}", render_error_report(allocated.error()));
        break;
      }
    }
    // Comes after allocate(), so that returned buffers are judged by the new generation.
    take_returned_buffers();
    if (structure_dirty_) sync_windows();

    const bool capturable = (!is_window() || target_viewable_) && wanted_.load();
    auto start_at = next_capture_at_;
    if (on_demand_) {
      std::lock_guard lock(control_lock_);
      // Starts early enough to be ready in time, yet not before the pace allows: a frame wanted at
      // 20 ms with a capture time of 4 ms starts at 16 ms.
      if (wanted_ready_at_) start_at = std::max(start_at, *wanted_ready_at_ - capture_time());
    }
    const auto now = std::chrono::steady_clock::now();
    if (content_dirty_ && capturable && !free_.empty() && now >= start_at) {
      // Cleared before the capture, because events read inside capture_once() may set it again;
      // clearing it afterwards would lose them.
      content_dirty_ = false;
      // Counts for a failed capture too: with an interval of 16 ms, the retry waits out those 16
      // ms instead of spinning.
      next_capture_at_ = now + interval_;
      if (on_demand_) {
        std::lock_guard lock(control_lock_);
        // Used up before the capture, so that a request made while it runs counts for the next
        // frame.
        wanted_.store(false);
        wanted_ready_at_.reset();
      }
      if (capture_once()) {
        skipping_ = false;
      } else {
        // Skipped: still owed, also to a window that draws nothing new after it (no damage would ask again).
        content_dirty_ = true;
        if (on_demand_) request_frame_by({});
      }
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Without a deadline, time alone cannot bring the next frame; an event or the wakeup must end
    // the wait, for instance a `FramePixels` giving its buffer back.
    if (content_dirty_ && capturable && !free_.empty()) deadline = start_at;
    wait_for_events(conn_, &pool_->wakeup, deadline);
  }
  release_x_resources();
  // Set before the channel closes, so that a receiver told of the closing already finds it true.
  ended_.store(true);
  // Dropping the sender closes the channel, so the receiver learns that no frame will come.
  { [[maybe_unused]] const auto closing = std::move(frames_); }
}

}  // namespace tessaly::platform
