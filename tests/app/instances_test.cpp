// The instance's start through `create_instance` with an injected body, in an application with a real
// page: the record the page sees while the body runs, and what a body that panics leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/instances.hpp"
#include "core/panic.hpp"
#include "log_channel.hpp"
#include "shell_harness.hpp"
#include "test_services.hpp"

namespace tessaly::app {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits for `Return`, then ends as the case says.
DisplayProcessBody body_until_return(bool panics) {
  return [panics](std::shared_ptr<const display_process::AppHooks>, Display, display_process::MessageReceiver receiver,
                  display_process::MessageSender, config::PersistentState, double) {
    for (;;) {
      auto message = receiver.recv();
      if (!message || std::holds_alternative<display_process::message::Return>(*message)) break;
    }
    if (panics) TESSALY_PANIC("boom");
  };
}

TEST(CreateInstance, APanickedBodyStillLeavesTheInstancesState) {
  for (const bool panics : {false, true}) {
    shell::testing::HarnessOptions options;
    options.assets = shell::testing::test_page_assets();
    options.router = make_page_router(core::Runtime::global());
    shell::testing::run_app(options, [&](const shell::AppHandle& app, shell::testing::Page& page) {
      auto shared = std::make_shared<LockedAppRecord>(AppRecord{});
      ASSERT_TRUE(app.set_program_state(std::make_shared<AppState>(
          std::make_shared<const AppServices>(testing::test_services()), shared, nullptr, std::nullopt, nullptr)));
      auto monitors = app.available_monitors();
      ASSERT_TRUE(monitors && !monitors->empty());

      {
        auto locked = shared->lock();
        auto instance = create_instance(core::Runtime::global(), app, locked->persistent_state, 1.0,
                                        Display::monitor(monitors->front().handle), body_until_return(panics));
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance->status, InstanceStatus::starting);
        EXPECT_TRUE(instance->display_name && !instance->display_name->empty()) << "a monitor is always named";
        InstancesStateSyncGuard guard(app, locked->instances_state);
        guard->instance = std::move(*instance);
      }
      testing::LogChannel log;
      ASSERT_TRUE(page.run("window.stopped = call('stop_instance', {id: 0}); return null;"));
      const std::string expected = panics ? "Display process task panicked: " : "Display process task returned";
      EXPECT_THAT(log.until(expected, true).back(), StartsWith(expected));
      EXPECT_EQ(page.run("return await window.stopped;").value_or("<failed>"), Json(nullptr));
      if (!panics) {
        // The injected body leaves the record to the display process, which this one is not.
        EXPECT_TRUE(shared->lock()->instances_state.instance);
        return;
      }
      EXPECT_FALSE(shared->lock()->instances_state.instance) << "the wrapper took the record out";
      // The removal's event was queued before the stop's answer, so the page holds it already.
      auto last = page.run("return window.events.filter(e => e.name === 'set_instances_state').at(-1).payload;");
      ASSERT_TRUE(last);
      EXPECT_EQ(*last, Json::parse(R"({"instanceCreation":null,"instance":null})"));
    });
  }
}

}  // namespace
}  // namespace tessaly::app
