/* libhalvix — following a service's object tree in the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/objects.hpp
 * @brief halvix::ObjectTree: follows the objects of a service's
 * org.freedesktop.DBus.ObjectManager for as long as it lives.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_OBJECTS
#define HALVIX_HPP_OBJECTS

#include <halvix/dbus.hpp>

#include <string>
#include <vector>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/**
 * @brief One interface of a registered id's object: calls, property reads
 * and routes on that interface, whichever the plugin's method interface.
 *
 * A view, copied freely: the plugin, the id and the interface's name,
 * which must outlive it (a literal, or a generated header's
 * interface_name). Made for the objects of an ObjectTree that follows
 * every interface (ObjectTree::follow_full()): there a call or route on
 * an interface the object does not have is refused with
 * G_DBUS_ERROR_UNKNOWN_INTERFACE, in a message that names the object and
 * the interfaces it has, and property reads come from the tree's cache.
 * Calls and signal routes work on any other id too, the service deciding.
 * Calls reach the name's current owner and never start the service.
 */
class ObjectInterface {
 public:
  /** A view of @p interface_name on id @p id of @p plugin.
   * @param plugin the plugin; it must outlive the view
   * @param id a registered id: the plugin's own or a followed object's
   * @param interface_name the interface; borrowed */
  constexpr ObjectInterface (DbusCore &plugin, int id, const char *interface_name) noexcept
      : plugin_ (&plugin), id_ (id), name_ (interface_name)
  {
  }
  /** @return the plugin */
  DbusCore &plugin () const noexcept { return *plugin_; }
  /** @return the id */
  constexpr int id () const noexcept { return id_; }
  /** @return the interface's name */
  constexpr const char *name () const noexcept { return name_; }

  /** @return whether the object has the interface now: false for an
   *   object of a tree that follows every interface when it has not, and
   *   for a name that is no interface name; true otherwise */
  bool present () const { return !plugin_->refuse_interface (id_, name_); }

  /**
   * Calls @p method of the interface (halvix_plugin_dbus_call_interface())
   * and blocks until the reply. R as for DbusCore::call_sync(); no file
   * descriptors.
   * @param method the method's name
   * @param args the arguments, each of a mapped type
   * @return the reply, or the error: as for DbusCore::call_sync(), and
   *   G_DBUS_ERROR_UNKNOWN_INTERFACE for an interface the object does not
   *   have, G_IO_ERROR_NOT_CONNECTED while the name has no owner
   */
  template <class... R, class... A>
  Result<typename detail::ret<R...>::type> call (const char *method, const A &...args) const
  {
    using Ret = typename detail::ret<R...>::type;
    if constexpr (detail::reply_type_ok<Ret> () && DbusCore::args_ok<A...> ())
      {
        static_assert (!detail::passes_fds<Ret, A...>,
                       "halvix: a call on any interface passes no file descriptors (call the "
                       "method interface's through the plugin)");
        if (Error refused = plugin_->refuse_context ())
          return refused;
        GVariant *parameters = detail::make_tuple (args...);
        if (parameters == nullptr)
          return DbusCore::bad_arguments ();
        GError *error = nullptr;
        GVariant *reply = halvix_plugin_dbus_call_interface (plugin_->c (), id_, name_, method,
                                                             parameters, &error);
        return detail::reply_result<Ret> (reply, error, method);
      }
    else
      return Error ();
  }

  /**
   * call() without blocking: call_async (method, args..., handler), with
   * the rules of DbusCore::call_async(). A call on an interface the object
   * does not have is refused at once.
   * @param method the method's name
   * @param rest the arguments, then the handler, taking a Result<R>
   * @return the call's handle, or the refusal
   */
  template <class... T> Result<CallHandle> call_async (const char *method, T &&...rest) const
  {
    static_assert (sizeof... (T) >= 1, "halvix: call_async (method, args..., handler)");
    return plugin_->call_async_split<true> (id_, name_, method,
                                            std::forward_as_tuple (std::forward<T> (rest)...),
                                            std::make_index_sequence<sizeof... (T) - 1>{});
  }

  /**
   * Reads property @p property from the cache of the object's tree, with
   * no round trip (halvix_plugin_dbus_object_get_cached_property()). A
   * property that is not cached is read once in the background: its
   * property routes run with the value when it comes.
   * @param property the property's name
   * @return the value; G_IO_ERROR_NOT_FOUND when it is not cached (also
   *   when the id is no object of a tree that keeps properties, or the
   *   object has no such interface), G_IO_ERROR_INVALID_DATA when it is
   *   not of T's type (T = Variant takes any)
   */
  template <class T> Result<T> cached (const char *property) const
  {
    if constexpr (detail::owned_value_ok<T> ())
      {
        GVariant *value = property != nullptr
                              ? halvix_plugin_dbus_object_get_cached_property (
                                    plugin_->c (), id_, name_, property)
                              : nullptr;
        if (value == nullptr)
          return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                "Property %s of %s on id %d is not cached",
                                property != nullptr ? property : "(null)",
                                name_ != nullptr ? name_ : "(null)", id_);
        return typed_value<T> (value, property);
      }
    else
      return Error ();
  }

  /**
   * Reads property @p property: from the cache when it has it (see
   * cached()), else with Get (org.freedesktop.DBus.Properties, through
   * call()), blocking until the reply.
   * @param property the property's name
   * @return the value, or an error as for call()
   */
  template <class T> Result<T> get (const char *property) const
  {
    if constexpr (detail::owned_value_ok<T> ())
      {
        if (property != nullptr)
          if (GVariant *value = halvix_plugin_dbus_object_get_cached_property (
                  plugin_->c (), id_, name_, property))
            return typed_value<T> (value, property);
        if (Error refused = plugin_->refuse_context ())
          return refused;
        GVariant *parameters = detail::make_tuple (name_, property);
        if (parameters == nullptr)
          return DbusCore::bad_arguments ();
        GError *error = nullptr;
        GVariant *reply = halvix_plugin_dbus_call_interface (
            plugin_->c (), id_, "org.freedesktop.DBus.Properties", "Get", parameters, &error);
        return detail::property_result<T> (reply, error, property);
      }
    else
      return Error ();
  }

  /**
   * Writes property @p property with Set (org.freedesktop.DBus.Properties,
   * through call()) and blocks until the reply.
   * @param property the property's name
   * @param value the new value, of a mapped type
   * @return success, or an error as for call()
   */
  template <class T> Result<void> set (const char *property, const T &value) const
  {
    if constexpr (DbusCore::args_ok<T> ())
      {
        if (Error refused = plugin_->refuse_interface (id_, name_))
          return refused;
        return ObjectInterface (*plugin_, id_, "org.freedesktop.DBus.Properties")
            .call<> ("Set", name_, property, Variant::of (value));
      }
    else
      return Error ();
  }

  /**
   * Routes signal @p signal of the interface on the id's path to @p f, as
   * DbusCore::on_signal() does for the method interface: the handler's
   * parameter types give the signature, it is stored inline in the
   * plugin's route table, and a route on a followed object ends with the
   * object (its slot free again). The library holds the route
   * (halvix_plugin_dbus_add_route()): no proxy carries it, one match
   * rule per interface and signal name serves every object.
   * @param signal the signal's name (copied)
   * @param f the handler, stored inline: capture `this` or references
   * @return success, or an error as for DbusCore::on_signal(), and
   *   G_DBUS_ERROR_UNKNOWN_INTERFACE for an interface the object does not
   *   have, G_IO_ERROR_NOT_FOUND for an id without a record
   */
  template <class F> Result<void> on_signal (const char *signal, const F &f) const noexcept
  {
    if constexpr (detail::handler_ok<F, -1> ())
      {
        if (Error refused = refuse_route ())
          return refused;
        HalvixPluginDbus *c = plugin_->c ();
        const int id = id_;
        const char *name = name_;
        return plugin_->routes_.add_held (
            id_, signal, false,
            detail::tuple_forms<typename detail::fixed_call<F>::args>::sig::str, f,
            &detail::invoke_signal<F>,
            [=] (detail::RouteTable::Ticket *ticket) {
              return halvix_plugin_dbus_add_route (c, id, name, signal,
                                                   &detail::RouteTable::on_held_signal, ticket,
                                                   &detail::RouteTable::drop_ticket);
            },
            &refused_route);
      }
    else
      return Error ();
  }

  /**
   * Routes changes of property @p property of the interface to @p f,
   * which takes the new value typed, right after the tree's cache took it
   * (halvix_plugin_dbus_object_add_property_route()); values a read
   * fetched are delivered too, invalidations are not. Stored and ended as
   * for on_signal().
   * @param property the property's name (copied)
   * @param f the handler, taking the new value; stored inline
   * @return success, or an error as for on_signal(), and
   *   G_IO_ERROR_NOT_SUPPORTED when the id is no object of a tree that
   *   keeps properties
   */
  template <class F>
  Result<void> on_property_changed (const char *property, const F &f) const noexcept
  {
    if constexpr (detail::handler_ok<F, 1> ())
      {
        using A = detail::bare_t<std::tuple_element_t<0, typename detail::fixed_call<F>::args>>;
        if (Error refused = refuse_route ())
          return refused;
        HalvixPluginDbus *c = plugin_->c ();
        const int id = id_;
        const char *name = name_;
        return plugin_->routes_.add_held (
            id_, property, true, Traits<A>::sig::str, f, &detail::invoke_property<F>,
            [=] (detail::RouteTable::Ticket *ticket) {
              return halvix_plugin_dbus_object_add_property_route (
                  c, id, name, property, &detail::RouteTable::on_held_property, ticket,
                  &detail::RouteTable::drop_ticket);
            },
            &refused_route);
      }
    else
      return Error ();
  }

 private:
  template <class T> static Result<T> typed_value (GVariant *value, const char *property)
  {
    if constexpr (std::is_same_v<T, Variant>)
      return detail::any_value (value);
    else
      {
        if (!g_variant_is_of_type (value, G_VARIANT_TYPE (Traits<T>::sig::str)))
          {
            Error failed = Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                          "Property %s has type %s, not %s", property,
                                          g_variant_get_type_string (value), Traits<T>::sig::str);
            g_variant_unref (value);
            return failed;
          }
        return detail::take_value<T> (value);
      }
  }

  Error refuse_route () const
  {
    if (plugin_->record (id_) == nullptr)
      return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                            "No object path is registered for id %d", id_);
    return plugin_->refuse_interface (id_, name_);
  }

  /* The library refused a route the checks above let through. */
  static Error refused_route (int id, const char *name, bool property)
  {
    if (property)
      return Error::format (G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                            "No route for property %s on id %d: property routes need an object "
                            "of a tree that keeps every interface with its properties, and an "
                            "interface of its own",
                            name, id);
    return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                          "No route for signal %s on id %d: the library refused it", name, id);
  }

  DbusCore   *plugin_;
  int         id_;
  const char *name_;
};

/**
 * @brief An object of a followed tree, as ObjectTree's handlers see it;
 * valid for the handler's call.
 */
struct TreeObject {
  /** the id the follower gave it, from the tree's range */
  int         id;
  /** its object path */
  const char *path;
  /** added: the followed interfaces it has, with the properties that came
   *  with them (a{sa{sv}}); removed: null */
  GVariant   *interfaces;
  /** the tree's plugin */
  DbusCore   *plugin = nullptr;

  /** @return a view of @p interface_name on this object: see
   *   ObjectInterface
   *  @param interface_name any interface; borrowed by the view */
  ObjectInterface interface (const char *interface_name) const noexcept
  {
    return ObjectInterface (*plugin, id, interface_name);
  }

  /** @return the properties of @p interface_name that came with the object
   *   (a{sv}), or an empty Variant when it has none or was removed
   *  @param interface_name a followed interface */
  Variant properties (const char *interface_name) const noexcept
  {
    if (interfaces == nullptr)
      return Variant ();
    return Variant::adopt (g_variant_lookup_value (interfaces, interface_name,
                                                   G_VARIANT_TYPE_VARDICT));
  }
};

/**
 * @brief An interface that joined or left an object of a tree that
 * follows every interface, as ObjectTree's handlers see it; valid for the
 * handler's call.
 */
struct TreeInterface {
  /** the object's id */
  int         id;
  /** its object path */
  const char *path;
  /** the interface that joined or left */
  const char *interface_name;
  /** joined: its properties as the service sent them (a{sv}); left: null */
  GVariant   *properties;
  /** the tree's plugin */
  DbusCore   *plugin;

  /** @return a view of the interface on the object (see ObjectInterface);
   *   it borrows @ref interface_name, valid for the handler's call only */
  ObjectInterface interface () const noexcept
  {
    return ObjectInterface (*plugin, id, interface_name);
  }
};

/** What a tree that follows every interface keeps besides the names of
 * each object's interfaces. */
enum class TreeCache : int {
  kProperties = HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT, ///< their properties too
  kNone = HALVIX_PLUGIN_DBUS_FOLLOW_NO_CACHE,      ///< no values: no cache, no property routes
};

/**
 * @brief Follows a service's object tree: halvix_plugin_dbus_follow_objects()
 * while it lives, halvix_plugin_dbus_unfollow_objects() at stop() and
 * destruction (neither handler runs afterwards).
 *
 * The followed ids are records like any other: call(), get() and the
 * plugin's routes work on them. A route on a followed id (added in
 * @p added, say) ends with its object: when the object is removed, after
 * the removed handler, and when the tree stops. The ids come from the
 * range given to follow(), which the plugin must leave to the tree:
 * watch() refuses them while it follows. follow_full() also keeps every
 * interface of each object: interface() then gives any of them
 * (ObjectInterface), and interfaces that join or leave are reported.
 */
class ObjectTree {
 public:
  ObjectTree () noexcept = default;
  ~ObjectTree () { stop (); }
  ObjectTree (const ObjectTree &) = delete; // halvix: a tree is neither copyable nor movable: the C side keeps a pointer to it
  ObjectTree (ObjectTree &&) = delete; // halvix: a tree is neither copyable nor movable: the C side keeps a pointer to it
  ObjectTree &operator= (const ObjectTree &) = delete; // halvix: a tree is neither copyable nor movable
  ObjectTree &operator= (ObjectTree &&) = delete; // halvix: a tree is neither copyable nor movable

  /**
   * Starts following the objects below @p manager_path that have one of
   * @p interfaces, on @p plugin, whose names a watch() fixed. @p added and
   * @p removed take a `const TreeObject &` and are stored inline (capture
   * `this` or references). See halvix_plugin_dbus_follow_objects() for
   * when each runs and what a vanishing does.
   * @param plugin the plugin; it must outlive the tree, or stop() first
   * @param manager_path the ObjectManager's path
   * @param interfaces null-terminated; null for every interface
   * @param first_id the first id of the tree's range
   * @param n_ids the range's size, above 0
   * @param added runs for each object that starts being followed
   * @param removed runs for each followed object that goes
   * @return success; G_IO_ERROR_EXISTS when this tree follows already;
   *   G_IO_ERROR_INVALID_ARGUMENT when the library refused (names not
   *   fixed, a bad path or interface name, a range not free)
   */
  template <class Added, class Removed>
  Result<void> follow (DbusCore &plugin, const char *manager_path, const char *const *interfaces,
                       int first_id, int n_ids, const Added &added, const Removed &removed) noexcept
  {
    if constexpr (detail::capture_ok<Added> () && detail::capture_ok<Removed> ())
      {
        if (number_ != 0)
          return Error (G_IO_ERROR, G_IO_ERROR_EXISTS, "This tree follows already");
        detail::store (added_, added);
        detail::store (removed_, removed);
        added_call_ = [] (ObjectTree &tree, const TreeObject &object) {
          detail::stored<Added> (tree.added_) (object);
        };
        removed_call_ = [] (ObjectTree &tree, const TreeObject &object) {
          detail::stored<Removed> (tree.removed_) (object);
        };
        core_ = &plugin;
        plugin_ = plugin.c ();
        first_id_ = first_id;
        n_ids_ = n_ids;
        number_ = full_ ? halvix_plugin_dbus_follow_objects_full (
                              plugin_, manager_path, interfaces, first_id, n_ids,
                              static_cast<HalvixPluginDbusFollowFlags> (cache_), &on_added,
                              &on_removed, &on_interface_added, &on_interface_removed, this,
                              nullptr)
                        : halvix_plugin_dbus_follow_objects (plugin_, manager_path, interfaces,
                                                             first_id, n_ids, &on_added,
                                                             &on_removed, this, nullptr);
        if (number_ == 0)
          return Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                "Could not follow the tree at %s (ids %d, %d of them)",
                                manager_path != nullptr ? manager_path : "(null)", first_id,
                                n_ids);
        return {};
      }
    else
      return Error ();
  }

  /** follow() with one interface.
   * @param plugin as for follow()
   * @param manager_path as for follow()
   * @param interface_name the one followed interface
   * @param first_id as for follow()
   * @param n_ids as for follow()
   * @param added as for follow()
   * @param removed as for follow()
   * @return as for follow() */
  template <class Added, class Removed>
  Result<void> follow (DbusCore &plugin, const char *manager_path, const char *interface_name,
                       int first_id, int n_ids, const Added &added, const Removed &removed) noexcept
  {
    const char *const interfaces[] = {interface_name, nullptr};
    return follow (plugin, manager_path, interfaces, first_id, n_ids, added, removed);
  }

  /**
   * follow() that keeps every interface of each followed object
   * (halvix_plugin_dbus_follow_objects_full()): interface() gives any of
   * them, with calls, cached properties and routes; @p interface_added
   * and @p interface_removed take a `const TreeInterface &` and run for
   * each interface that joins or leaves an object that stays (never
   * before its @p added, never after its @p removed). All four handlers
   * are stored inline.
   * @param plugin as for follow()
   * @param manager_path as for follow()
   * @param interfaces as for follow(): which objects are followed
   * @param first_id as for follow()
   * @param n_ids as for follow()
   * @param added as for follow()
   * @param removed as for follow()
   * @param interface_added runs for each interface that joins an object
   * @param interface_removed runs for each interface that leaves one
   * @param cache whether the properties are kept too (the default)
   * @return as for follow()
   */
  template <class Added, class Removed, class InterfaceAdded, class InterfaceRemoved>
  Result<void> follow_full (DbusCore &plugin, const char *manager_path,
                            const char *const *interfaces, int first_id, int n_ids,
                            const Added &added, const Removed &removed,
                            const InterfaceAdded &interface_added,
                            const InterfaceRemoved &interface_removed,
                            TreeCache cache = TreeCache::kProperties) noexcept
  {
    if constexpr (detail::capture_ok<InterfaceAdded> () && detail::capture_ok<InterfaceRemoved> ())
      {
        if (number_ != 0)
          return Error (G_IO_ERROR, G_IO_ERROR_EXISTS, "This tree follows already");
        detail::store (interface_added_, interface_added);
        detail::store (interface_removed_, interface_removed);
        interface_added_call_ = [] (ObjectTree &tree, const TreeInterface &joined) {
          detail::stored<InterfaceAdded> (tree.interface_added_) (joined);
        };
        interface_removed_call_ = [] (ObjectTree &tree, const TreeInterface &left) {
          detail::stored<InterfaceRemoved> (tree.interface_removed_) (left);
        };
        full_ = true;
        cache_ = cache;
        Result<void> started =
            follow (plugin, manager_path, interfaces, first_id, n_ids, added, removed);
        full_ = false;
        return started;
      }
    else
      return Error ();
  }

  /** follow_full() with one followed interface.
   * @param plugin as for follow()
   * @param manager_path as for follow()
   * @param interface_name the one interface of the followed objects
   * @param first_id as for follow()
   * @param n_ids as for follow()
   * @param added as for follow()
   * @param removed as for follow()
   * @param interface_added as for follow_full()
   * @param interface_removed as for follow_full()
   * @param cache as for follow_full()
   * @return as for follow() */
  template <class Added, class Removed, class InterfaceAdded, class InterfaceRemoved>
  Result<void> follow_full (DbusCore &plugin, const char *manager_path,
                            const char *interface_name, int first_id, int n_ids,
                            const Added &added, const Removed &removed,
                            const InterfaceAdded &interface_added,
                            const InterfaceRemoved &interface_removed,
                            TreeCache cache = TreeCache::kProperties) noexcept
  {
    const char *const interfaces[] = {interface_name, nullptr};
    return follow_full (plugin, manager_path, interfaces, first_id, n_ids, added, removed,
                        interface_added, interface_removed, cache);
  }

  /** @return a view of @p interface_name on the object of id @p id: see
   *   ObjectInterface
   *  @param id an id of the tree's range
   *  @param interface_name any interface; borrowed by the view */
  ObjectInterface interface (int id, const char *interface_name) const noexcept
  {
    return ObjectInterface (*core_, id, interface_name);
  }

  /** @return the interfaces the object of id @p id has, in the order they
   *   appeared; empty when the tree does not follow every interface or
   *   @p id is no object of it
   *  @param id an id of the tree's range */
  std::vector<std::string> interfaces (int id) const
  {
    std::vector<std::string> names;
    if (number_ == 0)
      return names;
    gchar **all = halvix_plugin_dbus_object_get_interfaces (plugin_, id);
    for (gchar **name = all; name != nullptr && *name != nullptr; name++)
      names.emplace_back (*name);
    g_strfreev (all);
    return names;
  }

  /** Stops following: the records of the tree's objects are removed
   * without running @p removed, their routes end, and the range is free
   * again.
   * @return true when the tree was following */
  bool stop () noexcept
  {
    const guint number = std::exchange (number_, 0u);
    if (number == 0)
      return false;
    const bool stopped = halvix_plugin_dbus_unfollow_objects (plugin_, number) != FALSE;
    core_->end_routes (first_id_, n_ids_);
    return stopped;
  }

  /** @return whether the tree follows */
  bool following () const noexcept { return number_ != 0; }

 private:
  static void on_added (HalvixPluginDbus *, int id, const gchar *path, GVariant *interfaces,
                        gpointer self)
  {
    auto &tree = *static_cast<ObjectTree *> (self);
    tree.added_call_ (tree, TreeObject{id, path, interfaces, tree.core_});
  }
  static void on_removed (HalvixPluginDbus *, int id, const gchar *path, GVariant *,
                          gpointer self)
  {
    auto &tree = *static_cast<ObjectTree *> (self);
    tree.removed_call_ (tree, TreeObject{id, path, nullptr, tree.core_});
    if (tree.number_ != 0)  /* a handler that stopped the tree ended them all */
      tree.core_->end_routes (id, 1);
  }

  static void on_interface_added (HalvixPluginDbus *, int id, const gchar *path,
                                  const gchar *interface_name, GVariant *properties,
                                  gpointer self)
  {
    auto &tree = *static_cast<ObjectTree *> (self);
    tree.interface_added_call_ (tree,
                                TreeInterface{id, path, interface_name, properties, tree.core_});
  }
  static void on_interface_removed (HalvixPluginDbus *, int id, const gchar *path,
                                    const gchar *interface_name, GVariant *, gpointer self)
  {
    auto &tree = *static_cast<ObjectTree *> (self);
    tree.interface_removed_call_ (tree,
                                  TreeInterface{id, path, interface_name, nullptr, tree.core_});
  }

  DbusCore         *core_ = nullptr;
  HalvixPluginDbus *plugin_ = nullptr;
  guint             number_ = 0;
  int               first_id_ = 0;
  int               n_ids_ = 0;
  detail::Inline    added_{};
  detail::Inline    removed_{};
  void (*added_call_) (ObjectTree &, const TreeObject &) = nullptr;
  void (*removed_call_) (ObjectTree &, const TreeObject &) = nullptr;
  /* follow_full()'s: its handlers, and what follow() is to start. */
  detail::Inline    interface_added_{};
  detail::Inline    interface_removed_{};
  void (*interface_added_call_) (ObjectTree &, const TreeInterface &) = nullptr;
  void (*interface_removed_call_) (ObjectTree &, const TreeInterface &) = nullptr;
  bool              full_ = false;
  TreeCache         cache_ = TreeCache::kProperties;
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix
#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_OBJECTS */
