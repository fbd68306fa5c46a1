/*
 * Asks the X server which modifier bits carry Alt, Super and Num Lock, whether auto-repeat can be
 * made detectable, and whether a keycode has a symbol. Each function works on the caller's
 * connection and keeps nothing between calls, so a mask describes the keyboard mapping at the time
 * of the call. A request that fails ends in default masks or false, not in an error.
 */
#include <xcb/xcb_keysyms.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <memory>

#include "shell/detail/x11_keys.hpp"

namespace tessaly::shell::detail {
namespace {

constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kSuperL = 0xffeb;
constexpr xcb_keysym_t kNumLock = 0xff7f;

struct KeySymbolsFree {
  void operator()(xcb_key_symbols_t* s) const { xcb_key_symbols_free(s); }
};

}  // namespace

ModifierMasks read_modifier_masks(platform::Connection& c) {
  ModifierMasks masks;
  auto map = c.reply(xcb_get_modifier_mapping_reply, xcb_get_modifier_mapping(c.get()), "GetModifierMapping");
  if (!map) return masks;
  std::unique_ptr<xcb_key_symbols_t, KeySymbolsFree> syms(xcb_key_symbols_alloc(c.get()));
  if (!syms) return masks;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map->get());
  const int per = map->get()->keycodes_per_modifier;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < per; ++i) {
      // The reply is a flat table of eight rows, each `per` keycodes wide: with per = 4, modifier
      // 3 owns codes[12] to codes[15]. Zero marks an unused slot.
      const xcb_keycode_t code = codes[mod * per + i];
      if (code == 0) continue;
      for (int col = 0; col < 4; ++col) {
        const xcb_keysym_t sym = xcb_key_symbols_get_keysym(syms.get(), code, col);
        const auto bit = static_cast<std::uint16_t>(1u << mod);
        // The first modifier that carries a symbol wins: Alt_L found under modifier 3 gives 1 << 3
        // = 0x08, and a later row cannot replace it.
        if (sym == kAltL && masks.alt == 0) masks.alt = bit;
        if (sym == kSuperL && masks.meta == 0) masks.meta = bit;
        if (sym == kNumLock && masks.num_lock == 0) masks.num_lock = bit;
      }
    }
  }
  return masks;
}

bool enable_detectable_auto_repeat(platform::Connection& c) {
  auto use = c.reply(xcb_xkb_use_extension_reply,
                     xcb_xkb_use_extension(c.get(), XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), "XkbUseExtension");
  // The extension has to be negotiated before any other XKB request of this client.
  if (!use || !use->get()->supported) return false;
  auto flags =
      c.reply(xcb_xkb_per_client_flags_reply,
              xcb_xkb_per_client_flags(c.get(), XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                       XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
              "XkbPerClientFlags");
  // The reply holds the flags now in effect, so the bit tells whether the server accepted the
  // change.
  return flags && (flags->get()->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT) != 0;
}

bool keycode_has_keysym(platform::Connection& c, std::uint8_t keycode) {
  std::unique_ptr<xcb_key_symbols_t, KeySymbolsFree> syms(xcb_key_symbols_alloc(c.get()));
  return syms && xcb_key_symbols_get_keysym(syms.get(), keycode, 0) != XCB_NO_SYMBOL;
}

}  // namespace tessaly::shell::detail
