#include "inference/detection.hpp"

#include <array>

namespace tessaly::inference {

namespace {
// Indexed by content kind code. Group 1 belongs to no kind.
constexpr std::array<ContentGroup, 26> kContentGroups = {
    8, 8, 10, 10, 5, 5, 12, 12, 13, 13, 6, 6, 0, 0, 14, 14, 4, 4, 11, 11, 2, 3, 7, 7, 9, 9,
};
}  // namespace

ContentGroup content_group_of(config::ContentKind kind) {
  // ContentKind values outside 0..25 cannot be built from a checked code.
  return kContentGroups.at(static_cast<std::size_t>(kind));
}

Detection make_detection(Rect rect, float score, config::ContentKind kind) {
  return Detection{std::nullopt, rect, score, kind, content_group_of(kind)};
}

}  // namespace tessaly::inference
