/* A service whose "Get" answers with a tuple of the wrong type, run in a
 * thread of its own, with its own main context and bus connection.
 *
 * It owns @bus_name and exports one object at @path with the interface
 * kOddInterface: Get(s, s) -> (u, s) replies (7, "odd"), where the standard
 * property interface would reply (v).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace halvix::reliability {

// kXml spells the same name out again, and that copy is what gets registered. The two must be
// changed together.
inline constexpr char kOddInterface[] = "org.halvix.Test.Odd";

// The service thread does all the bus work in run, while start and stop are called from outside.
// mutex_ guards state_, stopping_ and context_; loop_ is used on the service thread alone, which
// is why stop goes through the context to end the loop.
class OddService {
 public:
  OddService (std::string address, std::string bus_name, std::string path)
      : address_ (std::move (address)), bus_name_ (std::move (bus_name)), path_ (std::move (path))
  {
  }

  ~OddService () { stop (); }
  OddService (const OddService &) = delete;
  OddService &operator= (const OddService &) = delete;

  /* Starts the thread and waits, bounded, until the name is owned. */
  bool start ()
  {
    // Meant to be called once per object: assigning to a thread that is still joinable ends the
    // process.
    thread_ = std::thread ([this] { run (); });
    std::unique_lock<std::mutex> lock (mutex_);
    if (!ready_.wait_for (lock, std::chrono::seconds (20), [this] { return state_ != kStarting; }))
      ADD_FAILURE () << "the odd service did not start";
    // False after a failure or a timeout. The thread may still be running then, and stop ends it.
    return state_ == kOwned;
  }

  void stop ()
  {
    // Makes stop harmless before start and when repeated, as when the destructor follows an
    // explicit call.
    if (!thread_.joinable ())
      return;
    {
      std::lock_guard<std::mutex> lock (mutex_);
      // Queues quit on the service thread. If the context is not published yet, stopping_ tells
      // run to skip the loop instead.
      if (context_ != nullptr)
        g_main_context_invoke (context_, quit, this);
      stopping_ = true;
    }
    // Joined outside the lock, because run takes the mutex once more on its way out and would
    // otherwise wait forever.
    thread_.join ();
  }

 private:
  enum State { kStarting, kOwned, kFailed };

  static constexpr char kXml[] =
      "<node><interface name='org.halvix.Test.Odd'>"
      "<method name='Get'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='u' direction='out'/><arg type='s' direction='out'/></method>"
      "</interface></node>";

  static gboolean quit (gpointer self)
  {
    auto *me = static_cast<OddService *> (self);
    if (me->loop_ != nullptr)
      g_main_loop_quit (me->loop_);
    return G_SOURCE_REMOVE;
  }

  static void on_call (GDBusConnection *, const gchar *, const gchar *, const gchar *,
                       const gchar *, GVariant *, GDBusMethodInvocation *invocation, gpointer)
  {
    // The arguments are ignored, so each call gets this same reply.
    g_dbus_method_invocation_return_value (invocation, g_variant_new ("(us)", 7, "odd"));
  }

  static void on_acquired (GDBusConnection *, const gchar *, gpointer self)
  {
    static_cast<OddService *> (self)->set_state (kOwned);
  }

  static void on_lost (GDBusConnection *, const gchar *, gpointer self)
  {
    static_cast<OddService *> (self)->set_state (kFailed);
  }

  void set_state (State state)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    // Only the first outcome is kept. A name lost later does not change what start reported.
    if (state_ == kStarting)
      state_ = state;
    ready_.notify_all ();
  }

  void run ()
  {
    GMainContext *context = g_main_context_new ();
    // GDBus delivers callbacks to the context that is the thread's default at registration, so
    // this precedes the connection and name calls.
    g_main_context_push_thread_default (context);
    loop_ = g_main_loop_new (context, FALSE);

    GError *error = nullptr;
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (kXml, &error);
    GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
        address_.c_str (),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    guint object = 0, owner = 0;
    if (connection != nullptr)
      {
        g_dbus_connection_set_exit_on_close (connection, FALSE);
        static const GDBusInterfaceVTable vtable = { on_call, nullptr, nullptr, {} };
        object = g_dbus_connection_register_object (connection, path_.c_str (),
                                                    node->interfaces[0], &vtable, this, nullptr,
                                                    &error);
        owner = g_bus_own_name_on_connection (connection, bus_name_.c_str (),
                                              G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, on_lost,
                                              this, nullptr);
      }
    if (error != nullptr)
      {
        ADD_FAILURE () << "odd service: " << error->message;
        g_clear_error (&error);
        // Set before the loop runs, so a name acquired afterwards cannot turn the failure into
        // success.
        set_state (kFailed);
      }

    bool stop_now;
    {
      // Publishing the context and reading stopping_ under one lock leaves no gap: stop either
      // sees the context or is seen here. A quit queued before the loop starts is dispatched once
      // it runs.
      std::lock_guard<std::mutex> lock (mutex_);
      context_ = context;
      stop_now = stopping_;
    }
    if (!stop_now)
      g_main_loop_run (loop_);
    {
      std::lock_guard<std::mutex> lock (mutex_);
      // From here on stop must not queue work on a context that is about to be released.
      context_ = nullptr;
    }

    if (owner != 0)
      g_bus_unown_name (owner);
    if (object != 0)
      g_dbus_connection_unregister_object (connection, object);
    if (connection != nullptr)
      {
        g_dbus_connection_close_sync (connection, nullptr, nullptr);
        g_object_unref (connection);
      }
    g_dbus_node_info_unref (node);
    // Runs callbacks still queued, which carry `this`, while the object is alive.
    while (g_main_context_iteration (context, FALSE))
      {
      }
    g_main_loop_unref (loop_);
    loop_ = nullptr;
    g_main_context_pop_thread_default (context);
    g_main_context_unref (context);
  }

  std::string             address_, bus_name_, path_;
  std::thread             thread_;
  std::mutex              mutex_;
  std::condition_variable ready_;
  State                   state_ = kStarting;
  bool                    stopping_ = false;
  GMainContext           *context_ = nullptr;
  GMainLoop              *loop_ = nullptr;
};

}  // namespace halvix::reliability
