#include "inference/decode.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tessaly::inference {
namespace {

using config::ContentKind;

// Builds model outputs of either layout candidate by candidate.
struct Output {
  std::size_t batch, strides, values;
  bool e2e;
  std::vector<float> data;

  Output(std::size_t b, std::size_t s, std::size_t v, bool is_e2e)
      : batch(b), strides(s), values(v), e2e(is_e2e), data(b * s * v, 0.0f) {}
  float& at(std::size_t slot, std::size_t candidate, std::size_t value) {
    return e2e ? data[(slot * strides + candidate) * values + value]
               : data[(slot * values + value) * strides + candidate];
  }
  void set(std::size_t slot, std::size_t candidate, std::initializer_list<float> vs) {
    std::size_t k = 0;
    for (float v : vs) at(slot, candidate, k++) = v;
  }
};

struct DecodeTest : testing::Test {
  OutputContentKinds kinds{{0, ContentKind::Tummy}, {1, ContentKind::FemaleBreast}, {4, ContentKind::Foot}};
  DecodeParams params(const Output& o, std::uint32_t w = 640, std::uint32_t h = 640) {
    DecodeParams p;
    p.model_name = "Test model";
    p.input_width = w;
    p.input_height = h;
    p.stride_count = static_cast<std::uint32_t>(o.strides);
    p.value_count = static_cast<std::uint32_t>(o.values);
    p.is_e2e = o.e2e;
    p.batch_count = o.batch;
    p.score_threshold = 0.5f;
    p.iou_threshold = 0.5f;
    p.output_content_kinds = &kinds;
    return p;
  }
};

TEST(SectionBoxMapping, UndoesTheLetterboxAndWidensBoxesByHalfAModelPixel) {
  SectionBoxMapping m = SectionBoxMapping::of(640, 640, InferenceSection{0, 0, 1920, 1080});
  EXPECT_EQ(m.letterbox.pad_x, 0);
  EXPECT_EQ(m.letterbox.pad_y, 140);
  EXPECT_FLOAT_EQ(m.letterbox.section_x(320), 960.0f);
  EXPECT_FLOAT_EQ(m.letterbox.section_y(320), 540.0f);
  // Model pixels [10, 20) stand for section pixels [30, 60); half a model pixel more on each side.
  EXPECT_EQ(m.frame_box(10, 150, 20, 160), (Rect{28.5f, 28.5f, 33.0f, 33.0f}));

  m = SectionBoxMapping::of(640, 384, InferenceSection{0, 0, 1080, 1920});
  EXPECT_FLOAT_EQ(m.letterbox.scale, 5.0f);
  EXPECT_EQ(m.letterbox.pad_x, 212);
  EXPECT_FLOAT_EQ(m.letterbox.section_x(320), 540.0f);
  EXPECT_FLOAT_EQ(m.letterbox.section_y(192), 960.0f);

  // The letterbox's whole-pixel pads: a 1000 × 719 section is an image of 460 rows with 90 above, where
  // a padding worked out in floats would be 89.92.
  m = SectionBoxMapping::of(640, 640, InferenceSection{0, 0, 1000, 719});
  EXPECT_EQ(m.letterbox.image_height, 460);
  EXPECT_EQ(m.letterbox.pad_y, 90);
  EXPECT_FLOAT_EQ(m.letterbox.section_y(90), 0.0f);
  // Edges out of order are mapped as they are.
  EXPECT_EQ(SectionBoxMapping::of(640, 640, InferenceSection{0, 0, 640, 640}).frame_box(20, 20, 10, 10),
            (Rect{20.0f, 20.0f, -10.0f, -10.0f}));
}

// Whatever the letterbox let the model see of a square, at every phase of the scale, lies inside the box
// that a model marking exactly the model pixels it saw of it gets back.
TEST(SectionBoxMapping, ABoxOfTheSampledPixelsCoversTheSquareAtEveryPhase) {
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case c : {Case{1920, 1080}, Case{640, 480}, Case{722, 563}, Case{1000, 700}}) {
    const SectionBoxMapping m = SectionBoxMapping::of(640, 640, InferenceSection{0, 0, c.width, c.height});
    const std::int32_t step = static_cast<std::int32_t>(std::ceil(m.letterbox.scale));
    for (std::int32_t phase = 0; phase <= step; ++phase) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " phase " << phase);
      const std::int32_t first = 200 + phase, last = first + 99;  // a 100-pixel square's columns
      std::int32_t l = -1, r = -1;
      for (std::int32_t i = 0; i < m.letterbox.image_width; ++i) {
        const std::int32_t x = m.letterbox.sample_of(i);
        if (x < first || x > last) continue;
        if (l < 0) l = i;
        r = i + 1;
      }
      ASSERT_GE(l, 0);
      const float pad = static_cast<float>(m.letterbox.pad_x);
      const Rect box = m.frame_box(static_cast<float>(l) + pad, 0, static_cast<float>(r) + pad, 1);
      EXPECT_LE(std::floor(box.x), static_cast<float>(first));
      EXPECT_GE(std::ceil(box.x + box.width), static_cast<float>(last + 1));
      // And not much more: at most one model pixel beyond each edge.
      EXPECT_GT(box.x, static_cast<float>(first) - m.letterbox.scale - 1.0f);
      EXPECT_LT(box.x + box.width, static_cast<float>(last + 1) + m.letterbox.scale + 1.0f);
    }
  }
}

TEST_F(DecodeTest, ChannelFirstBoxesLandInFramePixels) {
  Output o(2, 3, 6, false);
  o.set(0, 0, {320, 320, 60, 30, 0.1f, 0.9f});
  const std::vector<InferenceSection> sections{{100, 50, 1920, 1080}};
  auto slots = decode_output(o.data, params(o), sections);
  ASSERT_TRUE(slots.has_value()) << slots.error().display_text();
  ASSERT_EQ(slots->size(), 2u);  // one list per batch slot, the second without a section
  EXPECT_TRUE((*slots)[1].empty());
  ASSERT_EQ((*slots)[0].size(), 1u);
  const Detection& d = (*slots)[0][0];
  // Model box (290, 305)–(350, 335), three section pixels a model pixel, widened by one and a half.
  EXPECT_NEAR(d.rect.x, 968.5f, 1e-2);
  EXPECT_NEAR(d.rect.y, 543.5f, 1e-2);
  EXPECT_NEAR(d.rect.width, 183.0f, 1e-2);
  EXPECT_NEAR(d.rect.height, 93.0f, 1e-2);
  EXPECT_FLOAT_EQ(d.score, 0.9f);
  EXPECT_EQ(d.content_kind, ContentKind::FemaleBreast);
  EXPECT_EQ(d.content_group, content_group_of(ContentKind::FemaleBreast));
  EXPECT_FALSE(d.track_id.has_value());
}

TEST_F(DecodeTest, ChannelFirstClassPickAndFilters) {
  Output o(1, 6, 9, false);  // 5 classes
  const float box[] = {100, 100, 10, 10};
  auto put = [&](std::size_t c, std::initializer_list<float> scores) {
    for (std::size_t k = 0; k < 4; ++k) o.at(0, c, k) = box[k] + 40.0f * c;  // apart, so nothing fuses
    std::size_t k = 4;
    for (float s : scores) o.at(0, c, k++) = s;
  };
  put(0, {0.7f, 0.7f, 0, 0, 0});  // tie: the lower class index (0, tummy)
  put(1, {0, 0.5f, 0, 0, 0});     // exactly at the threshold: kept
  put(2, {0, 0.49f, 0, 0, 0});    // below: dropped
  put(3, {0, 0, 0.95f, 0, 0});    // class 2 is mapped to nothing: dropped
  put(4, {0, 0, 0, 0, 0.8f});     // class 4, foot
  put(5, {0, 0, 0, 0, 0});        // nothing above 0: class 0 with score 0, under the threshold
  const std::vector<InferenceSection> sections{{0, 0, 640, 640}};
  auto slots = decode_output(o.data, params(o), sections);
  ASSERT_TRUE(slots.has_value());
  const auto& d = (*slots)[0];
  ASSERT_EQ(d.size(), 3u);  // ordered by score
  EXPECT_EQ(d[0].content_kind, ContentKind::Foot);
  EXPECT_EQ(d[1].content_kind, ContentKind::Tummy);
  EXPECT_FLOAT_EQ(d[1].score, 0.7f);
  EXPECT_EQ(d[2].content_kind, ContentKind::FemaleBreast);
  EXPECT_FLOAT_EQ(d[2].score, 0.5f);
}

TEST_F(DecodeTest, ChannelFirstKeepsBoxesPastTheSectionAndFourValuesScoreZero) {
  Output o(1, 1, 28, false);
  o.set(0, 0, {630, 320, 40, 40});
  o.at(0, 0, 4 + 1) = 0.9f;
  auto slots = decode_output(o.data, params(o), std::vector<InferenceSection>{{0, 0, 640, 640}});
  ASSERT_TRUE(slots.has_value());
  ASSERT_EQ((*slots)[0].size(), 1u);
  EXPECT_FLOAT_EQ((*slots)[0][0].rect.x + (*slots)[0][0].rect.width, 650.5f);

  // Four values: no class scores, so class 0 with score 0, which fusion never lets through.
  Output four(1, 2, 4, false);
  four.set(0, 0, {10, 10, 4, 4});
  DecodeParams p = params(four);
  p.score_threshold = 0.0f;
  slots = decode_output(four.data, p, std::vector<InferenceSection>{{0, 0, 640, 640}});
  ASSERT_TRUE(slots.has_value());
  EXPECT_TRUE((*slots)[0].empty());
}

TEST_F(DecodeTest, EndToEndCutsAtTheSectionAndDropsEmptyBoxes) {
  Output o(1, 5, 7, true);
  o.set(0, 0, {-50, -20, -10, 30, 0.9f, 1});      // wholly left of the section: dropped
  o.set(0, 1, {600, 600, 700, 700, 0.8f, 1.9f});  // past the right and bottom: cut; class 1.9 → 1
  o.set(0, 2, {100, 100, 120, 120, 0.7f, -3});    // negative class → 0 (tummy)
  o.set(0, 3, {200, 200, 220, 220, 0.95f, 2});    // unmapped class: dropped
  o.set(0, 4, {300, 300, 320, 320, 0.4f, 1});     // below the threshold
  const std::vector<InferenceSection> sections{{1000, 0, 640, 640}};
  auto slots = decode_output(o.data, params(o), sections);
  ASSERT_TRUE(slots.has_value());
  const auto& d = (*slots)[0];
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].rect, (Rect{1599.5f, 599.5f, 40.5f, 40.5f}));
  EXPECT_EQ(d[0].content_kind, ContentKind::FemaleBreast);
  EXPECT_EQ(d[1].rect, (Rect{1099.5f, 99.5f, 21, 21}));
  EXPECT_EQ(d[1].content_kind, ContentKind::Tummy);
}

TEST_F(DecodeTest, EmptyMappingYieldsNothing) {
  Output o(1, 1, 6, true);
  o.set(0, 0, {10, 10, 20, 20, 0.9f, 0});
  OutputContentKinds none;
  DecodeParams p = params(o);
  p.output_content_kinds = &none;
  auto slots = decode_output(o.data, p, std::vector<InferenceSection>{{0, 0, 640, 640}});
  ASSERT_TRUE(slots.has_value());
  EXPECT_TRUE((*slots)[0].empty());
}

TEST_F(DecodeTest, RefusesOutputsThatDoNotMatchTheLayout) {
  const std::vector<InferenceSection> sections{{0, 0, 640, 640}};
  Output o(2, 10, 6, false);
  DecodeParams p = params(o);
  p.batch_count = 3;  // the output is one slot short
  auto r = decode_output(o.data, p, sections);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display_text().find("Test model"), std::string::npos);

  Output e2e(1, 4, 5, true);  // five values cannot hold a class index
  r = decode_output(e2e.data, params(e2e), sections);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display_text().find("Test model"), std::string::npos);

  Output cf(1, 4, 3, false);
  EXPECT_FALSE(decode_output(cf.data, params(cf), sections).has_value());
}

}  // namespace
}  // namespace tessaly::inference
