/* The descriptors that come with signals. GDBus hands a signal's handlers
 * its parameters only, so a filter on each connection the plugins use
 * remembers, for every incoming signal that carries descriptors, which
 * message its parameters belong to, until that message is gone: a handler
 * then finds the descriptors from the very parameters it was given.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

namespace halvix::dbus {

namespace {

/* Body of a signal being delivered -> its message, weakly: the entry goes
 * when the message does. Filled in GDBus's worker thread, read in the
 * plugins' contexts. */
GMutex      signals_lock;
GHashTable *messages_by_body = nullptr;

void
forget (gpointer body, GObject *message)
{
  g_mutex_lock (&signals_lock);
  if (g_hash_table_lookup (messages_by_body, body) == message)
    g_hash_table_remove (messages_by_body, body);
  g_mutex_unlock (&signals_lock);
}

GDBusMessage *
on_message (GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
    return message;
  GUnixFDList *fds = g_dbus_message_get_unix_fd_list (message);
  GVariant *body = g_dbus_message_get_body (message);
  if (fds == nullptr || body == nullptr || g_unix_fd_list_get_length (fds) == 0)
    return message;
  g_mutex_lock (&signals_lock);
  if (messages_by_body == nullptr)
    messages_by_body = g_hash_table_new (nullptr, nullptr);
  g_hash_table_insert (messages_by_body, body, message);
  g_mutex_unlock (&signals_lock);
  g_object_weak_ref (G_OBJECT (message), forget, body);
  return message;
}

}  // namespace

void
watch_signal_fds (GDBusConnection *connection)
{
  static const char kKey[] = "halvix-signal-fds";
  if (g_object_get_data (G_OBJECT (connection), kKey) != nullptr)
    return;
  g_dbus_connection_add_filter (connection, on_message, nullptr, nullptr);
  g_object_set_data (G_OBJECT (connection), kKey, GINT_TO_POINTER (1));
}

}  // namespace halvix::dbus

using namespace halvix::dbus;

HALVIX_EXPORT GUnixFDList *
halvix_plugin_dbus_signal_get_unix_fd_list (HalvixPluginDbus *plugin, GVariant *parameters)
{
  if (plugin == nullptr || parameters == nullptr)
    return nullptr;
  GUnixFDList *fds = nullptr;
  g_mutex_lock (&signals_lock);
  if (messages_by_body != nullptr)
    if (auto *message = static_cast<GDBusMessage *> (g_hash_table_lookup (messages_by_body,
                                                                          parameters)))
      fds = G_UNIX_FD_LIST (g_object_ref (g_dbus_message_get_unix_fd_list (message)));
  g_mutex_unlock (&signals_lock);
  return fds;
}
