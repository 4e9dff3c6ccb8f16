/* The public header as a C99 plugin sees it: it compiles with -pedantic,
 * every exported function links, and the records have the layout that
 * plugins compiled elsewhere rely on. */
#include <halvix.h>

#include <stddef.h>
#include <stdio.h>

/* The do/while (0) wrapper makes the macro a single statement, so it can stand under an unbraced
   for, as in main. It needs a variable named failures in the calling scope, and it carries on
   after a failed condition, so one run lists every broken offset. */
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf (stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                   \
      failures++;                                                                   \
    }                                                                               \
  } while (0)

/* Every exported function; a missing export fails the link. */
static void (*const exported[]) (void) = {
  (void (*) (void)) halvix_plugin_new,
  (void (*) (void)) halvix_plugin_init,
  (void (*) (void)) halvix_plugin_deinit,
  (void (*) (void)) halvix_plugin_destroy,
  (void (*) (void)) halvix_plugin_declare_event,
  (void (*) (void)) halvix_plugin_undeclare_event,
  (void (*) (void)) halvix_plugin_dispatch_event,
  (void (*) (void)) halvix_plugin_dispatch_event_list,
  (void (*) (void)) halvix_plugin_event_declared,
  (void (*) (void)) halvix_plugin_dbus_new,
  (void (*) (void)) halvix_plugin_dbus_init,
  (void (*) (void)) halvix_plugin_dbus_deinit,
  (void (*) (void)) halvix_plugin_dbus_destroy,
  (void (*) (void)) halvix_plugin_dbus_setup_connection,
  (void (*) (void)) halvix_plugin_dbus_service_up,
  (void (*) (void)) halvix_plugin_dbus_service_down,
  (void (*) (void)) halvix_plugin_dbus_setup_signal,
  (void (*) (void)) halvix_plugin_dbus_signal_received,
  (void (*) (void)) halvix_plugin_dbus_method_call,
  (void (*) (void)) halvix_plugin_dbus_get_property,
  (void (*) (void)) halvix_plugin_dbus_set_lean,
  (void (*) (void)) halvix_plugin_dbus_set_reconnect,
  (void (*) (void)) halvix_plugin_dbus_set_live,
  (void (*) (void)) halvix_plugin_dbus_set_ready_func,
  (void (*) (void)) halvix_plugin_dbus_remove_connection,
  (void (*) (void)) halvix_plugin_dbus_add_route,
  (void (*) (void)) halvix_plugin_dbus_remove_route,
  (void (*) (void)) halvix_plugin_dbus_method_call_async,
  (void (*) (void)) halvix_plugin_dbus_method_call_finish,
  (void (*) (void)) halvix_plugin_dbus_method_call_with_unix_fd_list,
  (void (*) (void)) halvix_plugin_dbus_method_call_with_unix_fd_list_async,
  (void (*) (void)) halvix_plugin_dbus_method_call_with_unix_fd_list_finish,
  (void (*) (void)) halvix_plugin_dbus_signal_get_unix_fd_list,
  (void (*) (void)) halvix_plugin_dbus_check_connection,
  (void (*) (void)) halvix_plugin_dbus_follow_objects,
  (void (*) (void)) halvix_plugin_dbus_unfollow_objects,
};

int
main (void)
{
  int failures = 0;
  /* Offsets are written as multiples of the pointer size, so the same numbers hold on 32-bit and
     64-bit targets: slot 6 is byte 24 on the first and byte 48 on the second. */
  const size_t ptr = sizeof (gpointer);
  size_t i;

  /* The casts only give functions of different signatures one common type for the table; nothing
     is called through it, which would be undefined behaviour without casting back. */
  for (i = 0; i < G_N_ELEMENTS (exported); i++)
    CHECK (exported[i] != NULL);

  /* Six slots without padding, 48 bytes with 8-byte pointers. HalvixPluginDbus embeds this record,
     so a field added here would move every field that follows the parent there. */
  CHECK (sizeof (HalvixPlugin) == 6 * ptr);
  CHECK (offsetof (HalvixPlugin, producer) == 0 * ptr);
  CHECK (offsetof (HalvixPlugin, events) == 1 * ptr);
  CHECK (offsetof (HalvixPlugin, declare_event) == 2 * ptr);
  CHECK (offsetof (HalvixPlugin, undeclare_event) == 3 * ptr);
  CHECK (offsetof (HalvixPlugin, dispatch_event) == 4 * ptr);
  CHECK (offsetof (HalvixPlugin, dispatch_event_list) == 5 * ptr);

  /* With the parent at offset zero, a pointer to the D-Bus record may also be used as a pointer to
     its HalvixPlugin part. */
  CHECK (offsetof (HalvixPluginDbus, parent) == 0);
  CHECK (offsetof (HalvixPluginDbus, bus_name) == 6 * ptr);
  CHECK (offsetof (HalvixPluginDbus, interface_name) == 7 * ptr);
  CHECK (offsetof (HalvixPluginDbus, property_interface_name) == 8 * ptr);
  CHECK (offsetof (HalvixPluginDbus, signal_name) == 9 * ptr);
  CHECK (offsetof (HalvixPluginDbus, connection) == 10 * ptr);
  /* The id takes up a whole slot even where its type is narrower than a pointer, since connections
     must still begin at slot 12. */
  CHECK (offsetof (HalvixPluginDbus, watcher_id) == 11 * ptr);
  CHECK (offsetof (HalvixPluginDbus, connections) == 12 * ptr);
  CHECK (offsetof (HalvixPluginDbus, setup_signal) == 13 * ptr);
  CHECK (offsetof (HalvixPluginDbus, service_up) == 14 * ptr);
  CHECK (offsetof (HalvixPluginDbus, service_down) == 15 * ptr);
  CHECK (offsetof (HalvixPluginDbus, signal_received) == 16 * ptr);
  CHECK (offsetof (HalvixPluginDbus, user_data) == 17 * ptr);
  /* The size catches a field appended at the end, which would leave all the offsets above
     unchanged. */
  CHECK (sizeof (HalvixPluginDbus) == 18 * ptr);

  CHECK (offsetof (HalvixPluginDbusConnection, plugin) == 0 * ptr);
  CHECK (offsetof (HalvixPluginDbusConnection, method_proxy) == 1 * ptr);
  CHECK (offsetof (HalvixPluginDbusConnection, property_proxy) == 2 * ptr);
  CHECK (offsetof (HalvixPluginDbusConnection, object_path) == 3 * ptr);
  CHECK (offsetof (HalvixPluginDbusConnection, id) == 4 * ptr);

  /* Compiled plugins carry these codes as plain numbers, so a new code must not renumber the
     existing ones. */
  CHECK (HALVIX_PLUGIN_ERROR_FAILED == 0);
  CHECK (HALVIX_PLUGIN_ERROR_INVALID_LIST == 1);
  CHECK (HALVIX_PLUGIN_ERROR_ALREADY_SET == 2);
  /* Equal strings give the same quark within a process, so this fails if the text behind the error
     domain changes. */
  CHECK (HALVIX_PLUGIN_ERROR == g_quark_from_string ("halvix-plugin-error-quark"));
  /* The header's own version must pass, the case of equality, and the next major version must not. */
  CHECK (HALVIX_CHECK_VERSION (HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION, HALVIX_MICRO_VERSION));
  CHECK (!HALVIX_CHECK_VERSION (HALVIX_MAJOR_VERSION + 1, 0, 0));

  /* The count itself is not returned, because an exit status keeps only eight bits on POSIX: 256
     failures would read as success. */
  return failures == 0 ? 0 : 1;
}
