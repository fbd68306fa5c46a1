/*
 * Checks how a panic becomes text, a log event and, at a catching boundary, an error value.
 * Several tests call the hook body directly with a made-up PanicInfo; later ones raise a real
 * panic or exception. The installed hook logs first and then calls the hook it found at
 * installation. Hook and log level are process-wide, so a test that changes either in this process
 * puts it back. The last test needs a child process, because an uncaught exception ends the
 * program.
 */
#include "core/panic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"

namespace tessaly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const PanicInfo kTextPanic{PanicLocation{"src/x/y.cpp", 42, 13}, std::string("M")};

// The hook captures this, so a recorder must neither move nor end while its hook can still be
// called. Nothing guards the list, so calls must not overlap.
struct Recorder {
  std::vector<PanicInfo> seen;
  PanicHook hook() {
    return [this](const PanicInfo& info) { seen.push_back(info); };
  }
};

// The hook is process-wide and a recorder's lives on the test's stack: put the previous hook back before
// the recorder goes, or the next panic in this process (any later test's) writes through a dead pointer.
// Declare it after the recorders it guards.
class ScopedPanicHook {
 public:
  ScopedPanicHook() : previous_(take_panic_hook()) {}
  // A copy would put the previous hook back a second time.
  ScopedPanicHook(const ScopedPanicHook&) = delete;
  ScopedPanicHook& operator=(const ScopedPanicHook&) = delete;
  ~ScopedPanicHook() { set_panic_hook(std::move(previous_)); }

 private:
  PanicHook previous_;
};

TEST(PanicText, LocationThenTextPayload) {
  EXPECT_EQ(panic_info_text(kTextPanic), "panicked at src/x/y.cpp:42:13:\nM");
  // Without a payload the text ends at the column, with no colon or line break after it.
  EXPECT_EQ(panic_info_text(PanicInfo{PanicLocation{"f.cpp", 1, 2}, std::nullopt}), "panicked at f.cpp:1:2");
}

TEST(PanicHookBody, LogsTextAndStackThenCallsPrevious) {
  core::log::ScopedCapture capture;
  Recorder previous;
  // Called directly and not installed, so the process's own hook stays as it is.
  panic_hook_body(kTextPanic, previous.hook());

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::log::Level::Error);
  EXPECT_EQ(events[0].target, "panic");
  // The event's file is where the logging happens; the place of the panic is in the text.
  EXPECT_THAT(events[0].file, HasSubstr("panic.cpp"));
  const std::string* message = events[0].field("message");
  ASSERT_NE(message, nullptr);
  EXPECT_THAT(*message, StartsWith("panicked at src/x/y.cpp:42:13:\nM\n"));
  // Only the length is compared, since the stack's frames differ between builds.
  EXPECT_GT(message->size(), std::string("panicked at src/x/y.cpp:42:13:\nM\n").size()) << "the call stack follows";
  ASSERT_EQ(previous.seen.size(), 1u);
  EXPECT_EQ(previous.seen[0].payload, "M");
}

TEST(PanicHookBody, NonTextPayloadLogsLocationLineAlone) {
  core::log::ScopedCapture capture;
  // A null previous hook is allowed and ends the chain.
  panic_hook_body(PanicInfo{PanicLocation{"a.cpp", 7, 3}, std::nullopt}, nullptr);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_THAT(*capture.events()[0].field("message"), StartsWith("panicked at a.cpp:7:3\n"));
}

TEST(PanicHookBody, NothingLoggedWhenErrorsAreOffButPreviousStillRuns) {
  core::log::ScopedCapture capture;
  core::log::set_max_level(std::nullopt);
  Recorder previous;
  panic_hook_body(kTextPanic, previous.hook());
  // Restored by hand, as these tests have no fixture to do it. The capture is still registered, so
  // its emptiness comes from the level alone.
  core::log::set_max_level(core::log::Level::Trace);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(previous.seen.size(), 1u);
}

TEST(PanicHookBody, WorkerThreadLogsItsOwnStack) {
  core::log::ScopedCapture capture;
  // Joined before the main thread logs, which fixes the order: events[0] is the worker's,
  // events[1] the main thread's.
  std::thread([] { panic_hook_body(kTextPanic, nullptr); }).join();
  panic_hook_body(kTextPanic, nullptr);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  // A worker's stack starts in the thread entry; the main thread's in the program's start.
  EXPECT_THAT(*events[0].field("message"), HasSubstr("start_thread"));
  EXPECT_THAT(*events[0].field("message"), Not(HasSubstr("__libc_start")));
  EXPECT_THAT(*events[1].field("message"), HasSubstr("__libc_start"));
}

TEST(PanicMacro, HooksRunThenPanicUnwindsToTheBoundary) {
  Recorder previous;
  ScopedPanicHook restore;
  set_panic_hook(previous.hook());
  // Has to come after the recorder's hook is set, because installing chains to whatever hook is
  // there at that time.
  install_panic_hook();
  core::log::ScopedCapture capture;

  // The panic must stay on the very next line for this number to match.
  const int line = __LINE__ + 1;
  auto outcome = catch_panic([]() -> int { TESSALY_PANIC("index {} out of range", 5); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().payload, "index 5 out of range");
  ASSERT_TRUE(outcome.error().location.has_value());
  EXPECT_EQ(outcome.error().location->line, static_cast<std::uint32_t>(line));
  EXPECT_THAT(outcome.error().location->file, HasSubstr("panic_test.cpp"));

  // The installed hook logged it and chained to the hook that was there before.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_THAT(*capture.events()[0].field("message"), HasSubstr(":\nindex 5 out of range\n"));
  ASSERT_EQ(previous.seen.size(), 1u);
  EXPECT_EQ(previous.seen[0].payload, "index 5 out of range");
}

TEST(PanicBoundary, ForeignExceptionsBecomePanics) {
  Recorder hook;
  ScopedPanicHook restore;
  set_panic_hook(hook.hook());
  // Thrown without the macro, so no hook has run yet; catch_panic runs it and takes the
  // exception's what() as the payload.
  auto outcome = catch_panic([] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().payload, "boom");
  EXPECT_EQ(hook.seen.size(), 1u) << "the hook runs for an exception that never went through it";
  EXPECT_TRUE(catch_panic([] { return 3; }).value() == 3);
}

TEST(PanicDeathTest, UncaughtExceptionIsReportedBeforeTheProcessEnds) {
  // This style starts the test program afresh for the child instead of only forking, which matters
  // once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, so this process keeps its hook. The exception leaves the
  // thread's function and carries no source position, hence the unknown location.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] {
          set_current_thread_name("worker");
          throw std::runtime_error("escaped");
        }).join();
      },
      "thread 'worker' panicked at <unknown location>:\nescaped");
}

}  // namespace
}  // namespace tessaly
