/*
 * Turns a model's raw output floats into frame-space detections, one fused list per batch slot.
 * decode_output checks the declared layout and the output's size, then hands each slot that has a
 * section to the decoder for its layout. Both decoders drop candidates by score and by the class
 * table and map boxes back through SectionBoxMapping, which has to see the same input and section
 * sizes as the letterbox did. Neither decoder checks bounds itself, so both depend on the checks
 * made before the loop.
 */
#include "inference/decode.hpp"

#include <algorithm>
#include <cmath>

#include "inference/float_ops.hpp"
#include "inference/wbf.hpp"

namespace tessaly::inference {

SectionBoxMapping SectionBoxMapping::of(std::uint32_t input_width, std::uint32_t input_height,
                                        const InferenceSection& section) {
  // As the section's input record carries them to the letterbox.
  return {LetterboxTransform::of(static_cast<std::int32_t>(input_width), static_cast<std::int32_t>(input_height),
                                 static_cast<std::int32_t>(section.width), static_cast<std::int32_t>(section.height)),
          static_cast<float>(section.x), static_cast<float>(section.y)};
}

Rect SectionBoxMapping::frame_box(float x1, float y1, float x2, float y2) const {
  // A box whose edges are out of order is no box: it is mapped as it is, not made one by the margin.
  const float half = x1 <= x2 && y1 <= y2 ? letterbox.scale * 0.5f : 0.0f;
  // With scale 2, no padding and origin_x 100, model edges 10 and 20 become 20 - 1 = 19 and 40 + 1
  // = 41, giving x = 119 and width 22.
  const float left = letterbox.section_x(x1) - half;
  const float top = letterbox.section_y(y1) - half;
  const float right = letterbox.section_x(x2) + half;
  const float bottom = letterbox.section_y(y2) + half;
  return Rect{left + origin_x, top + origin_y, right - left, bottom - top};
}

namespace {

// Null means the class has no content kind, and callers drop the candidate. The pointer refers
// into the table, so the table must stay unchanged while it is in use.
const config::ContentKind* lookup(const OutputContentKinds* table, std::uint32_t index) {
  if (table == nullptr || table->empty()) return nullptr;
  auto it = table->find(index);
  return it == table->end() ? nullptr : &it->second;
}

std::uint32_t class_index_of(float value) {
  // Truncation toward zero; only the low 32 bits of larger indexes take part.
  if (!(value > 0.0f)) return 0;
  // Converting a float of 2^64 or more to a 64-bit integer is undefined, so such values are caught
  // before the cast.
  if (value >= 18446744073709551616.0f) return 0xffffffffu;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

void decode_e2e_slot(const float* slot, const DecodeParams& p, const InferenceSection& section,
                     std::vector<Detection>& out) {
  const SectionBoxMapping m = SectionBoxMapping::of(p.input_width, p.input_height, section);
  const auto sec_x = static_cast<float>(section.x);
  const auto sec_y = static_cast<float>(section.y);
  const auto sec_r = sec_x + static_cast<float>(section.width);
  const auto sec_b = sec_y + static_cast<float>(section.height);
  for (std::uint32_t i = 0; i < p.stride_count; ++i) {
    // Candidates lie one after another, value_count floats each: x1, y1, x2, y2, score, class.
    // Further values are stepped over.
    const float* v = slot + static_cast<std::size_t>(i) * p.value_count;
    const float score = v[4];
    // A NaN score compares false with the threshold and would pass without the second test. A
    // score equal to the threshold is kept.
    if (score < p.score_threshold || std::isnan(score)) continue;
    const config::ContentKind* kind = lookup(p.output_content_kinds, class_index_of(v[5]));
    if (kind == nullptr) continue;
    const Rect box = m.frame_box(v[0], v[1], v[2], v[3]);
    // End-to-end boxes are kept inside their section.
    const float x1 = max_f(box.x, sec_x);
    const float y1 = max_f(box.y, sec_y);
    const float x2 = min_f(box.x + box.width, sec_r);
    const float y2 = min_f(box.y + box.height, sec_b);
    // In a section spanning 100 to 300, a box from 90 to 150 is cut to width 50, while one from
    // 310 to 330 gets width 300 - 310 = -10 and is dropped below.
    const float width = x2 - x1;
    const float height = y2 - y1;
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0.0f && height > 0.0f)) continue;
    out.push_back(make_detection(Rect{x1, y1, width, height}, score, *kind));
  }
}

// Value k of candidate i lies at slot[k * s + i]: rows 0 to 3 hold centre x, centre y, width and
// height, and row 4 + c the scores of class c. The two vectors are scratch space, reset here for
// each slot.
void decode_channel_first_slot(const float* slot, const DecodeParams& p, const InferenceSection& section,
                               std::vector<float>& best, std::vector<std::uint32_t>& best_class,
                               std::vector<Detection>& out) {
  const std::size_t s = p.stride_count;
  // Class-major walk: every pass reads one contiguous row of the output.
  best.assign(s, 0.0f);
  best_class.assign(s, 0);
  for (std::uint32_t c = 0; c + 4 < p.value_count; ++c) {
    const float* scores = slot + (static_cast<std::size_t>(4) + c) * s;
    for (std::size_t i = 0; i < s; ++i) {
      // The strict comparison gives a tie to the lower class and passes over NaN, so best never
      // holds NaN and the threshold test below needs no check for it.
      if (scores[i] > best[i]) {
        best[i] = scores[i];
        best_class[i] = c;
      }
    }
  }
  // Channel-first class indexes lie below the class count, so the table is looked up once per class.
  std::vector<const config::ContentKind*> kinds(p.value_count - 4);
  for (std::uint32_t c = 0; c < kinds.size(); ++c) kinds[c] = lookup(p.output_content_kinds, c);
  // With exactly four values per candidate there are no class rows and kinds is empty. Each
  // candidate then counts as class 0 with score 0, which passes only a threshold of zero or less.
  const config::ContentKind* kind_of_zero = lookup(p.output_content_kinds, 0);

  const SectionBoxMapping m = SectionBoxMapping::of(p.input_width, p.input_height, section);
  const float* cxs = slot;
  const float* cys = slot + s;
  const float* ws = slot + 2 * s;
  const float* hs = slot + 3 * s;
  for (std::size_t i = 0; i < s; ++i) {
    const config::ContentKind* kind = kinds.empty() ? kind_of_zero : kinds[best_class[i]];
    if (kind == nullptr) continue;
    const float score = best[i];
    if (score < p.score_threshold) continue;
    const float half_w = ws[i] * 0.5f;
    const float half_h = hs[i] * 0.5f;
    out.push_back(
        make_detection(m.frame_box(cxs[i] - half_w, cys[i] - half_h, cxs[i] + half_w, cys[i] + half_h), score, *kind));
  }
}

}  // namespace

Result<std::vector<std::vector<Detection>>> decode_output(std::span<const float> output, const DecodeParams& p,
                                                          std::span<const InferenceSection> sections) {
  // These are the values the decoders read unconditionally; the channel-first one also subtracts 4
  // from the unsigned value_count, which would wrap below that.
  const std::uint32_t minimum = p.is_e2e ? 6 : 4;
  if (p.value_count < minimum)
    return std::unexpected(Error::whatever(
        fmt::format("ML model `{}` declares {} output values per candidate, its {} layout needs at least {}",
                    p.model_name, p.value_count, p.is_e2e ? "end-to-end" : "channel-first", minimum)));
  const std::size_t per_slot = static_cast<std::size_t>(p.stride_count) * p.value_count;
  const std::size_t expected = per_slot * p.batch_count;
  if (output.size() != expected)
    return std::unexpected(Error::whatever(
        fmt::format("Output of ML model `{}` holds {} values, expected {} ({} batch × {} strides × {} values)",
                    p.model_name, output.size(), expected, p.batch_count, p.stride_count, p.value_count)));

  std::vector<std::vector<Detection>> slots(p.batch_count);
  // Slots beyond the sections keep their empty lists, and sections beyond the batch are ignored.
  const std::size_t n = std::min(p.batch_count, sections.size());
  // Kept outside the loop so that the slots reuse one allocation.
  std::vector<float> best;
  std::vector<std::uint32_t> best_class;
  for (std::size_t b = 0; b < n; ++b) {
    const float* slot = output.data() + b * per_slot;
    std::vector<Detection> decoded;
    if (p.is_e2e)
      decode_e2e_slot(slot, p, sections[b], decoded);
    else
      decode_channel_first_slot(slot, p, sections[b], best, best_class, decoded);
    // Fusion sees one slot at a time, so boxes of different sections are not merged here.
    slots[b] = weighted_boxes_fusion(std::move(decoded), p.iou_threshold);
  }
  return slots;
}

}  // namespace tessaly::inference
