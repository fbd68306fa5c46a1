#include "inference/decode.hpp"

#include <algorithm>
#include <cmath>

#include "inference/float_ops.hpp"
#include "inference/wbf.hpp"

namespace tessaly::inference {

LetterboxTransform LetterboxTransform::of(std::uint32_t input_width, std::uint32_t input_height,
                                          const InferenceSection& section) {
  const auto in_w = static_cast<float>(input_width);
  const auto in_h = static_cast<float>(input_height);
  const auto w = static_cast<float>(section.width);
  const auto h = static_cast<float>(section.height);
  LetterboxTransform t;
  t.scale = std::min(in_w / w, in_h / h);
  t.pad_x = (in_w - w * t.scale) * 0.5f;
  t.pad_y = (in_h - h * t.scale) * 0.5f;
  t.origin_x = static_cast<float>(section.x);
  t.origin_y = static_cast<float>(section.y);
  return t;
}

namespace {

const config::ContentKind* lookup(const OutputContentKinds* table, std::uint32_t index) {
  if (table == nullptr || table->empty()) return nullptr;
  auto it = table->find(index);
  return it == table->end() ? nullptr : &it->second;
}

std::uint32_t class_index_of(float value) {
  // Truncation toward zero; only the low 32 bits of larger indexes take part.
  if (!(value > 0.0f)) return 0;
  if (value >= 18446744073709551616.0f) return 0xffffffffu;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

void decode_e2e_slot(const float* slot, const DecodeParams& p, const InferenceSection& section,
                     std::vector<Detection>& out) {
  const LetterboxTransform t = LetterboxTransform::of(p.input_width, p.input_height, section);
  const auto sec_w = static_cast<float>(section.width);
  const auto sec_h = static_cast<float>(section.height);
  for (std::uint32_t i = 0; i < p.stride_count; ++i) {
    const float* v = slot + static_cast<std::size_t>(i) * p.value_count;
    const float score = v[4];
    if (score < p.score_threshold || std::isnan(score)) continue;
    const config::ContentKind* kind = lookup(p.output_content_kinds, class_index_of(v[5]));
    if (kind == nullptr) continue;
    const float x1 = max_f((v[0] - t.pad_x) / t.scale, 0.0f);
    const float y1 = max_f((v[1] - t.pad_y) / t.scale, 0.0f);
    const float x2 = min_f((v[2] - t.pad_x) / t.scale, sec_w);
    const float y2 = min_f((v[3] - t.pad_y) / t.scale, sec_h);
    const float width = x2 - x1;
    const float height = y2 - y1;
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0.0f && height > 0.0f)) continue;
    out.push_back(make_detection(Rect{x1 + t.origin_x, y1 + t.origin_y, width, height}, score, *kind));
  }
}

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
      if (scores[i] > best[i]) {
        best[i] = scores[i];
        best_class[i] = c;
      }
    }
  }
  // Channel-first class indexes lie below the class count, so the table is looked up once per class.
  std::vector<const config::ContentKind*> kinds(p.value_count - 4);
  for (std::uint32_t c = 0; c < kinds.size(); ++c) kinds[c] = lookup(p.output_content_kinds, c);
  const config::ContentKind* kind_of_zero = lookup(p.output_content_kinds, 0);

  const LetterboxTransform t = LetterboxTransform::of(p.input_width, p.input_height, section);
  const float* cxs = slot;
  const float* cys = slot + s;
  const float* ws = slot + 2 * s;
  const float* hs = slot + 3 * s;
  for (std::size_t i = 0; i < s; ++i) {
    const config::ContentKind* kind = kinds.empty() ? kind_of_zero : kinds[best_class[i]];
    if (kind == nullptr) continue;
    const float score = best[i];
    if (score < p.score_threshold) continue;
    const float x1 = ((cxs[i] - ws[i] * 0.5f) - t.pad_x) / t.scale;
    const float x2 = ((cxs[i] + ws[i] * 0.5f) - t.pad_x) / t.scale;
    const float y1 = ((cys[i] - hs[i] * 0.5f) - t.pad_y) / t.scale;
    const float y2 = ((cys[i] + hs[i] * 0.5f) - t.pad_y) / t.scale;
    out.push_back(make_detection(Rect{x1 + t.origin_x, y1 + t.origin_y, x2 - x1, y2 - y1}, score, *kind));
  }
}

}  // namespace

Result<std::vector<std::vector<Detection>>> decode_output(std::span<const float> output, const DecodeParams& p,
                                                          std::span<const InferenceSection> sections) {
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
  const std::size_t n = std::min(p.batch_count, sections.size());
  std::vector<float> best;
  std::vector<std::uint32_t> best_class;
  for (std::size_t b = 0; b < n; ++b) {
    const float* slot = output.data() + b * per_slot;
    std::vector<Detection> decoded;
    if (p.is_e2e)
      decode_e2e_slot(slot, p, sections[b], decoded);
    else
      decode_channel_first_slot(slot, p, sections[b], best, best_class, decoded);
    slots[b] = weighted_boxes_fusion(std::move(decoded), p.iou_threshold);
  }
  return slots;
}

}  // namespace tessaly::inference
