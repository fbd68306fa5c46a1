// One monitor instance at 1920x1080, with the sync and with the async scheduler, against a bare capture →
// copy → present loop on the same display, in the same run: frames per second and mean capture→present
// latency as ratios to the bare loop, with each instance's phase means from its "Perf detail" line (the
// generated 640 model, the default censors). The three loops run one after the other in each round; the
// figures are the medians over the rounds.
//
//   cmake --build <build dir> --target display_process_bench
//   scripts/with-display --screen 1920x1080x24 <build dir>/bench/display_process_bench [seconds] [rounds] [only]
//       [scene]
//
// `seconds` (10) each loop runs in a round, `rounds` (5). `only` (bare, sync or async) runs that loop alone,
// for a profiler; no ratios are printed then ("all", the default: every loop). `scene` "moving" puts four red
// squares (what the model finds) on the busy window that drift and change size all the time, so the censors
// paint moving areas over changing pixels; "still" (the default): nothing on the desktop is found. `--help`
// lists them; a bad argument exits 2 before anything runs.
//
// A window of the desktop is redrawn all the time from a thread of its own, so every refresh interval
// has damage and both loops run as fast as capture (at most one frame per refresh period, 60 Hz here)
// and their own work allow.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "display_process/surface.hpp"
#include "display_process/task.hpp"
#include "driver_arguments.hpp"
#include "instance_hooks.hpp"
#include "platform/capture.hpp"
#include "platform/monitors.hpp"
#include "platform/overlay.hpp"
#include "state/default_state.hpp"

namespace tessaly::display_process {
namespace {

using Clock = std::chrono::steady_clock;

// A desktop of three windows, one redrawn without pause until stopped.
class BusyDesktop {
 public:
  explicit BusyDesktop(bool moving_red) : conn_(*platform::Connection::open()) {
    const xcb_rectangle_t windows[] = {{0, 0, 1920, 1040}, {200, 150, 900, 600}, {700, 300, 1000, 700}};
    for (const auto& r : windows) {
      const xcb_window_t w = xcb_generate_id(conn_.get());
      const std::uint32_t background = 0xff000000u | ((static_cast<std::uint32_t>(r.x) * 2654435761u >> 8) & 0x7fffff);
      xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, w, conn_.root(), r.x, r.y, r.width, r.height, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &background);
      xcb_map_window(conn_.get(), w);
      busy_ = w;
    }
    gc_ = xcb_generate_id(conn_.get());
    xcb_create_gc(conn_.get(), gc_, busy_, 0, nullptr);
    sync();
    thread_ = std::thread([this, moving_red] {
      std::vector<xcb_rectangle_t> squares;
      for (std::uint32_t i = 0; !stop_.load(); ++i) {
        const std::uint32_t color = 0xff000000u | ((i * 0x010307u) & 0x7fffff);  // never the model's red
        xcb_change_gc(conn_.get(), gc_, XCB_GC_FOREGROUND, &color);
        const xcb_rectangle_t r{static_cast<std::int16_t>(i % 500), 100, 200, 200};
        xcb_poly_fill_rectangle(conn_.get(), busy_, gc_, 1, &r);
        if (moving_red) {
          if (!squares.empty()) xcb_poly_fill_rectangle(conn_.get(), busy_, gc_, squares.size(), squares.data());
          squares.clear();
          for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t t = i / 4 + 29 * k;  // a few pixels each step, never still for long
            squares.push_back(
                {static_cast<std::int16_t>(60 + 220 * k + (t * 7) % 23), static_cast<std::int16_t>(320 + (t * 5) % 19),
                 static_cast<std::uint16_t>(150 + (t * 3) % 17), static_cast<std::uint16_t>(150 + (t * 2) % 13)});
          }
          const std::uint32_t red = 0xffff0000u;
          xcb_change_gc(conn_.get(), gc_, XCB_GC_FOREGROUND, &red);
          xcb_poly_fill_rectangle(conn_.get(), busy_, gc_, squares.size(), squares.data());
        }
        sync();
      }
    });
  }
  ~BusyDesktop() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr)); }
  platform::Connection conn_;
  xcb_window_t busy_ = XCB_WINDOW_NONE;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double fps = 0;
  double latency_ms = 0;
  std::vector<std::pair<std::string, double>> phases_ms;  // in phase order
  double tracked = 0;                                     // objects the tracker gave at the last performance line
};

// Capture → copy into the surface → present, nothing else.
std::optional<Figures> bare_loop(const Display& monitor, std::chrono::seconds duration) {
  auto session = platform::CaptureSession::start(monitor, 1920, 1080, 60);
  auto overlay = platform::OverlayWindow::start(monitor);
  if (!session || !overlay) return std::nullopt;
  const auto area = overlay->initial_area();
  auto presenter = platform::Presenter::create(overlay->window(), static_cast<std::uint32_t>(area.width),
                                               static_cast<std::uint32_t>(area.height));
  auto surface = FrameSurface::create(static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height));
  if (!presenter || !surface) return std::nullopt;
  std::int64_t frames = 0;
  double latency_sum = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    auto frame = session->frames().recv();
    if (!frame) return std::nullopt;
    const auto& px = frame->pixels;
    surface->copy_from(px.data(), px.width(), px.height(), px.stride(), area.x, area.y);
    if (!presenter->present(surface->bytes(), static_cast<std::uint32_t>(surface->stride()))) return std::nullopt;
    latency_sum += std::chrono::duration<double, std::milli>(Clock::now() - frame->arrived_at).count();
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Figures{static_cast<double>(frames) / seconds, latency_sum / static_cast<double>(frames), {}};
}

config::PersistentState instance_state(config::ScanMode mode) {
  config::PersistentState s;
  if (auto defaults = state::default_persistent_state()) s.censor_config = defaults->censor_config;
  config::MlModel m = tessaly::testing::red_640_model();
  s.scan_config.mode = mode;
  s.scan_config.rate_limit = 1000.0f;
  s.scan_config.sectioning = {config::SectioningMode::Fixed, 1, 1, 0.25f};
  s.scan_config.object_filtering = {0.16f, 0.4f, 0.4f};
  s.scan_config.object_tracking = {0.25f, 0.3f, 0.2f, 1000.0f};
  s.scan_config.performance = {1, 4, config::ExecutionProvider::DirectML};
  s.scan_config.available_ml_models.emplace(0, std::move(m));
  s.debug_config.performance_logging = true;
  return s;
}

// The last "Perf detail" line's values by key.
std::map<std::string, double> detail_values(const std::string& line) {
  std::map<std::string, double> values;
  static const std::regex pair(R"(([a-z_0-9]+)=([0-9.]+))");
  for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
    values[(*it)[1]] = std::stod((*it)[2]);
  return values;
}

std::optional<Figures> instance_loop(const Display& monitor, std::chrono::seconds duration, config::ScanMode mode) {
  core::log::ScopedCapture logs(core::log::Level::Info);
  core::Runtime runtime;
  auto hooks = std::make_shared<NoInstanceLock>();
  auto [tx, rx] = core::unbounded_channel<DisplayProcessMessage>();
  DisplayProcessOptions options;
  options.inference = {&runtime, &core::real_clock()};
  std::atomic<std::int64_t> frames{0};
  options.on_frame_presented = [&frames](const FrameSurface&) { ++frames; };
  auto done =
      spawn_display_process_task(runtime, hooks, monitor, std::move(rx), tx, instance_state(mode), 1.0, options);
  // Past the model's start (its first frames run without it), then measured.
  const auto warm_up_end = Clock::now() + std::chrono::milliseconds(1500);
  while ((frames.load() < 30 || Clock::now() < warm_up_end) && !done.is_finished())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::int64_t first = frames.load();
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + duration);  // the measurement's own length, not a wait for an event
  const std::int64_t counted = frames.load() - first;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)send_display_process_message(tx, message::Return{});
  if (!done.wait_for(std::chrono::seconds(10))) return std::nullopt;
  std::string last;
  for (const auto& m : logs.messages())
    if (m.starts_with("Perf detail | ")) last = m;
  if (last.empty()) return std::nullopt;
  auto values = detail_values(last);
  Figures f{static_cast<double>(counted) / seconds, values["latency_ms"], {}, values["tracked_output_count"]};
  f.phases_ms.emplace_back("queue_age", values["queue_age_ms"]);
  f.phases_ms.emplace_back("capture_delta", values["capture_delta_ms"]);
  for (const auto& name : {"wait", "msg", "copy", "infer", "infer_input", "infer_run", "infer_session", "infer_merge",
                           "infer_track", "infer_post", "paint", "render"})
    f.phases_ms.emplace_back(name, values[std::string(name) + "_ms"]);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one kind of loop over the rounds, and each round's ratios to that round's bare loop.
struct Series {
  std::vector<double> fps, latency_ms, fps_ratio, latency_ratio;
  std::map<std::string, std::vector<double>> phases_ms;
  std::vector<std::string> phase_order;

  void add(const Figures& f, const Figures& bare) {
    fps.push_back(f.fps);
    latency_ms.push_back(f.latency_ms);
    fps_ratio.push_back(f.fps / bare.fps);
    latency_ratio.push_back(f.latency_ms / bare.latency_ms);
    if (phase_order.empty())
      for (const auto& [name, ms] : f.phases_ms) phase_order.push_back(name);
    for (const auto& [name, ms] : f.phases_ms) phases_ms[name].push_back(ms);
  }
  double phase(const std::string& name) const {
    auto it = phases_ms.find(name);
    return it == phases_ms.end() ? 0 : median(it->second);
  }
};

// Queue age and capture delta are no phases of the loop's time.
bool is_phase(const std::string& name) { return name != "queue_age" && name != "capture_delta"; }

void print_phases(const char* title, const Series& s) {
  double busy = 0;
  for (const auto& name : s.phase_order)
    if (is_phase(name) && name != "wait") busy += s.phase(name);
  std::printf("%s phase medians (ms, share of the busy time %.2f ms):\n", title, busy);
  for (const auto& name : s.phase_order) {
    const double ms = s.phase(name);
    if (!is_phase(name) || name == "wait")
      std::printf("  %-14s %7.2f\n", name.c_str(), ms);
    else
      std::printf("  %-14s %7.2f (%d%%)\n", name.c_str(), ms, static_cast<int>(busy > 0 ? ms / busy * 100 : 0));
  }
}

}  // namespace
}  // namespace tessaly::display_process

int main(int argc, char** argv) {
  using namespace tessaly;
  using namespace tessaly::display_process;
  CLI::App cli{"One monitor instance, sync and async, against a bare capture, copy and present loop.",
               "display_process_bench"};
  int seconds = 10;
  int rounds = 5;
  std::string only = "all";
  std::string scene = "still";
  cli.add_option("seconds", seconds, "How long each loop runs in a round")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  cli.add_option("rounds", rounds, "Rounds; the figures are their medians")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  cli.add_option("only", only, "One loop alone, for a profiler (no ratios)")
      ->check(CLI::IsMember({"all", "bare", "sync", "async"}))
      ->capture_default_str();
  cli.add_option("scene", scene, "moving: four red squares drift and change size; still: nothing to censor")
      ->check(CLI::IsMember({"still", "moving"}))
      ->capture_default_str();
  if (const auto stop = bench::parse_driver_arguments(cli, argc, argv)) return *stop;
  const std::chrono::seconds duration(seconds);
  const bool moving = scene == "moving";
  auto conn = platform::Connection::open();
  if (!conn) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  auto monitor = platform::monitor_from_point(*conn, 0, 0);
  if (!monitor) return 1;
  const Display display = Display::monitor(*monitor);
  BusyDesktop desktop(moving);
  std::printf("scene: %s\n", moving ? "four red squares that move" : "nothing to censor");
  if (only != "all") {
    for (int round = 1; round <= rounds; ++round) {
      std::optional<Figures> f;
      if (only == "bare") f = bare_loop(display, duration);
      if (only == "sync") f = instance_loop(display, duration, config::ScanMode::Sync);
      if (only == "async") f = instance_loop(display, duration, config::ScanMode::Async);
      if (!f) {
        std::fprintf(stderr, "the loop failed\n");
        return 1;
      }
      std::printf("round %d: %s %.1f fps %.2f ms\n", round, only.c_str(), f->fps, f->latency_ms);
    }
    return 0;
  }
  std::vector<double> bare_fps, bare_latency;
  Series sync, async;
  for (int round = 1; round <= rounds; ++round) {
    const auto bare = bare_loop(display, duration);
    const auto synced = instance_loop(display, duration, config::ScanMode::Sync);
    const auto asynced = instance_loop(display, duration, config::ScanMode::Async);
    if (!bare || !synced || !asynced) {
      std::fprintf(stderr, "a loop failed\n");
      return 1;
    }
    std::printf(
        "round %d: bare %.1f fps %.2f ms | sync %.1f fps %.2f ms | async %.1f fps %.2f ms | tracked: sync %.0f, async "
        "%.0f\n",
        round, bare->fps, bare->latency_ms, synced->fps, synced->latency_ms, asynced->fps, asynced->latency_ms,
        synced->tracked, asynced->tracked);
    std::fflush(stdout);
    bare_fps.push_back(bare->fps);
    bare_latency.push_back(bare->latency_ms);
    sync.add(*synced, *bare);
    async.add(*asynced, *bare);
  }
  std::printf("\nmedians over %d rounds of %lld s each:\n", rounds, static_cast<long long>(duration.count()));
  std::printf("bare capture->copy->present: %6.1f frames/s, mean latency %6.2f ms\n", median(bare_fps),
              median(bare_latency));
  for (const auto& [name, s] : {std::pair<const char*, const Series&>{"sync ", sync}, {"async", async}}) {
    std::printf(
        "instance %s (model, censors): %6.1f frames/s, mean latency %6.2f ms; ratios to bare: fps %.2f, "
        "latency %.2f\n",
        name, median(s.fps), median(s.latency_ms), median(s.fps_ratio), median(s.latency_ratio));
  }
  // The async instance keeps up when its fps is 0.95 of the bare loop's or more and its latency no longer
  // than the bare loop's with the paint time and 2 ms added: the scan then never holds a frame back.
  std::printf("async latency budget (bare + paint + 2 ms): %.2f ms\n",
              median(bare_latency) + async.phase("paint") + 2.0);
  print_phases("sync", sync);
  print_phases("async", async);
  return 0;
}
