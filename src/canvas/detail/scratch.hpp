#pragma once

// Internal to the canvas library: large scratch buffers are kept per thread between draws, since a
// frame-sized allocation otherwise comes back as fresh pages, each paid for with a fault.

#include <cstddef>
#include <utility>
#include <vector>

namespace tessaly::canvas::detail {

template <class T>
class Scratch {
 public:
  // A buffer of `n` zeroed elements, reusing a kept one when there is one.
  static std::vector<T> take(std::size_t n) {
    std::vector<T> v;
    auto& kept = pool();
    if (!kept.empty()) {
      v = std::move(kept.back());
      kept.pop_back();
    }
    v.assign(n, T{});
    return v;
  }
  // A buffer of `n` elements holding whatever a kept buffer held: for callers that write every element.
  static std::vector<T> take_for_overwrite(std::size_t n) {
    std::vector<T> v;
    auto& kept = pool();
    if (!kept.empty()) {
      v = std::move(kept.back());
      kept.pop_back();
    }
    v.resize(n);
    return v;
  }
  // Hands a buffer back for later draws on this thread.
  static void give(std::vector<T>&& v) {
    auto& kept = pool();
    if (kept.size() < kKept && v.capacity() > 0) kept.push_back(std::move(v));
  }

 private:
  static constexpr std::size_t kKept = 4;
  static std::vector<std::vector<T>>& pool() {
    thread_local std::vector<std::vector<T>> kept;
    return kept;
  }
};

// Gives the buffer back when it goes out of scope (unless it was moved away).
template <class T>
class ScratchGuard {
 public:
  explicit ScratchGuard(std::vector<T>& v) : v_(v) {}
  ~ScratchGuard() { Scratch<T>::give(std::move(v_)); }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;

 private:
  std::vector<T>& v_;
};

}  // namespace tessaly::canvas::detail
