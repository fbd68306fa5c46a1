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
    std::vector<T> v = best_kept(n);
    v.assign(n, T{});
    return v;
  }
  // A buffer of `n` elements holding whatever a kept buffer held: for callers that write every element.
  static std::vector<T> take_for_overwrite(std::size_t n) {
    std::vector<T> v = best_kept(n);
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
  // The smallest kept buffer that holds `n` without growing, else the largest: a small buffer grown to a
  // frame's size would come back as fresh pages all the same.
  static std::vector<T> best_kept(std::size_t n) {
    auto& kept = pool();
    if (kept.empty()) return {};
    auto best = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      const bool fits = it->capacity() >= n, best_fits = best->capacity() >= n;
      if ((fits && (!best_fits || it->capacity() < best->capacity())) ||
          (!fits && !best_fits && it->capacity() > best->capacity())) {
        best = it;
      }
    }
    std::vector<T> v = std::move(*best);
    kept.erase(best);
    return v;
  }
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
