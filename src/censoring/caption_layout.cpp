/*
 * Works out how a caption can be broken into one to five lines and how wide each result is for its
 * height. prepare_caption stores the one-line layout first, then splits the text at spaces and
 * asks layout_text_lines for each larger line count the pieces allow. Each layout keeps its lines,
 * their widths and an aspect ratio, all measured with the one font passed in. The metrics must
 * come from that same font, since overhang is judged against its letter N.
 */
#include "censoring/caption_layout.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "censoring/float_cast.hpp"

namespace tessaly::censoring {
namespace {

// Takes pieces from up to but not including to. Empty pieces bring back runs of several spaces as
// they were.
std::string join(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += pieces[i];
  }
  return out;
}

std::shared_ptr<const TextLayout> layout_text_lines(const canvas::Font& font, const CaptionFontMetrics& metrics,
                                                    const std::vector<std::string_view>& pieces,
                                                    const std::vector<float>& widths, float space, float whole,
                                                    std::size_t n) {
  auto layout = std::make_shared<TextLayout>();
  layout->lines.resize(n);
  layout->line_widths.resize(n);
  // Each break swallows one space, so those do not count towards the lines. The caller keeps n
  // between 2 and the number of pieces.
  float remaining = whole - space * static_cast<float>(n - 1);
  std::size_t end = pieces.size();
  for (std::size_t k = n - 1; k >= 1; --k) {
    const float target = remaining / static_cast<float>(k + 1);
    std::size_t best = end - 1;
    float best_width = 0;
    float best_diff = 0;
    // Starts one space below zero to cancel the space added with the first piece.
    float width = -space;
    // Candidates end−1, end−2, …, k: every earlier line keeps at least one piece.
    for (std::size_t j = end; j-- > k;) {
      width += widths[j] + space;
      const float diff = std::fabs(width - target);
      // A tie keeps the earlier candidate, which has fewer pieces on the lower line.
      if (j == end - 1 || diff < best_diff) {
        best = j;
        best_width = width;
        best_diff = diff;
      }
    }
    layout->lines[k] = join(pieces, best, end);
    layout->line_widths[k] = best_width;
    remaining -= best_width;
    end = best;
  }
  float first = 0;
  for (std::size_t i = 0; i < end; ++i) first += widths[i] + (i > 0 ? space : 0.0f);
  layout->lines[0] = join(pieces, 0, end);
  layout->line_widths[0] = first;

  // The widest line by summed widths (the later one on ties), measured again as a whole.
  std::size_t widest = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (layout->line_widths[i] >= layout->line_widths[widest]) widest = i;
  }
  layout->width = measured_width(font, layout->lines[widest]);
  const canvas::TextMeasure top = font.measure_text(layout->lines.front());
  const canvas::TextMeasure bottom = font.measure_text(layout->lines.back());
  // Finds how far the first line rises above a capital or the last one hangs below it. The larger
  // overhang is added at both ends, keeping the capitals centred in the height.
  const float over = max_num(
      0.0f, max_num(std::floor(-top.bounds.top) - metrics.cap_ascent, bottom.bounds.bottom + metrics.n_bottom_offset));
  const float height = static_cast<float>(n - 1) * metrics.line_advance + metrics.cap_height + 2.0f * over;
  layout->aspect_ratio = layout->width / height;
  return layout;
}

}  // namespace

float measured_width(const canvas::Font& font, std::string_view text) {
  const canvas::Rect b = font.measure_text(text).bounds;
  // Counts the left side gap twice, so text drawn from its origin is centred: ink from 1 to 41
  // gives 42.
  return b.left + b.right;
}

CaptionFontMetrics caption_font_metrics(const canvas::Font& font, float line_advance) {
  const canvas::Rect n = font.measure_text("N").bounds;
  // Ink bounds are relative to the baseline with y pointing down, hence the changed signs.
  return {-n.top, -n.bottom, n.height(), line_advance};
}

PreparedCaption prepare_caption(const config::CaptionEntry& entry, const canvas::Font& font,
                                const CaptionFontMetrics& metrics) {
  PreparedCaption out;
  out.text = entry.value;
  out.content_kinds = entry.on_content;
  // The pieces below are views into out.text, which must stay unchanged until the layouts have
  // copied them.
  const std::string_view text = out.text;

  const canvas::Rect b = font.measure_text(text).bounds;
  const float whole = b.left + b.right;
  const float over = max_num(0.0f, max_num(-b.top - metrics.cap_ascent, b.bottom + metrics.n_bottom_offset));
  auto one = std::make_shared<TextLayout>();
  one->lines = {out.text};
  one->line_widths = {whole};
  one->width = whole;
  one->aspect_ratio = whole / (metrics.cap_height + 2.0f * over);
  out.layouts.push_back(std::move(one));

  // Pieces between single spaces, empty ones kept.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end to close the last piece. Empty text gives one empty piece and so
  // just the one-line layout.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<float> widths;
  for (std::string_view piece : pieces) widths.push_back(piece.empty() ? 0.0f : measured_width(font, piece));
  // A space has no ink to measure, so its advance is used.
  const float space = font.measure_text(" ").advance;
  const std::size_t most = std::min<std::size_t>(pieces.size(), 5);
  for (std::size_t n = 2; n <= most; ++n) {
    out.layouts.push_back(layout_text_lines(font, metrics, pieces, widths, space, whole, n));
  }
  return out;
}

}  // namespace tessaly::censoring
