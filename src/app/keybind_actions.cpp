#include "app/keybind_actions.hpp"

#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "core/folders.hpp"
#include "core/log.hpp"
#include "display_process/messages.hpp"
#include "shell/opener.hpp"

namespace tessaly::app {
namespace {

namespace fs = std::filesystem;

}  // namespace

shell::KeybindActions keybind_actions(const shell::AppHandle& app) {
  return {
      [app] {
        TESSALY_INFO_TO(shell::kKeybindLogTarget, "Exit keybind pressed");
        app.exit(0);
      },
      [] {
        TESSALY_INFO_TO(shell::kKeybindLogTarget, "Open screenshots folder keybind pressed");
        auto opened = []() -> Result<void> {
          auto pictures = TESSALY_TRY(core::known_folder(core::KnownFolder::Pictures));
          const fs::path folder = pictures / core::kProductFolder / "frames";
          if (const auto ec = core::create_private_directories(folder)) return std::unexpected(Error::io(ec));
          const std::vector<fs::path> openable = {folder};
          // The opener's own failure is not examined, as a shell call's result is not.
          (void)shell::open_url("file://" + folder.string(), openable);
          return {};
        }();
        if (!opened)
          TESSALY_ERROR_TO(shell::kKeybindLogTarget, "Failed to open screenshots folder: {}... Continuing anyways",
                           opened.error().display_text());
      },
      [app] {
        TESSALY_INFO_TO(shell::kKeybindLogTarget, "Screenshot keybind pressed");
        // A press during start-up, before the state exists, or during the exit, after its record was
        // released, has nothing to act on.
        auto state = app_state(app).value_or(nullptr);
        if (!state) return;
        auto locked = state->record->lock();
        if (auto& instance = locked->instances_state.instance)
          (void)display_process::send_display_process_message(instance->sender,
                                                              display_process::message::TakeScreenshot{});
      },
  };
}

}  // namespace tessaly::app
