/* bus-names, on generated code — examples/bus-names.cpp again, with every
 * D-Bus name and type taken from the header that halvix-codegen writes
 * from org.freedesktop.DBus.xml (the bus daemon's own description).
 *
 * It sends the host the same events as the C and C++ examples, byte for
 * byte. What changes: no name or signature is written by hand, so a
 * misspelt signal, method or property, or a handler or reply of another
 * type, does not compile. Built by examples/meson.build.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#define G_LOG_DOMAIN "bus-names"

#include "bus-names.h"
#include "org.freedesktop.DBus.hpp"

#include <cstdarg>
#include <string>

namespace {

namespace bus = org::freedesktop::dbus;

enum { EVENT_NAME_OWNER_CHANGED = 1, EVENT_SERVICE_STATE = 2 };
enum { PATH_BUS = 1 };

struct BusNames {
  explicit BusNames (gconstpointer producer_ref) : dbus (producer_ref), daemon (dbus, PATH_BUS) {
    declare (EVENT_NAME_OWNER_CHANGED, "name-owner-changed");
    declare (EVENT_SERVICE_STATE, "service-state");
    dbus.on_service_up ([this] { up (); });
    dbus.on_service_down ([this] {
      g_message ("%s is gone; waiting for it to come back", bus::interface_name);
      dbus.dispatch_one (EVENT_SERVICE_STATE, "state", "down");
    });

    // The handler's shape is the signal's, (sss), or this does not compile.
    auto routed = daemon.on_name_owner_changed (
        [this] (const char *name, const char *old_owner, const char *new_owner) {
          n_signals++;
          auto sent = dbus.dispatch (EVENT_NAME_OWNER_CHANGED, halvix::pair ("name", name),
                                     halvix::pair ("old_owner", old_owner),
                                     halvix::pair ("new_owner", new_owner));
          if (!sent)
            fail ("Could not dispatch %s for %s: %s", bus::signals::name_owner_changed, name,
                  sent.error ().message ());
        });
    if (!routed)
      fail ("Could not route %s: %s", bus::signals::name_owner_changed, routed.error ().message ());

    // The daemon owns its interface's name, on its one object.
    auto watched = daemon.watch (bus::interface_name, "/org/freedesktop/DBus");
    if (!watched) fail ("Could not register the bus's path: %s", watched.error ().message ());
  }

  G_GNUC_PRINTF (2, 3) void fail (const char *format, ...) {
    va_list args;
    va_start (args, format);
    g_logv (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, format, args);
    va_end (args);
    n_failures++;
  }

  void declare (int id, const char *name) {
    if (dbus.declare (id, name)) g_message ("Declared event \"%s\" (id %d)", name, id);
    else fail ("The host refused the declaration of event \"%s\"", name);
  }

  // Replies typed by the XML: ListNames gives as, Features is as.
  void up () {
    g_message ("%s is up", bus::interface_name);
    if (auto names = daemon.call_list_names_sync ())
      g_message ("ListNames: %zu names on the bus", names->size ());
    else
      fail ("ListNames failed: %s", names.error ().message ());
    if (auto features = daemon.get_features ()) {
      std::string joined;
      for (const auto &feature : *features) joined += (joined.empty () ? "" : ", ") + feature;
      g_message ("Features: [%s]", joined.c_str ());
    } else {
      fail ("Reading the Features property failed: %s", features.error ().message ());
    }
    dbus.dispatch_one (EVENT_SERVICE_STATE, "state", "up");
  }

  halvix::DbusPlugin<> dbus;
  bus::Proxy daemon;
  guint n_signals = 0, n_failures = 0;
};

}  // namespace

// The entry point the stand-in host's runner calls, as in bus-names.cpp.
HALVIX_PLUGIN_EXPORT gpointer
halvix_plugin_entry (gconstpointer producer_ref, guint (**stop) (gpointer plugin))
{
  *stop = [] (gpointer plugin) -> guint {
    auto *self = static_cast<BusNames *> (plugin);
    g_message ("Stopping");
    g_message ("%u signals turned into events", self->n_signals);
    const guint failures = self->n_failures;
    delete self;
    return failures;
  };
  auto *self = new BusNames (producer_ref);
  g_message ("Watching %s on the system bus; SIGINT or SIGTERM stops", bus::interface_name);
  return self;
}
