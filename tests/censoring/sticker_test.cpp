// The sticker censor: pack loading, the choice and memory of stickers, placement, and the flows.

#include <functional>

#include <gtest/gtest.h>

#include "canvas/image_encoders.hpp"
#include "canvas/surface.hpp"
#include "censoring/sticker.hpp"
#include "core/log.hpp"
#include "core/rng.hpp"
#include "support/pixels.hpp"

namespace tessaly::censoring {
namespace {

using tessaly::testing::hash_text;
using tessaly::testing::pixel_hash;
using tessaly::testing::pixels_of;
using tessaly::testing::same_pixels;

using canvas::testing::encode_gif;
using canvas::testing::encode_jpeg;
using canvas::testing::encode_png;
using canvas::testing::png_header_only;

// The copy is sized from the vector first, because `memcpy` writes into storage that must already
// exist. The encoders return plain byte vectors while a sticker's `img` holds `config::Bytes`, so
// each test picture passes through here.
config::Bytes bytes_of(const std::vector<std::uint8_t>& v) {
  config::Bytes out(v.size());
  std::memcpy(out.data(), v.data(), v.size());
  return out;
}

// Everything but the name and the picture is fixed, and the values differ from one another, so a
// loader that swapped or dropped a field would fail the checks in the load test. 1.25 is exact in
// binary, which lets the scale be compared with plain equality.
config::Sticker record(std::string name, std::vector<std::uint8_t> img) {
  config::Sticker s;
  s.name = std::move(name);
  s.img = bytes_of(img);
  s.width = 7;  // not the picture's size: kept as given
  s.height = 9;
  s.scale = 1.25f;
  s.chance = 2;
  s.groups = {"g"};
  s.classes = {4, 5};
  return s;
}

// Two pixels in one row: opaque red, then red with alpha 0. The second tells whether alpha
// survives decoding: it must come back as 0, its red gone with its alpha, and not as opaque red.
std::vector<std::uint8_t> red_png() { return encode_png(2, 1, {255, 0, 0, 255, 255, 0, 0, 0}); }

TEST(StickerLoadTest, EmptyPackAndEveryFormat) {
  // A pack without stickers is a success that keeps its name, not an error.
  auto empty = load_sticker_pack({{}, "empty"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "empty");
  EXPECT_TRUE(empty->stickers.empty());

  config::StickerPack pack;
  pack.name = "p";
  // The JPEG's 192 bytes are 8 × 8 pixels of three channels, all mid-grey. JPEG has no alpha, so
  // the loader has to supply 255 itself, which is checked further down.
  pack.stickers = {record("png", red_png()), record("jpeg", encode_jpeg(8, 8, std::vector<std::uint8_t>(192, 128))),
                   record("gif", encode_gif())};
  auto loaded = load_sticker_pack(std::move(pack));
  ASSERT_TRUE(loaded) << loaded.error().message();
  // An assertion rather than an expectation, since the lines below index three entries. The order
  // of the pack is kept: PNG, JPEG, GIF.
  ASSERT_EQ(loaded->stickers.size(), 3u);
  const LoadedSticker& png = *loaded->stickers[0];
  EXPECT_EQ(png.name, "png");
  EXPECT_EQ(png.image.width(), 2);
  EXPECT_EQ(png.image.pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(png.image.pixel(1, 0), 0u) << "alpha kept";
  // From here on the fields must be those of the record. The picture is 2 × 1, so a loader that
  // took the size from the decoded image would give 2 and 1 in place of 7 and 9.
  EXPECT_EQ(png.width, 7);
  EXPECT_EQ(png.height, 9);
  EXPECT_EQ(png.scale, 1.25f);
  EXPECT_EQ(png.chance, 2);
  EXPECT_EQ(png.groups, (std::vector<std::string>{"g"}));
  EXPECT_EQ(png.classes, (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(loaded->stickers[1]->image.width(), 8);
  EXPECT_EQ(canvas::pixel_a(loaded->stickers[1]->image.pixel(3, 3)), 255) << "an opaque JPEG";
  EXPECT_EQ(loaded->stickers[2]->image.pixel(0, 0), 0xFFFF0000u);
}

TEST(StickerLoadTest, AStickerThatCannotBeDecodedFailsThePack) {
  const auto png = red_png();
  // Cutting 20 bytes removes the 12-byte end chunk and the last 8 bytes of the chunk before it.
  // The signature and header stay, so the data is still recognised as PNG and fails as corrupt,
  // not as "no image".
  const std::vector<std::uint8_t> truncated(png.begin(), png.end() - 20);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> third;
    const char* cause;
  } cases[] = {{"no image", {'n', 'o', 'p', 'e'}, "No image could be decoded"},
               {"truncated PNG", truncated, "PNG data is corrupt: "},
               {"PNG header of 100000 × 100000", png_header_only(100000, 100000),
                "PNG image of 100000 × 100000 pixels is larger than 8192 × 8192 pixels in all"}};
  // The third case has only a header: its 10,000,000,000 pixels exceed the limit of 8192 × 8192 =
  // 67,108,864, so the size must be refused from the header, before any pixel data is needed.
  for (const Case& c : cases) {
    // Made anew for each case, so the count of one warning below covers this load alone.
    core::log::ScopedCapture capture(core::log::Level::Warn);
    config::StickerPack pack;
    pack.name = "Pack A";
    // Two good stickers come first: one bad picture must fail the whole pack, not leave a pack of
    // two.
    pack.stickers = {record("one", png), record("two", png), record("three", c.third)};
    auto loaded = load_sticker_pack(std::move(pack));
    ASSERT_FALSE(loaded) << c.name;
    // The error is a chain of three: the sticker, the decoding, then the decoder's own cause. Only
    // the last differs between the cases, and it is matched by its start because the text after
    // "corrupt: " is left open. Each link is asserted to be non-null before it is followed.
    const GeneralError& e = loaded.error();
    EXPECT_EQ(e.message(), "Failed to load sticker") << c.name;
    ASSERT_NE(e.source(), nullptr);
    EXPECT_EQ(e.source()->display_text(), "Failded to decode image") << c.name;
    ASSERT_NE(e.source()->source(), nullptr);
    EXPECT_TRUE(e.source()->source()->display_text().starts_with(c.cause)) << c.name;
    // The error's top message names neither the sticker nor the pack, so the single warning has to
    // carry both for a user to find the bad picture.
    ASSERT_EQ(capture.messages().size(), 1u) << c.name;
    EXPECT_NE(capture.messages()[0].find("\"three\""), std::string::npos) << capture.messages()[0];
    EXPECT_NE(capture.messages()[0].find("\"Pack A\""), std::string::npos) << capture.messages()[0];
  }
}

// No image is set: choosing depends on the name, chance, classes and groups alone. The result is
// shared and const, so tests can tell by pointer whether the very same sticker came back.
StickerPtr sticker(std::string name, float chance, std::vector<std::int32_t> classes,
                   std::vector<std::string> groups = {}) {
  LoadedSticker s;
  s.name = std::move(name);
  s.width = 10;
  s.height = 10;
  s.scale = 1;
  s.chance = chance;
  s.classes = std::move(classes);
  s.groups = std::move(groups);
  return std::make_shared<const LoadedSticker>(std::move(s));
}

// The id stands for the tracked object and the class index for the kind of body part. The memory
// tests vary the two separately.
Detection det(std::uint32_t id, std::uint32_t class_index) {
  Detection d;
  d.id = id;
  d.class_index = class_index;
  return d;
}

config::StickerCensorEffectConfig effect(std::vector<std::string> sources, config::StickerDrawMode mode,
                                         bool single = false) {
  return {mode, single, std::move(sources)};
}

// A null pick, meaning that nothing fits, becomes the word "none", so the table of cases can name
// it like a sticker.
std::string name_of(const StickerPtr& s) { return s ? s->name : "none"; }

TEST(StickerPickTest, Choice) {
  // "cats" is deliberately both a pack and a group of the sticker "dog" in another pack. Naming it
  // as a source therefore reaches "one" and "dog", while with a single source the pack wins and
  // only "one" may come.
  const std::vector<LoadedStickerPack> packs = {
      {{sticker("zero", 0, {1}), sticker("one", 1, {1}), sticker("face", 1, {2}, {"faces"})}, "cats"},
      {{sticker("dog", 1, {1}, {"cats"})}, "dogs"},
      {{sticker("never", 0, {1}), sticker("nor", 0, {1})}, "weightless"},
  };
  using M = config::StickerDrawMode;
  struct Case {
    const char* name;
    config::StickerCensorEffectConfig cfg;
    std::optional<Detection> d;
    std::string expected;  // the names that may come, separated by |
  } cases[] = {
      {"chance 0 is never chosen", effect({"dogs", "cats"}, M::PerDetection, true), det(1, 1), "one|dog"},
      {"every chance 0: none", effect({"weightless"}, M::PerDetection), det(1, 1), "none"},
      {"the pack and the group of a name", effect({"cats"}, M::PerDetection), det(1, 1), "one|dog"},
      {"class filter", effect({"cats"}, M::PerDetection), det(1, 2), "face"},
      {"no sticker of the class", effect({"cats"}, M::PerDetection), det(1, 9), "none"},
      {"a group across packs", effect({"faces"}, M::PerDetection), det(1, 2), "face"},
      {"a name of a pack and a group: the pack", effect({"cats"}, M::PerDetection, true), det(1, 1), "one"},
      {"single source without sources", effect({}, M::PerDetection, true), det(1, 1), "none"},
  };
  for (const Case& c : cases) {
    // Ten seeds vary the draw, and the memory is fresh each time so that no earlier pick can
    // decide a later one. This shows that no pick falls outside the permitted names, not that
    // every permitted name turns up.
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
      core::SeededRng rng(seed);
      StickerMemory memory;
      const std::string got = name_of(pick_sticker(rng, packs, memory, c.d ? &*c.d : nullptr, c.cfg));
      // Both sides are wrapped in bars so that only whole names match. Without them a pick of
      // "one" would be found inside an expected "none" and pass wrongly.
      EXPECT_TRUE(("|" + c.expected + "|").find("|" + got + "|") != std::string::npos) << c.name << ": " << got;
    }
  }
}

TEST(StickerPickTest, MemoryAcrossFrames) {
  // Class 1 has three equally likely stickers, so a pick that forgot its earlier choice would
  // agree with it only about one time in three. Class 2 has just "b1", which makes the expected
  // name certain.
  const std::vector<LoadedStickerPack> packs = {
      {{sticker("a1", 1, {1}), sticker("a2", 1, {1}), sticker("a3", 1, {1}), sticker("b1", 1, {2})}, "p"}};
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    core::SeededRng rng(seed);
    // Per body part: one class, one sticker for every detection of it; a newly seen class gets its own.
    StickerMemory parts;
    const auto part = effect({"p"}, config::StickerDrawMode::PerBodyPart);
    // `d1` and `d2` are different objects of the same class, and `d3` is of another class.
    const Detection d1 = det(1, 1), d2 = det(2, 1), d3 = det(3, 2);
    const StickerPtr first = pick_sticker(rng, packs, parts, &d1, part);
    for (int frame = 0; frame < 5; ++frame) {
      // Pointers are compared, so the same sticker object must return, for the second detection as
      // well as for the first.
      EXPECT_EQ(pick_sticker(rng, packs, parts, &d1, part), first);
      EXPECT_EQ(pick_sticker(rng, packs, parts, &d2, part), first);
    }
    EXPECT_EQ(name_of(pick_sticker(rng, packs, parts, &d3, part)), "b1") << "the new class is not given class 1's";

    // Per detection: each object keeps its own; a new class index gets a new fitting sticker.
    StickerMemory objects;
    const auto object = effect({"p"}, config::StickerDrawMode::PerDetection);
    const StickerPtr kept = pick_sticker(rng, packs, objects, &d1, object);
    for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(pick_sticker(rng, packs, objects, &d1, object), kept);
    // The same id as `d1` with class 2: the remembered sticker is only for class 1, so it must be
    // replaced instead of kept.
    const Detection changed = det(1, 2);
    EXPECT_EQ(name_of(pick_sticker(rng, packs, objects, &changed, object)), "b1");
  }
}

// A 100 × 50 sticker in a 300 × 300 area. Cover takes the larger ratio, 300 / 50 = 6, giving 600 ×
// 300 centred on 150, so x runs from -150 to 450. Scale 1.5 makes that 900 × 450. Contain takes
// the smaller ratio, 3, giving 300 × 150 and y from 75 to 225.
TEST(StickerPlacementTest, CoverAndContainFits) {
  LoadedSticker s;
  s.width = 100;
  s.height = 50;
  s.scale = 1;
  struct Case {
    const char* name;
    float scale;
    bool contain;
    canvas::Rect expected;
  } cases[] = {
      {"cover, scale 1", 1, false, {-150, 0, 450, 300}},
      {"cover, scale 1.5", 1.5f, false, {-300, -75, 600, 375}},
      {"contain", 1, true, {0, 75, 300, 225}},
  };
  for (const Case& c : cases) {
    s.scale = c.scale;
    const auto d = sticker_destination(s, {0, 0, 300, 300}, c.contain);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->left, c.expected.left) << c.name;
    EXPECT_EQ(d->top, c.expected.top) << c.name;
    EXPECT_EQ(d->right, c.expected.right) << c.name;
    EXPECT_EQ(d->bottom, c.expected.bottom) << c.name;
  }
  // With a height of 0 there is no ratio to fit by, so the result is empty rather than a
  // rectangle.
  s.height = 0;
  EXPECT_FALSE(sticker_destination(s, {0, 0, 300, 300}, false)) << "a record size not above 0 draws nothing";
}

TEST(StickerFlowTest, InverseShowsTheFrameThroughEachStickersSilhouette) {
  // A solid blue 4 × 4 sticker with a transparent right half.
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) rgba.insert(rgba.end(), {0, 0, 255, static_cast<std::uint8_t>(x < 2 ? 255 : 0)});
  LoadedSticker s;
  s.name = "half";
  s.image = canvas::Image::from_rgba_unpremultiplied(4, 4, rgba);
  s.width = 2;  // the record's size, smaller than the picture: fitted by it, drawn whole
  s.height = 2;
  s.scale = 1;
  s.chance = 1;
  s.classes = {1};
  const std::vector<LoadedStickerPack> packs = {{{std::make_shared<const LoadedSticker>(s)}, "p"}};

  auto frame_surface = *canvas::Surface::make(100, 100);
  frame_surface.canvas().clear(canvas::Color4f::from_argb(0xFFFF0000));
  // Left without the frame's red on purpose: any red found after the inverse flow must have come
  // from the snapshot passed in.
  auto target = *canvas::Surface::make(100, 100);
  core::SeededRng rng(1);
  StickerMemory memory;
  // Its sticker's halves meet at x = 20, smoothed by the resampling over a few pixels.
  const std::vector<DetectionGroup> areas = {{{det(3, 1)}, {0, 20, 40, 60}}};
  ASSERT_TRUE(paint_sticker_censor(rng, target.canvas(), frame_surface.snapshot(), packs, memory, areas, true,
                                   effect({"p"}, config::StickerDrawMode::PerBodyPart)));
  // The background sticker (contain over 100 × 100) covers the left half blue; the frame shows right.
  EXPECT_EQ(target.pixel(10, 80), 0xFF0000FFu);
  EXPECT_EQ(target.pixel(80, 80), 0xFFFF0000u);
  // The area's sticker cuts its opaque left half out of the background: the frame shows there.
  EXPECT_EQ(target.pixel(8, 40), 0xFFFF0000u);
  // Its transparent half cuts nothing.
  EXPECT_EQ(target.pixel(32, 40), 0xFF0000FFu);

  // Regular: the sticker over the area, the frame untouched around it.
  auto regular = *canvas::Surface::make(100, 100);
  // This target starts as the frame's red, so the pixels outside the sticker show whether the flow
  // leaves them alone.
  regular.canvas().clear(canvas::Color4f::from_argb(0xFFFF0000));
  ASSERT_TRUE(paint_sticker_censor(rng, regular.canvas(), frame_surface.snapshot(), packs, memory, areas, false,
                                   effect({"p"}, config::StickerDrawMode::PerBodyPart)));
  EXPECT_EQ(regular.pixel(8, 40), 0xFF0000FFu);
  // Inside the area but under the sticker's transparent half, so red remains. The next sample lies
  // below the area, which ends at y = 60.
  EXPECT_EQ(regular.pixel(35, 40), 0xFFFF0000u);
  EXPECT_EQ(regular.pixel(10, 80), 0xFFFF0000u);
}

// The stickers' exact pixels, as a hash of the painted frame per flow: any change to what is drawn shows
// here. A sticker with soft edges and a translucent middle, scaled down, up, and past the frame's edges.
TEST(StickerFlowTest, PaintsTheSamePixelsAsBefore) {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 48; ++x) {
      // The middle is x from 17 to 31 and y from 23 to 41, at alpha 96. Elsewhere every third
      // diagonal is fully transparent, so resampling has to blend hard alpha steps all over the
      // picture.
      const bool middle = std::abs(x - 24) < 8 && std::abs(y - 32) < 10;
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 5), static_cast<std::uint8_t>(y * 4), 200,
                               static_cast<std::uint8_t>(middle             ? 96
                                                         : (x + y) % 3 == 0 ? 0
                                                                            : 255)});
    }
  }
  LoadedSticker s;
  s.name = "soft";
  s.image = canvas::Image::from_rgba_unpremultiplied(48, 64, rgba);
  s.width = 48;
  s.height = 64;
  s.scale = 1.1f;
  s.chance = 1;
  // Both classes used by the areas below, so this one sticker fits every detection and the random
  // choice cannot change the picture.
  s.classes = {0, 1};
  const std::vector<LoadedStickerPack> packs = {{{std::make_shared<const LoadedSticker>(s)}, "p"}};
  // A gradient, so that a sticker blended at the wrong place or with the wrong weight changes the
  // hash. The red channel wraps: at the last pixel 159 + 119 = 278 becomes 22.
  std::vector<canvas::Pixel> frame_pixels;
  for (std::uint32_t y = 0; y < 120; ++y) {
    for (std::uint32_t x = 0; x < 160; ++x)
      frame_pixels.push_back(
          canvas::make_pixel(255, static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(x * 3 / 2), 0));
  }
  const canvas::Image frame = canvas::Image::from_pixels(160, 120, std::move(frame_pixels));
  // The third area runs past the right side at 160 and above the top at 0. The fourth has
  // fractional edges, so placement that rounds to whole pixels would show in the hash.
  const std::vector<DetectionGroup> areas = {{{det(1, 0)}, {10, 12, 40, 50}},
                                             {{det(2, 1)}, {50, 20, 150, 110}},
                                             {{det(3, 0)}, {140, -10, 190, 40}},
                                             {{det(4, 1)}, {30.5f, 70.25f, 61.5f, 99.75f}}};
  // With captions each sticker is drawn in turn, its caption after it (here none, so the pixels are the
  // regular flow's).
  std::size_t captions = 0;
  // Draws nothing and reports success, counting its calls so the end of the test can tell that it
  // was really used.
  const std::function<Result<void, GeneralError>(std::size_t)> no_caption = [&](std::size_t) {
    ++captions;
    return Result<void, GeneralError>{};
  };
  struct Case {
    const char* name;
    bool inverse;
    bool captioned;
    std::uint64_t hash;
  } cases[] = {{"regular", false, false, 0xd9ae2c07a29f31a0u},
               {"captioned", false, true, 0xd9ae2c07a29f31a0u},
               {"inverse", true, false, 0x2ee2140124b68289u}};
  for (const Case& c : cases) {
    auto target = *canvas::Surface::make(160, 120);
    target.canvas().draw_image(frame, 0, 0);
    core::SeededRng rng(1);
    StickerMemory memory;
    // For the other cases `nullptr` becomes an empty function, which means no captions.
    const auto caption = c.captioned ? no_caption : nullptr;
    ASSERT_TRUE(paint_sticker_censor(rng, target.canvas(), frame, packs, memory, areas, c.inverse,
                                     effect({"p"}, config::StickerDrawMode::PerDetection), caption))
        << c.name;
    const std::vector<canvas::Pixel> drawn = pixels_of(target);
    const std::uint64_t hash = pixel_hash(drawn);
    // On a mismatch the message gives the hash of what was painted, along with the surface's size.
    EXPECT_EQ(hash, c.hash) << c.name << ": " << hash_text(hash, target.width(), target.height());
    // The next frame, with the same stickers at the same places, paints the same pixels again.
    auto next = *canvas::Surface::make(160, 120);
    // A fresh surface with the frame drawn again, while `rng` and `memory` carry on from the first
    // paint. A difference can then only come from state kept between frames, not from pixels left
    // behind.
    next.canvas().draw_image(frame, 0, 0);
    ASSERT_TRUE(paint_sticker_censor(rng, next.canvas(), frame, packs, memory, areas, c.inverse,
                                     effect({"p"}, config::StickerDrawMode::PerDetection), caption))
        << c.name;
    EXPECT_PRED_FORMAT3(same_pixels, pixels_of(next), drawn, next.width()) << c.name;
  }
  // Only the captioned case passes the callback, and it paints two frames of four areas: 2 × 4 = 8
  // calls, one for each area in each frame.
  EXPECT_EQ(captions, 2 * areas.size());
}

}  // namespace
}  // namespace tessaly::censoring
