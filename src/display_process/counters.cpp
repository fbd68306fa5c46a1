/*
 * Turns phase marks and frame arrivals into timing statistics, and procfs text into the process's
 * processor, GPU and memory usage. Entering a phase charges the time since the last mark to the
 * phase that was running; finishing a frame moves those sums into a history, from which averages
 * and worst-1 % figures are recomputed at intervals. Resource sampling is separate: it parses the
 * kernel's running totals, subtracts those kept from the previous sample and divides by the time
 * or ticks that passed. Both parts do nothing when called again before their interval is over, so
 * they can be called from a loop.
 */
#include "display_process/counters.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <numeric>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/file_descriptor.hpp"
#include "core/log.hpp"

namespace tessaly::display_process {

namespace {

std::int64_t micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// Gives zero when `to` is not later than `from`, so no negative span reaches the sums, as when an
// arrival is stamped after the clock was read.
Duration elapsed_since(Instant from, Instant to) { return to > from ? Duration(to - from) : Duration::zero(); }

// The mean of the largest 1 % (at least one) of `values`, truncated to whole microseconds.
std::int64_t one_percent_high(std::vector<std::int64_t> values) {
  // `values` must not be empty: at least one element is summed even then. The count rounds down,
  // so 300 values average the largest 3, and up to 199 values give just the largest.
  std::stable_sort(values.begin(), values.end(), std::greater<>());
  const std::size_t h = std::max<std::size_t>(values.size() / 100, 1);
  const std::int64_t sum =
      std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(h), std::int64_t{0});
  return sum / static_cast<std::int64_t>(h);
}

// Takes microseconds and gives milliseconds, keeping the fraction: 1500 and 2600 give 2.05. An
// empty list would divide zero by zero, so callers check for one first.
double mean_ms(const std::vector<std::int64_t>& values) {
  const std::int64_t sum = std::accumulate(values.begin(), values.end(), std::int64_t{0});
  return static_cast<double>(sum) / static_cast<double>(values.size()) / 1000.0;
}

}  // namespace

// ---- PerformanceCounters ------------------------------------------------------------------------------

namespace {
inline constexpr std::string_view kPerformanceTarget = "tessaly_lib::counter::performance";
}

PerformanceCounters::PerformanceCounters(const core::Clock& clock) : clock_(clock) {
  {
    constexpr std::string_view kLogTarget = kPerformanceTarget;
    TESSALY_INFO("Creating performance counters");
  }
  // With both marks set to now, the first statistics wait a full interval, and the time from here
  // to the first phase change is charged to wait.
  last_statistics_ = last_mark_ = clock_.now();
}

// Adds to the phase's entry instead of replacing it, so a phase entered twice in a frame, for 2 ms
// and 3 ms, records 5 ms. It leaves `last_mark_` alone: each caller must move it to the same
// `now`, or the time would be counted twice.
void PerformanceCounters::close_phase(Instant now) {
  auto& entry = phase_durations_[current_phase_];
  entry = entry.value_or(Duration::zero()) + elapsed_since(last_mark_, now);
}

void PerformanceCounters::timing_enter_phase(std::uint8_t phase) {
  const auto now = clock_.now();
  close_phase(now);
  // The id later indexes an array of `kCount` entries, so one out of range is counted as wait.
  current_phase_ = phase < frame_phase::kCount ? phase : frame_phase::kWait;
  last_mark_ = now;
}

// The history only grows here and is trimmed in performance_statistics, so whoever finishes frames
// must keep calling that too.
void PerformanceCounters::timing_finish_frame(Instant arrival, std::optional<Duration> capture_delta,
                                              Duration queue_age) {
  const auto now = clock_.now();
  close_phase(now);
  // The exchange moves the sums into the record and leaves every phase empty for the next frame.
  // close_phase has to run before it, or the last phase's time would fall into the next frame.
  history_.push_back(FrameTimingRecord{std::exchange(phase_durations_, PhaseDurations{}), capture_delta, now,
                                       elapsed_since(arrival, now), queue_age});
  last_mark_ = now;
  current_phase_ = frame_phase::kWait;
}

void PerformanceCounters::performance_statistics() {
  const auto now = clock_.now();
  if (elapsed_since(last_statistics_, now) < kStatisticsInterval) return;
  last_statistics_ = now;
  while (!history_.empty() && elapsed_since(history_.front().end, now) > kWindow) history_.pop_front();

  auto& s = statistics_;
  // Starting from fresh values makes figures with no data in the window read 0 instead of keeping
  // old ones.
  s = PerformanceStatistics{};
  const std::size_t n = history_.size();
  if (n > 0) {
    // Divides by the whole window, not by the time the records span: 300 frames give 60, and 120
    // frames give 24 even if they all came within two seconds.
    s.fps = static_cast<double>(n) / std::chrono::duration<double>(kWindow).count();
    std::vector<std::int64_t> intervals;
    std::vector<std::int64_t> latencies;
    std::vector<std::int64_t> capture_deltas;
    std::vector<std::int64_t> queue_ages;
    intervals.reserve(n);
    latencies.reserve(n);
    queue_ages.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& r = history_[i];
      // The oldest record has no predecessor, so n frames give n - 1 intervals; a single frame
      // gives none and leaves the 1 % low at 0.
      if (i > 0) intervals.push_back(micros(elapsed_since(history_[i - 1].end, r.end)));
      latencies.push_back(micros(r.latency));
      // Frames without a delta are left out rather than counted as 0, so this list may be shorter
      // than the others, or empty.
      if (r.capture_delta) capture_deltas.push_back(micros(*r.capture_delta));
      queue_ages.push_back(micros(r.queue_age));
    }
    s.latency_ms = mean_ms(latencies);
    s.latency_1pct_high_ms = static_cast<double>(one_percent_high(latencies)) / 1000.0;
    s.queue_age_ms = mean_ms(queue_ages);
    s.queue_age_1pct_high_ms = static_cast<double>(one_percent_high(queue_ages)) / 1000.0;
    if (!capture_deltas.empty()) {
      s.capture_delta_ms = mean_ms(capture_deltas);
      s.capture_delta_1pct_high_ms = static_cast<double>(one_percent_high(capture_deltas)) / 1000.0;
    }
    if (!intervals.empty()) {
      // Frames finished at the same instant would make the slowest interval 0: no rate can be told then.
      const std::int64_t slowest = one_percent_high(std::move(intervals));
      // The slowest intervals' mean, in microseconds, turned into a rate: 20000 gives 50 frames
      // per second.
      s.fps_1pct_low = slowest > 0 ? 1000000.0 / static_cast<double>(slowest) : 0.0;
    }
  }
  std::vector<std::int64_t> durations;
  // Runs even when the history is empty, so both maps hold every phase after a computation. A
  // phase's mean covers only the frames in which it ran: 8 ms in one frame of two gives 8, not 4.
  for (FramePhase phase = 0; phase < frame_phase::kCount; ++phase) {
    durations.clear();
    for (const auto& r : history_)
      if (r.phase_durations[phase]) durations.push_back(micros(*r.phase_durations[phase]));
    if (durations.empty()) {
      s.phase_means_ms[phase] = 0;
      s.phase_1pct_highs_ms[phase] = 0;
    } else {
      s.phase_means_ms[phase] = mean_ms(durations);
      s.phase_1pct_highs_ms[phase] = static_cast<double>(one_percent_high(durations)) / 1000.0;
    }
  }
}

// ---- ResourceUsageCounters ----------------------------------------------------------------------------

namespace {

inline constexpr std::string_view kResourceUsageLogTarget = "tessaly_lib::counter::resource_usage";

// procfs files report a size of 0, so they are read to their end; none of ours comes near this bound.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;

Result<std::string> read_proc_file(const std::filesystem::path& path) {
  core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(core::os_error("open", path, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::os_error("read", path, errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block is appended, so the text passes the bound by at most one buffer
    // before the read is given up.
    if (text.size() > kMaxProcFileBytes)
      return std::unexpected(
          Error::io(IoError(std::make_error_code(std::errc::file_too_large),
                            fmt::format("`{}` is larger than {} bytes", path.native(), kMaxProcFileBytes))));
  }
  return text;
}

Error malformed(const std::filesystem::path& path, std::string_view what) {
  return Error::io(
      IoError(std::make_error_code(std::errc::invalid_argument), fmt::format("`{}` has no {}", path.native(), what)));
}

// Splits only the first line of `text`, at spaces and tabs. The words are views into `text`, which
// must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
    if (i < text.size() && text[i] == '\n') break;
  }
  return words;
}

// The whole word must be a decimal number that fits: an empty word, "-1", "12kB" or an overflowing
// value gives none.
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The value after `key` on the line that starts with it ("VmRSS:\t  1234 kB" gives 1234).
std::optional<std::uint64_t> keyed_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Taking the smaller of the two handles a last line without a newline, where find returns
    // npos.
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    const auto line = text.substr(pos, eol - pos);
    // This is a plain prefix test, so callers include the colon in `key` to keep longer names from
    // matching. The first matching line decides, even when its value cannot be parsed.
    if (line.starts_with(key)) {
      const auto words = split_words(line.substr(key.size()));
      if (words.empty()) return std::nullopt;
      return parse_u64(words[0]);
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

// Device memory that a DRM client holds resident, in bytes, from its fdinfo: the `drm-resident-<region>`
// lines of the device's own regions ("vram…" on amdgpu and xe, "local…" on i915); from a kernel that has
// only the older `drm-memory-<region>` lines, those. A size is in bytes, "KiB" or "MiB".
std::uint64_t drm_video_memory_bytes(std::string_view info) {
  std::uint64_t resident = 0;
  std::uint64_t older = 0;
  bool has_resident = false;
  std::size_t pos = 0;
  while (pos < info.size()) {
    const std::size_t eol = std::min(info.find('\n', pos), info.size());
    const auto line = info.substr(pos, eol - pos);
    pos = eol + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    constexpr std::string_view kResident = "drm-resident-", kOlder = "drm-memory-";
    const bool is_resident = key.starts_with(kResident);
    if (!is_resident && !key.starts_with(kOlder)) continue;
    // Noted before the region is checked: a resident line for system memory alone already shows
    // that the kernel has the newer keys, and the result is then 0 rather than the older figure.
    has_resident = has_resident || is_resident;
    const auto region = key.substr(is_resident ? kResident.size() : kOlder.size());
    if (!region.starts_with("vram") && !region.starts_with("local")) continue;
    const auto words = split_words(line.substr(colon + 1));
    const auto value = words.empty() ? std::nullopt : parse_u64(words[0]);
    const std::string_view unit = words.size() > 1 ? words[1] : "";
    // A scale of 0 marks an unknown unit, whose line is skipped rather than misread. "512 KiB"
    // gives 524288.
    const std::uint64_t scale = unit.empty() ? 1 : unit == "KiB" ? 1024 : unit == "MiB" ? 1024 * 1024 : 0;
    if (!value || scale == 0) continue;
    (is_resident ? resident : older) += *value * scale;
  }
  // One set or the other, not their sum: a kernel may print both for the same memory.
  return has_resident ? resident : older;
}

// Every processor's time since boot, in clock ticks: the first line of /proc/stat, "cpu" and its
// user, nice, system, idle, iowait, irq, softirq and steal columns (guest time is already in user).
Result<std::uint64_t> system_ticks(const std::filesystem::path& path) {
  const auto text = TESSALY_TRY(read_proc_file(path));
  const auto words = split_words(text);
  // Nine words are the label and the eight columns summed below. The label is compared whole, so a
  // single processor's "cpu0" line is refused.
  if (words.size() < 9 || words[0] != "cpu") return std::unexpected(malformed(path, "cpu line"));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i <= 8; ++i) {
    const auto v = parse_u64(words[i]);
    if (!v) return std::unexpected(malformed(path, "cpu line"));
    total += *v;
  }
  return total;
}

// The process's user and system time in clock ticks: fields 14 and 15 of /proc/<pid>/stat, counted after
// the command name, which is in parentheses and may hold spaces and parentheses itself.
Result<std::uint64_t> process_ticks(const std::filesystem::path& path) {
  const auto text = TESSALY_TRY(read_proc_file(path));
  // Searches from the end because the name itself may contain ")"; the fields after it are not in
  // parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::unexpected(malformed(path, "command name"));
  // After ")": field 3 (state) onwards; utime and stime are fields 14 and 15.
  const auto words = split_words(std::string_view(text).substr(close + 1));
  if (words.size() < 13) return std::unexpected(malformed(path, "processor times"));
  // Field n is at index n - 3, since the first word here is field 3: 14 is at 11 and 15 at 12.
  const auto user = parse_u64(words[11]);
  const auto system = parse_u64(words[12]);
  if (!user || !system) return std::unexpected(malformed(path, "processor times"));
  return *user + *system;
}

}  // namespace

ResourceUsageCounters::ResourceUsageCounters(const core::Clock& clock, std::filesystem::path proc_root)
    : clock_(&clock), proc_root_(std::move(proc_root)), last_sample_(clock.now()) {}

Result<ResourceUsageCounters> ResourceUsageCounters::create(const core::Clock& clock, std::filesystem::path proc_root) {
  TESSALY_INFO_TO(kResourceUsageLogTarget, "Creating resource usage counters");
  // The text is thrown away; this only makes creation fail early, and the contents are first
  // parsed when sampling.
  TESSALY_TRY(read_proc_file(proc_root / "stat"));
  return ResourceUsageCounters(clock, std::move(proc_root));
}

void ResourceUsageCounters::sample_resource_usage() {
  const auto now = clock_->now();
  const auto elapsed = elapsed_since(last_sample_, now);
  if (elapsed < kSampleInterval) return;
  // Set before anything is read, so a failing sample also waits a full interval and logs at most
  // one warning for each.
  last_sample_ = now;
  // The lambda gives the three steps one exit: the first failure skips the steps after it and is
  // logged once below.
  auto sampled = [&]() -> Result<void> {
    TESSALY_TRY(sample_gpu(elapsed));
    TESSALY_TRY(sample_cpu());
    TESSALY_TRY(sample_ram());
    return {};
  }();
  if (!sampled)
    TESSALY_WARN_TO(kResourceUsageLogTarget, "Failed to sample resource usage: {}", error_chain_text(sampled.error()));
}

Result<void> ResourceUsageCounters::sample_gpu(Duration elapsed) {
  // Each open DRM file names its client; several files of one client report the same busy times.
  std::unordered_map<std::uint64_t, DrmClientBusy> busy;
  const auto fd_dir = proc_root_ / "self" / "fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(fd_dir, ec);
  if (ec) return std::unexpected(core::os_error("list", fd_dir, ec.value()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    // A file closed since the listing has no link any more: it is no longer ours to count.
    if (link_ec || !target.native().starts_with("/dev/dri/")) continue;
    // The descriptor may be closed between reading its link and this read, so a failure skips the
    // file instead of ending the sample.
    auto info = read_proc_file(proc_root_ / "self" / "fdinfo" / it->path().filename());
    if (!info) continue;
    const auto client = keyed_value(*info, "drm-client-id:");
    if (!client) continue;
    // The values are assigned, not added, so a second file of the same client overwrites the entry
    // instead of doubling it.
    auto& b = busy[*client];
    b.render = Duration(keyed_value(*info, "drm-engine-render:").value_or(0));
    b.compute = Duration(keyed_value(*info, "drm-engine-compute:").value_or(0));
    b.video_memory_bytes = drm_video_memory_bytes(*info);
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops, so the
  // error has to be looked for here.
  if (ec) return std::unexpected(core::os_error("list", fd_dir, ec.value()));

  double render = 0;
  double compute = 0;
  std::uint64_t video_memory = 0;
  const double span = static_cast<double>(elapsed.count());
  for (const auto& [client, now_busy] : busy) {
    // Memory is a current amount, not a difference, so a new client's share counts at once, before
    // the check that skips its busy time.
    video_memory += now_busy.video_memory_bytes;
    const auto before = previous_drm_busy_.find(client);
    if (before == previous_drm_busy_.end() || span <= 0) continue;  // a new client: counted from the next sample
    render += static_cast<double>(std::max(now_busy.render - before->second.render, Duration::zero()).count());
    compute += static_cast<double>(std::max(now_busy.compute - before->second.compute, Duration::zero()).count());
  }
  // Replaced only after the loop has compared against the old map; clients that have gone drop out
  // with it.
  previous_drm_busy_ = std::move(busy);
  // Both are in nanoseconds: 250 ms of busy time in a span of 1 s gives 25. The sum over clients
  // is not capped at 100.
  usage_.gpu_3d_usage_percent = span > 0 ? render / span * 100.0 : 0.0;
  usage_.gpu_cuda_usage_percent = span > 0 ? compute / span * 100.0 : 0.0;
  usage_.vram_usage_mb = static_cast<double>(video_memory) / (1024.0 * 1024.0);
  return {};
}

Result<void> ResourceUsageCounters::sample_cpu() {
  // Both files are read before either previous count is replaced, so a failure keeps the old pair
  // together and the next deltas cover the same stretch of time.
  const auto system = TESSALY_TRY(system_ticks(proc_root_ / "stat"));
  const auto process = TESSALY_TRY(process_ticks(proc_root_ / "self" / "stat"));
  // A count lower than the previous one gives 0, where unsigned subtraction would wrap to a huge
  // number. The divisor covers all processors, so 100 process ticks out of 800 give 12.5, which is
  // one busy processor of eight.
  const std::uint64_t system_delta = system > previous_system_ticks_ ? system - previous_system_ticks_ : 0;
  const std::uint64_t process_delta = process > previous_process_ticks_ ? process - previous_process_ticks_ : 0;
  previous_system_ticks_ = system;
  previous_process_ticks_ = process;
  usage_.cpu_usage_percent =
      system_delta == 0 ? 0.0 : static_cast<double>(process_delta) / static_cast<double>(system_delta) * 100.0;
  return {};
}

Result<void> ResourceUsageCounters::sample_ram() {
  const auto path = proc_root_ / "self" / "status";
  const auto text = TESSALY_TRY(read_proc_file(path));
  const auto kib = keyed_value(text, "VmRSS:");
  if (!kib) return std::unexpected(malformed(path, "VmRSS line"));
  // The kernel's "kB" here means 1024 bytes, so 2048 gives 2 MiB.
  usage_.ram_usage_mb = static_cast<double>(*kib) / 1024.0;
  return {};
}

}  // namespace tessaly::display_process
