// Every number of every censor kind's settings, found by walking the settings records, set to values no
// editor gives (not-a-number, the infinities, −1, ±1e30, INT_MAX, FLT_MAX). Whatever the value, the frame
// is painted without a panic, every detected area is hidden (by the censor, or else by the plain cover),
// and at most one warning names it. Each field's values are painted in a process of their own, so that a
// hang or a crash names its case; the time-out only detects a hang.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_case.hpp"
#include "censoring/float_cast.hpp"
#include "censoring/paint_censors.hpp"
#include "config/numeric_fields.hpp"
#include "core/log.hpp"
#include "core/panic.hpp"
#include "frame_fixture.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;
using tessaly::testing::ChildCase;
using tessaly::testing::run_child_case;

constexpr std::int32_t kWidth = 960, kHeight = 540;
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Value {
  const char* name;
  float number;
};
constexpr Value kValues[] = {{"nan", std::numeric_limits<float>::quiet_NaN()},
                             {"inf", kInf},
                             {"minus_inf", -kInf},
                             {"minus_1", -1.0f},
                             {"1e30", 1e30f},
                             {"minus_1e30", -1e30f},
                             {"int_max", 2147483647.0f},
                             {"flt_max", kFloatMax}};

// The kinds by their number, each over its own default settings with every decoration it has turned on,
// so that the numbers of the decorations are walked too.
struct Kind {
  const char* name;
  int code;
};
constexpr Kind kKinds[] = {{"bar", 3}, {"pixel", 1},  {"blur", 2},    {"noise", 12}, {"triangle", 4},
                           {"box", 5}, {"glitch", 6}, {"sticker", 7}, {"sobel", 8},  {"splatter", 9}};

config::CensorShadowConfig visible_shadow() { return {4.0F, config::parse_color("#000000C0"), 3.0F, 3.0F, 2.0F}; }

// Calls f with the kind's configuration record in `c` (the one a selection without its own uses).
template <class F>
void with_kind_config(RendererCensorConfig& c, int code, F&& f) {
  switch (code) {
    case 3:
      return f(c.default_bar_censor_config);
    case 1:
      return f(c.default_pixel_censor_config);
    case 2:
      return f(c.default_blur_censor_config);
    case 12:
      return f(c.default_noise_censor_config);
    case 4:
      return f(c.default_triangle_censor_config);
    case 5:
      return f(c.default_box_censor_config);
    case 6:
      return f(c.default_glitch_censor_config);
    case 7:
      return f(c.default_sticker_censor_config);
    case 8:
      return f(c.default_sobel_censor_config);
    case 9:
      return f(c.default_splatter_censor_config);
    default:
      ADD_FAILURE() << "no censor kind " << code;
  }
}

// One regular selection of the kind over content kind 4, every decoration on.
RendererCensorConfig kind_base(int code) {
  RendererCensorConfig c = censor_config({{"censorSelections", {selection(code, {4})}}});
  with_kind_config(c, code, [](auto& k) {
    if constexpr (requires { k.stroke; }) {
      k.stroke = config::CensorStrokeConfig{2.0F, config::parse_color("#FF00FF")};
      k.shadow = visible_shadow();
    }
    if constexpr (requires { k.wall_of_text; }) {
      config::CensorWallOfTextConfig w;
      w.word_pool = {"Censored", "Hidden"};
      w.size = 2.0F;
      w.gap = 2;
      w.line_height = 1.5F;
      w.line_stagger = 5;
      w.angle = 10.0F;
      // Solid: an automatic colour shows the frame as read through the letters.
      w.color = config::parse_color("#FFFFFF");
      w.font_family_name = "Noto Sans";
      w.stroke_size = 1.0F;
      w.stroke_color = config::parse_color("#000000");
      w.shadow = visible_shadow();
      k.wall_of_text = w;
      config::CensorCaptionConfig cap;
      cap.enabled_caption_pack_names = {"table"};
      cap.color = config::parse_color("#00FF00");
      cap.font_family_name = "Noto Sans";
      cap.line_height = 1.2F;
      cap.padding = 5.0F;
      cap.stroke_width = 1.0F;
      cap.stroke_color = config::parse_color("#000000");
      cap.shadow = visible_shadow();
      k.caption = cap;
    }
    if constexpr (requires { k.area.rounding; }) {
      k.area_joining = config::CensorAreaJoiningConfig{true, true, 0.0F};
    } else {
      k.area_joining = config::CensorSimpleAreaJoiningConfig{true, 0.0F};
    }
  });
  return c;
}

// The paths of the kind's numbers, from its settings record.
std::vector<std::string> numeric_fields(int code) {
  RendererCensorConfig c = kind_base(code);
  std::vector<std::string> paths;
  with_kind_config(c, code, [&](const auto& k) {
    config::for_each_number(k, [&](const std::string& path, const auto&) { paths.push_back(path); });
  });
  return paths;
}

// The case's value as the field's type: integers saturate (so a field's integer values may repeat).
template <class T>
T as_field(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v;
  } else {
    return saturate_cast<T>(v);
  }
}

// Sets the field at `path` of the kind's record; false when there is none.
bool set_field(RendererCensorConfig& c, int code, const std::string& path, float v) {
  bool found = false;
  with_kind_config(c, code, [&](auto& k) {
    config::for_each_number(k, [&](const std::string& p, auto& number) {
      if (p != path) return;
      number = as_field<std::remove_cvref_t<decltype(number)>>(v);
      found = true;
    });
  });
  return found;
}

// Whether the settings show an area as it is, or partly, as they would within the editors' ranges: a box
// marks it, a bar made fully transparent.
bool deliberately_shows(const std::string& kind, const std::string& path, float v) {
  if (kind == "box") return true;
  return path == "effect.opacity" && v <= 0;
}

struct FieldCase {
  std::string kind;
  int code = 0;
  std::string path;
  std::string name;  // kind and path, as a test name
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

std::vector<FieldCase> field_cases() {
  std::vector<FieldCase> cases;
  for (const Kind& k : kKinds) {
    for (const std::string& path : numeric_fields(k.code)) {
      std::string name = std::string(k.name) + "_" + path;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      cases.push_back({k.name, k.code, path, std::move(name)});
    }
  }
  return cases;
}

// Pixels of no pattern: a censor's averages, blurs and shifts leave hardly any of them as they were.
canvas::Image noise_frame() {
  return image_of(kWidth, kHeight, [](std::int32_t x, std::int32_t y) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return 0xFF000000u | (h & 0xFFFFFFu);
  });
}

config::CaptionPack table_caption_pack() {
  config::CaptionPack p;
  p.name = "table";
  for (const char* t : {"HIDE", "Not for you"}) p.entries.emplace(t, config::CaptionEntry{t, {4}, 1.0f, {}});
  return p;
}

// The largest share of an area's middle (half its width and height, inside any shape of area) that the
// painted frame still shows as it was.
double largest_shown_share(canvas::Surface& surface, const canvas::Image& original) {
  double largest = 0;
  for (const Found& f : ten_detections()) {
    const auto x0 = static_cast<std::int32_t>(f.box.left + f.box.width() / 4);
    const auto x1 = static_cast<std::int32_t>(f.box.right - f.box.width() / 4);
    const auto y0 = static_cast<std::int32_t>(f.box.top + f.box.height() / 4);
    const auto y1 = static_cast<std::int32_t>(f.box.bottom - f.box.height() / 4);
    int same = 0, all = 0;
    for (std::int32_t y = y0; y < y1; ++y) {
      for (std::int32_t x = x0; x < x1; ++x) {
        ++all;
        if (surface.pixel(x, y) == original.pixel(x, y)) ++same;
      }
    }
    largest = std::max(largest, static_cast<double>(same) / all);
  }
  return largest;
}

constexpr const char* kCaseVariable = "TESSALY_NUMERIC_SETTINGS_CASE";
constexpr const char* kResultVariable = "TESSALY_NUMERIC_SETTINGS_RESULT";

#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::minutes kHangGuard{40};
#else
constexpr std::chrono::minutes kHangGuard{10};
#endif

// The child: paints two frames for each value of one field, writing one line a fact as it goes, so that
// a case that hangs or crashes is the last one started.
TEST(PainterBoundsChild, PaintsOneNumericField) {
  const char* name = std::getenv(kCaseVariable);
  const char* result_path = std::getenv(kResultVariable);
  if (!name || !result_path) GTEST_SKIP() << "run by NumericSettingsTest for one field";
  const FieldCase* found = nullptr;
  const std::vector<FieldCase> cases = field_cases();
  for (const FieldCase& c : cases)
    if (c.name == name) found = &c;
  ASSERT_NE(found, nullptr) << name;

  std::ofstream out(result_path);
  bool panicked = false;
  set_panic_hook([&](const PanicInfo& info) {
    panicked = true;
    std::fprintf(stderr, "%s\n", panic_info_text(info).c_str());
  });
  const canvas::Image original = noise_frame();
  for (const Value& v : kValues) {
    RendererCensorConfig config = kind_base(found->code);
    ASSERT_TRUE(set_field(config, found->code, found->path, v.number)) << found->path;
    CensoringContext context = make_context(std::move(config), {table_caption_pack()});
    core::log::ScopedCapture capture(core::log::Level::Warn);
    panicked = false;
    out << "value " << v.name << std::endl;
    double slowest_ms = 0;
    std::string outcome = "painted";
    double shown = 0;
    for (int i = 0; i < 2; ++i) {
      // Each frame a new capture, as on a screen.
      WrappedFrame frame(original);
      const auto start = std::chrono::steady_clock::now();
      auto done =
          paint_censors(context, frame.surface, frame_detections(ten_detections()), std::nullopt, FrameAlpha::Opaque);
      slowest_ms = std::max(
          slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!done) outcome = "failed: " + done.error().display_text();
      shown = std::max(shown, largest_shown_share(frame.surface, original));
    }
    out << "outcome " << outcome << "\nms " << slowest_ms << "\npanicked " << panicked << "\nwarnings "
        << capture.events().size() << "\nshown " << shown << "\n";
    for (const auto& e : capture.events()) out << "warn " << e.message << "\n";
    out << "done" << std::endl;
  }
}

struct ValueReport {
  std::string value, outcome;
  double ms = 0, shown = 1;
  bool panicked = false, done = false;
  std::size_t warnings = 0;
  std::vector<std::string> warns;
};

std::vector<ValueReport> read_reports(const std::string& path) {
  std::vector<ValueReport> reports;
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (key == "value") {
      reports.push_back({});
      reports.back().value = rest;
      continue;
    }
    if (reports.empty()) continue;
    ValueReport& r = reports.back();
    if (key == "outcome") r.outcome = rest;
    if (key == "ms") r.ms = std::stod(rest);
    if (key == "panicked") r.panicked = rest == "1";
    if (key == "warnings") r.warnings = std::stoul(rest);
    if (key == "shown") r.shown = std::stod(rest);
    if (key == "warn") r.warns.push_back(rest);
    if (key == "done") r.done = true;
  }
  return reports;
}

float value_number(const std::string& name) {
  for (const Value& v : kValues)
    if (name == v.name) return v.number;
  return 0;
}

class NumericSettingsTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(NumericSettingsTest, PaintsAndHidesTheAreasWhateverTheValue) {
  const FieldCase& c = GetParam();
  const testing::TableCaseRun table_run("numeric_settings_child", "PainterBoundsChild.PaintsOneNumericField",
                                        kCaseVariable, kResultVariable, c.name, kHangGuard);
  const ChildCase& run = table_run.run();
  const std::string& result = table_run.result_path();
  ASSERT_TRUE(run.started) << run.error;
  const std::vector<ValueReport> reports = read_reports(result);
  const std::string last = reports.empty() ? "none" : reports.back().value;
  ASSERT_TRUE(run.finished) << c.path << " = " << last << ": not painted within " << kHangGuard.count() << " minutes "
                            << run.error;
  ASSERT_TRUE(WIFEXITED(run.status)) << c.path << " = " << last << ": ended by signal " << WTERMSIG(run.status) << "\n"
                                     << run.output;
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << c.path << "\n" << run.output;
  ASSERT_EQ(reports.size(), std::size(kValues)) << run.output;

  for (const ValueReport& r : reports) {
    const std::string what = c.kind + " " + c.path + " = " + r.value;
    std::printf("%s: %.1f ms a frame\n", what.c_str(), r.ms);
    ASSERT_TRUE(r.done) << what;
    EXPECT_FALSE(r.panicked) << what << "\n" << run.output;
    EXPECT_EQ(r.outcome, "painted") << what;
    EXPECT_LE(r.warnings, 1u) << what;
    if (!deliberately_shows(c.kind, c.path, value_number(r.value))) {
      EXPECT_LE(r.shown, 0.02) << what << ": an area shows what it should hide";
    }
    for (const std::string& w : r.warns) std::printf("  warned: %s\n", w.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryField, NumericSettingsTest, ::testing::ValuesIn(field_cases()),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaly::censoring
