#pragma once

// What the command tests share: a temporary home, an instance whose task the test ends, and the
// application state registered with or without that instance.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "app/state_update.hpp"
#include "core/channel.hpp"
#include "manual_task.hpp"
#include "page_support.hpp"

namespace tessaly::app::testing {

struct CommandFixture {
  PageHome home{"commands"};
  ManualTask display;
  std::pair<display_process::MessageSender, display_process::MessageReceiver> messages =
      core::unbounded_channel<display_process::DisplayProcessMessage>();
  std::shared_ptr<LockedAppRecord> shared;

  // Registers the state `state` (with the instance when `with_instance`) with `services`. Out of line:
  // the records' copies and moves are compiled once.
  void manage(const shell::AppHandle& app, bool with_instance, config::PersistentState state,
              AppServices services = test_services());
  // With the default state and the test's services.
  void manage(const shell::AppHandle& app, bool with_instance);

  // The next message sent to the instance, if one is waiting.
  std::optional<display_process::DisplayProcessMessage> sent();
  // A copy of the registered state's persistent state, taken under its lock.
  config::PersistentState stored() const;
};

using CommandBody = std::function<void(const shell::AppHandle&, shell::testing::Page&, CommandFixture&)>;

// The command tests' prologue: the program's router, then a fixture whose default state is registered
// (with the instance when `with_instance`), handed to `body` with the application and its page.
void run_commands(RoutedApp& routed, bool with_instance, const CommandBody& body);
void run_commands(bool with_instance, const CommandBody& body);

}  // namespace tessaly::app::testing
