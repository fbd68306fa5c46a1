#pragma once

// The application's rolling log file ("tracing.log" in the logs folder) and its background writer.
//
// At start-up:
//   auto roller = core::log::build_log_roller({.folder = logs_dir});            // Result: "Failed to build log roller"
//   auto writer = core::log::spawn_log_writer(std::move(*roller));              // worker thread + queue
//   core::log::register_sink(writer.sink);                                      // INFO and above
//   LogWriterGuard guard = std::move(writer.guard);                       // release at the exit
//
// Lines are formatted on the logging thread (`format_line`) and handed over a bounded queue to one worker
// thread, which writes them in order. A full queue drops the newest lines; a logging thread never waits.
//
// Why our own worker rather than spdlog's async logger: spdlog 1.10's queue either blocks or overruns the
// *oldest* queued line, and its shutdown waits without a bound; the system drops new lines and bounds the
// shutdown (100 ms for room, 1 s for the worker). The rolling file itself is an spdlog sink.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "core/error.hpp"
#include "core/log.hpp"

namespace tessaly::core::log {

inline constexpr std::uint64_t kLogFileMaxSize = 10ull * 1024 * 1024;  // 10,485,760 bytes
inline constexpr std::size_t kLogFileMaxRotated = 3;
inline constexpr std::size_t kLogWriterQueueLines = 128'000;

struct RollingFileOptions {
  std::filesystem::path folder;
  std::string file_name = "tracing.log";
  // A write whose bytes, added to the current size, come to this or more rotates the file first.
  std::uint64_t max_size = kLogFileMaxSize;
  // Rotated files kept, gzip-compressed, as "<file_name>.1.gz" (the newest) … "<file_name>.<n>.gz".
  std::size_t max_rotated = kLogFileMaxRotated;
};

// The rolling file: opens "<folder>/<file_name>" for appending (creating the folder, parents included,
// when the first open fails) and continues an existing file. Rotation: the current file becomes
// "<file_name>.1.gz" (compressed), older ones move up one number and those beyond `max_rotated` are
// deleted; writing goes on in a new, empty file. An empty file is never rotated (a single write larger
// than the limit goes into it whole). Usable as an spdlog sink too (pattern applies there).
// Thread rule: every member may be called from any thread; the file, its size and the buffer are
// guarded by the base sink's `mutex_` (the `_locked` members run under it).
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static Result<std::shared_ptr<RollingFileSink>> open(RollingFileOptions options);
  ~RollingFileSink() override;

  // Writes raw bytes (one line, say) under the rotation rule; buffered until `flush`.
  void write_text(std::string_view text);
  std::uint64_t current_size();
  // Whether a write may rotate the file (only the copy that owns the log rotates it); true at first.
  void set_may_rotate(bool may_rotate);
  std::filesystem::path path() const { return options_.folder / options_.file_name; }
  std::filesystem::path rotated_path(std::size_t index) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  RollingFileSink(RollingFileOptions options, int fd, std::uint64_t size);
  void write_locked(std::string_view text);
  void flush_locked();
  void rotate_locked();

  RollingFileOptions options_;
  int fd_;
  std::uint64_t size_;  // bytes in the current file, buffered ones included
  std::string buffer_;
  bool reported_failure_ = false;
  bool may_rotate_ = true;
};

// "Build the rolling file writer": the caller adds "Failed to build log roller".
Result<std::shared_ptr<RollingFileSink>> build_log_roller(RollingFileOptions options);

class LogWriterState;

// The sink through which events reach the worker: formats each event into a line on the calling thread
// and queues it (drops it when the queue is full or the writer has stopped). Thread rule: every member
// may be called from any thread; the queue and the dropped count are guarded by the writer state's lock,
// and only the worker thread writes to the file.
class FileWriterSink final : public Sink {
 public:
  FileWriterSink(std::shared_ptr<LogWriterState> state, Level min_level);
  void write(const Event& event) override;
  // Queues one formatted line; false when it was dropped.
  bool write_line(std::string line);
  // Lines dropped so far because the queue was full.
  std::uint64_t dropped_lines() const;

 private:
  std::shared_ptr<LogWriterState> state_;
};

// Move-only. Releasing it (destruction or `reset`) unregisters the writer's sink, asks the worker to stop
// after the lines queued before (waiting at most 100 ms for room in the queue; when there is none,
// prints "Failed to send shutdown signal to logging worker. Error: Timeout(..)" to standard output), and
// waits at most 1 s for the worker to write them out and end. Not shared: its owner (the start-up code)
// releases it on one thread.
class LogWriterGuard {
 public:
  LogWriterGuard() = default;
  LogWriterGuard(std::shared_ptr<LogWriterState> state, std::shared_ptr<FileWriterSink> sink);
  ~LogWriterGuard();
  LogWriterGuard(LogWriterGuard&& other) noexcept = default;
  LogWriterGuard& operator=(LogWriterGuard&& other) noexcept;
  LogWriterGuard(const LogWriterGuard&) = delete;
  LogWriterGuard& operator=(const LogWriterGuard&) = delete;

  void reset();
  explicit operator bool() const { return state_ != nullptr; }

  // Ends the hold of a writer spawned `held`: `owner` lets the worker write the queued lines and those that
  // follow, rotation included; otherwise every line, queued or later, is dropped and the file is left
  // alone. Without a hold, or a second time, it changes nothing.
  void settle(bool owner);

 private:
  std::shared_ptr<LogWriterState> state_;
  std::shared_ptr<FileWriterSink> sink_;
};

struct LogWriterOptions {
  std::size_t queue_lines = kLogWriterQueueLines;
  // DEBUG and TRACE never reach the file.
  Level min_level = Level::Info;
  // Lines wait in the queue, and the file is neither written nor rotated, until the guard's `settle`: a
  // start that turns out to hand over to a running copy leaves that copy's log alone. A guard released
  // while held writes the queued lines out without rotating.
  bool held = false;
};

struct LogWriter {
  std::shared_ptr<FileWriterSink> sink;  // register it with `register_sink`
  LogWriterGuard guard;
};

// Starts the worker thread over the rolling file. A failure to start the thread is a programming error:
// it panics.
LogWriter spawn_log_writer(std::shared_ptr<RollingFileSink> file, LogWriterOptions options = {});

}  // namespace tessaly::core::log
