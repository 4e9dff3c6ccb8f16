/* Connections of the kit's own and the name watch: waiting, bounded, until
 * a name is owned or released, or until the child that should own it dies.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <glib-unix.h>

#include <string>

namespace halvix::testkit {

GDBusConnection *
private_connection (const char *address, GError **error)
{
  return g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

namespace {

struct OwnerWatch {
  bool        reported = false;
  std::string owner; /* empty: no owner */
  bool        want_owner = true;
  bool        child_gone = false;
  bool        released = false; /* the watch let go of us, and of its calls */
};

void
owner_appeared (GDBusConnection *, const gchar *, const gchar *owner, gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  watch->reported = true;
  watch->owner = owner;
}

void
owner_vanished (GDBusConnection *, const gchar *, gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  watch->reported = true;
  watch->owner.clear ();
}

gboolean
name_settled (gpointer data)
{
  auto *watch = static_cast<OwnerWatch *> (data);
  return watch->child_gone || (watch->reported && watch->owner.empty () != watch->want_owner);
}

}  // namespace

bool
wait_for_name (GDBusConnection *connection, const char *name, bool want_owner, int hangup_fd,
               std::string *owner, GError **error)
{
  GMainContext *context = g_main_context_new ();
  g_main_context_push_thread_default (context);

  OwnerWatch watch;
  watch.want_owner = want_owner;
  const guint watch_id = g_bus_watch_name_on_connection (
      connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE, owner_appeared, owner_vanished, &watch,
      [] (gpointer data) { static_cast<OwnerWatch *> (data)->released = true; });

  GSource *hangup = nullptr;
  if (hangup_fd >= 0)
    {
      hangup = g_unix_fd_source_new (hangup_fd, static_cast<GIOCondition> (G_IO_HUP | G_IO_ERR));
      GUnixFDSourceFunc on_hangup = [] (gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<OwnerWatch *> (data)->child_gone = true;
        return G_SOURCE_REMOVE;
      };
      g_source_set_callback (hangup, G_SOURCE_FUNC (on_hangup), &watch, nullptr);
      g_source_attach (hangup, context);
    }

  CharPtr what (g_strdup_printf (want_owner ? "%s to be owned" : "%s to be released", name));
  bool ok = halvix_test_wait_until (name_settled, &watch, what.get (), 0, error);
  if (ok && watch.child_gone)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The service exited before owning %s",
                   name);
      ok = false;
    }
  if (owner != nullptr)
    *owner = watch.owner;

  g_bus_unwatch_name (watch_id);
  if (hangup != nullptr)
    {
      g_source_destroy (hangup);
      g_source_unref (hangup);
    }
  /* Calls the watch still has in flight hold the connection, and would
   * end in this context once nobody iterates it: the connection would
   * outlive its bus, and GIO would hand it out again. */
  const HalvixTestConditionFunc released = [] (gpointer data) -> gboolean {
    return static_cast<OwnerWatch *> (data)->released;
  };
  halvix_test_wait_until (released, &watch, "the name watch to end", 0, nullptr);
  halvix_test_drain_main_context ();
  g_main_context_pop_thread_default (context);
  g_main_context_unref (context);
  return ok;
}

}  // namespace halvix::testkit
