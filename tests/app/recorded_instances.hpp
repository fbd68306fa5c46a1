#pragma once

// An instance double for the tests that create instances through the page: it records the displays it
// was asked for, and its task never ends before the test's.

#include <memory>
#include <mutex>
#include <vector>

#include "app/services.hpp"
#include "core/channel.hpp"
#include "page_support.hpp"

namespace tessaly::app::testing {

// Stands in for the program's instance creation in the services it gives; outlives the application that
// uses them.
struct RecordedInstances {
  std::mutex mutex;
  std::vector<Display> displays;  // mutex
  std::shared_ptr<core::detail::TaskState<void>> task = std::make_shared<core::detail::TaskState<void>>();

  RecordedInstances() = default;
  ~RecordedInstances() { task->complete(core::JoinResult<void>()); }
  RecordedInstances(const RecordedInstances&) = delete;
  RecordedInstances& operator=(const RecordedInstances&) = delete;

  // A test's services whose instances are recorded here.
  AppServices services() {
    auto services = test_services();
    services.create_instance = [this](const shell::AppHandle&, const config::PersistentState&, double,
                                      const Display& display) -> Result<Instance> {
      std::lock_guard lock(mutex);
      displays.push_back(display);
      return Instance{.sender = core::unbounded_channel<display_process::DisplayProcessMessage>().first,
                      .task = core::JoinHandle<void>(task),
                      .display_name = "test",
                      .id = 0,
                      .display_kind = display.kind(),
                      .status = InstanceStatus::starting};
    };
    return services;
  }

  std::vector<Display> seen() {
    std::lock_guard lock(mutex);
    return displays;
  }
};

}  // namespace tessaly::app::testing
