/*
 * Runs the display process task against a table of ways its loop can end and checks what each one
 * leaves behind. Every case builds a fresh TestAppHooks and log capture, hands a small lambda to
 * run_display_process_task as the loop, and then reads two sides: the captured events and the
 * state that the hooks recorded. Errors and panics are told apart by log target, while the emitted
 * instances state must be the same in all cases.
 */
#include "display_process/task.hpp"

#include <gtest/gtest.h>

#include "core/panic.hpp"
#include "test_app_hooks.hpp"

namespace tessaly::display_process {
namespace {

using testing::TestAppHooks;

TEST(DisplayProcessTask, OutcomesAreLoggedAndTheInstanceRemovedOnce) {
  struct Case {
    const char* name;
    // Either returns a Result or throws. The task has to catch the throw itself, as nothing around
    // the call below does.
    std::function<Result<void>()> loop;
    std::optional<InstanceStatus> instance;
    std::string target;   // of the one ERROR event; empty for none
    std::string message;  // what it starts with
    // Set only for panics: the payload's text, or "-" when the payload is not text, as with the
    // thrown 42.
    std::optional<std::string> err_msg;
    std::optional<std::string> failure;  // handed over with the instance, for the page
  };
  const Case cases[] = {
      {"success logs nothing", [] { return Result<void>(); }, InstanceStatus::running, "", "", std::nullopt,
       std::nullopt},
      {"an error's report",
       [] { return Result<void>(std::unexpected(Error::whatever("Failed on purpose", Error::whatever("the cause")))); },
       InstanceStatus::starting, "tessaly_lib::display_process", "Failed on purpose\n", std::nullopt,
       "Failed on purpose: the cause"},
      {"the censored window closed by the user is no error",
       [] { return Result<void>(std::unexpected(Error::invalid_display(Display::window(XWindow{0x400001})))); },
       InstanceStatus::running, "", "", std::nullopt, std::nullopt},
      {"a panic with text", []() -> Result<void> { TESSALY_PANIC("x"); }, InstanceStatus::running, "panic", "", "x",
       "x"},
      {"a panic with a payload that is no text", []() -> Result<void> { throw 42; }, InstanceStatus::stopping, "panic",
       "", "-", "-"},
      {"no instance left to remove", [] { return Result<void>(); }, std::nullopt, "tessaly_lib::display_process",
       "An instance must exist", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TestAppHooks hooks(c.instance);
    // Opened before the task runs, and at Info because the hooks' synchronizing line, checked at
    // the end, has that level.
    core::log::ScopedCapture capture(core::log::Level::Info);
    run_display_process_task(hooks, c.loop);
    std::vector<core::log::Event> errors;
    for (auto& e : capture.events())
      if (e.level == core::log::Level::Error && e.target != "panic") errors.push_back(e);
    // The panic hook logs its own record under "panic" with a message; the task's has only err_msg.
    std::vector<core::log::Event> task_panics;
    for (auto& e : capture.events())
      if (e.target == "panic" && e.field("err_msg")) task_panics.push_back(e);
    // Asked before the target, since the panic cases set a target too and would otherwise be
    // checked as error reports.
    if (c.err_msg) {
      ASSERT_EQ(task_panics.size(), 1u) << c.name;
      EXPECT_EQ(*task_panics[0].field("err_msg"), *c.err_msg) << c.name;
      EXPECT_TRUE(task_panics[0].message.empty()) << c.name;
      EXPECT_EQ(task_panics[0].fields.size(), 1u) << c.name;
      EXPECT_TRUE(errors.empty()) << c.name;
    } else if (!c.target.empty()) {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].target, c.target) << c.name;
      EXPECT_TRUE(errors[0].message.starts_with(c.message)) << c.name << ": " << errors[0].message;
      EXPECT_NE(errors[0].message.find("\nWith backtrace:"), std::string::npos) << c.name << ": the whole report";
      EXPECT_TRUE(task_panics.empty()) << c.name;
    } else {
      EXPECT_TRUE(errors.empty() && task_panics.empty()) << c.name;
    }
    // Every outcome ends with one emit of an instances state without an instance, inside the span.
    EXPECT_EQ(hooks.emitted(), std::vector<std::optional<InstanceStatus>>{std::nullopt}) << c.name;
    EXPECT_FALSE(hooks.instance().has_value()) << c.name;
    EXPECT_EQ(hooks.failure(), c.failure) << c.name;
    for (const auto& e : capture.events())
      if (e.message == "Synchronizing instances state with frontend") {
        // The hooks log this line during the task's hand-over of the instance, so the task's span
        // must still be open then. ASSERT guards the front() below.
        ASSERT_FALSE(e.spans.empty()) << c.name;
        EXPECT_EQ(e.spans.front().name, "display_process_task") << c.name;
      }
  }
}

}  // namespace
}  // namespace tessaly::display_process
