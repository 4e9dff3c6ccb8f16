/* bus-names, in C++ — the example plugin of examples/bus-names.c again, on
 * the header-only C++ layer <halvix.hpp>.
 *
 * It follows the bus daemon (org.freedesktop.DBus on /org/freedesktop/DBus)
 * and sends the host exactly the events the C example sends for the same
 * bus activity: "service-state" (state: up or down) on each appearance and
 * vanishing, and "name-owner-changed" (name, old_owner, new_owner) for each
 * NameOwnerChanged signal. On each appearance it also calls ListNames and
 * reads the Features property, as the C example does.
 *
 * Read it beside the C file: what the layer takes over is said where it
 * happens. Built by examples/meson.build as bus-names-cpp.so;
 * scripts/demo.sh --cpp runs it with halvix-run.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#define G_LOG_DOMAIN "bus-names"

#include "bus-names.h"

#include <halvix.hpp>

#include <string>
#include <vector>

namespace {

// The ids, as in the C example: events and object paths are numbered by
// the plugin, in two tables of their own.
enum { EVENT_NAME_OWNER_CHANGED = 1, EVENT_SERVICE_STATE = 2 };
enum { PATH_BUS = 1 };

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kPath[] = "/org/freedesktop/DBus";
constexpr char kSignal[] = "NameOwnerChanged";

struct BusNames {
  // The layer's plugin owns the C record: init here, deinit when it goes.
  // It can be neither copied nor moved, since the library points into it.
  explicit BusNames (gconstpointer producer_ref) : dbus (producer_ref) {
    declare (EVENT_NAME_OWNER_CHANGED, "name-owner-changed");
    declare (EVENT_SERVICE_STATE, "service-state");

    // Slots are lambdas (or member functions), stored in the plugin
    // without an allocation; they capture `this` only.
    dbus.on_service_up ([this] { up (); });
    dbus.on_service_down ([this] {
      g_message ("%s is gone; waiting for it to come back", kBus);
      dbus.dispatch_one (EVENT_SERVICE_STATE, "state", "down");
    });

    // A route per signal, by name. The handler's parameter types are the
    // signature it expects, (sss) here, checked before it runs; a signal of
    // another shape is dropped and counted. Routes are renewed on every
    // appearance: nothing to subscribe in service_up.
    auto routed = dbus.on_signal (
        PATH_BUS, kSignal, [this] (const char *name, const char *old_owner, const char *new_owner) {
          n_signals++;
          // The pairs live on the stack: no GList to build or free.
          failures.check (dbus.dispatch (EVENT_NAME_OWNER_CHANGED, halvix::pair ("name", name),
                                         halvix::pair ("old_owner", old_owner),
                                         halvix::pair ("new_owner", new_owner)),
                          "Could not dispatch %s for %s", kSignal, name);
        });
    failures.check (routed, "Could not route %s", kSignal);

    // The first registration starts the watch, as in C.
    failures.check (dbus.watch (PATH_BUS, kBus, kPath, kBus, "org.freedesktop.DBus.Properties"),
                    "Could not register %s", kPath);
  }

  void declare (int id, const char *name) {
    if (failures.check (dbus.declare (id, name), "The host refused the declaration of event \"%s\"",
                        name))
      g_message ("Declared event \"%s\" (id %d)", name, id);
  }

  // The same two blocking calls as the C example (their names say so),
  // typed: the reply is checked against the C++ type, errors are values.
  void up () {
    g_message ("%s is up", kBus);
    auto names = dbus.call_sync<std::vector<std::string>> (PATH_BUS, "ListNames");
    if (failures.check (names, "ListNames failed"))
      g_message ("ListNames: %zu names on the bus", names->size ());
    auto features = dbus.get_property<std::vector<std::string>> (PATH_BUS, kBus, "Features");
    if (failures.check (features, "Reading the Features property failed")) {
      std::string joined;
      for (const auto &feature : *features) joined += (joined.empty () ? "" : ", ") + feature;
      g_message ("Features: [%s]", joined.c_str ());
    }
    dbus.dispatch_one (EVENT_SERVICE_STATE, "state", "up");
  }

  // One warning and one count per failed operation, in this file's domain.
  halvix::Failures failures{ G_LOG_DOMAIN };
  halvix::DbusPlugin<> dbus;
  guint n_signals = 0;
};

}  // namespace

// The entry point the stand-in host's runner calls, as in C: start at once,
// in the host's main context; the stop function ends the plugin.
HALVIX_PLUGIN_EXPORT gpointer
halvix_plugin_entry (gconstpointer producer_ref, guint (**stop) (gpointer plugin))
{
  *stop = [] (gpointer plugin) -> guint {
    auto *self = static_cast<BusNames *> (plugin);
    g_message ("Stopping");
    g_message ("%u signals turned into events", self->n_signals);
    const guint failures = self->failures.count ();
    // No undeclare and no deinit to call: the destructor withdraws every
    // event, stops the watch and frees the records.
    delete self;
    return failures;
  };
  auto *self = new BusNames (producer_ref);
  g_message ("Watching %s on the system bus; SIGINT or SIGTERM stops", kBus);
  return self;
}
