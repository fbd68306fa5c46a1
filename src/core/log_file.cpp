/*
 * Appends log text to a size-limited file and keeps the file work off the logging threads. A
 * formatted line goes from FileWriterSink into the bounded queue of LogWriterState, whose one
 * worker thread takes the whole queue at once, hands each line to RollingFileSink and flushes
 * after the batch. RollingFileSink gathers bytes in memory and rotates before a write that would
 * reach the limit. Two locks are involved: the queue's and the file's. LogWriterGuard ends it all:
 * its release closes the queue, then joins the worker or detaches it after a bounded wait.
 */
#include "core/log_file.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/file_descriptor.hpp"
#include "core/folders.hpp"
#include "core/panic.hpp"
#include "core/thread_start.hpp"

namespace tessaly::core::log {
namespace {

constexpr std::size_t kWriteBufferBytes = 64 * 1024;

int open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, so an existing log is continued; the
  // mode matters only when the file is created.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
}

// Compresses `from` into `to` (gzip); false on failure (nothing left at `to`).
bool gzip_file(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) {
    error = fmt::format("cannot read {}: {}", from.string(), std::strerror(errno));
    return false;
  }
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  gzFile out = fd < 0 ? nullptr : gzdopen(fd, "wb");
  if (out == nullptr) {
    // gzdopen takes over the descriptor only when it succeeds, so after a failure it still has to
    // be closed here.
    if (fd >= 0) ::close(fd);
    std::fclose(in);
    error = fmt::format("cannot create {}", to.string());
    return false;
  }
  std::string chunk(kWriteBufferBytes, '\0');
  bool ok = true;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    // n is at most 65,536, so both casts keep its value.
    if (n > 0 && gzwrite(out, chunk.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      error = fmt::format("cannot write {}", to.string());
      break;
    }
    // A short read means end of file or a read error, and only ferror tells them apart.
    if (n < chunk.size()) {
      if (std::ferror(in)) {
        ok = false;
        error = fmt::format("cannot read {}", from.string());
      }
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out the data zlib still holds, so a full disk may show only here. It also runs
  // after an earlier failure, to free the stream and its descriptor, but then the first error text
  // is kept.
  if (gzclose(out) != Z_OK && ok) {
    ok = false;
    error = fmt::format("cannot finish {}", to.string());
  }
  if (!ok) {
    std::error_code ignored;
    std::filesystem::remove(to, ignored);
  }
  return ok;
}

}  // namespace

// ---- RollingFileSink ----

Result<std::shared_ptr<RollingFileSink>> RollingFileSink::open(RollingFileOptions options) {
  const auto path = options.folder / options.file_name;
  int fd = open_append(path);
  if (fd < 0) {
    // With an empty folder the path is relative to the working directory and there is nothing to
    // create; the second open then reports the error.
    if (!options.folder.empty()) {
      if (const auto ec = create_private_directories(options.folder)) return std::unexpected(Error::io(ec));
    }
    fd = open_append(path);
    if (fd < 0) return std::unexpected(Error::io(IoError::last_os_error()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Read the error before close, which may overwrite errno.
    const auto error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(Error::io(error));
  }
  return std::shared_ptr<RollingFileSink>(
      new RollingFileSink(std::move(options), fd, static_cast<std::uint64_t>(st.st_size)));
}

RollingFileSink::RollingFileSink(RollingFileOptions options, int fd, std::uint64_t size)
    : options_(std::move(options)), fd_(fd), size_(size) {}

RollingFileSink::~RollingFileSink() {
  flush_locked();
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RollingFileSink::rotated_path(std::size_t index) const {
  return options_.folder / fmt::format("{}.{}.gz", options_.file_name, index);
}

void RollingFileSink::write_text(std::string_view text) {
  std::lock_guard guard(mutex_);
  write_locked(text);
}

std::uint64_t RollingFileSink::current_size() {
  std::lock_guard guard(mutex_);
  return size_;
}

void RollingFileSink::set_may_rotate(bool may_rotate) {
  std::lock_guard guard(mutex_);
  may_rotate_ = may_rotate;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  // base_sink already holds mutex_ here. Calling write_text instead would lock the same
  // non-recursive mutex twice.
  formatter_->format(msg, formatted);
  write_locked(std::string_view(formatted.data(), formatted.size()));
}

void RollingFileSink::flush_() { flush_locked(); }

void RollingFileSink::write_locked(std::string_view text) {
  // The sum includes buffered bytes. With a limit of 10,485,760 and a size of 10,485,700, a
  // 60-byte text rotates first, while a 59-byte text still goes into the current file.
  if (may_rotate_ && size_ > 0 && size_ + text.size() >= options_.max_size) rotate_locked();
  buffer_.append(text);
  size_ += text.size();
  if (buffer_.size() >= kWriteBufferBytes) flush_locked();
}

void RollingFileSink::flush_locked() {
  if (buffer_.empty()) return;
  // A rotation that could not reopen the file leaves fd_ at -1, so each later flush tries again.
  if (fd_ < 0) fd_ = open_append(path());
  const int err = fd_ < 0 || !write_all(fd_, std::as_bytes(std::span(buffer_))) ? errno : 0;
  // The buffer is emptied even after a failed write, so a lasting failure loses text instead of
  // growing memory. Only the first failure is reported.
  buffer_.clear();
  if (err != 0 && !reported_failure_) {
    reported_failure_ = true;
    const auto text = fmt::format("tessaly: cannot write the log file {}: {}\n", path().string(), std::strerror(err));
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

// Runs with mutex_ held, compression included, so the worker writes nothing meanwhile and new
// lines collect in the queue.
void RollingFileSink::rotate_locked() {
  // The buffered bytes were counted towards the old file, so they must reach it before it is
  // moved.
  flush_locked();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  std::string failure;
  const auto current = path();
  if (options_.max_rotated == 0) {
    std::filesystem::remove(current, ec);
  } else {
    std::filesystem::remove(rotated_path(options_.max_rotated), ec);
    // Goes from the highest number down so that no rename overwrites a file still to be moved.
    // With max_rotated 3, .3.gz is deleted, .2.gz becomes .3.gz, then .1.gz becomes .2.gz. With 1
    // the loop does not run; 0 was handled above, so the subtraction cannot wrap.
    for (std::size_t i = options_.max_rotated - 1; i >= 1; --i) {
      const auto from = rotated_path(i);
      if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, rotated_path(i + 1), ec);
      if (ec && failure.empty()) failure = fmt::format("cannot rename {}: {}", from.string(), ec.message());
    }
    // Move the full file aside first, so that writing goes on in a new file; compress it afterwards.
    auto plain = current;
    plain += ".1";
    std::filesystem::rename(current, plain, ec);
    if (ec) {
      if (failure.empty()) failure = fmt::format("cannot rename {}: {}", current.string(), ec.message());
    } else {
      // Compress under a temporary name, so that the .1.gz name appears only once the archive is
      // complete. If compression fails, the plain copy stays on disk.
      auto partial = rotated_path(1);
      partial += ".tmp";
      std::string gzip_failure;
      if (gzip_file(plain, partial, gzip_failure)) {
        std::filesystem::rename(partial, rotated_path(1), ec);
        if (ec && failure.empty()) failure = fmt::format("cannot rename {}: {}", partial.string(), ec.message());
        std::filesystem::remove(plain, ec);
      } else if (failure.empty()) {
        failure = gzip_failure;
      }
    }
  }
  fd_ = open_append(current);
  if (fd_ < 0) {
    (void)create_private_directories(options_.folder);  // a failure shows as the open's
    fd_ = open_append(current);
  }
  // Continue from what the file holds (zero unless the rename failed).
  struct stat st {};
  size_ = (fd_ >= 0 && ::fstat(fd_, &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (!failure.empty()) {
    const auto text = fmt::format("tessaly: log file rotation: {}\n", failure);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

Result<std::shared_ptr<RollingFileSink>> build_log_roller(RollingFileOptions options) {
  return RollingFileSink::open(std::move(options));
}

// ---- Background writer ----

class LogWriterState {
 public:
  LogWriterState(std::shared_ptr<RollingFileSink> file, std::size_t capacity, bool held)
      : file_(std::move(file)), capacity_(capacity), held_(held) {
    // Set before the worker exists, so even a shutdown during the hold writes the queued lines
    // without rotating.
    if (held_) file_->set_may_rotate(false);
  }

  bool push(std::string line) {
    std::unique_lock guard(lock_);
    if (closed_ || discarding_ || queue_.size() >= capacity_) {
      if (!closed_ && !discarding_) ++dropped_;
      return false;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    guard.unlock();
    // The worker takes the whole queue at once, so only the step from empty to non-empty needs a
    // wake-up. Lines pushed during a hold are covered by the notify in settle.
    if (was_empty) has_work_.notify_one();
    return true;
  }

  std::uint64_t dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
  }

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      bool stop = false;
      {
        std::unique_lock guard(lock_);
        // closed_ ends the wait even during a hold, which lets a shutdown write out the held
        // lines.
        has_work_.wait(guard, [&] { return (!held_ && !queue_.empty()) || closed_; });
        // Swapping keeps the lock short: logging threads can push while the batch is being
        // written.
        batch.swap(queue_);
        stop = closed_;  // no line can follow the shutdown: the batch holds every line before it
      }
      has_room_.notify_all();
      for (const auto& line : batch) file_->write_text(line);
      batch.clear();
      file_->flush();
      if (stop) break;
    }
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  void settle(bool owner) {
    std::unique_lock guard(lock_);
    if (!held_) return;
    held_ = false;
    if (owner) {
      // Takes the file's mutex while holding lock_. The worker calls the file without lock_, so
      // the two are not taken in opposite orders. Rotation is on before the worker can see the
      // hold end.
      file_->set_may_rotate(true);
    } else {
      discarding_ = true;
      queue_.clear();
    }
    guard.unlock();
    has_work_.notify_one();
    has_room_.notify_all();
  }

  // The guard's release.
  void shutdown(std::thread& thread) {
    using namespace std::chrono_literals;
    std::unique_lock guard(lock_);
    // During a hold the worker takes nothing from the queue, so waiting for room would be
    // pointless.
    const bool sent = has_room_.wait_for(guard, 100ms, [&] { return held_ || queue_.size() < capacity_; });
    closed_ = true;  // the worker stops once it has written what is queued
    if (!sent) {
      // closed_ is set by now, so the detached worker still writes what is queued and then ends by
      // itself.
      guard.unlock();
      has_work_.notify_one();
      std::fputs("Failed to send shutdown signal to logging worker. Error: Timeout(..)\n", stdout);
      std::fflush(stdout);
      thread.detach();
      return;
    }
    has_work_.notify_one();
    // The wait releases lock_, which the worker needs to take the last batch and to set done_.
    const bool finished = done_cv_.wait_for(guard, 1s, [&] { return done_; });
    guard.unlock();
    if (finished) {
      thread.join();
    } else {
      thread.detach();  // it holds its own reference to this state
    }
  }

  // Must be joined or detached before this state is destroyed, since destroying a joinable
  // std::thread terminates the process; shutdown does one or the other.
  std::thread thread;

 private:
  std::shared_ptr<RollingFileSink> file_;
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::condition_variable done_cv_;
  std::deque<std::string> queue_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  bool done_ = false;
  bool held_;
  bool discarding_ = false;
};

FileWriterSink::FileWriterSink(std::shared_ptr<LogWriterState> state, Level min_level)
    : Sink(min_level), state_(std::move(state)) {}

void FileWriterSink::write(const Event& event) { state_->push(format_line(event)); }

bool FileWriterSink::write_line(std::string line) { return state_->push(std::move(line)); }

std::uint64_t FileWriterSink::dropped_lines() const { return state_->dropped(); }

LogWriterGuard::LogWriterGuard(std::shared_ptr<LogWriterState> state, std::shared_ptr<FileWriterSink> sink)
    : state_(std::move(state)), sink_(std::move(sink)) {}

LogWriterGuard::~LogWriterGuard() { reset(); }

LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&& other) noexcept {
  if (this != &other) {
    // Stop the writer held so far first; overwriting state_ would leave its worker running with
    // nobody to shut it down.
    reset();
    state_ = std::move(other.state_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

void LogWriterGuard::settle(bool owner) {
  if (state_) state_->settle(owner);
}

void LogWriterGuard::reset() {
  if (!state_) return;
  // Unregister before closing the queue, so that events stop being sent to a writer that refuses
  // them.
  if (sink_) unregister_sink(sink_.get());
  state_->shutdown(state_->thread);
  state_.reset();
  sink_.reset();
}

LogWriter spawn_log_writer(std::shared_ptr<RollingFileSink> file, LogWriterOptions options) {
  auto state = std::make_shared<LogWriterState>(std::move(file), options.queue_lines, options.held);
  try {
    // The lambda holds its own reference, which keeps the queue and file alive for a worker that
    // outlasts the guard.
    state->thread = std::thread([state] {
      run_thread_start_hook();
      set_current_thread_name("log_writer");
      state->run();
    });
  } catch (const std::system_error& e) {
    panic(fmt::format("failed to spawn the log writer thread: {}", e.what()));
  }
  auto sink = std::make_shared<FileWriterSink>(state, options.min_level);
  return LogWriter{sink, LogWriterGuard(std::move(state), sink)};
}

}  // namespace tessaly::core::log
