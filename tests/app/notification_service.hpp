/*
 * Plays the desktop's notification daemon so that a test can see what a program announces. The
 * constructor starts a thread that connects to the session bus, registers the object, asks for the
 * name and reports the outcome; the constructor returns once that is known. Each Notify call
 * handled by the thread's main loop then goes through a channel to the test, which takes it out
 * with next() or pending(). The destructor ends the loop through the shared pointer, then joins
 * the thread.
 */
#pragma once

// A desktop notification service on the test's session bus (org.freedesktop.Notifications), serving on a
// thread of its own: it answers Notify and keeps each notification's summary and body for the test.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.hpp"

namespace tessaly::app::testing {

struct Notification {
  std::string summary, body;
};

class NotificationService {
 public:
  NotificationService() {
    auto [tx, rx] = core::unbounded_channel<Notification>();
    shown_.emplace(std::move(rx));
    thread_ = std::thread([this, tx = std::move(tx)]() mutable { serve(std::move(tx)); });
    std::unique_lock lock(mutex_);
    // ready_ gets a value on success and on failure alike, so a missing bus ends this wait too.
    // The thread does not write ready_ again, which lets serving() read it without the lock.
    ready_cv_.wait(lock, [&] { return ready_.has_value(); });
  }
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;
  ~NotificationService() {
    {
      // Queued into the loop's own context: a quit before the loop runs would be lost.
      std::lock_guard lock(mutex_);
      // Null when no loop was made or serve() has already left it. Holding the lock keeps serve()
      // from clearing the pointer and dropping the loop while the quit is being queued.
      if (loop_)
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer loop) {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            loop_);
    }
    thread_.join();
  }

  // Whether the name is ours on the bus.
  bool serving() const { return ready_.value_or(false); }

  // The next notification shown, or none within a minute.
  std::optional<Notification> next() {
    auto n = shown_->recv_for(std::chrono::seconds(60));
    if (!n) return std::nullopt;
    return std::move(*n);
  }
  // A notification already shown, without waiting.
  std::optional<Notification> pending() {
    auto n = shown_->try_recv();
    if (!n) return std::nullopt;
    return std::move(*n);
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method></interface></node>";

  void serve(core::Sender<Notification> tx) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers an object's method calls in the context that is the thread's default at
    // registration, so the push has to come first.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          // The & strings point into parameters and are copied into the Notification before the
          // handler returns; the null pointers skip the last three arguments.
          g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                        nullptr);
          (void)static_cast<core::Sender<Notification>*>(data)->send(Notification{summary, body});
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
        },
        nullptr,
        nullptr,
        {}};
    bool owned = false;
    if (bus && node) {
      // Registered before the name is requested, so a caller that finds the name also finds the
      // object. The handler is given tx's address, which stays valid until serve() returns.
      const guint id = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                         &vtable, &tx, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        owned = answer == 1;  // the primary owner
        g_variant_unref(reply);
      }
      GMainLoop* loop = g_main_loop_new(context, false);
      {
        std::lock_guard lock(mutex_);
        // Set together under one lock: once the constructor has seen the outcome, the destructor
        // can find the loop it must stop.
        loop_ = loop;
        ready_ = owned;
      }
      ready_cv_.notify_all();
      if (owned) g_main_loop_run(loop);
      {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
      }
      g_main_loop_unref(loop);
      if (id != 0) g_dbus_connection_unregister_object(bus, id);
    } else {
      {
        std::lock_guard lock(mutex_);
        ready_ = false;
      }
      ready_cv_.notify_all();
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::optional<bool> ready_;
  GMainLoop* loop_ = nullptr;
  std::optional<core::Receiver<Notification>> shown_;
  std::thread thread_;
};

}  // namespace tessaly::app::testing
