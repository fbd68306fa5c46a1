// Monitor capture frames per second at 1920x1080, against a bare full-screen image request of the same
// size (one GetImage of the root, what the simplest screen grab does), as a ratio from one run.
//
//   cmake --build <build dir> --target platform_capture_bench
//   scripts/with-display --screen 1920x1080x24 <build dir>/bench/platform_capture_bench
//
// The capture composes a few windows over the background, one of which the benchmark redraws before
// every frame, so each frame is paced by damage and read through MIT-SHM.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include <xcb/xcb.h>

#include "benchmark_main.hpp"
#include "core/display.hpp"
#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {
namespace {

// Both benchmarks ask for this size. The X server refuses a GetImage of the root that reaches past
// the screen, so the screen must be at least 1920x1080.
constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;

// Each stays empty when its benchmark is filtered out or skips, and main prints the ratio only
// when both are set. The library may call a benchmark several times while it settles the iteration
// count; a later call overwrites the earlier figure.
std::optional<double> bare_fps;
std::optional<double> capture_fps;

struct Desktop {
  Connection conn;
  xcb_window_t busy = XCB_WINDOW_NONE;
  xcb_gcontext_t gc = 0;

  static std::optional<Desktop> open() {
    auto c = Connection::open();
    if (!c) return std::nullopt;
    Desktop d{std::move(*c)};
    const xcb_rectangle_t windows[] = {{0, 0, 1920, 1040}, {200, 150, 900, 600}, {700, 300, 1000, 700}};
    for (const auto& r : windows) {
      const xcb_window_t w = xcb_generate_id(d.conn.get());
      // The product wraps at 32 bits and the shift leaves 24, so the top byte stays 0xff. x = 0
      // gives 0xff000000, x = 200 gives 0xff9b5712.
      const std::uint32_t background = 0xff000000u | (static_cast<std::uint32_t>(r.x) * 2654435761u >> 8);
      xcb_create_window(d.conn.get(), XCB_COPY_FROM_PARENT, w, d.conn.root(), r.x, r.y, r.width, r.height, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &background);
      xcb_map_window(d.conn.get(), w);
      // A new window is stacked above its siblings, so the last one kept here is not covered by
      // the other two and what damage() draws in it shows on the screen.
      d.busy = w;
    }
    d.gc = xcb_generate_id(d.conn.get());
    xcb_create_gc(d.conn.get(), d.gc, d.busy, 0, nullptr);
    // The server handles a connection's requests in order, so once this reply is back it has
    // processed the windows and the graphics context, and none of that work falls into the timed
    // loop.
    xcb_aux_sync_like(d.conn);
    return d;
  }

  static void xcb_aux_sync_like(const Connection& c) {
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  }

  // Consecutive values of i give different colours, so a redraw changes pixels even where the
  // squares overlap. The square's left edge stays at or below 499 and its right edge at or below
  // 699, inside the 1000 pixel wide window.
  void damage(std::uint32_t i) {
    const std::uint32_t color = 0xff000000u | (i * 0x010307u);
    xcb_change_gc(conn.get(), gc, XCB_GC_FOREGROUND, &color);
    const xcb_rectangle_t r{static_cast<std::int16_t>(i % 500), 100, 200, 200};
    xcb_poly_fill_rectangle(conn.get(), busy, gc, 1, &r);
    // Without the flush the drawing could stay in xcb's output buffer while the caller waits for a
    // frame that depends on it.
    conn.flush();
  }
};

double per_second(std::int64_t frames, std::chrono::steady_clock::duration elapsed) {
  return static_cast<double>(frames) / std::chrono::duration<double>(elapsed).count();
}

void BM_BareGetImage(benchmark::State& state) {
  auto desktop = Desktop::open();
  if (!desktop) return state.SkipWithError("no X display");
  auto& c = desktop->conn;
  std::int64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Request and reply are paired, with one image in flight at a time. The plane mask ~0u asks
    // for all planes.
    auto* r = xcb_get_image_reply(
        c.get(), xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c.root(), 0, 0, kWidth, kHeight, ~0u), nullptr);
    if (!r) return state.SkipWithError("GetImage failed");
    benchmark::DoNotOptimize(xcb_get_image_data(r));
    // xcb allocates the reply with malloc and the caller owns it; at 4 bytes a pixel that is about
    // 8 MB an iteration.
    std::free(r);
    ++frames;
  }
  bare_fps = per_second(frames, std::chrono::steady_clock::now() - start);
  state.counters["fps"] = *bare_fps;
}

void BM_MonitorCapture(benchmark::State& state) {
  auto desktop = Desktop::open();
  if (!desktop) return state.SkipWithError("no X display");
  auto monitor = monitor_from_point(desktop->conn, 0, 0);
  if (!monitor) return state.SkipWithError("no monitor");
  // A rate far above any display's: damage alone paces the frames.
  auto session = CaptureSession::start(Display::monitor(*monitor), kWidth, kHeight, 1000000);
  if (!session) return state.SkipWithError(session.error().display_text().c_str());
  // Taking one frame before the clock starts keeps the session's start-up out of the rate.
  if (!session->frames().recv()) return state.SkipWithError("no first frame");
  std::uint32_t i = 0;
  std::int64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The order matters: the redraw causes the frame that recv() then waits for.
    desktop->damage(++i);
    auto frame = session->frames().recv();
    if (!frame) return state.SkipWithError("capture ended");
    benchmark::DoNotOptimize(frame->pixels.data());
    ++frames;
  }
  capture_fps = per_second(frames, std::chrono::steady_clock::now() - start);
  state.counters["fps"] = *capture_fps;
  state.counters["shm"] = session->uses_shm() ? 1 : 0;
}

// Most of the wait is for the server, which costs this process no CPU time, so wall time has to
// decide when the two seconds are reached.
BENCHMARK(BM_BareGetImage)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MonitorCapture)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace tessaly::platform

int main(int argc, char** argv) {
  if (const auto stop = tessaly::bench::read_benchmark_arguments(argc, argv)) return *stop;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using tessaly::platform::bare_fps;
  using tessaly::platform::capture_fps;
  // 60 captured against 120 bare frames per second prints a ratio of 0.50; above 1 the capture is
  // the faster one.
  if (bare_fps && capture_fps) {
    std::printf("monitor capture: %.1f frames/s, bare GetImage: %.1f frames/s, ratio %.2f\n", *capture_fps, *bare_fps,
                *capture_fps / *bare_fps);
  }
  return 0;
}
