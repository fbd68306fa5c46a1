// The display geometry that the display process reads after every frame, for a monitor and for a window,
// against one bare round trip to the server (GetInputFocus) and against the same answers read one request
// after another with the resource database parsed on every call (how the query worked before it sent its
// requests together). The ratios over the round trip say how many round trips a call costs.
//
//   cmake --build <build dir> --target platform_geometry_bench
//   scripts/with-display <build dir>/bench/platform_geometry_bench
//
// The desktop has the properties a real one has: a work area, an active window, a resource database.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xcb_xrm.h>

#include "benchmark_main.hpp"
#include "core/display.hpp"
#include "platform/monitors.hpp"
#include "platform/windows.hpp"
#include "platform/x11.hpp"

namespace tessaly::platform {
namespace {

// Filled by the benchmarks and read by main after they ran. The keys are the contract between
// them: "round trip", and "monitor" or "window" followed by " sequential" or " batched". A
// benchmark that skips adds no entry.
std::map<std::string, double> micros_per_call;

struct Desktop {
  Connection conn;
  RandrMonitor monitor;
  xcb_window_t window = XCB_WINDOW_NONE;

  static std::optional<Desktop> open() {
    auto c = Connection::open();
    if (!c) return std::nullopt;
    // Asked before the connection is moved into the Desktop below; from there on only d.conn may
    // be used.
    auto monitor = monitor_from_point(*c, 0, 0);
    if (!monitor) return std::nullopt;
    Desktop d{std::move(*c), *monitor};
    auto& conn = d.conn;
    d.window = xcb_generate_id(conn.get());
    xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, d.window, conn.root(), 200, 150, 900, 600, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(conn.get(), d.window);
    // Left, top, width and height, sent as four 32-bit items. On a 1920x1080 monitor this leaves a
    // 40 pixel strip at the bottom outside the work area.
    const std::uint32_t workarea[] = {0, 0, 1920, 1040};
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, conn.root(), conn.atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL,
                        32, 4, workarea);
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, conn.root(), conn.atom("_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &d.window);
    const std::string resources = "Xft.antialias:\t1\nXft.hinting:\t1\nXft.rgba:\trgb\nXft.dpi:\t144\n";
    // Format 8 counts the length in bytes, without a terminator. Replace mode keeps a single copy
    // of the text however often a Desktop is opened, where appending would make the database grow
    // from one benchmark to the next.
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, conn.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    // Waits until the server has processed the window and the properties, so that setting them up
    // is not timed with the first query.
    round_trip(conn);
    return d;
  }

  // GetInputFocus asks almost nothing of the server, so its time is close to the bare cost of
  // sending a request and waiting for the answer. Waiting for the reply also flushes what was
  // queued before it.
  static void round_trip(const Connection& c) {
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  }
};

// One request after the other, and the database parsed every time: the query as it was.
std::uint32_t parsed_dpi(Connection& c) {
  xcb_xrm_database_t* db = xcb_xrm_database_from_default(c.get());
  if (!db) return kDefaultDpi;
  char* value = nullptr;
  std::optional<std::string> text;
  // The library hands over an allocated string, so it is copied into text before the free below.
  // When the resource is missing, value stays null, the free does nothing and dpi_from_resource
  // gets an empty optional.
  if (xcb_xrm_resource_get_string(db, "Xft.dpi", nullptr, &value) >= 0 && value) text = value;
  std::free(value);
  xcb_xrm_database_free(db);
  return dpi_from_resource(text);
}

// The baseline for query_display_geometry: each helper has its answer before the next one is
// called, so the waits add up. It must fill the same fields with the same values, because run()
// compares the two results.
Result<DisplayGeometry> sequential_geometry(Connection& c, const Display& display) {
  DisplayGeometry g;
  if (const auto* window = display.as_window()) {
    g.coordinates = TESSALY_TRY(window_frame_bounds(c, *window));
    // A window has no work area of its own; its frame bounds serve as both.
    g.work_coordinates = g.coordinates;
    auto infos = TESSALY_TRY(monitor_infos(c));
    std::vector<DisplayCoordinates> rects;
    for (const auto& info : infos) rects.push_back(info.rect);
    // The rectangles were pushed in the order of infos, so the index found in one is valid in the
    // other. A window that overlaps no monitor gets the default refresh rate.
    const auto index = best_overlap_index(rects, g.coordinates);
    g.refresh_rate = index ? TESSALY_TRY(monitor_refresh_rate(c, infos[*index])) : kDefaultRefreshRate;
    g.dpi = parsed_dpi(c);
    return g;
  }
  const auto monitor = TESSALY_TRY(find_monitor(c, *display.as_monitor()));
  g.coordinates = monitor.rect;
  g.refresh_rate = TESSALY_TRY(monitor_refresh_rate(c, monitor));
  const auto work = TESSALY_TRY(query_work_area(c, monitor.rect));
  const bool full_screen = TESSALY_TRY(is_full_screen_active(c, monitor.rect));
  // While a full-screen window is active the area comes from full_monitor_area; otherwise it is
  // the plain work area.
  g.work_coordinates = full_screen ? full_monitor_area(monitor.rect, work) : work;
  g.dpi = parsed_dpi(c);
  return g;
}

// Times one way of querying and stores the mean under name. The expected answer is read once,
// before the clock starts, with the batched query, and every iteration is checked against it, so a
// way that is fast but wrong ends as an error instead of a figure. The comparison is inside the
// timed loop for both ways alike.
template <class Query>
void run(benchmark::State& state, const std::string& name, bool window, Query query) {
  auto desktop = Desktop::open();
  if (!desktop) return state.SkipWithError("no X display");
  const auto display = window ? Display::window(XWindow{desktop->window}) : Display::monitor(desktop->monitor);
  auto expected = query_display_geometry(desktop->conn, display);
  if (!expected) return state.SkipWithError(expected.error().display_text().c_str());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto g = query(desktop->conn, display);
    if (!g || !(*g == *expected)) return state.SkipWithError("the geometry differs");
    benchmark::DoNotOptimize(g->dpi);
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
  // 50,000 microseconds over 1,000 iterations are stored as 50. An early return above leaves the
  // map without this entry.
  micros_per_call[name] = elapsed.count() / static_cast<double>(state.iterations());
}

void BM_OneRoundTrip(benchmark::State& state) {
  auto desktop = Desktop::open();
  if (!desktop) return state.SkipWithError("no X display");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) Desktop::round_trip(desktop->conn);
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
  micros_per_call["round trip"] = elapsed.count() / static_cast<double>(state.iterations());
}

// The names passed here must match the keys that main puts together, or the kind is left out of
// the printed comparison.
void BM_MonitorSequential(benchmark::State& state) { run(state, "monitor sequential", false, sequential_geometry); }
void BM_MonitorBatched(benchmark::State& state) { run(state, "monitor batched", false, query_display_geometry); }
void BM_WindowSequential(benchmark::State& state) { run(state, "window sequential", true, sequential_geometry); }
void BM_WindowBatched(benchmark::State& state) { run(state, "window batched", true, query_display_geometry); }

// Wall time again, since a call is mostly spent waiting for the server's reply.
BENCHMARK(BM_OneRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MonitorSequential)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_MonitorBatched)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_WindowSequential)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_WindowBatched)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

}  // namespace
}  // namespace tessaly::platform

int main(int argc, char** argv) {
  if (const auto stop = tessaly::bench::read_benchmark_arguments(argc, argv)) return *stop;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using tessaly::platform::micros_per_call;
  const auto trip = micros_per_call.find("round trip");
  // The round trip is the divisor of the printed figures, so without a positive one nothing is
  // printed and the exit code is still 0.
  if (trip == micros_per_call.end() || trip->second <= 0) return 0;
  for (const char* kind : {"monitor", "window"}) {
    const auto sequential = micros_per_call.find(std::string(kind) + " sequential");
    const auto batched = micros_per_call.find(std::string(kind) + " batched");
    // A filter may have left out one half of a pair; the other kind is still printed.
    if (sequential == micros_per_call.end() || batched == micros_per_call.end()) continue;
    // With a round trip of 60 us, a batched call of 120 us prints as 2.00 round trips, a
    // sequential one of 480 us as 8.00, and batched/sequential as 0.25.
    std::printf(
        "%s: batched %.1f us (%.2f round trips), sequential %.1f us (%.2f round trips), batched/sequential %.2f\n",
        kind, batched->second, batched->second / trip->second, sequential->second, sequential->second / trip->second,
        batched->second / sequential->second);
  }
  return 0;
}
