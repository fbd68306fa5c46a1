// The real program's page from the keyboard alone (see page_smoke_test.cpp): where the keyboard's focus is
// is read from the page's accessibility tree after every key.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

class PageKeyboard : public PageSmoke {
 protected:
  static std::function<bool(const AccessibleNode&)> named(AtspiRole role, std::string_view name) {
    return [role, name = std::string(name)](const AccessibleNode& n) { return n.role == role && n.name == name; };
  }
  static std::vector<std::uint32_t> layer_ids(const config::PersistentState& s) {
    std::vector<std::uint32_t> ids;
    for (const auto& layer : s.censor_config.censor_selections) ids.push_back(layer.id);
    return ids;
  }
};

// Tab goes round the page with a named control at every stop; a section's More menu works as a menu
// button does; Alt+Up on a layer's Move handle moves it up, says so, and Ctrl+Z takes it back.
TEST_F(PageKeyboard, TheKeyboardAloneGoesRoundThePageOpensASectionsMenuAndMovesALayer) {
  save_state();
  if (HasFatalFailure()) return;
  auto two_layers = saved_state();
  ASSERT_TRUE(two_layers);
  const auto defaults = state::default_persistent_state_for(TESSALY_EXE);
  ASSERT_TRUE(defaults);
  // The bottom layer's area feathered apart from the default area, which the section's Restore gives back.
  const float default_feathering = defaults->censor_area_config.feathering;
  auto& layers = two_layers->censor_config.censor_selections;
  auto upper = layers.at(0);
  upper.id = 7;
  layers[0].bar_censor_config = defaults->bar_censor_config;
  layers[0].bar_censor_config->area.feathering = default_feathering + 40;
  layers.push_back(upper);
  const auto ids = layer_ids(*two_layers);
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *two_layers));
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, "Instances"));
  ASSERT_TRUE(focus_main_window());

  // Every stop of a whole cycle is a control of the page with a name, on the window.
  const auto cycle = tab_cycle();
  ASSERT_GE(cycle.size(), 20u);
  const auto window = window_area(*main_window());
  ASSERT_TRUE(window);
  for (const auto& stop : cycle) {
    EXPECT_TRUE(stop && !stop->name.empty()) << stop_text(stop);
    if (stop) {
      EXPECT_TRUE(stop->x >= window->x && stop->x + stop->width <= window->x + window->width && stop->y >= window->y &&
                  stop->y + stop->height <= window->y + window->height)
          << stop_text(stop);
    }
  }

  ASSERT_TRUE(tab_to("the side bar's Censor", named(ATSPI_ROLE_PUSH_BUTTON, "Censor")));
  ASSERT_TRUE(press_until("Enter on Censor", {kReturn}, [&](std::string& seen) {
    seen = "no Censor heading";
    return node_named(ATSPI_ROLE_HEADING, "Censor")(accessible_nodes("tessaly")).has_value();
  }));
  ASSERT_TRUE(tab_to("Expand layer 1", named(ATSPI_ROLE_PUSH_BUTTON, "Expand layer 1")));
  ASSERT_TRUE(press_to({kReturn}, ATSPI_ROLE_PUSH_BUTTON, "Collapse layer 1"));

  // The Area section's menu: Enter opens it on its first item, the arrows go round it, Escape gives the
  // focus back to its button, and Enter on an item runs it and does the same.
  // A button that opens a menu is a popup button (a combo box) to the web view.
  ASSERT_TRUE(tab_to("More Area actions", named(ATSPI_ROLE_COMBO_BOX, "More Area actions")));
  ASSERT_TRUE(press_to({kReturn}, ATSPI_ROLE_MENU_ITEM, "Copy"));
  ASSERT_TRUE(press_to({kDown}, ATSPI_ROLE_MENU_ITEM, "Paste"));
  ASSERT_TRUE(press_to({kEscape}, ATSPI_ROLE_COMBO_BOX, "More Area actions"));
  EXPECT_TRUE(
      wait_in_tree<bool>("the menu closed", [](const std::vector<AccessibleNode>& nodes) -> std::optional<bool> {
        for (const auto& n : nodes)
          if (n.frame == kMainTitle && n.role == ATSPI_ROLE_MENU_ITEM) return std::nullopt;
        return true;
      }));
  ASSERT_TRUE(press_to({kReturn}, ATSPI_ROLE_MENU_ITEM, "Copy"));
  ASSERT_TRUE(press_to({kUp}, ATSPI_ROLE_MENU_ITEM, "Restore"));
  ASSERT_TRUE(press_to({kReturn}, ATSPI_ROLE_COMBO_BOX, "More Area actions"));
  ASSERT_TRUE(wait_for_state("the restored area", [&](const config::PersistentState& s) {
    const auto& bottom = s.censor_config.censor_selections.at(0);
    return bottom.bar_censor_config && bottom.bar_censor_config->area.feathering == default_feathering;
  }));

  // Alt+Up on the bottom layer's handle: it becomes the top layer, its handle keeps the focus under its new
  // name, and the page says where it went.
  ASSERT_TRUE(tab_to("Move layer 1", named(ATSPI_ROLE_PUSH_BUTTON, "Move layer 1"), true));
  ASSERT_TRUE(press_to({kAlt, kUp}, ATSPI_ROLE_PUSH_BUTTON, "Move layer 2"));
  ASSERT_TRUE(wait_for_state("the moved layer", [&](const config::PersistentState& s) {
    return layer_ids(s) == std::vector<std::uint32_t>{ids[1], ids[0]};
  }));
  EXPECT_TRUE(
      wait_for("the move said", [](const AccessibleNode& n) { return n.text == "Layer moved up, now layer 2 of 2"; }));
  // Ctrl+Z takes the move back as it does a drag's.
  press_chord({kControl, 'z'});
  ASSERT_TRUE(wait_for_state("the move undone", [&](const config::PersistentState& s) { return layer_ids(s) == ids; }));
  if (const auto handle = focused()) screenshot("keyboard-layer-moved", kMainWindow, area_of(*handle));

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

}  // namespace
}  // namespace tessaly::app::testing
