// How long a window instance shows what it censors: from its start to the first censored picture on a
// window whose picture never changes, and the milliseconds during which the overlay's picture had the square
// uncensored across settings changes while the window keeps changing elsewhere. Every picture the overlay
// is given is looked at (the loop's frame hook); every figure comes from this one run.
//
//   cmake --build <build dir> --target still_picture_bench
//   scripts/with-display <build dir>/bench/still_picture_bench [seconds to watch each change (5)]
//
// `--help` says so; a bad argument exits 2 before anything runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "display_process/surface.hpp"
#include "display_process/task.hpp"
#include "driver_arguments.hpp"
#include "instance_hooks.hpp"
#include "platform/x11.hpp"
#include "state/default_state.hpp"
#include "whole_scan_update.hpp"

namespace tessaly::display_process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int16_t kX = 100, kY = 100;
constexpr std::uint16_t kWidth = 640, kHeight = 480;
constexpr std::int16_t kSquareX = 200, kSquareY = 150;
constexpr std::uint16_t kSquareSize = 100;

config::PersistentState instance_state(config::ScanMode mode) {
  config::PersistentState s;
  if (auto defaults = state::default_persistent_state()) s.censor_config = defaults->censor_config;
  auto bar = s.censor_config.default_bar_censor_config;
  bar.area.size = 1.1f;
  s.censor_config.censor_selections.at(0).bar_censor_config = bar;
  config::MlModel m = tessaly::testing::red_640_model();
  s.scan_config.mode = mode;
  s.scan_config.rate_limit = 60.0f;
  s.scan_config.sectioning = {config::SectioningMode::Fixed, 1, 1, 0.25f};
  s.scan_config.object_filtering = {0.16f, 0.4f, 0.4f};
  s.scan_config.object_tracking = {0.25f, 0.3f, 0.2f, 1000.0f};
  s.scan_config.performance = {1, 2, config::ExecutionProvider::DirectML};
  s.scan_config.available_ml_models.emplace(0, std::move(m));
  return s;
}

// The target window: a grey scene with a pure red square; `tick` repaints a corner far from the square.
class Target {
 public:
  Target() : conn_(*platform::Connection::open()) {
    window_ = xcb_generate_id(conn_.get());
    const std::uint32_t values[] = {0xff404040u};
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, conn_.root(), kX, kY, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(conn_.get(), window_);
    gc_ = xcb_generate_id(conn_.get());
    xcb_create_gc(conn_.get(), gc_, window_, 0, nullptr);
    draw();
  }
  void draw() {
    fill(0xff404040u, {0, 0, kWidth, kHeight});
    fill(0xffff0000u, {kSquareX, kSquareY, kSquareSize, kSquareSize});
  }
  void tick(std::uint32_t i) { fill(0xff000000u | ((i * 0x010307u) & 0x7f7f7fu), {10, 10, 40, 40}); }
  xcb_window_t window() const { return window_; }

 private:
  void fill(std::uint32_t color, xcb_rectangle_t r) {
    xcb_change_gc(conn_.get(), gc_, XCB_GC_FOREGROUND, &color);
    xcb_poly_fill_rectangle(conn_.get(), window_, gc_, 1, &r);
    std::free(xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr));
  }
  platform::Connection conn_;
  xcb_window_t window_ = XCB_WINDOW_NONE;
  xcb_gcontext_t gc_ = 0;
};

// Each presented picture: when, and whether pure red was left in the square.
class Presented {
 public:
  void add(const FrameSurface& picture) {
    bool red = false;
    const auto bytes = picture.bytes();
    for (int y = kSquareY; y < kSquareY + kSquareSize && !red; ++y)
      for (int x = kSquareX; x < kSquareX + kSquareSize && !red; ++x) {
        const std::uint8_t* p =
            &bytes[static_cast<std::size_t>(y) * picture.stride() + static_cast<std::size_t>(x) * 4];
        red = p[2] == 255 && p[1] == 0 && p[0] == 0;
      }
    std::lock_guard lock(mutex_);
    pictures_.push_back({Clock::now(), red});
  }
  // The first picture without red after `from`.
  std::optional<Clock::time_point> first_censored(Clock::time_point from) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : pictures_)
      if (p.at >= from && !p.red) return p.at;
    return std::nullopt;
  }
  // How long the overlay showed a picture with red in [from, to): each such picture until the next one.
  double uncensored_ms(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    double ms = 0;
    for (std::size_t i = 0; i < pictures_.size(); ++i) {
      if (!pictures_[i].red) continue;
      const auto begin = std::max(pictures_[i].at, from);
      const auto end = std::min(i + 1 < pictures_.size() ? pictures_[i + 1].at : to, to);
      if (end > begin) ms += std::chrono::duration<double, std::milli>(end - begin).count();
    }
    return ms;
  }

 private:
  struct Picture {
    Clock::time_point at;
    bool red;
  };
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_;
};

struct Running {
  Presented presented;
  core::Runtime runtime;
  std::optional<MessageSender> tx;
  std::optional<core::JoinHandle<void>> done;
  Clock::time_point started;

  ~Running() {
    if (tx) (void)send_display_process_message(*tx, message::Return{});
    if (done) (void)done->wait_for(std::chrono::seconds(30));
  }
};

std::unique_ptr<Running> start(Target& target, config::ScanMode mode) {
  auto running = std::make_unique<Running>();
  auto [tx, rx] = core::unbounded_channel<DisplayProcessMessage>();
  running->tx = tx;
  DisplayProcessOptions options;
  options.inference = {&running->runtime, &core::real_clock()};
  options.on_frame_presented = [p = &running->presented](const FrameSurface& picture) { p->add(picture); };
  running->started = Clock::now();
  running->done = spawn_display_process_task(running->runtime, std::make_shared<NoInstanceLock>(),
                                             Display::window(XWindow{target.window()}), std::move(rx), tx,
                                             instance_state(mode), 1.0, options);
  return running;
}

// Waits until a censored picture was presented, at most `bound`; `between` runs meanwhile.
std::optional<double> ms_until_censored(Running& running, std::chrono::seconds bound,
                                        const std::function<void()>& between) {
  while (Clock::now() - running.started < bound) {
    if (between) between();
    if (auto at = running.presented.first_censored(running.started))
      return std::chrono::duration<double, std::milli>(*at - running.started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a record, not timing a result
  }
  return std::nullopt;
}

// Sends `update` while the corner keeps changing, then adds up how long the overlay showed red.
double uncensored_ms_across(Target& target, Running& running, config::PartialPersistentState update,
                            std::chrono::seconds watch, std::uint32_t& tick) {
  const auto from = Clock::now();
  (void)send_display_process_message(*running.tx, message::SetConfiguration{std::move(update)});
  while (Clock::now() - from < watch) target.tick(++tick);
  return running.presented.uncensored_ms(from, from + watch);
}

}  // namespace
}  // namespace tessaly::display_process

int main(int argc, char** argv) {
  using namespace tessaly;
  using namespace tessaly::display_process;
  CLI::App cli{"How long a window instance shows what it censors: at its start, and across settings changes.",
               "still_picture_bench"};
  int seconds = 5;
  cli.add_option("seconds", seconds, "How long each settings change is watched")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  if (const auto stop = bench::parse_driver_arguments(cli, argc, argv)) return *stop;
  const std::chrono::seconds watch(seconds);
  core::log::ScopedCapture quiet(core::log::Level::Info);  // the instance's lines are not printed
  Target target;
  {
    auto running = start(target, config::ScanMode::Sync);
    const auto ms = ms_until_censored(*running, std::chrono::seconds(30), {});
    if (ms)
      std::printf("still window: first censored picture %.0f ms after the instance's start\n", *ms);
    else
      std::printf("still window: not censored within 30000 ms of the instance's start\n");
  }
  target.draw();
  std::uint32_t tick = 0;
  auto running = start(target, config::ScanMode::Sync);
  const auto ready = ms_until_censored(*running, std::chrono::seconds(60), [&] { target.tick(++tick); });
  if (!ready) {
    std::fprintf(stderr, "the changing window was never censored\n");
    return 1;
  }
  auto same = instance_state(config::ScanMode::Sync);
  config::PartialPersistentState update;
  update.scan_config = tessaly::testing::whole_scan_update(same.scan_config);
  update.debug_config = same.debug_config;
  update.instances_config = same.instances_config;
  std::printf("settings sent again unchanged: %.0f ms uncensored in %lld s\n",
              uncensored_ms_across(target, *running, update, watch, tick), static_cast<long long>(watch.count()));
  auto async = instance_state(config::ScanMode::Async);
  update.scan_config = tessaly::testing::whole_scan_update(async.scan_config);
  std::printf("scan mode changed (scheduler recreated): %.0f ms uncensored in %lld s\n",
              uncensored_ms_across(target, *running, update, watch, tick), static_cast<long long>(watch.count()));
  return 0;
}
