/*
 * Runs texts through parse_color and the resulting colours through color_to_hex_string, and checks
 * both the ARGB number and the text written back. The table covers hex, rgb and rgba forms with
 * their borders of syntax and range; the second test builds colours from their channels and looks
 * at the writer alone.
 */
#include "config/color.hpp"

#include <gtest/gtest.h>

namespace tessaly::config {
namespace {

// argb holds alpha, red, green and blue from the top byte down, while the hex text puts alpha
// last: "#FF800080" is 0x80FF8000.
struct ColorCase {
  std::string_view text;
  std::uint32_t argb;
  std::string_view written_back;
};

// Every text reads to one colour and writes back in the one canonical form; unreadable text is opaque
// black, never an error.
TEST(Color, ParseAndWriteBack) {
  // Many texts expect black because they cannot be read, not because they say so, and the number
  // alone does not tell the two apart. Hex digits are read in pairs, where "+F" counts as 15 but
  // "-1" does not parse. An rgb channel above 255 fails the text, while an rgba alpha out of range
  // is clamped: 2 is opaque and -1 is 0. An alpha of 0.5 is 127.5 of 255, expected as 0x80, and
  // NaN gives 0. Split literals keep a hex escape from taking in the digits after it.
  const ColorCase cases[] = {
      // hex forms
      {"#FF8000", 0xFFFF8000, "#FF8000"},
      {"#ff8000", 0xFFFF8000, "#FF8000"},
      {"#FF800080", 0x80FF8000, "#FF800080"},
      {"#FF0000FF", 0xFFFF0000, "#FF0000"},
      {"#00000080", 0x80000000, "#00000080"},
      {"#00000000", 0x00000000, "#00000000"},
      {"#0A0B0C", 0xFF0A0B0C, "#0A0B0C"},
      {"#+F+F+F", 0xFF0F0F0F, "#0F0F0F"},
      {"#FFF", 0xFF000000, "#000000"},
      {"#FFFFF", 0xFF000000, "#000000"},
      {"#FFFFFFF", 0xFF000000, "#000000"},
      {"#FFFFFFFFFF", 0xFF000000, "#000000"},
      {"#GG0000", 0xFF000000, "#000000"},
      {"#GGGGGG", 0xFF000000, "#000000"},
      {"#\xC3\xA9"
       "0000",
       0xFF000000, "#000000"},  // a non-ASCII byte in a pair
      {"#-10000", 0xFF000000, "#000000"},
      {" #FF0000", 0xFF000000, "#000000"},
      {"", 0xFF000000, "#000000"},
      {"red", 0xFF000000, "#000000"},
      // rgb(
      {"rgb(255, 128, 16)", 0xFFFF8010, "#FF8010"},
      {"rgb(255, 0, 0)", 0xFFFF0000, "#FF0000"},
      {"rgb( 255 ,0,0 )", 0xFFFF0000, "#FF0000"},
      {"rgb(+1,002,3)", 0xFF010203, "#010203"},
      {"rgb(\xC2\xA0"
       "1,2,3\xE3\x80\x80)",
       0xFF010203, "#010203"},  // Unicode white space trimmed
      {"rgb(256,0,0)", 0xFF000000, "#000000"},
      {"rgb(1,2)", 0xFF000000, "#000000"},
      {"rgb(1,2,3,4)", 0xFF000000, "#000000"},
      {"rgb(255,0,0,)", 0xFF000000, "#000000"},
      {"rgb(-1,0,0)", 0xFF000000, "#000000"},
      {"rgb(1.5,0,0)", 0xFF000000, "#000000"},
      {"rgb(,0,0)", 0xFF000000, "#000000"},
      {"rgb(1 2,0,0)", 0xFF000000, "#000000"},
      {"RGB(1,2,3)", 0xFF000000, "#000000"},
      {"rgb (1,2,3)", 0xFF000000, "#000000"},
      {"rgb(1,2,3) ", 0xFF000000, "#000000"},
      // rgba(
      {"rgba(255,0,0,0.5)", 0x80FF0000, "#FF000080"},
      {"rgba(0,0,0,1)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,2)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,-1)", 0x00000000, "#00000000"},
      {"rgba(0,0,0,1e0)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,.5)", 0x80000000, "#00000080"},
      {"rgba(0,0,0,5e-1)", 0x80000000, "#00000080"},
      {"rgba(0,0,0,1.)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,nan)", 0x00000000, "#00000000"},
      {"rgba(0,0,0,NaN)", 0x00000000, "#00000000"},
      {"rgba(0,0,0,inf)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,-Infinity)", 0x00000000, "#00000000"},
      {"rgba(0,0,0,1e999)", 0xFF000000, "#000000"},
      {"rgba(10,20,30,0)", 0x000A141E, "#0A141E00"},
      {"rgba(0,0,0,.)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,1e)", 0xFF000000, "#000000"},
      {"rgba(0,0,0,0x1)", 0xFF000000, "#000000"},
      {"rgba(1,2,3)", 0xFF000000, "#000000"},  // not retried as rgb(
      {"rgba(1,2,3,0.5", 0xFF000000, "#000000"},
  };
  for (const auto& c : cases) {
    const Color color = parse_color(c.text);
    EXPECT_EQ(color.argb, c.argb) << "text: " << c.text;
    EXPECT_EQ(color_to_hex_string(color), c.written_back) << "text: " << c.text;
  }
}

// Nine characters appear as soon as alpha is below 255: 254 adds "FE", 255 adds nothing.
TEST(Color, WritesSevenOrNineUpperCaseCharacters) {
  EXPECT_EQ(color_to_hex_string(Color::from_argb(255, 255, 128, 0)), "#FF8000");
  EXPECT_EQ(color_to_hex_string(Color::from_argb(128, 255, 128, 0)), "#FF800080");
  EXPECT_EQ(color_to_hex_string(Color::from_argb(0, 0, 0, 0)), "#00000000");
  EXPECT_EQ(color_to_hex_string(Color::from_argb(254, 0xab, 0xcd, 0xef)), "#ABCDEFFE");
}

}  // namespace
}  // namespace tessaly::config
