/* What the followers' tests share: the proxy mode, the bus's count of a
 * connection's match rules, and a spoofer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix-testkit.h>

#include <gio/gio.h>

#include <string>

namespace halvix::test {

/* Whether HALVIX_TEST_PROXY_MODE names lean mode. */
inline bool
lean_mode ()
{
  return g_strcmp0 (g_getenv ("HALVIX_TEST_PROXY_MODE"), "lean") == 0;
}

/* The plugin's own unique name on the system bus. */
inline std::string
my_unique_name ()
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  std::string name = g_dbus_connection_get_unique_name (bus);
  g_object_unref (bus);
  return name;
}

/* The rules the bus holds for @unique_name, -1 when it cannot tell. */
inline gint64
match_rules (const char *unique_name)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
      "GetConnectionStats", g_variant_new ("(s)", unique_name), G_VARIANT_TYPE ("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref (bus);
  if (reply == nullptr)
    return -1;
  guint32 rules = 0;
  GVariant *stats = g_variant_get_child_value (reply, 0);
  g_variant_lookup (stats, "MatchRules", "u", &rules);
  g_variant_unref (stats);
  g_variant_unref (reply);
  return rules;
}

/* A connection of its own on @bus that sends signals straight to the
 * plugin's connection, which no match rule of the bus would stop; they
 * are on their way once it is gone. */
class Spoofer {
 public:
  explicit Spoofer (HalvixTestBus *bus) : target_ (my_unique_name ())
  {
    connection_ = g_dbus_connection_new_for_address_sync (
        halvix_test_bus_get_address (bus),
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error_);
  }
  ~Spoofer ()
  {
    if (connection_ != nullptr)
      {
        g_dbus_connection_flush_sync (connection_, nullptr, nullptr);
        g_dbus_connection_close_sync (connection_, nullptr, nullptr);
        g_object_unref (connection_);
      }
    g_clear_error (&error_);
  }
  Spoofer (const Spoofer &) = delete;
  Spoofer &operator= (const Spoofer &) = delete;

  /* Empty when connected, else why not. */
  std::string error () const { return error_ != nullptr ? error_->message : ""; }
  /* @args: a tuple (floating is consumed). */
  bool emit (const char *path, const char *interface, const char *name, GVariant *args)
  {
    return connection_ != nullptr &&
           g_dbus_connection_emit_signal (connection_, target_.c_str (), path, interface, name,
                                          args, nullptr) != FALSE;
  }

 private:
  std::string      target_;
  GDBusConnection *connection_ = nullptr;
  GError          *error_ = nullptr;
};

}  // namespace halvix::test
