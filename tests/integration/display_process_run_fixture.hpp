#pragma once

// What the display process runs share: the scene and its red square, the instance state with the red
// test model, and the fixture that starts an instance in a temporary home and watches its frames.

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "canvas/image_codec.hpp"
#include "core/runtime.hpp"
#include "display_process/task.hpp"
#include "oversized_splatter.hpp"
#include "platform/shm.hpp"
#include "platform/windows.hpp"
#include "red_model.hpp"
#include "state/default_state.hpp"
#include "test_app_hooks.hpp"
#include "whole_scan_update.hpp"
#include "x11_test_support.hpp"

namespace tessaly::platform::testing {

namespace fs = std::filesystem;
using display_process::InstanceStatus;
using display_process::testing::TestAppHooks;
namespace dp = display_process;

inline constexpr DisplayCoordinates kTarget{100, 100, 640, 480};
inline constexpr DisplayCoordinates kSquare{200, 150, 100, 100};  // in the target's own coordinates
inline constexpr std::uint32_t kRed = 0xffff0000u;

// The test pattern with its red channel below one half, so that the model's red (above one half, over
// green and blue together) is the square alone.
inline std::uint32_t scene_pixel(std::int32_t x, std::int32_t y) { return pattern_pixel(x, y) & 0xff7fffffu; }

// The instance's state: the red test model active, the default bar grown to cover its box.
config::PersistentState instance_state();

// How many captured log messages are exactly `text`.
std::size_t count_messages(const core::log::ScopedCapture& logs, std::string_view text);

// What an instance logged when its window went away: the ERROR lines of any of its parts (a closed window
// is the user's doing, so none) and the loop's INFO lines that name the window as the reason.
struct WindowEndLines {
  std::vector<std::string> errors;
  std::size_t ends = 0;
};
WindowEndLines window_end_lines(const core::log::ScopedCapture& logs);

class DisplayProcessRun : public X11Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  struct Instance {
    std::shared_ptr<TestAppHooks> hooks;
    dp::MessageSender tx;
    core::JoinHandle<void> done;
    // A failed assertion leaves the instance running: it is told to return, so that the test ends.
    ~Instance() {
      if (tx.is_closed()) return;
      (void)dp::send_display_process_message(tx, dp::message::Return{});
    }
  };

  Instance start(const Display& display, std::shared_ptr<dp::WindowAttributeService> attributes = {},
                 std::optional<InstanceStatus> status = InstanceStatus::starting,
                 const std::function<void(config::PersistentState&)>& adjust = {});

  // The target: the scene pattern with a pure red square.
  xcb_window_t show_target();
  void draw_scene(xcb_window_t w, const DisplayCoordinates& square = kSquare);

  // Keeps the target damaged (so that frames keep coming) until the log holds a message with `text`.
  bool frames_until_logged(xcb_window_t w, const core::log::ScopedCapture& logs, std::string_view text);

  std::vector<xcb_window_t> overlays();

  // Pure red pixels on the screen inside the square (in the target's coordinates).
  int red_in_square(const DisplayCoordinates& in_target = kSquare);
  // Away from the square the screen holds the exact pattern.
  void expect_pattern_around_square();
  // Whether it does (with the target at `target`): not while a picture no scan has seen yet is covered.
  bool pattern_around_square_shows(const DisplayCoordinates& target = kTarget);

  fs::path frames_dir() const { return home_ / "Pictures" / "Tessaly" / "frames"; }

  // While held, the loop's thread stops after presenting a frame until released: what happens on other
  // threads meanwhile cannot race the loop.
  void frame_presented(const dp::FrameSurface& picture);
  // Called with every presented picture on the loop's thread, before it is counted.
  virtual void presented(const dp::FrameSurface& /*picture*/) {}
  // Holds the loop after its next frame (which `w` being redrawn brings) and waits until it is held.
  void hold_loop_after_a_frame(xcb_window_t w);
  void release_loop();

  // A presented picture of a window instance, on the loop's thread: pure red left in the square, and the
  // centred status line, which covers part of the scene right of the square.
  void inspect(const dp::FrameSurface& picture);

  // Where the square was moved to (see below), in a presented picture of a window instance.
  static constexpr DisplayCoordinates kMoved{400, 300, 100, 100};
  enum class Moved : std::uint8_t { NotYet, Red, Censored };
  static Moved moved_square_state(const dp::FrameSurface& picture);

  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> presented_size_{0};  // width << 32 | height of the last presented picture
  std::atomic<bool> watch_moved_{false};
  std::atomic<Moved> moved_seen_{Moved::NotYet};
  std::atomic<bool> inspect_{false};
  std::atomic<std::uint64_t> uncensored_{0};
  std::atomic<std::uint64_t> with_status_{0};
  std::atomic<std::uint64_t> clean_{0};  // censored, without the status line
  std::atomic<bool> status_seen_{false};
  std::atomic<std::uint64_t> clean_after_status_{0};
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool hold_ = false;
  bool held_ = false;
  core::Runtime runtime_{core::RuntimeOptions{2, 64, std::chrono::milliseconds(60'000)}};
  fs::path home_;
};

}  // namespace tessaly::platform::testing
