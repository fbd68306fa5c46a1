#include "shell/keys.hpp"

#include <array>
#include <utility>

namespace tessaly::shell {
namespace {

// Codes 0x01 to 0x53 are their own evdev codes, except Pause; the rest are listed.
constexpr std::array<std::pair<std::uint32_t, std::uint16_t>, 61> kTable = {{
    {0x45, 119},                                               // Pause (the system's code for it; NumLock is 0xE045)
    {0x56, 86},    {0x57, 87},    {0x58, 88},    {0x59, 117},  // IntlBackslash, F11, F12, NumEqual
    {0x64, 183},   {0x65, 184},   {0x66, 185},   {0x67, 186},   {0x68, 187},   {0x69, 188},  // F13 to F18
    {0x6A, 189},   {0x6B, 190},   {0x6C, 191},   {0x6D, 192},   {0x6E, 193},                 // F19 to F23
    {0x70, 93},    {0x73, 89},    {0x76, 194},                                               // KanaMode, IntlRo, F24
    {0x79, 92},    {0x7B, 94},    {0x7D, 124},   {0x7E, 121},  // Convert, NonConvert, IntlYen, NumComma
    {0xE010, 165}, {0xE019, 163}, {0xE01C, 96},  {0xE01D, 97},  {0xE020, 113}, {0xE021, 140}, {0xE022, 164},
    {0xE024, 166}, {0xE02E, 114}, {0xE030, 115}, {0xE032, 172}, {0xE035, 98},  {0xE037, 99},  {0xE038, 100},
    {0xE045, 69},  {0xE047, 102}, {0xE048, 103}, {0xE049, 104}, {0xE04B, 105}, {0xE04D, 106}, {0xE04F, 107},
    {0xE050, 108}, {0xE051, 109}, {0xE052, 110}, {0xE053, 111}, {0xE05B, 125}, {0xE05C, 126}, {0xE05D, 127},
    {0xE05E, 116}, {0xE065, 217}, {0xE066, 156}, {0xE067, 173}, {0xE068, 128}, {0xE069, 159}, {0xE06A, 158},
    {0xE06B, 157}, {0xE06C, 155}, {0xE06D, 226},
}};

}  // namespace

std::optional<std::uint16_t> scan_code_to_evdev(std::uint32_t scan_code) {
  for (const auto& [code, evdev] : kTable)
    if (code == scan_code) return evdev;
  if (scan_code >= 0x01 && scan_code <= 0x53) return static_cast<std::uint16_t>(scan_code);
  return std::nullopt;
}

std::optional<std::uint32_t> evdev_to_scan_code(std::uint16_t evdev) {
  for (const auto& [code, e] : kTable)
    if (e == evdev) return code;
  if (evdev >= 0x01 && evdev <= 0x53 && evdev != 0x45) return evdev;
  return std::nullopt;
}

}  // namespace tessaly::shell
