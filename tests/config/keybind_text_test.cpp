/*
 * Checks how key codes become names and how a whole keybind becomes display text. The names are
 * probed twice: hand-picked codes pin exact strings, then a sweep over the 16-bit range pins how
 * many codes have a name at all. The text test builds on those names, with the modifiers joined
 * first and the key name last.
 */
#include "config/keybind_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessaly::config {
namespace {

TEST(KeyName, NamesFromBothTables) {
  struct Case {
    std::int32_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {0x01, "Esc"},
      {0x0B, "0"},
      {0x0C, "-"},
      {0x1A, "["},
      {0x1C, "Enter"},
      {0x27, ";"},
      {0x28, "'"},
      {0x29, "`"},
      {0x2B, "\\"},
      {0x35, "/"},
      {0x44, "F10"},
      {0x56, "IntlBackslash"},
      {0x58, "F12"},
      {0x64, "F13"},
      {0x6E, "F23"},
      {0x76, "F24"},
      {0x7E, "NumComma"},
      {0xE010, "MediaTrackPrevious"},
      {0xE038, "AltRight"},
      {0xE048, "Up"},
      {0xE053, "Del"},
      {0xE06D, "MediaSelect"},
      // Gaps, both ends and the extended prefix alone.
      {0x00, "Unknown"},
      {0x54, "Unknown"},
      {0x55, "Unknown"},
      {0x6F, "Unknown"},
      {0x7F, "Unknown"},
      {0xE000, "Unknown"},
      {0xE001, "Unknown"},
      {0xE06E, "Unknown"},
      {0x1E001, "Unknown"},
      {-1, "Unknown"},
  };
  // Printed in hex so a failing code can be found in the table as it is written there.
  for (const auto& c : cases) EXPECT_EQ(key_name(KeybindKey{c.code}), c.name) << std::hex << c.code;
}

TEST(KeyName, ExactlyTheListedCodesHaveNames) {
  int plain = 0;
  int extended = 0;
  // Holds views, not copies, so it relies on key_name returning text that outlives the call.
  std::set<std::string_view> names;
  for (std::int32_t code = 0; code <= 0xFFFF; ++code) {
    const auto name = key_name(KeybindKey{code});
    if (name == "Unknown") continue;
    (code >= 0xE000 ? extended : plain) += 1;
    names.insert(name);
  }
  EXPECT_EQ(plain, 105);
  EXPECT_EQ(extended, 38);
  // 105 plain and 38 extended codes make 143; a name used twice would leave the set smaller than
  // that sum.
  EXPECT_EQ(names.size(), 143u) << "two codes share a name";
}

TEST(KeybindText, ModifiersInFixedOrderThenKey) {
  struct Case {
    const char* name;
    Keybind keybind;
    std::string modifiers;
    std::string text;
  };
  // Modifier flags stand in the order ctrl, meta, alt, shift. With none set the text must be the
  // bare key name, without a leading " + ".
  const Case cases[] = {
      {"none", {{}, {0x01}}, "", "Esc"},
      {"ctrl and alt", {{true, false, true, false}, {0xE053}}, "CTRL + ALT", "CTRL + ALT + Del"},
      {"ctrl and shift", {{true, false, false, true}, {0x58}}, "CTRL + SHIFT", "CTRL + SHIFT + F12"},
      {"all four", {{true, true, true, true}, {0x1E}}, "CTRL + META + ALT + SHIFT", "CTRL + META + ALT + SHIFT + A"},
      {"meta alone, unknown key", {{false, true, false, false}, {0x54}}, "META", "META + Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keybind_display_text(c.keybind.modifiers), c.modifiers) << c.name;
    EXPECT_EQ(keybind_text(c.keybind), c.text) << c.name;
  }
}

}  // namespace
}  // namespace tessaly::config
