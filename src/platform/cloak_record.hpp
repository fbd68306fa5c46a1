#pragma once

// The record of the windows the program has made invisible to a compositing manager, kept on the root
// window so that whoever outlives the program can give them their opacity back: the crash monitor when the
// program ends without having done so (a crash, a kill), and the next start for whatever a monitor could
// not. Plain XCB with no other part of the program, so that the crash monitor can link it alone.
//
// The record is the root's property `_TESSALY_CLOAKED_WINDOWS`: CARDINAL/32 entries of six numbers, one per
// window. One copy of the program runs at a time and only its overlay thread writes the record while it
// runs; the monitor and the next start write it only once that copy has ended.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaly::platform::cloak_record {

inline constexpr const char* kRecordProperty = "_TESSALY_CLOAKED_WINDOWS";
inline constexpr const char* kOpacityProperty = "_NET_WM_WINDOW_OPACITY";

struct Entry {
  std::uint32_t pid = 0;                        // the program that hid the window
  xcb_window_t window = 0;                      // the censored window
  xcb_window_t frame = 0;                       // its top-level when it was last seen (the window itself when unframed)
  std::optional<std::uint32_t> window_opacity;  // what each had before (none: no such property)
  std::optional<std::uint32_t> frame_opacity;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of the record (none when there is no record or it cannot be read).
std::vector<Entry> read_entries(xcb_connection_t* c, xcb_window_t root);

// Puts `entry` into the record in place of any entry for the same window, or removes the window's entry
// when `entry` has none. Returns whether the server took the request.
bool store_entry(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, const std::optional<Entry>& entry);

// The window's opacity now (none: no such property, or the window is gone).
std::optional<std::uint32_t> read_opacity(xcb_connection_t* c, xcb_window_t window);
// Sets the window's opacity, or removes the property for none. Errors (a window that is gone) are
// dropped: there is then nothing to give back.
void write_opacity(xcb_connection_t* c, xcb_window_t window, std::optional<std::uint32_t> opacity);

// Gives every entry of `pid` (every entry, with none) its opacities back: the window's own, and the
// frame's to the frame it had and to the top-level it has now. The entries go from the record. Returns how
// many windows were given back.
int restore(xcb_connection_t* c, xcb_window_t root, std::optional<std::uint32_t> pid);

}  // namespace tessaly::platform::cloak_record
