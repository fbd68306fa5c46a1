// The batch of draw_paths: coverage worked out ahead on the pool while the draws before are blended on in order.

#include "canvas/canvas.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "canvas/band_runner.hpp"
#include "canvas/detail/cairo_agreement.hpp"
#include "canvas/detail/cairo_draw.hpp"
#include "canvas/detail/cairo_util.hpp"
#include "canvas/detail/composite_rows.hpp"
#include "canvas/detail/coverage_caches.hpp"
#include "canvas/detail/draw_target.hpp"
#include "canvas/detail/masks.hpp"
#include "canvas/detail/stroke_raster.hpp"
#include "canvas/scratch.hpp"

namespace tessaly::canvas {

using namespace detail;  // NOLINT(google-build-using-namespace): the canvas's own internals

namespace {

// A draw of a batch and what is worked out ahead for it.
struct BatchSlot {
  enum class Kind : std::uint8_t {
    InOrder,   // drawn in its turn as draw_path draws it
    Coverage,  // blended per pixel: its coverage is worked out ahead
    Drawn,     // an opaque colour over: drawn ahead by Cairo onto transparency, then blended on
  };
  enum State : std::uint8_t { kWaiting, kTaken, kReady };
  Kind kind = Kind::InOrder;
  std::atomic<std::uint8_t> state{kWaiting};
  bool failed = false;    // working it out ahead failed: drawn in its turn
  std::int64_t held = 0;  // Coverage: the bytes its coverage holds until it is blended on
  IRect region;           // Coverage: the device pixels the draw may change
  float sigma = 0;        // Coverage: its mask blur in device pixels
  std::shared_ptr<const detail::PreparedCoverage> coverage;  // Coverage: none when the draw reaches no pixel
};

// A draw of a batch whose coverage Cairo works out ahead, or that takes it from the cache.
struct DrawnAhead {
  std::size_t index = 0;
  Pixel solid = 0;  // the draw's colour
  AheadKey key;
  AheadCoverage made;                   // worked out for this draw
  const AheadCoverage* kept = nullptr;  // or taken from the cache
  const AheadCoverage& coverage() const { return kept ? *kept : made; }
};

// The coverage worked out ahead of the draw being blended on holds at most about this many bytes (and
// always one draw's, however large).
constexpr std::int64_t kBatchAheadBytes = std::int64_t{256} << 10;

// Drawn ahead: the costly shapes alone (each needs a picture of the target's size), a few per batch.
constexpr std::size_t kMaxDrawnAhead = 2;

// Blends an opaque colour on through the coverage Cairo worked out for it, as the draw that made the
// coverage would have blended it.
void blend_coverage(const AheadCoverage& drawn, Pixel solid, const Target& target) {
  const IRect& box = drawn.box;
  run_in_bands(box.top, box.bottom, {.per_row = box.width() * kBlendPixel, .per_band = 0, .rows_together = 1},
               [&](std::int32_t top, std::int32_t bottom) {
                 for (std::int32_t y = top; y < bottom; ++y) {
                   const std::uint8_t* cov = drawn.alpha.data() +
                                             static_cast<std::size_t>(y - target.bounds.top) * drawn.stride +
                                             static_cast<std::size_t>(box.left - target.bounds.left);
                   cairo_cover_row(cov, solid, target.at(box.left, y), box.width());
                 }
               });
}

// What every draw of a batch shares: the state when the batch starts.
struct BatchScene {
  Matrix ctm;
  Target target;
  IRect clip;
  float cap = 0;
  std::int64_t budget = 0;
  std::array<double, 6> matrix{};  // Cairo's numbers of `ctm`
  std::array<double, 4> device{};  // the target's device offset and scale
  std::span<const ClipRecord> clips;
  bool drawn_ok = false;  // whether opaque fills and strokes may be drawn ahead
};

std::array<double, 4> device_of(cairo_surface_t* surface) {
  std::array<double, 4> d{0, 0, 1, 1};
  cairo_surface_get_device_offset(surface, &d[0], &d[1]);
  cairo_surface_get_device_scale(surface, &d[2], &d[3]);
  return d;
}

// Each draw of a batch with what is worked out ahead for it, and what the batch leaves for the next.
struct BatchPlan {
  std::vector<BatchSlot> slots;
  std::vector<std::size_t> ahead;  // the draws whose coverage is worked out ahead, in order
  std::vector<DrawnAhead> drawn;
  std::vector<BatchCoverageCache::Entry> kept_next;  // what this batch leaves for the next
  BatchCoverageCache* cache = nullptr;  // of the thread drawing the batch, which keeps it; none when no memory is bound
  AheadCache* ahead_cache = nullptr;    // likewise
  bool keeps = false;

  DrawnAhead& drawn_of(std::size_t i) {
    return *std::find_if(drawn.begin(), drawn.end(), [&](const DrawnAhead& a) { return a.index == i; });
  }
  bool nothing_ahead() const {
    return ahead.empty() && drawn.empty() &&
           std::none_of(slots.begin(), slots.end(), [](const BatchSlot& s) { return s.coverage != nullptr; });
  }
};

// A draw blended per pixel: its coverage is taken from the kept batches or worked out ahead.
void plan_coverage(const PathDraw& d, std::size_t i, const BatchScene& scene, BatchPlan& plan) {
  BatchSlot& slot = plan.slots[i];
  slot.kind = BatchSlot::Kind::Coverage;
  const float sigma = mask_sigma(d.paint, scene.ctm, scene.cap);
  const auto region = composite_region(scene.clip, scene.target.bounds, &d.path, d.paint, scene.ctm, sigma);
  if (!region) {
    slot.state.store(BatchSlot::kReady, std::memory_order_relaxed);  // it reaches no pixel
    return;
  }
  slot.region = *region;
  slot.sigma = sigma;
  if (!plan.keeps) {
    plan.ahead.push_back(i);
    return;
  }
  if (plan.kept_next.size() <= i) plan.kept_next.resize(i + 1);
  BatchCoverageCache::Entry& next = plan.kept_next[i];
  next.hash = hash_of_points(d.path);
  // A draw that no batch kept and that none may keep needs no key: areas that move draw new triangles
  // every frame.
  if (!plan.cache->may_hold(next.hash) && !plan.cache->may_keep(next.hash)) {
    plan.ahead.push_back(i);
    return;
  }
  next.key = {ShapeKey::of(d.path, d.paint, scene.ctm), *region, sigma, scene.budget};
  slot.coverage = plan.cache->find(next.key);
  if (slot.coverage) {
    slot.state.store(BatchSlot::kReady, std::memory_order_relaxed);
    return;
  }
  plan.ahead.push_back(i);
}

// Whether an opaque colour fill or stroke that Cairo draws may be drawn ahead onto transparency.
bool may_draw_ahead(const PathDraw& d, const BatchScene& scene, std::size_t drawn_so_far) {
  // Cairo blends through a path clip in one pass only when the clip and the draw are anti-aliased alike;
  // otherwise it goes through a clip mask, which it blends with other rounding.
  const bool clips_agree = std::all_of(scene.clips.begin(), scene.clips.end(), [&](const ClipRecord& c) {
    return c.device || c.anti_alias == d.paint.anti_alias;
  });
  return scene.drawn_ok && clips_agree && drawn_so_far < kMaxDrawnAhead &&
         d.path.verbs().size() >= CoverageCache::kMinVerbs && !d.paint.shader &&
         d.paint.blend_mode == BlendMode::SrcOver && d.paint.color.a >= 1;
}

// An opaque colour fill or stroke: its coverage is taken from the cache or drawn ahead by Cairo.
void plan_drawn(const PathDraw& d, std::size_t i, const BatchScene& scene, BatchPlan& plan) {
  const auto box = composite_region(scene.clip, scene.target.bounds, &d.path, d.paint, scene.ctm, 0);
  const auto solid = cairo_solid_pixel(d.paint.color);
  if (!box || !solid) return;
  BatchSlot& slot = plan.slots[i];
  slot.kind = BatchSlot::Kind::Drawn;
  // The draw ahead works from its key, a copy of what it needs of the canvas: the draws in order may
  // clip and restore meanwhile.
  DrawnAhead& a = plan.drawn.emplace_back();
  a.index = i;
  a.solid = *solid;
  a.key = {ShapeKey::of(d.path, d.paint, scene.ctm), scene.matrix,
           std::vector<ClipRecord>(scene.clips.begin(), scene.clips.end()), scene.target.bounds, scene.device};
  a.kept = plan.ahead_cache ? plan.ahead_cache->find(a.key) : nullptr;
  if (a.kept) {
    slot.state.store(BatchSlot::kReady, std::memory_order_relaxed);
    return;
  }
  const IRect& bounds = scene.target.bounds;
  a.made.box = *box;
  a.made.stride = static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_A8, bounds.width()));
  a.made.alpha = Scratch<std::uint8_t>::take_for_overwrite(a.made.stride * static_cast<std::size_t>(bounds.height()));
}

// Which draws of the batch Cairo draws ahead (those it draws exactly, marked in `exact`): planned before the
// rest, so that these long draws begin meanwhile.
BatchPlan plan_drawn_ahead(std::span<const PathDraw> draws, const BatchScene& scene,
                           const std::function<bool(const PathDraw&)>& cairo_exact, std::vector<bool>& exact) {
  BatchPlan plan;
  plan.slots = std::vector<BatchSlot>(draws.size());
  plan.cache = BatchCoverageCache::of_this_thread();
  plan.ahead_cache = AheadCache::of_this_thread();
  plan.keeps = plan.cache && draws.size() <= BatchCoverageCache::kMaxDraws;
  if (plan.keeps) plan.kept_next.reserve(draws.size());
  exact.assign(draws.size(), false);
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const PathDraw& d = draws[i];
    if (d.paint.image_filter) continue;
    exact[i] = cairo_exact(d);
    if (exact[i] && may_draw_ahead(d, scene, plan.drawn.size())) plan_drawn(d, i, scene, plan);
  }
  return plan;
}

// The draws of the batch whose coverage is worked out ahead.
void plan_coverage_ahead(std::span<const PathDraw> draws, const BatchScene& scene, const std::vector<bool>& exact,
                         BatchPlan& plan) {
  for (std::size_t i = 0; i < draws.size(); ++i) {
    const PathDraw& d = draws[i];
    if (d.paint.image_filter || exact[i]) continue;
    if (d.path.verbs().size() >= CoverageCache::kMinVerbs) continue;  // the coverage cache's business
    plan_coverage(d, i, scene, plan);
  }
}

// A contour of a path with the device rows its paint can reach.
struct ContourRows {
  Path::Contour contour;
  std::int32_t top = 0, bottom = 0;
  bool outermost = false;  // it holds one of the path's outermost points
};

// None when a contour's rows are not finite.
std::optional<std::vector<ContourRows>> contour_rows(const Path& path, const Paint& paint, const Matrix& ctm) {
  // A pixel more than the paint reaches, for the rounding of the rows.
  const float outset = paint_outset(paint, ctm) + 1;
  std::vector<ContourRows> out;
  // The contours of the least x and y, the greatest x and y.
  std::array<std::size_t, 4> outermost{};
  std::array<float, 4> least{};
  for (const Path::Contour& c : path.contours()) {
    if (c.points.empty()) continue;  // draws nothing
    const Rect bounds = c.bounds();
    const Rect device = ctm.map_rect(bounds);
    const float t = std::floor(device.top - outset), b = std::ceil(device.bottom + outset);
    if (!std::isfinite(t) || !std::isfinite(b) || t < -1e9f || b > 1e9f) return std::nullopt;
    const std::array<float, 4> sides{bounds.left, bounds.top, -bounds.right, -bounds.bottom};
    for (std::size_t side = 0; side < 4; ++side) {
      if (out.empty() || sides[side] < least[side]) least[side] = sides[side], outermost[side] = out.size();
    }
    out.push_back({.contour = c,
                   .top = static_cast<std::int32_t>(t),
                   .bottom = static_cast<std::int32_t>(b),
                   .outermost = false});
  }
  // Cairo clips the draw to the extent of the path's points grown by the pen, and rounds by that: each
  // band draws the contours that hold the path's outermost points too, so that its extent is the whole's.
  if (!out.empty()) {
    for (const std::size_t k : outermost) out[k].outermost = true;
  }
  return out;
}

// The contours of `path` that reach the rows [top, bottom), and the outermost ones, in order.
Path contours_within(const Path& path, std::span<const ContourRows> contours, std::int32_t top, std::int32_t bottom) {
  Path part;
  part.set_fill_type(path.fill_type());
  for (const ContourRows& c : contours) {
    if (c.outermost || (c.bottom > top && c.top < bottom)) part.add_contour(c.contour);
  }
  return part;
}

// Cairo draws `path` into `alpha`, an alpha picture of the target's size and place, through the batch's
// clip: each pixel then holds the coverage the draw would have blended with.
bool cairo_draws_alpha(const Path& path, const Paint& paint, std::uint8_t* alpha, std::size_t stride,
                       const AheadKey& key, const Matrix& ctm) {
  CairoSurfacePtr surface(cairo_image_surface_create_for_data(alpha, CAIRO_FORMAT_A8, key.bounds.width(),
                                                              key.bounds.height(), static_cast<int>(stride)));
  cairo_surface_set_device_scale(surface.get(), key.device[2], key.device[3]);
  cairo_surface_set_device_offset(surface.get(), key.device[0], key.device[1]);
  CairoPtr cr(cairo_create(surface.get()));
  for (const ClipRecord& c : key.clips) {
    set_matrix_of(cr.get(), c.matrix);
    apply_clip(cr.get(), c);
  }
  set_matrix_of(cr.get(), key.matrix);
  draw_on_cairo(cr.get(), &path, paint, ctm, false);
  cairo_surface_flush(surface.get());
  return cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS;
}

// Clears `rows` of an alpha picture of the target's size.
void clear_rows(std::uint8_t* alpha, std::size_t stride, const IRect& rows, const IRect& bounds) {
  for (std::int32_t y = rows.top; y < rows.bottom; ++y) {
    std::memset(
        alpha + static_cast<std::size_t>(y - bounds.top) * stride + static_cast<std::size_t>(rows.left - bounds.left),
        0, static_cast<std::size_t>(rows.width()));
  }
}

// A draw ahead of many contours is cut into bands of whole rows, each drawn by Cairo with only the contours
// that reach it (and those that hold the path's outermost points), the bands at once. Each band draws onto
// a picture of its own of the whole target's size, through the batch's clip alone, and only its rows are
// kept: Cairo then takes the whole draw's route and rounds as it does there, and a contour that reaches
// no row of a band puts no edge into it, so the band's rows come out as the whole draw makes them. Cut
// across columns or clipped to its rows, a band's pixels come out otherwise (Cairo works a row out from
// every edge in it, and by another route through a clip of fewer boxes).
// A band ends once about this many contours have begun in it: Cairo's time for a draw grows faster than
// its contours, and each contour is drawn again by every band it reaches.
constexpr std::int32_t kBandContours = 40;
constexpr std::size_t kMinBandedContours = 2 * kBandContours;

// The rows [top, bottom) cut where about kBandContours contours have begun since the last cut.
std::vector<std::int32_t> band_cuts(std::span<const ContourRows> contours, std::int32_t top, std::int32_t bottom) {
  std::vector<std::int32_t> begun(static_cast<std::size_t>(bottom - top), 0);
  for (const ContourRows& c : contours) begun[static_cast<std::size_t>(std::clamp(c.top, top, bottom - 1) - top)]++;
  std::vector<std::int32_t> cuts{top};
  std::int32_t count = 0;
  for (std::int32_t y = top; y < bottom; ++y) {
    count += begun[static_cast<std::size_t>(y - top)];
    if (count >= kBandContours && y > cuts.back()) {
      cuts.push_back(y);
      count = 0;
    }
  }
  cuts.push_back(bottom);
  return cuts;
}

bool draw_ahead(const PathDraw& d, DrawnAhead& ahead_draw, const Matrix& ctm) {
  AheadCoverage& made = ahead_draw.made;
  const AheadKey& key = ahead_draw.key;
  const IRect& box = made.box;
  std::optional<std::vector<ContourRows>> contours;
  if (box.height() > 1 && key.device[2] == 1 && key.device[3] == 1 && d.path.contour_count() >= kMinBandedContours) {
    // Polygons' edges through several boxes of whole pixels: our own rasteriser, which follows Cairo's
    // through such a clip without its intersection of the outline with every box. Not Cairo's to the bit:
    // its coverage differs in the odd row (by up to 17 levels there; see detail/stroke_raster.hpp), so it
    // is checked against this Cairo within two levels; where that fails, Cairo draws it in bands below.
    const std::optional<std::vector<IRect>> boxes = whole_pixel_boxes(key.clips);
    if (boxes && stroke_raster_agrees() &&
        rasterize_polygon_stroke(d.path, d.paint, key.matrix, ctm, *boxes,
                                 {made.alpha.data(), made.stride, key.bounds, box})) {
      return true;
    }
    contours = contour_rows(d.path, d.paint, ctm);
  }
  if (!contours) {
    // Only the box is read back: only it starts clear.
    clear_rows(made.alpha.data(), made.stride, box, key.bounds);
    return cairo_draws_alpha(d.path, d.paint, made.alpha.data(), made.stride, key, ctm);
  }
  const std::vector<std::int32_t> cuts = band_cuts(*contours, box.top, box.bottom);
  std::atomic<bool> ok{true};
  run_parts(cuts.size() - 1, [&](std::size_t k) {
    const IRect rows{box.left, cuts[k], box.right, cuts[k + 1]};
    const Path part = contours_within(d.path, *contours, rows.top, rows.bottom);
    // Only the band's rows are read back: only they start clear.
    ScratchBuffer<std::uint8_t> band(made.alpha.size(), ScratchBuffer<std::uint8_t>::ForOverwrite{});
    clear_rows(band.data(), made.stride, rows, key.bounds);
    if (!cairo_draws_alpha(part, d.paint, band.data(), made.stride, key, ctm))
      ok.store(false, std::memory_order_relaxed);
    const auto x = static_cast<std::size_t>(box.left - key.bounds.left);
    for (std::int32_t y = rows.top; y < rows.bottom; ++y) {
      const std::size_t at = static_cast<std::size_t>(y - key.bounds.top) * made.stride + x;
      std::memcpy(made.alpha.data() + at, band.data() + at, static_cast<std::size_t>(box.width()));
    }
  });
  return ok.load(std::memory_order_relaxed);
}

// Works out what draw `i` of the batch needs ahead, then marks its slot ready.
void work_out_here(const PathDraw& d, std::size_t i, const BatchScene& scene, BatchPlan& plan) {
  BatchSlot& slot = plan.slots[i];
  try {
    if (slot.kind == BatchSlot::Kind::Coverage) {
      Mask mask = shape_coverage(d.path, d.paint, scene.ctm, slot.region, slot.sigma, scene.budget);
      std::vector<IRect> parts = covered_parts(mask, slot.region);
      slot.coverage =
          std::make_shared<const PreparedCoverage>(PreparedCoverage{slot.region, std::move(mask), std::move(parts)});
    } else if (!draw_ahead(d, plan.drawn_of(i), scene.ctm)) {
      slot.failed = true;
    }
  } catch (...) {
    // Drawn in its turn instead; the slot must become ready whatever was thrown, or the draws in order
    // would wait for it for ever.
    slot.failed = true;
  }
  slot.state.store(BatchSlot::kReady, std::memory_order_release);
  slot.state.notify_all();
}

// The helpers that work out a batch's draws ahead on the pool, and the draws in order's side of them: a
// draw is worked out by whoever takes it first, and blended on only once it is ready. Should a draw in
// order, or the start of a helper, throw, the helpers are let go (none waits any longer) before the error
// goes on.
class AheadWork {
 public:
  AheadWork(std::span<const PathDraw> draws, const BatchScene& scene, BatchPlan& plan)
      : draws_(draws), scene_(scene), plan_(plan) {}
  AheadWork(const AheadWork&) = delete;
  AheadWork& operator=(const AheadWork&) = delete;
  ~AheadWork() {
    if (finished_) return;
    next_.store(plan_.ahead.size());
    done_.store(draws_.size(), std::memory_order_release);
    done_.notify_all();
    helpers_.wait();
  }

  // The draws ahead (each is one long Cairo draw), once they are planned.
  void start_drawn() {
    for (const DrawnAhead& a : plan_.drawn) {
      if (a.kept) continue;
      ++drawing_;
      helpers_.run([this, i = a.index] {
        if (take(i)) work_out(i);
      });
    }
  }

  // Helpers for the coverage, once the plan is whole.
  void start_coverage() {
    if (plan_.ahead.empty()) return;
    // A helper works out coverage until none is left: with draws ahead under way, half the threads are left
    // to them, whose bands would else wait for the coverage to be all worked out.
    const int threads = pool_threads();
    const int helper_count = std::max(1, drawing_ > 0 ? (threads - 1) / 2 : threads - 1);
    for (int k = 0; k < helper_count; ++k) helpers_.run([this] { help(); });
  }

  // Draw `i` is worked out here when nobody has begun it; else, while it is worked out elsewhere, the draws
  // (i, until) that nobody has begun are worked out here, then it is waited for.
  void wait_ready(std::size_t i, std::size_t until = 0) {
    BatchSlot& slot = plan_.slots[i];
    if (slot.kind == BatchSlot::Kind::InOrder) return;
    if (take(i)) {
      work_out(i);
      return;
    }
    for (std::size_t j = i + 1; j < until && slot.state.load(std::memory_order_acquire) != BatchSlot::kReady; ++j) {
      if (plan_.slots[j].kind != BatchSlot::Kind::InOrder && take(j)) work_out(j);
    }
    for (std::uint8_t st = slot.state.load(std::memory_order_acquire); st != BatchSlot::kReady;
         st = slot.state.load(std::memory_order_acquire)) {
      slot.state.wait(st, std::memory_order_acquire);
    }
  }

  // Draw `i` is blended on, in any order: its coverage is kept for the next batch or goes, and once the
  // draws before it are all blended on, helpers waiting for room go on.
  void blended(std::size_t i) {
    BatchSlot& slot = plan_.slots[i];
    std::shared_ptr<const PreparedCoverage> gone;  // let go of outside the lock
    const std::lock_guard lock(blended_mutex_);
    keep_for_next(i, slot);
    gone = std::move(slot.coverage);
    if (slot.held != 0) held_.fetch_sub(slot.held, std::memory_order_acq_rel);
    blended_[i] = true;
    std::size_t done = done_.load(std::memory_order_relaxed);
    while (done < blended_.size() && blended_[done]) ++done;
    done_.store(done, std::memory_order_release);
    done_.notify_all();
  }

  void finish() {
    done_.store(draws_.size(), std::memory_order_release);
    done_.notify_all();
    helpers_.wait();
    finished_ = true;
  }

 private:
  bool take(std::size_t i) {
    std::uint8_t waiting = BatchSlot::kWaiting;
    return plan_.slots[i].state.compare_exchange_strong(waiting, BatchSlot::kTaken, std::memory_order_acq_rel);
  }
  // Isolated: a thread working one out must not pick up a helper's loop, which may wait for the draws in
  // order, and so for this very one.
  void work_out(std::size_t i) {
    run_isolated([&] { work_out_here(draws_[i], i, scene_, plan_); });
  }
  void help() {
    for (std::size_t at = next_.fetch_add(1); at < plan_.ahead.size(); at = next_.fetch_add(1)) {
      const std::size_t i = plan_.ahead[at];
      // The bytes its coverage will hold (an estimate: the region, without a mask blur's margin).
      const std::int64_t bytes = area_of(plan_.slots[i].region);
      // Waits while the coverage held ahead is at its bound, unless the draws before this one are all
      // blended on (then nothing else is held for long).
      for (std::size_t d = done_.load(std::memory_order_acquire);
           d < i && held_.load(std::memory_order_acquire) + bytes > kBatchAheadBytes;
           d = done_.load(std::memory_order_acquire)) {
        done_.wait(d, std::memory_order_acquire);
      }
      if (!take(i)) continue;
      plan_.slots[i].held = bytes;
      held_.fetch_add(bytes, std::memory_order_acq_rel);
      work_out(i);
    }
  }

  // Keeps a drawn batch's coverage for the next batch while the masks stay within the cache's bound; past
  // it, none is (so the order the draws are blended on in does not matter). A draw that the cache will not
  // keep lets its coverage go here, on the thread that blended it, rather than all at once after the batch.
  void keep_for_next(std::size_t i, BatchSlot& slot) {
    if (!slot.coverage || !plan_.cache || kept_bytes_ > plan_.cache->max_batch_bytes() || i >= plan_.kept_next.size()) {
      return;
    }
    kept_bytes_ += slot.coverage->mask.data.size();
    if (kept_bytes_ > plan_.cache->max_batch_bytes()) {
      plan_.kept_next.clear();
      return;
    }
    BatchCoverageCache::Entry& next = plan_.kept_next[i];
    next.drawn = true;
    if (plan_.cache->may_keep(next.hash)) next.coverage = std::move(slot.coverage);
  }

  std::span<const PathDraw> draws_;
  const BatchScene& scene_;
  BatchPlan& plan_;
  std::atomic<std::size_t> next_{0};   // the next of `ahead` for a helper to take
  std::atomic<std::size_t> done_{0};   // the draws before this one are all blended on
  std::atomic<std::int64_t> held_{0};  // the bytes of coverage worked out and not yet blended on
  std::mutex blended_mutex_;           // guards what follows
  std::vector<bool> blended_ = std::vector<bool>(draws_.size(), false);
  std::size_t kept_bytes_ = 0;  // the coverage kept for the next batch so far
  int drawing_ = 0;             // the draws ahead under way
  PoolTasks helpers_;
  bool finished_ = false;
};

// Runs of plain per-pixel draws (a colour through coverage worked out ahead, no shader or blender) are
// blended on in bands of rows at once, each band taking the draws that reach its rows in order: every pixel
// gets its draws in order and by composite_per_pixel's arithmetic, as when they are blended one after
// another. A few bands a thread, of alike work.
constexpr std::int32_t kBlendBandsPerThread = 2;

bool blends_in_bands(const PathDraw& d, const BatchSlot& slot) {
  return slot.kind == BatchSlot::Kind::Coverage && !d.paint.shader && !d.paint.blender;
}

// The rows of a run of draws cut into bands, and the pixels the run may change.
struct BlendBands {
  std::vector<std::int32_t> cuts;  // band k is the rows [cuts[k], cuts[k + 1])
  IRect reach;
  std::size_t count() const { return cuts.size() - 1; }
};

// The rows of draws [first, last) cut into about `count` bands of alike work, a row weighing the pixels of
// the draws' regions on it within the clip's boxes; none when no draw reaches a pixel.
std::optional<BlendBands> blend_bands(const BatchPlan& plan, std::size_t first, std::size_t last,
                                      std::span<const IRect> boxes, std::int32_t count) {
  std::optional<IRect> reach;
  for (std::size_t i = first; i < last; ++i) {
    const IRect& r = plan.slots[i].region;
    if (!r.is_empty()) reach = reach ? hull(*reach, r) : r;
  }
  if (!reach) return std::nullopt;
  std::vector<std::int64_t> weight(static_cast<std::size_t>(reach->height()) + 1, 0);
  for (std::size_t i = first; i < last; ++i) {
    for (const IRect& box : boxes) {
      const auto r = plan.slots[i].region.intersect(box);
      if (!r) continue;
      weight[static_cast<std::size_t>(r->top - reach->top)] += r->width();
      weight[static_cast<std::size_t>(r->bottom - reach->top)] -= r->width();
    }
  }
  std::int64_t total = 0, row = 0;
  for (std::size_t y = 0; y + 1 < weight.size(); ++y) total += (row += weight[y]);
  BlendBands bands{{reach->top}, *reach};
  std::int64_t so_far = 0;
  row = 0;
  for (std::int32_t y = reach->top; y + 1 < reach->bottom && total > 0; ++y) {
    so_far += (row += weight[static_cast<std::size_t>(y - reach->top)]);
    const auto next = static_cast<std::int64_t>(bands.cuts.size());
    if (next < count && so_far * count >= total * next) bands.cuts.push_back(y + 1);
  }
  bands.cuts.push_back(reach->bottom);
  return bands;
}

// A run of draws [first, last) blended in bands.
struct BandedRun {
  std::size_t first = 0, last = 0;
  BlendBands bands;
};

// A run's coverage is held until every band is past it, so a run holds draws of about this many pixels
// at most (and always two).
constexpr std::int64_t kBandedRunPixels = std::int64_t{1} << 20;

// The runs of two or more draws in a row that blend in bands (each within kBandedRunPixels), with their
// bands; none where the clip is not whole pixels or the pool has one thread.
std::vector<BandedRun> banded_runs(std::span<const PathDraw> draws, const BatchPlan& plan,
                                   const std::optional<std::vector<IRect>>& boxes) {
  const std::int32_t band_count = kBlendBandsPerThread * pool_threads();
  std::vector<BandedRun> runs;
  if (!boxes || pool_threads() < 2) return runs;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    if (!blends_in_bands(draws[i], plan.slots[i])) continue;
    std::size_t last = i + 1;
    for (std::int64_t pixels = area_of(plan.slots[i].region); last < draws.size(); ++last) {
      pixels += area_of(plan.slots[last].region);
      if (!blends_in_bands(draws[last], plan.slots[last]) || (pixels > kBandedRunPixels && last - i >= 2)) break;
    }
    std::optional<BlendBands> bands = blend_bands(plan, i, last, *boxes, band_count);
    if (last - i >= 2 && bands && bands->count() >= 2) runs.push_back({i, last, std::move(*bands)});
    i = last - 1;
  }
  return runs;
}

// Blends one draw's rows [top, bottom) as composite_per_pixel blends it through its prepared coverage
// under a clip of whole-pixel boxes.
void blend_band(const Paint& paint, const PreparedCoverage& coverage, const Target& target,
                std::span<const IRect> boxes, std::int32_t top, std::int32_t bottom) {
  BlendJob job;
  job.region = coverage.region;
  job.mode = paint.blend_mode;
  job.color = premultiply({paint.color.r, paint.color.g, paint.color.b, std::clamp(paint.color.a, 0.0f, 1.0f)});
  job.mask = &coverage.mask;
  for (const IRect& part : coverage.parts) {
    for (const IRect& box : boxes) {
      const auto r = part.intersect(box);
      if (!r) continue;
      const std::int32_t t = std::max(r->top, top), b = std::min(r->bottom, bottom);
      if (t < b) blend_part_rows(job, *r, t, b, target, nullptr);
    }
  }
}

// Blends the run of draws [first, last) in `bands`. A band stops at a draw that could not be worked out
// ahead: once every band is at it or past it (those past it do not reach it), `in_turn` draws it here and
// the bands go on. Cairo is told of the pixels blended before each such draw and at the end.
void blend_run_in_bands(std::span<const PathDraw> draws, std::size_t first, std::size_t last, const BlendBands& bands,
                        BatchPlan& plan, AheadWork& work, const Target& target, std::span<const IRect> boxes,
                        const std::function<void(std::size_t)>& in_turn) {
  const auto changed = [&] {
    const IRect& r = bands.reach;
    cairo_surface_mark_dirty_rectangle(target.surface, r.left + target.ox, r.top + target.oy, r.width(), r.height());
  };
  const auto reaches = [&](std::size_t i, std::size_t k) {
    const IRect& r = plan.slots[i].region;
    return !r.is_empty() && r.top < bands.cuts[k + 1] && r.bottom > bands.cuts[k];
  };
  // The bands that have yet to blend each draw on: the last one tells `work`.
  std::vector<std::atomic<std::uint32_t>> reaching(last - first);
  for (std::size_t i = first; i < last; ++i) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < bands.count(); ++k) n += reaches(i, k) ? 1 : 0;
    reaching[i - first].store(n, std::memory_order_relaxed);
    if (n == 0) work.blended(i);  // it reaches no pixel
  }
  std::vector<std::size_t> at(bands.count(), first);  // where each band is
  for (;;) {
    try {
      // Isolated: a band must not pick up a helper's loop, which may wait for the draws blended on.
      run_isolated([&] {
        run_parts(bands.count(), [&](std::size_t k) {
          for (std::size_t& i = at[k]; i < last; ++i) {
            if (!reaches(i, k)) continue;
            // The bands meet a draw they share about together: those that would wait for it work out the
            // run's next ones meanwhile.
            work.wait_ready(i, last);
            const BatchSlot& slot = plan.slots[i];
            if (slot.failed) return;
            if (slot.coverage) {
              blend_band(draws[i].paint, *slot.coverage, target, boxes, bands.cuts[k], bands.cuts[k + 1]);
            }
            if (reaching[i - first].fetch_sub(1, std::memory_order_acq_rel) == 1) work.blended(i);
          }
        });
      });
    } catch (...) {
      changed();
      throw;
    }
    changed();
    const std::size_t stop = *std::min_element(at.begin(), at.end());
    if (stop == last) return;
    in_turn(stop);
    for (std::size_t& a : at) a += a == stop ? 1 : 0;
  }
}

// Kept only once the batch is drawn: an entry replaced earlier could be one that a later draw of the batch
// was taking.
void keep_batch(BatchPlan& plan) {
  if (plan.cache) plan.cache->keep(std::move(plan.kept_next));
  for (DrawnAhead& a : plan.drawn) {
    if (a.kept) continue;
    if (plan.slots[a.index].failed || !plan.ahead_cache) {
      Scratch<std::uint8_t>::give(std::move(a.made.alpha));
    } else {
      plan.ahead_cache->keep(std::move(a.key), std::move(a.made));
    }
  }
}

}  // namespace

void Canvas::draw_paths(std::span<const PathDraw> draws) {
  if (draws.empty()) return;
  before_change();
  cairo_t* cr = context_->cr.get();
  const auto clip = clip_extents(cr);
  if (!clip) return;
  const Target target = current_target(cr);
  const BatchScene scene{total_matrix(),
                         target,
                         *clip,
                         sigma_cap(width_, height_),
                         scratch_budget(width_, height_),
                         matrix_of(cr),
                         device_of(target.surface),
                         clips_,
                         !layer_open() && detail::cairo_blends_as_lerp()};
  std::vector<bool> exact;
  BatchPlan plan = plan_drawn_ahead(
      draws, scene, [&](const PathDraw& d) { return cairo_draws_exactly(&d.path, d.paint); }, exact);
  AheadWork work(draws, scene, plan);
  work.start_drawn();
  plan_coverage_ahead(draws, scene, exact, plan);
  if (plan.nothing_ahead()) {
    for (const PathDraw& d : draws) draw_shape(&d.path, d.paint);
    return;
  }
  // Plain per-pixel draws in runs go in bands of rows where the clip is whole pixels; the bands work their
  // draws' coverage out themselves, and the helpers take only the others'.
  const std::optional<std::vector<IRect>> boxes =
      clip_is_rect_ ? std::optional(std::vector<IRect>{scene.clip}) : whole_pixel_boxes(clips_);
  const std::vector<BandedRun> runs = banded_runs(draws, plan, boxes);
  std::erase_if(plan.ahead, [&](std::size_t i) {
    return std::any_of(runs.begin(), runs.end(), [&](const BandedRun& r) { return i >= r.first && i < r.last; });
  });
  work.start_coverage();
  const auto in_turn = [&](std::size_t i) {
    run_isolated([&] { draw_shape(&draws[i].path, draws[i].paint); });
    work.blended(i);
  };
  auto run = runs.begin();
  for (std::size_t i = 0; i < draws.size(); ++i) {
    if (run != runs.end() && run->first == i) {
      before_change();
      blend_run_in_bands(draws, i, run->last, run->bands, plan, work, scene.target, *boxes, in_turn);
      i = run->last - 1;
      ++run;
      continue;
    }
    work.wait_ready(i);
    BatchSlot& slot = plan.slots[i];
    const PathDraw& d = draws[i];
    // The blends may use the pool, but must not pick up a helper's work meanwhile.
    run_isolated([&] {
      if (slot.kind == BatchSlot::Kind::InOrder || slot.failed) {
        draw_shape(&d.path, d.paint);
      } else if (slot.kind == BatchSlot::Kind::Coverage) {
        if (slot.coverage) {
          before_change();
          composite_per_pixel(&d.path, d.paint, slot.coverage.get());
        }
      } else {
        before_change();
        const Target now = current_target(cr);
        const DrawnAhead& a = plan.drawn_of(i);
        const IRect& box = a.coverage().box;
        blend_coverage(a.coverage(), a.solid, now);
        cairo_surface_mark_dirty_rectangle(now.surface, box.left + now.ox, box.top + now.oy, box.width(), box.height());
      }
    });
    work.blended(i);
  }
  work.finish();
  keep_batch(plan);
}

}  // namespace tessaly::canvas
