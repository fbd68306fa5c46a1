/*
 * Checks how a paint provider loads fonts and sticker packs from files, what it does with files it
 * cannot use, and when an update makes it load again. The fixture writes real pack files into a
 * temporary directory through the pack writer and passes the returned paths on in the
 * configuration. Loading failures do not fail the provider; they are logged, so the tests count
 * error events from the paint provider's log target. A separate test pins rows of the detection
 * label table.
 */
#include "display_process/paint_provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "../support/read_file.hpp"
#include "../support/temp_dir.hpp"
#include "canvas/image_codec.hpp"
#include "core/log.hpp"
#include "packs/pack_files.hpp"

namespace tessaly::display_process {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPaintTarget = "tessaly_lib::display_process::paint_provider";

config::Bytes bytes_of(std::span<const std::uint8_t> b) {
  config::Bytes out(b.size());
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

class PaintResources : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Writes the font file's bytes as a pack and returns the path the writer chose for it. The
  // family in the details is a parameter of its own, so a test can make it contradict the font
  // data. The name is copied into the update, not moved, because it is needed again to look up the
  // path.
  fs::path write_font(std::string name, const fs::path& ttf, std::string family_in_details) {
    config::HashMapUpdate<config::Font> update;
    config::Font font;
    font.data = bytes_of(tessaly::testing::read_bytes(ttf));
    font.details.family_name = std::move(family_in_details);
    update.added.emplace(name, std::move(font));
    auto written = packs::write_pack_files(dir_, update);
    EXPECT_TRUE(written) << written.error().display_text();
    return written->added.at(name);
  }
  // Writes a pack of count stickers sharing one 2x2 picture and returns its path. The sticker at
  // corrupt_index gets 16 bytes that are no image; -1 matches no index and leaves the pack whole.
  // The name inside the pack differs from its key, so a test can tell which of the two the loader
  // uses.
  fs::path write_stickers(std::string name, int count, int corrupt_index) {
    const auto png = canvas::encode_png(canvas::Image::from_pixels(2, 2, std::vector<canvas::Pixel>(4, 0xffff0000u)));
    EXPECT_TRUE(png);
    config::StickerPack pack;
    pack.name = name + " inside";
    for (int i = 0; i < count; ++i) {
      config::Sticker s;
      s.name = "s" + std::to_string(i);
      s.img = i == corrupt_index ? config::Bytes(16, std::byte{0x42}) : bytes_of(*png);
      s.width = s.height = 2;
      pack.stickers.push_back(std::move(s));
    }
    config::HashMapUpdate<config::StickerPack> update;
    update.added.emplace(name, std::move(pack));
    auto written = packs::write_pack_files(dir_, update);
    EXPECT_TRUE(written) << written.error().display_text();
    return written->added.at(name);
  }
  // Keeps only errors logged under the paint provider's target, so messages from other parts do
  // not disturb the counts.
  static std::vector<core::log::Event> paint_errors(const core::log::ScopedCapture& capture) {
    std::vector<core::log::Event> out;
    for (auto& e : capture.events())
      if (e.level == core::log::Level::Error && e.target == kPaintTarget) out.push_back(e);
    return out;
  }

  // Must stay above dir_, which is initialised from it.
  tessaly::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(PaintResources, UnreadableFilesAreEachOneErrorAndNeverAWait) {
  const fs::path fifo = dir_ / "fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  config::PersistentState state;
  // Opening a FIFO for reading blocks while it has no writer, and /dev/zero has no end. A loader
  // that simply read each path would hang on both, so each has to end in an IO error like the
  // missing file.
  state.censor_config.font_paths = {{"missing", dir_ / "missing.bin"}, {"fifo", fifo}, {"zero", "/dev/zero"}};
  core::log::ScopedCapture capture;
  auto provider = new_paint_provider(state, 1.0);
  ASSERT_TRUE(provider) << render_error_report(provider.error());
  const auto errors = paint_errors(capture);
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& e : errors) EXPECT_TRUE(e.message.starts_with("IO error")) << e.message;
}

TEST_F(PaintResources, APackWithACorruptThirdStickerContributesNothing) {
  config::PersistentState state;
  // Index 2 is the third of four stickers. The two good ones before it must not survive as a
  // partial pack, and the whole pack counts as one error.
  state.censor_config.sticker_pack_paths = {{"bad", write_stickers("bad", 4, 2)},
                                            {"good", write_stickers("good", 2, -1)}};
  core::log::ScopedCapture capture;
  auto provider = new_paint_provider(state, 1.0);
  ASSERT_TRUE(provider);
  const auto errors = paint_errors(capture);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.starts_with("Custom error")) << errors[0].message;
  EXPECT_NE(errors[0].message.find("Failed to load sticker"), std::string::npos);
  const auto& packs = provider->censoring_context.loaded_sticker_packs;
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].name, "good inside") << "a pack is known by the name inside its file";
  EXPECT_EQ(packs[0].stickers.size(), 2u);
}

TEST_F(PaintResources, FontsAreFiledByTheFamilyTheirDataDeclares) {
  const fs::path noto = "/usr/share/fonts/truetype/noto";
  config::PersistentState state;
  // Two copies of the same font test replacement within a family. The serif font claims "Noto
  // Sans" in its details, so it shows whether the details or the data decide.
  state.censor_config.font_paths = {{"regular 1", write_font("regular1", noto / "NotoSans-Regular.ttf", "Noto Sans")},
                                    {"regular 2", write_font("regular2", noto / "NotoSans-Regular.ttf", "Noto Sans")},
                                    {"serif", write_font("serif", noto / "NotoSerif-Regular.ttf", "Noto Sans")}};
  auto provider = new_paint_provider(state, 1.0);
  ASSERT_TRUE(provider);
  const auto& registry = provider->censoring_context.font_registry;
  const auto* sans = registry.family("Noto Sans");
  ASSERT_NE(sans, nullptr);
  // Same family and style: the later replaces the earlier (and the fallback filed there at first).
  EXPECT_EQ(sans->size(), 1u);
  EXPECT_NE(sans->front(), registry.fallback_typeface());
  ASSERT_NE(registry.family("Noto Serif"), nullptr) << "details naming another family do not count";
  EXPECT_EQ(registry.family("Noto Serif")->size(), 1u);

  // An update that carries the font paths reads them again; an empty map leaves the fallback alone.
  CensorMemberSet present;
  // The set tells which members the update carries. Marked present, an empty map means that no
  // fonts are wanted; unmarked, the loaded resources would stay, as the next test shows for
  // stickers.
  present.set(kFontPathsMember);
  config::CensorConfig emptied = state.censor_config;
  emptied.font_paths.clear();
  config::DebugConfig debug;
  debug.exit_keybind_overlay = true;
  // registry refers into the provider, so the checks below see the state after this call. The call
  // also takes over the overlay switch and rebuilds the hint from the keybind.
  load_paint_resources(*provider, emptied, present, config::Keybind{{true, false, false, true}, {0x58}}, debug);
  EXPECT_EQ(registry.family_count(), 0u);
  EXPECT_NE(registry.fallback_typeface(), nullptr);
  EXPECT_TRUE(provider->censoring_context.config_derives_outdated);
  EXPECT_TRUE(provider->censoring_context.paint_states_outdated);
  EXPECT_TRUE(provider->exit_keybind_overlay);
  EXPECT_EQ(provider->exit_hint, "CTRL + SHIFT + F12");
}

TEST_F(PaintResources, AnUpdateWithoutPathMapsReloadsNothing) {
  config::PersistentState state;
  state.censor_config.sticker_pack_paths = {{"good", write_stickers("good", 1, -1)}};
  auto provider = new_paint_provider(state, 2.0);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->exit_hint, "") << "the default exit key 0 is unbound";
  // With its file gone, a reload would log an error and lose the pack. No error and a pack count
  // of 1 together show that the loaded copy was left alone.
  fs::remove(state.censor_config.sticker_pack_paths.at("good"));
  core::log::ScopedCapture capture;
  load_paint_resources(*provider, state.censor_config, CensorMemberSet{}, {}, {});
  EXPECT_TRUE(paint_errors(capture).empty()) << "no file was read";
  EXPECT_EQ(provider->censoring_context.loaded_sticker_packs.size(), 1u);
  EXPECT_EQ(provider->scale_factor, 2.0);
}

TEST(DetectionLabelTable, RowsAsBuilt) {
  const auto& t = detection_label_table();
  ASSERT_EQ(t.size(), 32u);
  // Only in the first 26 rows does the row number equal the content kind; row 28, for example, has
  // kind 22.
  for (std::uint32_t i = 0; i < 26; ++i) EXPECT_EQ(t[i].content_kind, i);
  struct Row {
    std::size_t row;
    std::string_view code, singular, plural;
    std::uint32_t kind, group;
    std::uint8_t exposed, explicit_;
  };
  // A sample of rows with every field spelled out. The flags cannot be derived from the code's
  // ending: ANUSCOVERED has exposed 1, while FEETCOVERED has 0.
  const Row rows[] = {
      {0, "BELLYEXPOSED", "Tummy", "Tummies", 0, 8, 1, 0},
      {4, "FEMALEBREASTEXPOSED", "\u2640 Breast", "\u2640 Breasts", 4, 5, 1, 1},
      {9, "MALEGENITALIAEXPOSED", "\u2642 Genitals", "\u2642 Genitals", 9, 13, 1, 1},
      {14, "FEETCOVERED", "Foot Covered", "Feet Covered", 14, 14, 0, 0},
      {18, "ANUSCOVERED", "Anus Covered", "Anuses Covered", 18, 11, 1, 0},
      {22, "NIPPLECOVERED", "Nipple Covered", "Nipples Covered", 22, 7, 0, 0},
      {28, "NIPPLECOVERED", "Nipple Covered", "Nipples Covered", 22, 7, 0, 1},
      {29, "NIPPLEEXPOSED", "Nipple", "Nipples", 23, 7, 1, 1},
      {31, "HANDEXPOSED", "Hand", "Hands", 25, 9, 1, 0},
  };
  for (const auto& r : rows) {
    const auto& l = t[r.row];
    EXPECT_EQ(l.code, r.code) << r.row;
    EXPECT_EQ(l.singular_name, r.singular) << r.row;
    EXPECT_EQ(l.plural_name, r.plural) << r.row;
    EXPECT_EQ(l.content_kind, r.kind) << r.row;
    EXPECT_EQ(l.group, r.group) << r.row;
    EXPECT_EQ(l.exposed, r.exposed) << r.row;
    EXPECT_EQ(l.explicit_, r.explicit_) << r.row;
  }
  // Rows 26 to 31 repeat 20 to 25 in everything but 28 and 29's explicit flag.
  for (std::size_t i = 26; i < 32; ++i) {
    // Each late row is held against the one six before it, so 28 is paired with 22 and 31 with 25.
    EXPECT_EQ(t[i].code, t[i - 6].code);
    EXPECT_EQ(t[i].group, t[i - 6].group);
  }
}

}  // namespace
}  // namespace tessaly::display_process
