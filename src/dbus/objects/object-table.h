/* The bookkeeping of one object-tree follower, apart from the bus: which
 * objects of the tree it follows and under which ids, which announced
 * paths are not the manager's, the merge of the first GetManagedObjects
 * reply with the signals that overtook it, and the ids it may hand out.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <glib.h>

#include <algorithm>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvix::objects {

/* The ids [first, first + count) that a follower hands to the objects it
 * follows. The next id is the one after the last handed out (wrapping),
 * so a freed id comes back only once the others were used. */
class IdRange {
 public:
  IdRange (int first, int count) : first_ (first), count_ (count) {}

  /* nullopt when every id of the range is in use. */
  std::optional<int> take ();
  void               give_back (int id) { taken_.erase (id); }
  bool               contains (int id) const;
  std::size_t        n_taken () const { return taken_.size (); }

  /* Whether [first, first + count) is a valid range: count above 0 and no
   * overflow past G_MAXINT. */
  static bool        is_valid (int first, int count);

 private:
  int                     first_;
  int                     count_;
  int                     next_ = 0;  /* offset from first_ */
  std::unordered_set<int> taken_;
};

/* What the follower tells the plugin, in order. */
struct ObjectEvent {
  /* interface_added and interface_removed only when the table keeps every
   * interface (keep_every_interface()), for an object that stays. */
  enum class Kind { added, removed, interface_added, interface_removed };
  Kind        kind;
  int         id;
  std::string path;
  /* added: (transfer full) a{sa{sv}}, the followed interfaces the object
   * has, with the properties that came with them; interface_added: the
   * interface's a{sv}; otherwise NULL. */
  GVariant   *interfaces = nullptr;
  GQuark      interface = 0;  /* interface_added and interface_removed */

  ObjectEvent (Kind k, int i, std::string p, GVariant *ifaces, GQuark name = 0)
    : kind (k), id (i), path (std::move (p)), interfaces (ifaces), interface (name) {}
  ~ObjectEvent () { if (interfaces != nullptr) g_variant_unref (interfaces); }
  ObjectEvent (ObjectEvent &&other) noexcept
    : kind (other.kind), id (other.id), path (std::move (other.path)),
      interfaces (std::exchange (other.interfaces, nullptr)), interface (other.interface) {}
  ObjectEvent &operator= (ObjectEvent &&) = delete;
  ObjectEvent (const ObjectEvent &) = delete;
};
using ObjectEvents = std::vector<ObjectEvent>;

/* Every interface of an object, in the order they appeared, each with its
 * properties (a{sv}, NULL when values are not kept). */
struct Interface {
  GQuark    name;
  GVariant *properties;
};
using Interfaces = std::vector<Interface>;

/* A property change to hand on: the id's interface and the values now
 * cached (NULL for an invalidated one), each a reference of its own: a
 * value looked up in a dictionary in serialised form (as GDBus may hand
 * one) is a new instance that nothing else keeps. */
struct PropertyChange {
  int                                            id = 0;
  GQuark                                         interface = 0;
  std::vector<std::pair<std::string, GVariant *>> values;

  PropertyChange () = default;
  PropertyChange (const PropertyChange &) = delete;
  PropertyChange &operator= (const PropertyChange &) = delete;
  ~PropertyChange () { clear (); }
  void clear ()
  {
    for (auto &entry : values)
      if (entry.second != nullptr)
        g_variant_unref (entry.second);
    values.clear ();
  }
};

/* An object is followed while it has at least one followed interface (any
 * interface when the filter is empty): "added" when the first appears,
 * "removed" when the last goes. Interfaces that join or leave an object
 * that stays are recorded; they are reported only when the table keeps
 * every interface (keep_every_interface()). Then it also keeps the
 * interfaces of the tree's objects that are not followed (yet), and, when
 * asked, every interface's properties, kept current by
 * properties_changed().
 *
 * Only the manager's objects are followed: the paths below the manager's
 * path, element by element (below /a/b: /a/b/c and /a/b/c/d; not /a/bc,
 * /a, / or /a/b itself; below /: every path but /). A reply entry or a
 * signal naming any other path changes nothing; the path is kept for
 * take_outside(), once an appearance.
 *
 * Before the first reply (syncing()), signals are kept as they come and
 * replayed over the reply when it arrives: what arrived first wins for the
 * interfaces it names, so an object in both is reported once and a removal
 * that overtook a stale reply wins. Nothing is reported before the reply.
 *
 * Malformed input (a signal or reply of another type) changes nothing. */
class ObjectTable {
 public:
  /* @manager_path: the ObjectManager's path (a valid object path);
   * @interfaces: the followed interface names, empty for all. */
  ObjectTable (const std::string &manager_path, const std::vector<std::string> &interfaces,
               int first_id, int n_ids);
  ~ObjectTable ();
  ObjectTable (const ObjectTable &) = delete;
  ObjectTable &operator= (const ObjectTable &) = delete;

  /* Before the first appearance: every interface is kept and its joins
   * and leaves reported; @values: with the properties' values. */
  void keep_every_interface (bool values);
  bool keeps_every_interface () const { return full_; }
  bool keeps_values () const { return values_; }

  /* Every interface of the followed object @id; NULL when it is none. */
  const Interfaces *interfaces_of (int id) const;
  /* The path of the followed object @id; NULL when it is none. */
  const std::string *path_of (int id) const;
  /* A number that changes whenever @id is given to another object. */
  guint64            serial_of (int id) const;
  /* (transfer full) The cached value, or NULL. */
  GVariant          *cached (int id, GQuark interface, const char *property) const;
  /* PropertiesChanged ((sa{sv}as)) from @path: the values of an interface
   * an object of the tree has are replaced, invalidated ones dropped. TRUE
   * with @change filled when @path is a followed object's. */
  bool properties_changed (const char *path, GVariant *parameters, PropertyChange &change);
  /* A fetched value of @id (of @serial still); FALSE when it went or lost
   * the interface. */
  bool set_cached (int id, guint64 serial, GQuark interface, const char *property,
                   GVariant *value);

  /* A new appearance: from now on signals wait for the reply, and paths
   * outside the tree are told again. The table must be empty (clear() at
   * the vanishing). */
  void begin_sync ();
  bool syncing () const { return syncing_; }

  /* The parameters of InterfacesAdded (oa{sa{sv}}) and InterfacesRemoved
   * (oas). */
  void interfaces_added   (GVariant *parameters, ObjectEvents &events);
  void interfaces_removed (GVariant *parameters, ObjectEvents &events);
  /* The reply of GetManagedObjects ((a{oa{sa{sv}}})); NULL when the call
   * failed: then only the signals that came first count. */
  void sync_done (GVariant *reply, ObjectEvents &events);

  /* The vanishing: every followed object removed, in the order they were
   * added; the pending signals are dropped. */
  void clear (ObjectEvents &events);

  /* The id of the object at @path, or nullopt. */
  std::optional<int> lookup (const char *path) const;
  std::size_t        size () const { return objects_.size (); }
  bool               owns_id (int id) const { return ids_.contains (id); }
  /* Objects that could not be followed for want of a free id, since the
   * last call of this; the caller reports them. */
  guint              take_refused () { return std::exchange (refused_, 0); }

  /* Whether @path is below the manager's path (see above), or any path
   * after set_any_path(): a service that names its objects itself. */
  bool               in_tree (const char *path) const;
  void               set_any_path () { any_path_ = true; }
  /* Paths outside the tree announced since the last call of this, each
   * once an appearance, the first kOutsideNamed of them; @more: a further
   * one came (told once an appearance, unnamed, so that a service naming
   * ever new paths costs neither memory nor a warning each). The caller
   * reports them. */
  static constexpr std::size_t kOutsideNamed = 16;
  std::vector<std::string>     take_outside (bool &more);

 private:
  struct Object {
    int                 id;
    std::vector<GQuark> interfaces;  /* followed ones it has; never empty */
    guint64             order;       /* of its addition, for clear() */
    Interfaces          all;         /* every one it has, when kept */
  };

  bool followed (const gchar *interface) const;
  /* Followed interfaces of @interfaces (a{sa{sv}}), as a new a{sa{sv}} (the
   * same value when all are followed); NULL when none is. */
  GVariant *filter (GVariant *interfaces, std::vector<GQuark> &names) const;
  void add (const char *path, GVariant *interfaces, ObjectEvents &events);
  void remove (const char *path, GVariant *names, ObjectEvents &events);
  /* Merges @interfaces (a{sa{sv}}) into @all; with @joined, each that was
   * not there yet. */
  void merge (Interfaces &all, GVariant *interfaces, std::vector<Interface> *joined) const;
  /* in_tree(), keeping @path for take_outside() when it is not. */
  bool admit (const char *path);

  std::string                             below_;  /* the manager's path and '/' */
  std::vector<std::string>                filter_;
  IdRange                                 ids_;
  std::unordered_map<std::string, Object> objects_;
  std::unordered_map<int, std::string>    paths_;    /* of objects_, by id */
  bool                                    full_ = false;
  bool                                    values_ = false;
  /* Objects of the tree without a followed interface, when every
   * interface is kept. */
  std::unordered_map<std::string, Interfaces> dormant_;
  guint64                                 next_order_ = 0;
  bool                                    syncing_ = false;
  std::vector<GVariant *>                 pending_;  /* signals before the reply */
  guint                                   refused_ = 0;
  std::unordered_set<std::string>         outside_;      /* named this appearance */
  std::vector<std::string>                outside_new_;  /* not taken yet */
  bool                                    outside_more_ = false;
  bool                                    outside_told_more_ = false;
  bool                                    any_path_ = false;
};

}  // namespace halvix::objects
