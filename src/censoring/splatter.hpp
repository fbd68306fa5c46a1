#pragma once

// The splatter censor: paint blots scattered over an area, each ringed by smaller blots, recursively,
// in colours from the effect's pool (fixed, or taken from the frame under each blot). Blots are made
// as a list first and then drawn, so how many and how large they are can be seen apart from pixels.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "canvas/canvas.hpp"
#include "censoring/detection.hpp"
#include "censoring/painter_warnings.hpp"
#include "config/censor_records.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"

namespace tessaly::censoring {

// The configuration's counts are unbounded u32s, and 4e9 blots would hold the paint thread for
// hours: the main blots of one area and the secondary blots tried around one parent are each at most
// this many (the defaults over a whole 1080p frame make 720 main blots and try 10 around each).
inline constexpr std::size_t kMaxSplatterBlots = 10'000;
// And all the blot positions tried in one area, drawn or skipped for being too small, at most this
// many, since the rings multiply by level. The defaults over a whole 1080p frame try about 80,000 and
// draw about 69,000.
inline constexpr std::size_t kMaxSplatterTries = 200'000;
// And the tries of all the areas of one frame together, shared among them where they want more
// (splatter_try_shares): ten areas of 150 x 180 at the defaults want about 91,000, a whole frame about
// 80,000.
inline constexpr std::size_t kMaxSplatterFrameTries = 240'000;

// Centering averages this many draws per coordinate at most (the editors offer up to 12); beyond, the
// blots gather within a few pixels of the middle all the same.
inline constexpr std::int32_t kMaxSplatterCentering = 100;
// And the rings of one area stop once its blots paint this many times the frame's area (each blot
// counted at most once over): the defaults over a whole frame paint about 12.
inline constexpr double kMaxSplatterFrames = 64;

// A blot: centre, radius and unpremultiplied colour, drawn as the canvas draws a batch of discs.
using Blot = canvas::Disc;

// The frame's pixels as the splatter reads them: RGBA bytes, rows without gaps; or, when `image` is
// given, that image's pixels in the same order, read where a blot takes its colour. `warned`: where a cut
// count is recorded as warned of (none: each cut warns).
struct SplatterFrame {
  std::span<const std::uint8_t> rgba;
  float width = 0;
  float height = 0;
  const canvas::Image* image = nullptr;
  PainterWarnings* warned = nullptr;
  // Taken around `warned` where several areas are made at once.
  std::mutex* warned_lock = nullptr;
};

// The blots of one area (`target`), in drawing order: each main blot followed by its rings. With
// `use_pool` the colours come from the pool (an empty or weightless pool gives no blots); without it
// every blot has `plain_color`. Counts beyond the bounds above are cut to them, with one warning per
// configuration (as the frame's `warned` records it).
// `max_tries`: the area's tries (at most kMaxSplatterTries).
std::vector<Blot> splatter_blots(core::Rng& rng, const SplatterFrame& frame, bool use_pool, const canvas::Rect& target,
                                 const config::SplatterCensorEffectConfig& config,
                                 canvas::Color4f plain_color = canvas::Color4f::black(),
                                 std::size_t max_tries = kMaxSplatterTries);

// When the colours a blot takes from the frame under it are read: as the blots are made, or once it is
// known which of them show (`read_frame_colours`), the blot carrying red kUnreadRed and its alpha till then.
enum class FrameColours : std::uint8_t { Now, Later };
inline constexpr float kUnreadRed = -1;

// Appends the blots of one area to `out`, as splatter_blots makes them.
void append_splatter_blots(std::vector<Blot>& out, core::Rng& rng, const SplatterFrame& frame, bool use_pool,
                           const canvas::Rect& target, const config::SplatterCensorEffectConfig& config,
                           canvas::Color4f plain_color = canvas::Color4f::black(),
                           std::size_t max_tries = kMaxSplatterTries, FrameColours frame_colours = FrameColours::Now);

// Reads from the frame the colours of `blots` that were left for later, in place.
void read_frame_colours(const SplatterFrame& frame, std::span<Blot> blots);

// The tries each of a frame's areas may take: kMaxSplatterTries while all of them want no more than
// kMaxSplatterFrameTries together; beyond, kMaxSplatterFrameTries shared out (no area below its main
// blots), so that areas heaped over the frame cost what one frame's worth does.
std::vector<std::size_t> splatter_try_shares(std::span<const canvas::Rect> targets,
                                             const config::SplatterCensorEffectConfig& config);

// Draws the blots of one area as anti-aliased circles with `paint` (its blend mode kept; without the
// pool its colour is the blots' colour).
void paint_splatter(core::Rng& rng, canvas::Canvas& canvas, canvas::Paint& paint, const SplatterFrame& frame,
                    bool use_pool, const canvas::Rect& target, const config::SplatterCensorEffectConfig& config);

// The frame's pixels in the order the splatter reads them (premultiplied RGBA, as the canvas holds them).
std::vector<std::uint8_t> splatter_frame_pixels(const canvas::Image& image);

// The splatter censor of one selection over `image`. Regular splatters each area; Inverse splatters
// the whole frame, cuts the areas out in splatter shapes and shows the frame through the cut-outs and
// wherever the splatter left transparency. `wall_of_text` (may be empty) draws over the whole frame.
// Returns how many areas got no blot at all (Regular only; none of the pool's colours had a chance).
// Counts cut are warned of once per configuration in `warned` (every time without it).
Result<std::size_t, GeneralError> paint_splatter_censor(
    core::Rng& rng, canvas::Canvas& canvas, const canvas::Image& image, const std::vector<DetectionGroup>& areas,
    bool inverse, const config::SplatterCensorEffectConfig& config,
    const std::function<Result<void, GeneralError>()>& wall_of_text = {}, PainterWarnings* warned = nullptr);

}  // namespace tessaly::censoring
