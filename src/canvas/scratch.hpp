#pragma once

// Scratch buffers kept between draws in the bound memory (KeptMemory), for the thread that lent them: a
// frame-sized allocation otherwise comes back as fresh pages, each paid for with a fault, and a row buffer
// allocated for every task costs more than its work.
//
// Lifetime rules:
// - A buffer is lent for the length of one scope on one thread (`ScratchBuffer`, or `Scratch::take` with
//   `give` at the end) and is the lender's alone until it is handed back: two lenders in one call chain
//   always hold different buffers, since a lent buffer leaves the thread's pool.
// - Nothing is kept in a buffer from one lending to the next: it comes zeroed, or (for overwrite) holding
//   whatever it last held, never a value to rely on.
// - A parallel body takes its own buffer on the thread that runs it; a buffer is handed back on the thread
//   that took it.
// - With no memory bound, every buffer is fresh and a buffer handed back is let go.
// Bounds: each thread keeps at most `kKept` buffers of each element type, the largest ones; a lender may
// ask for a grown buffer to be let go rather than kept (`keep_at_most`).

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "canvas/kept_memory.hpp"

namespace tessaly::canvas {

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
  // Hands a buffer back for later lenders on this thread. With the pool full, the smallest buffer goes
  // (the handed one if it is no larger): large buffers are the ones whose pages cost.
  static void give(std::vector<T>&& v) {
    if (v.capacity() == 0) return;
    auto* pool = kept_local<Pool>();
    if (!pool) return;
    auto& kept = pool->buffers;
    if (kept.size() < kKept) {
      kept.push_back(std::move(v));
      return;
    }
    auto smallest = std::min_element(kept.begin(), kept.end(),
                                     [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < v.capacity()) *smallest = std::move(v);
  }

  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kLargerThanAsked = 4;
  static constexpr std::size_t kLargeBytes = std::size_t{1} << 20;

 private:
  // The smallest kept buffer that holds `n` without growing, else the largest: a small buffer grown to a
  // frame's size would come back as fresh pages all the same. None where the smallest that holds `n` is
  // large and many times larger: cut down to `n`, it would cost the next large lender a fill of all it
  // holds beyond.
  static std::vector<T> best_kept(std::size_t n) {
    auto* pool = kept_local<Pool>();
    if (!pool || pool->buffers.empty()) return {};
    auto& kept = pool->buffers;
    auto best = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      const bool fits = it->capacity() >= n, best_fits = best->capacity() >= n;
      if ((fits && (!best_fits || it->capacity() < best->capacity())) ||
          (!fits && !best_fits && it->capacity() > best->capacity())) {
        best = it;
      }
    }
    if (best->capacity() >= n && best->capacity() * sizeof(T) >= kLargeBytes && best->capacity() / kLargerThanAsked > n)
      return {};
    std::vector<T> v = std::move(*best);
    kept.erase(best);
    return v;
  }
  // The pool itself: the one store of a thread's buffers of `T` behind every lender.
  struct Pool {
    std::vector<std::vector<T>> buffers;
  };
};

// A buffer lent from the thread's pool for the length of a scope, handed back when it goes.
template <class T>
class ScratchBuffer {
 public:
  struct ForOverwrite {};

  // `n` zeroed elements.
  explicit ScratchBuffer(std::size_t n = 0) : v_(Scratch<T>::take(n)) {}
  // `n` elements left holding whatever the kept buffer held: for callers that write every element before
  // reading it.
  ScratchBuffer(std::size_t n, ForOverwrite) : v_(Scratch<T>::take_for_overwrite(n)) {}
  ~ScratchBuffer() {
    if (v_.capacity() > keep_at_most_) return;  // grown beyond what is worth keeping: let go
    Scratch<T>::give(std::move(v_));
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // Lets the buffer go at the end rather than keep it when it has grown beyond `elements`.
  void keep_at_most(std::size_t elements) { keep_at_most_ = elements; }

  // The buffer itself, for lenders that grow or clear it; it stays lent until the scope ends.
  std::vector<T>& vector() { return v_; }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  T& operator[](std::size_t i) { return v_[i]; }
  const T& operator[](std::size_t i) const { return v_[i]; }
  std::span<T> span() { return v_; }

 private:
  std::vector<T> v_;
  std::size_t keep_at_most_ = static_cast<std::size_t>(-1);
};

// Hands a lent buffer held elsewhere (in a picture, a mask) back when the scope ends, unless it was moved
// away meanwhile.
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

}  // namespace tessaly::canvas
