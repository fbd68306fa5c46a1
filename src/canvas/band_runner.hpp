#pragma once

// The one way work goes onto the thread pool: a region's rows cut into bands of whole rows, the bands run
// at once (how high a band is gets chosen in one place, cut_bands, from the work a row holds); parts cut
// already run at once; and work run beside this thread's (PoolTasks, run_beside, run_both). Work of the
// canvas and of the censoring renderer reaches the pool through here alone, and each task keeps things in
// the memory its work was handed over with (KeptMemory bound on the thread that handed it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "canvas/kept_memory.hpp"

namespace tessaly::canvas {

// What a cut is asked to carry, in units of about one simple step per pixel (a copy, an OR of bytes).
struct RowWork {
  std::int64_t per_row = 0;   // the work of one row
  std::int64_t per_band = 0;  // paid once by each band whatever its height (a context of its own, a warm-up)
  // Rows that share work (a row of cells worked out once for all of them): a band holds a whole number.
  std::int32_t rows_together = 1;
};

// The cost of one pixel of the common kinds of row work: RowWork::per_row = pixels × cost.
inline constexpr std::int64_t kScanPixel = 1;    // copy, compare, OR of coverage bytes
inline constexpr std::int64_t kBlendPixel = 4;   // a source or colour through coverage, a colour matrix
inline constexpr std::int64_t kShadePixel = 16;  // a picture sampled, noise, edges, dots

// The rows [top, bottom) cut into bands `rows` high from `top`, the last one shorter.
struct Bands {
  std::int32_t top = 0;
  std::int32_t bottom = 0;
  std::int32_t rows = 1;

  std::int32_t count() const { return bottom > top ? (bottom - top + rows - 1) / rows : 0; }
  std::int32_t band_of(std::int32_t y) const { return (y - top) / rows; }
  std::int32_t top_of(std::int32_t k) const { return top + k * rows; }
  std::int32_t bottom_of(std::int32_t k) const { return std::min(bottom, top_of(k) + rows); }
};

// The cut of [top, bottom) for `work`. A band carries about 32,768 units, and at least eight times what
// it pays once, so that handing it to a thread and its set-up stay small beside its rows; a region of more
// work than that still makes about four bands a thread while the one-off cost allows. The bands are then
// evened out, each a whole number of `rows_together`. A region with less work than one band is one band.
Bands cut_bands(std::int32_t top, std::int32_t bottom, RowWork work);

// The cut of a draw in bands, each band a Cairo context of its own over its rows: a few bands a thread, at
// least 32 rows each, whatever the draw. Cairo's pixels there depend on where a band's edges fall (a
// picture resampled across an edge at another row comes out differently), so these edges stay put rather
// than follow the work.
Bands cut_context_bands(std::int32_t top, std::int32_t bottom);

// Runs `band(k, top, bottom)` for each band of `bands` on the pool (inline when there is one); returns when
// every band is done.
template <class Band>
void run_bands(const Bands& bands, Band&& band) {
  const std::int32_t count = bands.count();
  if (count == 1) {
    band(0, bands.top, bands.bottom);
    return;
  }
  tbb::parallel_for(std::int32_t{0}, count, [&, memory = KeptMemory::bound()](std::int32_t k) {
    const KeptMemory::Use use(memory);
    band(k, bands.top_of(k), bands.bottom_of(k));
  });
}

// The rows [top, bottom) cut for `work` and run as run_bands runs them, `band(top, bottom)` a band.
template <class Band>
void run_in_bands(std::int32_t top, std::int32_t bottom, RowWork work, Band&& band) {
  run_bands(cut_bands(top, bottom, work), [&](std::int32_t, std::int32_t t, std::int32_t b) { band(t, b); });
}

// Runs `part(i)` for each of `count` parts cut already (rectangles apart, cells) on the pool, inline when
// there is one; returns when every part is done.
template <class Part>
void run_parts(std::size_t count, Part&& part) {
  if (count == 1) {
    part(std::size_t{0});
    return;
  }
  tbb::parallel_for(std::size_t{0}, count, [&, memory = KeptMemory::bound()](std::size_t i) {
    const KeptMemory::Use use(memory);
    part(i);
  });
}

// How many threads the pool runs work on (this one among them).
inline std::int32_t pool_threads() { return tbb::this_task_arena::max_concurrency(); }

// Runs `work()` so that while it waits (for work of its own on the pool, for a task, for a lock), this
// thread takes up no other task of the pool: a task taken up there could be one that waits, in turn, for
// what this thread holds. Returns what `work` returns.
template <class Work>
decltype(auto) run_isolated(Work&& work) {
  return tbb::this_task_arena::isolate(std::forward<Work>(work));
}

// `first()` and `second()` at once on the pool (either may run on this thread); returns when both are done.
template <class First, class Second>
void run_both(First&& first, Second&& second) {
  KeptMemory* memory = KeptMemory::bound();
  tbb::parallel_invoke(
      [&] {
        const KeptMemory::Use use(memory);
        first();
      },
      [&] {
        const KeptMemory::Use use(memory);
        second();
      });
}

// Tasks handed to the pool to run beside the work of this thread (a batch drawn while the next is made,
// helpers working ahead), for work that does not come as bands or parts: each `run` hands one over at
// once, `wait` returns when every one handed over is done (this thread helps with them meanwhile) and
// passes on the first error one threw. Going out of scope with tasks not waited for cancels those not begun
// and waits for the others. Thread rule: `run` and `wait` from the thread that owns it, or from its tasks.
class PoolTasks {
 public:
  PoolTasks() = default;
  PoolTasks(const PoolTasks&) = delete;
  PoolTasks& operator=(const PoolTasks&) = delete;

  template <class Task>
  void run(Task&& task) {
    group_.run([task = std::forward<Task>(task), memory = KeptMemory::bound()] {
      const KeptMemory::Use use(memory);
      task();
    });
  }
  void wait() { group_.wait(); }

 private:
  tbb::task_group group_;
};

// Runs `here()` on this thread at once while the pool takes `beside()`; returns when both are done. An
// error of `here` goes on once `beside` is done (one of `beside`, after `here` returned).
template <class Here, class Beside>
void run_beside(Here&& here, Beside&& beside) {
  PoolTasks others;
  others.run(std::forward<Beside>(beside));
  try {
    here();
  } catch (...) {
    others.wait();
    throw;
  }
  others.wait();
}

}  // namespace tessaly::canvas
