// The built-in font files the build generates: Font records in map form whose details come from the fonts.

#include <gtest/gtest.h>

#include <filesystem>

#include "codec/msgpack_tree.hpp"
#include "support/read_file.hpp"

namespace tessaly {
namespace {

using testing::MsgpackNode;

// One file's expected details; `name` is the file name without ".bin", and a slant of 0 is
// upright, 1 italic.
struct Expected {
  std::string_view name;
  std::string_view family;
  std::int64_t weight;
  std::int64_t slant;
};

TEST(BuiltInFonts, EachFileHoldsTheFontAndItsDetails) {
  const Expected files[] = {
      {"noto-sans-0-0-0", "Noto Sans", 300, 0}, {"noto-sans-0-0-1", "Noto Sans", 300, 1},
      {"noto-sans-0-1-1", "Noto Sans", 400, 1}, {"noto-sans-0-2-0", "Noto Sans", 700, 0},
      {"noto-sans-0-2-1", "Noto Sans", 700, 1}, {"noto-sans-symbol-0-1-0", "Noto Sans Symbols", 400, 0},
  };
  for (const auto& e : files) {
    const std::filesystem::path path =
        std::filesystem::path(TESSALY_BUILT_IN_FONTS_DIR) / (std::string(e.name) + ".bin");
    const std::vector<std::uint8_t> bytes = testing::read_bytes(path);
    // A missing or empty file ends the whole test here, so the files after it in the table go
    // unchecked.
    ASSERT_FALSE(bytes.empty()) << path;
    const MsgpackNode font = testing::decode_msgpack(bytes);

    // The keys are compared as a list, so their order counts as well as their names, and an extra
    // key fails too.
    ASSERT_EQ(font.keys(), (std::vector<std::string>{"data", "details"})) << e.name;
    const auto& data = font.at("data");
    ASSERT_EQ(data.kind, MsgpackNode::Kind::Bin) << e.name;
    ASSERT_GT(data.bytes.size(), 4U);
    // The explicit length 4 is needed: built from the literal alone, the string would end at its
    // leading zero byte and be empty.
    EXPECT_EQ(data.bytes.substr(0, 4), std::string("\0\1\0\0", 4)) << e.name;  // a TrueType font

    const auto& details = font.at("details");
    EXPECT_EQ(details.keys(), (std::vector<std::string>{"familyName", "style"}));
    EXPECT_EQ(details.at("familyName").bytes, e.family) << e.name;
    const auto& style = details.at("style");
    EXPECT_EQ(style.keys(), (std::vector<std::string>{"weight", "width", "slant"}));
    EXPECT_EQ(style.at("weight").integer, e.weight) << e.name;
    // Width class 5 is the normal width in the OS/2 table's scale of 1 to 9.
    EXPECT_EQ(style.at("width").integer, 5) << e.name;
    EXPECT_EQ(style.at("slant").integer, e.slant) << e.name;
  }
}

}  // namespace
}  // namespace tessaly
