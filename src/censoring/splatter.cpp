#include "censoring/splatter.hpp"

#include "canvas/band_runner.hpp"
#include "canvas/scratch.hpp"
#include "core/rng.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace tessaly::censoring {
namespace {

// Appends the blots of one area, ready to draw: those that a later opaque blot over the whole canvas
// hides (or, with DstOut, clears) are left out, and radii beyond the canvas's reach are brought within it
// (a larger radius draws the same pixels).
void append_area_blots(std::vector<Blot>& out, core::Rng& rng, const canvas::Canvas& canvas, const canvas::Paint& paint,
                       const SplatterFrame& frame, bool use_pool, const canvas::Rect& target,
                       const config::SplatterCensorEffectConfig& config, std::size_t max_tries = kMaxSplatterTries,
                       FrameColours frame_colours = FrameColours::Now) {
  const std::size_t start = out.size();
  append_splatter_blots(out, rng, frame, use_pool, target, config, paint.color, max_tries, frame_colours);
  const auto w = static_cast<float>(canvas.width()), h = static_cast<float>(canvas.height());
  const bool covering_hides = paint.blend_mode == canvas::BlendMode::SrcOver ||
                              paint.blend_mode == canvas::BlendMode::Src ||
                              paint.blend_mode == canvas::BlendMode::DstOut;
  std::size_t first = start;
  for (std::size_t i = start; i < out.size(); ++i) {
    Blot& b = out[i];
    // The canvas's farthest corner from the centre, along each axis.
    const double dx = std::fmax(std::fabs(b.x), std::fabs(static_cast<double>(b.x) - w));
    const double dy = std::fmax(std::fabs(b.y), std::fabs(static_cast<double>(b.y) - h));
    // Most blots are far smaller than the distance to that corner, which the reach exceeds: they neither
    // cover the canvas nor change, and need no square root.
    const double radius = b.radius;
    if (std::isfinite(b.x) && std::isfinite(b.y) && radius < std::fmax(dx, dy) * 1.001 + 4) continue;
    // A radius at which the blot covers every pixel of the canvas: beyond its farthest corner by more than
    // the anti-aliased edge and the curves' departure from a true circle (a few ten-thousandths of it).
    const double reach = std::hypot(dx, dy) * 1.001 + 4;
    if (covering_hides && b.color.a >= 1 && radius >= reach) first = i;
    b.radius = static_cast<float>(std::fmin(radius, reach));
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(first));
}

// The blots of a frame, lent from the thread's scratch buffers so that their tens of thousands of entries
// do not come back as fresh pages every frame; a list grown beyond this many is let go after use.
constexpr std::size_t kKeptBlots = 1 << 20;

class BlotScratch {
 public:
  BlotScratch() { lent_.keep_at_most(kKeptBlots); }
  std::vector<Blot>& blots() { return lent_.vector(); }

 private:
  canvas::ScratchBuffer<Blot> lent_;
};

}  // namespace

void paint_splatter(core::Rng& rng, canvas::Canvas& canvas, canvas::Paint& paint, const SplatterFrame& frame,
                    bool use_pool, const canvas::Rect& target, const config::SplatterCensorEffectConfig& config) {
  BlotScratch scratch;
  append_area_blots(scratch.blots(), rng, canvas, paint, frame, use_pool, target, config);
  canvas.draw_discs(scratch.blots(), paint);
  if (!scratch.blots().empty()) paint.color = scratch.blots().back().color;
}

std::vector<std::uint8_t> splatter_frame_pixels(const canvas::Image& image) {
  std::vector<std::uint8_t> rgba(image.pixels().size() * 4);
  std::size_t at = 0;
  for (const canvas::Pixel p : image.pixels()) {
    rgba[at++] = canvas::pixel_r(p);
    rgba[at++] = canvas::pixel_g(p);
    rgba[at++] = canvas::pixel_b(p);
    rgba[at++] = canvas::pixel_a(p);
  }
  return rgba;
}

namespace {

// The areas' blots made at once on the pool, each area's from a generator of its own (seeded in turn from
// `rng`): placed, left out where later blots of the area hide them, and given the frame's colours for the
// rest; drawn in order as they are ready. Returns how many areas got no blot.
std::size_t draw_regular_areas(core::Rng& rng, canvas::Canvas& canvas, const canvas::Paint& paint,
                               const SplatterFrame& frame, std::span<const canvas::Rect> targets,
                               std::span<const std::size_t> tries, const config::SplatterCensorEffectConfig& config) {
  const canvas::Matrix ctm = canvas.total_matrix();
  // Every pixel a draw of this canvas may reach: blots hidden there are hidden within any clip.
  const canvas::IRect everywhere{0, 0, canvas.width(), canvas.height()};
  const std::size_t n = targets.size();
  std::mutex warned_lock;
  SplatterFrame shared = frame;
  shared.warned_lock = &warned_lock;
  struct Area {
    std::uint64_t seed = 0;
    std::vector<Blot> blots;
    bool bare = false;
    canvas::PoolTasks making;
    bool pending = false;
  };
  std::vector<Area> made(n);
  for (Area& a : made) a.seed = rng.next_u64();
  // Every area still being made is let finish before anything goes, whatever ends the draw.
  struct Finish {
    std::vector<Area>& areas;
    ~Finish() {
      for (Area& a : areas) {
        if (!a.pending) continue;
        try {
          a.making.wait();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the error that ended the draw is the one that goes on
        }
      }
    }
  } finish{made};
  const auto make_all = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      made[i].pending = true;
      made[i].making.run([&, i] {
        Area& a = made[i];
        core::SeededRng own(a.seed);
        append_area_blots(a.blots, own, canvas, paint, shared, true, targets[i], config, tries[i], FrameColours::Later);
        a.bare = a.blots.empty();
        canvas::leave_out_hidden_discs(a.blots, ctm, everywhere);
        read_frame_colours(shared, a.blots);
      });
    }
  };
  std::size_t area = 0, bare = 0;
  canvas.draw_disc_batches(paint, [&](std::vector<Blot>& out) {
    // Set going from within the draw, whose waits run only the work set going there: on a pool of one
    // thread, work set going before would never run.
    if (area == 0) make_all();
    if (area == n) return false;
    Area& a = made[area++];
    a.pending = false;
    a.making.wait();
    if (a.bare) ++bare;
    std::swap(out, a.blots);
    return true;
  });
  return bare;
}

}  // namespace

Result<std::size_t, GeneralError> paint_splatter_censor(core::Rng& rng, canvas::Canvas& canvas,
                                                        const canvas::Image& image,
                                                        const std::vector<DetectionGroup>& areas, bool inverse,
                                                        const config::SplatterCensorEffectConfig& config,
                                                        const std::function<Result<void, GeneralError>()>& wall_of_text,
                                                        PainterWarnings* warned) {
  // Colours are read from the frame's own pixels where the blots fall.
  const SplatterFrame frame{{}, static_cast<float>(image.width()), static_cast<float>(image.height()), &image, warned};
  canvas::Paint paint;
  std::vector<canvas::Rect> targets;
  targets.reserve(areas.size());
  for (const DetectionGroup& area : areas) targets.push_back(area.box);
  const std::vector<std::size_t> tries = splatter_try_shares(targets, config);
  if (!inverse) {
    paint.anti_alias = true;
    const std::size_t bare = draw_regular_areas(rng, canvas, paint, frame, targets, tries, config);
    if (wall_of_text) {
      if (auto done = wall_of_text(); !done) return std::unexpected(done.error());
    }
    return bare;
  }
  canvas.draw_color(canvas::Color4f::transparent(), canvas::BlendMode::Src);
  paint.anti_alias = true;
  BlotScratch scratch;
  std::vector<Blot>& blots = scratch.blots();
  append_area_blots(blots, rng, canvas, paint, frame, true, {0, 0, frame.width, frame.height}, config);
  canvas.draw_discs(blots, paint);
  if (wall_of_text) {
    if (auto done = wall_of_text(); !done) return std::unexpected(done.error());
  }
  paint.reset();
  paint.blend_mode = canvas::BlendMode::DstOut;
  paint.anti_alias = true;
  canvas.draw_disc_batches(paint, [&, area = std::size_t{0}](std::vector<Blot>& out) mutable {
    if (area == targets.size()) return false;
    append_area_blots(out, rng, canvas, paint, frame, false, targets[area], config, tries[area]);
    ++area;
    return true;
  });
  paint.reset();
  paint.blend_mode = canvas::BlendMode::DstOver;
  canvas.draw_image(image, 0, 0, canvas::FilterMode::Nearest, &paint);
  return std::size_t{0};
}

}  // namespace tessaly::censoring
