#pragma once

// What the instance creation tests share: the application state registered with a bridge, the events the
// page was sent, and the X11 fixture with its command router.

#include <cstddef>
#include <memory>

#include "app/app_state.hpp"
#include "app/services.hpp"
#include "page_support.hpp"
#include "shell_harness.hpp"
#include "x11_test_support.hpp"

namespace tessaly::app::testing {

// The default state registered with `app` and `services`.
std::shared_ptr<LockedAppRecord> manage_state(const shell::AppHandle& app, AppServices services = test_services());

// The payloads of `set_instances_state` once the page has had at least `count` of them.
nlohmann::json instances_events(const shell::testing::Page& page, std::size_t count);

class InstanceCreation : public platform::testing::X11Test {
 protected:
  RoutedApp routed_;
};

}  // namespace tessaly::app::testing
