#pragma once

// What the frame painting tests share: the censor configuration written as the page's JSON over the
// real defaults, a context made from it, the fixture frame read from its PNG file, frames painted onto
// a surface wrapped over their pixels, pictures written to the artifacts folder, and colour probes.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/read_file.hpp"
#include "canvas/image_codec.hpp"
#include "canvas/surface.hpp"
#include "censoring/censoring_context.hpp"
#include "censoring/frame_detections.hpp"
#include "codec/json/reader.hpp"
#include "codec/json/record_writer.hpp"
#include "painter_fixture.hpp"
#include "state/default_state.hpp"

namespace tessaly::censoring::test {

using nlohmann::json;

// The real defaults' censor configuration as the page writes it.
inline const json& default_censor_json() {
  static const json defaults = [] {
    auto d = state::default_persistent_state();
    if (!d) throw std::runtime_error("defaults");
    std::string text;
    if (!codec::json::write_value(text, d->censor_config)) throw std::runtime_error("write");
    return json::parse(text);
  }();
  return defaults;
}

// A per-kind configuration: the default of that kind (its key in the configuration, such as
// "defaultBarCensorConfig") with `patch` merged into it.
inline json kind_config(std::string_view default_key, const json& patch = json::object()) {
  json c = default_censor_json().at(std::string(default_key));
  c.merge_patch(patch);
  return c;
}

// A selection of `censor_kind` (its number) over `content_kinds`, without configurations of its own;
// `patch` adds them and other fields.
inline json selection(int censor_kind, std::vector<int> content_kinds, int mode = 0, const json& patch = {}) {
  json s = {{"id", 0},
            {"isJoinedWithPreviousSelection", false},
            {"name", "selection"},
            {"censorKind", censor_kind},
            {"contentKinds", json::object()},
            {"mode", mode}};
  for (const char* key : {"barCensorConfig", "pixelCensorConfig", "blurCensorConfig", "noiseCensorConfig",
                          "triangleCensorConfig", "boxCensorConfig", "glitchCensorConfig", "stickerCensorConfig",
                          "sobelCensorConfig", "splatterCensorConfig", "randomCensorConfig"})
    s[key] = nullptr;
  for (int k : content_kinds) s["contentKinds"][std::to_string(k)] = true;
  if (patch.is_object())
    for (const auto& [key, value] : patch.items()) s[key] = value;
  return s;
}

// The renderer's configuration: the defaults with each member of `patch` in place of the default's
// (whole), read as the page's partial configuration.
inline RendererCensorConfig censor_config(const json& patch) {
  json j = default_censor_json();
  for (const auto& [key, value] : patch.items()) j[key] = value;
  auto partial = codec::json::from_json_value<config::PartialCensorConfig>(j);
  EXPECT_TRUE(partial.has_value()) << (partial ? "" : partial.error().display_text());
  RendererCensorConfig config;
  if (partial) merge_partial_censor_config(std::move(*partial), config);
  return config;
}

// Content kind labels as the display process makes them: the exposed flag on the uncovered kinds, the
// explicit flag on female breast, female genitals, male genitals and anus.
inline std::vector<ContentKindLabel> content_kind_labels() {
  std::vector<ContentKindLabel> labels;
  for (std::uint32_t k = 0; k < 26; ++k) {
    ContentKindLabel l;
    l.code = "KIND_" + std::to_string(k);
    l.singular_name = "Kind " + std::to_string(k);
    l.plural_name = "Kinds " + std::to_string(k);
    l.content_kind = k;
    l.group = k / 2;
    for (std::uint32_t e : {0u, 2u, 4u, 6u, 9u, 10u, 15u, 17u, 19u})
      if (k == e) l.exposed = 1;
    for (std::uint32_t e : {4u, 6u, 9u, 19u})
      if (k == e) l.explicit_ = 1;
    labels.push_back(std::move(l));
  }
  return labels;
}

inline CensoringContext make_context(RendererCensorConfig config, std::vector<config::CaptionPack> caption_packs = {},
                                     std::uint64_t seed = 1, std::vector<LoadedStickerPack> sticker_packs = {}) {
  auto fonts = canvas::FontRegistry::with_default_typeface();
  EXPECT_TRUE(fonts.has_value());
  auto context = new_censoring_context(CensoringContextParts{.content_kind_labels = content_kind_labels(),
                                                             .censor_config = std::move(config),
                                                             .loaded_sticker_packs = std::move(sticker_packs),
                                                             .loaded_caption_packs = std::move(caption_packs),
                                                             .font_registry = std::move(*fonts),
                                                             .rng = std::make_unique<core::SeededRng>(seed)});
  EXPECT_TRUE(context.has_value());
  return std::move(*context);
}

// 256 × 160, opaque: red = x, green = 64 + y / 2, blue 128, except 4-pixel black and white columns in
// the square (32, 32)-(96, 96).
inline const canvas::Image& fixture_frame() {
  static const canvas::Image frame = [] {
    auto image = canvas::decode_image(
        tessaly::testing::read_bytes(std::filesystem::path(TESSALY_CENSOR_FRAMES_DIR) / "ramps_and_stripes.png"));
    if (!image) throw std::runtime_error(image.error().message());
    return std::move(*image);
  }();
  return frame;
}

inline void write_artifact(const canvas::Image& image, std::string_view name) {
  const std::filesystem::path dir(TESSALY_TEST_ARTIFACTS_DIR);
  std::filesystem::create_directories(dir);
  auto png = canvas::encode_png(image);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  std::ofstream(dir / (std::string(name) + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

// The frame's pixels with a surface wrapped over them, as the display process paints its frame.
struct WrappedFrame {
  std::vector<canvas::Pixel> pixels;
  canvas::Surface surface;

  explicit WrappedFrame(const canvas::Image& image)
      : pixels(image.pixels().begin(), image.pixels().end()),
        surface(*canvas::Surface::wrap(pixels.data(), image.width(), image.height(),
                                       static_cast<std::size_t>(image.width()))) {}
  Rgba at(std::int32_t x, std::int32_t y) { return canvas::test::at(surface, x, y); }
};

inline Rgba rgba_of(const canvas::Image& image, std::int32_t x, std::int32_t y) {
  return canvas::test::rgba(image.pixel(x, y));
}

struct Found {
  canvas::Rect box;
  std::uint32_t content_kind = 4;
  float score = 0.9f;
  std::uint32_t track_id = 0;
};

inline FrameDetections frame_detections(const std::vector<Found>& found) {
  FrameDetections d;
  for (const Found& f : found) {
    d.boxes.push_back(f.box);
    d.content_kinds.push_back(f.content_kind);
    d.scores.push_back(f.score);
    d.track_ids.push_back(f.track_id);
  }
  return d;
}

// Ten detections of 130 × 100 spread over a frame of at least 900 × 400.
inline std::vector<Found> ten_detections() {
  std::vector<Found> found;
  for (int i = 0; i < 10; ++i) {
    const float x = 40.0f + static_cast<float>(i % 5) * 180.0f, y = 60.0f + static_cast<float>(i / 5) * 240.0f;
    found.push_back({{x, y, x + 130, y + 100}, 4, 0.9f, static_cast<std::uint32_t>(i + 1)});
  }
  return found;
}

}  // namespace tessaly::censoring::test
