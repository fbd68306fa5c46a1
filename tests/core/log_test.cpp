/*
 * Drives the logging macros and reads back what registered sinks received, then checks the text
 * that one event formats to. An event has to pass the process-wide maximum level and a sink's own
 * minimum, and it carries the spans entered on the calling thread at that moment. Level and sinks
 * are shared by the whole process, so the fixture resets the level and the captures unregister
 * when they leave scope. The formatting tests build events by hand with a fixed time, which makes
 * their expected lines exact.
 */
#include "core/log.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaly::log_test_module {
inline constexpr std::string_view kLogTarget = "tessaly_lib::log_test_module";

// The macro uses the kLogTarget visible where it is expanded, so this call has to stay in the
// namespace that declares its own.
inline std::uint32_t warn_here() {
  TESSALY_WARN("value {}", 42);
  // Gives the line of the macro call just above; a line put between the two breaks the comparison
  // in the test.
  return __LINE__ - 1;
}
}  // namespace tessaly::log_test_module

namespace tessaly::core::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The maximum level is process-wide and a test may end with it lowered or switched off, so it is
// reset on both sides of each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { set_max_level(Level::Trace); }
  void TearDown() override { set_max_level(Level::Trace); }
};

TEST_F(LogTest, EventCarriesTargetLevelFileLineAndMessage) {
  ScopedCapture capture;
  const auto line = log_test_module::warn_here();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tessaly_lib::log_test_module");
  EXPECT_EQ(events[0].level, Level::Warn);
  // Holds only while warn_here() is defined in this same source file.
  EXPECT_EQ(events[0].file, __FILE__);
  EXPECT_EQ(events[0].line, line);
  EXPECT_EQ(events[0].message, "value 42");
  EXPECT_THAT(events[0].fields, IsEmpty());
  EXPECT_THAT(events[0].spans, IsEmpty());
  // A default time point is the clock's epoch, so this shows only that a time was filled in.
  EXPECT_NE(events[0].time, std::chrono::system_clock::time_point());
}

TEST_F(LogTest, TargetFallsBackToTheLibrary) {
  ScopedCapture capture;
  // log_test_module's constant is not visible from this namespace, so the library-wide target
  // applies.
  TESSALY_INFO("plain");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].target, "tessaly_lib");
}

TEST_F(LogTest, FieldsMacrosCarryFieldsWithOrWithoutMessage) {
  ScopedCapture capture;
  const std::string text = "boom";
  TESSALY_ERROR_FIELDS({{"message", text}});
  TESSALY_INFO_FIELDS({{"id", "7"}, {"kind", "window"}}, "Created `{}`", "x");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].message, "");
  EXPECT_THAT(events[0].fields, ElementsAre(Field{"message", "boom"}));
  EXPECT_EQ(events[1].message, "Created `x`");
  EXPECT_THAT(events[1].fields, ElementsAre(Field{"id", "7"}, Field{"kind", "window"}));
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(events[1].field("kind"), nullptr);
  EXPECT_EQ(*events[1].field("kind"), "window");
  // messages() uses the field named "message" when the event has no text of its own: the first
  // entry is "boom" although events[0].message is empty.
  EXPECT_THAT(capture.messages(), ElementsAre("boom", "Created `x`"));
}

TEST_F(LogTest, SpansNestOnTheThreadStack) {
  ScopedCapture capture;
  {
    TESSALY_SPAN("display_process_task", {{"instance", "1"}});
    TESSALY_INFO("a");
    {
      TESSALY_SPAN("set_state_command");
      TESSALY_INFO("b");
      EXPECT_EQ(current_spans().size(), 2u);
    }
    TESSALY_INFO("c");
  }
  TESSALY_INFO("d");
  // Read after both spans have closed: an event keeps the spans that were open when it was logged.
  // So "a" and "c" have the outer one, "b" has both and "d" has none.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 4u);
  const SpanRecord outer{"display_process_task", {{"instance", "1"}}};
  const SpanRecord inner{"set_state_command", {}};
  EXPECT_THAT(events[0].spans, ElementsAre(outer));
  EXPECT_THAT(events[1].spans, ElementsAre(outer, inner));  // outermost first
  EXPECT_THAT(events[2].spans, ElementsAre(outer));
  EXPECT_THAT(events[3].spans, IsEmpty());
}

TEST_F(LogTest, SpanHandedToAnotherThreadIsItsParent) {
  ScopedCapture capture;
  SpanHandle handle;
  {
    TESSALY_SPAN("new_instance_command", {{"display", "0x2a"}});
    // Taken while the span is open; the handle keeps the span's record past the end of this block,
    // but does not keep the span entered on this thread.
    handle = Span::current();
  }
  EXPECT_THAT(current_spans(), IsEmpty());
  ASSERT_FALSE(handle.empty());
  std::thread worker([&] {
    TESSALY_INFO("before");
    {
      // Entering lasts for this scope only, which is why "before" and "after" carry no spans. A
      // span opened inside it nests under the handed one.
      EnteredSpan entered(handle);
      TESSALY_SPAN("display_process_task");
      TESSALY_INFO("inside");
    }
    TESSALY_INFO("after");
  });
  // Joined before the events are read, so that all three are in.
  worker.join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  const SpanRecord parent{"new_instance_command", {{"display", "0x2a"}}};
  EXPECT_THAT(events[0].spans, IsEmpty());
  EXPECT_THAT(events[1].spans, ElementsAre(parent, SpanRecord{"display_process_task", {}}));
  EXPECT_THAT(events[2].spans, IsEmpty());
  EXPECT_THAT(handle.records(), ElementsAre(parent));
}

TEST_F(LogTest, MaxLevelFiltersAndSkipsArguments) {
  ScopedCapture capture;
  set_max_level(Level::Info);
  EXPECT_FALSE(enabled(Level::Trace));
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_TRUE(enabled(Level::Error));
  int evaluated = 0;
  // Its side effect shows whether a macro evaluated its arguments. The two debug calls are
  // filtered out first, so only the info call counts, and it logs "1".
  auto count = [&] { return ++evaluated; };
  TESSALY_DEBUG("{}", count());
  TESSALY_DEBUG_FIELDS({{"n", std::to_string(count())}});
  TESSALY_INFO("{}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_THAT(capture.messages(), ElementsAre("1"));

  // An empty maximum turns every level off, Error included; the one event counted below is the
  // earlier info line.
  set_max_level(std::nullopt);
  EXPECT_FALSE(enabled(Level::Error));
  TESSALY_ERROR("dropped");
  EXPECT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(max_level(), std::nullopt);
}

// A level is enabled when at least one registered sink wants it, so the first check relies on no
// earlier test leaving a sink behind.
TEST_F(LogTest, EnabledFollowsTheRegisteredSinks) {
  EXPECT_FALSE(enabled(Level::Error));  // no sink
  {
    ScopedCapture warnings(Level::Warn);
    EXPECT_FALSE(enabled(Level::Info));
    EXPECT_TRUE(enabled(Level::Warn));
    {
      // Without an argument a capture accepts everything from Trace up, which lowers the overall
      // threshold until this block ends.
      ScopedCapture everything;
      EXPECT_TRUE(enabled(Level::Trace));
      TESSALY_INFO("info");
      TESSALY_ERROR("error");
      EXPECT_THAT(everything.messages(), ElementsAre("info", "error"));
    }
    EXPECT_THAT(warnings.messages(), ElementsAre("error"));  // below its own minimum: not delivered
    EXPECT_FALSE(enabled(Level::Info));
  }
  EXPECT_FALSE(enabled(Level::Error));
}

TEST_F(LogTest, SinkRegistrationIsIdempotent) {
  auto sink = std::make_shared<CaptureSink>();
  register_sink(sink);
  register_sink(sink);
  TESSALY_INFO("once");
  // Removal goes by address, and the test still owns the sink, so its messages can be read
  // afterwards. Removing it a second time has no effect.
  unregister_sink(sink.get());
  unregister_sink(sink.get());
  TESSALY_INFO("never");
  EXPECT_THAT(sink->messages(), ElementsAre("once"));
}

// Leaves message, fields and spans empty for the tests to fill in. The fraction has six different
// digits, so a lost or swapped digit would show.
Event fixed_event() {
  Event event;
  event.level = Level::Info;
  event.target = "tessaly_lib::display_process";
  // 2025-01-31T08:05:09.123456Z
  event.time =
      std::chrono::system_clock::time_point(std::chrono::seconds(1738310709) + std::chrono::microseconds(123456));
  return event;
}

TEST_F(LogTest, FormatLineHasTimeLevelSpansTargetMessageFields) {
  Event event = fixed_event();
  event.message = "Capture started";
  event.fields = {{"width", "1920"}, {"height", "1080"}};
  event.spans = {{"display_process_task", {{"instance", "1"}, {"display", "0x2a"}}}, {"capture_provider", {}}};
  // The level is right-aligned to five columns, hence two spaces before INFO and one before ERROR.
  // Spans run outermost first, joined by a colon, with braces only where there are fields.
  EXPECT_EQ(format_line(event),
            "2025-01-31T08:05:09.123456Z  INFO display_process_task{instance=1 display=0x2a}:capture_provider: "
            "tessaly_lib::display_process: Capture started width=1920 height=1080\n");

  Event bare = fixed_event();
  bare.level = Level::Warn;
  bare.message = "no spans";
  EXPECT_EQ(format_line(bare), "2025-01-31T08:05:09.123456Z  WARN tessaly_lib::display_process: no spans\n");
}

TEST_F(LogTest, FormatLineOfAPanicEventShowsTheMessageField) {
  Event event = fixed_event();
  event.level = Level::Error;
  event.target = "panic";
  event.file = "src/core/panic.cpp";
  event.line = 90;
  // With no event text, this field is printed in the message's place without its key, and its line
  // breaks are kept. The event's file and line do not appear.
  event.fields = {{"message", "panicked at f.cpp:1:2:\nboom\nstack"}};
  EXPECT_EQ(format_line(event), "2025-01-31T08:05:09.123456Z ERROR panic: panicked at f.cpp:1:2:\nboom\nstack\n");

  Event fields_only = fixed_event();
  fields_only.fields = {{"err_msg", "-"}};
  EXPECT_EQ(format_line(fields_only), "2025-01-31T08:05:09.123456Z  INFO tessaly_lib::display_process: err_msg=-\n");
}

TEST_F(LogTest, StderrSinkWritesFormattedLinesFromItsMinimumLevel) {
  ScopedSink registration(std::make_shared<StderrSink>(Level::Info));
  testing::internal::CaptureStderr();
  {
    TESSALY_SPAN("outer", {{"a", "1"}});
    TESSALY_DEBUG("hidden");
    TESSALY_INFO_FIELDS({{"b", "2"}}, "shown");
  }
  const std::string text = testing::internal::GetCapturedStderr();
  // The time is the real one here, so only its shape is checked: eight characters for hours,
  // minutes and seconds, then six digits of microseconds.
  EXPECT_THAT(text, testing::ContainsRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z  INFO )"));
  EXPECT_THAT(text, testing::EndsWith("Z  INFO outer{a=1}: tessaly_lib: shown b=2\n"));
  EXPECT_THAT(text, Not(testing::HasSubstr("hidden")));
}

// The names come unpadded; format_line adds the alignment.
TEST_F(LogTest, LevelNames) {
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Error), "ERROR");
}

}  // namespace
}  // namespace tessaly::core::log
