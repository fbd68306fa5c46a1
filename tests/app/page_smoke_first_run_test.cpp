// A first start of the real program, driven as a user drives it (see page_smoke_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

// A first start has no saved window size: the window's own default shows the whole Instances page, its
// two switches' texts above the footer.
TEST_F(PageSmoke, TheFirstStartsWindowShowsTheWholeInstancesPage) {
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, "Instances"));
  const auto text_node = [&](std::string_view part) {
    return wait_in_tree<AccessibleNode>(
        std::string(part), [&](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
          std::optional<AccessibleNode> deepest;
          for (const auto& n : nodes) {
            const bool has = n.text.find(part) != std::string::npos || n.name.find(part) != std::string::npos;
            if (n.showing && n.frame == kMainTitle && has && (!deepest || n.depth > deepest->depth)) deepest = n;
          }
          return deepest;
        });
  };
  // The footer: the landmark that holds the community links.
  const auto source = wait_for(ATSPI_ROLE_PUSH_BUTTON, "Source code");
  ASSERT_TRUE(source);
  const auto footer = wait_for("the footer", [&](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_LANDMARK && n.y <= source->center_y() && source->center_y() < n.y + n.height &&
           n.x <= source->center_x() && source->center_x() < n.x + n.width;
  });
  ASSERT_TRUE(footer);
  for (const std::string_view end : {"would otherwise be briefly visible.", "would be visible from thumbnails."}) {
    const auto description = text_node(end);
    ASSERT_TRUE(description) << end;
    EXPECT_LE(description->y + description->height, footer->y) << end << " is cut off by the footer";
  }
  screenshot("first-start-instances-page", {0, 0, 1920, 1080}, area_of(*footer));
  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

}  // namespace
}  // namespace tessaly::app::testing
