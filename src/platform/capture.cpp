#include "platform/capture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"
#include "platform/geometry.hpp"
#include "platform/monitors.hpp"
#include "platform/shm.hpp"
#include "platform/windows.hpp"

namespace tessaly::platform {

namespace {
inline constexpr std::string_view kCaptureLogTarget = "tessaly_lib::platform::capture";
// One for the consumer's last frame, one waiting in the channel, one being captured: with two, a consumer
// that keeps its last frame stops the capture, and the frame waiting in the channel ages through the
// consumer's whole turn.
constexpr std::size_t kPoolSize = 3;

void force_opaque(std::uint8_t* data, std::size_t pixels) {
  // Rows are tightly packed, so the whole buffer is one run of 32-bit pixels.
  auto* p = reinterpret_cast<std::uint32_t*>(data);
  for (std::size_t i = 0; i < pixels; ++i) p[i] |= 0xff000000u;
}
}  // namespace

Result<void> set_excluded_from_capture(Connection& c, xcb_window_t window) {
  const std::uint32_t one = 1;
  return c.check(xcb_change_property_checked(c.get(), XCB_PROP_MODE_REPLACE, window, c.atom(kCaptureExcludedProperty),
                                             XCB_ATOM_CARDINAL, 32, 1, &one),
                 fmt::format("ChangeProperty {} of {:#x}", kCaptureExcludedProperty, window));
}

// ---- Frame buffers ------------------------------------------------------------------------------------

struct FrameBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t generation = 0;
  std::optional<ShmSegment> shm;
  std::unique_ptr<std::uint8_t[]> plain;

  std::uint32_t stride() const { return width * 4; }
  std::uint8_t* data() const { return shm ? shm->data() : plain.get(); }
};

struct FramePool {
  std::mutex lock;
  std::vector<std::unique_ptr<FrameBuffer>> returned;
  bool closed = false;
  Wakeup wakeup;  // also wakes the capture thread for stop and resize
};

FramePixels::FramePixels(std::shared_ptr<FramePool> pool, std::unique_ptr<FrameBuffer> buffer)
    : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
FramePixels::FramePixels(FramePixels&&) noexcept = default;
FramePixels& FramePixels::operator=(FramePixels&& other) noexcept {
  FramePixels gone(std::move(*this));
  pool_ = std::move(other.pool_);
  buffer_ = std::move(other.buffer_);
  return *this;
}
FramePixels::~FramePixels() {
  if (!pool_ || !buffer_) return;
  std::lock_guard lock(pool_->lock);
  if (pool_->closed) return;  // the buffer is freed with this object
  pool_->returned.push_back(std::move(buffer_));
  pool_->wakeup.signal();
}
const std::uint8_t* FramePixels::data() const { return buffer_->data(); }
std::uint32_t FramePixels::width() const { return buffer_->width; }
std::uint32_t FramePixels::height() const { return buffer_->height; }
std::uint32_t FramePixels::stride() const { return buffer_->stride(); }
std::span<const std::uint8_t> FramePixels::bytes() const {
  return {buffer_->data(), std::size_t{buffer_->stride()} * buffer_->height};
}

// ---- Render formats -----------------------------------------------------------------------------------

namespace {

struct RenderFormats {
  xcb_render_pictformat_t argb32 = 0;
  std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> by_visual;
  std::unordered_map<xcb_render_pictformat_t, bool> has_alpha;
};

Result<RenderFormats> query_render_formats(Connection& c) {
  auto r = TESSALY_TRY(
      c.reply(xcb_render_query_pict_formats_reply, xcb_render_query_pict_formats(c.get()), "RenderQueryPictFormats"));
  RenderFormats f;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(r.get()); it.rem; xcb_render_pictforminfo_next(&it)) {
    const auto& info = *it.data;
    if (info.type != XCB_RENDER_PICT_TYPE_DIRECT) continue;
    f.has_alpha[info.id] = info.direct.alpha_mask != 0;
    const auto& d = info.direct;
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

struct TrackedWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  xcb_visualid_t visual = 0;
  DisplayCoordinates outer;
  bool viewable = false;
  bool input_only = false;
  bool excluded = false;
  xcb_damage_damage_t damage = 0;

  bool drawn() const { return viewable && !input_only && !excluded; }
};

}  // namespace

// ---- The capture thread -------------------------------------------------------------------------------

class CaptureThread {
 public:
  CaptureThread(Connection conn, Display display, std::int32_t width, std::int32_t height, std::uint32_t refresh_rate,
                core::NewestSender<CapturedFrame> frames, std::shared_ptr<FramePool> pool)
      : conn_(std::move(conn)),
        display_(display),
        width_(width),
        height_(height),
        interval_(capture_min_interval(refresh_rate)),
        frames_(std::move(frames)),
        pool_(std::move(pool)) {}

  Result<void> setup();
  void run();

  void request_stop() {
    stop_.store(true);
    pool_->wakeup.signal();
  }
  void request_resize(std::int32_t width, std::int32_t height) {
    {
      std::lock_guard lock(control_lock_);
      pending_resize_ = {width, height};
    }
    pool_->wakeup.signal();
  }
  // On demand, a frame is captured only once asked for; the first one is asked for from the start.
  void set_on_demand(bool on) { on_demand_ = on; }
  void request_frame_by(std::chrono::steady_clock::time_point ready_at) {
    {
      std::lock_guard lock(control_lock_);
      if (!wanted_ready_at_ || ready_at < *wanted_ready_at_) wanted_ready_at_ = ready_at;
      wanted_.store(true);
    }
    pool_->wakeup.signal();
  }
  void set_shm(bool on) { use_shm_.store(on); }
  bool uses_shm() const { return use_shm_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  bool is_window() const { return display_.as_window() != nullptr; }
  Result<void> setup_window_target();
  Result<void> allocate(std::int32_t width, std::int32_t height);
  void release_x_resources();
  void start_root_background_reader();
  void place_root_background_reader();
  void take_returned_buffers();
  void handle_event(const xcb_generic_event_t& event);
  Result<void> watch_geometry();
  bool changes_geometry(const xcb_generic_event_t& event);
  void sync_windows();
  void refresh_window_target();
  bool capture_once();
  bool compose_monitor();
  bool compose_window();
  bool read_image(FrameBuffer& buffer);
  void composite_window(xcb_window_t window, xcb_visualid_t visual, std::uint8_t op, std::int16_t src_x,
                        std::int16_t src_y, std::int16_t dst_x, std::int16_t dst_y, std::uint16_t w, std::uint16_t h);

  Connection conn_;
  Display display_;
  std::int32_t width_;
  std::int32_t height_;
  std::chrono::microseconds interval_;
  core::NewestSender<CapturedFrame> frames_;
  std::shared_ptr<FramePool> pool_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> use_shm_{false};
  std::atomic<bool> wanted_{true};  // always true unless on demand
  bool on_demand_ = false;          // set before the thread starts
  std::mutex control_lock_;
  std::optional<std::pair<std::int32_t, std::int32_t>> pending_resize_;
  std::optional<std::chrono::steady_clock::time_point> wanted_ready_at_;  // on demand; under `control_lock_`

  RenderFormats formats_;
  xcb_pixmap_t dest_pixmap_ = 0;
  xcb_render_picture_t dest_picture_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<FrameBuffer>> free_;

  // Monitor capture.
  DisplayCoordinates monitor_rect_;
  std::vector<TrackedWindow> windows_;  // bottom to top
  xcb_pixmap_t root_background_ = XCB_NONE;
  // Where the root has no `_XROOTPMAP_ID`: a window of ours over the monitor whose background is its
  // parent's (ParentRelative), redirected to a pixmap nobody draws on the screen. Cleared before each
  // frame, it holds the root's background as it is then, however it was set (a colour or a tile).
  xcb_window_t root_background_reader_ = XCB_WINDOW_NONE;
  bool structure_dirty_ = true;

  // Window capture.
  xcb_window_t top_ = XCB_WINDOW_NONE;
  DisplayCoordinates top_outer_;
  xcb_visualid_t top_visual_ = 0;
  DisplayCoordinates bounds_;
  bool target_viewable_ = false;
  xcb_damage_damage_t target_damage_ = 0;
  bool target_gone_ = false;

  bool content_dirty_ = true;
  std::uint64_t geometry_serial_ = 0;  // see `CapturedFrame::geometry_serial`
  std::optional<std::uint8_t> randr_event_base_;
  std::optional<std::chrono::steady_clock::time_point> last_arrival_;
  std::chrono::steady_clock::time_point next_capture_at_{};
  // The time of the last captures: the shortest is how long before a frame is wanted its capture starts,
  // so that a capture slower than that makes its consumer wait rather than leave the frame waiting.
  std::array<std::chrono::steady_clock::duration, 8> recent_capture_times_{};
  std::size_t captures_ = 0;
  std::chrono::steady_clock::duration capture_time() const {
    const std::size_t n = std::min(captures_, recent_capture_times_.size());
    if (n == 0) return {};
    return *std::min_element(recent_capture_times_.begin(),
                             recent_capture_times_.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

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
    start_root_background_reader();
    sync_windows();
  }
  TESSALY_TRY(allocate(width_, height_));
  return {};
}

Result<void> CaptureThread::setup_window_target() {
  const XWindow target = *display_.as_window();
  auto exists = TESSALY_TRY(window_exists(conn_, target));
  if (!exists) return std::unexpected(Error::invalid_display(display_));
  top_ = TESSALY_TRY(top_level_ancestor(conn_, target.id));
  TESSALY_TRY(conn_.check(xcb_composite_redirect_window_checked(conn_.get(), top_, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
                          fmt::format("CompositeRedirectWindow of {:#x}", top_)));
  // The target's properties: its frame extents and its state (iconic) are part of its geometry.
  const std::uint32_t top_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const std::uint32_t target_mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  TESSALY_TRY(conn_.check(xcb_change_window_attributes_checked(conn_.get(), top_, XCB_CW_EVENT_MASK,
                                                               top_ == target.id ? &target_mask : &top_mask),
                          fmt::format("ChangeWindowAttributes of {:#x}", top_)));
  if (top_ != target.id) xcb_change_window_attributes(conn_.get(), target.id, XCB_CW_EVENT_MASK, &target_mask);
  target_damage_ = xcb_generate_id(conn_.get());
  TESSALY_TRY(
      conn_.check(xcb_damage_create_checked(conn_.get(), target_damage_, top_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                  fmt::format("DamageCreate of {:#x}", top_)));
  refresh_window_target();
  return {};
}

void CaptureThread::refresh_window_target() {
  const XWindow target = *display_.as_window();
  auto attrs =
      conn_.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(conn_.get(), top_), "GetWindowAttributes");
  auto geo = conn_.reply(xcb_get_geometry_reply, xcb_get_geometry(conn_.get(), top_), "GetGeometry");
  auto bounds = window_frame_bounds(conn_, target);
  if (!attrs || !geo || !bounds) {
    target_viewable_ = false;
    return;
  }
  target_viewable_ = (*attrs)->map_state == XCB_MAP_STATE_VIEWABLE;
  top_visual_ = (*attrs)->visual;
  top_outer_ = {(*geo)->x, (*geo)->y, (*geo)->width + 2 * (*geo)->border_width,
                (*geo)->height + 2 * (*geo)->border_width};
  bounds_ = *bounds;
}

Result<void> CaptureThread::allocate(std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
  ++generation_;
  for (auto& b : free_)
    if (b->shm) b->shm->detach(conn_);
  free_.clear();
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  const std::size_t bytes = std::size_t{w} * h * 4;
  for (std::size_t i = 0; i < kPoolSize; ++i) {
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
  content_dirty_ = true;
  return {};
}

void CaptureThread::start_root_background_reader() {
  const xcb_window_t w = xcb_generate_id(conn_.get());
  const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
  const auto& m = monitor_rect_;
  auto made = conn_.check(
      xcb_create_window_checked(conn_.get(), XCB_COPY_FROM_PARENT, w, conn_.root(), static_cast<std::int16_t>(m.x),
                                static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(std::max(m.width, 1)),
                                static_cast<std::uint16_t>(std::max(m.height, 1)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values),
      "CreateWindow of the root background reader");
  if (!made) {
    TESSALY_WARN_TO(kCaptureLogTarget, "The root window's background is captured as black: {}",
                    made.error().display_text());
    return;
  }
  // Manual redirection keeps it off the screen; a compositing manager that already redirects the root's
  // windows refuses it (and then draws the desktop itself).
  auto redirected = conn_.check(xcb_composite_redirect_window_checked(conn_.get(), w, XCB_COMPOSITE_REDIRECT_MANUAL),
                                "CompositeRedirectWindow of the root background reader");
  if (!redirected) {
    TESSALY_INFO_TO(kCaptureLogTarget,
                    "The root window's background is captured as black, as its windows are redirected by another "
                    "program: {}",
                    redirected.error().display_text());
    xcb_destroy_window(conn_.get(), w);
    conn_.flush();
    return;
  }
  // Never captured, never in the way of the pointer, at the bottom of the stacking order.
  (void)set_excluded_from_capture(conn_, w);
  xcb_shape_rectangles(conn_.get(), XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, w, 0, 0, 0,
                       nullptr);
  const std::uint32_t below = XCB_STACK_MODE_BELOW;
  xcb_configure_window(conn_.get(), w, XCB_CONFIG_WINDOW_STACK_MODE, &below);
  xcb_map_window(conn_.get(), w);
  conn_.flush();
  root_background_reader_ = w;
}

void CaptureThread::place_root_background_reader() {
  if (root_background_reader_ == XCB_WINDOW_NONE) return;
  const auto& m = monitor_rect_;
  const std::uint32_t values[] = {static_cast<std::uint32_t>(m.x), static_cast<std::uint32_t>(m.y),
                                  static_cast<std::uint32_t>(std::max(m.width, 1)),
                                  static_cast<std::uint32_t>(std::max(m.height, 1))};
  xcb_configure_window(conn_.get(), root_background_reader_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
}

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
  auto tree = conn_.reply(xcb_query_tree_reply, xcb_query_tree(conn_.get(), conn_.root()), "QueryTree of the root");
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree->get());
  const int count = xcb_query_tree_children_length(tree->get());
  std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
  std::vector<xcb_get_geometry_cookie_t> geo_cookies;
  for (int i = 0; i < count; ++i) {
    attr_cookies.push_back(xcb_get_window_attributes(conn_.get(), children[i]));
    geo_cookies.push_back(xcb_get_geometry(conn_.get(), children[i]));
  }
  std::unordered_map<xcb_window_t, TrackedWindow> previous;
  for (auto& w : windows_) previous.emplace(w.id, w);
  std::vector<TrackedWindow> next;
  std::vector<std::pair<std::size_t, xcb_get_property_cookie_t>> exclusion_checks;
  const xcb_atom_t excluded_atom = conn_.atom(kCaptureExcludedProperty);
  for (int i = 0; i < count; ++i) {
    XcbReply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn_.get(), attr_cookies[static_cast<std::size_t>(i)], nullptr));
    XcbReply<xcb_get_geometry_reply_t> geo(
        xcb_get_geometry_reply(conn_.get(), geo_cookies[static_cast<std::size_t>(i)], nullptr));
    if (!attrs || !geo) continue;  // destroyed meanwhile
    TrackedWindow t;
    t.id = children[i];
    t.visual = attrs->visual;
    t.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    t.input_only = attrs->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    t.outer = {geo->x, geo->y, geo->width + 2 * geo->border_width, geo->height + 2 * geo->border_width};
    auto it = previous.find(t.id);
    const bool known = it != previous.end();
    if (known) {
      t.damage = it->second.damage;
      t.excluded = it->second.excluded;
    }
    // The exclusion is set before mapping, so it is read again whenever a window becomes viewable.
    if (t.viewable && (!known || !it->second.viewable))
      exclusion_checks.emplace_back(next.size(),
                                    xcb_get_property(conn_.get(), 0, t.id, excluded_atom, XCB_ATOM_ANY, 0, 0));
    next.push_back(t);
  }
  for (auto& [index, cookie] : exclusion_checks) {
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(conn_.get(), cookie, nullptr));
    next[index].excluded = r && r->type != XCB_ATOM_NONE;
  }
  bool changed = false;
  std::vector<const TrackedWindow*> before;
  std::vector<const TrackedWindow*> after;
  for (const auto& w : windows_)
    if (w.drawn()) before.push_back(&w);
  for (auto& w : next) {
    if (w.drawn() && w.damage == 0) {
      w.damage = xcb_generate_id(conn_.get());
      xcb_damage_create(conn_.get(), w.damage, w.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    } else if (w.excluded && w.damage != 0) {
      xcb_damage_destroy(conn_.get(), w.damage);
      w.damage = 0;
    }
    if (w.drawn()) after.push_back(&w);
  }
  // What the frame shows changes only when the drawn windows, their places or their order change.
  if (before.size() != after.size()) {
    changed = true;
  } else {
    for (std::size_t i = 0; i < before.size() && !changed; ++i)
      changed = before[i]->id != after[i]->id || !(before[i]->outer == after[i]->outer);
  }
  windows_ = std::move(next);
  if (changed) content_dirty_ = true;
}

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

void CaptureThread::handle_event(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & kEventTypeMask;
  if (changes_geometry(event)) {
    ++geometry_serial_;
    // Its owner learns of it with the next frame, so one comes even when nothing was drawn.
    content_dirty_ = true;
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
      if (e.window == conn_.root() && e.atom == conn_.atom("_XROOTPMAP_ID")) {
        auto background = get_cardinals(conn_, conn_.root(), e.atom);
        root_background_ = background && *background && !(*background)->empty() ? (**background)[0] : XCB_NONE;
        content_dirty_ = true;
      }
      break;
    }
    default:
      break;
  }
}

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
  const bool alpha = formats_.has_alpha[format->second];
  xcb_render_composite(conn_.get(), alpha ? op : std::uint8_t{XCB_RENDER_PICT_OP_SRC}, picture, XCB_NONE, dest_picture_,
                       src_x, src_y, 0, 0, dst_x, dst_y, w, h);
  xcb_render_free_picture(conn_.get(), picture);
  xcb_free_pixmap(conn_.get(), pixmap);
}

bool CaptureThread::compose_monitor() {
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  xcb_render_fill_rectangles(conn_.get(), XCB_RENDER_PICT_OP_SRC, dest_picture_, {0, 0, 0, 0xffff}, 1, &all);
  const auto& m = monitor_rect_;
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
    composite_window(win.id, win.visual, XCB_RENDER_PICT_OP_OVER, static_cast<std::int16_t>(part->x - win.outer.x),
                     static_cast<std::int16_t>(part->y - win.outer.y), static_cast<std::int16_t>(part->x - m.x),
                     static_cast<std::int16_t>(part->y - m.y), static_cast<std::uint16_t>(part->width),
                     static_cast<std::uint16_t>(part->height));
  }
  return true;
}

bool CaptureThread::compose_window() {
  if (!target_viewable_) return false;  // an unmapped window has no pixmap
  const xcb_rectangle_t all{0, 0, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  xcb_render_fill_rectangles(conn_.get(), XCB_RENDER_PICT_OP_SRC, dest_picture_, {0, 0, 0, 0xffff}, 1, &all);
  const auto w = static_cast<std::uint16_t>(std::clamp(std::min(width_, bounds_.width), 0, 65535));
  const auto h = static_cast<std::uint16_t>(std::clamp(std::min(height_, bounds_.height), 0, 65535));
  composite_window(top_, top_visual_, XCB_RENDER_PICT_OP_SRC, static_cast<std::int16_t>(bounds_.x - top_outer_.x),
                   static_cast<std::int16_t>(bounds_.y - top_outer_.y), 0, 0, w, h);
  return true;
}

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
      TESSALY_DEBUG_TO(kCaptureLogTarget, "Skipping a frame: {}", r.error().display_text());
      return false;
    }
  } else {
    auto r =
        conn_.reply(xcb_get_image_reply,
                    xcb_get_image(conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, dest_pixmap_, 0, 0, w, h, ~0u), "GetImage");
    if (!r) {
      TESSALY_DEBUG_TO(kCaptureLogTarget, "Skipping a frame: {}", r.error().display_text());
      return false;
    }
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(r->get()));
    std::memcpy(buffer.data(), xcb_get_image_data(r->get()), std::min(length, bytes));
  }
  force_opaque(buffer.data(), bytes / 4);
  return true;
}

bool CaptureThread::capture_once() {
  const auto started = std::chrono::steady_clock::now();
  auto buffer = std::move(free_.back());
  free_.pop_back();
  // Damage from before this point is in this frame; anything later asks for the next one.
  if (is_window()) {
    xcb_damage_subtract(conn_.get(), target_damage_, XCB_NONE, XCB_NONE);
  } else {
    for (const auto& w : windows_)
      if (w.damage) xcb_damage_subtract(conn_.get(), w.damage, XCB_NONE, XCB_NONE);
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
  if (last_arrival_) delta = std::max(now - *last_arrival_, std::chrono::steady_clock::duration::zero());
  last_arrival_ = now;
  auto sent = frames_.send(CapturedFrame{FramePixels(pool_, std::move(buffer)), now, delta, geometry_serial_});
  if (!sent) stop_.store(true);  // nobody receives any more
  return true;
}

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
      resize.swap(pending_resize_);
    }
    if (resize) {
      if (!is_window()) {
        if (auto monitor = find_monitor(conn_, *display_.as_monitor())) {
          monitor_rect_ = monitor->rect;
          place_root_background_reader();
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
    take_returned_buffers();
    if (structure_dirty_) sync_windows();

    const bool capturable = (!is_window() || target_viewable_) && wanted_.load();
    auto start_at = next_capture_at_;
    if (on_demand_) {
      std::lock_guard lock(control_lock_);
      if (wanted_ready_at_) start_at = std::max(start_at, *wanted_ready_at_ - capture_time());
    }
    const auto now = std::chrono::steady_clock::now();
    if (content_dirty_ && capturable && !free_.empty() && now >= start_at) {
      content_dirty_ = false;
      next_capture_at_ = now + interval_;
      if (on_demand_) {
        std::lock_guard lock(control_lock_);
        wanted_.store(false);
        wanted_ready_at_.reset();
      }
      if (!capture_once() && on_demand_) request_frame_by({});  // skipped: still owed
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (content_dirty_ && capturable && !free_.empty()) deadline = start_at;
    wait_for_events(conn_, &pool_->wakeup, deadline);
  }
  release_x_resources();
  ended_.store(true);
  // Dropping the sender closes the channel, so the receiver learns that no frame will come.
  { [[maybe_unused]] const auto closing = std::move(frames_); }
}

// ---- CaptureSession -----------------------------------------------------------------------------------

struct CaptureSession::State {
  std::unique_ptr<CaptureThread> worker;
  std::thread thread;
  std::optional<core::NewestReceiver<CapturedFrame>> frames;

  ~State() {
    if (worker) worker->request_stop();
    if (thread.joinable()) thread.join();
  }
};

CaptureSession::CaptureSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;
CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
  CaptureSession gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}
CaptureSession::~CaptureSession() = default;

Result<CaptureSession> CaptureSession::start(const Display& display, std::int32_t width, std::int32_t height,
                                             std::uint32_t refresh_rate, CaptureOptions options) {
  TESSALY_INFO_TO(kCaptureLogTarget, "Starting capture of `{}` at {}x{}", display_debug_string(display), width, height);
  auto conn = TESSALY_TRY(Connection::open());
  if (!options.allow_shm) conn.disable_shm();
  auto [tx, rx] = core::newest_channel<CapturedFrame>();
  auto state = std::make_unique<State>();
  state->frames.emplace(std::move(rx));
  const bool shm = conn.has_shm();
  state->worker = std::make_unique<CaptureThread>(std::move(conn), display, width, height, refresh_rate, std::move(tx),
                                                  std::make_shared<FramePool>());
  state->worker->set_shm(shm);
  state->worker->set_on_demand(options.on_demand);
  TESSALY_TRY(state->worker->setup());
  state->thread = core::start_named_thread(
      "capture", [worker = state->worker.get()] { worker->run(); },
      [](const PanicInfo&) { TESSALY_ERROR_TO(kCaptureLogTarget, "The capture thread panicked"); });
  return CaptureSession(std::move(state));
}

core::NewestReceiver<CapturedFrame>& CaptureSession::frames() { return *state_->frames; }

Result<void> CaptureSession::resize(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0)
    return std::unexpected(platform_error(fmt::format("Cannot capture frames of {}x{} pixels", width, height)));
  state_->worker->request_resize(width, height);
  return {};
}

void CaptureSession::request_frame() { state_->worker->request_frame_by({}); }
void CaptureSession::request_frame_by(std::chrono::steady_clock::time_point ready_at) {
  state_->worker->request_frame_by(ready_at);
}

bool CaptureSession::uses_shm() const { return state_->worker->uses_shm(); }
bool CaptureSession::has_ended() const { return state_->worker->ended(); }

}  // namespace tessaly::platform
