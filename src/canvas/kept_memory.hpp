#pragma once

// What drawing keeps from draw to draw and from frame to frame for one owner (the display process keeps
// one per running instance): the coverage of shapes drawn again, the scratch buffers draws borrow, and what
// an engine keeps between its calls. Everything is let go at once by `clear` or with the owner, and the
// caches that weigh what they keep share one byte budget.
//
// How work finds it: the owner binds it to the painting thread for the length of a paint (`Use`), and the
// band runner binds the same memory in each pool task that work hands over. Work with none bound keeps
// nothing: it borrows fresh buffers and works every coverage out anew (the same pixels, at more cost).
//
// Per thread: the pool's threads run several bands of one draw at once, each with buffers of its own, and
// a part of a draw apart may draw (and look up kept coverage) on any of them, so each thread working for
// this owner gets parts of its own. They are held here (tbb::enumerable_thread_specific), not by the
// thread, so that they go with the owner rather than stay with the pool's threads for the program's life.
//
// Thread rule: a thread's parts are used by that thread alone; `clear` and the destructor only while no
// work uses the memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

namespace tessaly::canvas {

// The bytes the weighed caches of one thread keep together at most; a cache made with it takes its share.
struct KeptBudget {
  // Each weighed cache's parts of the budget.
  static constexpr std::size_t kCoverageParts = 2;       // shapes' coverage
  static constexpr std::size_t kBatchCoverageParts = 1;  // a path batch's coverage
  static constexpr std::size_t kAheadParts = 8;          // coverage worked out ahead
  static constexpr std::size_t kParts = kCoverageParts + kBatchCoverageParts + kAheadParts;

  std::size_t bytes = 0;
  // `parts` of the budget's kParts.
  std::size_t share(std::size_t parts) const { return bytes / kParts * parts; }
};

class KeptMemory {
 public:
  // 8 MiB a part: shapes' coverage 16 MiB, a path batch's 8 MiB, coverage worked out ahead 64 MiB.
  static constexpr KeptBudget kDefaultBudget{std::size_t{8 * KeptBudget::kParts} << 20};

  explicit KeptMemory(KeptBudget budget = kDefaultBudget) : budget_(budget) {}
  KeptMemory(const KeptMemory&) = delete;
  KeptMemory& operator=(const KeptMemory&) = delete;

  KeptBudget budget() const { return budget_; }

  // The calling thread's `T`, made on first use (from the budget when `T` takes one).
  template <class T>
  T& local() {
    Thread& thread = threads_.local();
    for (const Slot& slot : thread.slots) {
      if (slot.key == &Key<T>::value) return static_cast<Held<T>&>(*slot.part).value;
    }
    auto held = std::make_unique<Held<T>>(budget_);
    T& value = held->value;
    thread.slots.push_back({&Key<T>::value, std::move(held)});
    return value;
  }

  // Calls f(T&) for each thread's `T` made so far (makes none); only while no work uses the memory.
  template <class T, class F>
  void each_local(F&& f) {
    for (Thread& thread : threads_) {
      for (const Slot& slot : thread.slots) {
        if (slot.key == &Key<T>::value) f(static_cast<Held<T>&>(*slot.part).value);
      }
    }
  }

  // A number that no earlier call of work on this memory was given, so that a call tells the parts it
  // keeps on a thread from those an earlier call left there. Never 0.
  std::uint64_t next_call() { return calls_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Lets everything kept go, on every thread.
  void clear() { threads_.clear(); }

  // Binds `memory` (null: none) to the calling thread until the scope ends; the binding before comes back.
  class Use {
   public:
    explicit Use(KeptMemory* memory);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    KeptMemory* before_;
  };

  // The memory bound to the calling thread; null when none is.
  static KeptMemory* bound();

 private:
  struct Part {
    virtual ~Part() = default;
  };
  template <class T>
  struct Held final : Part {
    explicit Held(KeptBudget budget) : value(make(budget)) {}
    static T make(KeptBudget budget) {
      if constexpr (std::is_constructible_v<T, KeptBudget>) {
        return T(budget);
      } else {
        return T();
      }
    }
    T value;
  };
  // Its address names the type.
  template <class T>
  struct Key {
    static constexpr char value = 0;
  };
  struct Slot {
    const char* key;
    std::unique_ptr<Part> part;
  };
  // A thread keeps few kinds of parts (a dozen or so): a short list searched in turn.
  struct Thread {
    std::vector<Slot> slots;
  };

  KeptBudget budget_;
  std::atomic<std::uint64_t> calls_{0};
  tbb::enumerable_thread_specific<Thread> threads_;
};

// The bound memory's `T` of the calling thread; null when no memory is bound.
template <class T>
T* kept_local() {
  KeptMemory* memory = KeptMemory::bound();
  return memory ? &memory->local<T>() : nullptr;
}

// The bound memory's `T` of the calling thread, or with none bound `own`: the work's alone, kept nowhere.
template <class T>
T& kept_or(T& own) {
  T* kept = kept_local<T>();
  return kept ? *kept : own;
}
// The same, with `own` made only when no memory is bound.
template <class T>
T& kept_or(std::optional<T>& own) {
  T* kept = kept_local<T>();
  return kept ? *kept : own.emplace();
}

}  // namespace tessaly::canvas
