#pragma once

// The blocking pool: threads for jobs that block (file and device work, a display process that runs for
// as long as its instance). It grows a thread whenever no idle one can take a job, up to a generous cap,
// so a long job never holds up the next one; threads left idle for the keep-alive time end. asio's
// thread_pool has a fixed size, which is why this one is our own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessaly::core {

// Thread rule: `submit` and `thread_count` from any thread, the pool's own jobs included; `shutdown`
// (and the destructor) from any thread but the pool's own. Everything that changes is guarded by
// `mutex_`.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  // Same as shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job. After shutdown the job is destroyed unrun (a task's job then reports cancelled).
  void submit(Job job);

  // Destroys the queued jobs unrun, waits for the running ones (a blocking job cannot be interrupted)
  // and joins every thread. Must not be called from one of the pool's own threads.
  void shutdown();

  // Threads alive now (for tests and diagnostics).
  std::size_t thread_count();

 private:
  void run_worker();
  std::vector<std::thread> take_exited_locked();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  // Threads that ended after their keep-alive; joined by the next submit or by shutdown.
  std::vector<std::thread> exited_;
};

}  // namespace tessaly::core
