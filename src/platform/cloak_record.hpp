#pragma once

// The record of the windows the program holds hidden, kept on the root window so that every holder of a
// window sees the others, and so that whoever outlives a holder can give a window back: the crash monitor
// when the program ends without having done so (a crash, a kill), and the next start for whatever a monitor
// could not. A window may have several holders (two copies of the program, or two instances of one copy);
// it is given back only when its last holder lets go. Plain XCB with no other part of the program, so that
// the crash monitor can link it alone.
//
// The record is the root's property `_TESSALY_CLOAKED_WINDOWS`, CARDINAL/32: a format word, then one entry
// of nine numbers per holder and window. A record without the format word (an older program's) holds six
// numbers an entry and names its holders by process id alone. Every change of it is made under a server
// grab, so holders in other processes never undo each other's changes.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace tessaly::platform::cloak_record {

inline constexpr const char* kRecordProperty = "_TESSALY_CLOAKED_WINDOWS";
inline constexpr const char* kOpacityProperty = "_NET_WM_WINDOW_OPACITY";

// Who holds a window: a process, named by its id and its start time (so that a reused id is not taken for
// it), and which of that process's holders (each instance is one).
struct Holder {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;  // the process's start time in clock ticks after boot; 0: not known
  std::uint32_t serial = 0;
  friend bool operator==(const Holder&, const Holder&) = default;
};

// A new holder of this process: its own serial, never given to another holder of it.
Holder new_holder();
// Whether the holder's process still runs: its id is taken by a process that started when it did (any
// process, when the start time is not known) and has not ended.
bool holder_alive(const Holder& holder);

struct Entry {
  Holder holder;
  xcb_window_t window = 0;                      // the censored window
  xcb_window_t frame = 0;                       // its top-level when it was last seen (the window itself when unframed)
  std::optional<std::uint32_t> window_opacity;  // what each has of its own (none: no such property)
  std::optional<std::uint32_t> frame_opacity;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of the record (none when there is no record or it cannot be read).
std::vector<Entry> read_entries(xcb_connection_t* c, xcb_window_t root);

// Puts `entry` into the record in place of its holder's entry for the same window. When another holder
// whose process runs already holds the window, the window's own opacities are those that holder recorded
// (the window has 0 now), and so are they when a holder that has ended left them recorded. Returns the
// entry as recorded, or none when the server did not take the request.
std::optional<Entry> hold(xcb_connection_t* c, xcb_window_t root, Entry entry);

// The window set an opacity of its own (`frame`: its top-level did): every holder's entry for it records it.
void record_own_opacity(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, bool frame,
                        std::optional<std::uint32_t> opacity);

// Takes `own` (its holder's entry for its window) out of the record. When no other holder whose process
// runs holds the window, what holders that ended left of it goes too, and the entry to give the window back
// by is returned: the record's (whose opacities are the window's latest own), else `own`. None otherwise.
std::optional<Entry> release(xcb_connection_t* c, xcb_window_t root, const Entry& own);

// The window's opacity now (none: no such property, or the window is gone).
std::optional<std::uint32_t> read_opacity(xcb_connection_t* c, xcb_window_t window);
// Sets the window's opacity, or removes the property for none. Errors (a window that is gone) are
// dropped: there is then nothing to give back.
void write_opacity(xcb_connection_t* c, xcb_window_t window, std::optional<std::uint32_t> opacity);

// Takes out of the record every entry of process `pid` (with none: of every holder whose process has
// ended), and gives each window that no running holder holds any more its opacities back: the window's
// own, and the frame's to the frame it had and to the top-level it has now. Returns how many windows were
// given back.
int restore(xcb_connection_t* c, xcb_window_t root, std::optional<std::uint32_t> pid);

}  // namespace tessaly::platform::cloak_record
