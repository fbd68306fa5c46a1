/*
 * Builds the application state and the hex envelopes that the API message tests work with.
 * Constructing a `Home` points the process at a temporary folder and fills a locked record with
 * the default state plus one font. A test applies a message to that record, then compares it with
 * what data.bin decodes to and with the events drained from the page. `XDG_CONFIG_HOME` belongs to
 * the whole process, so the latest `Home` decides it.
 */
#include "api_message_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "state/default_state.hpp"
#include "state/state_reader.hpp"

namespace tessaly::app::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string expected_report(std::string_view kind, std::string_view cause) {
  return fmt::format("{}\n\nWith cause chain:\n   0: {}\n   1: {}\n", kind, kind, cause);
}

Home::Home() {
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto defaults = state::default_persistent_state();
  if (!defaults) ADD_FAILURE() << render_error_report(defaults.error());
  AppRecord record;
  record.persistent_state = state::persistent_state_from_defaults(std::move(*defaults));
  // Opening a stream creates no folders, so the fonts folder has to exist before Old.bin is
  // written.
  fs::create_directories(fonts());
  std::ofstream(old_font()) << "old font";
  record.persistent_state.censor_config.font_paths["Old"] = old_font();
  shared = std::make_shared<LockedAppRecord>(std::move(record));
}

config::PersistentState Home::state_file() const {
  const auto bytes = read_bytes(data() / "data.bin");
  auto decoded = state::decode_persistent_state(bytes);
  if (!decoded) ADD_FAILURE() << "data.bin does not decode";
  return decoded ? *decoded : config::PersistentState{};
}

shell::testing::HarnessOptions harness() {
  shell::testing::HarnessOptions options;
  options.assets = shell::testing::test_page_assets();
  options.router = [](const shell::AppHandle&, shell::Invocation invocation) {
    invocation.resolver.reject("no commands here");
  };
  return options;
}

// Emptying the array drops events of other names too. A failed script gives a string, which never
// equals the empty array that the failure tests expect.
Json take_state_set_events(const shell::testing::Page& page) {
  auto events = page.run(
      "const seen = window.events.filter(e => e.name === 'state_set'); window.events.length = 0; return seen;");
  return events ? *events : Json("<script failed>");
}

// For example, `setCensorConfig` with `80` gives `82 'tag 'setCensorConfig 'content 81 'value 80`:
// a map of two whose content wraps the value in a map of its own.
std::string tag_first(std::string_view tag, std::string_view value) {
  return fmt::format("82 '{} '{} '{} 81 'value {}", "tag", tag, "content", value);
}
std::string content_first(std::string_view tag, std::string_view value) {
  return fmt::format("82 '{} 81 'value {} '{} '{}", "content", value, "tag", tag);
}
std::string font_update(std::string_view added, std::string_view removed) {
  return fmt::format("82 'added {} 'removed {}", added, removed);
}
}  // namespace tessaly::app::testing
