/*
 * Builds the readable text of a key binding: the modifiers that are set, then the name of the key,
 * joined by " + ". Key names come from two constant tables, one for plain scan codes and one for
 * extended ones, and the size of the code decides which is searched. A code in neither table still
 * gives a word, "Unknown", so the text never ends in a dangling separator.
 */
#include "config/keybind_text.hpp"

#include <array>
#include <utility>

namespace tessaly::config {

namespace {

// Plain scan codes: letters, digits and signs as the key's character on a US layout.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 105> kPlainKeys{{
    {0x01, "Esc"},         {0x02, "1"},           {0x03, "2"},           {0x04, "3"},
    {0x05, "4"},           {0x06, "5"},           {0x07, "6"},           {0x08, "7"},
    {0x09, "8"},           {0x0A, "9"},           {0x0B, "0"},           {0x0C, "-"},
    {0x0D, "="},           {0x0E, "Backspace"},   {0x0F, "Tab"},         {0x10, "Q"},
    {0x11, "W"},           {0x12, "E"},           {0x13, "R"},           {0x14, "T"},
    {0x15, "Y"},           {0x16, "U"},           {0x17, "I"},           {0x18, "O"},
    {0x19, "P"},           {0x1A, "["},           {0x1B, "]"},           {0x1C, "Enter"},
    {0x1D, "ControlLeft"}, {0x1E, "A"},           {0x1F, "S"},           {0x20, "D"},
    {0x21, "F"},           {0x22, "G"},           {0x23, "H"},           {0x24, "J"},
    {0x25, "K"},           {0x26, "L"},           {0x27, ";"},           {0x28, "'"},
    {0x29, "`"},           {0x2A, "ShiftLeft"},   {0x2B, "\\"},          {0x2C, "Z"},
    {0x2D, "X"},           {0x2E, "C"},           {0x2F, "V"},           {0x30, "B"},
    {0x31, "N"},           {0x32, "M"},           {0x33, ","},           {0x34, "."},
    {0x35, "/"},           {0x36, "ShiftRight"},  {0x37, "NumMultiply"}, {0x38, "AltLeft"},
    {0x39, "Space"},       {0x3A, "CapsLock"},    {0x3B, "F1"},          {0x3C, "F2"},
    {0x3D, "F3"},          {0x3E, "F4"},          {0x3F, "F5"},          {0x40, "F6"},
    {0x41, "F7"},          {0x42, "F8"},          {0x43, "F9"},          {0x44, "F10"},
    {0x45, "Pause"},       {0x46, "ScrollLock"},  {0x47, "Num7"},        {0x48, "Num8"},
    {0x49, "Num9"},        {0x4A, "NumSubtract"}, {0x4B, "Num4"},        {0x4C, "Num5"},
    {0x4D, "Num6"},        {0x4E, "NumAdd"},      {0x4F, "Num1"},        {0x50, "Num2"},
    {0x51, "Num3"},        {0x52, "Num0"},        {0x53, "NumDecimal"},  {0x56, "IntlBackslash"},
    {0x57, "F11"},         {0x58, "F12"},         {0x59, "NumEqual"},    {0x64, "F13"},
    {0x65, "F14"},         {0x66, "F15"},         {0x67, "F16"},         {0x68, "F17"},
    {0x69, "F18"},         {0x6A, "F19"},         {0x6B, "F20"},         {0x6C, "F21"},
    {0x6D, "F22"},         {0x6E, "F23"},         {0x70, "KanaMode"},    {0x73, "IntlRo"},
    {0x76, "F24"},         {0x79, "Convert"},     {0x7B, "NonConvert"},  {0x7D, "IntlYen"},
    {0x7E, "NumComma"},
}};

// Extended scan codes carry 0xE0 in the high byte. The low byte alone is not enough to name a key:
// 0x47 is "Num7" while 0xE047 is "Home". The declared size must equal the number of rows, since a
// larger one would add zero-filled pairs, and code 0 would then match an empty name when this
// table is searched.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 38> kExtendedKeys{{
    {0xE010, "MediaTrackPrevious"},
    {0xE019, "MediaTrackNext"},
    {0xE01C, "NumEnter"},
    {0xE01D, "ControlRight"},
    {0xE020, "AudioVolumeMute"},
    {0xE021, "LaunchApp2"},
    {0xE022, "MediaPlayPause"},
    {0xE024, "MediaStop"},
    {0xE02E, "VolumeDown"},
    {0xE030, "VolumeUp"},
    {0xE032, "BrowserHome"},
    {0xE035, "NumDivide"},
    {0xE037, "PrintScreen"},
    {0xE038, "AltRight"},
    {0xE045, "NumLock"},
    {0xE047, "Home"},
    {0xE048, "Up"},
    {0xE049, "PageUp"},
    {0xE04B, "Left"},
    {0xE04D, "Right"},
    {0xE04F, "End"},
    {0xE050, "Down"},
    {0xE051, "PageDown"},
    {0xE052, "Ins"},
    {0xE053, "Del"},
    {0xE05B, "MetaLeft"},
    {0xE05C, "MetaRight"},
    {0xE05D, "ContextMenu"},
    {0xE05E, "Power"},
    {0xE065, "BrowserSearch"},
    {0xE066, "BrowserFavorites"},
    {0xE067, "BrowserRefresh"},
    {0xE068, "BrowserStop"},
    {0xE069, "BrowserForward"},
    {0xE06A, "BrowserBack"},
    {0xE06B, "LaunchApp1"},
    {0xE06C, "LaunchMail"},
    {0xE06D, "MediaSelect"},
}};

// Scans from the front, so rows need no sorting and the first match wins. The 16-bit table code is
// widened for the comparison, so a negative or larger number such as 0x1E010 matches nothing
// instead of wrapping. The returned view points to a string literal and stays valid for the whole
// run.
template <std::size_t N>
std::string_view find_name(const std::array<std::pair<std::uint16_t, std::string_view>, N>& table, std::int32_t code) {
  for (const auto& [c, name] : table)
    if (c == code) return name;
  return "Unknown";
}

}  // namespace

std::string keybind_display_text(const KeybindModifiers& modifiers) {
  std::string text;
  auto add = [&text](bool set, std::string_view name) {
    if (!set) return;
    // The separator is added only once something precedes it, so none leads or trails: ctrl and
    // shift give "CTRL + SHIFT", and no modifiers give an empty string.
    if (!text.empty()) text += " + ";
    text += name;
  };
  // The order of these calls is the order in the text, whichever flags are set.
  add(modifiers.ctrl, "CTRL");
  add(modifiers.meta, "META");
  add(modifiers.alt, "ALT");
  add(modifiers.shift, "SHIFT");
  return text;
}

std::string_view key_name(KeybindKey key) {
  // Plain codes end at 0x7E and extended ones start at 0xE010, so the boundary splits them
  // cleanly. Negative codes and those in the gap go to the plain table and come back as "Unknown".
  return key.code >= 0xE000 ? find_name(kExtendedKeys, key.code) : find_name(kPlainKeys, key.code);
}

std::string keybind_text(const Keybind& keybind) {
  std::string text = keybind_display_text(keybind.modifiers);
  // Empty text means no modifier was set, and the key then stands alone: 0x3F gives "F5", while
  // ctrl with 0x2E gives "CTRL + C".
  if (!text.empty()) text += " + ";
  text += key_name(keybind.key);
  return text;
}

}  // namespace tessaly::config
