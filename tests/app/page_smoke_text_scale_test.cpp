// The real program's page at larger text (see page_smoke_test.cpp): the desktop's text scale comes from the
// settings manager's "Xft/DPI", which this test holds and changes while the program runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

class PageTextScale : public PageSmoke {
 protected:
  void set_text_scale(double scale) {
    set_xsetting("Xft/DPI", static_cast<std::int32_t>(std::lround(scale * 96 * 1024)));
  }

  static bool inside(const AccessibleNode& n, const DisplayCoordinates& area) {
    return n.x >= area.x && n.x + n.width <= area.x + area.width && n.y >= area.y &&
           n.y + n.height <= area.y + area.height;
  }

  // The side bar's first tab, where the page shows it now.
  static std::optional<AccessibleNode> side_bar_tab(const std::vector<AccessibleNode>& nodes) {
    return node_named(ATSPI_ROLE_PUSH_BUTTON, "Instances")(nodes);
  }

  // Every control of the page `name` (with its first layer expanded on the Censor page) can be reached on
  // the window `area`: each Tab stop lies whole inside it, no control lies beside it, and nothing moved the
  // window's page sideways (the side bar's first tab stays at `tab_x`).
  void check_page(std::string_view name, const DisplayCoordinates& area, int tab_x, double scale) {
    ASSERT_TRUE(open_page(name)) << name;
    if (name == "Censor") {
      // From the keyboard: the list may be scrolled away from the layer's button since the last visit.
      const auto button = tab_to("layer 1's Expand or Collapse", [](const AccessibleNode& n) {
        return n.role == ATSPI_ROLE_PUSH_BUTTON && (n.name == "Expand layer 1" || n.name == "Collapse layer 1");
      });
      ASSERT_TRUE(button);
      if (button->name == "Expand layer 1") {
        ASSERT_TRUE(press_to({kReturn}, ATSPI_ROLE_PUSH_BUTTON, "Collapse layer 1"));
      }
    }
    const std::string where = fmt::format("{} page at {}", name, scale);
    tab_cycle([&](std::optional<AccessibleNode>& stop) {
      ASSERT_TRUE(stop) << where << ": a stop with nothing of the page focused";
      EXPECT_FALSE(stop->name.empty()) << where << ": " << role_name(stop->role) << " at " << stop->x << "," << stop->y;
      // The page scrolls a control into view once it has the focus, not at once: read again until it is.
      const auto first = *stop;
      if (inside(first, area)) return;
      const auto later = poll_until([&]() -> std::optional<AccessibleNode> {
        auto now = focused();
        if (now && now->role == first.role && now->name == first.name && inside(*now, area)) return now;
        return std::nullopt;
      });
      EXPECT_TRUE(later) << where << ": " << role_name(first.role) << " '" << first.name << "' at " << first.x << ","
                         << first.y << " " << first.width << "x" << first.height << ", never in view once focused";
      if (later) stop = later;
    });
    if (HasFailure()) return;
    if (name == "Scan") {
      // Edit ML Models, from the keyboard: the page scrolls until the section's top is at its top or, where
      // the page ends first, the section's end is in view.
      ASSERT_TRUE(tab_to("Edit ML Models", [](const AccessibleNode& n) {
        return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Edit ML Models";
      }));
      ASSERT_TRUE(press_until("Enter on Edit ML Models", {kReturn}, [&](std::string& seen) {
        seen = "the section not scrolled into view";
        const auto nodes = accessible_nodes("tessaly");
        const auto page = page_area(nodes);
        for (const auto& n : nodes)
          if (page && n.frame == kMainTitle && n.role == ATSPI_ROLE_PANEL && n.name == "Registered ML models" &&
              (n.y == page->top || (n.y < page->top && n.y + n.height <= page->bottom)))
            return true;
        return false;
      }));
    }
    const auto nodes = accessible_nodes("tessaly");
    const auto tab = side_bar_tab(nodes);
    ASSERT_TRUE(tab) << where;
    EXPECT_EQ(tab->x, tab_x) << where << ": the window's page moved sideways";
    // No control lies beside the window, and none of those in view lies over another.
    const auto page = page_area(nodes);
    ASSERT_TRUE(page) << where;
    std::vector<AccessibleNode> in_view;
    for (const auto& n : nodes) {
      if (n.frame != kMainTitle || !n.showing || !n.focusable) continue;
      EXPECT_TRUE(n.x >= area.x && n.x + n.width <= area.x + area.width)
          << where << ": " << role_name(n.role) << " '" << n.name << "' at " << n.x << " beside the window";
      if (n.y >= page->top && n.y + n.height <= page->bottom) in_view.push_back(n);
    }
    for (auto a = in_view.begin(); a != in_view.end(); ++a)
      for (auto b = a + 1; b != in_view.end(); ++b) {
        const bool apart = a->x + a->width <= b->x + 1 || b->x + b->width <= a->x + 1 || a->y + a->height <= b->y + 1 ||
                           b->y + b->height <= a->y + 1;
        const auto holds = [](const AccessibleNode& o, const AccessibleNode& i) {
          return i.x >= o.x && i.y >= o.y && i.x + i.width <= o.x + o.width && i.y + i.height <= o.y + o.height;
        };
        EXPECT_TRUE(apart || holds(*a, *b) || holds(*b, *a))
            << where << ": " << stop_text(*a) << " lies over " << stop_text(*b);
      }
    screenshot(fmt::format("text-scale-{}-{}", scale, name), area, area_of(*tab));
  }
};

// At the text scales 1, 1.5 and 2 the window's least size is 976 × 508 of the page's pixels, and every
// control of every page can be reached on the window. A scale changed while the program runs grows a window
// below the new least size and never shrinks one: it keeps the size it had, saved as it was.
TEST_F(PageTextScale, ThePageFitsItsWindowAtEveryTextScaleAndTheWindowKeepsItsSize) {
  set_text_scale(1);
  save_state();
  if (HasFatalFailure()) return;
  auto sized = saved_state();
  ASSERT_TRUE(sized);
  sized->main_window_coords = {.x = kMainWindow.x, .y = kMainWindow.y, .width = 1200, .height = 720};
  ASSERT_TRUE(state::save_persistent_state_in(data_dir(), *sized));
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_HEADING, "Instances"));
  const auto window = main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(focus_main_window());

  struct Step {
    double scale;
    std::pair<int, int> least;
    std::pair<int, int> size;
    bool pages = true;  // whether every page is gone through at this step
  };
  // At 2 the least size, 1952 × 1016, is wider than the monitor: it stops at the monitor's 1920. Back at
  // 1.5 the window keeps the 1920 × 1016 it grew to.
  for (const Step& step : {Step{1, {976, 508}, {1200, 720}}, Step{1.5, {1464, 762}, {1464, 762}},
                           Step{2, {1920, 1016}, {1920, 1016}}, Step{1.5, {1464, 762}, {1920, 1016}, false}}) {
    set_text_scale(step.scale);
    const auto least = poll_until([&]() -> std::optional<bool> {
      if (min_size_hint(*window) == step.least) return true;
      return std::nullopt;
    });
    ASSERT_TRUE(least) << step.scale << ": the least size is " << min_size_hint(*window).first << "x"
                       << min_size_hint(*window).second;
    std::optional<DisplayCoordinates> area;
    ASSERT_TRUE(poll_until([&]() -> std::optional<bool> {
      area = window_area(*window);
      if (area && std::pair{area->width, area->height} == step.size) return true;
      return std::nullopt;
    })) << step.scale
        << ": the window is " << (area ? fmt::format("{}x{}", area->width, area->height) : "gone");
    const auto saved = [&](const config::PersistentState& s) {
      return s.main_window_coords.width == static_cast<std::uint32_t>(step.size.first) &&
             s.main_window_coords.height == static_cast<std::uint32_t>(step.size.second);
    };
    ASSERT_TRUE(wait_for_state(fmt::format("the window's size at {}", step.scale), saved));
    const auto tab = wait_in_tree<AccessibleNode>("the side bar", side_bar_tab);
    ASSERT_TRUE(tab);
    for (const std::string_view page : {"Instances", "Censor", "Scan", "Keybinds", "Theme", "Debug", "Workshop"}) {
      if (!step.pages) break;
      check_page(page, *area, tab->x, step.scale);
      if (HasFatalFailure()) return;
    }
    // Whatever the pages did meanwhile (at the last step: Tab round the Instances page), the window has the
    // size it had, and so has the state file.
    if (!step.pages) tab_cycle();
    const auto after = window_area(*window);
    ASSERT_TRUE(after);
    EXPECT_EQ(std::pair(after->width, after->height), step.size) << step.scale;
    const auto file = saved_state();
    ASSERT_TRUE(file);
    EXPECT_TRUE(saved(*file)) << step.scale << ": " << summary(*file) << ", "
                              << file->main_window_coords.width.value_or(0) << "x"
                              << file->main_window_coords.height.value_or(0) << " saved";
  }

  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  EXPECT_EQ(program.wait().code, 0);
}

}  // namespace
}  // namespace tessaly::app::testing
