// An instance of the real program that fails, or cannot censor, seen on its page (see page_smoke_test.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

// A model whose declared output size is not the one it gives ends its instance: the page, back at the start
// buttons, says why in the words of the log's error.
TEST_F(PageSmoke, AnInstanceThatFailsSaysWhyOnThePage) {
  save_state();
  if (HasFatalFailure()) return;
  auto wrong = saved_state();
  ASSERT_TRUE(wrong);
  wrong->scan_config.available_ml_models.at(wrong->scan_config.ml_model).output_value_count = 27;
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *wrong));
  const xcb_window_t target = map_target();
  Process program({"--window", fmt::format("0x{:08X}", target)}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);

  // The first line of the display process's ERROR record: the error's own text.
  const auto logged = poll_until([&]() -> std::optional<std::string> {
    draw_target(target);
    const std::string log = read_text(tracing_log());
    constexpr std::string_view kError = "ERROR display_process_task: tessaly_lib::display_process: ";
    const auto at = log.find(kError);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + kError.size();
    return log.substr(start, log.find('\n', start) - start);
  });
  ASSERT_TRUE(logged) << "the instance did not fail:\n" << read_text(tracing_log());
  const auto said = wait_for("why the instance ended", [&](const AccessibleNode& n) {
    const std::string& text = n.text.empty() ? n.name : n.text;
    return n.showing && text.find("The last instance ended: " + *logged) != std::string::npos;
  });
  ASSERT_TRUE(said) << "the log said: " << *logged;
  EXPECT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Censor a Window")) << "the start buttons are back";

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

// A model whose file is gone leaves its instance running but censoring nothing: its card says so where it
// would say "Running", with the overlay's reason under it.
TEST_F(PageSmoke, AnInstanceWhoseModelFileIsMissingSaysItCannotCensor) {
  save_state();
  if (HasFatalFailure()) return;
  auto missing = saved_state();
  ASSERT_TRUE(missing);
  missing->scan_config.available_ml_models.at(missing->scan_config.ml_model).path = home_.path() / "gone.onnx";
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *missing));
  const xcb_window_t target = map_target();
  Process program({"--window", fmt::format("0x{:08X}", target)}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);

  const auto status =
      wait_in_tree<AccessibleNode>("the card's status \"Cannot censor\"",
                                   [&](const std::vector<AccessibleNode>& nodes) -> std::optional<AccessibleNode> {
                                     draw_target(target);
                                     for (const auto& n : nodes)
                                       if (n.showing && n.frame == kMainTitle && n.role == ATSPI_ROLE_STATUS_BAR &&
                                           n.text.find("Cannot censor") != std::string::npos)
                                         return n;
                                     return std::nullopt;
                                   });
  ASSERT_TRUE(status) << read_text(tracing_log());
  EXPECT_TRUE(wait_for("why it cannot censor", [](const AccessibleNode& n) {
    const std::string& text = n.text.empty() ? n.name : n.text;
    return text.find("There was an error reading the bytes of the active ML model") != std::string::npos;
  }));
  const auto nodes = accessible_nodes("tessaly");
  EXPECT_FALSE(std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
    return n.showing && n.frame == kMainTitle && n.role == ATSPI_ROLE_STATUS_BAR &&
           n.text.find("Running") != std::string::npos;
  })) << describe(nodes);
  screenshot("instance-cannot-censor", kMainWindow, area_of(*status));

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

}  // namespace
}  // namespace tessaly::app::testing
