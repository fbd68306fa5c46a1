#pragma once

// Drawing onto a surface's pixels: a transform and clip stack, layers, and the draw calls. Geometry,
// clipping, gradients and pictures go through Cairo; blurs, blenders, pixel kernels and the modes
// Cairo treats differently are composited by our own code with the same coverage rules.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "canvas/color.hpp"
#include "canvas/geometry.hpp"
#include "canvas/image.hpp"
#include "canvas/paint.hpp"
#include "canvas/path.hpp"
#include "canvas/sampling.hpp"
#include "canvas/typeface.hpp"

namespace tessaly::canvas {

enum class ClipOp : std::uint8_t { Intersect, Difference };

// One disc of a batch: centre, radius and unpremultiplied colour.
struct Disc {
  float x = 0;
  float y = 0;
  float radius = 0;
  Color4f color;
};

// Leaves out of `discs`, a batch drawn in order with source over, the discs that reach no pixel of `region`
// (device pixels under `ctm`) and those that later opaque discs of the batch hide wherever they could touch
// one, keeping the others in order: drawn under `ctm` within `region`, they give the same pixels as all
// of them. Only a disc's alpha counts, its colour may come later. False, the list left whole, for a `ctm` of
// more than a scale alike on both axes and a move.
bool leave_out_hidden_discs(std::vector<Disc>& discs, const Matrix& ctm, const IRect& region);

// One draw of a batch: a path and its paint, as draw_path takes them.
struct PathDraw {
  Path path;
  Paint paint;
};

class Surface;
namespace detail {
struct CanvasContext;
struct PreparedCoverage;

// A clip as it was applied: a rectangle of device pixels, or a path under the transform of that moment
// (Cairo's own numbers). Another context over pixels of the same size and place, given the same clips in
// the same order, clips exactly as the first one does.
struct ClipRecord {
  std::optional<IRect> device;
  Path path;
  std::array<double, 6> matrix{};
  ClipOp op = ClipOp::Intersect;
  bool anti_alias = false;
  friend bool operator==(const ClipRecord&, const ClipRecord&) = default;
};
}  // namespace detail

// The pixels one draw made onto transparency, with everything that made them, so that the same draw can
// blend them on again instead of drawing anew. Thread rule: used by one draw at a time.
struct KeptDraw {
  const void* source = nullptr;  // the caller's identity of what it draws; must stay alive with the entry
  Rect reach;
  Matrix matrix;
  std::optional<IRect> clip;
  IRect bounds;
  IRect box;  // the device pixels kept
  std::vector<Pixel> pixels;
  bool made = false;
};

class Canvas {
 public:
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // The size of the surface drawn on.
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

  // ---- State ----
  // Saves the transform and clip; returns the depth before the save.
  std::int32_t save();
  // Starts a layer: later draws go to a transparent picture that `restore` blends onto what lies
  // beneath with the paint's blend mode (or blender) and alpha, through the clip of this moment.
  // `bounds` (local units) limits the layer; without a paint the layer is drawn over (SrcOver).
  std::int32_t save_layer(std::optional<Rect> bounds = std::nullopt, const Paint* paint = nullptr);
  // Undoes the last save or layer; nothing when there is none.
  void restore();
  void restore_to_count(std::int32_t count);
  std::int32_t save_count() const { return static_cast<std::int32_t>(stack_.size()); }

  void translate(float dx, float dy);
  void scale(float sx, float sy);
  // Degrees, clockwise on screen; about (px, py) when given.
  void rotate(float degrees);
  void rotate(float degrees, float px, float py);
  void concat(const Matrix& m);
  void set_matrix(const Matrix& m);
  void reset_matrix() { set_matrix(Matrix::identity()); }
  Matrix total_matrix() const;

  void clip_rect(const Rect& rect, ClipOp op = ClipOp::Intersect, bool anti_alias = false);
  void clip_path(const Path& path, ClipOp op = ClipOp::Intersect, bool anti_alias = false);
  // The device pixels the clip may touch; nullopt when it is empty.
  std::optional<IRect> device_clip_bounds() const;

  // ---- Drawing ----
  // Fills the clip with the paint.
  void draw_paint(const Paint& paint);
  // Fills the clip with a colour and blend mode (transparent with Src clears).
  void draw_color(Color4f color, BlendMode mode = BlendMode::SrcOver);
  void clear(Color4f color) { draw_color(color, BlendMode::Src); }
  void draw_rect(const Rect& rect, const Paint& paint);
  void draw_round_rect(const Rect& rect, float rx, float ry, const Paint& paint);
  void draw_oval(const Rect& oval, const Paint& paint);
  void draw_circle(float cx, float cy, float radius, const Paint& paint);
  // The discs in order, each as draw_circle with the paint in the disc's colour. A plain anti-aliased
  // SrcOver or DstOut fill where fast_path_open(CurrentTarget) allows it, under equal scales, is
  // rasterised here in one pass over bands of rows, in parallel, the coverage of a pixel being its
  // centre's depth inside the rim (within a few hundredths of the exact area); any other draw goes disc
  // by disc.
  void draw_discs(std::span<const Disc> discs, const Paint& paint);
  // Batches of discs, each drawn as draw_discs draws it, one after another. `next` fills the empty list it
  // is given with the next batch and returns false when there is none; it is called until then whatever
  // is drawn. Where the batch is rasterised, it is drawn on the pool while `next` makes the one after, so
  // `next` must not draw on this canvas, nor draw discs on any canvas (the lists and bands are the
  // calling thread's own).
  void draw_disc_batches(const Paint& paint, const std::function<bool(std::vector<Disc>&)>& next);
  void draw_path(const Path& path, const Paint& paint);
  // The draws in order, each as draw_path, with the same pixels. What a draw covers does not depend on
  // the pixels under it, so the coverage of the draws blended per pixel (as a stroke-and-fill is) and of
  // plain opaque colour fills and strokes is worked out ahead, several at once on the thread pool, while
  // the draws before them are blended on in order; a batch drawn again with the same shapes under the
  // same transform and clip (a still picture) takes that coverage again. Any other draw is drawn in its
  // turn as draw_path draws it, and so are the opaque fills and strokes while a layer is open.
  void draw_paths(std::span<const PathDraw> draws);
  // The picture with its top-left corner at (x, y); the paint's shader is ignored.
  void draw_image(const Image& image, float x, float y, FilterMode filter = FilterMode::Nearest,
                  const Paint* paint = nullptr);
  // The picture's `src` rectangle scaled into `dst`.
  void draw_image_rect(const Image& image, const Rect& src, const Rect& dst, FilterMode filter = FilterMode::Nearest,
                       const Paint* paint = nullptr);
  // UTF-8 text with its origin at (x, y) on the baseline; always anti-aliased.
  void draw_text(std::string_view utf8, float x, float y, const Font& font, const Paint& paint);

  // ---- Draws spread out or kept ----
  // These three, like the disc raster of draw_discs, take their fast path only where `fast_path_open`
  // allows it; elsewhere `draw` runs here, in order, with the same pixels.

  // Runs `draw` once per band of whole rows of the target, the bands at once on the thread pool, each with
  // a canvas of its own that draws only those rows (same matrix and clip); `draw` gets the band's canvas
  // and its device rows [top, bottom). For draws that work each pixel out from its own position alone:
  // colour, gradient and picture fills of rectangles (not blurs, mask filters or layers), whose result
  // is then the same as drawing them here. Off the fast path, `draw` runs once on this canvas with all
  // rows. Thread rule: the band canvases are used on their own threads only; `draw` must not touch this
  // canvas.
  void draw_in_bands(const std::function<void(Canvas& band, std::int32_t top, std::int32_t bottom)>& draw);

  // Runs `draw(part, i)` once for each of `reach` (rectangles in user space), on the thread pool: draws
  // whose rectangles do not overlap at once, a draw that overlaps an earlier one after it. Each part canvas
  // draws onto the same pixels with the same matrix and clip as this one, so a draw there gives the same
  // pixels as here. `draw(part, i)` must change no pixel outside `reach[i]` and must not touch this canvas.
  // Thread rule: each part canvas is used on its own thread only.
  void draw_apart(std::span<const Rect> reach, const std::function<void(Canvas& part, std::size_t index)>& draw);
  // Runs `draw` here, or blends what `kept` holds when an earlier draw_kept made it for the same `source`
  // and `reach` under the same matrix, clip and target size. `draw` must change no pixel outside `reach`,
  // depend on nothing else, and blend its pixels on source over, as a picture or fill with a plain paint
  // does (its pixels made onto transparency then blended on are the same as drawn directly). Off the fast
  // path nothing is kept.
  void draw_kept(KeptDraw& kept, const void* source, const Rect& reach, const std::function<void(Canvas&)>& draw);

  // What a fast path draws on. Its own Cairo contexts or copies over the surface's pixels (bands, parts,
  // kept pixels): a save or layer cannot be carried into them. Or the current target as it stands, an open
  // layer's picture included: the disc raster, which an inverse splatter runs inside a layer.
  enum class FastPathTarget : std::uint8_t { OwnContexts, CurrentTarget };
  // Whether the state is simple enough for a fast path drawing on `target`: a clip of whole device pixels,
  // a matrix of scale and translate alone, and (for OwnContexts) no save or layer open. The fast paths
  // give the same pixels as the general way; this is the one place that says where they may run.
  bool fast_path_open(FastPathTarget target) const;

 private:
  friend class Surface;
  Canvas(std::int32_t width, std::int32_t height, std::unique_ptr<detail::CanvasContext> context);

  struct SaveRecord {
    bool layer = false;
    std::size_t clip_count = 0;  // the clips applied before it
    std::optional<Paint> layer_paint;
    // The clip is known to be exactly this pixel rectangle (or the whole target when nullopt).
    bool clip_is_rect = true;
    std::optional<IRect> clip_rect;
  };

  // A fill of a rectangle on whole device pixels covers them fully and nothing else: drawn as the paint
  // clipped to it, without a coverage mask. False (nothing drawn) for any other rectangle or paint.
  bool fill_pixel_rect(const Rect& rect, const Paint& paint);
  // The rasterised batch of draw_discs; false (nothing drawn) when the paint or state is not one it draws.
  bool rasterize_discs(std::span<const Disc> discs, const Paint& paint);
  // The same for batches that `next` hands over one by one (false: no more); each batch stays as it is until
  // `next` is called twice more. False (nothing asked for, nothing drawn) when the paint or state is not
  // one it draws.
  bool rasterize_disc_batches(const Paint& paint, const std::function<bool(std::span<const Disc>&)>& next);
  // Every draw comes here: the path (none for the whole clip) filled or stroked with the paint, by
  // whichever of the three ways below draws it exactly.
  void draw_shape(const Path* path, const Paint& paint);
  // The draw made into a scratch picture, run through the paint's image filter, then blended on.
  void draw_filtered(const Path* path, const Paint& paint);
  // Whether one Cairo operator draws exactly what the paint asks for, and the draw that way.
  bool cairo_draws_exactly(const Path* path, const Paint& paint) const;
  void draw_with_cairo(const Path* path, const Paint& paint);
  // A large shape filled with a picture on source over, drawn by Cairo in bands of rows at once on the
  // pool, each band with a context of its own: Cairo works a pixel's coverage out the same whichever rows
  // it draws. False (nothing drawn) for any other draw or state, or a fill of few rows or pixels.
  bool fill_in_bands(const Path& path, const Paint& paint);
  // Coverage, source and blend worked out per pixel by our own code; with the shape's coverage when it was
  // worked out ahead.
  void composite_per_pixel(const Path* path, const Paint& paint, const detail::PreparedCoverage* prepared = nullptr);
  // A picture of the device pixels `where` blended on with the paint's blend mode (or blender) at `alpha`,
  // through the clip; `what` names the draw in the log should it be left out.
  void blend_picture_on(std::vector<Pixel> pixels, const IRect& where, const Paint& paint, float alpha,
                        std::string_view what);
  // Whether a layer is open: draws then go to its picture rather than the surface's pixels.
  bool layer_open() const;

  // Whether the state can be carried over to a new Cairo context: no save or layer open, a clip of whole
  // pixels. The surface moves its pixels (copy on write) only then.
  bool state_is_simple() const { return stack_.empty() && clip_is_rect_; }
  // Runs the owner's hook before anything writes to the target or makes the state other than simple.
  void before_change() {
    if (before_change_) before_change_();
  }
  // Draws from now on to `cr`, with this canvas's matrix and clip; only while the state is simple.
  void retarget(detail::CanvasContext context);

  std::int32_t width_;
  std::int32_t height_;
  std::unique_ptr<detail::CanvasContext> context_;
  std::function<void()> before_change_;
  std::vector<SaveRecord> stack_;
  // The current clip's shape knowledge (see SaveRecord).
  bool clip_is_rect_ = true;
  std::optional<IRect> clip_rect_;
  // Every clip applied since the context was made, in order (cut back on restore).
  std::vector<detail::ClipRecord> clips_;
};

}  // namespace tessaly::canvas
