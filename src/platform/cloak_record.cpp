#include "platform/cloak_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tessaly::platform::cloak_record {

namespace {

// The first word of a record whose entries name their holders whole ("TCW" and the format's number).
constexpr std::uint32_t kFormat = 0x54435702;
constexpr std::size_t kWordsPerEntry = 9;
constexpr std::size_t kWordsPerOldEntry = 6;
constexpr std::uint32_t kHasWindowOpacity = 1;
constexpr std::uint32_t kHasFrameOpacity = 2;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto reply = owned(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The record is read and written back by several processes: the server runs no other client's request in
// between.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;
  ~ServerGrab() {
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
};

// A process's state letter and start time, from /proc; none when it does not run.
struct ProcessStat {
  char state = '?';
  std::uint64_t start = 0;
};
std::optional<ProcessStat> process_stat(std::uint32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  // The command's name may hold anything, spaces and parentheses too: the fields follow its last ')'.
  const char* after = std::strrchr(text, ')');
  if (after == nullptr) return std::nullopt;
  ProcessStat stat;
  unsigned long long start = 0;
  // Fields 3 (state) and 22 (start time); the 18 between are skipped.
  if (std::sscanf(after + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                  &stat.state, &start) != 2)
    return std::nullopt;
  stat.start = start;
  return stat;
}

// The property's 32-bit words, when it is CARDINAL/32.
std::optional<std::vector<std::uint32_t>> read_cardinals(xcb_connection_t* c, xcb_window_t window,
                                                         xcb_atom_t property) {
  // 4096 words: far more than the programs on one display ever record, and a bound on what a stray
  // property costs.
  xcb_generic_error_t* error = nullptr;
  auto reply =
      owned(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 4096), &error));
  std::free(error);
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL) return std::nullopt;
  const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint32_t>(words, words + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<std::uint32_t> opacity_of(std::uint32_t flags, std::uint32_t has, std::uint32_t value) {
  return (flags & has) != 0 ? std::optional(value) : std::nullopt;
}

std::vector<Entry> parse(const std::vector<std::uint32_t>& words) {
  std::vector<Entry> entries;
  if (!words.empty() && words[0] == kFormat) {
    for (std::size_t i = 1; i + kWordsPerEntry <= words.size(); i += kWordsPerEntry) {
      const std::uint32_t* w = words.data() + i;
      entries.push_back(Entry{{w[0], std::uint64_t{w[1]} | std::uint64_t{w[2]} << 32, w[3]},
                              w[4],
                              w[5],
                              opacity_of(w[6], kHasWindowOpacity, w[7]),
                              opacity_of(w[6], kHasFrameOpacity, w[8])});
    }
    return entries;
  }
  for (std::size_t i = 0; i + kWordsPerOldEntry <= words.size(); i += kWordsPerOldEntry) {
    const std::uint32_t* w = words.data() + i;
    entries.push_back(Entry{
        {w[0], 0, 0}, w[1], w[2], opacity_of(w[3], kHasWindowOpacity, w[4]), opacity_of(w[3], kHasFrameOpacity, w[5])});
  }
  return entries;
}

std::vector<Entry> read_record(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property) {
  const auto words = read_cardinals(c, root, property);
  return words ? parse(*words) : std::vector<Entry>{};
}

// Returns whether the server took the request.
bool write_entries(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property, const std::vector<Entry>& entries) {
  if (entries.empty()) {
    xcb_delete_property(c, root, property);
    return xcb_connection_has_error(c) == 0;
  }
  std::vector<std::uint32_t> words{kFormat};
  words.reserve(1 + entries.size() * kWordsPerEntry);
  for (const Entry& e : entries) {
    const std::uint32_t flags = (e.window_opacity ? kHasWindowOpacity : 0u) | (e.frame_opacity ? kHasFrameOpacity : 0u);
    words.insert(words.end(), {e.holder.pid, static_cast<std::uint32_t>(e.holder.start),
                               static_cast<std::uint32_t>(e.holder.start >> 32), e.holder.serial, e.window, e.frame,
                               flags, e.window_opacity.value_or(0), e.frame_opacity.value_or(0)});
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, property, XCB_ATOM_CARDINAL, 32,
                      static_cast<std::uint32_t>(words.size()), words.data());
  return xcb_connection_has_error(c) == 0;
}

// The window's child of the root (the window itself when it is one), or none when it is gone.
std::optional<xcb_window_t> top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  for (int depth = 0; depth < 64; ++depth) {
    xcb_generic_error_t* error = nullptr;
    auto tree = owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), &error));
    std::free(error);
    if (!tree) return std::nullopt;
    if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return std::nullopt;
}

// The window's own opacities, and its frame's to the frame it had and to the top-level it has now (a window
// manager that framed it anew since). Nothing for a window that is gone.
bool give_back(xcb_connection_t* c, xcb_window_t root, const Entry& e) {
  const auto top = top_level_of(c, root, e.window);
  if (!top) return false;
  write_opacity(c, e.window, e.window_opacity);
  if (e.frame != e.window) write_opacity(c, e.frame, e.frame_opacity);
  if (*top != e.window && *top != e.frame) write_opacity(c, *top, e.frame_opacity);
  return true;
}

bool held_by_another(const std::vector<Entry>& entries, xcb_window_t window) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const Entry& e) { return e.window == window && holder_alive(e.holder); });
}

}  // namespace

Holder new_holder() {
  static std::atomic<std::uint32_t> serials{0};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto stat = process_stat(pid);
  return Holder{pid, stat ? stat->start : 0, ++serials};
}

bool holder_alive(const Holder& holder) {
  if (holder.pid == 0) return false;
  const auto stat = process_stat(holder.pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  return holder.start == 0 || stat->start == holder.start;
}

std::vector<Entry> read_entries(xcb_connection_t* c, xcb_window_t root) {
  return read_record(c, root, intern(c, kRecordProperty));
}

std::optional<Entry> hold(xcb_connection_t* c, xcb_window_t root, Entry entry) {
  const xcb_atom_t property = intern(c, kRecordProperty);
  ServerGrab grab(c);
  std::vector<Entry> entries = read_record(c, root, property);
  std::erase_if(entries, [&](const Entry& e) { return e.holder == entry.holder && e.window == entry.window; });
  const auto earlier =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.window == entry.window; });
  if (earlier != entries.end()) {
    entry.window_opacity = earlier->window_opacity;
    entry.frame_opacity = earlier->frame_opacity;
  }
  entries.push_back(entry);
  if (!write_entries(c, root, property, entries)) return std::nullopt;
  return entry;
}

void record_own_opacity(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, bool frame,
                        std::optional<std::uint32_t> opacity) {
  const xcb_atom_t property = intern(c, kRecordProperty);
  ServerGrab grab(c);
  std::vector<Entry> entries = read_record(c, root, property);
  bool changed = false;
  for (Entry& e : entries) {
    if (e.window != window) continue;
    auto& own = frame ? e.frame_opacity : e.window_opacity;
    changed = changed || own != opacity;
    own = opacity;
  }
  if (changed) (void)write_entries(c, root, property, entries);
}

std::optional<Entry> release(xcb_connection_t* c, xcb_window_t root, const Entry& own) {
  const xcb_atom_t property = intern(c, kRecordProperty);
  ServerGrab grab(c);
  std::vector<Entry> entries = read_record(c, root, property);
  std::optional<Entry> recorded;
  for (const Entry& e : entries)
    if (e.window == own.window && (!recorded || e.holder == own.holder)) recorded = e;
  const auto before = entries.size();
  std::erase_if(entries, [&](const Entry& e) { return e.window == own.window && e.holder == own.holder; });
  const bool last = !held_by_another(entries, own.window);
  // The last running holder: what holders that ended left of the window goes with it.
  if (last) std::erase_if(entries, [&](const Entry& e) { return e.window == own.window; });
  if (entries.size() != before) (void)write_entries(c, root, property, entries);
  if (!last) return std::nullopt;
  return recorded ? *recorded : own;
}

std::optional<std::uint32_t> read_opacity(xcb_connection_t* c, xcb_window_t window) {
  const auto words = read_cardinals(c, window, intern(c, kOpacityProperty));
  if (!words || words->empty()) return std::nullopt;
  return words->front();
}

void write_opacity(xcb_connection_t* c, xcb_window_t window, std::optional<std::uint32_t> opacity) {
  const xcb_atom_t property = intern(c, kOpacityProperty);
  // Unchecked requests: an error about a window that went away arrives as an event nobody waits for.
  if (opacity) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, XCB_ATOM_CARDINAL, 32, 1, &*opacity);
  } else {
    xcb_delete_property(c, window, property);
  }
}

int restore(xcb_connection_t* c, xcb_window_t root, std::optional<std::uint32_t> pid) {
  const xcb_atom_t property = intern(c, kRecordProperty);
  int restored = 0;
  {
    ServerGrab grab(c);
    std::vector<Entry> entries = read_record(c, root, property);
    std::vector<Entry> ended;
    std::erase_if(entries, [&](const Entry& e) {
      const bool gone = pid ? e.holder.pid == *pid : !holder_alive(e.holder);
      if (gone) ended.push_back(e);
      return gone;
    });
    std::vector<xcb_window_t> given;
    for (const Entry& e : ended) {
      if (std::find(given.begin(), given.end(), e.window) != given.end() || held_by_another(entries, e.window))
        continue;
      given.push_back(e.window);
      std::erase_if(entries, [&](const Entry& other) { return other.window == e.window; });
      if (give_back(c, root, e)) ++restored;
    }
    if (!ended.empty()) (void)write_entries(c, root, property, entries);
  }
  // A round trip: the server has done all of it before the caller goes on (or ends).
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return restored;
}

}  // namespace tessaly::platform::cloak_record
