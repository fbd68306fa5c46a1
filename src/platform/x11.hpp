#pragma once

// The X11 connection and the small helpers every platform module uses: replies owned by RAII, X errors
// turned into `Error::windows`, interned atoms, window properties, and a wakeable wait on the
// connection's socket. A `Connection` belongs to one thread at a time; threads that talk to the server
// open their own.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "core/error.hpp"

namespace tessaly::platform {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// An event's response_type without the top bit, which marks events sent by SendEvent.
inline constexpr std::uint8_t kEventTypeMask = 0x7f;

// `what` names the request: "GetWindowAttributes of 0x400001".
Error x_error(const xcb_generic_error_t& error, std::string_view what);
Error platform_error(std::string message, std::int64_t code = 0);
std::string_view x_error_name(std::uint8_t code);

enum class WaitOutcome : std::uint8_t { Events, Woken, TimedOut };
class Wakeup;

// Thread rule: one thread at a time uses a connection, and every user in the program opens its own
// (moving it to the thread that then owns it is fine). The held event (`poll_event`, `wait_for_events`)
// and the extension flags (`disable_shm`) are unguarded; only the atom cache has a lock
// (`atoms_lock_`), which nothing relies on beyond that.
class Connection {
 public:
  // Opens `display_name`, or $DISPLAY when null, and checks the extensions the layer relies on.
  static Result<Connection> open(const char* display_name = nullptr);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  xcb_connection_t* get() const { return conn_; }
  const xcb_screen_t& screen() const { return *screen_; }
  xcb_window_t root() const { return screen_->root; }
  int fd() const { return xcb_get_file_descriptor(conn_); }
  void flush() const { xcb_flush(conn_); }

  // The next event: one that `wait_for_events` found already queued, else one read from the socket, else
  // none. Event loops take their events here rather than from xcb directly.
  XcbReply<xcb_generic_event_t> poll_event() const;

  // Fails once the connection is broken (the server went away).
  Result<void> status() const;

  // Cached; interning never fails on a healthy connection, so a failure yields XCB_ATOM_NONE.
  xcb_atom_t atom(std::string_view name);
  // Interns every name with one round trip (for start-up).
  void preload_atoms(std::span<const std::string_view> names);
  Result<std::string> atom_name(xcb_atom_t atom) const;

  Result<void> check(xcb_void_cookie_t cookie, std::string_view what) const;
  // Returns once the server has done every request sent before.
  Result<void> round_trip() const;

  // Waits for the reply of `cookie`: `auto r = TESSALY_TRY(c.reply(xcb_get_geometry_reply, cookie, "..."))`.
  template <class ReplyFn, class Cookie>
  auto reply(ReplyFn fn, Cookie cookie, std::string_view what) const -> Result<XcbReply<
      std::remove_pointer_t<std::invoke_result_t<ReplyFn, xcb_connection_t*, Cookie, xcb_generic_error_t**>>>> {
    xcb_generic_error_t* error = nullptr;
    auto* r = fn(conn_, cookie, &error);
    using R = std::remove_pointer_t<decltype(r)>;
    if (error) {
      std::free(r);
      XcbReply<xcb_generic_error_t> owned(error);
      return std::unexpected(x_error(*error, what));
    }
    if (!r) {
      TESSALY_TRY(status());
      return std::unexpected(platform_error(fmt::format("{}: no reply from the X server", what)));
    }
    return XcbReply<R>(r);
  }

  // What the display geometry query keeps between its calls on this connection (monitors.cpp): whether it
  // interned its atoms, and `Xft.dpi` with the root's RESOURCE_MANAGER bytes it was read from (absent: the
  // root had none), so the resource database is parsed again only when the property changes.
  struct GeometryCache {
    bool atoms_interned = false;
    bool dpi_valid = false;
    std::optional<std::vector<std::uint8_t>> resource_manager;
    std::uint32_t dpi = 0;
  };
  GeometryCache& geometry_cache() { return geometry_cache_; }

  bool has_shm() const { return has_shm_; }
  // Makes the users of this connection take the plain-request paths (the fallback when the server has no
  // MIT-SHM, or the client cannot share memory with it).
  void disable_shm() { has_shm_ = false; }
  bool has_composite() const { return has_composite_; }
  bool has_damage() const { return has_damage_; }
  bool has_render() const { return has_render_; }
  std::uint8_t damage_event_base() const { return damage_event_base_; }
  std::uint8_t shm_event_base() const { return shm_event_base_; }

 private:
  Connection(xcb_connection_t* conn, const xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  void query_extensions();

  xcb_connection_t* conn_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  mutable std::mutex atoms_lock_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
  bool has_shm_ = false;
  bool has_composite_ = false;
  bool has_damage_ = false;
  bool has_render_ = false;
  std::uint8_t damage_event_base_ = 0;
  std::uint8_t shm_event_base_ = 0;
  // An event that arrived while a reply was awaited sits in xcb's queue, where polling the socket cannot
  // see it: `wait_for_events` takes it out and keeps it here.
  mutable XcbReply<xcb_generic_event_t> held_;
  GeometryCache geometry_cache_;

  friend WaitOutcome wait_for_events(const Connection& c, const Wakeup* wakeup,
                                     std::optional<std::chrono::steady_clock::time_point> deadline);
};

// ---- Properties ---------------------------------------------------------------------------------------

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;  // 8, 16 or 32
  std::vector<std::uint8_t> bytes;

  std::vector<std::uint32_t> cardinals() const;  // format 32 only, else empty
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// Absent when the window has no such property (or one of another type when `type` is not Any).
Result<std::optional<Property>> get_property(const Connection& c, xcb_window_t window, xcb_atom_t property,
                                             xcb_atom_t type = XCB_ATOM_ANY, std::uint32_t max_bytes = 1 << 20);
Result<std::optional<std::vector<std::uint32_t>>> get_cardinals(const Connection& c, xcb_window_t window,
                                                                xcb_atom_t property);

// ---- Waiting ------------------------------------------------------------------------------------------

// An eventfd that any thread can signal to wake a thread blocked in `wait_for_events`. Thread rule:
// `signal` from any thread; `drain` only from the one thread that waits on it.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void signal() const;
  void drain() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Blocks until an event is there to take with `poll_event`, `wakeup` is signalled or the deadline passes
// (none: no limit). Flushes first.
WaitOutcome wait_for_events(const Connection& c, const Wakeup* wakeup,
                            std::optional<std::chrono::steady_clock::time_point> deadline);

// Geometry of a drawable in root coordinates when it is a window: outer corner and size with its border.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The ancestor of `window` that is a child of the root (the window itself for a top-level).
Result<xcb_window_t> top_level_ancestor(const Connection& c, xcb_window_t window);

}  // namespace tessaly::platform
