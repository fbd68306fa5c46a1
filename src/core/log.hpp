#pragma once

// Structured logging: every event carries a target (the module path), a level, its source file and line,
// a message, fields, and the spans open on the emitting thread. Events go to the registered sinks: the
// file writer of the application, stderr, and capturing sinks in tests.
//
//   namespace tessaly::display_process {
//   inline constexpr std::string_view kLogTarget = "tessaly_lib::display_process";
//   void f() {
//     TESSALY_SPAN("display_process_task", {{"instance_id", fmt::to_string(id)}});
//     TESSALY_INFO("Starting capture on `{}`", name);
//     TESSALY_WARN_FIELDS({{"message", error_text}, {"retry", "true"}}, "Capture failed");
//     auto parent = core::log::Span::current();                    // hand the span chain to a task:
//     pool.spawn([parent] { core::log::EnteredSpan entered(parent); TESSALY_DEBUG("in the task"); });
//   }
//   }

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessaly::core::log {

// Ordered from the most verbose to the most severe.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
  friend bool operator==(const SpanRecord&, const SpanRecord&) = default;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string file;
  std::uint32_t line = 0;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanRecord> spans;  // outermost first
  std::chrono::system_clock::time_point time;
  std::string thread_name;

  // The value of the first field with this name, or null.
  const std::string* field(std::string_view name) const;
};

// ---- Level filtering ----------------------------------------------------------------------------------

// The process-wide maximum level: the most verbose level that passes (Info passes Info, Warn and Error).
// `std::nullopt` turns every event off. Trace (everything) until set.
void set_max_level(std::optional<Level> level);
std::optional<Level> max_level();

// Whether an event of this level would reach any sink (the maximum level admits it and at least one
// registered sink wants it); callers skip costly work when it would not.
bool enabled(Level level);

// ---- Sinks --------------------------------------------------------------------------------------------

// A destination of events. Its minimum level is fixed at construction. `write` may be called from any
// thread at once and must not throw (what it throws is swallowed).
class Sink {
 public:
  explicit Sink(Level min_level = Level::Trace) : min_level_(min_level) {}
  virtual ~Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  Level min_level() const { return min_level_; }
  virtual void write(const Event& event) = 0;

 private:
  Level min_level_;
};

// Thread-safe; emitting reads an immutable snapshot of the list (copy on write), so registration never
// blocks a logging thread for long. Registering the same sink twice has no effect; removing an unknown
// sink neither.
void register_sink(std::shared_ptr<Sink> sink);
void unregister_sink(const Sink* sink);

// Registers a sink for its lifetime (move-only).
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink);
  ~ScopedSink();
  ScopedSink(ScopedSink&& other) noexcept : sink_(std::move(other.sink_)) {}
  ScopedSink& operator=(ScopedSink&& other) noexcept;
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

  Sink* get() const { return sink_.get(); }

 private:
  std::shared_ptr<Sink> sink_;
};

// ---- Emitting -----------------------------------------------------------------------------------------

// Stamps time (when unset), thread name (when empty) and the current span stack (when the event has no
// spans) onto the event and hands it to the sinks whose minimum level it meets, if the maximum level
// admits it.
void emit(Event event);

// One line of text for the event, ending in "\n", as the rolling file holds it:
//   2025-01-31T08:05:09.123456Z  INFO outer{a=1}:inner: tessaly_lib::module: message b=2 c=3
// Time in UTC with microseconds, the level right-aligned in five characters, each span as its name with
// its fields in braces (none when it has none) followed by ":", the target and ": ", then the message and
// the fields as name=value. A field named "message" stands bare (as the message) when the event has no
// message of its own. No colours, thread names, file or line.
std::string format_line(const Event& event);

// ---- Spans --------------------------------------------------------------------------------------------

namespace detail {
struct SpanNode {
  SpanRecord record;
  std::shared_ptr<const SpanNode> parent;
};
}  // namespace detail

// A cheap, copyable reference to a chain of spans (a span and every span around it), to be entered on
// another thread with `EnteredSpan`. Empty when taken outside any span.
class SpanHandle {
 public:
  SpanHandle() = default;
  bool empty() const { return node_ == nullptr; }
  // The chain, outermost first.
  std::vector<SpanRecord> records() const;

 private:
  friend class Span;
  friend class EnteredSpan;
  explicit SpanHandle(std::shared_ptr<const detail::SpanNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::SpanNode> node_;
};

// Opens a span on this thread for its lifetime: events emitted meanwhile on this thread (and on threads
// that entered a handle taken inside it) carry it. Spans close in reverse order of opening.
class Span {
 public:
  explicit Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // The innermost span open on this thread (with its chain), or an empty handle.
  static SpanHandle current();
  // This span (with its chain).
  SpanHandle handle() const { return SpanHandle(node_); }

 private:
  std::shared_ptr<const detail::SpanNode> node_;
  std::shared_ptr<const detail::SpanNode> previous_;
};

// Makes a handed-over span chain the current one on this thread for its lifetime (an empty handle
// makes no span current); the previous chain comes back afterwards.
class EnteredSpan {
 public:
  explicit EnteredSpan(SpanHandle handle);
  ~EnteredSpan();
  EnteredSpan(const EnteredSpan&) = delete;
  EnteredSpan& operator=(const EnteredSpan&) = delete;

 private:
  std::shared_ptr<const detail::SpanNode> previous_;
};

// The spans open on this thread, outermost first.
std::vector<SpanRecord> current_spans();

// ---- Sinks provided here ------------------------------------------------------------------------------

// Records events for tests. Thread-safe.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level min_level = Level::Trace) : Sink(min_level) {}
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // The messages of the captured events, in order (a bare "message" field stands in for an empty one).
  std::vector<std::string> messages() const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
};

// Installs a CaptureSink for its lifetime.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min_level = Level::Trace);
  CaptureSink& sink() const { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }
  std::vector<std::string> messages() const { return sink_->messages(); }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  ScopedSink registration_;
};

// Writes `format_line` of each event to standard error through spdlog's stderr sink (no colours).
class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level min_level = Level::Info);
  ~StderrSink() override;
  void write(const Event& event) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Macro support ------------------------------------------------------------------------------------

namespace detail {
void emit_at(Level level, std::string_view target, const char* file, std::uint32_t line, std::string message,
             std::vector<Field> fields);

inline void emit_fields(Level level, std::string_view target, const char* file, std::uint32_t line,
                        std::vector<Field> fields) {
  emit_at(level, target, file, line, std::string(), std::move(fields));
}

template <class... Args>
void emit_fields(Level level, std::string_view target, const char* file, std::uint32_t line, std::vector<Field> fields,
                 fmt::format_string<Args...> format, Args&&... args) {
  emit_at(level, target, file, line, fmt::format(format, std::forward<Args>(args)...), std::move(fields));
}
}  // namespace detail

}  // namespace tessaly::core::log

// Each module names its log target by declaring `kLogTarget` in its namespace, in a header; this one is the
// fallback. A source file whose events go to a target of its own names it in a constant of its own and passes it
// to the _TO forms: a `kLogTarget` declared in a .cpp would clash with, or silently take over the events of, the
// files a unity build compiles together with it.
namespace tessaly {
inline constexpr std::string_view kLogTarget = "tessaly_lib";
}

#define TESSALY_LOG_TO(level_, target_, ...)                     \
  do {                                                           \
    if (::tessaly::core::log::enabled(level_)) {                 \
      ::tessaly::core::log::Event tessaly_log_event_;            \
      tessaly_log_event_.level = level_;                         \
      tessaly_log_event_.target = std::string(target_);          \
      tessaly_log_event_.file = __FILE__;                        \
      tessaly_log_event_.line = __LINE__;                        \
      tessaly_log_event_.message = fmt::format(__VA_ARGS__);     \
      ::tessaly::core::log::emit(std::move(tessaly_log_event_)); \
    }                                                            \
  } while (false)
#define TESSALY_LOG_AT(level_, ...) TESSALY_LOG_TO(level_, kLogTarget, __VA_ARGS__)

#define TESSALY_TRACE(...) TESSALY_LOG_AT(::tessaly::core::log::Level::Trace, __VA_ARGS__)
#define TESSALY_DEBUG(...) TESSALY_LOG_AT(::tessaly::core::log::Level::Debug, __VA_ARGS__)
#define TESSALY_INFO(...) TESSALY_LOG_AT(::tessaly::core::log::Level::Info, __VA_ARGS__)
#define TESSALY_WARN(...) TESSALY_LOG_AT(::tessaly::core::log::Level::Warn, __VA_ARGS__)
#define TESSALY_ERROR(...) TESSALY_LOG_AT(::tessaly::core::log::Level::Error, __VA_ARGS__)
// To a target named by the caller: `TESSALY_INFO_TO(kSurfaceLogTarget, "Creating surface")`.
#define TESSALY_TRACE_TO(target_, ...) TESSALY_LOG_TO(::tessaly::core::log::Level::Trace, target_, __VA_ARGS__)
#define TESSALY_DEBUG_TO(target_, ...) TESSALY_LOG_TO(::tessaly::core::log::Level::Debug, target_, __VA_ARGS__)
#define TESSALY_INFO_TO(target_, ...) TESSALY_LOG_TO(::tessaly::core::log::Level::Info, target_, __VA_ARGS__)
#define TESSALY_WARN_TO(target_, ...) TESSALY_LOG_TO(::tessaly::core::log::Level::Warn, target_, __VA_ARGS__)
#define TESSALY_ERROR_TO(target_, ...) TESSALY_LOG_TO(::tessaly::core::log::Level::Error, target_, __VA_ARGS__)

// An event with fields: the fields first (a braced list of {name, value} pairs of text), then an optional
// format string and its arguments: `TESSALY_ERROR_FIELDS({{"message", text}})`,
// `TESSALY_INFO_FIELDS({{"id", id_text}}, "Created `{}`", name)`. Nothing is evaluated when disabled.
#define TESSALY_LOG_FIELDS_AT(level_, ...)                                                            \
  do {                                                                                                \
    if (::tessaly::core::log::enabled(level_)) {                                                      \
      ::tessaly::core::log::detail::emit_fields(level_, kLogTarget, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                                 \
  } while (false)

#define TESSALY_TRACE_FIELDS(...) TESSALY_LOG_FIELDS_AT(::tessaly::core::log::Level::Trace, __VA_ARGS__)
#define TESSALY_DEBUG_FIELDS(...) TESSALY_LOG_FIELDS_AT(::tessaly::core::log::Level::Debug, __VA_ARGS__)
#define TESSALY_INFO_FIELDS(...) TESSALY_LOG_FIELDS_AT(::tessaly::core::log::Level::Info, __VA_ARGS__)
#define TESSALY_WARN_FIELDS(...) TESSALY_LOG_FIELDS_AT(::tessaly::core::log::Level::Warn, __VA_ARGS__)
#define TESSALY_ERROR_FIELDS(...) TESSALY_LOG_FIELDS_AT(::tessaly::core::log::Level::Error, __VA_ARGS__)

#define TESSALY_LOG_CONCAT_INNER_(a, b) a##b
#define TESSALY_LOG_CONCAT_(a, b) TESSALY_LOG_CONCAT_INNER_(a, b)

// Opens a span until the end of the enclosing scope: `TESSALY_SPAN("set_state_command")`,
// `TESSALY_SPAN("surface_drop", {{"instance_id", id_text}})`.
#define TESSALY_SPAN(...) \
  const ::tessaly::core::log::Span TESSALY_LOG_CONCAT_(tessaly_log_span_, __COUNTER__) { __VA_ARGS__ }
