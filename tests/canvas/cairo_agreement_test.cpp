// Each engine that gives Cairo's pixels agrees with the Cairo the tests run with: were one not to, the
// canvas would quietly leave its draws to Cairo.

#include <gtest/gtest.h>

#include "canvas/detail/cairo_agreement.hpp"

namespace tessaly::canvas {
namespace {

TEST(CairoAgreementTest, EveryEngineAgreesWithThisCairo) {
  struct Case {
    const char* engine;
    bool (*agrees)();
  };
  const Case cases[] = {
      {"an opaque colour through Cairo's coverage", detail::cairo_blends_as_lerp},
      {"a picture over pixels", detail::cairo_over_agrees},
      {"radial gradient fills", detail::radial_fill_agrees},
      {"shrunk pictures", detail::scaled_picture_agrees},
      {"line drawings of many polygons", detail::stroke_raster_agrees},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.agrees()) << c.engine;
}

}  // namespace
}  // namespace tessaly::canvas
