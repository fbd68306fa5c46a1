#pragma once

// What the local API message tests share: a fresh home with its application state, a page harness without
// commands, its `state_set` events, and the messages' envelopes in hex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "shell_harness.hpp"
#include "temp_dir.hpp"
#include "test_services.hpp"

namespace tessaly::app::testing {

// The 72-byte font file of Noto Sans (data 00 01 02, weight 400, width 5, slant 0).
inline constexpr std::string_view kNotoFont =
    "82 A4 64 61 74 61 C4 03 00 01 02 A7 64 65 74 61 69 6C 73 82 AA 66 61 6D 69 6C 79 4E 61 6D 65 A9 4E 6F 74 6F "
    "20 53 61 6E 73 A5 73 74 79 6C 65 83 A6 77 65 69 67 68 74 CD 01 90 A5 77 69 64 74 68 05 A5 73 6C 61 6E 74 00";

// What the report reads for an error of kind `kind` (its top line) whose cause is `cause`.
std::string expected_report(std::string_view kind, std::string_view cause);

// One application state with its data folder in a fresh XDG home; the state starts as the defaults
// with one font "Old" whose file exists.
struct Home {
  TempDir dir;
  std::shared_ptr<LockedAppRecord> shared;
  std::shared_ptr<const AppServices> services = std::make_shared<const AppServices>(test_services());

  Home();
  std::filesystem::path data() const { return dir.path() / "Tessaly"; }
  std::filesystem::path fonts() const { return data() / "fonts"; }
  std::filesystem::path old_font() const { return fonts() / "Old.bin"; }
  config::PersistentState stored() { return shared->lock()->persistent_state; }
  config::PersistentState state_file() const;
};

shell::testing::HarnessOptions harness();

// The page's `state_set` events so far, and a fresh start for the next case.
nlohmann::json take_state_set_events(const shell::testing::Page& page);

// A message in hex with its tag first, or its content first; a font update's content.
std::string tag_first(std::string_view tag, std::string_view value);
std::string content_first(std::string_view tag, std::string_view value);
std::string font_update(std::string_view added, std::string_view removed);

}  // namespace tessaly::app::testing
