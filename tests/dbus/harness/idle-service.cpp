/* halvix-idle-service: a bus-activated test service that exits when idle.
 *
 *   halvix-idle-service --name NAME --idle-ms N
 *
 * Started by the bus (it reads DBUS_STARTER_ADDRESS), it owns NAME and
 * exports /org/halvix/Test/Idle with the interface org.halvix.Test.Idle:
 *   Echo(s) -> (s)    replies with its argument
 *   Hang()            is never answered (the call stays in flight)
 *   Tick(u)           emits the signal Ticked(u) with the argument, then replies
 *   Release()         releases NAME; the process stays until it is idle
 * It exits N ms after the last method call, and when the bus goes away.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <gio/gio.h>

#include <string>
#include <vector>

namespace {

// GDBus checks calls against this description before method_call () runs, so the handler can rely
// on the argument types. A method added here also needs a branch there, or its calls get no reply.
// main () registers the first interface only.
constexpr char kIntrospection[] = R"(
<node>
  <interface name='org.halvix.Test.Idle'>
    <method name='Echo'>
      <arg type='s' name='text' direction='in'/>
      <arg type='s' name='text' direction='out'/>
    </method>
    <method name='Hang'/>
    <method name='Tick'>
      <arg type='u' name='count' direction='in'/>
    </method>
    <method name='Release'/>
    <signal name='Ticked'>
      <arg type='u' name='count'/>
    </signal>
  </interface>
</node>
)";
constexpr char kPath[] = "/org/halvix/Test/Idle";
constexpr char kInterface[] = "org.halvix.Test.Idle";

// One instance lives on the stack of main () and is passed to the callbacks as user data. They run
// in the main loop's thread, so no locking is needed.
struct Service {
  GMainLoop                          *loop = nullptr;
  GDBusConnection                    *connection = nullptr;
  guint                               own_id = 0;
  guint                               idle_ms = 1000;
  guint                               idle_source = 0;
  // Invocations taken over from GDBus and not yet answered; main () answers each once, after the
  // loop has ended.
  std::vector<GDBusMethodInvocation *> hung;
};

gboolean
on_idle (gpointer data)
{
  auto *service = static_cast<Service *> (data);
  // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared to keep main () from
  // removing it a second time.
  service->idle_source = 0;
  g_main_loop_quit (service->loop);
  return G_SOURCE_REMOVE;
}

void
restart_idle_timer (Service *service)
{
  // The old timeout is dropped, so the time counts from the latest call: with 1000 ms and calls at
  // 0 and 700, the service ends at about 1700.
  if (service->idle_source != 0)
    g_source_remove (service->idle_source);
  service->idle_source = g_timeout_add (service->idle_ms, on_idle, service);
}

void
method_call (GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
             const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
             gpointer data)
{
  auto *service = static_cast<Service *> (data);
  // Done before the method is looked at, so each call counts as activity. A Hang call delays the
  // exit once, but being unanswered does not keep the process alive.
  restart_idle_timer (service);

  if (g_strcmp0 (method, "Echo") == 0)
    {
      const gchar *text;
      // "&s" borrows the string from parameters, which outlives its use here; g_variant_new ()
      // copies it into the reply.
      g_variant_get (parameters, "(&s)", &text);
      g_dbus_method_invocation_return_value (invocation, g_variant_new ("(s)", text));
    }
  else if (g_strcmp0 (method, "Hang") == 0)
    service->hung.push_back (invocation);
  else if (g_strcmp0 (method, "Tick") == 0)
    {
      // Sent before the reply on the same connection, so a subscribed caller receives Ticked
      // first. The (u) tuple of the call already has the signal's type and is passed on unchanged.
      g_dbus_connection_emit_signal (connection, nullptr, kPath, kInterface, "Ticked", parameters,
                                     nullptr);
      g_dbus_method_invocation_return_value (invocation, nullptr);
    }
  else if (g_strcmp0 (method, "Release") == 0)
    {
      // The zeroed id makes a repeated Release harmless and tells main () that the name is already
      // given up.
      if (service->own_id != 0)
        g_bus_unown_name (service->own_id);
      service->own_id = 0;
      g_dbus_method_invocation_return_value (invocation, nullptr);
    }
}

const GDBusInterfaceVTable kVTable = {method_call, nullptr, nullptr, {}};

void
on_closed (GDBusConnection *, gboolean, GError *, gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
}

}  // namespace

int
main (int argc, char **argv)
{
  gchar *bus_name = nullptr;
  gint idle_ms = 1000;
  const GOptionEntry entries[] = {
      {"name", 0, 0, G_OPTION_ARG_STRING, &bus_name, "Well-known name to own", "NAME"},
      {"idle-ms", 0, 0, G_OPTION_ARG_INT, &idle_ms, "Exit after this long without a call", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GError *error = nullptr;
  GOptionContext *options = g_option_context_new ("- activatable service for the libhalvix tests");
  g_option_context_add_main_entries (options, entries, nullptr);
  const bool parsed = g_option_context_parse (options, &argc, &argv, &error);
  g_option_context_free (options);
  const char *address = g_getenv ("DBUS_STARTER_ADDRESS");
  // Only a failed parse sets error; the other cases print the fixed text. The idle time must be
  // positive because it is cast to unsigned below.
  if (!parsed || bus_name == nullptr || !g_dbus_is_name (bus_name) || address == nullptr ||
      idle_ms <= 0)
    {
      g_printerr ("halvix-idle-service: %s\n",
                  error != nullptr ? error->message
                                   : "--name, --idle-ms and DBUS_STARTER_ADDRESS needed");
      g_clear_error (&error);
      g_free (bus_name);
      return 2;
    }

  Service service;
  service.idle_ms = static_cast<guint> (idle_ms);
  service.loop = g_main_loop_new (nullptr, FALSE);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml (kIntrospection, &error);
  g_assert_no_error (error);
  service.connection = g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Stays 0 if the connection failed or the registration did, so one test below covers both, and
  // error is set in either case.
  guint registration = 0;
  if (service.connection != nullptr)
    registration = g_dbus_connection_register_object (service.connection, kPath,
                                                      node->interfaces[0], &kVTable, &service,
                                                      nullptr, &error);
  int status = 0;
  if (registration == 0)
    {
      g_printerr ("halvix-idle-service: %s\n", error->message);
      g_clear_error (&error);
      status = 1;
    }
  else
    {
      // With exit-on-close GIO would raise SIGTERM when the bus goes away. Without it, on_closed
      // () ends the loop and the cleanup below still runs.
      g_dbus_connection_set_exit_on_close (service.connection, FALSE);
      g_signal_connect (service.connection, "closed", G_CALLBACK (on_closed), service.loop);
      // The name comes after the object is registered: the bus delivers the calls that activated
      // the service once the name is owned, and they must find the object.
      service.own_id = g_bus_own_name_on_connection (service.connection, bus_name,
                                                     G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                     nullptr, nullptr);
      // Started before the first call, so a service that is never called ends too.
      restart_idle_timer (&service);
      g_main_loop_run (service.loop);
      // Still pending when the closed signal ended the loop; already 0 when the idle timeout did.
      if (service.idle_source != 0)
        g_source_remove (service.idle_source);
      if (service.own_id != 0)
        g_bus_unown_name (service.own_id);
      // Each reply consumes its invocation, and callers of Hang get an error that names the
      // reason.
      for (GDBusMethodInvocation *invocation : service.hung)
        g_dbus_method_invocation_return_dbus_error (invocation, "org.halvix.Test.Error.Exiting",
                                                    "Exiting");
      g_dbus_connection_unregister_object (service.connection, registration);
      // The handler's data is the loop, which is released below, so it must not fire after this.
      g_signal_handlers_disconnect_by_data (service.connection, service.loop);
      // Replies are written by GIO's worker thread; without the flush the process could end before
      // the errors above are sent.
      g_dbus_connection_flush_sync (service.connection, nullptr, nullptr);
    }
  g_clear_object (&service.connection);
  g_dbus_node_info_unref (node);
  g_main_loop_unref (service.loop);
  g_free (bus_name);
  return status;
}
