#pragma once

// Runs a load that is given a FIFO so that a loader which blocks opening it fails the test instead of
// hanging the suite: if the load has not returned after a generous bound, the FIFO's write end is opened,
// which releases a reader blocked in open(), and the test fails. A loader that never blocks returns long
// before the bound, so the result does not depend on the machine's speed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tessaly::testing_fifo {

inline void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

template <class F>
auto load_without_blocking(const std::filesystem::path& fifo, F load) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool released = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
    released = true;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  auto result = load();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(released) << "the load blocked opening the FIFO " << fifo;
  return result;
}

}  // namespace tessaly::testing_fifo
