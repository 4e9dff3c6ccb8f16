/* The clients the D-Bus benchmarks compare: a plugin built on libhalvix,
 * and the same plugin written by hand with GIO, once with GDBusProxy and
 * once with a bare signal subscription.
 *
 * Each follows kObjectRoot/0 .. kObjectRoot/(n_ids-1) under ids 0..n-1,
 * dispatches one event with two pairs for each Tick it lets through, and
 * counts the Ticks of each id.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix.h>
#include <evhost.h>

#include <gio/gio.h>

#include <string>
#include <vector>

namespace bench {

/* A fast-mode producer that counts the events it is sent. */
class CountingProducer {
 public:
  CountingProducer ();
  ~CountingProducer ();
  CountingProducer (const CountingProducer &) = delete;
  CountingProducer &operator= (const CountingProducer &) = delete;

  EvhostProducer *get () const { return producer_; }
  guint64         events = 0;

 private:
  EvhostProducer *producer_;
};

/* What every client exposes to the benchmarks. */
struct ClientState {
  bool                  up = false;
  bool                  down = false;
  gint64                up_at = 0;  /* monotonic us, when the last service-up ran */
  std::vector<guint32>  ticks;      /* per id */
};

/* The library's way: one HalvixPluginDbus. */
class LibraryClient : public ClientState {
 public:
  /* With subscribe, service-up subscribes every id to "Tick"; with lean,
   * the plugin is in lean mode. */
  LibraryClient (CountingProducer &producer, guint32 n_ids, const char *property_interface,
                 bool subscribe, bool lean = false);
  ~LibraryClient ();
  LibraryClient (const LibraryClient &) = delete;
  LibraryClient &operator= (const LibraryClient &) = delete;

  HalvixPluginDbus *plugin () const { return plugin_; }
  /* Records with a method proxy, and with a property proxy. */
  guint n_method_proxies () const;
  guint n_property_proxies () const;

 private:
  static void on_up (HalvixPluginDbus *plugin);
  static void on_down (HalvixPluginDbus *plugin);
  static void on_signal (HalvixPluginDbus *plugin, int id, GVariant *parameters);

  HalvixPluginDbus *plugin_;
  bool              subscribe_;
};

/* By hand: a name watch that makes the same proxies with
 * g_dbus_proxy_new_sync and connects "g-signal" handlers. */
class ProxyClient : public ClientState {
 public:
  ProxyClient (CountingProducer &producer, guint32 n_ids, const char *property_interface,
               bool subscribe);
  ~ProxyClient ();
  ProxyClient (const ProxyClient &) = delete;
  ProxyClient &operator= (const ProxyClient &) = delete;

  guint n_method_proxies () const;
  guint n_property_proxies () const;

 private:
  struct Record {
    ProxyClient *client;
    int          id;
    std::string  path;
    GDBusProxy  *method_proxy;
    GDBusProxy  *property_proxy;
  };

  static void on_appeared (GDBusConnection *connection, const char *, const char *, gpointer);
  static void on_vanished (GDBusConnection *, const char *, gpointer);
  static void on_signal (GDBusProxy *, const char *, const char *signal_name,
                         GVariant *parameters, gpointer user_data);
  void release ();

  CountingProducer    &producer_;
  GHashTable          *events_;
  std::vector<Record>  records_;
  std::string          property_interface_;
  bool                 has_property_interface_;
  bool                 subscribe_;
  guint                watch_;
};

/* By hand, lower still: one g_dbus_connection_signal_subscribe for Tick
 * on object 0, no proxy and no watch. */
class RawClient : public ClientState {
 public:
  explicit RawClient (CountingProducer &producer);
  ~RawClient ();
  RawClient (const RawClient &) = delete;
  RawClient &operator= (const RawClient &) = delete;

 private:
  static void on_signal (GDBusConnection *, const char *, const char *, const char *,
                         const char *, GVariant *parameters, gpointer user_data);

  CountingProducer &producer_;
  GHashTable       *events_;
  guint             subscription_;
};

}  // namespace bench
