/* The D-Bus tests run once per proxy mode: meson sets HALVIX_TEST_PROXY_MODE
 * to "lean" for the second run of each binary. A ModePlugin is a
 * RecordingPlugin in that mode.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "harness.h"

namespace halvix::test {

inline bool
lean_mode ()
{
  return g_strcmp0 (g_getenv ("HALVIX_TEST_PROXY_MODE"), "lean") == 0;
}

/* The unique name that owns @bus_name now, "" for none; asked on the shared
 * system-bus connection. */
inline std::string
name_owner (const std::string &bus_name)
{
  GDBusConnection *bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant *reply = g_dbus_connection_call_sync (
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new ("(s)", bus_name.c_str ()), G_VARIANT_TYPE ("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref (bus);
  if (reply == nullptr)
    return "";
  const gchar *owner;
  g_variant_get (reply, "(&s)", &owner);
  std::string result = owner;
  g_variant_unref (reply);
  return result;
}

class ModePlugin : public RecordingPlugin {
 public:
  ModePlugin ()
  {
    if (lean_mode ())
      {
        EXPECT_TRUE (halvix_plugin_dbus_set_lean (get (), TRUE));
      }
  }
};

}  // namespace halvix::test
