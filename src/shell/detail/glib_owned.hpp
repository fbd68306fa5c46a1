#pragma once

// Internal to the shell: owning pointers for what GLib, GTK and WebKit hand over (object references,
// errors, strings), so that every path out of a function frees them; the user data we hand to GLib with
// the notify that deletes it; and GLib's errors turned into ours.

#include <glib-object.h>

#include <memory>
#include <string>

#include "core/error.hpp"

namespace tessaly::shell::detail {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GStrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// One reference to a GObject (a content manager, a stream, the application).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
// A string that GLib allocated and the caller frees.
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

// Lets a GLib call fill an owning pointer through its `T**` argument: `g_uri_parse(text, flags,
// out(error))`. The owner takes what the call wrote when the full expression ends.
template <class Owner>
class OutPtr {
 public:
  explicit OutPtr(Owner& owner) : owner_(owner) {}
  OutPtr(const OutPtr&) = delete;
  OutPtr& operator=(const OutPtr&) = delete;
  ~OutPtr() { owner_.reset(raw_); }
  operator typename Owner::pointer *() { return &raw_; }

 private:
  Owner& owner_;
  typename Owner::pointer raw_ = nullptr;
};

template <class Owner>
OutPtr<Owner> out(Owner& owner) {
  return OutPtr<Owner>(owner);
}

// A callback's user data that GLib owns: `give` moves the value to the heap for a GLib call that takes
// a destroy notify with it (`destroy`, or `destroy_closure` for a signal connection), which deletes it
// when the source, the handler or the object's data goes away, whether or not the callback ever ran.
//
//   g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), UserData<Item>::give(item),
//                         UserData<Item>::destroy_closure, G_CONNECT_DEFAULT);
//   // in on_activate: Item& item = UserData<Item>::of(data);
template <class T>
struct UserData {
  static gpointer give(T value) { return new T(std::move(value)); }
  static T& of(gpointer data) { return *static_cast<T*>(data); }
  static void destroy(gpointer data) { delete static_cast<T*>(data); }
  static void destroy_closure(gpointer data, GClosure*) { destroy(data); }
};

// GLib's message as a cause link, for errors of a kind other than Framework.
inline ErrorLinkPtr glib_cause(const GError& error) {
  return std::make_shared<GeneralError>(error.message ? error.message : "unknown GLib error");
}

// A framework error saying what failed (`context`: "Failed to register the application") whose cause is
// GLib's error; its chain text reads "Framework error: <context>: <GLib's message>".
inline Error glib_error(std::string context, const GError& error) {
  return Error::framework(GeneralError(std::move(context), glib_cause(error)));
}

}  // namespace tessaly::shell::detail
