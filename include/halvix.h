/* libhalvix — plugins of a host event framework, with a D-Bus service plugin.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * SECTION:halvix
 * @title: libhalvix
 * @short_description: Plugins of a host event framework, with a D-Bus
 *   service plugin
 *
 * A plugin receives an event producer from its host. Through a
 * #HalvixPlugin it declares the events it can emit, each under an int id
 * of its own choosing, emits them carrying pairs of values, and withdraws
 * them again. A #HalvixPluginDbus extends it for plugins that turn a D-Bus
 * service into events: it watches one well-known name on the system bus,
 * keeps proxies for each object path registered under an id while the
 * name has an owner, hands one chosen signal to the plugin, and makes
 * synchronous method calls and property reads.
 *
 * Object model: each record carries its operations as function-pointer
 * slots. Init fills the slots that have a default; the plugin fills the
 * others and may replace any of them. Every exported operation that has a
 * slot reads it at the moment of the call and hands back its result. A
 * #HalvixPluginDbus begins with a whole #HalvixPlugin, so every plugin-core
 * operation takes one too, and a plugin's own record may begin with either.
 *
 * Ownership: a record owns its tables and a copy of every string handed to
 * it. The producer handle and the bus connection are borrowed. Results of
 * D-Bus calls are the caller's; signal parameters handed to the
 * signal_received slot are borrowed for the call.
 *
 * Threads and main contexts: the library starts no threads and takes no
 * locks. The name watch, and so the service_up, service_down and
 * signal_received slots, run in the main context that was thread-default
 * in the thread that made the first halvix_plugin_dbus_setup_connection();
 * that context must be running for them to run. Make every call on one
 * plugin from that thread, or otherwise keep the calls from overlapping.
 * Proxy creation in the default mode's appearances, method calls and
 * property reads block the calling thread; live registration, lean
 * appearances and halvix_plugin_dbus_method_call_async() do not.
 */

#ifndef HALVIX_H
#define HALVIX_H

#include <glib.h>
#include <gio/gio.h>

G_BEGIN_DECLS

/* ------------------------------------------------------------------------ */
/* Version                                                                  */

/**
 * HALVIX_MAJOR_VERSION:
 *
 * The major version of the libhalvix headers in use. It changes when the
 * ABI breaks, together with the library's SONAME.
 */
#define HALVIX_MAJOR_VERSION 0
/**
 * HALVIX_MINOR_VERSION:
 *
 * The minor version of the libhalvix headers in use.
 */
#define HALVIX_MINOR_VERSION 5
/**
 * HALVIX_MICRO_VERSION:
 *
 * The micro version of the libhalvix headers in use.
 */
#define HALVIX_MICRO_VERSION 0

/**
 * HALVIX_CHECK_VERSION:
 * @major: required major version
 * @minor: required minor version
 * @micro: required micro version
 *
 * Compile-time check: evaluates to true when the headers in use are at
 * least version @major.@minor.@micro.
 */
#define HALVIX_CHECK_VERSION(major, minor, micro)                              \
  (HALVIX_MAJOR_VERSION > (major) ||                                           \
   (HALVIX_MAJOR_VERSION == (major) && HALVIX_MINOR_VERSION > (minor)) ||      \
   (HALVIX_MAJOR_VERSION == (major) && HALVIX_MINOR_VERSION == (minor) &&      \
    HALVIX_MICRO_VERSION >= (micro)))

/* ------------------------------------------------------------------------ */
/* Plugin entry points                                                      */

/**
 * HALVIX_PLUGIN_EXPORT:
 *
 * Marks a function of a plugin's shared object as exported: the one its
 * host looks up by name after loading it, usually its entry point. It
 * gives the function default visibility, so that it stays exported when
 * the plugin is built with `-fvisibility=hidden` (which keeps everything
 * else private), and C linkage when compiled as C++, so that its symbol
 * is its plain name. Put it first in the function's declaration or
 * definition: `HALVIX_PLUGIN_EXPORT gpointer halvix_plugin_entry (...)`.
 *
 * The name and the signature of the entry point are the host's
 * convention, not the library's: the stand-in host's runner `halvix-run`
 * looks for `halvix_plugin_entry`, whose signature `evhost.h` gives as
 * `EvhostPluginEntryFunc`; a real host names its own. Only GCC and Clang are
 * supported, as by the rest of the library.
 */
#ifdef __cplusplus
#define HALVIX_PLUGIN_EXPORT extern "C" __attribute__ ((visibility ("default")))
#else
#define HALVIX_PLUGIN_EXPORT __attribute__ ((visibility ("default")))
#endif

/* ------------------------------------------------------------------------ */
/* Error domain                                                             */

/**
 * HALVIX_PLUGIN_ERROR:
 *
 * Error domain of halvix_plugin_dispatch_event_list()'s default operation:
 * the quark of "halvix-plugin-error-quark". Errors in this domain use the
 * codes of #HalvixPluginError.
 */
#define HALVIX_PLUGIN_ERROR (g_quark_from_static_string ("halvix-plugin-error-quark"))

/**
 * HalvixPluginError:
 * @HALVIX_PLUGIN_ERROR_FAILED: the id is not declared ("Id not found in
 *   hash_table"), the host prepared no event ("Prepare_event returned
 *   NULL") or refused a value pair ("Set value returned NULL").
 * @HALVIX_PLUGIN_ERROR_INVALID_LIST: the value list holds an odd number of
 *   elements ("List must contain value/key pairs").
 * @HALVIX_PLUGIN_ERROR_ALREADY_SET: the error location already held an
 *   error, which was freed ("Error object already set").
 *
 * Codes of the #HALVIX_PLUGIN_ERROR domain.
 */
typedef enum {
  HALVIX_PLUGIN_ERROR_FAILED = 0,
  HALVIX_PLUGIN_ERROR_INVALID_LIST = 1,
  HALVIX_PLUGIN_ERROR_ALREADY_SET = 2
} HalvixPluginError;

/* ------------------------------------------------------------------------ */
/* Plugin core                                                              */

typedef struct _HalvixPlugin HalvixPlugin;

/**
 * HalvixPluginDeclareEventFunc:
 * @plugin: the plugin, or a record that begins with one
 * @id: the implementation's id for the event; any value
 * @decl_arg1: first declaration argument, handed to the host unchanged
 * @decl_arg2: second declaration argument, handed to the host unchanged
 *
 * Slot type of #HalvixPlugin.declare_event.
 *
 * Returns: %TRUE when the host accepted the declaration
 */
typedef gboolean (*HalvixPluginDeclareEventFunc) (HalvixPlugin *plugin,
                                                  int           id,
                                                  gpointer      decl_arg1,
                                                  gpointer      decl_arg2);

/**
 * HalvixPluginUndeclareEventFunc:
 * @plugin: the plugin
 * @id: the id to withdraw
 *
 * Slot type of #HalvixPlugin.undeclare_event.
 */
typedef void (*HalvixPluginUndeclareEventFunc) (HalvixPlugin *plugin,
                                                int           id);

/**
 * HalvixPluginDispatchEventFunc:
 * @plugin: the plugin
 * @id: the id of a declared event
 * @first: first value of the pair, handed to the host unchanged
 * @second: second value of the pair, handed to the host unchanged
 *
 * Slot type of #HalvixPlugin.dispatch_event.
 */
typedef void (*HalvixPluginDispatchEventFunc) (HalvixPlugin *plugin,
                                               int           id,
                                               gpointer      first,
                                               gpointer      second);

/**
 * HalvixPluginDispatchEventListFunc:
 * @plugin: the plugin
 * @id: the id of a declared event
 * @list: (nullable) (element-type gpointer): value pairs, taken two
 *   elements at a time; %NULL is the empty list
 * @error: (nullable): return location for a #GError
 *
 * Slot type of #HalvixPlugin.dispatch_event_list.
 *
 * Returns: %TRUE when the event was sent
 */
typedef gboolean (*HalvixPluginDispatchEventListFunc) (HalvixPlugin *plugin,
                                                       int           id,
                                                       GList        *list,
                                                       GError      **error);

/**
 * HalvixPlugin:
 * @producer: the host's event producer, read at init; borrowed, never
 *   released by the library
 * @events: declared-event table, id to event handle, both stored with
 *   GINT_TO_POINTER(); owned by the record
 * @declare_event: declares an event with the host; default installed by init
 * @undeclare_event: withdraws a declaration; default installed by init
 * @dispatch_event: emits an event with one value pair; default installed
 *   by init
 * @dispatch_event_list: emits an event with a list of value pairs;
 *   default installed by init
 *
 * The base plugin record. Plugins read and fill it directly: its six
 * pointer-sized members, in this order, are part of the ABI. A record of
 * the implementation's may begin with a whole #HalvixPlugin and be passed
 * wherever a #HalvixPlugin is expected.
 *
 * Any slot may be replaced after init; the exported operations read the
 * slot at each call. Deinit sets every member to %NULL.
 */
struct _HalvixPlugin {
  gpointer                          producer;
  GHashTable                       *events;
  HalvixPluginDeclareEventFunc      declare_event;
  HalvixPluginUndeclareEventFunc    undeclare_event;
  HalvixPluginDispatchEventFunc     dispatch_event;
  HalvixPluginDispatchEventListFunc dispatch_event_list;
};

/**
 * halvix_plugin_new:
 * @producer_ref: points to where the host keeps its producer handle; one
 *   pointer-sized value is read through it
 *
 * Allocates a #HalvixPlugin and runs halvix_plugin_init() on it.
 *
 * Returns: (transfer full): a live plugin; release it with
 *   halvix_plugin_destroy()
 */
HalvixPlugin *halvix_plugin_new             (gconstpointer  producer_ref);

/**
 * halvix_plugin_init:
 * @plugin: uninitialised or cleared storage
 * @producer_ref: points to where the host keeps its producer handle
 *
 * Makes @plugin live: copies the producer handle, installs the four
 * default operations and creates an empty declared-event table. The
 * storage's previous content is ignored and nothing is released.
 */
void          halvix_plugin_init            (HalvixPlugin  *plugin,
                                             gconstpointer  producer_ref);

/**
 * halvix_plugin_deinit:
 * @plugin: a live plugin
 *
 * Runs the undeclare_event slot once for every id in the declared-event
 * table (while the producer and table are still in place), destroys the
 * table and sets all six members to %NULL. The storage stays the caller's.
 */
void          halvix_plugin_deinit          (HalvixPlugin  *plugin);

/**
 * halvix_plugin_destroy:
 * @plugin: (transfer full): a plugin from halvix_plugin_new()
 *
 * Runs halvix_plugin_deinit() and frees @plugin.
 */
void          halvix_plugin_destroy         (HalvixPlugin  *plugin);

/**
 * halvix_plugin_declare_event:
 * @plugin: a live plugin
 * @id: the implementation's id; every int, 0 and negatives included
 * @decl_arg1: first declaration argument for the host
 * @decl_arg2: second declaration argument for the host
 *
 * Runs the declare_event slot. The default registers the event with the
 * host and stores the returned handle under @id, replacing an earlier one.
 *
 * Returns: the slot's result; for the default, %TRUE when the host's
 *   handle is not 0. Only a handle above 0 makes the id dispatchable.
 *   %FALSE when the slot is empty.
 */
gboolean      halvix_plugin_declare_event   (HalvixPlugin  *plugin,
                                             int            id,
                                             gpointer       decl_arg1,
                                             gpointer       decl_arg2);

/**
 * halvix_plugin_undeclare_event:
 * @plugin: a live plugin
 * @id: the id to withdraw
 *
 * Runs the undeclare_event slot. The default hands a stored non-zero
 * handle to the host and removes the id; an absent id, or one stored with
 * handle 0, is left alone. Nothing happens when the slot is empty.
 */
void          halvix_plugin_undeclare_event (HalvixPlugin  *plugin,
                                             int            id);

/**
 * halvix_plugin_dispatch_event:
 * @plugin: a live plugin
 * @id: a declared id
 * @first: first value of the pair
 * @second: second value of the pair
 *
 * Runs the dispatch_event slot. The default prepares an event for the
 * id's handle (when it is above 0), sets the pair on it, sends it and
 * frees it; it reports nothing, and sends even when the host refused the
 * pair. Nothing happens when the slot is empty.
 */
void          halvix_plugin_dispatch_event  (HalvixPlugin  *plugin,
                                             int            id,
                                             gpointer       first,
                                             gpointer       second);

/**
 * halvix_plugin_dispatch_event_list:
 * @plugin: a live plugin
 * @id: a declared id
 * @list: (nullable) (element-type gpointer): value pairs, two elements a
 *   pair, in order; stays the caller's
 * @error: (nullable): return location for a #GError
 *
 * Runs the dispatch_event_list slot. The default checks, in this order:
 * an error already in @error (freed and replaced by
 * %HALVIX_PLUGIN_ERROR_ALREADY_SET), an odd element count
 * (%HALVIX_PLUGIN_ERROR_INVALID_LIST), an undeclared id
 * (%HALVIX_PLUGIN_ERROR_FAILED), and a handle not above 0 (%FALSE without
 * an error). It then prepares the event, sets each pair, sends it with
 * @error handed to the host, and frees it.
 *
 * Returns: the slot's result; for the default, exactly the host's send
 *   result when the event reached the send, else %FALSE. %FALSE when the
 *   slot is empty.
 */
gboolean      halvix_plugin_dispatch_event_list (HalvixPlugin  *plugin,
                                                 int            id,
                                                 GList         *list,
                                                 GError       **error);

/**
 * halvix_plugin_event_declared:
 * @plugin: a live plugin
 * @id: an id
 *
 * Reads the declared-event table directly, whatever the slots hold. Never
 * calls the host.
 *
 * Returns: %TRUE when @id is stored with a handle above 0
 */
gboolean      halvix_plugin_event_declared  (HalvixPlugin  *plugin,
                                             int            id);

/* ------------------------------------------------------------------------ */
/* D-Bus service plugin                                                     */

typedef struct _HalvixPluginDbus           HalvixPluginDbus;
typedef struct _HalvixPluginDbusConnection HalvixPluginDbusConnection;

/**
 * HalvixPluginDbusSetupSignalFunc:
 * @plugin: the D-Bus plugin
 * @id: a registered id
 * @signal_name: (nullable): the signal to let through
 * @data: a value the library only hands on; the default ignores it
 *
 * Slot type of #HalvixPluginDbus.setup_signal. It runs when the plugin
 * calls halvix_plugin_dbus_setup_signal(), typically from its service_up
 * slot.
 *
 * Returns: %TRUE on success
 */
typedef gboolean (*HalvixPluginDbusSetupSignalFunc) (HalvixPluginDbus *plugin,
                                                     int               id,
                                                     const gchar      *signal_name,
                                                     gpointer          data);

/**
 * HalvixPluginDbusServiceFunc:
 * @plugin: the D-Bus plugin
 *
 * Slot type of #HalvixPluginDbus.service_up and
 * #HalvixPluginDbus.service_down. The name watch runs service_up each time
 * the watched name gains an owner, after every registered id has its
 * proxies, and service_down each time it loses one (a lost bus included),
 * after every proxy and subscription is released. Both run in the
 * plugin's main context: the thread-default main context of the thread
 * that made the first registration.
 *
 * They come in pairs: each service_down closes one service_up, but for
 * the watch's first report when the name has no owner then, which is a
 * service_down alone. An appearance that ends before its service_up could
 * run (lean mode waits for its proxies and rules) runs neither.
 */
typedef void (*HalvixPluginDbusServiceFunc) (HalvixPluginDbus *plugin);

/**
 * HalvixPluginDbusSignalReceivedFunc:
 * @plugin: the D-Bus plugin
 * @id: the id whose object path sent the signal
 * @parameters: (transfer none): the signal's arguments as a tuple,
 *   borrowed for the call; take a reference to keep it
 *
 * Slot type of #HalvixPluginDbus.signal_received. It runs in the plugin's
 * main context, once for each subscription of the id, for every signal of
 * the method interface on the id's path whose name equals the plugin-wide
 * filter.
 */
typedef void (*HalvixPluginDbusSignalReceivedFunc) (HalvixPluginDbus *plugin,
                                                    int               id,
                                                    GVariant         *parameters);

/**
 * HalvixPluginDbusConnection:
 * @plugin: back-pointer to the owning plugin; not owned
 * @method_proxy: (nullable): proxy on the record's path and the plugin's
 *   interface, while the watched name has an owner; one reference held
 * @property_proxy: (nullable): proxy on the record's path and the plugin's
 *   property interface, when that is set; one reference held
 * @object_path: the registered object path; owned copy
 * @id: the id under which the record is registered
 *
 * One registered object path. Records are owned by
 * #HalvixPluginDbus.connections; treat them as read-only.
 *
 * A record lets go of its proxies when the watched name vanishes, when its
 * id is registered again, and at deinit. Each time, every handler
 * connected to one of its proxies with the record itself as the handler's
 * data (g_signal_connect_data(), any signal, any callback) is disconnected
 * first, while the record still holds the proxy, so no such handler runs
 * after the record released the proxy or was freed. A plugin may rely on
 * this to hang its own handlers on @method_proxy or @property_proxy.
 */
struct _HalvixPluginDbusConnection {
  HalvixPluginDbus *plugin;
  GDBusProxy       *method_proxy;
  GDBusProxy       *property_proxy;
  gchar            *object_path;
  int               id;
};

/**
 * HalvixPluginDbus:
 * @parent: the whole base record; a #HalvixPluginDbus pointer is also a
 *   #HalvixPlugin pointer
 * @bus_name: (nullable): the watched well-known name, fixed by the first
 *   registration; owned
 * @interface_name: (nullable): interface of every method proxy; owned
 * @property_interface_name: (nullable): interface of every property proxy,
 *   %NULL for none; owned
 * @signal_name: (nullable): the one plugin-wide signal filter; owned
 * @connection: (nullable): the bus connection of the latest appearance of
 *   the name; borrowed
 * @watcher_id: the name watch's id, 0 while no watch was started
 * @connections: id to #HalvixPluginDbusConnection; owns its records. Keys
 *   are the ids stored with GINT_TO_POINTER (id), so
 *   g_hash_table_lookup (connections, GINT_TO_POINTER (id)) finds a record
 * @setup_signal: subscribes an id to the filtered signal; default
 *   installed by init
 * @service_up: runs after each appearance of the name, once every record
 *   has its proxies; set by the implementation
 * @service_down: runs after each vanishing of the name, once every proxy
 *   is released; set by the implementation; never run by deinit
 * @signal_received: runs for each signal that passes the filter; set by
 *   the implementation; init and deinit leave it alone
 * @user_data: the implementation's own; the library never touches it
 *
 * The D-Bus service plugin record. Its member order is part of the ABI.
 *
 * All operations on one plugin, and its name-watch callbacks, run in the
 * thread-default main context of the thread that made the first
 * registration; proxy creation and the calls are synchronous.
 */
struct _HalvixPluginDbus {
  HalvixPlugin                        parent;
  gchar                              *bus_name;
  gchar                              *interface_name;
  gchar                              *property_interface_name;
  gchar                              *signal_name;
  GDBusConnection                    *connection;
  guint                               watcher_id;
  GHashTable                         *connections;
  HalvixPluginDbusSetupSignalFunc     setup_signal;
  HalvixPluginDbusServiceFunc         service_up;
  HalvixPluginDbusServiceFunc         service_down;
  HalvixPluginDbusSignalReceivedFunc  signal_received;
  gpointer                            user_data;
};

/**
 * halvix_plugin_dbus_new:
 * @producer_ref: as for halvix_plugin_new()
 *
 * Allocates a zero-filled #HalvixPluginDbus and runs
 * halvix_plugin_dbus_init() on it.
 *
 * Returns: (transfer full): a live plugin; release it with
 *   halvix_plugin_dbus_destroy()
 */
HalvixPluginDbus *halvix_plugin_dbus_new          (gconstpointer     producer_ref);

/**
 * halvix_plugin_dbus_init:
 * @plugin: uninitialised or cleared storage
 * @producer_ref: as for halvix_plugin_init()
 *
 * Runs halvix_plugin_init() on the leading #HalvixPlugin, installs the
 * default setup_signal operation, empties the names and the watch, and
 * creates an empty connections table. service_up and service_down are set
 * to %NULL; connection, signal_received and user_data are not touched.
 *
 * Several records on one producer are supported: a host may hand its
 * producer to any number of plugins, each watching a name of its own, or
 * the same name with another interface. They share the producer and
 * nothing else of the library's. Each record owns its declared-event
 * table (the same event id in two records names two declarations, each
 * with the handle the host gave it) and its connections table, so ids and
 * follower ranges may repeat across records; its name watch, proxies,
 * lean subscriptions and the match rules they need (two records on one
 * connection each add theirs); its routes, followers and name check; and
 * the options set before its first registration (lean, live,
 * reconnection). A signal reaches each record whose method interface, or
 * route, it is on, and no other. Deinit of one record withdraws its own declarations only and leaves
 * every other record as it was. The bus connection is borrowed by all of
 * them: GIO's shared system-bus connection, or, after a lost bus, the one
 * the reconnecting records of the process share (see
 * halvix_plugin_dbus_set_reconnect()).
 */
void              halvix_plugin_dbus_init         (HalvixPluginDbus *plugin,
                                                   gconstpointer     producer_ref);

/**
 * halvix_plugin_dbus_deinit:
 * @plugin: a live plugin
 *
 * Runs halvix_plugin_deinit() first (the undeclare slot sees the watch and
 * proxies still in place), then stops the watch and frees every record,
 * proxy and string. Does not run service_down.
 */
void              halvix_plugin_dbus_deinit       (HalvixPluginDbus *plugin);

/**
 * halvix_plugin_dbus_destroy:
 * @plugin: (transfer full): a plugin from halvix_plugin_dbus_new()
 *
 * Runs halvix_plugin_dbus_deinit() and frees @plugin.
 */
void              halvix_plugin_dbus_destroy      (HalvixPluginDbus *plugin);

/**
 * halvix_plugin_dbus_setup_connection:
 * @plugin: a live plugin
 * @id: the implementation's id for @object_path; any int
 * @bus_name: well-known name of the service
 * @object_path: object path to follow
 * @interface_name: interface of the method proxy
 * @property_interface_name: (nullable): interface of the property proxy,
 *   usually "org.freedesktop.DBus.Properties"; %NULL for none
 *
 * Registers @object_path under @id, replacing (and freeing, proxies
 * included) an earlier record of @id. The first successful registration
 * fixes @bus_name and both interface names and starts watching the name
 * on the system bus in the thread-default main context; later
 * registrations ignore those three arguments. A new record gets proxies at
 * the next appearance of the name.
 *
 * Scale: each record's proxies hold match rules on the bus, 4 per record
 * with a property interface and 2 without (ids on the same path share
 * them). A bus with the system bus's default limit of 512 rules per
 * connection, shared by everything in the host process, stops delivering
 * signals past about 128 distinct paths with a property interface (255
 * without); proxies and calls keep working. Pass %NULL as
 * @property_interface_name unless the plugin reads properties, or choose
 * lean mode (halvix_plugin_dbus_set_lean()): 3 rules for the whole plugin.
 *
 * Refused rules: with GLib 2.72 or later the default proxies are made with
 * %G_DBUS_PROXY_FLAGS_NO_MATCH_RULE and the library adds the same two
 * rules per proxy itself (once for ids on the same path), asking for the
 * bus's answer, as it does for routes, tree followers and lean mode's
 * subscriptions: no refused rule goes unreported, also for records whose
 * proxies are made later (live registration, followed objects). The
 * refusals whose answers arrive together are logged as one warning, as in
 * "The bus refused 7 match rules for org.example.Service
 * (org.freedesktop.DBus.Error.LimitsExceeded): no signals of
 * org.example.Iface for ids 3, 5; no property changes of ... for id 5; the
 * first refused: type='signal',...": the count, the bus's error, what is
 * lost for which ids (and routes), and the first rule refused. A later
 * registration that needs a refused rule asks for it again. (With older
 * GLib, GIO adds the proxies' rules and a check after each appearance
 * warns with the number of paths whose signals cannot arrive.)
 *
 * Returns: %TRUE on success; %FALSE, with nothing stored and no watch
 *   started, when the object path, or on the fixing registration a name,
 *   is not valid D-Bus syntax (the reason is logged at debug level;
 *   halvix_plugin_dbus_check_connection() returns it as a #GError)
 */
gboolean          halvix_plugin_dbus_setup_connection (HalvixPluginDbus *plugin,
                                                       int               id,
                                                       const gchar      *bus_name,
                                                       const gchar      *object_path,
                                                       const gchar      *interface_name,
                                                       const gchar      *property_interface_name);

/**
 * halvix_plugin_dbus_watch:
 * @plugin: a live plugin whose names are not fixed yet
 * @bus_name: the well-known name to watch
 * @interface_name: the plugin's method interface
 * @property_interface_name: (nullable): the plugin's property interface
 * @error: (nullable): return location for a #GError
 *
 * Fixes the plugin's names and starts watching @bus_name, as the first
 * halvix_plugin_dbus_setup_connection() does, without registering an id:
 * for a plugin that only follows objects
 * (halvix_plugin_dbus_follow_objects_full() and its neighbours), whose
 * records the followers make. Everything that depends on the first
 * registration (halvix_plugin_dbus_set_lean() refused from now on,
 * service_up and service_down, the followers' start) depends on this
 * call alike; later registrations add ids as usual.
 *
 * Returns: %TRUE when the watch started; %FALSE, changing nothing, with
 *   %G_IO_ERROR_EXISTS when the names are fixed already, and
 *   %G_IO_ERROR_INVALID_ARGUMENT (naming the argument and the syntax it
 *   must have) for a name that is not valid D-Bus syntax
 */
gboolean          halvix_plugin_dbus_watch (HalvixPluginDbus *plugin,
                                            const gchar      *bus_name,
                                            const gchar      *interface_name,
                                            const gchar      *property_interface_name,
                                            GError          **error);

/**
 * halvix_plugin_dbus_check_connection:
 * @plugin: a live plugin
 * @bus_name: (nullable): well-known name of the service
 * @object_path: (nullable): object path to follow
 * @interface_name: (nullable): interface of the method proxy
 * @property_interface_name: (nullable): interface of the property proxy,
 *   or %NULL for none
 * @error: (nullable): return location for a #GError
 *
 * Checks the arguments of a registration as
 * halvix_plugin_dbus_setup_connection() checks them, and says why it would
 * refuse them; it registers nothing. Once a registration fixed the
 * plugin's names, only @object_path is checked, as there. (A refused
 * registration also says why at debug level, in the default log domain:
 * run with G_MESSAGES_DEBUG=all.)
 *
 * Returns: %TRUE when halvix_plugin_dbus_setup_connection() would accept
 *   the arguments; %FALSE with @error set to %G_IO_ERROR_INVALID_ARGUMENT,
 *   whose message names the first invalid argument, its value and the rule
 *   it breaks, as in "interface name 'x..y' is not a valid D-Bus interface
 *   name (it must have ...)", or "the bus name is NULL"
 */
gboolean          halvix_plugin_dbus_check_connection (const HalvixPluginDbus *plugin,
                                                       const gchar            *bus_name,
                                                       const gchar            *object_path,
                                                       const gchar            *interface_name,
                                                       const gchar            *property_interface_name,
                                                       GError                **error);

/**
 * halvix_plugin_dbus_set_lean:
 * @plugin: a live plugin
 * @lean: %TRUE for lean proxies, %FALSE for the default ones
 *
 * Chooses how the plugin's proxies are made, before its first successful
 * registration. Off by default.
 *
 * In lean mode, at each appearance of the name, every proxy is made for
 * the owner's unique name (the name watch reports it) with
 * %G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
 * %G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS,
 * %G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START and (GLib 2.72 and later)
 * %G_DBUS_PROXY_FLAGS_NO_MATCH_RULE: making it sends nothing and adds no
 * match rule. Two subscriptions for the whole plugin (1 match rule each),
 * to what that owner sends on any path, stand in for the proxies' own: the
 * method interface's signals emit "g-signal", and its PropertiesChanged
 * (org.freedesktop.DBus.Properties, arg0 the method interface) emits
 * "g-properties-changed" (the changed values and the invalidated names, as
 * a default proxy passes them), on the method proxy of each record on the
 * path, in the order the default proxies would. So the setup_signal and
 * signal_received slots, other handlers of a method proxy's "g-signal" and
 * "g-properties-changed", method calls and property reads, their errors
 * included, work as in the default mode, while appearance waits for no
 * round trip. At each appearance every lean proxy is made at once,
 * asynchronously, and service_up runs when the last is ready, at a later
 * iteration of the plugin's main context; an appearance that ends first
 * runs neither service_up nor, at its vanishing, service_down.
 *
 * What lean mode gives up, on the public proxies only: cached properties
 * (g_dbus_proxy_get_cached_property() returns %NULL, also inside a
 * "g-properties-changed" handler); "g-signal" and "g-properties-changed"
 * on the property proxy; the well-known name as "g-name" (it is the
 * owner's unique name, and
 * "g-name-owner" never changes: the proxies are replaced at the next
 * appearance, as in the default mode); auto-starting the service (calls
 * carry %G_DBUS_CALL_FLAGS_NO_AUTO_START; a unique name cannot be started
 * anyway).
 *
 * In both modes, the bus's answers to the match rules the plugin needs
 * are checked without making the plugin wait (the system bus allows 512
 * per connection by default): a refusal is logged in one warning naming
 * the bus name, the rules and what is lost for which ids (see
 * halvix_plugin_dbus_setup_connection(); in lean mode a refused rule costs
 * every id its signals, or its property changes).
 *
 * Returns: %TRUE when the mode was set; %FALSE, changing nothing, once a
 *   registration fixed the plugin's names
 */
gboolean          halvix_plugin_dbus_set_lean     (HalvixPluginDbus *plugin,
                                                   gboolean          lean);

/**
 * halvix_plugin_dbus_set_reconnect:
 * @plugin: a live plugin
 * @reconnect: %TRUE to connect again after a lost bus, %FALSE for the
 *   default
 *
 * Chooses what the plugin does when its bus connection closes (the bus
 * daemon stopped, crashed or was restarted), before its first successful
 * registration. Off by default: the plugin runs service_down once, and
 * its name watch never reports again.
 *
 * With reconnection on, the loss still runs service_down once (none when
 * the name had no owner then, or its service_up had not run yet), and the plugin then waits for the system
 * bus to come back: it watches the directory of the bus's socket (the
 * unix:path entries of DBUS_SYSTEM_BUS_ADDRESS, else
 * /var/run/dbus/system_bus_socket) and tries to connect when the socket
 * is made again, and once at the loss. While the bus is up, nothing of
 * this runs. An address without a socket file (an abstract socket, TCP)
 * is tried every 5 seconds instead. Once connected, the plugin watches
 * its name again, on a connection of its own to the system bus (every
 * reconnecting plugin of the process shares it, and it never raises
 * SIGTERM), and from then on behaves as after its first registration:
 * service_up at the next appearance of the name, with new proxies and
 * subscriptions for every registered id; service_down at the next
 * vanishing. A registration made while the plugin waits gets its proxies
 * at that appearance too.
 *
 * While the plugin waits, #HalvixPluginDbus.connection and
 * #HalvixPluginDbus.watcher_id are 0; from the reconnection on, connection
 * is the new connection, held by the plugin until the next loss. Deinit
 * stops the wait at once.
 *
 * What is left to the host: turning off exit-on-close on GIO's shared
 * system-bus connection before the first loss (else GIO raises SIGTERM in
 * the process), releasing its own references to the lost connection, and
 * anything it made on that connection itself.
 *
 * Returns: %TRUE when the choice was set; %FALSE, changing nothing, once a
 *   registration fixed the plugin's names
 */
gboolean          halvix_plugin_dbus_set_reconnect (HalvixPluginDbus *plugin,
                                                    gboolean          reconnect);

/**
 * halvix_plugin_dbus_service_up:
 * @plugin: a live plugin
 *
 * Runs the service_up slot; nothing when it is empty. The name watch calls
 * it after every appearance of the name.
 */
void              halvix_plugin_dbus_service_up   (HalvixPluginDbus *plugin);

/**
 * halvix_plugin_dbus_service_down:
 * @plugin: a live plugin
 *
 * Runs the service_down slot; nothing when it is empty. The name watch
 * calls it after every vanishing of the name, a lost bus included.
 */
void              halvix_plugin_dbus_service_down (HalvixPluginDbus *plugin);

/**
 * halvix_plugin_dbus_setup_signal:
 * @plugin: a live plugin
 * @id: a registered id
 * @signal_name: (nullable): the signal to let through, for every id
 * @data: handed to the slot unchanged; the default ignores it
 *
 * Runs the setup_signal slot. The default replaces the plugin-wide filter
 * with a copy of @signal_name and, when the id's method proxy exists,
 * connects one more handler to it. Subscriptions end when the name
 * vanishes: renew them from service_up.
 *
 * Returns: the slot's result; for the default, %TRUE for a registered id
 *   (also when no proxy was there to connect to) and %FALSE, with nothing
 *   changed, for an id without a record. %FALSE when the slot is empty.
 */
gboolean          halvix_plugin_dbus_setup_signal (HalvixPluginDbus *plugin,
                                                   int               id,
                                                   const gchar      *signal_name,
                                                   gpointer          data);

/**
 * halvix_plugin_dbus_signal_received:
 * @plugin: a live plugin
 * @id: the id whose path sent the signal
 * @parameters: (transfer none): the signal's arguments
 *
 * Runs the signal_received slot; nothing when it is empty. The library
 * calls it for each signal that passes the filter.
 */
void              halvix_plugin_dbus_signal_received (HalvixPluginDbus *plugin,
                                                      int               id,
                                                      GVariant         *parameters);

/**
 * halvix_plugin_dbus_signal_get_unix_fd_list:
 * @plugin: a live plugin
 * @parameters: (transfer none): the arguments of a signal being delivered,
 *   as the signal_received slot or a "g-signal" handler of a record's
 *   method proxy got them
 *
 * The Unix file descriptors that came with a signal, for the handles
 * (`h`) in its arguments, which index them. GIO hands a signal's handlers
 * its arguments only; the library keeps track of the descriptors of
 * every signal that carries some on the plugins' connections while GIO
 * still holds that signal, so ask during the delivery.
 *
 * Returns: (transfer full) (nullable): the signal's descriptors, closed
 *   when the last reference goes (g_unix_fd_list_get() gives a duplicate
 *   to keep); %NULL when it carried none, when @parameters are not those
 *   of a signal being delivered, and for a %NULL argument
 */
GUnixFDList      *halvix_plugin_dbus_signal_get_unix_fd_list (HalvixPluginDbus *plugin,
                                                              GVariant         *parameters);

/**
 * halvix_plugin_dbus_method_call:
 * @plugin: a live plugin
 * @id: a registered id
 * @method_name: method of the plugin's interface
 * @parameters: (nullable): a tuple of the arguments, %NULL for none; a
 *   floating value is consumed
 * @error: (nullable): return location for a #GError
 *
 * Calls @method_name on the id's method proxy and blocks until the reply,
 * an error or GIO's default timeout.
 *
 * Returns: (transfer full) (nullable): the reply tuple, unconverted;
 *   %NULL on failure, with @error set: the service's or GIO's error, or a
 *   %G_IO_ERROR when @method_name is not a valid member name or
 *   @parameters is not a tuple (%G_IO_ERROR_INVALID_ARGUMENT), the id has
 *   no record (%G_IO_ERROR_NOT_FOUND) or no method proxy
 *   (%G_IO_ERROR_NOT_CONNECTED). A refused call sends nothing.
 */
GVariant         *halvix_plugin_dbus_method_call  (HalvixPluginDbus *plugin,
                                                   int               id,
                                                   const gchar      *method_name,
                                                   GVariant         *parameters,
                                                   GError          **error);

/**
 * halvix_plugin_dbus_method_call_with_unix_fd_list:
 * @plugin: a live plugin
 * @id: a registered id
 * @method_name: method of the plugin's interface
 * @parameters: (nullable): a tuple of the arguments, %NULL for none; a
 *   floating value is consumed. Each handle (`h`) in it is an index into
 *   @fd_list
 * @fd_list: (nullable): the file descriptors to send; the call sends
 *   duplicates, so the list and its descriptors stay the caller's
 * @out_fd_list: (out) (optional) (transfer full): return location for the
 *   descriptors of the reply, %NULL when it carried none; left %NULL on
 *   failure. With @out_fd_list %NULL the reply's descriptors are closed
 * @error: (nullable): return location for a #GError
 *
 * halvix_plugin_dbus_method_call() for a method that passes Unix file
 * descriptors, in either direction: blocks until the reply, an error or
 * GIO's default timeout. Every handle in @parameters must name a
 * descriptor of @fd_list, and every handle in the reply one of the
 * descriptors that came with it; the handles of the reply index
 * *@out_fd_list (g_unix_fd_list_get() gives a duplicate to keep).
 *
 * Returns: (transfer full) (nullable): the reply tuple, unconverted;
 *   %NULL on failure, with @error set as for
 *   halvix_plugin_dbus_method_call(), and %G_IO_ERROR_INVALID_ARGUMENT
 *   when @fd_list is not a #GUnixFDList or a handle of @parameters lies
 *   outside it (nothing is sent), %G_IO_ERROR_INVALID_DATA when a handle
 *   of the reply names a descriptor the reply does not carry (the
 *   descriptors that came are closed); GIO's error when the connection
 *   cannot pass descriptors
 */
GVariant         *halvix_plugin_dbus_method_call_with_unix_fd_list (HalvixPluginDbus *plugin,
                                                                    int               id,
                                                                    const gchar      *method_name,
                                                                    GVariant         *parameters,
                                                                    GUnixFDList      *fd_list,
                                                                    GUnixFDList     **out_fd_list,
                                                                    GError          **error);

/**
 * halvix_plugin_dbus_get_property:
 * @plugin: a live plugin
 * @id: a registered id
 * @parameters: (nullable): the arguments of Get; for the standard property
 *   interface a tuple of two strings (interface, property name)
 * @error: (nullable): return location for a #GError
 *
 * Sends "Get" to the id's property proxy and blocks until the reply.
 *
 * Returns: (transfer full) (nullable): the reply, unconverted (for the
 *   standard property interface a tuple holding one variant); %NULL on
 *   failure with @error set as for halvix_plugin_dbus_method_call(), and
 *   %G_IO_ERROR_NOT_SUPPORTED when the plugin has no property interface
 */
GVariant         *halvix_plugin_dbus_get_property (HalvixPluginDbus *plugin,
                                                   int               id,
                                                   GVariant         *parameters,
                                                   GError          **error);

/* ------------------------------------------------------------------------ */
/* Objects that come and go                                                 */

/**
 * HalvixPluginDbusReadyFunc:
 * @plugin: the D-Bus plugin
 * @id: the id registered while the name had an owner
 * @error: (nullable): %NULL when the record has its proxies; else why it
 *   has none (it gets them at the next appearance of the name); borrowed
 * @user_data: the data given to halvix_plugin_dbus_set_ready_func()
 *
 * Type of the function halvix_plugin_dbus_set_ready_func() installs. It
 * runs in the plugin's main context, never inside the registration.
 */
typedef void (*HalvixPluginDbusReadyFunc) (HalvixPluginDbus *plugin,
                                           int               id,
                                           const GError     *error,
                                           gpointer          user_data);

/**
 * halvix_plugin_dbus_set_live:
 * @plugin: a live plugin
 * @live: %TRUE for live registration, %FALSE for the default
 *
 * Chooses, before the plugin's first successful registration, what a
 * registration made while the watched name has an owner gets. Off by
 * default: the record waits for the next appearance of the name. On: it
 * gets its proxies at once, without blocking the main context, and
 * service_up does not run again:
 *
 * - in lean mode (halvix_plugin_dbus_set_lean()) the proxies are made
 *   before halvix_plugin_dbus_setup_connection() returns, with no round
 *   trip and no match rule, and the record is usable at once;
 * - in the default mode they are made asynchronously (the round trips
 *   of a default proxy, without waiting for them) and the record is
 *   usable once the ready function runs.
 *
 * In both modes the function set with halvix_plugin_dbus_set_ready_func()
 * runs once for each such registration, at a later iteration of the
 * plugin's main context, unless the record goes first (removed, replaced,
 * deinit) or the name vanishes first (service_down runs; the record gets
 * its proxies with every other at the next appearance). A registration
 * made while the name has no owner is not live: the next appearance makes
 * its proxies and runs service_up, as without this option.
 *
 * Returns: %TRUE when the option was set; %FALSE, changing nothing, once a
 *   registration fixed the plugin's names
 */
gboolean          halvix_plugin_dbus_set_live     (HalvixPluginDbus *plugin,
                                                   gboolean          live);

/**
 * halvix_plugin_dbus_set_ready_func:
 * @plugin: a live plugin
 * @func: (nullable): runs when a live registration has its proxies, or
 *   failed to get them; %NULL for none
 * @user_data: handed to @func
 * @destroy: (nullable): runs on @user_data when the function is replaced
 *   and at deinit
 *
 * Sets the function that tells the plugin a live registration (see
 * halvix_plugin_dbus_set_live()) is usable, replacing an earlier one. A
 * proxy that could not be made is reported to @func with the error, and
 * logged as a warning only when no function is set.
 */
void              halvix_plugin_dbus_set_ready_func (HalvixPluginDbus         *plugin,
                                                     HalvixPluginDbusReadyFunc func,
                                                     gpointer                  user_data,
                                                     GDestroyNotify            destroy);

/**
 * halvix_plugin_dbus_remove_connection:
 * @plugin: a live plugin
 * @id: a registered id
 *
 * Removes the record of @id, in any mode and watch state, in this order:
 * its routes (halvix_plugin_dbus_add_route()) end, their destroy
 * notifies run; an asynchronous call in flight on it
 * (halvix_plugin_dbus_method_call_async()) ends with
 * %G_IO_ERROR_CANCELLED; proxies still being made are abandoned and its
 * ready function does not run; every handler connected to its proxies
 * with the record as its data is disconnected and the proxies are
 * released, as at a vanishing; the record is freed. From then on no
 * signal, property change, route or call reply of @id reaches the plugin,
 * also when it was already queued in the main context. It may be called
 * from any of the plugin's callbacks, for the id being reported too.
 * Other records, the watch and service_up and service_down are left
 * alone; an id removed and registered again is a new record.
 *
 * Costs no round trip. In the default mode the bus drops the rules of the
 * record's proxies (RemoveMatch messages nobody waits for); a route's rule
 * goes with the last route that shares it.
 *
 * Returns: %TRUE when a record was removed; %FALSE, changing nothing,
 *   when @id has none
 */
gboolean          halvix_plugin_dbus_remove_connection (HalvixPluginDbus *plugin,
                                                        int               id);

/**
 * HalvixPluginDbusRouteFunc:
 * @plugin: the D-Bus plugin
 * @id: the id the route was added on
 * @interface_name: the signal's interface
 * @signal_name: the signal's name
 * @parameters: (transfer none): the signal's arguments as a tuple,
 *   borrowed for the call
 * @user_data: the data given to halvix_plugin_dbus_add_route()
 *
 * Type of a route's function. It runs in the plugin's main context for
 * every signal the route matches.
 */
typedef void (*HalvixPluginDbusRouteFunc) (HalvixPluginDbus *plugin,
                                           int               id,
                                           const gchar      *interface_name,
                                           const gchar      *signal_name,
                                           GVariant         *parameters,
                                           gpointer          user_data);

/**
 * halvix_plugin_dbus_add_route:
 * @plugin: a live plugin
 * @id: a registered id
 * @interface_name: any interface; the method interface is allowed
 * @signal_name: (nullable): a signal of @interface_name; %NULL for all of
 *   them
 * @func: runs for each signal the route matches
 * @user_data: handed to @func
 * @destroy: (nullable): runs on @user_data once the route ends
 *
 * Routes the signals @interface_name sends on the object path of @id to
 * @func, from the watched name's current owner only (a signal from any
 * other connection is dropped). A plugin may hold any number of routes,
 * on any ids; each matching route runs once per signal, the routes of one
 * path in the order they were added. Routes need no proxy: they hear
 * signals from just before the appearance's service_up runs (at once when
 * added while the service is up), stop at each vanishing and come back at
 * each appearance, and end when @id is removed or registered again, at
 * halvix_plugin_dbus_remove_route() and at deinit.
 *
 * Costs: no round trip, one small allocation; one signal subscription for
 * the whole plugin while it has routes. On the method interface no match
 * rule (the proxies' rules, or lean mode's subscription, carry the
 * signals). On any other interface one match rule per distinct interface
 * and signal name, shared by every route on them whatever their paths,
 * sent at each appearance and removed with the last route that shares it:
 * following many objects costs no rule per object. A rule the bus refuses
 * (its per-connection limit) is logged in the warning for refused rules
 * (see halvix_plugin_dbus_setup_connection()), which names the rule and
 * the ids and numbers of the routes that hear nothing.
 *
 * The function returns before the bus has the route's rule: a plugin that
 * must hear a signal sent right after adding the route waits for
 * halvix_plugin_dbus_route_when_ready().
 *
 * Returns: the route's number, above 0; 0, adding nothing, when @id has
 *   no record, @func is %NULL, or a name is not a valid D-Bus name
 */
guint             halvix_plugin_dbus_add_route    (HalvixPluginDbus         *plugin,
                                                   int                       id,
                                                   const gchar              *interface_name,
                                                   const gchar              *signal_name,
                                                   HalvixPluginDbusRouteFunc func,
                                                   gpointer                  user_data,
                                                   GDestroyNotify            destroy);

/**
 * halvix_plugin_dbus_remove_route:
 * @plugin: a live plugin
 * @route: what halvix_plugin_dbus_add_route() returned
 *
 * Ends a route: its function does not run again, also for a signal
 * already queued, and its destroy notify runs. It may be called from the
 * route's own function.
 *
 * Returns: %TRUE when the route was in place; %FALSE for 0, a route that
 *   ended already or one of another plugin
 */
gboolean          halvix_plugin_dbus_remove_route (HalvixPluginDbus *plugin,
                                                   guint             route);

/**
 * HalvixPluginDbusRouteReadyFunc:
 * @plugin: the D-Bus plugin
 * @route: the route's number
 * @error: (nullable): %NULL when the route hears its signals; else why it
 *   hears nothing at this appearance (the bus's refusal of its match rule,
 *   as a #GDBusError such as %G_DBUS_ERROR_LIMITS_EXCEEDED); borrowed
 * @user_data: the data given to halvix_plugin_dbus_route_when_ready()
 *
 * Type of the function halvix_plugin_dbus_route_when_ready() installs. It
 * runs in the plugin's main context, never inside the call that installs
 * it.
 */
typedef void (*HalvixPluginDbusRouteReadyFunc) (HalvixPluginDbus *plugin,
                                                guint             route,
                                                const GError     *error,
                                                gpointer          user_data);

/**
 * halvix_plugin_dbus_route_when_ready:
 * @plugin: a live plugin
 * @route: what halvix_plugin_dbus_add_route() returned
 * @func: runs once the route is in place
 * @user_data: handed to @func
 * @destroy: (nullable): runs on @user_data after @func, or when the route
 *   ends before @func ran, or when a later call replaces @func
 *
 * Tells when a route is in place. halvix_plugin_dbus_add_route() returns
 * before the bus has its match rule, so a signal the service sends right
 * after the route was added may pass before the rule and be lost. @func
 * runs once, at a later iteration of the plugin's main context, when the
 * bus has answered the route's rule at the current appearance of the
 * name: with a %NULL error it took the rule, and every signal the owner
 * sends from then on reaches the route; with an error it refused it (the
 * warning for refused rules names the route too). A route on the method
 * interface has no rule of its own: @func runs after a round trip to the
 * bus that follows the rules of the records' proxies. While the name has
 * no owner @func waits for the next appearance (it runs after that
 * appearance's service_up); a vanishing before the answer makes it wait
 * for the next one too. Call it right after
 * halvix_plugin_dbus_add_route(), or at any time later: when the answer
 * is already in, @func runs at the next iteration. It costs nothing on the
 * bus for a route whose rule is asked for anyway, and one round trip for a
 * route on the method interface.
 *
 * Returns: %TRUE when @func was installed; %FALSE, installing nothing and
 *   running neither @func nor @destroy, for 0, a route that ended already,
 *   one of another plugin, or a %NULL @func
 */
gboolean          halvix_plugin_dbus_route_when_ready (HalvixPluginDbus              *plugin,
                                                       guint                          route,
                                                       HalvixPluginDbusRouteReadyFunc func,
                                                       gpointer                       user_data,
                                                       GDestroyNotify                 destroy);

/**
 * halvix_plugin_dbus_method_call_async:
 * @plugin: a live plugin
 * @id: a registered id
 * @method_name: method of the plugin's interface
 * @parameters: (nullable): a tuple of the arguments, %NULL for none; a
 *   floating value is consumed
 * @cancellable: (nullable): a #GCancellable
 * @callback: (nullable): runs once with the outcome; %NULL when it does
 *   not matter
 * @user_data: handed to @callback
 *
 * Calls @method_name on the id's method proxy without blocking. @callback
 * runs exactly once, in the thread-default main context of the caller (the
 * plugin's), never inside this call: hand its result to
 * halvix_plugin_dbus_method_call_finish(). The call ends with
 * %G_IO_ERROR_CANCELLED, whatever the service answers or later answers,
 * when @cancellable is cancelled, when the name vanishes, when @id is
 * removed or registered again, and at deinit; the callback then still
 * runs, possibly after the plugin is gone, so @user_data must outlive it.
 * A refused call (errors as for halvix_plugin_dbus_method_call()) sends
 * nothing and its callback gets the error.
 *
 * Costs one message and its reply, nothing waits for it; one allocation
 * for the call's state beside GIO's own.
 */
void              halvix_plugin_dbus_method_call_async (HalvixPluginDbus   *plugin,
                                                        int                 id,
                                                        const gchar        *method_name,
                                                        GVariant           *parameters,
                                                        GCancellable       *cancellable,
                                                        GAsyncReadyCallback callback,
                                                        gpointer            user_data);

/**
 * halvix_plugin_dbus_method_call_finish:
 * @plugin: the plugin the call was made on; only compared, never read, so
 *   it may be gone already
 * @result: the #GAsyncResult handed to the callback
 * @error: (nullable): return location for a #GError
 *
 * Gives the outcome of halvix_plugin_dbus_method_call_async().
 *
 * Returns: (transfer full) (nullable): the reply tuple, unconverted;
 *   %NULL with @error set on failure: the service's or GIO's error, a
 *   refusal, %G_IO_ERROR_CANCELLED, or %G_IO_ERROR_INVALID_ARGUMENT when
 *   @result is not one of @plugin's calls
 */
GVariant         *halvix_plugin_dbus_method_call_finish (HalvixPluginDbus *plugin,
                                                         GAsyncResult     *result,
                                                         GError          **error);

/**
 * halvix_plugin_dbus_method_call_with_unix_fd_list_async:
 * @plugin: a live plugin
 * @id: a registered id
 * @method_name: method of the plugin's interface
 * @parameters: (nullable): a tuple of the arguments, %NULL for none; a
 *   floating value is consumed. Each handle (`h`) in it is an index into
 *   @fd_list
 * @fd_list: (nullable): the file descriptors to send; the call sends
 *   duplicates, so the list and its descriptors stay the caller's
 * @cancellable: (nullable): a #GCancellable
 * @callback: (nullable): runs once with the outcome; %NULL when it does
 *   not matter
 * @user_data: handed to @callback
 *
 * halvix_plugin_dbus_method_call_async() for a method that passes Unix
 * file descriptors, in either direction, with the same guarantees: the
 * callback runs exactly once, never inside this call, and the call ends
 * with %G_IO_ERROR_CANCELLED at a cancellation, a vanishing, the removal
 * or new registration of @id and at deinit (the reply's descriptors, if
 * any came, are closed). Refused, sending nothing, as
 * halvix_plugin_dbus_method_call_with_unix_fd_list() refuses. Hand the
 * result to halvix_plugin_dbus_method_call_with_unix_fd_list_finish().
 */
void              halvix_plugin_dbus_method_call_with_unix_fd_list_async (HalvixPluginDbus   *plugin,
                                                                          int                 id,
                                                                          const gchar        *method_name,
                                                                          GVariant           *parameters,
                                                                          GUnixFDList        *fd_list,
                                                                          GCancellable       *cancellable,
                                                                          GAsyncReadyCallback callback,
                                                                          gpointer            user_data);

/**
 * halvix_plugin_dbus_method_call_with_unix_fd_list_finish:
 * @plugin: the plugin the call was made on; only compared, never read, so
 *   it may be gone already
 * @out_fd_list: (out) (optional) (transfer full): return location for the
 *   descriptors of the reply, %NULL when it carried none; left %NULL on
 *   failure. With @out_fd_list %NULL the reply's descriptors are closed
 * @result: the #GAsyncResult handed to the callback
 * @error: (nullable): return location for a #GError
 *
 * Gives the outcome of
 * halvix_plugin_dbus_method_call_with_unix_fd_list_async(). Either finish
 * takes the result of either asynchronous call; the one without
 * descriptors closes those of the reply.
 *
 * Returns: (transfer full) (nullable): the reply tuple, unconverted, its
 *   handles indexing *@out_fd_list; %NULL with @error set on failure: as
 *   for halvix_plugin_dbus_method_call_finish(), and
 *   %G_IO_ERROR_INVALID_DATA when a handle of the reply names a
 *   descriptor the reply does not carry
 */
GVariant         *halvix_plugin_dbus_method_call_with_unix_fd_list_finish (HalvixPluginDbus *plugin,
                                                                           GUnixFDList     **out_fd_list,
                                                                           GAsyncResult     *result,
                                                                           GError          **error);

/* ------------------------------------------------------------------------ */
/* Following an object tree                                                 */

/**
 * HalvixPluginDbusObjectFunc:
 * @plugin: the D-Bus plugin
 * @id: the id the follower gave the object, from its range
 * @object_path: the object's path; borrowed for the call
 * @interfaces_and_properties: (nullable) (transfer none): for an added
 *   object, an `a{sa{sv}}` of the followed interfaces it has, each with the
 *   properties the service sent with it; %NULL for a removed one. Borrowed
 *   for the call; take a reference to keep it
 * @user_data: the data given to halvix_plugin_dbus_follow_objects()
 *
 * Type of a follower's added and removed functions. Both run in the
 * plugin's main context, never inside halvix_plugin_dbus_follow_objects().
 */
typedef void (*HalvixPluginDbusObjectFunc) (HalvixPluginDbus *plugin,
                                            int               id,
                                            const gchar      *object_path,
                                            GVariant         *interfaces_and_properties,
                                            gpointer          user_data);

/**
 * halvix_plugin_dbus_follow_objects:
 * @plugin: a live plugin whose names a registration has fixed
 * @manager_path: the path of the service's org.freedesktop.DBus.ObjectManager
 * @interfaces: (nullable) (array zero-terminated=1): the interfaces the
 *   plugin cares about; %NULL or empty for every interface
 * @first_id: the first id of the follower's range
 * @n_ids: how many ids the range has, above 0; @first_id + @n_ids - 1 must
 *   not pass %G_MAXINT
 * @added: (nullable): runs for each object that starts being followed
 * @removed: (nullable): runs for each followed object that goes
 * @user_data: handed to @added and @removed
 * @destroy: (nullable): runs on @user_data when the follower ends
 *
 * Follows the objects below @manager_path of the watched name's owner:
 * its descendants, element by element (below /org/example/M:
 * /org/example/M/a and /org/example/M/a/b; not /org/example/MX,
 * /org/example, / nor /org/example/M itself; below /: every path but /).
 * An entry of the reply, or a signal, that names any other path changes
 * nothing, and a warning names the path, once per appearance of the
 * owner (the first 16 such paths of an appearance, then one note). An
 * object is followed while it has at least one of @interfaces: it is added
 * when the first appears and removed when the last goes (interfaces that
 * join or leave an object that stays are not reported; to hear one
 * interface come and go on objects that stay, follow that interface
 * alone).
 *
 * At each appearance of the name (right before service_up runs, or at
 * once when the service is up already), the follower subscribes to
 * InterfacesAdded and InterfacesRemoved on @manager_path from the owner's
 * unique name, then reads GetManagedObjects once from that owner, without
 * blocking and without a timeout of its own: the read ends with its
 * reply, or is cancelled by the vanishing, the follower's end or deinit,
 * however long a large tree takes. Signals that arrive before the reply
 * are merged into it: what
 * arrived first wins for the interfaces it names, so an object in both is
 * added once and a removal that overtook a stale reply wins. From then on
 * it follows the signals. An InterfacesAdded for an object it follows, an
 * InterfacesRemoved for one it does not, and any signal from another
 * connection change nothing. At each vanishing every followed object is
 * removed (and reported) before service_down runs; the next appearance
 * reads the tree again.
 *
 * Each followed object gets the next free id of the range (an id freed by
 * a removal comes back only after the others were used) and a record as
 * from halvix_plugin_dbus_setup_connection() on its path, made live
 * whatever halvix_plugin_dbus_set_live() says: calls, property reads,
 * routes (halvix_plugin_dbus_add_route()), the signal filter and property
 * changes work on the id as on any registered path, with the plugin's
 * interfaces. The proxies of objects that arrive together (the tree at an
 * appearance, a burst of signals) are made together without blocking, in
 * either mode, and @added runs once the object's are there, so the record
 * is usable inside it (the plugin's ready function does not run for
 * followed ids). @removed runs after the record
 * was removed (as by halvix_plugin_dbus_remove_connection(): nothing of
 * the id reaches the plugin afterwards); an object that goes before its
 * @added ran is reported neither way. When the range has no free id, the
 * object is not followed and a warning says how many were left out.
 *
 * Ids: the range is the follower's alone. It is refused when it overlaps
 * another follower's or holds an id registered at the time; while the
 * follower lives, halvix_plugin_dbus_setup_connection() and
 * halvix_plugin_dbus_remove_connection() refuse (%FALSE) every id of the
 * range. So an id never means two things: choose a range apart from the
 * plugin's own ids (for instance its own ids below 1000, the follower's
 * from 1000 on).
 *
 * Costs: one match rule and one subscription per follower, one
 * GetManagedObjects per appearance. Per object, what its record costs: in
 * lean mode no match rule and no message, so following 10,000 objects
 * costs no match rule per object; in the default mode the rules and round
 * trips of its default proxies.
 *
 * Returns: the follower's number, above 0; 0, changing nothing, when the
 *   plugin's names are not fixed yet, a path or interface name is not
 *   valid D-Bus syntax, or the range is invalid or not free
 */
guint             halvix_plugin_dbus_follow_objects (HalvixPluginDbus          *plugin,
                                                     const gchar               *manager_path,
                                                     const gchar *const        *interfaces,
                                                     int                        first_id,
                                                     int                        n_ids,
                                                     HalvixPluginDbusObjectFunc added,
                                                     HalvixPluginDbusObjectFunc removed,
                                                     gpointer                   user_data,
                                                     GDestroyNotify             destroy);

/**
 * halvix_plugin_dbus_unfollow_objects:
 * @plugin: a live plugin
 * @follower: what halvix_plugin_dbus_follow_objects(),
 *   halvix_plugin_dbus_follow_objects_full() or
 *   halvix_plugin_dbus_follow_signals() returned
 *
 * Ends a follower: its subscription and a GetManagedObjects (or
 * enumeration) in flight end, the records of its objects are removed
 * without running its removed function, its range is free again and its
 * destroy notify runs. Neither of its functions runs afterwards. It may
 * be called from them. Deinit ends every follower the same way.
 *
 * Returns: %TRUE when the follower was in place; %FALSE for 0 or one that
 *   ended already
 */
gboolean          halvix_plugin_dbus_unfollow_objects (HalvixPluginDbus *plugin,
                                                       guint             follower);

/**
 * halvix_plugin_dbus_follow_signals:
 * @plugin: a live plugin whose names a registration has fixed
 * @object_path: the path the service sends the two signals from and
 *   answers @enumerate_method on
 * @interface_name: the interface of the two signals and of
 *   @enumerate_method
 * @added_signal: the signal that announces an object
 * @added_index: which argument of @added_signal is the object's path
 * @removed_signal: the signal that announces an object's end; not
 *   @added_signal
 * @removed_index: which argument of @removed_signal is the object's path
 * @enumerate_method: (nullable): a method without arguments that lists the
 *   objects there are; %NULL when the service has none, to follow the
 *   signals alone
 * @enumerate_index: where the path is in each element of the method's
 *   array: 0 for an array of object paths (`ao`), else the field of a
 *   struct element (4 in `a(susso)`)
 * @first_id: the first id of the follower's range
 * @n_ids: how many ids the range has, above 0; @first_id + @n_ids - 1 must
 *   not pass %G_MAXINT
 * @added: (nullable): runs for each object that starts being followed
 * @removed: (nullable): runs for each followed object that goes
 * @user_data: handed to @added and @removed
 * @destroy: (nullable): runs on @user_data when the follower ends
 *
 * Follows the objects of a service that has no
 * org.freedesktop.DBus.ObjectManager but announces them with signals of
 * its own: `DeviceAdded (o)`, `DeviceRemoved (o)` and `GetDevices () ->
 * (ao)` (indexes 0, 0, 0), or `SessionNew (so)`, `SessionRemoved (so)`
 * and `ListSessions () -> (a(susso))` (indexes 1, 1, 4). It is a follower
 * as from halvix_plugin_dbus_follow_objects(), with the same ids, records,
 * proxies, ordering and ending (halvix_plugin_dbus_unfollow_objects()
 * ends it; the two kinds share one numbering), reading the service's own
 * signals and method in place of the ObjectManager's:
 *
 * At each appearance of the name (right before service_up runs, or at
 * once when the service is up already), the follower subscribes to
 * @interface_name's signals on @object_path from the owner's unique name,
 * then calls @enumerate_method once on that owner, without blocking and
 * without a timeout of its own, as the tree is read. Signals that arrive
 * before the reply are merged into it: an object added and removed before
 * the reply is not followed, a removal that overtook a stale reply wins,
 * and an object both announced and listed is added once. From then on it
 * follows the signals. An added signal for an object it follows, a
 * removed signal for one it does not, any other signal of the interface
 * and any signal from another connection change nothing. At each
 * vanishing every followed object is removed (and reported) before
 * service_down runs; the next appearance calls @enumerate_method again,
 * and a path the service uses again is a new object with a new id.
 *
 * The path must be an argument of type `o`: a signal whose argument at
 * the index is missing or of another type changes nothing. A reply that
 * is not one array whose elements hold an `o` at @enumerate_index (an
 * error reply too) is dropped with a warning, and the signals alone are
 * followed until the next appearance. Any object path is followed (not
 * only those below @object_path), @object_path itself included.
 *
 * @added gets, as its interfaces_and_properties, an `a{sa{sv}}` of one
 * entry, @interface_name with no properties: the service sent none. Read
 * what the plugin needs through the record (the id's property reads and
 * calls work inside @added).
 *
 * Costs: one match rule (every signal of @interface_name on
 * @object_path from the owner) and one subscription per follower, one
 * call of @enumerate_method per appearance; per object, what a record
 * costs, as for halvix_plugin_dbus_follow_objects().
 *
 * Returns: the follower's number, above 0; 0, changing nothing, when the
 *   plugin's names are not fixed yet, a path, interface or member name is
 *   not valid D-Bus syntax, both signals are one, or the range is
 *   invalid or not free
 */
guint             halvix_plugin_dbus_follow_signals (HalvixPluginDbus          *plugin,
                                                     const gchar               *object_path,
                                                     const gchar               *interface_name,
                                                     const gchar               *added_signal,
                                                     guint                      added_index,
                                                     const gchar               *removed_signal,
                                                     guint                      removed_index,
                                                     const gchar               *enumerate_method,
                                                     guint                      enumerate_index,
                                                     int                        first_id,
                                                     int                        n_ids,
                                                     HalvixPluginDbusObjectFunc added,
                                                     HalvixPluginDbusObjectFunc removed,
                                                     gpointer                   user_data,
                                                     GDestroyNotify             destroy);

/* ------------------------------------------------------------------------ */
/* Every interface of an object                                             */

/**
 * halvix_plugin_dbus_call_interface:
 * @plugin: a live plugin
 * @id: a registered id, the plugin's own or a followed object's
 * @interface_name: the interface of @method_name; any interface
 * @method_name: the method to call
 * @parameters: (nullable): a tuple of the arguments, %NULL for none; a
 *   floating value is consumed
 * @error: (nullable): return location for a #GError
 *
 * Calls @method_name of @interface_name on the object path of @id, at the
 * watched name's current owner (its unique name, so a call never reaches
 * a later owner), and blocks until the reply, with GIO's default timeout
 * and without starting the service. Unlike halvix_plugin_dbus_method_call()
 * it needs no proxy, only an owner: the id's record may still be having
 * its proxies made.
 *
 * On an object of a follower that keeps interfaces
 * (halvix_plugin_dbus_follow_objects_full()), @interface_name must be one
 * the object has at the time, or one of the standard interfaces
 * org.freedesktop.DBus.Properties, org.freedesktop.DBus.Introspectable and
 * org.freedesktop.DBus.Peer; any other is refused with
 * %G_DBUS_ERROR_UNKNOWN_INTERFACE, in a message that names the interface,
 * the object and the interfaces it has. On other ids the service decides.
 * The name check (halvix_plugin_dbus_set_name_check()) hears of the use.
 *
 * Costs one message and its reply; no proxy, no match rule.
 *
 * Returns: (transfer full) (nullable): the reply tuple, unconverted;
 *   %NULL with @error set on failure: the service's or GIO's error,
 *   %G_IO_ERROR_NOT_FOUND for an id without a record,
 *   %G_IO_ERROR_NOT_CONNECTED while the name has no owner,
 *   %G_IO_ERROR_INVALID_ARGUMENT for a name that is not valid D-Bus syntax
 *   or parameters that are not a tuple, and
 *   %G_DBUS_ERROR_UNKNOWN_INTERFACE as above
 */
GVariant         *halvix_plugin_dbus_call_interface (HalvixPluginDbus *plugin,
                                                     int               id,
                                                     const gchar      *interface_name,
                                                     const gchar      *method_name,
                                                     GVariant         *parameters,
                                                     GError          **error);

/**
 * halvix_plugin_dbus_call_interface_async:
 * @plugin: a live plugin
 * @id: a registered id, the plugin's own or a followed object's
 * @interface_name: the interface of @method_name; any interface
 * @method_name: the method to call
 * @parameters: (nullable): a tuple of the arguments, %NULL for none; a
 *   floating value is consumed
 * @cancellable: (nullable): a #GCancellable
 * @callback: (nullable): runs once with the outcome
 * @user_data: handed to @callback
 *
 * halvix_plugin_dbus_call_interface() without blocking, with the rules of
 * halvix_plugin_dbus_method_call_async(): @callback runs exactly once, in
 * the caller's thread-default main context, never inside this call; the
 * call ends with %G_IO_ERROR_CANCELLED when @cancellable is cancelled,
 * when the name vanishes, when @id is removed (a followed object that
 * goes) or registered again, and at deinit. A refused call sends nothing
 * and its callback gets the error. Hand the result to
 * halvix_plugin_dbus_call_interface_finish().
 */
void              halvix_plugin_dbus_call_interface_async (HalvixPluginDbus   *plugin,
                                                           int                 id,
                                                           const gchar        *interface_name,
                                                           const gchar        *method_name,
                                                           GVariant           *parameters,
                                                           GCancellable       *cancellable,
                                                           GAsyncReadyCallback callback,
                                                           gpointer            user_data);

/**
 * halvix_plugin_dbus_call_interface_finish:
 * @plugin: the plugin the call was made on; only compared, never read
 * @result: the #GAsyncResult handed to the callback
 * @error: (nullable): return location for a #GError
 *
 * Gives the outcome of halvix_plugin_dbus_call_interface_async().
 *
 * Returns: (transfer full) (nullable): the reply tuple, unconverted;
 *   %NULL with @error set as for halvix_plugin_dbus_method_call_finish()
 */
GVariant         *halvix_plugin_dbus_call_interface_finish (HalvixPluginDbus *plugin,
                                                            GAsyncResult     *result,
                                                            GError          **error);

/* ------------------------------------------------------------------------ */
/* Following an object tree with every interface                            */

/**
 * HalvixPluginDbusFollowFlags:
 * @HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT: keep every interface of each
 *   followed object and its properties
 * @HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE: keep the interfaces' names only:
 *   halvix_plugin_dbus_object_get_cached_property() returns %NULL and
 *   fetches nothing, property routes are refused, and in the default mode
 *   the records' proxies read their properties themselves (one GetAll
 *   each, a window of them at a time)
 *
 * What halvix_plugin_dbus_follow_objects_full() keeps.
 */
typedef enum {
  HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT = 0,
  HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE = 1 << 0
} HalvixPluginDbusFollowFlags;

/**
 * HalvixPluginDbusInterfaceFunc:
 * @plugin: the D-Bus plugin
 * @id: the followed object's id
 * @object_path: the object's path; borrowed for the call
 * @interface_name: the interface that joined or left the object
 * @properties: (nullable) (transfer none): for an interface that joined,
 *   its properties as the service sent them (an `a{sv}`); %NULL for one
 *   that left. Borrowed for the call
 * @user_data: the data given to halvix_plugin_dbus_follow_objects_full()
 *
 * Type of a follower's interface_added and interface_removed functions.
 */
typedef void (*HalvixPluginDbusInterfaceFunc) (HalvixPluginDbus *plugin,
                                               int               id,
                                               const gchar      *object_path,
                                               const gchar      *interface_name,
                                               GVariant         *properties,
                                               gpointer          user_data);

/**
 * halvix_plugin_dbus_follow_objects_full:
 * @plugin: a live plugin whose names a registration has fixed
 * @manager_path: as for halvix_plugin_dbus_follow_objects()
 * @interfaces: (nullable) (array zero-terminated=1): as for
 *   halvix_plugin_dbus_follow_objects(): which objects are followed
 * @first_id: the first id of the follower's range
 * @n_ids: how many ids the range has
 * @flags: what is kept of each object
 * @added: (nullable): runs for each object that starts being followed
 * @removed: (nullable): runs for each followed object that goes
 * @interface_added: (nullable): runs for each interface that joins an
 *   object that stays followed
 * @interface_removed: (nullable): runs for each interface that leaves an
 *   object that stays followed
 * @user_data: handed to the functions
 * @destroy: (nullable): runs on @user_data when the follower ends
 *
 * halvix_plugin_dbus_follow_objects() that also keeps, for each followed
 * object, every interface it has (also those that are not in
 * @interfaces, also those it had before a followed one joined) and,
 * unless @flags has %HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE, their properties.
 * Everything that function says holds, with these additions:
 *
 * - @added hands the followed interfaces as before; every interface is
 *   known from the same moment: halvix_plugin_dbus_object_get_interfaces().
 * - @interface_added and @interface_removed report any interface (not only
 *   those in @interfaces) that joins or leaves an object while it stays
 *   followed: never before its @added, never after its @removed, never
 *   for a signal from another connection or outside the manager's path.
 *   The interfaces that come with the object are in its @added; those that
 *   leave with it are not reported one by one. An interface announced
 *   again while the object has it changes nothing; an interface that
 *   joins or leaves while the object's proxies are still being made is
 *   reported right after its @added. At a vanishing every object is
 *   removed, and the next appearance adds each with the interfaces the
 *   tree then has.
 * - The property cache: filled from GetManagedObjects and InterfacesAdded,
 *   kept current from PropertiesChanged (changed values replaced,
 *   invalidated ones dropped) under the follower's subscription, from the
 *   owner, below the manager's path; a change the owner did not send, or
 *   of an interface the object does not have, changes nothing. See
 *   halvix_plugin_dbus_object_get_cached_property() and
 *   halvix_plugin_dbus_object_add_property_route().
 * - Calls on any interface the object has: halvix_plugin_dbus_call_interface().
 *   Signal routes on any interface: halvix_plugin_dbus_add_route() (refused
 *   for an interface the object does not have, with a warning that names
 *   it, the object and the interfaces it has).
 *
 * - One cost in both proxy modes: a followed object costs no match rule,
 *   no subscription and no message of its own. Its record's proxies are
 *   made as lean mode's are (on the owner's unique name, without loading
 *   properties, connecting signals or starting the service: nothing is
 *   sent) and the follower's one subscription feeds them: signals of the
 *   plugin's method interface arrive on the method proxy as "g-signal"
 *   (so the signal filter, the signal_received slot and handlers connected
 *   there work as on any record), and its PropertiesChanged as
 *   "g-properties-changed". In the default mode the method and property
 *   proxies' caches are filled from the tree and kept current, as a
 *   default proxy's are; in lean mode they stay empty, as lean mode's do.
 *   Their g_dbus_proxy_get_name() is the owner's unique name.
 *
 * Costs, beside halvix_plugin_dbus_follow_objects()'s: one more match
 * rule (from the owner, below @manager_path) and one subscription per
 * follower, whatever the tree's size; per object its interfaces' names
 * and, unless %HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE, the properties' values
 * as the service sent them; no message. Reads of properties that are not
 * cached are sent 16 at a time.
 *
 * Returns: the follower's number, as for halvix_plugin_dbus_follow_objects();
 *   0, changing nothing, in the same cases or for an unknown flag
 */
guint             halvix_plugin_dbus_follow_objects_full (HalvixPluginDbus             *plugin,
                                                          const gchar                  *manager_path,
                                                          const gchar *const           *interfaces,
                                                          int                           first_id,
                                                          int                           n_ids,
                                                          HalvixPluginDbusFollowFlags   flags,
                                                          HalvixPluginDbusObjectFunc    added,
                                                          HalvixPluginDbusObjectFunc    removed,
                                                          HalvixPluginDbusInterfaceFunc interface_added,
                                                          HalvixPluginDbusInterfaceFunc interface_removed,
                                                          gpointer                      user_data,
                                                          GDestroyNotify                destroy);

/**
 * halvix_plugin_dbus_object_get_interfaces:
 * @plugin: a live plugin
 * @id: an object of a follower made with
 *   halvix_plugin_dbus_follow_objects_full()
 *
 * The interfaces the object has, in the order they appeared, from its
 * @added until its @removed.
 *
 * Returns: (transfer full) (nullable) (array zero-terminated=1): the
 *   names, free with g_strfreev(); %NULL when @id is no such object
 */
gchar           **halvix_plugin_dbus_object_get_interfaces (HalvixPluginDbus *plugin,
                                                            int               id);

/**
 * halvix_plugin_dbus_object_get_cached_property:
 * @plugin: a live plugin
 * @id: an object of a follower made with
 *   halvix_plugin_dbus_follow_objects_full()
 * @interface_name: an interface of the object
 * @property_name: a property of @interface_name
 *
 * Reads a property from the follower's cache, without a round trip.
 *
 * A property the service did not send (it sent the interface without it,
 * or invalidated it since) is not in the cache: this returns %NULL and
 * fetches it once, asynchronously, with Get; when the answer comes, the
 * value is cached and the property routes for it run with it. A failed
 * fetch is logged at debug level and leaves the property out of the cache
 * until the service sends it again. While a fetch is in flight, further
 * reads return %NULL and send nothing.
 *
 * Returns: (transfer full) (nullable): the value; %NULL when it is not
 *   cached, when @id is no such object or has no @interface_name, or when
 *   the follower keeps no cache
 */
GVariant         *halvix_plugin_dbus_object_get_cached_property (HalvixPluginDbus *plugin,
                                                                 int               id,
                                                                 const gchar      *interface_name,
                                                                 const gchar      *property_name);

/**
 * HalvixPluginDbusPropertyFunc:
 * @plugin: the D-Bus plugin
 * @id: the followed object's id
 * @interface_name: the property's interface
 * @property_name: the property
 * @value: (nullable) (transfer none): its new value, as now cached;
 *   %NULL when the service invalidated it (the next read fetches it)
 * @user_data: the data given to halvix_plugin_dbus_object_add_property_route()
 *
 * Type of a property route's function.
 */
typedef void (*HalvixPluginDbusPropertyFunc) (HalvixPluginDbus *plugin,
                                              int               id,
                                              const gchar      *interface_name,
                                              const gchar      *property_name,
                                              GVariant         *value,
                                              gpointer          user_data);

/**
 * halvix_plugin_dbus_object_add_property_route:
 * @plugin: a live plugin
 * @id: an object of a follower made with
 *   halvix_plugin_dbus_follow_objects_full() without
 *   %HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE
 * @interface_name: an interface the object has
 * @property_name: (nullable): the property; %NULL for every property of
 *   @interface_name
 * @func: runs for each change
 * @user_data: handed to @func
 * @destroy: (nullable): runs on @user_data once the route ends
 *
 * Runs @func for each change of the property the service sends, right
 * after the cache took it (so a read inside @func gives @value), and for
 * each value a read fetched. The route lives as long as its object: it
 * ends when the object is removed (also at a vanishing), when the
 * follower ends, at halvix_plugin_dbus_remove_route() and at deinit, and
 * its destroy notify runs then; it never runs for another object that
 * later gets the same id. Its number is from the same space as
 * halvix_plugin_dbus_add_route()'s (halvix_plugin_dbus_route_when_ready()
 * refuses it: the follower's rule carries its changes).
 *
 * Costs no round trip and no match rule: one small allocation.
 *
 * Returns: the route's number, above 0; 0, adding nothing, when @id is no
 *   such object, the object has no @interface_name (a warning names the
 *   interface, the object and the interfaces it has), @func is %NULL or a
 *   name is not valid D-Bus syntax
 */
guint             halvix_plugin_dbus_object_add_property_route (HalvixPluginDbus            *plugin,
                                                                int                          id,
                                                                const gchar                 *interface_name,
                                                                const gchar                 *property_name,
                                                                HalvixPluginDbusPropertyFunc func,
                                                                gpointer                     user_data,
                                                                GDestroyNotify               destroy);

/* ------------------------------------------------------------------------ */
/* The name check                                                           */

/**
 * HalvixPluginDbusMember:
 * @HALVIX_PLUGIN_DBUS_MEMBER_METHOD: a method; its signature is the tuple
 *   of its in-arguments, "(su)"
 * @HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL: a signal; its signature is the tuple
 *   of its arguments, "(sss)"
 * @HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY: a property; its signature is its
 *   type, "as"
 *
 * What a name given to halvix_plugin_dbus_check_member() names.
 */
typedef enum {
  HALVIX_PLUGIN_DBUS_MEMBER_METHOD = 0,
  HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL = 1,
  HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY = 2,
} HalvixPluginDbusMember;

/**
 * halvix_plugin_dbus_set_name_check:
 * @plugin: a live plugin
 * @enabled: %TRUE to check the names the plugin uses
 *
 * The name check, opt-in: the names a plugin uses, held against what the
 * service publishes. While it is on, after an appearance of the name the
 * library introspects each registered object path it has not introspected
 * yet, with one Introspect call per distinct path that nothing waits for,
 * and logs one warning (a g_warning() of the library's) for each name the
 * service does not have there: the plugin's method interface on the path;
 * the signal given to halvix_plugin_dbus_setup_signal() or routed with
 * halvix_plugin_dbus_add_route() (on the route's interface); a method
 * called with halvix_plugin_dbus_method_call() or
 * halvix_plugin_dbus_method_call_async(), or with arguments of another
 * signature than the method's; a property read with
 * halvix_plugin_dbus_get_property(); a member given to
 * halvix_plugin_dbus_check_member(), or its signature when it differs.
 * A name used before its path's answer is checked when the answer
 * arrives, later ones at their first use, against the answer kept; after
 * that a use costs a lookup and no message. Each name warns once for the
 * plugin's life. A path whose introspection fails (no answer before the
 * name vanishes, an error, XML that does not parse) is skipped with a
 * debug message, and asked again at the next appearance when it got no
 * answer.
 *
 * Off by default, and off it costs nothing. Turning it on while the
 * service is up introspects the paths at once; so does a path registered
 * while the service is up, once its proxies are ready.
 */
void              halvix_plugin_dbus_set_name_check (HalvixPluginDbus *plugin,
                                                     gboolean          enabled);

/**
 * halvix_plugin_dbus_check_member:
 * @plugin: a live plugin
 * @id: the id of the object path where the plugin uses the member
 * @kind: what @name names
 * @name: the member's name
 * @signature: (nullable): the signature the plugin expects (see
 *   #HalvixPluginDbusMember), or %NULL to check the name only
 *
 * Tells the name check of a member the plugin uses without the library
 * seeing it, such as a signal it subscribes to itself. The C++ layer
 * declares its signal and property routes and its asynchronous calls so.
 * Kept (copied) whether or not the check is on; the same member given
 * again is ignored. Checked against the id's path when that path's
 * introspection has arrived, at once, else when it arrives.
 *
 * Returns: %TRUE; %FALSE, keeping nothing, when @name is not a member name
 *   (for a property, which is named by a string in the message's body:
 *   when it is not made of letters, digits, '_' and '-', so that
 *   "num-enroll-stages" is taken) or @signature is not a signature
 */
gboolean          halvix_plugin_dbus_check_member (HalvixPluginDbus       *plugin,
                                                   int                     id,
                                                   HalvixPluginDbusMember  kind,
                                                   const gchar            *name,
                                                   const gchar            *signature);

G_END_DECLS

#endif /* HALVIX_H */
