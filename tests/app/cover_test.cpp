// The real program started on a window (`--background --window`), the screen sampled as a user sees it:
// until the model's first scan the overlay shows the cover, which carries its texts from its first picture
// on, and whose texts and logo never lie over one another, on a small window too.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "process_support.hpp"
#include "red_model.hpp"
#include "state/default_state.hpp"
#include "state/state_file.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {
namespace {

using platform::DisplayCoordinates;
using platform::testing::Clock;

constexpr std::chrono::seconds kBound{120};                // a bound only a hang reaches
constexpr DisplayCoordinates kSquare{200, 150, 100, 100};  // in the target

// What a sample of the target's area shows.
enum class Seen : std::uint8_t { Scene, Black, CoverWithTexts, Censored, Other };
const char* name_of(Seen s) {
  switch (s) {
    case Seen::Scene:
      return "the bare scene";
    case Seen::Black:
      return "plain black";
    case Seen::CoverWithTexts:
      return "the cover with its texts";
    case Seen::Censored:
      return "the censored scene";
    case Seen::Other:
      break;
  }
  return "something else";
}

// The test pattern with its red channel below one half, and a pure red square: the red test model finds
// the square alone.
std::uint32_t scene_pixel(std::int32_t x, std::int32_t y) {
  if (x >= kSquare.x && x < kSquare.x + kSquare.width && y >= kSquare.y && y < kSquare.y + kSquare.height)
    return 0xffff0000u;
  return platform::testing::pattern_pixel(x, y) & 0xff7fffffu;
}

// A sample of the target's area, `width` pixels a row.
struct Sample {
  std::vector<std::uint32_t> pixels;
  std::int32_t width = 0;
  std::uint32_t at(std::int32_t x, std::int32_t y) const {
    return pixels[static_cast<std::size_t>(y) * width + x] & 0xffffffu;
  }
  std::int32_t height() const { return static_cast<std::int32_t>(pixels.size()) / width; }
  // How many pixels of the box (left, top, right, bottom) `take` counts.
  int count(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
            const std::function<bool(std::uint32_t)>& take) const {
    int n = 0;
    for (std::int32_t y = std::max(t, 0); y < std::min(b, height()); ++y)
      for (std::int32_t x = std::max(l, 0); x < std::min(r, width); ++x) n += take(at(x, y)) ? 1 : 0;
    return n;
  }
};

bool white(std::uint32_t p) { return p == 0xffffffu; }
// The logo's dark ground (24, 32, 40) at its opacity (153 / 255) over black.
bool logo_ground(std::uint32_t p) {
  const auto near = [](std::uint32_t v, std::uint32_t want) { return v + 1 >= want && v <= want + 1; };
  return near(p >> 16 & 0xffu, 14) && near(p >> 8 & 0xffu, 19) && near(p & 0xffu, 24);
}

// The cover is black, with the exit hint's white letters in its lower right quarter and the logo in its
// upper right one.
Seen classify(const Sample& s) {
  const std::int32_t w = s.width, h = s.height();
  const int all = w * h;
  const int black = s.count(0, 0, w, h, [](std::uint32_t p) { return p == 0; });
  const int red = s.count(0, 0, w, h, [](std::uint32_t p) { return p == 0xff0000u; });
  int scene = 0;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) scene += s.at(x, y) == (scene_pixel(x, y) & 0xffffffu) ? 1 : 0;
  if (red > 0 && scene > all * 9 / 10) return Seen::Scene;
  if (black == all) return Seen::Black;
  if (black > all / 2 && s.count(w / 2, h * 3 / 4, w, h, white) > 20 && s.count(w / 2, 0, w, h / 4, logo_ground) > 200)
    return Seen::CoverWithTexts;
  if (red == 0 && scene > all / 2) return Seen::Censored;
  return Seen::Other;
}

class Cover : public platform::testing::X11Test {
 protected:
  std::map<std::string, std::string> env() { return program_env(home_.path()); }
  // The program's defaults (logo and exit hint on) with the red test model active, at `model_path`.
  void save_state(const fs::path& model_path) {
    auto defaults = state::default_persistent_state_for(TESSALY_EXE);
    ASSERT_TRUE(defaults);
    auto s = state::persistent_state_from_defaults(std::move(*defaults));
    std::uint32_t key = 0;
    for (const auto& [k, model] : s.scan_config.available_ml_models) key = std::max(key, k + 1);
    auto model = tessaly::testing::red_640_model();
    model.path = model_path;
    s.scan_config.available_ml_models.emplace(key, std::move(model));
    s.scan_config.ml_model = key;
    // One section: the model is made for it from the start (no rebuild for the window's shape), so it is
    // ready by the first frame, whose scan then comes before the frame is shown. On one thread each scan
    // takes a while: the cover's time on the screen.
    s.scan_config.sectioning = {config::SectioningMode::Fixed, 1, 1, 0.25f};
    s.scan_config.performance.intra_thread_count = 1;
    // The bar a tenth larger than the model's box, which is within 1.5 pixels of the square.
    auto bar = s.censor_config.default_bar_censor_config;
    bar.area.size = 1.1f;
    s.censor_config.censor_selections.at(0).bar_censor_config = bar;
    ASSERT_TRUE(state::save_persistent_state_in(home_.path() / "config" / "Tessaly", s));
  }

  // A window of `size` showing the scene, and where it is on the screen once it shows it.
  xcb_window_t show_target(std::int32_t width, std::int32_t height) {
    const xcb_window_t target = create_window({100, 100, width, height});
    map_and_wait(target);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (std::int32_t y = 0; y < height; ++y)
      for (std::int32_t x = 0; x < width; ++x) pixels[static_cast<std::size_t>(y) * width + x] = scene_pixel(x, y);
    put_pixels(target, width, height, pixels);
    sync();
    area_ = {100, 100, width, height};
    EXPECT_EQ(classify(sample()), Seen::Scene);
    return target;
  }
  Sample sample() { return {screen_pixels(area_), area_.width}; }

  void exit_program(Process& program) {
    EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
    EXPECT_EQ(program.wait().code, 0);
  }

  TempDir home_;
  DisplayCoordinates area_;
};

// The model is ready by the first frame, whose scan takes a while: the overlay's first picture is the cover
// with its texts (the exit hint, the logo), not black until the scan is done.
TEST_F(Cover, FromItsFirstPictureTheCoverCarriesItsTexts) {
  save_state(*tessaly::testing::red_640_model().path);
  const xcb_window_t target = show_target(640, 480);
  const auto started = Clock::now();
  Process program({"--background", "--window", std::to_string(target)}, env(), home_.path());
  // Sampled from the start until the first censored picture.
  std::vector<std::pair<double, Seen>> timeline;
  auto text = [&] {
    std::string t;
    for (const auto& [at, seen] : timeline) t += fmt::format("\n{:9.1f} ms: {}", at, name_of(seen));
    return t;
  };
  while (timeline.empty() || timeline.back().second != Seen::Censored) {
    ASSERT_LT(Clock::now(), started + kBound) << "never censored:" << text();
    const Seen seen = classify(sample());
    if (timeline.empty() || timeline.back().second != seen)
      timeline.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count(), seen);
  }
  // The bare scene, the overlay's black from its map, then its first picture.
  const auto first =
      std::ranges::find_if(timeline, [](const auto& t) { return t.second != Seen::Scene && t.second != Seen::Black; });
  EXPECT_EQ(first->second, Seen::CoverWithTexts) << text();
  std::printf("%s\n", text().c_str());
  exit_program(program);
}

// A 300 × 200 window whose model cannot be read: the cover says why, wrapped inside the window, and the
// logo, which would lie over the end of its first line, gives way: in the logo's box (80 pixels, 24 from
// the top right corner) the reason's white letters and the logo's dark ground never meet.
TEST_F(Cover, OnASmallWindowTheReasonAndTheLogoKeepApart) {
  save_state(home_.path() / "no such model.onnx");
  const xcb_window_t target = show_target(300, 200);
  Process program({"--background", "--window", std::to_string(target)}, env(), home_.path());
  const auto started = Clock::now();
  Sample s;
  // The reason in the middle rows.
  while (s.width == 0 || s.count(0, 40, 300, 110, white) < 50) {
    ASSERT_LT(Clock::now(), started + kBound) << "the reason never showed";
    s = sample();
  }
  const int text_in_box = s.count(196, 24, 276, 104, white);
  const int logo_in_box = s.count(196, 24, 276, 104, logo_ground);
  EXPECT_TRUE(text_in_box == 0 || logo_in_box == 0)
      << text_in_box << " pixels of the reason and " << logo_in_box << " of the logo in the logo's box";
  exit_program(program);
}

}  // namespace
}  // namespace tessaly::app::testing
