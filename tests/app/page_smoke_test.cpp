// Runs of the real program, driven as a user (and, beside the user, a local API client or a program that
// copied text) drives it: in a temporary XDG home, on the two-monitor screen. The main run brings the
// generated red test model in as the user's guide does, through the page and the file chooser, and sees a
// red square censored; the others start on a state that makes that model active. Where to click is read at
// run time from the accessibility tree (AT-SPI); clicks and keys are XTest input. Every wait names what it
// waits for (a log line, a state in "data.bin", a node of the tree, a mapped window, pixels on the screen)
// and polls it within a generous bound. The screen is kept at each step in <build>/artifacts/app_smoke.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_smoke_fixture.hpp"

namespace tessaly::app::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(PageSmoke, TheRealProgramRendersSavesEditsListsFontsStartsAnInstanceAndExits) {
  // The test model comes as the user's guide brings it, through the page.
  save_state(false);
  if (HasFatalFailure()) return;
  map_target();
  Process program({}, env(), home_.path());
  ASSERT_GT(program.pid(), 0);

  // The main page renders and is shown.
  const bool rendered = poll_until([&] {
    const std::string log = read_text(tracing_log());
    return log.find("INFO webview: Rendered location= file=tessaly://localhost/assets/MainWindow") != std::string::npos;
  });
  ASSERT_TRUE(rendered) << read_text(tracing_log());
  auto heading = wait_for(ATSPI_ROLE_HEADING, "Instances");
  ASSERT_TRUE(heading);
  // Back and Forward are greyed while the history has nowhere to go, and say so.
  for (const std::string_view name : {"Go Back", "Go Forward"}) {
    const auto button = wait_for(ATSPI_ROLE_PUSH_BUTTON, name);
    ASSERT_TRUE(button);
    EXPECT_FALSE(button->enabled) << name << " is greyed but enabled";
  }
  auto monitor = crash_monitor_of(program.pid());
  ASSERT_TRUE(monitor) << "the program runs without its crash monitor";
  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++: the system call itself.
  const int monitor_fd = static_cast<int>(::syscall(SYS_pidfd_open, *monitor, 0));
  ASSERT_GE(monitor_fd, 0);
  screenshot("1-instances-page", kMainWindow, area_of(*heading));

  // An edit on the Censor page reaches "data.bin": the layer's kind becomes Box, with the box's settings
  // (the page may send them in a later change than the kind).
  ASSERT_TRUE(open_page("Censor"));
  EXPECT_TRUE(wait_for("Go Back enabled", [](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_PUSH_BUTTON && n.name == "Go Back" && n.enabled;
  }));
  ASSERT_TRUE(wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Box"));
  ASSERT_TRUE(click_kind("Box", config::CensorKind::Box));

  // The box's font choices are the families of the built-in font files, as the page read them.
  ASSERT_TRUE(expand_layer());
  auto font_label = wait_for("the Font label", [](const AccessibleNode& n) { return n.text == "Font"; });
  ASSERT_TRUE(font_label);
  // The field sits under its label, is named by it after the box's Text heading, and shows the chosen family.
  auto font_button = wait_for("the Font choice field", [&](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_COMBO_BOX && n.name == "Text Font" && n.x == font_label->x && n.y > font_label->y;
  });
  ASSERT_TRUE(font_button);
  // Every control of the expanded layer says what it is for and can be reached by keyboard; so does the
  // layer's name field.
  {
    const auto nodes = accessible_nodes("tessaly");
    EXPECT_THAT(control_faults(nodes), ::testing::IsEmpty()) << describe(nodes);
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const AccessibleNode& n) {
      return n.role == ATSPI_ROLE_ENTRY && n.name == "Name of layer 1";
    })) << describe(nodes);
  }
  screenshot("2-censor-page-box-layer", kMainWindow, area_of(*font_button));
  // The list's rows, once it shows some: the page fills its family list in one go.
  std::optional<AccessibleNode> list;
  const auto families = click_until<std::vector<std::string>>(
      "the Font choice field",
      [&](const std::vector<AccessibleNode>&) -> std::optional<AccessibleNode> { return font_button; },
      [&](std::string& seen) -> std::optional<std::vector<std::string>> {
        seen = "no option list";
        const auto nodes = accessible_nodes("tessaly");
        std::optional<std::vector<std::string>> rows;
        for (auto at = nodes.begin(); at != nodes.end(); ++at) {
          if (at->role != ATSPI_ROLE_LIST_BOX || !at->showing) continue;
          list = *at;
          rows.emplace();
          for (auto row = at + 1; row != nodes.end() && row->depth > at->depth; ++row)
            if (row->depth == at->depth + 1) rows->push_back(row->name);
          seen = "an empty option list";
          break;
        }
        if (rows && rows->empty()) rows.reset();
        return rows;
      },
      kToggleStep);
  ASSERT_TRUE(families && list);
  EXPECT_THAT(*families, ElementsAre("Noto Sans", "Noto Sans Symbols"));
  screenshot("3-censor-page-font-list", kMainWindow, area_of(*list));
  // Back to the default kind, the black bar that the first run below expects. The list is closed first:
  // it covers the kinds.
  ASSERT_TRUE(retry_until<bool>(
      "Escape on the font list",
      [&](std::string& did) {
        did = "pressed Escape";
        press_key(9);
        return true;
      },
      [&](std::string& seen) -> std::optional<bool> {
        seen = "the list still open";
        const auto nodes = accessible_nodes("tessaly");
        if (std::none_of(nodes.begin(), nodes.end(),
                         [](const AccessibleNode& n) { return n.role == ATSPI_ROLE_LIST_BOX && n.showing; }))
          return true;
        return std::nullopt;
      }));
  ASSERT_TRUE(wait_for(ATSPI_ROLE_TOGGLE_BUTTON, "Bar"));
  ASSERT_TRUE(click_kind("Bar", config::CensorKind::Bar));

  // The Scan page (its model list and the selected model's editor) and the Keybinds page likewise.
  for (const std::string_view page : {"Scan", "Keybinds"}) {
    ASSERT_TRUE(open_page(page));
    // The page's last control is there, maybe below the window's edge: the model editor's description, or
    // the third keybind field.
    const auto nodes = wait_in_tree<std::vector<AccessibleNode>>(
        std::string(page) + " page's last control",
        [&](const std::vector<AccessibleNode>& all) -> std::optional<std::vector<AccessibleNode>> {
          const bool there = std::any_of(all.begin(), all.end(), [&](const AccessibleNode& n) {
            return n.frame == kMainTitle &&
                   (page == "Scan" ? n.role == ATSPI_ROLE_ENTRY && n.name == "Description"
                                   : n.role == ATSPI_ROLE_TOGGLE_BUTTON && n.name == "Screenshot");
          });
          return there ? std::optional(all) : std::nullopt;
        });
    ASSERT_TRUE(nodes);
    EXPECT_THAT(control_faults(*nodes), ::testing::IsEmpty()) << page << " page:\n" << describe(*nodes);
  }

  // The first run: the test model added and chosen on the Scan page, then an instance on a window that
  // shows a red square.
  std::uint32_t model_id = 0;
  add_and_choose_the_test_model(model_id);
  if (HasFatalFailure()) return;
  const auto chosen = saved_state();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->scan_config.available_ml_models.at(chosen->scan_config.ml_model).name, "red_640");

  // "Censor a Window", then a click on the target starts an instance on it.
  ASSERT_TRUE(open_page("Instances"));
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Censor a Window"));
  // Each selector is mapped and its page listens (its badge is there). The button is gone meanwhile, so
  // it is never clicked twice.
  std::optional<AccessibleNode> badge;
  const auto selectors = click_until<bool>(
      "Censor a Window", node_named(ATSPI_ROLE_PUSH_BUTTON, "Censor a Window"),
      [&](std::string& seen) -> std::optional<bool> {
        const auto nodes = accessible_nodes("tessaly");
        const auto badges = std::count_if(nodes.begin(), nodes.end(), [&](const AccessibleNode& n) {
          if (n.frame != kSelectorTitle ||
              n.text.find("Select a window to start an instance on...") == std::string::npos)
            return false;
          badge = n;
          return true;
        });
        auto windows = platform::enumerate_windows(conn());
        if (!windows) return std::nullopt;
        const auto mapped = std::count_if(windows->begin(), windows->end(), [&](XWindow w) {
          auto title = platform::window_title(conn(), w);
          return title && *title == kSelectorTitle;
        });
        seen = fmt::format("{} badges, {} selector windows", badges, mapped);
        if (badges == 2 && mapped == 2) return true;
        return std::nullopt;
      },
      kToggleStep);
  ASSERT_TRUE(selectors && badge) << read_text(tracing_log());
  screenshot("5-selectors", {0, 0, 3840, 1080}, area_of(*badge));
  // No compositing manager runs on this server, so nothing blends the selectors' transparent surface with
  // what lies under it: they show a picture of their monitor, and the target's red square is seen through.
  const DisplayCoordinates red_square{kTarget.x + 320, kTarget.y + 240, 1, 1};
  std::uint32_t under = 0;
  EXPECT_TRUE(poll_until([&] {
    const auto pixels = screen_pixels(red_square);
    under = pixels.empty() ? 0 : pixels.front();
    return under == 0xffff0000u;
  })) << "the selector shows "
      << std::hex << under << " over the target's red square";
  // The selector's page is laid out over the whole monitor: its badge is not cut off.
  EXPECT_GE(badge->x, 0);
  EXPECT_LE(badge->x + badge->width, 1920);
  // Meanwhile the Instances page says what it waits for.
  EXPECT_TRUE(wait_for("the waiting text", [](const AccessibleNode& n) {
    return n.text == "Waiting for window selection...";
  })) << describe(accessible_nodes("tessaly"));
  // A click where no window lies chooses nothing: the selection goes on, and the clicked selector says so.
  ASSERT_EQ(top_level_title_at(1700, 900), kSelectorTitle);
  click_at(1700, 900);
  EXPECT_TRUE(wait_for(
      "the selector's note",
      [](const AccessibleNode& n) { return n.text.find("No window there.") != std::string::npos; }, kSelectorTitle))
      << read_text(tracing_log());
  // The card names the target's program (its executable's name, there being no version resource), offers
  // Stop and says "Running" in its status line; the log shows the display process in its main loop and the
  // page told. The click is made again only while a selector still shows over the target.
  const std::string program_name = fs::read_symlink("/proc/self/exe").filename().string();
  const int target_x = kTarget.x + kTarget.width / 2;
  const int target_y = kTarget.y + kTarget.height / 2;
  auto card = retry_until<AccessibleNode>(
      "the click on the target",
      [&](std::string& did) {
        did = "found '" + top_level_title_at(target_x, target_y) + "' over the target";
        if (top_level_title_at(target_x, target_y) == kSelectorTitle) {
          click_at(target_x, target_y);
          did += ", clicked";
        }
        return true;
      },
      [&](std::string& seen) -> std::optional<AccessibleNode> {
        seen = "no instance card";
        for (const auto& n : accessible_nodes("tessaly"))
          if (n.showing && n.frame == kMainTitle && n.text == program_name) return n;
        return std::nullopt;
      });
  ASSERT_TRUE(card);
  ASSERT_TRUE(wait_for(ATSPI_ROLE_PUSH_BUTTON, "Stop"));
  auto status_line = wait_for("the card's status \"Running\"", [&](const AccessibleNode& n) {
    return n.role == ATSPI_ROLE_STATUS_BAR && n.text.find("Running") != std::string::npos;
  });
  EXPECT_TRUE(status_line) << describe(accessible_nodes("tessaly"));
  const bool running = poll_until([&] {
    const std::string log = read_text(tracing_log());
    const auto loop = log.find("display_process_task: tessaly_lib::display_process: Entering main loop");
    return loop != std::string::npos &&
           log.find("Synchronizing instances state with frontend", loop) != std::string::npos;
  });
  EXPECT_TRUE(running) << read_text(tracing_log());
  // The red square is covered by the bar, black, and the rest of the target shows as drawn.
  const DisplayCoordinates square{kTarget.x + kSquare.x, kTarget.y + kSquare.y, kSquare.width, kSquare.height};
  std::size_t red = 0;
  std::uint32_t middle = 0;
  const bool censored = poll_until([&] {
    const auto pixels = screen_pixels(square);
    red = static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), 0xffff0000u));
    middle = pixels.empty() ? 0 : pixels[static_cast<std::size_t>(square.height / 2 * square.width + square.width / 2)];
    return !pixels.empty() && red == 0 && middle == 0xff000000u;
  });
  EXPECT_TRUE(censored) << red << " pixels of the square still red, its middle " << std::hex << middle;
  // Above and below the square, left of the overlay's badge and exit hint in the target's right corners.
  const int left_part = kSquare.x + kSquare.width;
  const int below = kSquare.y + kSquare.height + 20;
  for (const DisplayCoordinates& grey :
       {DisplayCoordinates{kTarget.x, kTarget.y, left_part, kSquare.y - 20},
        DisplayCoordinates{kTarget.x, kTarget.y + below, left_part, kTarget.height - below}}) {
    const auto pixels = screen_pixels(grey);
    EXPECT_EQ(static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), kTargetGrey)), pixels.size())
        << "the target changed beside the square, in " << grey.x << "," << grey.y << " " << grey.width << "x"
        << grey.height;
  }
  screenshot("6-instance-card", kMainWindow, area_of(*card));
  screenshot("7-target-censored", kTarget, kTarget);

  // A second start with --exit ends the program; its crash monitor ends with it.
  EXPECT_EQ(run_tessaly({"--exit"}, env(), home_.path()).code, 0);
  const Outcome outcome = program.wait();
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  pollfd ended{monitor_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())), 1)
      << "the crash monitor outlived the program";
  // Reaped here when it outlived the program, else by the program itself.
  int status = 0;
  if (::waitpid(*monitor, &status, WNOHANG) == *monitor) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(monitor_fd);
  EXPECT_FALSE(fs::exists(home_.path() / "boxes.txt")) << read_text(home_.path() / "boxes.txt");
}

}  // namespace
}  // namespace tessaly::app::testing
