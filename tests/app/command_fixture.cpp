#include "command_fixture.hpp"

namespace tessaly::app::testing {

void CommandFixture::manage(const shell::AppHandle& app, bool with_instance, config::PersistentState state) {
  SharedAppState record;
  record.persistent_state = std::move(state);
  if (with_instance) {
    record.instances_state.instance = Instance{.sender = messages.first,
                                               .task = display.handle(),
                                               .display_name = "LEFT",
                                               .id = 0,
                                               .display_kind = DisplayKind::Monitor,
                                               .status = InstanceStatus::running};
  }
  shared = testing::manage(app, std::move(record));
  forget_registered_keybinds();
}

}  // namespace tessaly::app::testing
