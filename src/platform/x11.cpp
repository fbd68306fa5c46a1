/*
 * Wraps an xcb connection for the platform layer: it opens the display, negotiates extensions,
 * caches atoms, reads properties, waits for events and turns X failures into Error values.
 * Connection owns the xcb handle, and open finishes the extension queries before a caller gets the
 * object. wait_for_events may take one event off the queue and park it in held_, and poll_event
 * hands that one out first, so events should be fetched through poll_event to keep them complete
 * and in order. The atom cache has a lock, held only around the map and not while waiting for the
 * server.
 */
#include "platform/x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "core/panic.hpp"

namespace tessaly::platform {

// The table is indexed by the core protocol's error number, so its order must not change: 3 is
// BadWindow, 17 BadImplementation. Extensions get their error numbers from the server, so higher
// codes have no fixed name.
std::string_view x_error_name(std::uint8_t code) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "Success",   "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  if (code < kNames.size()) return kNames[code];
  return "extension error";
}

// The raw X code is kept as the PlatformError's code, so that callers can tell errors apart
// without parsing text, as is_bad_window does. The message reads like `GetGeometry: X error
// BadDrawable (request 14.0, resource 0x2a)`.
Error x_error(const xcb_generic_error_t& error, std::string_view what) {
  return Error::windows(
      PlatformError(error.error_code,
                    fmt::format("{}: X error {} (request {}.{}, resource {:#x})", what, x_error_name(error.error_code),
                                error.major_code, error.minor_code, error.resource_id)));
}

// The meaning of `code` depends on the caller: it is an errno after a failed file read, but xcb's
// connection error number in open and status.
Error platform_error(std::string message, std::int64_t code) {
  return Error::windows(PlatformError(code, std::move(message)));
}

// ---- Connection ---------------------------------------------------------------------------------------

Result<Connection> Connection::open(const char* display_name) {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display_name, &screen_number);
  // xcb_connect returns an object even when it fails, so the failure shows only here, and that
  // object must still be released with xcb_disconnect.
  if (const int err = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return std::unexpected(platform_error(
        fmt::format("Failed to connect to the X display `{}`",
                    display_name ? display_name : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")),
        err));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Each step lowers `rem`. Asking for screen 1 on a display with a single screen takes one step,
  // leaves `rem` at 0 and ends in the error below.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    return std::unexpected(platform_error(fmt::format("The X display has no screen {}", screen_number)));
  }
  // From here on `c` owns the handle and its destructor disconnects. The screen pointer refers to
  // setup data inside the connection, so it is valid for as long as the connection is open.
  Connection c(conn, it.data);
  c.query_extensions();
  return c;
}

// The version requests are all sent before the first reply is read, to save round trips. The
// versions in the replies are not compared with anything: a has_ flag says that the extension is
// there and answered.
void Connection::query_extensions() {
  // Prefetch in one go, then negotiate the versions whose requests we use.
  xcb_prefetch_extension_data(conn_, &xcb_shm_id);
  xcb_prefetch_extension_data(conn_, &xcb_composite_id);
  xcb_prefetch_extension_data(conn_, &xcb_damage_id);
  xcb_prefetch_extension_data(conn_, &xcb_render_id);
  xcb_prefetch_extension_data(conn_, &xcb_xfixes_id);
  xcb_prefetch_extension_data(conn_, &xcb_randr_id);
  xcb_prefetch_extension_data(conn_, &xcb_shape_id);
  // Waits for the prefetched answer if it has not arrived. The returned data belongs to xcb's
  // cache and must not be freed.
  auto present = [this](xcb_extension_t* ext) -> const xcb_query_extension_reply_t* {
    const auto* r = xcb_get_extension_data(conn_, ext);
    return r && r->present ? r : nullptr;
  };
  const auto* shm = present(&xcb_shm_id);
  const auto* composite = present(&xcb_composite_id);
  const auto* damage = present(&xcb_damage_id);
  const auto* render = present(&xcb_render_id);
  const auto* xfixes = present(&xcb_xfixes_id);
  const auto* randr = present(&xcb_randr_id);

  // A cookie stays zero when its extension is missing, so each reply below is fetched under the
  // same condition as its request.
  xcb_shm_query_version_cookie_t shm_c{};
  xcb_composite_query_version_cookie_t comp_c{};
  xcb_xfixes_query_version_cookie_t fix_c{};
  xcb_damage_query_version_cookie_t dmg_c{};
  xcb_render_query_version_cookie_t ren_c{};
  xcb_randr_query_version_cookie_t rr_c{};
  if (shm) shm_c = xcb_shm_query_version(conn_);
  if (composite) comp_c = xcb_composite_query_version(conn_, 0, 4);
  if (xfixes) fix_c = xcb_xfixes_query_version(conn_, 5, 0);  // Damage needs XFixes negotiated first
  if (damage) dmg_c = xcb_damage_query_version(conn_, 1, 1);
  if (render) ren_c = xcb_render_query_version(conn_, 0, 11);
  if (randr) rr_c = xcb_randr_query_version(conn_, 1, 6);
  if (shm) {
    XcbReply<xcb_shm_query_version_reply_t> r(xcb_shm_query_version_reply(conn_, shm_c, nullptr));
    has_shm_ = r != nullptr;
    // The server assigns event numbers per extension; the base must be added to an extension's own
    // event number to recognise its events.
    shm_event_base_ = shm->first_event;
  }
  if (composite) has_composite_ = XcbReply<void>(xcb_composite_query_version_reply(conn_, comp_c, nullptr)) != nullptr;
  // Only the negotiation matters, but the reply still has to be collected and freed.
  if (xfixes) XcbReply<void>(xcb_xfixes_query_version_reply(conn_, fix_c, nullptr));
  if (damage) {
    // The reply is tested before `xfixes`, so it is collected even when XFixes is missing. Damage
    // is then reported as absent, because it depends on XFixes.
    has_damage_ = XcbReply<void>(xcb_damage_query_version_reply(conn_, dmg_c, nullptr)) != nullptr && xfixes;
    damage_event_base_ = damage->first_event;
  }
  if (render) has_render_ = XcbReply<void>(xcb_render_query_version_reply(conn_, ren_c, nullptr)) != nullptr;
  if (randr) XcbReply<void>(xcb_randr_query_version_reply(conn_, rr_c, nullptr));
}

// Takes the handle and leaves null behind, so that only one destructor disconnects. The atom lock
// is not moved, since each object has its own; no other thread may use either object meanwhile.
Connection::Connection(Connection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      screen_(other.screen_),
      atoms_(std::move(other.atoms_)),
      has_shm_(other.has_shm_),
      has_composite_(other.has_composite_),
      has_damage_(other.has_damage_),
      has_render_(other.has_render_),
      damage_event_base_(other.damage_event_base_),
      shm_event_base_(other.shm_event_base_),
      held_(std::move(other.held_)),
      geometry_cache_(std::move(other.geometry_cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Takes over the old connection and closes it at the end of this block, once the new one is in
    // place.
    Connection gone(std::move(*this));
    conn_ = std::exchange(other.conn_, nullptr);
    screen_ = other.screen_;
    atoms_ = std::move(other.atoms_);
    has_shm_ = other.has_shm_;
    has_composite_ = other.has_composite_;
    has_damage_ = other.has_damage_;
    has_render_ = other.has_render_;
    damage_event_base_ = other.damage_event_base_;
    shm_event_base_ = other.shm_event_base_;
    held_ = std::move(other.held_);
    geometry_cache_ = std::move(other.geometry_cache_);
  }
  return *this;
}

Connection::~Connection() {
  if (conn_) xcb_disconnect(conn_);
}

XcbReply<xcb_generic_event_t> Connection::poll_event() const {
  // Moving the parked event out also empties held_, so it is delivered once. No lock guards held_,
  // so polling and waiting on a connection belong to one thread at a time. A null result means no
  // event or a broken connection; status tells which.
  if (held_) return std::move(held_);
  return XcbReply<xcb_generic_event_t>(xcb_poll_for_event(conn_));
}

// Asks xcb's own record without a round trip. An xcb connection does not recover from an error, so
// once this fails it keeps failing.
Result<void> Connection::status() const {
  if (const int err = xcb_connection_has_error(conn_))
    return std::unexpected(platform_error("The connection to the X server is broken", err));
  return {};
}

// Creates the atom on the server if nobody has yet. Two threads may ask for the same new name at
// once, which is harmless: the server gives both the same atom, and emplace keeps the first entry.
xcb_atom_t Connection::atom(std::string_view name) {
  {
    std::lock_guard lock(atoms_lock_);
    if (auto it = atoms_.find(std::string(name)); it != atoms_.end()) return it->second;
  }
  const auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
  XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookie, nullptr));
  // A failure is not cached, so the next call tries again. get_property treats this None as an
  // absent property.
  if (!r) return XCB_ATOM_NONE;
  std::lock_guard lock(atoms_lock_);
  atoms_.emplace(std::string(name), r->atom);
  return r->atom;
}

// Sends all the requests before reading a reply, so many names cost about one round trip instead
// of one each. A name that fails is left out, and atom asks for it again when it is needed.
void Connection::preload_atoms(std::span<const std::string_view> names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  cookies.reserve(names.size());
  for (auto name : names)
    cookies.push_back(xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
    if (!r) continue;
    std::lock_guard lock(atoms_lock_);
    atoms_.emplace(std::string(names[i]), r->atom);
  }
}

Result<std::string> Connection::atom_name(xcb_atom_t atom) const {
  auto r = TESSALY_TRY(
      reply(xcb_get_atom_name_reply, xcb_get_atom_name(conn_, atom), fmt::format("GetAtomName of {}", atom)));
  // The name in the reply has no terminating NUL, so its length must be passed.
  return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

// The cookie must come from a request's `_checked` variant; the error of an unchecked request
// arrives as an event and would be missed here. This waits for the server.
Result<void> Connection::check(xcb_void_cookie_t cookie, std::string_view what) const {
  if (xcb_generic_error_t* error = xcb_request_check(conn_, cookie)) {
    XcbReply<xcb_generic_error_t> owned(error);
    return std::unexpected(x_error(*error, what));
  }
  // xcb_request_check also returns null when the connection has broken, so no error is not yet
  // success.
  return status();
}

// The server handles a client's requests in order, so the reply to this cheap one shows that all
// earlier ones have been processed.
Result<void> Connection::round_trip() const {
  TESSALY_TRY(reply(xcb_get_input_focus_reply, xcb_get_input_focus(conn_), "GetInputFocus"));
  return {};
}

// ---- Properties ---------------------------------------------------------------------------------------

std::vector<std::uint32_t> Property::cardinals() const {
  // Bytes of another format are not 32-bit values, so they give an empty list. A remainder of
  // fewer than four bytes would be dropped by the division below.
  if (format != 32) return {};
  std::vector<std::uint32_t> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

Result<std::optional<Property>> get_property(const Connection& c, xcb_window_t window, xcb_atom_t property,
                                             xcb_atom_t type, std::uint32_t max_bytes) {
  // Asking the server for atom None would be a BadAtom error; here it counts as an absent
  // property.
  if (property == XCB_ATOM_NONE) return std::optional<Property>();
  // The protocol counts length in 4-byte units, so the limit is rounded up: 10 bytes become 3
  // units, or 12 bytes. A longer property is cut there without notice to the caller.
  const auto cookie = xcb_get_property(c.get(), 0, window, property, type, 0, (max_bytes + 3) / 4);
  auto r = TESSALY_TRY(c.reply(xcb_get_property_reply, cookie, fmt::format("GetProperty of {:#x}", window)));
  if (r->type == XCB_ATOM_NONE || r->format == 0) return std::optional<Property>();
  // On a type mismatch the server names the actual type but sends no value, so this too counts as
  // absent.
  if (type != XCB_ATOM_ANY && r->type != type) return std::optional<Property>();
  Property p;
  p.type = r->type;
  p.format = r->format;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r.get()));
  // Copied, because the value lies inside the reply, which is freed on return.
  p.bytes.assign(data, data + xcb_get_property_value_length(r.get()));
  return std::optional<Property>(std::move(p));
}

Result<std::optional<std::vector<std::uint32_t>>> get_cardinals(const Connection& c, xcb_window_t window,
                                                                xcb_atom_t property) {
  auto p = TESSALY_TRY(get_property(c, window, property));
  // Checks the format but not the type, so it also reads lists of atoms; net_wm_state depends on
  // that. Absent and empty stay distinct: no value against an empty list.
  if (!p || p->format != 32) return std::optional<std::vector<std::uint32_t>>();
  return std::optional<std::vector<std::uint32_t>>(p->cardinals());
}

// ---- Waiting ------------------------------------------------------------------------------------------

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) TESSALY_PANIC("eventfd failed: {}", std::strerror(errno));
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds one to the eventfd's counter. Several signals before a drain merge into a single wakeup.
void Wakeup::signal() const {
  const std::uint64_t one = 1;
  // A full counter still wakes the reader, so a failed write loses nothing.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

// One read returns the whole count and resets it to zero. With nothing signalled it fails at once,
// since the descriptor does not block.
void Wakeup::drain() const {
  std::uint64_t value = 0;
  [[maybe_unused]] const auto n = ::read(fd_, &value, sizeof value);
}

WaitOutcome wait_for_events(const Connection& c, const Wakeup* wakeup,
                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Requests still in xcb's buffer must go out first, or this could sleep waiting for events that
  // they would cause.
  c.flush();
  // Reading an earlier reply may already have moved events from the socket into xcb's queue, where
  // poll cannot see them. Without this look the wait could sleep with an event at hand.
  if (!c.held_) c.held_.reset(xcb_poll_for_queued_event(c.get()));
  if (c.held_) return WaitOutcome::Events;
  std::array<pollfd, 2> fds{};
  fds[0] = {c.fd(), POLLIN, 0};
  nfds_t count = 1;
  if (wakeup) {
    fds[1] = {wakeup->fd(), POLLIN, 0};
    count = 2;
  }
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. The
      // bounds turn a passed deadline into 0 and keep a distant one within an int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), 1 << 30)));
    }
    const int n = ::poll(fds.data(), count, timeout_ms);
    if (n < 0) {
      // The loop computes the time left afresh, so interruptions by signals do not lengthen the
      // wait.
      if (errno == EINTR) continue;
      return WaitOutcome::Events;  // let the caller find the broken connection
    }
    if (n == 0) return WaitOutcome::TimedOut;
    // The wakeup goes before X input. Nothing is lost: unread data stays in the socket and ends
    // the next wait at once.
    if (count == 2 && (fds[1].revents & POLLIN)) {
      wakeup->drain();
      return WaitOutcome::Woken;
    }
    // Readable may also mean a reply or a closed socket, so the caller must expect poll_event to
    // return nothing.
    return WaitOutcome::Events;
  }
}

// Climbs one parent per round trip. For a client inside a frame, the first query gives the frame
// and the second gives the root as parent, so the frame is returned. The root itself has no parent
// and comes back unchanged.
Result<xcb_window_t> top_level_ancestor(const Connection& c, xcb_window_t window) {
  xcb_window_t current = window;
  // Bounds the climb if the tree keeps changing meanwhile; after 64 steps the window reached so
  // far is returned.
  for (int depth = 0; depth < 64; ++depth) {
    auto tree = TESSALY_TRY(
        c.reply(xcb_query_tree_reply, xcb_query_tree(c.get(), current), fmt::format("QueryTree of {:#x}", current)));
    if (tree->parent == c.root() || tree->parent == XCB_WINDOW_NONE) return current;
    current = tree->parent;
  }
  return current;
}

}  // namespace tessaly::platform
