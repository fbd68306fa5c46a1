// Whole frames through the censor pipeline: the fixture frame read from its PNG file, configurations
// written as the page's JSON, the painted frame written to the artifacts folder and checked by probes.

#include "censoring/paint_censors.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "frame_fixture.hpp"

namespace tessaly::censoring {
namespace {

using namespace test;

constexpr int kBar = 3, kPixel = 1, kBlur = 2, kTriangle = 4, kGlitch = 6;
constexpr int kRegular = 0, kInverse = 1;

struct Probe {
  const char* name;
  std::int32_t x, y;
  std::optional<Rgba> expected;  // nullopt: the frame's own colour there
  int tolerance = 2;
};

void expect_probes(WrappedFrame& frame, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    const Rgba want = p.expected.value_or(rgba_of(fixture_frame(), p.x, p.y));
    EXPECT_TRUE(near(frame.at(p.x, p.y), want, p.tolerance)) << p.name << " at (" << p.x << ", " << p.y << ")";
  }
}

const Rgba kBlack{0, 0, 0, 255};
const Rgba kBlue{0, 0, 255, 255};

// One frame with the configuration and detections; the result, with the picture written out as `name`.
canvas::GeneralResult<void> paint_one(const std::string& name, CensoringContext& context, WrappedFrame& frame,
                                      const std::vector<Found>& found) {
  auto done = paint_censors(context, frame.surface, frame_detections(found), std::nullopt, FrameAlpha::Opaque);
  write_artifact(frame.surface.snapshot(), name);
  return done;
}

TEST(PaintCensorsGoldenTest, StillImages) {
  const struct {
    const char* name;
    json config;
    std::vector<Found> found;
    std::vector<Probe> probes;
  } cases[] = {
      {"default_configuration",
       json::object(),
       // A female breast (enabled by default) and a face (not enabled).
       {{{140, 20, 200, 70}, 4}, {{150, 100, 220, 150}, 12}},
       {{"inside the breast's bar", 170, 45, kBlack},
        {"bar corner", 141, 21, kBlack},
        {"just outside the bar", 138, 45, {}},
        {"the face is not censored", 185, 125, {}},
        {"elsewhere", 10, 150, {}}}},
      {"inverse_bar",
       {{"censorSelections",
         {selection(
             kBar, {4}, kInverse,
             {{"barCensorConfig", kind_config("defaultBarCensorConfig", {{"effect", {{"color", "#0000FF"}}}})}})}}},
       {{{140, 20, 200, 70}, 4}},
       {{"inside the area: the frame", 170, 45, {}},
        {"outside: the bar colour", 20, 140, kBlue},
        {"outside, near the area", 137, 45, kBlue}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CensoringContext context = make_context(censor_config(c.config));
    WrappedFrame frame(fixture_frame());
    auto done = paint_one(c.name, context, frame, c.found);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    expect_probes(frame, c.probes);
  }
}

}  // namespace
}  // namespace tessaly::censoring
