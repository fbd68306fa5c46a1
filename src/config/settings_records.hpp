/*
 * Holds the small settings groups that are saved along with the larger configurations, each struct
 * with a table of its wire keys. A hot key is built from modifiers and a key code, and three of
 * them make up the hot key settings. The switches are plain booleans that start out off. The
 * window geometry differs from the rest in that its members can be absent, which is a state of its
 * own and not the same as zero.
 */
#pragma once

// Hot keys, debug and instance switches, and the main window's saved geometry.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "config/field_table.hpp"

namespace tessaly::config {

// Left and right keys are not told apart: there is one flag per modifier. The member order matches
// the order in which keybind_display_text names them.
struct KeybindModifiers {
  bool ctrl = false;
  bool meta = false;
  bool alt = false;
  bool shift = false;
  friend bool operator==(const KeybindModifiers&, const KeybindModifiers&) = default;
};
template <>
struct RecordTable<KeybindModifiers> {
  using R = KeybindModifiers;
  static constexpr std::string_view kName = "KeybindModifiers";
  static constexpr auto kFields =
      std::tuple{field("ctrl", &R::ctrl), field("meta", &R::meta), field("alt", &R::alt), field("shift", &R::shift)};
};

// A set-1 scan code, extended keys as 0xE000 plus the code; 0 without modifiers leaves the action unbound.
struct KeybindKey {
  // An extended key such as right Ctrl, code 0x1D, is stored as 0xE01D, which is 57373. That is
  // beyond a signed 16-bit integer, so code that narrows this value would lose extended keys.
  std::int32_t code = 0;
  friend bool operator==(const KeybindKey&, const KeybindKey&) = default;
};
template <>
struct NewtypeTable<KeybindKey> {
  static constexpr std::string_view kName = "KeybindKey";
  // A newtype adds no key of its own to a path: for_each_number reports the exit key's code as
  // "exit.key", not "exit.key.code".
  static constexpr auto kMember = &KeybindKey::code;
};

// A default-constructed Keybind has code 0 and no modifiers, which is the unbound state.
struct Keybind {
  KeybindModifiers modifiers;
  KeybindKey key;
  friend bool operator==(const Keybind&, const Keybind&) = default;
};
template <>
struct RecordTable<Keybind> {
  static constexpr std::string_view kName = "Keybind";
  static constexpr auto kFields = std::tuple{field("modifiers", &Keybind::modifiers), field("key", &Keybind::key)};
};

// Default construction leaves all three actions unbound, so the bindings to start with have to be
// set explicitly.
struct KeybindsConfig {
  Keybind exit;
  Keybind open_screenshots_folder;
  Keybind screenshot;
  friend bool operator==(const KeybindsConfig&, const KeybindsConfig&) = default;
};
template <>
struct RecordTable<KeybindsConfig> {
  using R = KeybindsConfig;
  static constexpr std::string_view kName = "KeybindsConfig";
  static constexpr auto kFields =
      std::tuple{field("exit", &R::exit), field("openScreenshotsFolder", &R::open_screenshots_folder),
                 field("screenshot", &R::screenshot)};
};

struct DebugConfig {
  bool logo_overlay = false;
  bool exit_keybind_overlay = false;
  bool performance_overlay = false;
  bool performance_logging = false;
  bool resource_usage_overlay = false;
  bool scan_sections_overlay = false;
  friend bool operator==(const DebugConfig&, const DebugConfig&) = default;
};
template <>
struct RecordTable<DebugConfig> {
  using R = DebugConfig;
  static constexpr std::string_view kName = "DebugConfig";
  // The table is separate from the struct: a new switch needs an entry here too, or table-driven
  // code will not see it even though the struct still compiles.
  static constexpr auto kFields = std::tuple{field("logoOverlay", &R::logo_overlay),
                                             field("exitKeybindOverlay", &R::exit_keybind_overlay),
                                             field("performanceOverlay", &R::performance_overlay),
                                             field("performanceLogging", &R::performance_logging),
                                             field("resourceUsageOverlay", &R::resource_usage_overlay),
                                             field("scanSectionsOverlay", &R::scan_sections_overlay)};
};

struct InstancesConfig {
  bool disable_windows_transitions = false;
  bool enable_windows_iconic_representation = false;
  friend bool operator==(const InstancesConfig&, const InstancesConfig&) = default;
};
template <>
struct RecordTable<InstancesConfig> {
  using R = InstancesConfig;
  static constexpr std::string_view kName = "InstancesConfig";
  static constexpr auto kFields =
      std::tuple{field("disableWindowsTransitions", &R::disable_windows_transitions),
                 field("enableWindowsIconicRepresentation", &R::enable_windows_iconic_representation)};
};

// Physical pixels. A pair stays absent until the window has been moved (x, y) or resized (width,
// height) once. Absent members are written as nil / null, never left out.
struct PartialWindowCoords {
  // Signed, because a window on a monitor left of or above the primary one has negative
  // coordinates. A present 0 is a real position, so test for presence and not for zero.
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  friend bool operator==(const PartialWindowCoords&, const PartialWindowCoords&) = default;
};
template <>
struct RecordTable<PartialWindowCoords> {
  using R = PartialWindowCoords;
  static constexpr std::string_view kName = "PartialWindowCoords";
  // Despite the record's name, this table sets no kPartial, unlike the partial forms of the scan
  // settings and of the state. With only x and y present, for_each_number reports those two and
  // skips the sizes.
  static constexpr auto kFields =
      std::tuple{field("x", &R::x), field("y", &R::y), field("width", &R::width), field("height", &R::height)};
};

}  // namespace tessaly::config
