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

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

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
 * @brief Follows a service's object tree: halvix_plugin_dbus_follow_objects()
 * while it lives, halvix_plugin_dbus_unfollow_objects() at stop() and
 * destruction (neither handler runs afterwards).
 *
 * The followed ids are records like any other: call(), get() and the
 * plugin's routes work on them. A route on a followed id (added in
 * @p added, say) ends with its object: when the object is removed, after
 * the removed handler, and when the tree stops. The ids come from the
 * range given to follow(), which the plugin must leave to the tree:
 * watch() refuses them while it follows.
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
        number_ = halvix_plugin_dbus_follow_objects (plugin_, manager_path, interfaces, first_id,
                                                     n_ids, &on_added, &on_removed, this,
                                                     nullptr);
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
    tree.added_call_ (tree, TreeObject{id, path, interfaces});
  }
  static void on_removed (HalvixPluginDbus *, int id, const gchar *path, GVariant *,
                          gpointer self)
  {
    auto &tree = *static_cast<ObjectTree *> (self);
    tree.removed_call_ (tree, TreeObject{id, path, nullptr});
    if (tree.number_ != 0)  /* a handler that stopped the tree ended them all */
      tree.core_->end_routes (id, 1);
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
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix
#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_OBJECTS */
