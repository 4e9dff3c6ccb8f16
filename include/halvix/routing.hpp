/* libhalvix — the route table of the C++ layer's D-Bus plugin.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/routing.hpp
 * @brief The route table of a D-Bus plugin: its signal and property
 * routes, the one proxy handler per record and kind that delivers to them,
 * and the count of values of an unexpected type.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_ROUTING
#define HALVIX_HPP_ROUTING

#include <halvix/fds.hpp>
#include <halvix/handlers.hpp>
#include <halvix/result.hpp>
#include <halvix/routes.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/// @cond HALVIX_INTERNAL
namespace detail {

/* The record of id @id, or null. */
inline HalvixPluginDbusConnection *
connection_of (const HalvixPluginDbus &plugin, int id) noexcept
{
  return static_cast<HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin.connections, GINT_TO_POINTER (id)));
}

/* A plugin's routes, in storage of the owner's (DbusPlugin<N> keeps it
 * inline), and their delivery. The proxies' handlers are the owner's
 * @on_signal ("g-signal") and @on_properties ("g-properties-changed"),
 * connected with the record as their data: from it they find the owner,
 * and pass on to deliver_signal() and deliver_properties(). */
class RouteTable {
 public:
  RouteTable (HalvixPluginDbus &plugin, Route *routes, std::size_t capacity, GCallback on_signal,
              GCallback on_properties) noexcept
      : plugin_ (plugin), routes_ (routes), capacity_ (capacity), signal_handler_ (on_signal),
        properties_handler_ (on_properties)
  {
  }
  RouteTable (const RouteTable &) = delete;
  RouteTable &operator= (const RouteTable &) = delete;

  /* Adds a route to @f, which @invoke unpacks for; a route added while
   * the service is up takes effect at once. */
  template <class F>
  Result<void> add (int id, const char *name, bool property, const char *signature, const F &f,
                    bool (*invoke) (Route &, GVariant *)) noexcept
  {
    if (Result<void> room = room_for (name, property); !room)
      return room;
    Route &route = take_slot (id, name, property, signature, f, invoke, 0);
    if (name_check_)
      declare (route);
    if (HalvixPluginDbusConnection *rec = connection_of (plugin_, id))
      connect (rec, property);
    return {};
  }

  /* What a held route's library function gets: the table, and the
   * route's number once the library gave it. */
  struct Ticket {
    RouteTable *table;
    guint       number;
  };

  /* A route the library holds, on any interface of id @id: @attach adds
   * it with the library, handing it the ticket (for on_held_signal() or
   * on_held_property(), and drop_ticket() as its destroy notify), and
   * returns its number (0: refused, with @refused the error). Its
   * slot is freed when the library ends it (the id removed or registered
   * again, the object gone), or by remove(). */
  template <class F, class Attach>
  Result<void> add_held (int id, const char *name, bool property, const char *signature,
                         const F &f, bool (*invoke) (Route &, GVariant *), const Attach &attach,
                         Error (*refused) (int, const char *, bool)) noexcept
  {
    if (Result<void> room = room_for (name, property); !room)
      return room;
    auto *ticket = new Ticket{this, 0};
    const guint number = attach (ticket);
    if (number == 0)
      {
        delete ticket;
        return refused (id, name, property);
      }
    ticket->number = number;
    take_slot (id, name, property, signature, f, invoke, number);
    return {};
  }

  /* With the name check on, every route is declared to it, those added
   * before too. */
  void set_name_check (bool on) noexcept
  {
    name_check_ = on;
    if (on)
      for (std::size_t i = 0; i < n_routes_; i++)
        if (routes_[i].held == 0)  /* the library declares its own */
          declare (routes_[i]);
  }

  /* Ends the routes of the ids [@first, @first + @n) (a followed object
   * that went): their slots are free again. During a delivery the routes
   * are only marked, and the table is compacted once it is over. */
  void remove (int first, int n) noexcept
  {
    /* Ending a held route runs its drop_ticket(), which must not compact
     * under this loop. */
    delivering_++;
    for (std::size_t i = 0; i < n_routes_; i++)
      if (routes_[i].invoke != nullptr && routes_[i].id >= first && routes_[i].id - first < n)
        {
          routes_[i].invoke = nullptr;
          marked_ = true;
          if (routes_[i].held != 0)
            halvix_plugin_dbus_remove_route (&plugin_, routes_[i].held);
        }
    if (--delivering_ == 0 && marked_)
      compact ();
  }

  /* The routes of @rec's id, once it has its proxies. */
  void connect (HalvixPluginDbusConnection *rec) noexcept
  {
    for (std::size_t i = 0; i < n_routes_; i++)
      if (routes_[i].id == rec->id && routes_[i].held == 0)
        connect (rec, routes_[i].property);
  }
  /* Every route whose id has a record: at an appearance. */
  void connect_all () noexcept
  {
    for (std::size_t i = 0; i < n_routes_; i++)
      if (routes_[i].held != 0)
        continue;
      else if (HalvixPluginDbusConnection *rec = connection_of (plugin_, routes_[i].id))
        connect (rec, routes_[i].property);
  }

  template <class F> void set_mismatch (const F &f) noexcept { mismatch_.set (f); }
  guint64 mismatches () const noexcept { return mismatches_; }

  /* A signal on @rec's method proxy, to the routes of its id and name. */
  void deliver_signal (HalvixPluginDbusConnection *rec, const char *signal_name,
                       GVariant *parameters) noexcept
  {
    /* Routes added by a handler wait for the next signal. */
    const int id = rec->id;
    const std::size_t n = n_routes_;
    delivering_++;
    for (std::size_t i = 0; i < n; i++)
      {
        Route &route = routes_[i];
        if (route.id == id && !route.property && route.held == 0 && route.invoke != nullptr &&
            std::strcmp (route.name, signal_name) == 0)
          deliver (route, parameters);
      }
    if (--delivering_ == 0 && marked_)
      compact ();
  }

  /* A PropertiesChanged seen by @rec's method proxy, each changed value
   * to the routes of its id and name. */
  void deliver_properties (HalvixPluginDbusConnection *rec, GVariant *changed) noexcept
  {
    const int id = rec->id;
    const std::size_t n = n_routes_;
    delivering_++;
    for (std::size_t i = 0; i < n; i++)
      {
        Route &route = routes_[i];
        if (!route.property || route.id != id || route.held != 0 || route.invoke == nullptr)
          continue;
        if (GVariant *value = g_variant_lookup_value (changed, route.name, nullptr))
          {
            deliver (route, value);
            g_variant_unref (value);
          }
      }
    if (--delivering_ == 0 && marked_)
      compact ();
  }

 private:
  /* Whether a route named @name fits, and the table has room. */
  Result<void> room_for (const char *name, bool property) const noexcept
  {
    if (!route_name_ok (name, property) || std::strlen (name) >= sizeof (Route::name))
      return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            property ? "Not a property name of at most %zu bytes: %s"
                                     : "Not a D-Bus member name of at most %zu bytes: %s",
                            sizeof (Route::name) - 1, name != nullptr ? name : "(null)");
    if (n_routes_ == capacity_)
      return Error::format (G_IO_ERROR, G_IO_ERROR_NO_SPACE,
                            "The route table is full (%zu routes)", capacity_);
    return {};
  }

  /* The next slot, filled; room_for() said there is one. */
  template <class F>
  Route &take_slot (int id, const char *name, bool property, const char *signature, const F &f,
                    bool (*invoke) (Route &, GVariant *), guint held) noexcept
  {
    Route &route = routes_[n_routes_++];
    route.id = id;
    route.property = property;
    std::strcpy (route.name, name);
    route.signature = signature;
    store (route.handler, f);
    route.invoke = invoke;
    route.connected = 0;
    route.held = held;
    return route;
  }
  /* What the name check cannot see: the route's member and its handler's
   * D-Bus types. */
  void declare (const Route &route) noexcept
  {
    halvix_plugin_dbus_check_member (&plugin_, route.id,
                                     route.property ? HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY
                                                    : HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL,
                                     route.name, route.signature);
  }

  /* One handler per record and kind: a second service_up, or a second
   * route, must not deliver twice. The routes remember the handler's id;
   * a proxy made since has none of the ids of the proxy before it, and
   * asking costs no allocation. */
  void connect (HalvixPluginDbusConnection *rec, bool property) noexcept
  {
    if (rec->method_proxy == nullptr)
      return;
    gulong handler = 0;
    for (std::size_t i = 0; i < n_routes_ && handler == 0; i++)
      {
        const Route &route = routes_[i];
        if (route.id == rec->id && route.property == property && route.held == 0 &&
            route.connected != 0 &&
            g_signal_handler_is_connected (rec->method_proxy, route.connected))
          handler = route.connected;
      }
    if (handler == 0)
      handler = g_signal_connect_data (
          rec->method_proxy, property ? "g-properties-changed" : "g-signal",
          property ? properties_handler_ : signal_handler_, rec, nullptr, static_cast<GConnectFlags> (0));
    for (std::size_t i = 0; i < n_routes_; i++)
      if (routes_[i].id == rec->id && routes_[i].property == property && routes_[i].held == 0)
        routes_[i].connected = handler;
  }

 public:
  /* A held route's signal or new property value, to its slot. */
  void deliver_held (guint number, GVariant *value) noexcept
  {
    delivering_++;
    for (std::size_t i = 0; i < n_routes_; i++)
      if (routes_[i].held == number)
        {
          if (routes_[i].invoke != nullptr)
            deliver (routes_[i], value);
          break;
        }
    if (--delivering_ == 0 && marked_)
      compact ();
  }

  static void on_held_signal (HalvixPluginDbus *plugin, int, const gchar *, const gchar *,
                              GVariant *parameters, gpointer data) noexcept
  {
    const auto *ticket = static_cast<const Ticket *> (data);
    GUnixFDList *fds = std::strchr (g_variant_get_type_string (parameters), 'h') != nullptr
                           ? halvix_plugin_dbus_signal_get_unix_fd_list (plugin, parameters)
                           : nullptr;
    FdsReceived in (fds);
    ticket->table->deliver_held (ticket->number, parameters);
  }

  /* An invalidated property carries no value: not delivered, as on the
   * proxies. */
  static void on_held_property (HalvixPluginDbus *, int, const gchar *, const gchar *,
                                GVariant *value, gpointer data) noexcept
  {
    const auto *ticket = static_cast<const Ticket *> (data);
    if (value != nullptr)
      ticket->table->deliver_held (ticket->number, value);
  }

  /* The library ended a held route (or remove() did): its slot is free. */
  static void drop_ticket (gpointer data) noexcept
  {
    auto *ticket = static_cast<Ticket *> (data);
    RouteTable &table = *ticket->table;
    for (std::size_t i = 0; i < table.n_routes_; i++)
      if (table.routes_[i].held == ticket->number && table.routes_[i].invoke != nullptr)
        {
          table.routes_[i].invoke = nullptr;
          table.marked_ = true;
        }
    delete ticket;
    if (table.marked_ && table.delivering_ == 0)
      table.compact ();
  }

 private:
  /* Drops the routes remove() marked, keeping the others' order. */
  void compact () noexcept
  {
    marked_ = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n_routes_; i++)
      if (routes_[i].invoke != nullptr)
        {
          if (kept != i)
            routes_[kept] = routes_[i];
          kept++;
        }
    n_routes_ = kept;
  }

  void deliver (Route &route, GVariant *value) noexcept
  {
    if (route.invoke (route, value))
      return;
    mismatches_++;
    if (mismatch_)
      guarded ("the mismatch hook", "",
               [&] { mismatch_ (route.id, static_cast<const char *> (route.name), value); });
  }

  HalvixPluginDbus &plugin_;
  Route            *routes_;
  std::size_t       capacity_;
  std::size_t       n_routes_ = 0;
  GCallback         signal_handler_;
  GCallback         properties_handler_;
  Slot<int, const char *, GVariant *> mismatch_;
  guint64           mismatches_ = 0;
  int               delivering_ = 0;  /* deliveries under way: removal only marks */
  bool              marked_ = false;  /* routes marked during one, compacted after it */
  bool              name_check_ = false;
};

}  // namespace detail
/// @endcond

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_ROUTING */
