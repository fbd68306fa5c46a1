/*
 * Prepares the model input by scaling frame sections into planar float images, and holds the
 * geometry that decoding uses to map boxes back. fill_section_records describes the work as
 * records; letterbox_sections validates them all, turns each into a Plan of precomputed sample
 * positions, and then writes the rows in parallel. Both the plans and the decoder take their
 * geometry from LetterboxTransform::of, so a change there moves pixels and boxes together.
 */
#include "inference/letterbox.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "inference/float_ops.hpp"

namespace tessaly::inference {

void fill_section_records(std::vector<SectionInputRecord>& records, std::uint32_t frame_width,
                          std::uint32_t frame_height, std::uint32_t input_width, std::uint32_t input_height,
                          std::span<const InferenceSection> sections) {
  records.clear();
  const std::uint32_t per_section = 3u * input_width * input_height;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const InferenceSection& s = sections[i];
    SectionInputRecord r;
    r.srcWidth = static_cast<std::int32_t>(frame_width);
    r.srcHeight = static_cast<std::int32_t>(frame_height);
    r.dstWidth = static_cast<std::int32_t>(input_width);
    r.dstHeight = static_cast<std::int32_t>(input_height);
    r.regionStartX = static_cast<std::int32_t>(s.x);
    r.regionStartY = static_cast<std::int32_t>(s.y);
    r.regionWidth = static_cast<std::int32_t>(s.width);
    r.regionHeight = static_cast<std::int32_t>(s.height);
    // Offsets above the signed range are stored as negative numbers, and readers must cast back
    // through uint32 before widening. For a 640 × 640 input, per_section is 1228800 and section 2
    // starts at 2457600.
    r.dstOffsetElements = static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * per_section);
    records.push_back(r);
  }
}

LetterboxTransform LetterboxTransform::of(std::int32_t input_width, std::int32_t input_height,
                                          std::int32_t region_width, std::int32_t region_height) {
  LetterboxTransform t;
  if (input_width <= 0 || input_height <= 0) return t;
  // The larger ratio makes both sides fit. A 1920 × 1080 section in a 640 × 640 input has ratios 3
  // and 1.6875, so scale is 3, the image 640 × 360 and pad_y 140.
  t.scale = std::max(static_cast<float>(region_width) / static_cast<float>(input_width),
                     static_cast<float>(region_height) / static_cast<float>(input_height));
  if (!(t.scale > 0.0f)) return t;  // an empty section has no image
  // Rounding can leave the scaled size a pixel beyond the input; it never reaches past it.
  t.image_width = std::clamp(saturating_i32(static_cast<float>(region_width) / t.scale), 0, input_width);
  t.image_height = std::clamp(saturating_i32(static_cast<float>(region_height) / t.scale), 0, input_height);
  t.pad_x = (input_width - t.image_width) / 2;
  t.pad_y = (input_height - t.image_height) / 2;
  return t;
}

// With scale 3, pixel 0 samples trunc(1.5) = 1 and pixel 1 samples trunc(4.5) = 4, the middle of
// each run of three.
std::int32_t LetterboxTransform::sample_of(std::int32_t i) const {
  return saturating_i32((static_cast<float>(i) + 0.5f) * scale);
}

namespace {

constexpr std::array<float, 256> make_unorm_table() {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
  return t;
}
constexpr std::array<float, 256> kUnorm = make_unorm_table();

// The per-record geometry: where the scaled image lies and which frame column or row each model column
// or row samples.
struct Plan {
  std::int32_t w = 0, h = 0;  // model input size
  std::int32_t px = 0, py = 0, sw = 0, sh = 0;
  std::size_t offset = 0;
  std::vector<std::int32_t> src_x;  // for x in [px, px + sw)
  std::vector<std::int32_t> src_y;  // for y in [py, py + sh)
};

Plan make_plan(const SectionInputRecord& r) {
  Plan p;
  p.w = r.dstWidth;
  p.h = r.dstHeight;
  p.offset = static_cast<std::size_t>(static_cast<std::uint32_t>(r.dstOffsetElements));
  const LetterboxTransform t = LetterboxTransform::of(r.dstWidth, r.dstHeight, r.regionWidth, r.regionHeight);
  p.sw = t.image_width;
  p.sh = t.image_height;
  p.px = t.pad_x;
  p.py = t.pad_y;
  // A frame without pixels leaves nothing to sample, and the clamps below would get an upper bound
  // under their lower one. An empty image makes the whole output border.
  if (r.srcWidth <= 0 || r.srcHeight <= 0) {
    p.sw = 0;
    p.sh = 0;
  }
  p.src_x.resize(static_cast<std::size_t>(p.sw));
  // Clamping repeats the frame's edge column where a section reaches past the frame, so the
  // lookups in write_row stay inside the row.
  for (std::int32_t i = 0; i < p.sw; ++i)
    p.src_x[static_cast<std::size_t>(i)] = std::clamp(r.regionStartX + t.sample_of(i), 0, r.srcWidth - 1);
  p.src_y.resize(static_cast<std::size_t>(p.sh));
  for (std::int32_t j = 0; j < p.sh; ++j)
    p.src_y[static_cast<std::size_t>(j)] = std::clamp(r.regionStartY + t.sample_of(j), 0, r.srcHeight - 1);
  return p;
}

// Writes row y of all three planes, borders included, so the buffer need not be cleared
// beforehand. In a 4 × 3 input at offset 0, green at x = 2, y = 1 is element 12 + 4 + 2 = 18.
void write_row(const FrameView& frame, const Plan& p, std::int32_t y, float* input) {
  const auto w = static_cast<std::size_t>(p.w);
  const std::size_t plane = w * static_cast<std::size_t>(p.h);
  float* b = input + p.offset + static_cast<std::size_t>(y) * w;
  float* g = b + plane;
  float* r = g + plane;
  if (y < p.py || y >= p.py + p.sh) {
    std::fill_n(b, w, 0.0f);
    std::fill_n(g, w, 0.0f);
    std::fill_n(r, w, 0.0f);
    return;
  }
  const auto px = static_cast<std::size_t>(p.px);
  const auto sw = static_cast<std::size_t>(p.sw);
  std::fill_n(b, px, 0.0f);
  std::fill_n(g, px, 0.0f);
  std::fill_n(r, px, 0.0f);
  const std::uint8_t* row =
      frame.pixels.data() + static_cast<std::size_t>(p.src_y[static_cast<std::size_t>(y - p.py)]) * frame.stride;
  const std::int32_t* src_x = p.src_x.data();
  for (std::size_t i = 0; i < sw; ++i) {
    // Four bytes per pixel; the fourth, alpha, is not read.
    const std::uint8_t* texel = row + static_cast<std::size_t>(src_x[i]) * 4;
    b[px + i] = kUnorm[texel[0]];
    g[px + i] = kUnorm[texel[1]];
    r[px + i] = kUnorm[texel[2]];
  }
  // The image and its left padding together never exceed w, so w - tail cannot wrap.
  const std::size_t tail = px + sw;
  std::fill_n(b + tail, w - tail, 0.0f);
  std::fill_n(g + tail, w - tail, 0.0f);
  std::fill_n(r + tail, w - tail, 0.0f);
}

}  // namespace

Result<void> letterbox_sections(const FrameView& frame, std::span<const SectionInputRecord> records,
                                std::span<float> input) {
  // The last row needs only its pixels, not a full stride: 100 × 10 pixels at stride 512 need 512
  // * 9 + 400 = 5008 bytes. The zero test also keeps height - 1 from wrapping.
  if (frame.height > 0 && frame.width > 0 &&
      (frame.stride < static_cast<std::size_t>(frame.width) * 4 ||
       frame.pixels.size() < frame.stride * (frame.height - 1) + static_cast<std::size_t>(frame.width) * 4))
    return std::unexpected(
        Error::whatever(fmt::format("Frame of {} × {} pixels with {} bytes per row needs more than "
                                    "the {} bytes it holds",
                                    frame.width, frame.height, frame.stride, frame.pixels.size())));
  std::vector<Plan> plans;
  plans.reserve(records.size());
  for (const SectionInputRecord& r : records) {
    if (r.srcWidth != static_cast<std::int32_t>(frame.width) || r.srcHeight != static_cast<std::int32_t>(frame.height))
      return std::unexpected(Error::whatever(fmt::format("Section record for a {} × {} frame used with a {} × {} frame",
                                                         r.srcWidth, r.srcHeight, frame.width, frame.height)));
    if (r.dstWidth <= 0 || r.dstHeight <= 0) {
      // A default plan has h = 0 and adds no rows to the work below.
      plans.emplace_back();
      continue;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<std::uint32_t>(r.dstOffsetElements)) +
                            3 * static_cast<std::size_t>(r.dstWidth) * static_cast<std::size_t>(r.dstHeight);
    if (end > input.size())
      return std::unexpected(Error::whatever(
          fmt::format("Section record writes up to element {} of a model input of {} elements", end, input.size())));
    plans.push_back(make_plan(r));
  }

  // One task per (section, row); rows of one section are contiguous in the range.
  std::vector<std::size_t> first_row(plans.size() + 1, 0);
  // Running totals of the heights: two sections of 640 rows give 0, 640, 1280, so overall row 700
  // is row 60 of plan 1.
  for (std::size_t i = 0; i < plans.size(); ++i) first_row[i + 1] = first_row[i] + static_cast<std::size_t>(plans[i].h);
  float* out = input.data();
  // The tasks share the plans read-only and take no lock, which requires that no two records cover
  // the same output elements. Ranges of 16 rows or fewer are not split further.
  oneapi::tbb::parallel_for(
      oneapi::tbb::blocked_range<std::size_t>(0, first_row.back(), 16),
      [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
        // The last plan starting at or before the range's first row. Plans without rows share
        // their start with the next one, and upper_bound steps past them.
        std::size_t k = static_cast<std::size_t>(std::upper_bound(first_row.begin(), first_row.end(), range.begin()) -
                                                 first_row.begin() - 1);
        // A range may cross into later sections, so k moves on with the row; the inner loop can
        // skip several empty plans at once.
        for (std::size_t row = range.begin(); row != range.end(); ++row) {
          while (row >= first_row[k + 1]) ++k;
          write_row(frame, plans[k], static_cast<std::int32_t>(row - first_row[k]), out);
        }
      });
  return {};
}

}  // namespace tessaly::inference
