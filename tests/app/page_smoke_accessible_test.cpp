// What the real program's page tells a screen reader (see page_smoke_test.cpp): read from outside on the
// accessibility bus, as an assistive technology reads it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

using ::testing::IsEmpty;

// With two layers every layer button says which layer it acts on; a hot-key field's description holds its
// keys; the editor of a built-in model announces its fields read-only, not editable.
TEST_F(PageSmoke, ThePageNamesEachLayersButtonsSaysAFieldsKeysAndWhatCannotBeChanged) {
  save_state();
  if (HasFatalFailure()) return;
  auto two_layers = saved_state();
  ASSERT_TRUE(two_layers);
  auto upper = two_layers->censor_config.censor_selections.at(0);
  upper.id = 7;
  two_layers->censor_config.censor_selections.push_back(upper);
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *two_layers));
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);

  ASSERT_TRUE(open_page("Censor"));
  const auto layers = wait_in_tree<std::vector<AccessibleNode>>(
      "the second layer's buttons",
      [](const std::vector<AccessibleNode>& all) -> std::optional<std::vector<AccessibleNode>> {
        const bool there = std::any_of(all.begin(), all.end(), [](const AccessibleNode& n) {
          return n.frame == kMainTitle && n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Move layer 2";
        });
        return there ? std::optional(all) : std::nullopt;
      });
  ASSERT_TRUE(layers);
  EXPECT_THAT(control_faults(*layers), IsEmpty()) << describe(*layers);
  for (const std::string_view action : {"Expand", "Load", "Save", "Remove", "Move"}) {
    for (const int layer : {1, 2}) {
      const std::string name = std::string(action) + " layer " + std::to_string(layer);
      EXPECT_TRUE(std::any_of(layers->begin(), layers->end(), [&](const AccessibleNode& n) {
        return n.frame == kMainTitle && n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == name;
      })) << name;
    }
  }

  // The Exit field's keys, the defaults' Alt+Shift+E.
  ASSERT_TRUE(open_page("Keybinds"));
  const auto exit = wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->description, "Alt + Shift + E") << describe(accessible_nodes("tessaly"));

  // The first model by name is a built-in one: its text and number fields cannot be typed into.
  ASSERT_TRUE(open_page("Scan"));
  const auto fields = wait_in_tree<std::vector<AccessibleNode>>(
      "the model editor's fields",
      [](const std::vector<AccessibleNode>& all) -> std::optional<std::vector<AccessibleNode>> {
        std::vector<AccessibleNode> found;
        for (const auto& n : all)
          if (n.frame == kMainTitle && n.role == ATSPI_ROLE_ENTRY &&
              (n.name == "Input name" || n.name == "Input width" || n.name == "Description"))
            found.push_back(n);
        return found.size() == 3 ? std::optional(found) : std::nullopt;
      });
  ASSERT_TRUE(fields);
  for (const auto& f : *fields) {
    EXPECT_TRUE(f.read_only) << f.name;
    EXPECT_FALSE(f.editable) << f.name;
  }
  // The layer's name field on the Censor page is not in a read-only part.
  const auto name = std::find_if(layers->begin(), layers->end(), [](const AccessibleNode& n) {
    return n.frame == kMainTitle && n.role == ATSPI_ROLE_ENTRY && n.name == "Name of layer 1";
  });
  ASSERT_NE(name, layers->end());
  EXPECT_TRUE(name->editable);
  EXPECT_FALSE(name->read_only);

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

}  // namespace
}  // namespace tessaly::app::testing
