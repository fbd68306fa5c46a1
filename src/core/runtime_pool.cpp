#include "core/runtime_pool.hpp"

#include <algorithm>
#include <utility>

#include "core/panic.hpp"
#include "core/thread_start.hpp"

namespace tessaly::core {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::vector<std::thread> exited;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      job = nullptr;  // destroyed outside the lock: its destructor wakes the task's waiters
      return;
    }
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        std::thread thread([this] { run_worker(); });
        const auto id = thread.get_id();
        threads_.emplace(id, std::move(thread));
      } catch (...) {
        // Out of threads: a running thread takes the job later; with none, the caller learns it now.
        if (threads_.empty()) {
          job = std::move(queue_.back());
          queue_.pop_back();
          throw;
        }
      }
    } else {
      cv_.notify_one();
    }
    exited = take_exited_locked();
  }
  for (auto& thread : exited) thread.join();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    // From here on no worker touches the thread lists, so they can be joined without the lock.
    for (auto& [id, thread] : threads_) threads.push_back(std::move(thread));
    threads_.clear();
    for (auto& thread : take_exited_locked()) threads.push_back(std::move(thread));
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& thread : threads) thread.join();
}

std::size_t BlockingPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::vector<std::thread> BlockingPool::take_exited_locked() { return std::exchange(exited_, {}); }

void BlockingPool::run_worker() {
  run_thread_start_hook();
  set_current_thread_name("tessaly-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) {
        // Idle for the whole keep-alive: leave, and let a later submit or the shutdown join us.
        auto self = threads_.find(std::this_thread::get_id());
        exited_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
    }
    if (queue_.empty()) return;  // stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Task jobs stop panics themselves; this keeps any other job from taking the thread down.
    (void)catch_panic([&] { job(); });
    job = nullptr;
    lock.lock();
  }
}

}  // namespace tessaly::core
