/* libhalvix — the D-Bus plugin owner of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/dbus.hpp
 * @brief halvix::DbusPlugin, the owner of a D-Bus plugin record: watches,
 * signal and property routes (kept in the route table of
 * <halvix/routing.hpp>), calls.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_DBUS
#define HALVIX_HPP_DBUS

#include <halvix/calls.hpp>
#include <halvix/events.hpp>
#include <halvix/handlers.hpp>
#include <halvix/routes.hpp>
#include <halvix/routing.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

class ObjectTree;
class ObjectInterface;

/**
 * @brief The untemplated part of DbusPlugin: use DbusPlugin<N>.
 */
class DbusCore : public EventOps<DbusCore> {
 public:
  DbusCore (const DbusCore &) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusCore (DbusCore &&) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusCore &operator= (const DbusCore &) = delete; // halvix: a plugin is neither copyable nor movable
  DbusCore &operator= (DbusCore &&) = delete; // halvix: a plugin is neither copyable nor movable

  /** @return the C record, for anything the layer does not cover; the
   *   layer owns its service_up, service_down and user_data members */
  HalvixPluginDbus *c () noexcept { return &record_; }
  /** @return the plugin-core part of the C record */
  HalvixPlugin *core () noexcept { return &record_.parent; }

  /**
   * halvix_plugin_dbus_setup_connection(). The first successful watch()
   * also fixes the plugin's main context: the thread-default one.
   * @param id the id of the object path
   * @param bus_name the watched name (fixed by the first watch)
   * @param object_path the object path
   * @param interface_name the method interface (fixed by the first watch)
   * @param property_interface_name the property interface, usually
   *   "org.freedesktop.DBus.Properties"; null for none
   * @return success, or G_IO_ERROR_INVALID_ARGUMENT for a name or path
   *   the library refused: "Could not register PATH under id ID: " and
   *   what halvix_plugin_dbus_check_connection() says, e.g. "interface
   *   name 'x..y' is not a valid D-Bus interface name (...)"
   */
  Result<void> watch (int id, const char *bus_name, const char *object_path,
                      const char *interface_name, const char *property_interface_name = nullptr)
  {
    if (!halvix_plugin_dbus_setup_connection (&record_, id, bus_name, object_path, interface_name,
                                              property_interface_name))
      {
        GError *why = nullptr;
        halvix_plugin_dbus_check_connection (&record_, bus_name, object_path, interface_name,
                                             property_interface_name, &why);
        Error refused = Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                       "Could not register %s under id %d: %s",
                                       object_path != nullptr ? object_path : "(null)", id,
                                       why != nullptr ? why->message : "refused");
        g_clear_error (&why);
        return refused;
      }
    if (context_ == nullptr)
      context_ = g_main_context_ref_thread_default ();
    /* A lean live registration has its proxies already. */
    if (HalvixPluginDbusConnection *rec = record (id); rec != nullptr && rec->method_proxy)
      routes_.connect (rec);
    return {};
  }

  /**
   * halvix_plugin_dbus_set_live(): a watch() while the service is up gets
   * its proxies at once, without blocking, and its routes with them;
   * service_up does not run again. on_ready() says when the id is usable.
   * Chosen before the first successful watch().
   * @param live true for live registration
   * @return success, or G_IO_ERROR_FAILED, changing nothing, once a
   *   watch() fixed the plugin's names
   */
  Result<void> set_live (bool live) noexcept
  {
    if (!halvix_plugin_dbus_set_live (&record_, live ? TRUE : FALSE))
      return Error (G_IO_ERROR, G_IO_ERROR_FAILED,
                    "Live registration is chosen before a registration fixes the names");
    if (live)
      halvix_plugin_dbus_set_ready_func (&record_, on_ready_c, this, nullptr);
    return {};
  }

  /** Runs @p f (int id, const halvix::Error &error) once for each live
   * watch(), when the id has its proxies and routes (the error empty) or
   * could not get them; never inside watch(). Stored inline.
   * @param f the handler */
  template <class F> void on_ready (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      ready_.set (f);
  }

  /**
   * halvix_plugin_dbus_remove_connection(): removes id @p id in any state.
   * Its calls in flight end with G_IO_ERROR_CANCELLED; no signal, property
   * change or reply of it reaches a handler afterwards. The routes on the
   * id stay and serve it again when it is watched again.
   * @param id the id to remove
   * @return false, changing nothing, when @p id is not watched
   */
  bool remove (int id) noexcept
  {
    return halvix_plugin_dbus_remove_connection (&record_, id) != FALSE;
  }

  /**
   * halvix_plugin_dbus_set_lean(): lean proxies (or the default ones),
   * chosen before the first successful watch(). Signal routes, property
   * routes and calls work in both modes; lean proxies hold no cached
   * properties and do not auto-start the service.
   * @param lean true for lean proxies
   * @return success, or G_IO_ERROR_FAILED, changing nothing, once a
   *   watch() fixed the plugin's names
   */
  Result<void> set_lean (bool lean) noexcept
  {
    if (!halvix_plugin_dbus_set_lean (&record_, lean ? TRUE : FALSE))
      return Error (G_IO_ERROR, G_IO_ERROR_FAILED,
                    "The proxy mode is fixed once a registration has fixed the names");
    return {};
  }

  /**
   * halvix_plugin_dbus_set_name_check(): the opt-in name check. While it
   * is on, the library introspects each registered path once after the
   * service appears, without blocking, and logs one warning per name the
   * service does not have there: the method interface, a routed signal or
   * property (or one whose handler's D-Bus types differ from the
   * service's), a method called or a property read. Routes added before
   * are checked too. Off by default.
   * @param on true to check
   */
  void set_name_check (bool on) noexcept
  {
    halvix_plugin_dbus_set_name_check (&record_, on ? TRUE : FALSE);
    routes_.set_name_check (on);
  }

  /**
   * halvix_plugin_dbus_set_reconnect(): whether the plugin connects again
   * after a lost bus, chosen before the first successful watch(). On by
   * default in this layer (the C default is off): once the bus is back,
   * the plugin watches its name again, and service_up, the routes and the
   * calls work as after the first watch; service_down runs once at the
   * loss, cancelling the calls in flight.
   * @param reconnect false for the C behaviour: after a loss the plugin
   *   stays silent until it is made anew
   * @return success, or G_IO_ERROR_FAILED, changing nothing, once a
   *   watch() fixed the plugin's names
   */
  Result<void> set_reconnect (bool reconnect) noexcept
  {
    if (!halvix_plugin_dbus_set_reconnect (&record_, reconnect ? TRUE : FALSE))
      return Error (G_IO_ERROR, G_IO_ERROR_FAILED,
                    "Reconnection is fixed once a registration has fixed the names");
    return {};
  }

  /** Runs @p f (no parameters) after each appearance of the name, once
   * the routes are connected. Stored inline: capture `this` or references.
   * @param f the handler */
  template <class F> void on_service_up (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      up_.set (f);
  }
  /** Runs @p f (no parameters) after each vanishing, once in-flight calls
   * are cancelled.
   * @param f the handler */
  template <class F> void on_service_down (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      down_.set (f);
  }

  /**
   * Routes signal @p name of the method interface on id @p id's path to
   * @p f, whose parameter types give the expected signature: a signal of
   * another shape is dropped and counted (mismatches(), on_mismatch()).
   * Routes survive vanishings (renewed on every appearance) and deliver
   * each signal once, through one "g-signal" handler per record, with
   * the record as its data. A route on an id of an ObjectTree's range
   * lives as long as the object: it ends when the object is removed (a
   * vanishing removes every object) or the tree stops, and its slot is
   * free again; an object that later gets the id starts with no route. Allocates nothing, but for one case: the
   * first route of a record's kind (signal, or property) added while the
   * service is up connects that record's handler at once, and GLib
   * allocates for a connection (its handler and closure, 3 to 5 blocks).
   * As in C, an id registered again while the service is up is silent
   * until the next appearance, unless live registration is on
   * (set_live()).
   *
   * @param id the id of the object path
   * @param name the signal's name (copied)
   * @param f the handler, stored inline: capture `this` or references
   * @return success, or G_IO_ERROR_INVALID_ARGUMENT for a name that is not
   *   a member name or has more than 63 bytes, G_IO_ERROR_NO_SPACE when the
   *   route table (DbusPlugin<N>) is full
   */
  template <class F> Result<void> on_signal (int id, const char *name, const F &f) noexcept
  {
    if constexpr (detail::handler_ok<F, -1> ())
      return routes_.add (id, name, false,
                          detail::tuple_forms<typename detail::fixed_call<F>::args>::sig::str, f,
                          &detail::invoke_signal<F>);
    else
      return Error ();
  }

  /**
   * Routes changes of property @p name of the method interface on id
   * @p id's path (PropertiesChanged, as the method proxy sees it) to @p f,
   * which takes the new value; a value of another type is dropped and
   * counted. Invalidated properties, which carry no value, are not
   * delivered.
   * @param id the id of the object path
   * @param name the property's name (copied)
   * @param f the handler, taking the new value; stored inline
   * @return success, or an error as for on_signal()
   */
  template <class F> Result<void> on_property_changed (int id, const char *name, const F &f) noexcept
  {
    if constexpr (detail::handler_ok<F, 1> ())
      {
        using A = detail::bare_t<std::tuple_element_t<0, typename detail::fixed_call<F>::args>>;
        return routes_.add (id, name, true, Traits<A>::sig::str, f, &detail::invoke_property<F>);
      }
    else
      return Error ();
  }

  /** Opt-in hook for routed signals and properties of an unexpected type.
   * @param f the hook: f (int id, const char *name, GVariant *value), the
   *   value borrowed; stored inline */
  template <class F> void on_mismatch (const F &f) noexcept
  {
    if constexpr (detail::capture_ok<F> ())
      routes_.set_mismatch (f);
  }
  /** @return the routed signals and property values dropped for their
   *   type so far */
  guint64 mismatches () const noexcept { return routes_.mismatches (); }

  /**
   * Calls @p method on id @p id's method proxy and blocks until the reply
   * (or GIO's default timeout). Result: void for R empty, R for one, a
   * std::tuple<R...> for several out arguments; the reply must be of
   * exactly that type. So call_sync<std::tuple<A, B>> means two out
   * arguments A and B, and one out argument that is a struct (AB) is
   * call_sync<std::tuple<std::tuple<A, B>>>. R = Variant alone means one
   * out argument of any type: the reply's value, or the content of a 'v'
   * (a Variant inside a container or tuple is a 'v', as everywhere).
   * @param id the id of the object path
   * @param method the method's name
   * @param args the arguments, each of a mapped type
   * @return the reply, or the error: the service's, GIO's, the library's
   *   refusal, G_IO_ERROR_INVALID_DATA for a reply of another type,
   *   G_IO_ERROR_INVALID_ARGUMENT for an argument without a D-Bus value,
   *   G_IO_ERROR_FAILED from another main context
   */
  template <class... R, class... A>
  Result<typename detail::ret<R...>::type> call_sync (int id, const char *method, const A &...args)
  {
    using Ret = typename detail::ret<R...>::type;
    if constexpr (detail::reply_type_ok<Ret> () && args_ok<A...> ())
      {
        if (Error refused = refuse_context ())
          return refused;
        GError *error = nullptr;
        if constexpr (detail::passes_fds<Ret, A...>)
          {
            GUnixFDList *received = nullptr;
            GVariant *reply = nullptr;
            {
              detail::FdsSending sending;
              GVariant *parameters = detail::make_tuple (args...);
              if (parameters == nullptr)
                return bad_arguments ();
              reply = halvix_plugin_dbus_method_call_with_unix_fd_list (
                  &record_, id, method, parameters, sending.list (), &received, &error);
            }
            detail::FdsReceived in (received);
            return detail::reply_result<Ret> (reply, error, method);
          }
        else
          {
            GVariant *parameters = detail::make_tuple (args...);
            if (parameters == nullptr)
              return bad_arguments ();
            GVariant *reply =
                halvix_plugin_dbus_method_call (&record_, id, method, parameters, &error);
            return detail::reply_result<Ret> (reply, error, method);
          }
      }
    else
      return Error ();
  }

  /** Reads property @p name of @p interface_name through the standard
   * property interface ("Get") and blocks until the reply. The value must
   * have T's type; T = Variant reads a value of any type (the content of
   * a 'v' property).
   * @param id the id of the object path
   * @param interface_name the property's interface
   * @param name the property's name
   * @return the value, or an error as for call_sync() */
  template <class T>
  Result<T> get_property (int id, const char *interface_name, const char *name)
  {
    if constexpr (detail::owned_value_ok<T> ())
      {
        if (Error refused = refuse_context ())
          return refused;
        GVariant *parameters = detail::make_tuple (interface_name, name);
        if (parameters == nullptr)
          return bad_arguments ();
        GError *error = nullptr;
        GVariant *reply = halvix_plugin_dbus_get_property (&record_, id, parameters, &error);
        return detail::property_result<T> (reply, error, name);
      }
    else
      return Error ();
  }

  /** Writes property @p name of @p interface_name through the standard
   * property interface ("Set" on id @p id's property proxy) and blocks
   * until the reply.
   * @param id the id of the object path
   * @param interface_name the property's interface
   * @param name the property's name
   * @param value the new value, of a mapped type
   * @return success, or an error as for call_sync(), or
   *   G_IO_ERROR_NOT_CONNECTED without a property proxy */
  template <class T>
  Result<void> set_property (int id, const char *interface_name, const char *name, const T &value)
  {
    if constexpr (args_ok<T> ())
      {
        if (Error refused = refuse_context ())
          return refused;
        HalvixPluginDbusConnection *rec = record (id);
        if (rec == nullptr)
          return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                "No object path is registered for id %d", id);
        if (rec->property_proxy == nullptr)
          return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                "No property proxy for id %d: the service is not up, or the "
                                "plugin has no property interface",
                                id);
        GVariant *parameters = detail::make_tuple (interface_name, name, Variant::of (value));
        if (parameters == nullptr)
          return bad_arguments ();
        GError *error = nullptr;
        GVariant *reply = g_dbus_proxy_call_sync (rec->property_proxy, "Set", parameters,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        return detail::reply_result<void> (reply, error, "Set");
      }
    else
      return Error ();
  }

  /**
   * Calls @p method asynchronously: call_async (id, method, args...,
   * handler), where handler takes a Result<R> (R as for call_sync). A
   * call refused at once (no record, no proxy, a bad name or argument,
   * another main context) returns the error and the handler never runs.
   * Else the handler runs exactly once, in the plugin's main context and
   * never inside call_async(): with the reply; with G_IO_ERROR_CANCELLED
   * when the service vanished first, the id was removed or watched again,
   * or cancel() was called. When the plugin is destroyed first, the
   * handler never runs; the call's state is
   * freed when GIO completes it, so keep iterating the main context for
   * one more round after destroying a plugin with calls in flight.
   * The handler is kept on the heap with the call's state and may own
   * what it captures.
   * @param id the id of the object path
   * @param method the method's name
   * @param rest the arguments, then the handler
   * @return the call's handle, or the refusal (as for call_sync(), plus
   *   G_IO_ERROR_NOT_FOUND and G_IO_ERROR_NOT_CONNECTED)
   */
  template <class... T> Result<CallHandle> call_async (int id, const char *method, T &&...rest)
  {
    static_assert (sizeof... (T) >= 1, "halvix: call_async (id, method, args..., handler)");
    return call_async_split<false> (id, nullptr, method,
                                    std::forward_as_tuple (std::forward<T> (rest)...),
                                    std::make_index_sequence<sizeof... (T) - 1>{});
  }

  /**
   * Asks the bus to start the watched service (StartServiceByName), for a
   * bus-activated service that exits when idle; the plugin then sees
   * service_up as usual. @p f, optional, takes a Result<std::uint32_t>:
   * the bus's answer (1 started, 2 already running) or its error. Does not
   * block. Refused when no watch was set up or from another main context.
   * @param f the handler, taking a Result<std::uint32_t>
   * @return the request's handle, or G_IO_ERROR_NOT_INITIALIZED before the
   *   first watch(), G_IO_ERROR_FAILED from another main context
   */
  template <class F> Result<CallHandle> start_service (F &&f)
  {
    GDBusConnection *connection = nullptr;
    if (Error refused = start_connection (connection))
      return refused;
    return start_on (connection,
                     new_call<std::uint32_t> ("StartServiceByName", std::forward<F> (f)));
  }
  /** start_service() without a handler.
   * @return as for start_service (F &&) */
  Result<CallHandle> start_service ()
  {
    GDBusConnection *connection = nullptr;
    if (Error refused = start_connection (connection))
      return refused;
    auto *node = new detail::CallNode;
    node->finish = finish_ignored;
    return start_on (connection, link_call (node));
  }

  /** Cancels an in-flight call: its handler sees G_IO_ERROR_CANCELLED.
   * @param handle what call_async() or start_service() returned
   * @return false when the call is no longer in flight */
  bool cancel (CallHandle handle) noexcept
  {
    for (detail::CallNode *node = calls_; node != nullptr; node = node->next)
      if (node->serial == handle.serial)
        {
          node->vanished = true;
          g_cancellable_cancel (node->cancellable);
          return true;
        }
    return false;
  }
  /** @return the calls in flight whose handler has still to run */
  std::size_t calls_in_flight () const noexcept
  {
    std::size_t n = 0;
    for (const detail::CallNode *node = calls_; node != nullptr; node = node->next)
      n++;
    return n;
  }

  /** @param id an id @return the record of @p id, or null */
  HalvixPluginDbusConnection *record (int id) const noexcept
  {
    return detail::connection_of (record_, id);
  }

  /// @cond HALVIX_INTERNAL
 protected:
  friend class ObjectTree;
  friend class ObjectInterface;
  /* A followed object went, or its tree stopped: the routes of its ids. */
  void end_routes (int first_id, int n_ids) noexcept { routes_.remove (first_id, n_ids); }

  DbusCore (gconstpointer producer_ref, detail::Route *routes, std::size_t capacity) noexcept
      : routes_ (record_, routes, capacity, G_CALLBACK (on_g_signal),
                 G_CALLBACK (on_properties_changed))
  {
    halvix_plugin_dbus_init (&record_, producer_ref);
    halvix_plugin_dbus_set_reconnect (&record_, TRUE);  /* see set_reconnect() */
    record_.signal_received = nullptr;
    record_.user_data = this;
    record_.service_up = on_up;
    record_.service_down = on_down;
  }
  ~DbusCore ()
  {
    detach_calls ();
    halvix_plugin_dbus_deinit (&record_);
    if (context_ != nullptr)
      g_main_context_unref (context_);
  }
  /// @endcond

 private:
  template <class... A> static constexpr bool args_ok ()
  {
    if constexpr (!(detail::is_mapped<detail::arg_t<A>>::value && ...))
      {
        static_assert (detail::dependent_false<A...>,
                       "halvix: a call argument has no D-Bus type (use bool, the <cstdint> "
                       "integers, double, strings, ObjectPath, Signature, Variant, UnixFd, "
                       "std::vector, std::map, std::tuple)");
        return false;
      }
    else
      return true;
  }

  static Error bad_arguments ()
  {
    return Error (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                  "An argument has no D-Bus value (a NULL or non-UTF-8 string, a bad "
                  "object path or signature, or an empty UnixFd)");
  }

  /* Calls are made from the plugin's main context only. */
  Error refuse_context () const
  {
    if (context_ == nullptr)
      return {};
    GMainContext *current = g_main_context_get_thread_default ();
    if (current == nullptr)
      current = g_main_context_default ();
    if (current == context_)
      return {};
    return Error (G_IO_ERROR, G_IO_ERROR_FAILED,
                  "Called from another main context than the plugin's");
  }

  /* What the library answers a call or route on @interface_name of
   * @id, said before anything is sent: a name that is no interface name,
   * or, on an object of a tree that follows every interface, one the
   * object does not have (the standard interfaces aside). */
  Error refuse_interface (int id, const char *interface_name) const
  {
    if (interface_name == nullptr || !g_dbus_is_interface_name (interface_name))
      return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "Not a D-Bus interface name: %s",
                            interface_name != nullptr ? interface_name : "(null)");
    if (std::strncmp (interface_name, "org.freedesktop.DBus.", 21) == 0 &&
        (std::strcmp (interface_name + 21, "Properties") == 0 ||
         std::strcmp (interface_name + 21, "Introspectable") == 0 ||
         std::strcmp (interface_name + 21, "Peer") == 0))
      return {};
    gchar **all = halvix_plugin_dbus_object_get_interfaces (
        const_cast<HalvixPluginDbus *> (&record_), id);
    if (all == nullptr)
      return {};  /* no such object: the service decides */
    Error refused;
    if (!g_strv_contains (all, interface_name))
      {
        gchar *names = all[0] != nullptr ? g_strjoinv (", ", all) : g_strdup ("none");
        const HalvixPluginDbusConnection *rec = record (id);
        refused = Error::format (G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE,
                                 "The object at %s (id %d) has no interface %s; it has: %s",
                                 rec != nullptr ? rec->object_path : "?", id, interface_name,
                                 names);
        g_free (names);
      }
    g_strfreev (all);
    return refused;
  }

  static void on_ready_c (HalvixPluginDbus *, int id, const GError *error, gpointer data) noexcept
  {
    DbusCore &me = *static_cast<DbusCore *> (data);
    if (HalvixPluginDbusConnection *rec = me.record (id))
      me.routes_.connect (rec);
    if (me.ready_)
      detail::guarded ("the ready handler", "", [&] {
        const Error copy (error != nullptr ? g_error_copy (error) : nullptr);
        me.ready_ (id, copy);
      });
  }

  /* The proxies' handlers of the route table, connected with the record
   * as their data; its plugin's user_data is this owner. */
  static void on_g_signal (GDBusProxy *, const gchar *, const gchar *signal_name,
                           GVariant *parameters, gpointer data) noexcept
  {
    auto *rec = static_cast<HalvixPluginDbusConnection *> (data);
    /* The descriptors of a signal whose handles the routes may read. */
    GUnixFDList *fds = std::strchr (g_variant_get_type_string (parameters), 'h') != nullptr
                           ? halvix_plugin_dbus_signal_get_unix_fd_list (rec->plugin, parameters)
                           : nullptr;
    detail::FdsReceived in (fds);
    static_cast<DbusCore *> (rec->plugin->user_data)
        ->routes_.deliver_signal (rec, signal_name, parameters);
  }

  static void on_properties_changed (GDBusProxy *, GVariant *changed, const gchar *const *,
                                     gpointer data) noexcept
  {
    auto *rec = static_cast<HalvixPluginDbusConnection *> (data);
    static_cast<DbusCore *> (rec->plugin->user_data)->routes_.deliver_properties (rec, changed);
  }

  static void on_up (HalvixPluginDbus *plugin) noexcept
  {
    DbusCore &me = *static_cast<DbusCore *> (plugin->user_data);
    me.routes_.connect_all ();
    if (me.up_)
      detail::guarded ("the service_up handler", "", [&] { me.up_ (); });
  }

  static void on_down (HalvixPluginDbus *plugin) noexcept
  {
    DbusCore &me = *static_cast<DbusCore *> (plugin->user_data);
    if (me.down_)
      detail::guarded ("the service_down handler", "", [&] { me.down_ (); });
  }

  /* After this, no handler of a call runs; each node frees itself when GIO
   * completes its call. */
  void detach_calls () noexcept
  {
    detail::CallNode *node = std::exchange (calls_, nullptr);
    for (detail::CallNode *n = node; n != nullptr; n = n->next)
      n->owner = nullptr;
    while (node != nullptr)
      {
        detail::CallNode *next = node->next;
        node->prev = node->next = nullptr;
        g_cancellable_cancel (node->cancellable);
        node = next;
      }
  }

  void unlink (detail::CallNode *node) noexcept
  {
    if (node->prev != nullptr)
      node->prev->next = node->next;
    else
      calls_ = node->next;
    if (node->next != nullptr)
      node->next->prev = node->prev;
    node->prev = node->next = nullptr;
  }

  template <class R, class F> detail::CallNode *new_call (const char *method, F &&f)
  {
    using Handler = std::decay_t<F>;
    auto *node = new detail::TypedCall<R, Handler> (Handler (std::forward<F> (f)));
    node->method = g_strdup (method);
    node->finish = [] (detail::CallNode *base, GVariant *reply, GError *error) {
      if (!settle (base, reply, error))
        return;
      auto *typed = static_cast<detail::TypedCall<R, Handler> *> (base);
      detail::FdsReceived in (std::exchange (base->fds, nullptr));
      detail::guarded ("the handler of an asynchronous call", "", [&] {
        typed->handler (detail::reply_result<R> (reply, error, typed->method));
      });
    };
    return link_call (node);
  }

  /* The untyped part of new_call(): numbers @node and puts it in flight. */
  detail::CallNode *link_call (detail::CallNode *node) noexcept
  {
    node->owner = this;
    node->plugin = &record_;
    node->cancellable = g_cancellable_new ();
    node->serial = ++serial_;
    node->next = calls_;
    if (calls_ != nullptr)
      calls_->prev = node;
    calls_ = node;
    return node;
  }

  /* The untyped part of a call's completion: false when the plugin is
   * gone (@reply and @error freed, no handler to run); else unlinks
   * @node and, when it was cancelled, makes the outcome a cancellation. */
  static bool settle (detail::CallNode *node, GVariant *&reply, GError *&error) noexcept
  {
    DbusCore *owner = node->owner;
    if (owner != nullptr)
      owner->unlink (node);
    if (owner == nullptr || node->vanished)
      {
        if (reply != nullptr)
          g_variant_unref (reply);
        if (error != nullptr)
          g_error_free (error);
        reply = nullptr;
        error = nullptr;
      }
    if (owner == nullptr)
      return false;
    if (node->vanished)
      error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                   "The call was cancelled: the service vanished or "
                                   "cancel() was called");
    return true;
  }

  /* start_service() without a handler: nothing to report. */
  static void finish_ignored (detail::CallNode *node, GVariant *reply, GError *error) noexcept
  {
    if (settle (node, reply, error))
      {
        if (reply != nullptr)
          g_variant_unref (reply);
        if (error != nullptr)
          g_error_free (error);
      }
  }

  /* The first steps of start_service(): the connection to ask, or the
   * refusal. */
  Error start_connection (GDBusConnection *&connection) const
  {
    if (Error refused = refuse_context ())
      return refused;
    if (record_.bus_name == nullptr)
      return Error (G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "No name is watched yet");
    if (record_.connection != nullptr)
      {
        connection = static_cast<GDBusConnection *> (g_object_ref (record_.connection));
        return {};
      }
    GError *error = nullptr;
    connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
    return Error (connection == nullptr ? error : nullptr);
  }

  /* Sends StartServiceByName on @connection (taken) for @node. */
  Result<CallHandle> start_on (GDBusConnection *connection, detail::CallNode *node) noexcept
  {
    node->on_proxy = false;
    g_dbus_connection_call (connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "StartServiceByName",
                            g_variant_new ("(su)", record_.bus_name, 0u), G_VARIANT_TYPE ("(u)"),
                            G_DBUS_CALL_FLAGS_NONE, -1, node->cancellable, on_call_done, node);
    g_object_unref (connection);
    return CallHandle{node->serial};
  }

  static void on_call_done (GObject *source, GAsyncResult *result, gpointer data) noexcept
  {
    auto *node = static_cast<detail::CallNode *> (data);
    GError *error = nullptr;
    GVariant *reply =
        node->any_interface
            ? halvix_plugin_dbus_call_interface_finish (node->plugin, result, &error)
        : node->on_proxy
            ? halvix_plugin_dbus_method_call_with_unix_fd_list_finish (node->plugin, &node->fds,
                                                                      result, &error)
            : g_dbus_connection_call_finish (reinterpret_cast<GDBusConnection *> (source), result,
                                             &error);
    node->finish (node, reply, error);
    delete node;
  }

  /* call_async() on the method proxy, or with @p Any on @p interface_name
   * of the id's object (ObjectInterface::call_async()). */
  template <bool Any, class Tuple, std::size_t... I>
  Result<CallHandle> call_async_split (int id, const char *interface_name, const char *method,
                                       Tuple all, std::index_sequence<I...>)
  {
    constexpr std::size_t last = sizeof... (I);
    using F = std::decay_t<std::tuple_element_t<last, Tuple>>;
    using Handler = typename detail::fixed_call<F>;
    if constexpr (!Handler::value)
      {
        static_assert (detail::dependent_false<F>,
                       "halvix: the last argument of call_async is the handler, taking a "
                       "halvix::Result<R> (no `auto` parameter)");
        return Error ();
      }
    else if constexpr (!detail::result_of_handler<typename Handler::args>::ok)
      {
        static_assert (detail::dependent_false<F>,
                       "halvix: the handler of call_async takes one halvix::Result<R>");
        return Error ();
      }
    else
      {
        using R = typename detail::result_of_handler<typename Handler::args>::type;
        if constexpr (detail::reply_type_ok<R> () &&
                      args_ok<std::tuple_element_t<I, Tuple>...> ())
          {
            if (Error refused = refuse_context ())
              return refused;
            HalvixPluginDbusConnection *rec = record (id);
            if (rec == nullptr)
              return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                    "No object path is registered for id %d", id);
            if (!Any && rec->method_proxy == nullptr)
              return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                                    "No method proxy for id %d: the service is not up", id);
            if (Any)
              if (Error refused = refuse_interface (id, interface_name))
                return refused;
            if (method == nullptr || !g_dbus_is_member_name (method))
              return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                    "Not a D-Bus method name: %s",
                                    method != nullptr ? method : "(null)");
            if constexpr (Any)
              {
                static_assert (!detail::passes_fds<R, std::tuple_element_t<I, Tuple>...>,
                               "halvix: a call on any interface passes no file descriptors "
                               "(call the method interface's through the plugin)");
                GVariant *parameters = detail::make_tuple (std::get<I> (all)...);
                if (parameters == nullptr)
                  return bad_arguments ();
                detail::CallNode *node = new_call<R> (method, std::get<last> (std::move (all)));
                node->any_interface = true;
                halvix_plugin_dbus_call_interface_async (&record_, id, interface_name, method,
                                                         parameters, node->cancellable,
                                                         on_call_done, node);
                return CallHandle{node->serial};
              }
            else if constexpr (detail::passes_fds<R, std::tuple_element_t<I, Tuple>...>)
              {
                detail::FdsSending sending;
                GVariant *parameters = detail::make_tuple (std::get<I> (all)...);
                if (parameters == nullptr)
                  return bad_arguments ();
                detail::CallNode *node = new_call<R> (method, std::get<last> (std::move (all)));
                halvix_plugin_dbus_method_call_with_unix_fd_list_async (
                    &record_, id, method, parameters, sending.list (), node->cancellable,
                    on_call_done, node);
                return CallHandle{node->serial};
              }
            else
              {
                GVariant *parameters = detail::make_tuple (std::get<I> (all)...);
                if (parameters == nullptr)
                  return bad_arguments ();
                /* The C call ends cancelled at a vanishing, a removal or deinit. */
                detail::CallNode *node = new_call<R> (method, std::get<last> (std::move (all)));
                halvix_plugin_dbus_method_call_async (&record_, id, method, parameters,
                                                      node->cancellable, on_call_done, node);
                return CallHandle{node->serial};
              }
          }
        else
          return Error ();
      }
  }

  HalvixPluginDbus   record_{};
  detail::RouteTable routes_; /* after record_, which it points at */
  detail::Slot<>     up_;
  detail::Slot<>     down_;
  detail::Slot<int, const Error &> ready_;
  detail::CallNode  *calls_ = nullptr;
  guint64            serial_ = 0;
  GMainContext      *context_ = nullptr;
};

/**
 * @brief Owns a HalvixPluginDbus with room for @p MaxRoutes signal and
 * property routes, inline.
 *
 * Init in the constructor, with reconnection after a lost bus turned on
 * (DbusCore::set_reconnect()); the destructor detaches in-flight calls
 * (their handlers never run), then deinit stops the watch, withdraws every
 * declared event and frees the records. Neither copyable nor movable.
 */
template <std::size_t MaxRoutes = 8> class DbusPlugin : public DbusCore {
  static_assert (MaxRoutes > 0, "halvix: DbusPlugin needs room for one route at least");

 public:
  /** halvix_plugin_dbus_init().
   * @param producer_ref where the host keeps its producer handle */
  explicit DbusPlugin (gconstpointer producer_ref) noexcept
      : DbusCore (producer_ref, storage_, MaxRoutes)
  {
  }
  DbusPlugin (const DbusPlugin &) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusPlugin (DbusPlugin &&) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  DbusPlugin &operator= (const DbusPlugin &) = delete; // halvix: a plugin is neither copyable nor movable
  DbusPlugin &operator= (DbusPlugin &&) = delete; // halvix: a plugin is neither copyable nor movable

 private:
  detail::Route storage_[MaxRoutes];
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_DBUS */
