/*
 * Registers an application state for a test, optionally with one running monitor instance, and
 * lets the test look at the effects. The instance sends into the fixture's own channel, which
 * `sent` drains, and `stored` reads the registered state back, so `manage` must come before it.
 * `run_commands` does the setup inside the router's run and then hands over to the test.
 */
#include "command_fixture.hpp"

namespace tessaly::app::testing {

void CommandFixture::manage(const shell::AppHandle& app, bool with_instance, config::PersistentState state,
                            AppServices services) {
  AppRecord record;
  record.persistent_state = std::move(state);
  if (with_instance) {
    record.instances_state.instance = Instance{.sender = messages.first,
                                               .task = display.handle(),
                                               .display_name = "LEFT",
                                               .id = 0,
                                               .display_kind = DisplayKind::Monitor,
                                               .status = InstanceStatus::running};
  }
  // The qualified name is needed: a plain `manage` would find the member functions.
  shared = testing::manage(app, std::move(record), std::move(services));
}

void CommandFixture::manage(const shell::AppHandle& app, bool with_instance) {
  manage(app, with_instance, default_state());
}

std::optional<display_process::DisplayProcessMessage> CommandFixture::sent() {
  auto message = messages.second.try_recv();
  if (!message) return std::nullopt;
  return std::move(*message);
}

// The temporary lock lasts until the return value has been copied.
config::PersistentState CommandFixture::stored() const { return shared->lock()->persistent_state; }

void run_commands(RoutedApp& routed, bool with_instance, const CommandBody& body) {
  routed.run([&](const shell::AppHandle& app, shell::testing::Page& page) {
    CommandFixture f;
    f.manage(app, with_instance);
    body(app, page, f);
  });
}

void run_commands(bool with_instance, const CommandBody& body) {
  RoutedApp routed;
  run_commands(routed, with_instance, body);
}

}  // namespace tessaly::app::testing
