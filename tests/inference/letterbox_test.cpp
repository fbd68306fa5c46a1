/*
 * Checks how sections of a frame are scaled into a model's planar float input. Several tests build
 * a TestFrame whose colours reveal which pixel was sampled, let run() turn the sections into
 * records and the records into input values, and compare model pixels read by at() with the frame
 * pixel expected there. fill_section_records has to come before letterbox_sections, which takes
 * its geometry and output offsets from the records. The last test calls both directly to provoke
 * refusals.
 */
#include "inference/letterbox.hpp"

#include <gtest/gtest.h>

namespace tessaly::inference {
namespace {

// A BGRA frame whose pixels encode their own position: B = x mod 256, G = y mod 256, R = high bits.
struct TestFrame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;

  // Pixel (300, 600) gets B = 44, G = 88 and R = 1 | (2 << 4) = 33. Four bits for each high part
  // keep positions distinct up to 4096 pixels a side.
  TestFrame(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &pixels[(std::size_t{y} * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(x & 255);
        p[1] = static_cast<std::uint8_t>(y & 255);
        p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));
        p[3] = 255;
      }
  }
  // The view points into pixels, so it must not outlive the frame. Rows are packed, four bytes a
  // pixel with no gap between them.
  FrameView view() const { return FrameView{pixels, width, height, std::size_t{width} * 4}; }
  // The three model values of pixel (x, y): blue, green, red.
  std::array<float, 3> values(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
  }
};

std::array<float, 3> at(const std::vector<float>& input, std::size_t offset, std::uint32_t w, std::uint32_t h,
                        std::uint32_t x, std::uint32_t y) {
  // Colours lie in whole planes, not interleaved: a pixel's green value is w * h elements after
  // its blue one, and red as far again.
  const std::size_t plane = std::size_t{w} * h;
  const std::size_t i = offset + std::size_t{y} * w + x;
  return {input[i], input[i + plane], input[i + 2 * plane]};
}

// Of the colours TestFrame generates here, only pixel (0, 0) has these values, so padding cannot
// pass for another sampled pixel.
constexpr std::array<float, 3> kBlack{0.0f, 0.0f, 0.0f};

std::vector<float> run(const TestFrame& frame, std::uint32_t w, std::uint32_t h,
                       const std::vector<InferenceSection>& sections) {
  std::vector<SectionInputRecord> records;
  fill_section_records(records, frame.width, frame.height, w, h, sections);
  // Garbage first: every element must be written.
  std::vector<float> input(3 * std::size_t{w} * h * sections.size(), 7.0f);
  // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(letterbox_sections(frame.view(), records, input).has_value());
  return input;
}

TEST(SectionInputRecord, LayoutAndOffsets) {
  static_assert(offsetof(SectionInputRecord, dstOffsetElements) == 32);
  // Starts with five records to show that filling replaces the list: two sections leave two.
  std::vector<SectionInputRecord> records(5);
  fill_section_records(records, 1920, 1080, 640, 640,
                       std::vector<InferenceSection>{{0, 0, 1056, 1080}, {864, 0, 1056, 1080}});
  ASSERT_EQ(records.size(), 2u);
  // The second section starts 3 * 640 * 640 = 1228800 elements in, counted in floats and not in
  // bytes.
  EXPECT_EQ(records[1], (SectionInputRecord{1920, 1080, 640, 640, 864, 0, 1056, 1080, 1228800, 0, 0, 0}));
  EXPECT_EQ(records[0].dstOffsetElements, 0);
}

TEST(Letterbox, FullHdSectionIntoASquareInput) {
  const TestFrame frame(1920, 1080);
  // The scale is 1920 / 640 = 3, so the image has 1080 / 3 = 360 rows with (640 - 360) / 2 = 140
  // black rows above it.
  const auto input = run(frame, 640, 640, {{0, 0, 1920, 1080}});
  for (std::uint32_t y = 0; y < 640; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) {
      // Each model pixel samples the middle of the three frame pixels it stands for.
      const auto expected = (y >= 140 && y < 500) ? frame.values(3 * x + 1, 3 * (y - 140) + 1) : kBlack;
      ASSERT_EQ(at(input, 0, 640, 640, x, y), expected) << x << "," << y;
    }
  }
}

TEST(Letterbox, SectionOfTheInputSizeIsCopiedPixelForPixel) {
  const TestFrame frame(100, 80);
  const auto input = run(frame, 32, 16, {{50, 40, 32, 16}});
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) ASSERT_EQ(at(input, 0, 32, 16, x, y), frame.values(50 + x, 40 + y));
}

TEST(Letterbox, OddBorderGoesToTheBottom) {
  const TestFrame frame(64, 22);
  const auto input = run(frame, 32, 32, {{0, 0, 64, 22}});
  // s = 2: the image is 32 × 11 rows, with 10 black rows above and 11 below.
  for (std::uint32_t y = 0; y < 32; ++y) {
    const bool image = y >= 10 && y < 21;
    EXPECT_EQ(at(input, 0, 32, 32, 5, y), image ? frame.values(11, 2 * (y - 10) + 1) : kBlack) << y;
  }
}

TEST(Letterbox, ReadsOutsideTheFrameTakeTheNearestEdgePixel) {
  const TestFrame frame(10, 10);
  // The section reaches past the frame's last pixel, 9. Model pixel (9, 2) asks for (14, 7) and
  // gets (9, 7): each axis is clamped on its own.
  const auto input = run(frame, 10, 10, {{5, 5, 10, 10}});
  EXPECT_EQ(at(input, 0, 10, 10, 0, 0), frame.values(5, 5));
  EXPECT_EQ(at(input, 0, 10, 10, 4, 4), frame.values(9, 9));
  EXPECT_EQ(at(input, 0, 10, 10, 9, 2), frame.values(9, 7));
  EXPECT_EQ(at(input, 0, 10, 10, 9, 9), frame.values(9, 9));
}

TEST(Letterbox, EmptySectionGivesABlackImage) {
  const TestFrame frame(10, 10);
  for (const InferenceSection s : {InferenceSection{2, 2, 0, 5}, InferenceSection{2, 2, 0, 0}}) {
    const auto input = run(frame, 8, 8, {s});
    // run() prefills the input with 7, so zeros prove that black is written even with nothing to
    // sample.
    for (float v : input) ASSERT_EQ(v, 0.0f);
  }
}

TEST(Letterbox, SectionsFollowEachOtherWithPlanesBlueGreenRed) {
  TestFrame frame(20, 10);
  // Left half pure blue, right half pure red.
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) {
      std::uint8_t* p = &frame.pixels[(std::size_t{y} * 20 + x) * 4];
      p[0] = x < 10 ? 255 : 0;
      p[1] = 0;
      p[2] = x < 10 ? 0 : 255;
    }
  const auto input = run(frame, 10, 10, {{0, 0, 10, 10}, {10, 0, 10, 10}});
  // Two sections of three 100-element planes: blue, green and red start at 0, 100 and 200, then at
  // 300, 400 and 500.
  ASSERT_EQ(input.size(), 600u);
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(input[i], 1.0f);        // section 0, blue
    ASSERT_EQ(input[200 + i], 0.0f);  // section 0, red
    ASSERT_EQ(input[300 + i], 0.0f);  // section 1, blue
    ASSERT_EQ(input[500 + i], 1.0f);  // section 1, red
  }
}

TEST(Letterbox, RefusesRecordsThatDoNotFitTheFrameOrTheInput) {
  const TestFrame frame(10, 10);
  std::vector<SectionInputRecord> records;
  // Room for exactly one 8 × 8 section; the 7s mark elements that no call has written.
  std::vector<float> input(3 * 8 * 8, 7.0f);

  // The record claims a frame 12 pixels wide, the view only 10.
  fill_section_records(records, 12, 10, 8, 8, std::vector<InferenceSection>{{0, 0, 10, 10}});
  EXPECT_FALSE(letterbox_sections(frame.view(), records, input).has_value());

  // Two sections need 384 elements, and the input holds 192.
  fill_section_records(records, 10, 10, 8, 8, std::vector<InferenceSection>{{0, 0, 10, 10}, {0, 0, 10, 10}});
  EXPECT_FALSE(letterbox_sections(frame.view(), records, input).has_value());

  fill_section_records(records, 10, 10, 8, 8, std::vector<InferenceSection>{{0, 0, 10, 10}});
  FrameView short_frame = frame.view();
  // The view still claims 10 × 10 pixels, which take 400 bytes.
  short_frame.pixels = short_frame.pixels.first(100);
  EXPECT_FALSE(letterbox_sections(short_frame, records, input).has_value());
  // Each of the three refusals must come before anything is written.
  for (float v : input) ASSERT_EQ(v, 7.0f);
}

}  // namespace
}  // namespace tessaly::inference
