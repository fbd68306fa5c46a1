/*
 * Checks frame statistics and resource usage against a clock moved by hand. Finished frames go
 * into a history, and performance_statistics() turns the records of the last 5 s into rates, means
 * and 1 % figures. The resource tests write a small procfs tree, advance the clock and sample it.
 * Both computations do nothing until a full second has passed since creation or since the last one
 * that ran, so a test must advance the clock before it expects new values. Processor and engine
 * shares are differences between samples, which makes the order of writing, advancing and sampling
 * matter.
 */
#include "display_process/counters.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../support/temp_dir.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace tessaly::display_process {
namespace {

using namespace std::chrono_literals;
namespace fp = frame_phase;

// ---- Frame phase timing -------------------------------------------------------------------------------

TEST(FrameTiming, PhasesAccumulateBetweenFinishedFrames) {
  // The phase is read only for Enter and the step only for Advance, which is why the Advance rows
  // carry a 0 as filler.
  struct Step {
    enum { Enter, Advance, Finish } what;
    FramePhase phase = 0;
    Duration step{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    PhaseDurations expected;
  };
  auto d = [](std::initializer_list<std::pair<FramePhase, Duration>> entries) {
    PhaseDurations p{};
    for (const auto& [phase, duration] : entries) p[phase] = duration;
    return p;
  };
  // In the first case, entering copy books 7 ms to wait, entering infer books 2 ms to copy, and
  // finishing books the last 3 ms to infer.
  const Case cases[] = {
      {"copy, infer after 2 ms, finish after 3 ms more; the wait before copy under wait",
       {{Step::Advance, 0, 7ms},
        {Step::Enter, fp::kCopy},
        {Step::Advance, 0, 2ms},
        {Step::Enter, fp::kInfer},
        {Step::Advance, 0, 3ms},
        {Step::Finish}},
       d({{fp::kWait, 7ms}, {fp::kCopy, 2ms}, {fp::kInfer, 3ms}})},
      {"a message between frames adds msg and extends wait",
       {{Step::Advance, 0, 1ms},
        {Step::Enter, fp::kMsg},
        {Step::Advance, 0, 4ms},
        {Step::Enter, fp::kWait},
        {Step::Advance, 0, 5ms},
        {Step::Enter, fp::kCopy},
        {Step::Advance, 0, 1ms},
        {Step::Finish}},
       d({{fp::kWait, 6ms}, {fp::kMsg, 4ms}, {fp::kCopy, 1ms}})},
      {"the same phase entered twice adds both intervals to one entry",
       {{Step::Enter, fp::kPaint},
        {Step::Advance, 0, 2ms},
        {Step::Enter, fp::kPaint},
        {Step::Advance, 0, 3ms},
        {Step::Finish}},
       d({{fp::kWait, 0ms}, {fp::kPaint, 5ms}})},
      {"inference's own phases count like the loop's",
       {{Step::Enter, fp::kInfer},
        {Step::Enter, fp::kInferInput},
        {Step::Advance, 0, 1ms},
        {Step::Enter, fp::kInferRun},
        {Step::Advance, 0, 8ms},
        {Step::Enter, fp::kInferPost},
        {Step::Finish}},
       d({{fp::kWait, 0ms}, {fp::kInfer, 0ms}, {fp::kInferInput, 1ms}, {fp::kInferRun, 8ms}, {fp::kInferPost, 0ms}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock clock;
    PerformanceCounters counters(clock);
    // Phases are entered through this base reference but finished on the counters themselves,
    // which shows that both work on the same state.
    inference::PhaseTimer& timer = counters;  // what the inference code is handed
    for (const auto& s : c.steps) {
      if (s.what == Step::Enter) timer.timing_enter_phase(s.phase);
      if (s.what == Step::Advance) clock.advance(s.step);
      if (s.what == Step::Finish) counters.timing_finish_frame(clock.now(), std::nullopt, 0ms);
    }
    ASSERT_EQ(counters.history().size(), 1u);
    EXPECT_EQ(counters.history()[0].phase_durations, c.expected);
    // Ready for the next frame.
    EXPECT_EQ(counters.current_phase(), fp::kWait);
    EXPECT_EQ(counters.phase_durations(), PhaseDurations{});
  }
}

TEST(FrameTiming, ARecordHoldsLatencyQueueAgeAndItsCaptureDeltaIfAny) {
  core::ManualClock clock;
  PerformanceCounters counters(clock);
  const auto arrival = clock.now();
  clock.advance(2ms);
  counters.timing_enter_phase(fp::kCopy);  // the loop took the frame: queue age 2 ms
  clock.advance(10ms);
  counters.timing_finish_frame(arrival, 16ms, 2ms);
  // Finished at its own arrival with the clock standing still, so its latency is 0.
  counters.timing_finish_frame(clock.now(), std::nullopt, 0ms);
  const auto& h = counters.history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].latency, 12ms);
  EXPECT_EQ(h[0].queue_age, 2ms);
  EXPECT_EQ(h[0].capture_delta, std::optional<Duration>(16ms));
  // The clock has not moved since the first finish, so its reading is still the end of record 0 as
  // well.
  EXPECT_EQ(h[0].end, clock.now());
  EXPECT_EQ(h[1].capture_delta, std::nullopt);
  EXPECT_EQ(h[1].latency, 0ms);
}

// ---- Statistics ---------------------------------------------------------------------------------------

// Frames finished at the given offsets after the counters' creation, with these latencies (and queue
// ages equal to them), then one computation 1 s after the last frame unless told otherwise.
struct Frame {
  Duration at;
  Duration latency;
  std::optional<Duration> capture_delta = std::nullopt;
};

// The offsets must not decrease: each advance is the distance from the current reading to the next
// offset. The arrival is set back by the latency, so that finish time minus arrival gives exactly
// the latency asked for; for a frame at offset 0 it lies before the starting reading.
void finish_frames(core::ManualClock& clock, PerformanceCounters& counters, const std::vector<Frame>& frames) {
  const auto start = clock.now();
  for (const auto& f : frames) {
    clock.advance(start + f.at - clock.now());
    counters.timing_finish_frame(clock.now() - f.latency, f.capture_delta, f.latency);
  }
}

TEST(PerformanceStatistics, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    Duration compute_after_last;
    double fps, fps_1pct_low, latency_ms, latency_1pct_high_ms, capture_delta_ms, capture_delta_1pct_high_ms;
  };
  // Rates divide by the 5 s window. In the worked example 3 records give 3 / 5 = 0.6 fps; the
  // intervals are 100 and 200 ms, and the longer one gives 1 / 0.2 s = 5 fps as the low; the
  // latencies average 20 ms with 30 ms on top. Capture deltas of 10 and 20 ms average 15, as the
  // frame without one is left out of the divisor. For the window's edge, 4 s after a frame at 1 s
  // makes the frame at 0 exactly 5 s old, and 1 us more drops it. Two frames at one instant have
  // an interval of 0, which must not be divided by.
  const Case cases[] = {
      {"no record in the window: every statistic 0", {}, 1s, 0, 0, 0, 0, 0, 0},
      {"one record: 0.2 fps, no interval, its own latency", {{0ms, 7ms}}, 1s, 0.2, 0, 7, 7, 0, 0},
      {"the worked example", {{0ms, 10ms}, {100ms, 20ms}, {300ms, 30ms}}, 1s, 0.6, 5.0, 20, 30, 0, 0},
      {"capture deltas only of the records that have one",
       {{0ms, 1ms, 10ms}, {10ms, 1ms}, {20ms, 1ms, 20ms}},
       1s,
       0.6,
       100,
       1,
       1,
       15,
       20},
      {"a record exactly 5 s old stays", {{0ms, 4ms}, {1s, 6ms}}, 5s - 1s, 0.4, 1, 5, 6, 0, 0},
      {"a record older than 5 s goes", {{0ms, 4ms}, {1s, 6ms}}, 5s - 1s + 1us, 0.2, 0, 6, 6, 0, 0},
      {"frames finished at one instant tell no slowest rate", {{0ms, 1ms}, {0ms, 1ms}}, 1s, 0.4, 0, 1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock clock;
    PerformanceCounters counters(clock);
    finish_frames(clock, counters, c.frames);
    clock.advance(c.compute_after_last);
    counters.performance_statistics();
    const auto& s = counters.statistics();
    EXPECT_DOUBLE_EQ(s.fps, c.fps);
    EXPECT_DOUBLE_EQ(s.fps_1pct_low, c.fps_1pct_low);
    EXPECT_DOUBLE_EQ(s.latency_ms, c.latency_ms);
    EXPECT_DOUBLE_EQ(s.latency_1pct_high_ms, c.latency_1pct_high_ms);
    // finish_frames passes each latency as the queue age too, so the same expected numbers serve
    // for both.
    EXPECT_DOUBLE_EQ(s.queue_age_ms, c.latency_ms);
    EXPECT_DOUBLE_EQ(s.queue_age_1pct_high_ms, c.latency_1pct_high_ms);
    EXPECT_DOUBLE_EQ(s.capture_delta_ms, c.capture_delta_ms);
    EXPECT_DOUBLE_EQ(s.capture_delta_1pct_high_ms, c.capture_delta_1pct_high_ms);
    // Every phase is there after a computation, records or not.
    EXPECT_EQ(s.phase_means_ms.size(), fp::kCount);
    EXPECT_EQ(s.phase_1pct_highs_ms.size(), fp::kCount);
  }
}

// The number of values taken is the count divided by 100, rounded down but at least 1: 250 values
// give 2, 200 give 2, and 99 give 1. Their mean is cut to whole microseconds: (250 + 249) / 2 =
// 249.5 becomes 249 us, or 0.249 ms.
TEST(PerformanceStatistics, OnePercentHighIsTheTruncatedMeanOfTheLargestHundredth) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> latencies_us;
    double expected_ms;
  };
  auto range = [](std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  auto with = [](std::vector<std::int64_t> v, std::initializer_list<std::int64_t> more) {
    v.insert(v.begin(), more);  // the largest first: the sort must still find them
    return v;
  };
  const Case cases[] = {
      {"250 values: the two largest, 249.5 truncated", range(1, 250), 0.249},
      {"99 values: the largest alone", range(1, 99), 0.099},
      {"1001 and 1002 with H = 2 give 1.001", with(std::vector<std::int64_t>(198, 1), {1001, 1002}), 1.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ManualClock clock;
    PerformanceCounters counters(clock);
    std::vector<Frame> frames;
    // One frame a millisecond keeps even the longest list inside the 5 s window: the last of 250
    // frames ends at 249 ms and the computation comes 1 s later.
    for (std::size_t i = 0; i < c.latencies_us.size(); ++i)
      frames.push_back({std::chrono::milliseconds(i), std::chrono::microseconds(c.latencies_us[i])});
    finish_frames(clock, counters, frames);
    clock.advance(1s);
    counters.performance_statistics();
    EXPECT_DOUBLE_EQ(counters.statistics().latency_1pct_high_ms, c.expected_ms);
  }
}

TEST(PerformanceStatistics, APhaseIsAveragedOverTheFramesThatRanIt) {
  core::ManualClock clock;
  PerformanceCounters counters(clock);
  for (const auto paint : {Duration(4ms), Duration(0ms), Duration(8ms)}) {
    counters.timing_enter_phase(fp::kCopy);
    clock.advance(1ms);
    // The middle frame does not enter paint at all, so the mean is (4 + 8) / 2 = 6 ms; dividing by
    // all three frames would give 4.
    if (paint > 0ms) {
      counters.timing_enter_phase(fp::kPaint);
      clock.advance(paint);
    }
    counters.timing_finish_frame(clock.now(), std::nullopt, 0ms);
  }
  clock.advance(1s);
  counters.performance_statistics();
  const auto& s = counters.statistics();
  EXPECT_DOUBLE_EQ(s.phase_means_ms.at(fp::kPaint), 6.0);
  EXPECT_DOUBLE_EQ(s.phase_1pct_highs_ms.at(fp::kPaint), 8.0);
  EXPECT_DOUBLE_EQ(s.phase_means_ms.at(fp::kCopy), 1.0);
  EXPECT_DOUBLE_EQ(s.phase_means_ms.at(fp::kRender), 0.0);  // never entered
}

TEST(PerformanceStatistics, ComputesAtMostOnceASecond) {
  core::ManualClock clock;
  PerformanceCounters counters(clock);
  // The phase maps are filled by the first computation, so an empty map shows that none has taken
  // place.
  EXPECT_TRUE(counters.statistics().phase_means_ms.empty());
  clock.advance(999ms);
  counters.timing_finish_frame(clock.now(), std::nullopt, 0ms);
  counters.performance_statistics();  // 999 ms after creation: nothing
  EXPECT_TRUE(counters.statistics().phase_means_ms.empty());
  clock.advance(1ms);
  counters.performance_statistics();
  EXPECT_DOUBLE_EQ(counters.statistics().fps, 0.2);
  clock.advance(500ms);
  counters.timing_finish_frame(clock.now(), std::nullopt, 0ms);
  counters.performance_statistics();  // records added meanwhile change nothing yet
  EXPECT_DOUBLE_EQ(counters.statistics().fps, 0.2);
  clock.advance(500ms);
  counters.performance_statistics();
  // The second is counted from the last computation, at 1 s, and not from the call at 1.5 s that
  // did nothing. By now both records are in the window: 2 / 5 = 0.4.
  EXPECT_DOUBLE_EQ(counters.statistics().fps, 0.4);
}

// ---- Resource usage -----------------------------------------------------------------------------------

// A procfs look-alike: the files the counters read, written by the test.
class FakeProc {
 public:
  // These directories must exist before open_file writes into them: an ofstream creates no
  // directories, and a failed open would go unnoticed here.
  FakeProc() {
    std::filesystem::create_directories(root_ / "self" / "fd");
    std::filesystem::create_directories(root_ / "self" / "fdinfo");
  }

  const std::filesystem::path& root() const { return root_; }
  // Each call replaces the whole file, and the temporary stream is closed at the end of the
  // statement, so the text is in place before the next sample reads it.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::ofstream(root_ / relative) << text;
  }
  // Processor ticks: the machine's (spread over the columns that count) and the process's.
  void set_ticks(std::uint64_t system, std::uint64_t process_user, std::uint64_t process_system) const {
    // The third share is the remainder, so the three add up to exactly the given total even when
    // it does not divide: 10001 becomes 5000 + 2500 + 2501. The 77 is in the guest column, which
    // Linux already includes in user time, so it must stay out of the sum. The cpu0 line must not
    // be added either.
    write("stat", fmt::format("cpu  {} 0 {} {} 0 0 0 0 77 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n", system / 2, system / 4,
                              system - system / 2 - system / 4));
    // The process name holds spaces and a closing parenthesis, so splitting the line at blanks
    // from its start would shift the fields. They can be counted only from the last parenthesis;
    // the two times are fields 14 and 15 of the line.
    write("self/stat", fmt::format("4242 (odd ) name) S 1 4242 4242 0 -1 4194304 100 0 0 0 {} {} 0 0 20 0 9 0 "
                                   "1000 100000 200 18446744073709551615",
                                   process_user, process_system));
  }
  void set_rss_kib(std::uint64_t kib) const {
    // VmPeak comes first with a larger number in the same unit, so a reader that takes the first
    // kB line gets the wrong value.
    write("self/status", fmt::format("Name:\ttessaly\nVmPeak:\t 999999 kB\nVmRSS:\t {} kB\nThreads:\t9\n", kib));
  }
  // An open file: a DRM render node with its client's busy times, or another file.
  void open_file(int fd, const std::string& target, const std::string& fdinfo = "") const {
    // Reopening a descriptor with new busy times is how a test lets an engine work. The old link
    // has to go first, because create_symlink throws when the path exists; remove does not mind
    // when there is none.
    std::filesystem::remove(root_ / "self" / "fd" / std::to_string(fd));
    std::filesystem::create_symlink(target, root_ / "self" / "fd" / std::to_string(fd));
    write(std::filesystem::path("self/fdinfo") / std::to_string(fd), "pos:\t0\nflags:\t02\n" + fdinfo);
  }
  // Busy times are running totals in nanoseconds. The copy engine's large figure is there to be
  // left out: neither the render share nor the compute share may contain it.
  static std::string drm(std::uint64_t client, std::uint64_t render_ns, std::uint64_t compute_ns,
                         const std::string& memory = "") {
    return fmt::format(
        "drm-driver:\ti915\ndrm-client-id:\t{}\ndrm-engine-render:\t{} ns\ndrm-engine-copy:\t"
        "999999999 ns\ndrm-engine-compute:\t{} ns\n{}",
        client, render_ns, compute_ns, memory);
  }

 private:
  // Must stay declared before root_: members are initialised in this order, and root_ takes its
  // path from this one.
  tessaly::testing::TempDir dir_{"tessaly-proc"};
  std::filesystem::path root_ = dir_.path();
};

TEST(ResourceUsage, SamplesProcessorMemoryAndDrmEnginesOnceASecond) {
  FakeProc proc;
  proc.set_ticks(10000, 300, 100);
  proc.set_rss_kib(512000);
  proc.open_file(0, "/dev/pts/0");
  proc.open_file(5, "/dev/dri/renderD128", FakeProc::drm(7, 1'000'000'000, 0));
  proc.open_file(6, "/dev/dri/renderD128", FakeProc::drm(7, 1'000'000'000, 0));  // the same client again
  core::ManualClock clock;
  auto counters = ResourceUsageCounters::create(clock, proc.root());
  ASSERT_TRUE(counters) << counters.error().display_text();

  counters->sample_resource_usage();  // at creation: nothing yet
  EXPECT_EQ(counters->usage(), ResourceUsage{});
  clock.advance(999ms);
  counters->sample_resource_usage();
  EXPECT_EQ(counters->usage(), ResourceUsage{});

  clock.advance(1ms);
  counters->sample_resource_usage();
  // The first sample compares with zeros: the share since the start; a new DRM client counts from the next.
  EXPECT_DOUBLE_EQ(counters->usage().cpu_usage_percent, 4.0);
  EXPECT_DOUBLE_EQ(counters->usage().ram_usage_mb, 500.0);
  EXPECT_DOUBLE_EQ(counters->usage().gpu_3d_usage_percent, 0.0);

  // Two seconds later: 50 of 400 ticks; 0.5 s of render and 1 s of compute over 2 s.
  proc.set_ticks(10400, 330, 120);
  proc.set_rss_kib(256);
  proc.open_file(5, "/dev/dri/renderD128", FakeProc::drm(7, 1'500'000'000, 1'000'000'000));
  proc.open_file(6, "/dev/dri/renderD128", FakeProc::drm(7, 1'500'000'000, 1'000'000'000));
  clock.advance(2s);
  counters->sample_resource_usage();
  // The process went from 400 to 330 + 120 = 450 ticks while the machine went from 10000 to 10400.
  EXPECT_DOUBLE_EQ(counters->usage().cpu_usage_percent, 12.5);
  EXPECT_DOUBLE_EQ(counters->usage().ram_usage_mb, 0.25);
  // Descriptors 5 and 6 belong to the same client, so its time counts once; counted twice, the
  // shares would be 50 and 100 %.
  EXPECT_DOUBLE_EQ(counters->usage().gpu_3d_usage_percent, 25.0);
  EXPECT_DOUBLE_EQ(counters->usage().gpu_cuda_usage_percent, 50.0);
  EXPECT_DOUBLE_EQ(counters->usage().vram_usage_mb, 0.0);  // the client holds none

  // The DRM files closed: 0 %.
  std::filesystem::remove(proc.root() / "self/fd/5");
  std::filesystem::remove(proc.root() / "self/fd/6");
  clock.advance(1s);
  counters->sample_resource_usage();
  EXPECT_DOUBLE_EQ(counters->usage().gpu_3d_usage_percent, 0.0);
  EXPECT_DOUBLE_EQ(counters->usage().gpu_cuda_usage_percent, 0.0);
}

TEST(ResourceUsage, VideoMemoryIsWhatTheDrmClientsHoldInTheDevicesOwnRegions) {
  struct Case {
    const char* name;
    std::string memory;
    double mb;
  };
  // Regions named vram or local count, while gtt, cpu and system do not. Where a resident line
  // exists it is the one used: 2048 KiB gives 2, not the 8 of the total line or the 9 of the older
  // one. A number without a unit is in bytes, so 1048576 is 1 MiB. Several regions of one device
  // are added: 1 MiB + 512 KiB = 1.5.
  const Case cases[] = {
      {"amdgpu's older lines: vram alone", "drm-memory-vram:\t3 MiB\ndrm-memory-gtt:\t5 MiB\ndrm-memory-cpu:\t1 MiB\n",
       3.0},
      {"resident lines win over the older ones",
       "drm-memory-vram0:\t9 MiB\ndrm-total-vram0:\t8 MiB\ndrm-resident-vram0:\t2048 KiB\n"
       "drm-resident-system:\t4 MiB\n",
       2.0},
      {"i915's local memory, in bytes", "drm-resident-local0:\t1048576\ndrm-resident-system0:\t7 MiB\n", 1.0},
      {"two regions of the device", "drm-resident-vram0:\t1 MiB\ndrm-resident-vram1:\t512 KiB\n", 1.5},
      {"no memory lines", "", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.set_ticks(1000, 1, 1);
    proc.set_rss_kib(1024);
    proc.open_file(3, "/dev/dri/renderD128", FakeProc::drm(7, 0, 0, c.memory));
    proc.open_file(4, "/dev/dri/renderD128", FakeProc::drm(7, 0, 0, c.memory));  // the same client again
    // A second client on another device node adds 1 MiB to every case, so the sum over clients is
    // tested along with the counting of client 7 only once. The case without memory lines
    // therefore expects 1.0.
    proc.open_file(5, "/dev/dri/card0", FakeProc::drm(8, 0, 0, "drm-resident-vram0:\t1 MiB\n"));
    core::ManualClock clock;
    auto counters = ResourceUsageCounters::create(clock, proc.root());
    ASSERT_TRUE(counters);
    clock.advance(1s);
    counters->sample_resource_usage();
    EXPECT_DOUBLE_EQ(counters->usage().vram_usage_mb, c.mb + 1.0);
  }
}

TEST(ResourceUsage, AFailedReadIsAWarningAndKeepsTheValuesItWouldHaveRefreshed) {
  FakeProc proc;
  proc.set_ticks(1000, 10, 10);
  proc.set_rss_kib(2048);
  core::ManualClock clock;
  auto counters = ResourceUsageCounters::create(clock, proc.root());
  ASSERT_TRUE(counters);
  clock.advance(1s);
  counters->sample_resource_usage();
  // The process has 10 + 10 = 20 of 1000 ticks. This successful sample provides the values that
  // the failures below must keep.
  EXPECT_DOUBLE_EQ(counters->usage().cpu_usage_percent, 2.0);

  // The steps run GPU, processor, memory: a failure keeps its own value and those after it.
  struct Case {
    const char* name;
    std::function<void()> break_it;
    bool cpu_kept;
    bool ram_kept;
  };
  const Case cases[] = {
      {"no /proc/stat", [&] { std::filesystem::remove(proc.root() / "stat"); }, true, true},
      {"a process stat without times", [&] { proc.write("self/stat", "4242 (x) S 1 2"); }, true, true},
      {"no VmRSS line", [&] { proc.write("self/status", "Name:\tx\n"); }, false, true},
      {"a VmRSS that is no number", [&] { proc.write("self/status", "VmRSS:\t lots kB\n"); }, false, true},
      {"nothing broken", [] {}, false, false},
  };
  std::uint64_t step = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++step;
    // Every round writes both sets of numbers anew, which also repairs what the round before
    // broke. The process ticks grow with the square of the step so that the share changes each
    // time: from step 4 to 5 it is 90 of 1000 ticks, or 9 %, and from 5 to 6 it is 110, or 11 %.
    // With linear growth the share would repeat, and a refreshed value could not be told from a
    // kept one.
    proc.set_ticks(1000 * step, 10 * step * step, 10);
    proc.set_rss_kib(2048 * step);
    // Has to come after the files are written, or they would cover the damage again.
    c.break_it();
    const auto before = counters->usage();
    // Lives for one round only, so the events counted below come from this sample alone.
    core::log::ScopedCapture logs(core::log::Level::Warn);
    clock.advance(1s);
    counters->sample_resource_usage();
    const auto& after = counters->usage();
    // Checks both directions: a value expected to be kept must be equal, and one expected to be
    // refreshed must differ.
    EXPECT_EQ(after.cpu_usage_percent == before.cpu_usage_percent, c.cpu_kept) << after.cpu_usage_percent;
    EXPECT_EQ(after.ram_usage_mb == before.ram_usage_mb, c.ram_kept) << after.ram_usage_mb;
    const auto events = logs.events();
    if (!c.cpu_kept && !c.ram_kept) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // One warning even where both values are kept, because the first step that fails ends the
    // sample and the later ones do not run.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::log::Level::Warn);
    EXPECT_EQ(events[0].target, "tessaly_lib::counter::resource_usage");
    EXPECT_THAT(events[0].message, ::testing::StartsWith("Failed to sample resource usage: "));
  }
}

TEST(ResourceUsage, CreationNeedsProcfs) {
  core::ManualClock clock;
  core::log::ScopedCapture logs(core::log::Level::Info);
  auto counters = ResourceUsageCounters::create(clock, "/nonexistent-proc");
  ASSERT_FALSE(counters);
  EXPECT_EQ(counters.error().kind(), Error::Kind::IO);
  // The message is logged before the failure, and the exact match shows that a failed creation
  // logs nothing more at this level; the cause is only in the returned error.
  EXPECT_THAT(logs.messages(), ::testing::ElementsAre("Creating resource usage counters"));
  EXPECT_TRUE(ResourceUsageCounters::create(clock));  // the real one
}

TEST(ResourceUsage, TheRealProcfsGivesThisProcessesMemory) {
  core::ManualClock clock;
  auto counters = ResourceUsageCounters::create(clock);
  ASSERT_TRUE(counters);
  core::log::ScopedCapture logs(core::log::Level::Warn);
  // A second must pass after creation, or the sample would return without reading anything and the
  // memory would stay 0.
  clock.advance(1s);
  counters->sample_resource_usage();
  // No warning means that the real files could be read and parsed too, and not only the imitation
  // the other tests write.
  EXPECT_TRUE(logs.events().empty());
  EXPECT_GT(counters->usage().ram_usage_mb, 0.0);
}

}  // namespace
}  // namespace tessaly::display_process
