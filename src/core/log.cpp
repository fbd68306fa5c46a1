/*
 * Carries log events from the threads that emit them to the registered sinks. A single registry
 * holds the maximum level, the sink list and the lowest level a sink wants; enabled filters on the
 * two levels, and emit takes a snapshot of the list, completes the event and calls the sinks on
 * the emitting thread. Open spans form a chain of parent links whose innermost node is a
 * thread-local, which Span and EnteredSpan replace and later restore. StderrSink prints events
 * through format_line, while CaptureSink keeps copies.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <iterator>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/panic.hpp"

namespace tessaly::core::log {
namespace {

// Greater than each Level value (Trace is 0, Error is 4), so the ordinary comparisons reject every
// level without a separate test for "off".
constexpr std::uint8_t kOff = 0xFF;

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Process-wide state. Never destroyed, so that threads may log during static destruction.
struct Registry {
  std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Trace)};
  // The lowest minimum level among the registered sinks, kOff when there is none.
  std::atomic<std::uint8_t> sink_floor{kOff};
  // Holds an empty list from the start, not null, so readers dereference it unchecked. A published
  // list is not changed, only replaced.
  std::atomic<std::shared_ptr<const SinkList>> sinks{std::make_shared<const SinkList>()};
  std::mutex write_lock;  // serialises registration

  // Both callers hold write_lock, so two updates cannot overwrite each other. Sinks at Info (2)
  // and Debug (1) give a floor of 1; an empty list leaves kOff.
  void publish(std::shared_ptr<const SinkList> list) {
    std::uint8_t floor = kOff;
    for (const auto& sink : *list) floor = std::min(floor, static_cast<std::uint8_t>(sink->min_level()));
    sinks.store(std::move(list));
    sink_floor.store(floor, std::memory_order_relaxed);
  }
};

// Process-wide: every thread logs, from the first line of main to the last of a detached task, and no
// caller can be handed a registry first. Never destroyed, for those last lines.
Registry& registry() {
  // Initialising a function-local static is thread-safe, so the first calls may come from several
  // threads at once.
  static Registry* instance = new Registry();
  return *instance;
}

// Per thread: a span is entered and left on the thread that runs the work it names.
thread_local std::shared_ptr<const detail::SpanNode> current_span;

// Follows the parent links from the innermost span outwards, then reverses. The records are
// copies, so an event may outlive its spans; a null node gives an empty list.
std::vector<SpanRecord> chain_records(const detail::SpanNode* node) {
  std::vector<SpanRecord> records;
  for (; node != nullptr; node = node->parent.get()) records.push_back(node->record);
  std::reverse(records.begin(), records.end());
  return records;
}

// The message to print and whether a "message" field stands in for it.
std::pair<std::string_view, const Field*> effective_message(const Event& event) {
  // The returned view and pointer refer into the event, which must outlive them.
  if (!event.message.empty()) return {event.message, nullptr};
  for (const auto& field : event.fields) {
    if (field.name == "message") return {field.value, &field};
  }
  return {std::string_view(), nullptr};
}

void append_fields(std::string& out, const std::vector<Field>& fields, const Field* skip) {
  bool first = true;
  for (const auto& field : fields) {
    // Compared by address, not by name, so a second field called "message" is still printed.
    if (&field == skip) continue;
    if (!first) out.push_back(' ');
    first = false;
    out.append(field.name);
    out.push_back('=');
    out.append(field.value);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "?";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// ---- Level filtering ----

void set_max_level(std::optional<Level> level) {
  registry().max_level.store(level ? static_cast<std::uint8_t>(*level) : kOff, std::memory_order_relaxed);
}

std::optional<Level> max_level() {
  const auto value = registry().max_level.load(std::memory_order_relaxed);
  if (value == kOff) return std::nullopt;
  return static_cast<Level>(value);
}

bool enabled(Level level) {
  const auto value = static_cast<std::uint8_t>(level);
  auto& reg = registry();
  // Both limits must be met: with a maximum level of Info (2) and a sink floor of Warn (3), Info
  // fails the second test and Warn passes.
  return value >= reg.max_level.load(std::memory_order_relaxed) &&
         value >= reg.sink_floor.load(std::memory_order_relaxed);
}

// ---- Sinks ----

void register_sink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  auto& reg = registry();
  std::lock_guard guard(reg.write_lock);
  auto current = reg.sinks.load();
  if (std::find(current->begin(), current->end(), sink) != current->end()) return;
  // Copied rather than extended in place, because emitting threads may be walking the current
  // list.
  auto next = std::make_shared<SinkList>(*current);
  next->push_back(std::move(sink));
  reg.publish(std::move(next));
}

// The pointer is only compared, not dereferenced. An emit that took its snapshot earlier may still
// write to the sink after this returns; the snapshot's shared pointer keeps the sink alive until
// then.
void unregister_sink(const Sink* sink) {
  auto& reg = registry();
  std::lock_guard guard(reg.write_lock);
  auto current = reg.sinks.load();
  auto next = std::make_shared<SinkList>();
  for (const auto& s : *current) {
    if (s.get() != sink) next->push_back(s);
  }
  // The same size means nothing was removed, so there is nothing to publish.
  if (next->size() == current->size()) return;
  reg.publish(std::move(next));
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) { register_sink(sink_); }

ScopedSink::~ScopedSink() {
  // The pointer is null after a move, and then the new owner unregisters the sink.
  if (sink_) unregister_sink(sink_.get());
}

ScopedSink& ScopedSink::operator=(ScopedSink&& other) noexcept {
  if (this != &other) {
    if (sink_) unregister_sink(sink_.get());
    // The incoming sink stays registered throughout: the registry knows the sink, not its
    // ScopedSink, so only ownership of the registration moves.
    sink_ = std::move(other.sink_);
  }
  return *this;
}

// ---- Emitting ----

void emit(Event event) {
  auto& reg = registry();
  const auto level = static_cast<std::uint8_t>(event.level);
  // Checked here as well, since emit can be called directly without asking enabled. The sink floor
  // is not needed, as each sink's own minimum is tested below.
  if (level < reg.max_level.load(std::memory_order_relaxed)) return;
  const auto sinks = reg.sinks.load();
  if (sinks->empty()) return;
  try {
    // A default time point, which is the epoch, stands for "unset".
    if (event.time == std::chrono::system_clock::time_point()) event.time = std::chrono::system_clock::now();
    if (event.thread_name.empty()) event.thread_name = current_thread_name();
    if (event.spans.empty()) event.spans = chain_records(current_span.get());
  } catch (...) {
    return;  // out of memory: drop the event
  }
  for (const auto& sink : *sinks) {
    if (level < static_cast<std::uint8_t>(sink->min_level())) continue;
    // One try block for each sink, so a sink that throws does not keep the event from those after
    // it.
    try {
      sink->write(event);
    } catch (...) {
      // A sink has nowhere to report its own failure.
    }
  }
}

namespace detail {
void emit_at(Level level, std::string_view target, const char* file, std::uint32_t line, std::string message,
             std::vector<Field> fields) {
  Event event;
  event.level = level;
  event.target = std::string(target);
  event.file = file;
  event.line = line;
  event.message = std::move(message);
  event.fields = std::move(fields);
  emit(std::move(event));
}
}  // namespace detail

std::string format_line(const Event& event) {
  std::string out;
  out.reserve(128 + event.message.size());
  const auto since_epoch = event.time.time_since_epoch();
  // Rounds down rather than towards zero, so the microseconds stay between 0 and 999999 even
  // before 1970: -0.25 s becomes second -1 and 750000 microseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  // Fills the local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, level_name(event.level));
  for (const auto& span : event.spans) {
    out.append(span.name);
    if (!span.fields.empty()) {
      out.push_back('{');
      append_fields(out, span.fields, nullptr);
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!event.spans.empty()) out.push_back(' ');
  out.append(event.target);
  out.append(": ");
  const auto [message, message_field] = effective_message(event);
  out.append(message);
  const bool has_other_fields =
      std::any_of(event.fields.begin(), event.fields.end(), [&](const Field& f) { return &f != message_field; });
  if (has_other_fields) {
    // With no message the ": " after the target already separates the fields.
    if (!message.empty()) out.push_back(' ');
    append_fields(out, event.fields, message_field);
  }
  out.push_back('\n');
  return out;
}

// ---- Spans ----

std::vector<SpanRecord> SpanHandle::records() const { return chain_records(node_.get()); }

// The new node's parent and previous_ both take the span current before this one; only then does
// the body make the new node current. Nodes are immutable and shared, so a handle keeps its chain
// alive after the Span is gone.
Span::Span(std::string name, std::vector<Field> fields)
    : node_(std::make_shared<const detail::SpanNode>(
          detail::SpanNode{SpanRecord{std::move(name), std::move(fields)}, current_span})),
      previous_(current_span) {
  current_span = node_;
}

// Restores what the constructor saved, so it must run on the thread that opened the span.
Span::~Span() { current_span = std::move(previous_); }

SpanHandle Span::current() { return SpanHandle(current_span); }

// Replaces this thread's chain rather than adding to it: spans already open here are not on events
// emitted until the destructor restores them.
EnteredSpan::EnteredSpan(SpanHandle handle) : previous_(std::move(current_span)) {
  current_span = std::move(handle.node_);
}

EnteredSpan::~EnteredSpan() { current_span = std::move(previous_); }

std::vector<SpanRecord> current_spans() { return chain_records(current_span.get()); }

// ---- CaptureSink ----

void CaptureSink::write(const Event& event) {
  std::lock_guard guard(lock_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  // The view points into the stored event, so its text is copied while the lock is held.
  for (const auto& event : events_) out.emplace_back(effective_message(event).first);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard guard(lock_);
  events_.clear();
}

// sink_ is declared before registration_, so it exists when registration_ registers it, and on
// destruction the sink is unregistered before this reference is released.
ScopedCapture::ScopedCapture(Level min_level) : sink_(std::make_shared<CaptureSink>(min_level)), registration_(sink_) {}

// ---- StderrSink ----

struct StderrSink::Impl {
  spdlog::sinks::stderr_sink_mt sink;
};

StderrSink::StderrSink(Level min_level) : Sink(min_level), impl_(std::make_unique<Impl>()) {
  // The line comes formatted (with its line end); spdlog only writes it out under its lock.
  impl_->sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
StderrSink::~StderrSink() = default;

void StderrSink::write(const Event& event) {
  const std::string line = format_line(event);
  // The level given here does not show, as the "%v" pattern prints only the text. The message
  // merely views line, which must live until log returns.
  spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info, spdlog::string_view_t(line));
  impl_->sink.log(msg);
  impl_->sink.flush();
}

}  // namespace tessaly::core::log
