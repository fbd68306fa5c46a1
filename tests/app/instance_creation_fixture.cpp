/*
 * Registers the default application state with a bridge and collects the payloads of the instances
 * events a page was sent, so that tests can compare both the state and its announcements.
 */
#include "instance_creation_fixture.hpp"

#include <utility>

namespace tessaly::app::testing {

std::shared_ptr<LockedAppRecord> manage_state(const shell::AppHandle& app, AppServices services) {
  AppRecord record;
  record.persistent_state = default_state();
  return manage(app, std::move(record), std::move(services));
}

nlohmann::json instances_events(const shell::testing::Page& page, std::size_t count) {
  nlohmann::json payloads = nlohmann::json::array();
  for (const auto& event : events_named(page, "set_instances_state", count)) payloads.push_back(event["payload"]);
  return payloads;
}

}  // namespace tessaly::app::testing
