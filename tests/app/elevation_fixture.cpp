/*
 * Brings the target to the top of the window stack over a separate X connection, then has the page
 * select it with a click. A failed assertion here leaves only the helper, so the calling test runs
 * on.
 */
#include "elevation_fixture.hpp"

namespace tessaly::app::testing {
namespace {

using Json = nlohmann::json;

// Inside kTargetRect, which spans 100 to 400 across and 100 to 300 down.
const Json kInsideTarget = {{"x", 250}, {"y", 150}};

}  // namespace

AppRecord state_with_defaults() {
  AppRecord record;
  record.persistent_state = default_state();
  return record;
}

void raise(xcb_window_t window) {
  auto connection = platform::Connection::open();
  ASSERT_TRUE(connection) << connection.error().display_text();
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  auto raised = connection->check(
      xcb_configure_window_checked(connection->get(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above), "Configure");
  ASSERT_TRUE(raised) << raised.error().display_text();
}

void choose_target(const shell::testing::Page& page) {
  ASSERT_EQ(call(page, "new_instance", {{"displayKind", "Window"}})["ok"], true);
  // The click found the target: the selection ended.
  EXPECT_EQ(call(page, "select_display_at_point_for_instance_creation", {{"point", kInsideTarget}}),
            (Json{{"ok", true}, {"value", true}}));
}

}  // namespace tessaly::app::testing
