/*
 * Sends one desktop notification as a blocking D-Bus call on the session bus. It gets the shared
 * connection, builds the argument tuple and calls `Notify`; a failure of either bus step becomes a
 * framework error that carries GLib's text. No state is kept between calls, and the id in the
 * answer is dropped, so a shown notification cannot be replaced or closed from here.
 */
#include "shell/notification.hpp"

#include <gio/gio.h>

#include <string>

#include "shell/detail/glib_owned.hpp"

namespace tessaly::shell {
namespace {

// Long enough for a notification service that the bus starts on demand.
constexpr int kAnswerTimeoutMs = 5000;

Error notification_error(std::string_view what, const GError& error) {
  return Error::framework(GeneralError(std::string(what) + ": " + error.message));
}

}  // namespace

Result<void> show_desktop_notification(std::string_view summary, std::string_view body) {
  detail::GErrorPtr error;
  const detail::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, detail::out(error)));
  if (!bus) return std::unexpected(notification_error("No session bus for a desktop notification", *error));
  // GVariant needs null-terminated text, which a string view does not promise, hence the copies.
  const std::string summary_text(summary), body_text(body);
  // `g_variant_new` below ends both builders, and the call takes over the floating tuple, so
  // neither needs a release here. `actions` stays empty: the notification has no buttons.
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("io.github.tessaly.Tessaly"));
  // Arguments: application name, id to replace (none), icon, summary, body, actions, hints, timeout
  // (the server's default).
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", "Tessaly", 0U, "io.github.tessaly.Tessaly",
                                      summary_text.c_str(), body_text.c_str(), &actions, &hints, -1);
  const detail::GVariantPtr answer(
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "Notify", arguments, G_VARIANT_TYPE("(u)"),
                                  G_DBUS_CALL_FLAGS_NONE, kAnswerTimeoutMs, nullptr, detail::out(error)));
  if (!answer) return std::unexpected(notification_error("The desktop notification was not shown", *error));
  return {};
}

}  // namespace tessaly::shell
