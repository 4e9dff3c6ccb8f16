/* halvix-bench-service: the D-Bus service the benchmarks talk to, run as a
 * process of its own.
 *
 *   halvix-bench-service ADDRESS
 *
 * Connects to the bus at ADDRESS, serves the objects of bench-names.h
 * and then owns the control name: the benchmarks wait for that name. The
 * watched name is owned only between Acquire() and Release(). Emit(count,
 * index) answers at once, then sends count Tick signals on one object as
 * fast as it can and a final Done(count) on the control object;
 * EmitEach(n) sends one Tick on each of the objects 0..n-1 and Done(n),
 * and only then answers.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-names.h"

#include <gio/gio.h>

namespace {

// GIO checks incoming calls against this description before on_control_call() runs, so the handler
// can unpack the arguments without testing their types. A new method needs an entry here as well
// as a branch there.
constexpr const char kControlXml[] =
    "<node>"
    " <interface name='org.halvix.BenchControl'>"
    "  <method name='Acquire'><arg type='x' name='acquired_at_us' direction='out'/></method>"
    "  <method name='Release'/>"
    "  <method name='Emit'>"
    "   <arg type='u' name='count' direction='in'/>"
    "   <arg type='u' name='index' direction='in'/>"
    "  </method>"
    "  <method name='EmitEach'><arg type='u' name='n_objects' direction='in'/></method>"
    "  <signal name='Done'><arg type='u' name='count'/></signal>"
    " </interface>"
    "</node>";

constexpr const char kObjectXml[] =
    "<node>"
    " <interface name='org.halvix.Bench'>"
    "  <method name='Echo'>"
    "   <arg type='s' name='text' direction='in'/>"
    "   <arg type='s' name='text' direction='out'/>"
    "  </method>"
    "  <property name='Value' type='i' access='read'/>"
    "  <signal name='Tick'><arg type='u' name='seq'/><arg type='s' name='text'/></signal>"
    " </interface>"
    "</node>";

// object_interface is borrowed from the parsed node info in main(), which has to outlive the
// registered subtree.
struct Service {
  GDBusConnection   *connection = nullptr;
  GDBusInterfaceInfo *object_interface = nullptr;
  GMainLoop         *loop = nullptr;
};

/* ---- The name on demand ------------------------------------------------- */

gboolean
bus_call_u (GDBusConnection *connection, const char *method, GVariant *parameters, guint32 *out)
{
  // Blocks until the bus answers. The reply must be a single uint32, as RequestName and
  // ReleaseName give; anything else counts as an error. out is written only on success.
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      method, parameters, G_VARIANT_TYPE ("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    {
      g_printerr ("halvix-bench-service: %s: %s\n", method, error->message);
      g_error_free (error);
      return FALSE;
    }
  g_variant_get (reply, "(u)", out);
  g_variant_unref (reply);
  return TRUE;
}

// Numbers the Ticks from first on: first 0 and count 3 send seq 0, 1, 2. The signals are broadcast
// and only queued for sending, so this does not wait for a receiver.
void
emit_ticks (GDBusConnection *connection, const char *path, guint32 first, guint32 count)
{
  for (guint32 i = 0; i < count; i++)
    g_dbus_connection_emit_signal (connection, nullptr, path, bench::kInterface, "Tick",
                                   g_variant_new ("(us)", first + i, "tick"), nullptr);
}

// Sent on the same connection after the Ticks, so a receiver gets Done behind them and can take it
// as the end of the batch.
void
emit_done (GDBusConnection *connection, guint32 count)
{
  g_dbus_connection_emit_signal (connection, nullptr, bench::kControlPath,
                                 bench::kControlInterface, "Done", g_variant_new ("(u)", count),
                                 nullptr);
}

// Runs in the main loop, so control calls are handled one at a time. Every branch must answer its
// invocation once, or the caller waits until its timeout.
void
on_control_call (GDBusConnection *connection, const char *, const char *, const char *,
                 const char *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                 gpointer)
{
  guint32 code = 0;

  if (g_strcmp0 (method, "Acquire") == 0)
    {
      /* 4: DBUS_NAME_FLAG_DO_NOT_QUEUE */
      if (!bus_call_u (connection, "RequestName", g_variant_new ("(su)", bench::kServiceName, 4u),
                       &code) ||
          (code != 1 && code != 4))
        {
          g_dbus_method_invocation_return_dbus_error (invocation, "org.halvix.Bench.Error",
                                                      "Could not own the service name");
          return;
        }
      // Code 1 means the name was just gained, 4 that this connection had it already, so a
      // repeated Acquire succeeds too. The time is read after the bus has answered, on the
      // monotonic clock, which other processes on the same machine can compare with their own.
      g_dbus_method_invocation_return_value (
          invocation, g_variant_new ("(x)", static_cast<gint64> (g_get_monotonic_time ())));
    }
  else if (g_strcmp0 (method, "Release") == 0)
    {
      // The result is not looked at: releasing a name that is not owned is answered like any other
      // Release.
      bus_call_u (connection, "ReleaseName", g_variant_new ("(s)", bench::kServiceName), &code);
      g_dbus_method_invocation_return_value (invocation, nullptr);
    }
  else if (g_strcmp0 (method, "Emit") == 0)
    {
      guint32 count, index;
      g_variant_get (parameters, "(uu)", &count, &index);
      // Answered before the first Tick, so the caller's wait for the reply does not cover the
      // batch.
      g_dbus_method_invocation_return_value (invocation, nullptr);
      char *path = g_strdup_printf ("%s/%u", bench::kObjectRoot, index);
      emit_ticks (connection, path, 0, count);
      g_free (path);
      emit_done (connection, count);
    }
  else if (g_strcmp0 (method, "EmitEach") == 0)
    {
      guint32 n_objects;
      g_variant_get (parameters, "(u)", &n_objects);
      // Passing i as first makes the seq of each Tick equal to the index of its object. With
      // n_objects 0 only Done(0) and the reply go out.
      for (guint32 i = 0; i < n_objects; i++)
        {
          char *path = g_strdup_printf ("%s/%u", bench::kObjectRoot, i);
          emit_ticks (connection, path, i, 1);
          g_free (path);
        }
      emit_done (connection, n_objects);
      /* Answered last: a caller that waits for the reply has every Tick
       * queued in its main context when the reply arrives. */
      g_dbus_method_invocation_return_value (invocation, nullptr);
    }
}

/* ---- The objects: one subtree, every index exists ----------------------- */

void
on_object_call (GDBusConnection *, const char *, const char *, const char *, const char *method,
                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer)
{
  if (g_strcmp0 (method, "Echo") == 0)
    {
      const char *text;
      // text is borrowed from parameters; g_variant_new copies it into the reply.
      g_variant_get (parameters, "(&s)", &text);
      g_dbus_method_invocation_return_value (invocation, g_variant_new ("(s)", text));
    }
}

GVariant *
on_object_get (GDBusConnection *, const char *, const char *, const char *, const char *,
               GError **, gpointer)
{
  // The same constant for every object, so a read costs the service no lookup.
  return g_variant_new_int32 (42);
}

// No setter is needed, as Value is declared read-only.
const GDBusInterfaceVTable kObjectVTable = { on_object_call, on_object_get, nullptr, {} };

char **
on_enumerate (GDBusConnection *, const char *, const char *, gpointer)
{
  // An empty, null-terminated list: introspecting the root names no children, however many indexes
  // are in use. Calls still reach them through the dispatch flag given in main().
  return g_new0 (char *, 1);
}

GDBusInterfaceInfo **
on_introspect (GDBusConnection *, const char *, const char *, const char *node, gpointer user_data)
{
  // A null node is the subtree's root, which carries no interface of its own.
  if (node == nullptr)
    return nullptr;
  auto *service = static_cast<Service *> (user_data);
  // Two slots, one for the interface and one for the terminating null. GIO frees the array and
  // drops a reference on each entry, hence the ref below.
  auto **infos = g_new0 (GDBusInterfaceInfo *, 2);
  infos[0] = g_dbus_interface_info_ref (service->object_interface);
  return infos;
}

const GDBusInterfaceVTable *
on_dispatch (GDBusConnection *, const char *, const char *, const char *interface_name,
             const char *node, gpointer *out_user_data, gpointer user_data)
{
  *out_user_data = user_data;
  // Only the interface is compared. The node's text is not, so no table of objects has to be kept
  // or sized in advance.
  if (node == nullptr || g_strcmp0 (interface_name, bench::kInterface) != 0)
    return nullptr;
  return &kObjectVTable;
}

const GDBusSubtreeVTable kSubtreeVTable = { on_enumerate, on_introspect, on_dispatch, {} };

// The control interface declares no properties, so it has neither getter nor setter.
const GDBusInterfaceVTable kControlVTable = { on_control_call, nullptr, nullptr, {} };

void
on_closed (GDBusConnection *, gboolean, GError *, gpointer user_data)
{
  // When the bus goes away the loop ends, and with it the process, so the service does not outlive
  // its bus.
  g_main_loop_quit (static_cast<Service *> (user_data)->loop);
}

}  // namespace

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      g_printerr ("usage: %s ADDRESS\n", argv[0]);
      return 2;
    }

  Service service;
  GError *error = nullptr;
  // A connection of its own to the given address, not the shared one of g_bus_get. The message bus
  // flag makes GIO say Hello, which gives it the unique name needed to own names.
  service.connection = g_dbus_connection_new_for_address_sync (
      argv[1],
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (service.connection == nullptr)
    {
      g_printerr ("halvix-bench-service: %s\n", error->message);
      g_error_free (error);
      return 1;
    }

  GDBusNodeInfo *control = g_dbus_node_info_new_for_xml (kControlXml, nullptr);
  GDBusNodeInfo *object = g_dbus_node_info_new_for_xml (kObjectXml, nullptr);
  // Borrowed: object is released only after the loop has ended and the subtree is unregistered.
  service.object_interface = object->interfaces[0];
  service.loop = g_main_loop_new (nullptr, FALSE);
  g_signal_connect (service.connection, "closed", G_CALLBACK (on_closed), &service);

  // Both registrations come before the control name is requested, because clients take that name
  // as the sign that the objects can be called.
  const guint control_id = g_dbus_connection_register_object (
      service.connection, bench::kControlPath, control->interfaces[0], &kControlVTable, &service,
      nullptr, nullptr);
  const guint subtree_id = g_dbus_connection_register_subtree (
      service.connection, bench::kObjectRoot, &kSubtreeVTable,
      G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, &service, nullptr, nullptr);

  guint32 code = 0;
  // Only code 1 will do here: the connection is new and cannot own the name yet. If another
  // process has it, the do-not-queue flag makes the bus answer 3 and the service exits.
  if (!bus_call_u (service.connection, "RequestName",
                   g_variant_new ("(su)", bench::kControlName, 4u), &code) ||
      code != 1)
    return 1;

  g_main_loop_run (service.loop);

  // The handlers go before the loop and the interface descriptions they rely on.
  g_dbus_connection_unregister_subtree (service.connection, subtree_id);
  g_dbus_connection_unregister_object (service.connection, control_id);
  g_main_loop_unref (service.loop);
  g_dbus_node_info_unref (object);
  g_dbus_node_info_unref (control);
  g_object_unref (service.connection);
  return 0;
}
