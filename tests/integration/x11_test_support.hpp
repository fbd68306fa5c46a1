#pragma once

// What tests on a live X display share: a connection of the test's own, two RandR monitors side by side
// on the 3840x1080 screen that CMake gives these tests, windows with a known pattern, reading the screen,
// and waiting on X events with a deadline (never sleeping).

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "platform/geometry.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds kEventTimeout{5};

inline constexpr DisplayCoordinates kLeftMonitor{0, 0, 1920, 1080};
inline constexpr DisplayCoordinates kRightMonitor{1920, 0, 1920, 1080};

// The pattern a test window shows: every pixel differs from its neighbours in every channel.
inline std::uint32_t pattern_pixel(std::int32_t x, std::int32_t y) {
  const auto r = static_cast<std::uint32_t>((x * 7 + y) & 0xff);
  const auto g = static_cast<std::uint32_t>((y * 13 + x * 3) & 0xff);
  const auto b = static_cast<std::uint32_t>((x + y * 5 + 11) & 0xff);
  return 0xff000000u | (r << 16) | (g << 8) | b;
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open();
    ASSERT_TRUE(c) << c.error().display_text();
    conn_.emplace(std::move(*c));
    ASSERT_EQ(conn().screen().width_in_pixels, 3840) << "these tests expect a 3840x1080 screen";
    left_ = conn().atom("LEFT");
    right_ = conn().atom("RIGHT");
    // LEFT takes over the screen's only output (and so its automatic monitor); RIGHT has none.
    auto resources = conn().reply(xcb_randr_get_screen_resources_current_reply,
                                  xcb_randr_get_screen_resources_current(conn().get(), conn().root()), "resources");
    ASSERT_TRUE(resources);
    ASSERT_GE(xcb_randr_get_screen_resources_current_outputs_length(resources->get()), 1);
    output_ = xcb_randr_get_screen_resources_current_outputs(resources->get())[0];
    set_monitor(left_, kLeftMonitor, true, {output_});
    set_monitor(right_, kRightMonitor, false, {});
  }

  Connection& conn() { return *conn_; }
  xcb_connection_t* c() { return conn_->get(); }
  xcb_window_t root() { return conn_->root(); }

  // RandR 1.5 SetMonitor, sent by hand: libxcb 1.15's generated request computes a wrong length.
  void set_monitor(xcb_atom_t name, const DisplayCoordinates& r, bool primary,
                   std::vector<xcb_randr_output_t> outputs) {
    struct {
      xcb_randr_monitor_info_t info;
      xcb_randr_output_t outputs[4];
    } body{};
    body.info.name = name;
    body.info.primary = primary;
    body.info.nOutput = static_cast<std::uint16_t>(outputs.size());
    body.info.x = static_cast<std::int16_t>(r.x);
    body.info.y = static_cast<std::int16_t>(r.y);
    body.info.width = static_cast<std::uint16_t>(r.width);
    body.info.height = static_cast<std::uint16_t>(r.height);
    body.info.width_in_millimeters = 520;
    body.info.height_in_millimeters = 290;
    for (std::size_t i = 0; i < outputs.size(); ++i) body.outputs[i] = outputs[i];
    xcb_randr_set_monitor_request_t request{};
    request.window = root();
    static const xcb_protocol_request_t kRequest = {2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    iovec parts[4];
    parts[2] = {&request, sizeof request};
    parts[3] = {&body, sizeof body.info + 4 * outputs.size()};
    const xcb_void_cookie_t cookie{xcb_send_request(c(), XCB_REQUEST_CHECKED, parts + 2, &kRequest)};
    auto checked = conn().check(cookie, "SetMonitor");
    ASSERT_TRUE(checked) << checked.error().display_text();
  }

  void set_cardinals(xcb_window_t w, std::string_view property, std::vector<std::uint32_t> values,
                     xcb_atom_t type = XCB_ATOM_CARDINAL) {
    auto ok = conn().check(xcb_change_property_checked(c(), XCB_PROP_MODE_REPLACE, w, conn().atom(property), type, 32,
                                                       static_cast<std::uint32_t>(values.size()), values.data()),
                           "ChangeProperty");
    ASSERT_TRUE(ok) << ok.error().display_text();
  }
  void set_text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view text) {
    auto ok = conn().check(xcb_change_property_checked(c(), XCB_PROP_MODE_REPLACE, w, property, type, 8,
                                                       static_cast<std::uint32_t>(text.size()), text.data()),
                           "ChangeProperty");
    ASSERT_TRUE(ok) << ok.error().display_text();
  }
  void delete_property(xcb_window_t w, std::string_view property) {
    xcb_delete_property(c(), w, conn().atom(property));
    sync();
  }

  // A top-level (or a child of `parent`) that selects structure events, so that tests can wait on them.
  xcb_window_t create_window(const DisplayCoordinates& r, std::uint32_t background = 0xff202020,
                             xcb_window_t parent = XCB_WINDOW_NONE, std::uint32_t extra_events = 0) {
    const xcb_window_t w = xcb_generate_id(c());
    const std::uint32_t values[] = {background, XCB_EVENT_MASK_STRUCTURE_NOTIFY | extra_events};
    auto ok = conn().check(
        xcb_create_window_checked(
            c(), XCB_COPY_FROM_PARENT, w, parent == XCB_WINDOW_NONE ? root() : parent, static_cast<std::int16_t>(r.x),
            static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height),
            0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values),
        "CreateWindow");
    EXPECT_TRUE(ok) << ok.error().display_text();
    return w;
  }

  void map_and_wait(xcb_window_t w) {
    xcb_map_window(c(), w);
    ASSERT_TRUE(wait_event(XCB_MAP_NOTIFY, w)) << "no MapNotify";
  }

  // Fills the window with the pattern, as seen from its own origin.
  void draw_pattern(xcb_window_t w, std::int32_t width, std::int32_t height, std::int32_t dx = 0, std::int32_t dy = 0) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (std::int32_t y = 0; y < height; ++y)
      for (std::int32_t x = 0; x < width; ++x)
        pixels[static_cast<std::size_t>(y) * width + x] = pattern_pixel(x + dx, y + dy);
    put_pixels(w, width, height, pixels);
  }
  void fill(xcb_window_t w, std::int32_t width, std::int32_t height, std::uint32_t color) {
    put_pixels(w, width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, color));
  }
  void put_pixels(xcb_window_t w, std::int32_t width, std::int32_t height, const std::vector<std::uint32_t>& pixels) {
    const xcb_gcontext_t gc = xcb_generate_id(c());
    xcb_create_gc(c(), gc, w, 0, nullptr);
    const std::int32_t rows = std::max(1, 60000 / width);
    for (std::int32_t y = 0; y < height; y += rows) {
      const std::int32_t n = std::min(rows, height - y);
      xcb_put_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, w, gc, static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y), 0, conn().screen().root_depth,
                    static_cast<std::uint32_t>(n * width * 4),
                    reinterpret_cast<const std::uint8_t*>(pixels.data() + y * width));
    }
    xcb_free_gc(c(), gc);
    sync();
  }

  // The screen's pixels (alpha forced to 255).
  std::vector<std::uint32_t> screen_pixels(const DisplayCoordinates& r) {
    auto reply = conn().reply(xcb_get_image_reply,
                              xcb_get_image(c(), XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(r.x),
                                            static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                                            static_cast<std::uint16_t>(r.height), ~0u),
                              "GetImage");
    EXPECT_TRUE(reply);
    if (!reply) return {};
    std::vector<std::uint32_t> out(static_cast<std::size_t>(r.width) * r.height);
    std::memcpy(out.data(), xcb_get_image_data(reply->get()), out.size() * 4);
    for (auto& p : out) p |= 0xff000000u;
    return out;
  }

  void sync() {
    auto r = conn().reply(xcb_get_input_focus_reply, xcb_get_input_focus(c()), "sync");
    ASSERT_TRUE(r);
  }

  // Whether this client may grab the whole keyboard right now (released again at once).
  bool keyboard_grabbable() {
    auto reply = conn().reply(
        xcb_grab_keyboard_reply,
        xcb_grab_keyboard(c(), 0, root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), "GrabKeyboard");
    const bool grabbed = reply && reply->get()->status == XCB_GRAB_STATUS_SUCCESS;
    if (grabbed) xcb_ungrab_keyboard(c(), XCB_CURRENT_TIME);
    sync();
    return grabbed;
  }

  // The next event of `type` about `window` (0: any window), other events being dropped.
  std::optional<std::vector<std::uint8_t>> wait_event(std::uint8_t type, xcb_window_t window,
                                                      Clock::duration timeout = kEventTimeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (auto e = conn().poll_event()) {
        if ((e->response_type & 0x7f) != type) continue;
        // Where the event names its window: structure events after their `event` field, property events
        // first, button events after time and root.
        const std::size_t offset = type == XCB_PROPERTY_NOTIFY ? 4 : type == XCB_BUTTON_PRESS ? 12 : 8;
        xcb_window_t about = 0;
        std::memcpy(&about, reinterpret_cast<const std::uint8_t*>(e.get()) + offset, 4);
        if (window != 0 && about != window) continue;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(e.get());
        return std::vector<std::uint8_t>(bytes, bytes + 32);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      if (wait_for_events(conn(), nullptr, deadline) == WaitOutcome::TimedOut) return std::nullopt;
    }
  }

  // Holds the integer setting `name` (such as "Xft/DPI", "Gdk/WindowScalingFactor") at `value` as a
  // desktop's settings manager does: the first call makes this client the screen's XSETTINGS manager,
  // which GTK programs read at their start; each later one changes what they follow as they run.
  void set_xsetting(std::string_view name, std::int32_t value) {
    std::vector<std::uint8_t> bytes;
    auto card32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    bytes.insert(bytes.end(), {0, 0, 0, 0});  // LSBFirst, padding
    card32(++xsettings_serial_);
    card32(1);                                                                     // one setting
    bytes.insert(bytes.end(), {0, 0, static_cast<std::uint8_t>(name.size()), 0});  // integer, name length
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    card32(xsettings_serial_);  // last change serial
    card32(static_cast<std::uint32_t>(value));
    const bool first = xsettings_ == XCB_NONE;
    if (first) xsettings_ = create_window({0, 0, 1, 1});
    const xcb_atom_t settings_atom = conn().atom("_XSETTINGS_SETTINGS");
    xcb_change_property(c(), XCB_PROP_MODE_REPLACE, xsettings_, settings_atom, settings_atom, 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
    if (first) {
      const xcb_atom_t selection = conn().atom("_XSETTINGS_S0");
      xcb_set_selection_owner(c(), xsettings_, selection, XCB_CURRENT_TIME);
      xcb_client_message_event_t manager{};
      manager.response_type = XCB_CLIENT_MESSAGE;
      manager.format = 32;
      manager.window = root();
      manager.type = conn().atom("MANAGER");
      manager.data.data32[0] = XCB_CURRENT_TIME;
      manager.data.data32[1] = selection;
      manager.data.data32[2] = xsettings_;
      xcb_send_event(c(), 0, root(), XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
    }
    sync();
  }

  // Polls `condition` after each server round trip until it holds or the timeout passes.
  bool eventually(const std::function<bool()>& condition, Clock::duration timeout = kEventTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      sync();
      if (condition()) return true;
      std::this_thread::yield();
    }
    return condition();
  }

  xcb_atom_t left_ = XCB_ATOM_NONE;
  xcb_atom_t right_ = XCB_ATOM_NONE;
  xcb_randr_output_t output_ = 0;

 private:
  std::optional<Connection> conn_;
  xcb_window_t xsettings_ = XCB_NONE;
  std::uint32_t xsettings_serial_ = 0;
};

}  // namespace tessaly::platform::testing
