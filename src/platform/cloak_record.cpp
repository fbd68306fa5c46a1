#include "platform/cloak_record.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tessaly::platform::cloak_record {

namespace {

constexpr std::size_t kWordsPerEntry = 6;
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

// The property's 32-bit words, when it is CARDINAL/32.
std::optional<std::vector<std::uint32_t>> read_cardinals(xcb_connection_t* c, xcb_window_t window,
                                                         xcb_atom_t property) {
  // 4096 words: far more than one program ever records, and a bound on what a stray property costs.
  xcb_generic_error_t* error = nullptr;
  auto reply =
      owned(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 4096), &error));
  std::free(error);
  if (!reply || reply->format != 32 || reply->type != XCB_ATOM_CARDINAL) return std::nullopt;
  const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint32_t>(words, words + xcb_get_property_value_length(reply.get()) / 4);
}

void write_entries(xcb_connection_t* c, xcb_window_t root, xcb_atom_t property, const std::vector<Entry>& entries) {
  if (entries.empty()) {
    xcb_delete_property(c, root, property);
    return;
  }
  std::vector<std::uint32_t> words;
  words.reserve(entries.size() * kWordsPerEntry);
  for (const Entry& e : entries) {
    const std::uint32_t flags = (e.window_opacity ? kHasWindowOpacity : 0u) | (e.frame_opacity ? kHasFrameOpacity : 0u);
    words.insert(words.end(),
                 {e.pid, e.window, e.frame, flags, e.window_opacity.value_or(0), e.frame_opacity.value_or(0)});
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, property, XCB_ATOM_CARDINAL, 32,
                      static_cast<std::uint32_t>(words.size()), words.data());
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

}  // namespace

std::vector<Entry> read_entries(xcb_connection_t* c, xcb_window_t root) {
  std::vector<Entry> entries;
  const auto words = read_cardinals(c, root, intern(c, kRecordProperty));
  if (!words) return entries;
  for (std::size_t i = 0; i + kWordsPerEntry <= words->size(); i += kWordsPerEntry) {
    const std::uint32_t* w = words->data() + i;
    Entry e{w[0], w[1], w[2], {}, {}};
    if (w[3] & kHasWindowOpacity) e.window_opacity = w[4];
    if (w[3] & kHasFrameOpacity) e.frame_opacity = w[5];
    entries.push_back(e);
  }
  return entries;
}

bool store_entry(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, const std::optional<Entry>& entry) {
  std::vector<Entry> entries = read_entries(c, root);
  std::erase_if(entries, [&](const Entry& e) { return e.window == window; });
  if (entry) entries.push_back(*entry);
  write_entries(c, root, intern(c, kRecordProperty), entries);
  return xcb_connection_has_error(c) == 0;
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
  std::vector<Entry> entries = read_entries(c, root);
  std::vector<Entry> kept;
  int restored = 0;
  for (const Entry& e : entries) {
    if (pid && e.pid != *pid) {
      kept.push_back(e);
      continue;
    }
    const auto top = top_level_of(c, root, e.window);
    if (!top) continue;  // the window is gone, and its frame with it or soon
    write_opacity(c, e.window, e.window_opacity);
    if (e.frame != e.window) write_opacity(c, e.frame, e.frame_opacity);
    // A window manager that framed the window anew since: the new frame has the old one's opacity.
    if (*top != e.window && *top != e.frame) write_opacity(c, *top, e.frame_opacity);
    ++restored;
  }
  if (kept.size() != entries.size()) write_entries(c, root, intern(c, kRecordProperty), kept);
  // A round trip: the server has done all of it before the caller goes on (or ends).
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return restored;
}

}  // namespace tessaly::platform::cloak_record
