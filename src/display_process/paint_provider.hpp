#pragma once

// The display process's painter: the renderer's state for this instance, the resources it paints with
// (fonts, sticker packs, caption packs, all read from their files through the pack readers), and the
// settings the per-frame painting reads: the overlay switches, the exit hint and the overlay scale.

#include <string>
#include <vector>

#include "censoring/censoring_context.hpp"
#include "config/state_records.hpp"
#include "core/error.hpp"
#include "display_process/messages.hpp"

namespace tessaly::display_process {

// The renderer's label of each content kind, looked up by the detection's content kind number: 32 rows,
// rows 26 to 31 repeating 20 to 25 (28 and 29 with `explicit` set, as the table was built).
const std::vector<censoring::ContentKindLabel>& detection_label_table();

// Thread rule: created, changed, used and dropped on the display process's thread only.
struct PaintProvider {
  censoring::CensoringContext censoring_context;
  std::string exit_hint;      // the exit hot key's text, made whatever the overlay switch says; empty: unbound
  double scale_factor = 1.0;  // text scale factor × DPI / 96
  bool exit_keybind_overlay = false;
  bool performance_overlay = false;
  bool resource_usage_overlay = false;
  bool logo_overlay = false;
  bool scan_sections_overlay = false;
};

// Reads every resource file of the configuration (a file that fails is logged at ERROR and skipped).
// Fails only when the font registry or the derives cannot be made (the custom kind).
Result<PaintProvider> new_paint_provider(const config::PersistentState& state, double scale_factor);

// Applies a configuration change: the whole censor configuration replaces the renderer's (both update
// marks set), the kinds of resources whose path maps the change carried are read again from all their
// files, and the switches and the exit hint are refreshed. Never fails: a file that fails is logged and
// skipped.
void load_paint_resources(PaintProvider& provider, const config::CensorConfig& censor_config,
                          const CensorMemberSet& present, const config::Keybind& exit_keybind,
                          const config::DebugConfig& debug_config);

// "CTRL + SHIFT + F12"; the key's name alone without modifiers; empty for an unbound action (key 0), which
// no key press can trigger.
std::string exit_keybind_text(const config::Keybind& keybind);

// The censor configuration with every member present.
config::PartialCensorConfig full_partial_censor_config(const config::CensorConfig& config);

}  // namespace tessaly::display_process
