#include "platform/overlay.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/shm.hpp"

namespace tessaly::platform {

namespace {
// The presenter is the display process's render provider; it logs under that name.
constexpr std::string_view kOverlayLogTarget = "tessaly_lib::display_process::render_provider";
}  // namespace

// ---- Presenter ----------------------------------------------------------------------------------------

struct Presenter::State {
  struct Buffer {
    std::optional<ShmSegment> shm;
    bool busy = false;  // the server has not finished reading it
  };

  Connection conn;
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_gcontext_t gc = 0;
  // The last painted picture, kept by the server. Frames are put here, then copied to the window; it is
  // also the window's background, so the server itself paints it wherever the window is exposed (mapped
  // again after a hide, uncovered, made larger) before any frame arrives: what was censored stays so.
  xcb_pixmap_t picture = XCB_NONE;
  std::uint8_t depth = 24;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool shm = false;
  std::vector<Buffer> buffers;
  std::size_t next = 0;
  std::optional<std::size_t> lent;  // the buffer `free_buffer` named, until it is presented
  std::optional<Error> failure;     // the window went away

  explicit State(Connection c) : conn(std::move(c)) {}
  ~State() {
    for (auto& b : buffers)
      if (b.shm) b.shm->detach(conn);
    // The window keeps its background: the server holds the pixmap for as long as the window uses it.
    if (picture != XCB_NONE) xcb_free_pixmap(conn.get(), picture);
    if (gc) xcb_free_gc(conn.get(), gc);
    conn.flush();
  }

  Result<void> allocate(std::uint32_t w, std::uint32_t h) {
    for (auto& b : buffers)
      if (b.shm) b.shm->detach(conn);
    buffers.clear();
    lent.reset();
    width = w;
    height = h;
    // The window shows the previous picture until the first frame of the new size is put.
    if (picture != XCB_NONE) xcb_free_pixmap(conn.get(), picture);
    picture = xcb_generate_id(conn.get());
    TESSALY_TRY(conn.check(xcb_create_pixmap_checked(conn.get(), depth, picture, window, static_cast<std::uint16_t>(w),
                                                     static_cast<std::uint16_t>(h)),
                           fmt::format("CreatePixmap of {}x{} for the overlay", w, h)));
    if (!shm) return {};
    for (int i = 0; i < 2; ++i) {
      auto segment = ShmSegment::create(conn, std::size_t{w} * h * 4);
      if (!segment) {
        TESSALY_WARN_TO(kOverlayLogTarget, "Presenting without shared memory: {}", segment.error().display_text());
        shm = false;
        buffers.clear();
        return {};
      }
      buffers.push_back({std::move(*segment), false});
    }
    return {};
  }

  void handle(const xcb_generic_event_t& event) {
    if (event.response_type == 0) {
      const auto& e = reinterpret_cast<const xcb_generic_error_t&>(event);
      if (e.error_code == XCB_DRAWABLE || e.error_code == XCB_WINDOW)
        failure = platform_error(fmt::format("The overlay window {:#x} no longer exists", window), e.error_code);
      return;
    }
    if ((event.response_type & kEventTypeMask) == conn.shm_event_base() + XCB_SHM_COMPLETION) {
      const auto& e = reinterpret_cast<const xcb_shm_completion_event_t&>(event);
      for (auto& b : buffers)
        if (b.shm && b.shm->seg() == e.shmseg) b.busy = false;
    }
  }

  void poll_events() {
    while (auto event = conn.poll_event()) {
      handle(*event);
    }
  }
};

namespace {
// Puts a whole shared buffer into the picture; the server reports with a completion when it has read it.
template <class State, class Buffer>
void put_shm(State& s, Buffer& b) {
  xcb_shm_put_image(s.conn.get(), s.picture, s.gc, static_cast<std::uint16_t>(s.width),
                    static_cast<std::uint16_t>(s.height), 0, 0, static_cast<std::uint16_t>(s.width),
                    static_cast<std::uint16_t>(s.height), 0, 0, s.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 1, b.shm->seg(), 0);
  b.busy = true;
}
}  // namespace

Presenter::Presenter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Presenter::Presenter(Presenter&&) noexcept = default;
Presenter& Presenter::operator=(Presenter&& other) noexcept {
  Presenter gone(std::move(*this));
  state_ = std::move(other.state_);
  return *this;
}
Presenter::~Presenter() = default;

Result<Presenter> Presenter::create(xcb_window_t window, std::uint32_t width, std::uint32_t height,
                                    PresenterOptions options) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767)
    return std::unexpected(platform_error(fmt::format("Cannot present frames of {}x{} pixels", width, height)));
  auto conn = TESSALY_TRY(Connection::open());
  if (!options.allow_shm) conn.disable_shm();
  auto state = std::make_unique<State>(std::move(conn));
  auto& c = state->conn;
  state->window = window;
  auto geo = TESSALY_TRY(c.reply(xcb_get_geometry_reply, xcb_get_geometry(c.get(), window),
                                 fmt::format("GetGeometry of the overlay {:#x}", window)));
  state->depth = geo->depth;
  if (state->depth != 24 && state->depth != 32)
    return std::unexpected(platform_error(fmt::format("Cannot present on a window of depth {}", state->depth)));
  state->gc = xcb_generate_id(c.get());
  TESSALY_TRY(c.check(xcb_create_gc_checked(c.get(), state->gc, window, 0, nullptr), "CreateGC for the overlay"));
  state->shm = c.has_shm();
  TESSALY_TRY(state->allocate(width, height));
  return Presenter(std::move(state));
}

Result<bool> Presenter::present(std::span<const std::uint8_t> bgra, std::uint32_t stride) {
  auto& s = *state_;
  const std::size_t row_bytes = std::size_t{s.width} * 4;
  if (stride < row_bytes || bgra.size() < std::size_t{stride} * (s.height - 1) + row_bytes)
    return std::unexpected(
        platform_error(fmt::format("A frame of {} bytes with rows of {} bytes does not fill {}x{} pixels", bgra.size(),
                                   stride, s.width, s.height)));
  s.poll_events();
  if (s.failure) return std::unexpected(*s.failure);
  TESSALY_TRY(s.conn.status());
  const auto own = std::find_if(s.buffers.begin(), s.buffers.end(),
                                [&](const auto& b) { return b.shm && b.shm->data() == bgra.data(); });
  if (own != s.buffers.end()) {
    // Painted in place: sent as it is, from the buffer that was lent for it and nothing else.
    const auto index = static_cast<std::size_t>(own - s.buffers.begin());
    if (s.lent != index || own->busy || stride != row_bytes)
      return std::unexpected(platform_error("A frame in a buffer the presenter did not lend for it cannot be sent"));
    s.lent.reset();
    put_shm(s, *own);
    s.next = 1 - index;
  } else if (s.shm) {
    auto& b = s.buffers[s.next];
    if (b.busy) {
      auto& other = s.buffers[1 - s.next];
      if (other.busy) return false;  // the server is behind: drop rather than wait
      s.next = 1 - s.next;
    }
    auto& target = s.buffers[s.next];
    if (s.lent == s.next) s.lent.reset();  // overwritten: what was painted there is gone
    for (std::uint32_t y = 0; y < s.height; ++y)
      std::memcpy(target.shm->data() + y * row_bytes, bgra.data() + std::size_t{y} * stride, row_bytes);
    put_shm(s, target);
    s.next = 1 - s.next;
  } else {
    // Bands of whole rows that fit in one request.
    const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(s.conn.get())} * 4 - 64;
    const std::uint32_t rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, max_bytes / row_bytes));
    std::vector<std::uint8_t> band;
    for (std::uint32_t y = 0; y < s.height; y += rows) {
      const std::uint32_t n = std::min(rows, s.height - y);
      const std::uint8_t* src = bgra.data() + std::size_t{y} * stride;
      if (stride != row_bytes) {
        band.resize(row_bytes * n);
        for (std::uint32_t r = 0; r < n; ++r)
          std::memcpy(band.data() + r * row_bytes, src + std::size_t{r} * stride, row_bytes);
        src = band.data();
      }
      xcb_put_image(s.conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, s.picture, s.gc, static_cast<std::uint16_t>(s.width),
                    static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0, s.depth,
                    static_cast<std::uint32_t>(row_bytes * n), src);
    }
  }
  xcb_copy_area(s.conn.get(), s.picture, s.window, s.gc, 0, 0, 0, 0, static_cast<std::uint16_t>(s.width),
                static_cast<std::uint16_t>(s.height));
  // Set again with every frame: the protocol leaves open whether a server copies a background pixmap.
  xcb_change_window_attributes(s.conn.get(), s.window, XCB_CW_BACK_PIXMAP, &s.picture);
  s.conn.flush();
  return true;
}

std::size_t Presenter::buffer_count() const { return state_->buffers.size(); }

std::span<std::uint8_t> Presenter::buffer(std::size_t index) const {
  const auto& s = *state_;
  return {s.buffers.at(index).shm->data(), std::size_t{s.width} * s.height * 4};
}

std::optional<std::size_t> Presenter::free_buffer() {
  auto& s = *state_;
  s.poll_events();
  s.lent.reset();
  if (s.failure || s.buffers.empty()) return std::nullopt;
  // The one after the last sent first, so that the last picture stays readable as long as it can.
  for (const std::size_t i : {s.next, 1 - s.next})
    if (!s.buffers[i].busy) {
      s.lent = i;
      return i;
    }
  return std::nullopt;
}

Result<void> Presenter::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 32767 || height > 32767)
    return std::unexpected(platform_error(fmt::format("Cannot present frames of {}x{} pixels", width, height)));
  // Buffers the server may still read are detached only after it is done with them.
  TESSALY_TRY(wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  return state_->allocate(width, height);
}

Result<void> Presenter::wait_idle(std::chrono::steady_clock::time_point deadline) {
  auto& s = *state_;
  // A round trip makes every completion the server sent for earlier requests readable.
  for (;;) {
    s.poll_events();
    if (s.failure) return std::unexpected(*s.failure);
    TESSALY_TRY(s.conn.status());
    const bool busy = std::any_of(s.buffers.begin(), s.buffers.end(), [](const auto& b) { return b.busy; });
    if (!busy) {
      // Plain requests: a round trip guarantees the server has processed them.
      TESSALY_TRY(s.conn.round_trip());
      s.poll_events();
      if (s.failure) return std::unexpected(*s.failure);
      return {};
    }
    if (wait_for_events(s.conn, nullptr, deadline) == WaitOutcome::TimedOut)
      return std::unexpected(platform_error("Timed out waiting for the X server to take the presented frames"));
  }
}

std::uint32_t Presenter::width() const { return state_->width; }
std::uint32_t Presenter::height() const { return state_->height; }
bool Presenter::uses_shm() const { return state_->shm; }

}  // namespace tessaly::platform
