/* The bookkeeping of one object-tree follower (see object-table.h).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-table.h"

#include <algorithm>
#include <utility>

namespace halvix::objects {

/* ---- Ids ----------------------------------------------------------------- */

bool
IdRange::is_valid (int first, int count)
{
  // The sign of count is tested first, so count - 1 can't overflow, and the subtraction stands in
  // for first + count - 1, which could. With first = G_MAXINT, a count of 1 passes and a count of
  // 2 does not.
  return count > 0 && first <= G_MAXINT - (count - 1);
}

bool
IdRange::contains (int id) const
{
  // Widened to 64 bits because the distance may not fit an int: from first_ = -2000000000 to id
  // 2000000000 it is 4000000000.
  return id >= first_ && static_cast<gint64> (id) - first_ < count_;
}

// Searches round the range from next_, so a freed id is not the first choice. With first_ = 10 and
// count_ = 3, three calls give 10, 11 and 12; after give_back (11) the next call tries 10, finds
// it taken, and gives 11.
std::optional<int>
IdRange::take ()
{
  // Also what makes the loop below end: past this test at least one id is free, and next_ visits
  // each offset in turn.
  if (taken_.size () >= static_cast<std::size_t> (count_))
    return std::nullopt;
  for (;;)
    {
      const int id = first_ + next_;
      // Moved on before the id is tried, so a taken id is skipped on the next turn.
      next_ = next_ + 1 == count_ ? 0 : next_ + 1;
      if (taken_.insert (id).second)
        return id;
    }
}

/* ---- The table ----------------------------------------------------------- */

namespace {

const GVariantType *
added_type ()
{
  return G_VARIANT_TYPE ("(oa{sa{sv}})");
}

const GVariantType *
removed_type ()
{
  return G_VARIANT_TYPE ("(oas)");
}

/* Member 0 of @pair as a string (borrowed from @pair, which keeps it
 * alive), member 1 as a new reference in @value. */
const gchar *
split (GVariant *pair, GVariant **value)
{
  GVariant *key = g_variant_get_child_value (pair, 0);
  const gchar *text = g_variant_get_string (key, nullptr);
  // The text outlives this reference: @pair either holds the child itself or, when serialised,
  // shares the buffer the string points into. Callers must therefore keep @pair until they are
  // done with the text.
  g_variant_unref (key);
  *value = g_variant_get_child_value (pair, 1);
  return text;
}

void
add_child (GVariantBuilder &builder, GVariant *container, gsize index)
{
  GVariant *child = g_variant_get_child_value (container, index);
  // The builder takes a reference of its own, so the one from g_variant_get_child_value () still
  // has to be dropped.
  g_variant_builder_add_value (&builder, child);
  g_variant_unref (child);
}

}  // namespace

// The root path already ends with '/'; adding another would give "//", which no object path starts
// with.
ObjectTable::ObjectTable (const std::string &manager_path,
                          const std::vector<std::string> &interfaces, int first_id, int n_ids)
  : below_ (manager_path == "/" ? manager_path : manager_path + "/"), ids_ (first_id, n_ids)
{
  filter_ = interfaces;
}

namespace {

// Interface holds a bare pointer and has no destructor, so erasing or overwriting an entry leaks
// its properties unless they are released first. Clearing @all afterwards keeps a second call from
// releasing them twice.
void
free_interfaces (Interfaces &all)
{
  for (Interface &entry : all)
    if (entry.properties != nullptr)
      g_variant_unref (entry.properties);
  all.clear ();
}

/* @properties (a{sv}) kept in serialised form: GDBus parses a message
 * into a tree of instances (one per container, key, variant and value),
 * and a kept child would hold its whole subtree; serialised, it is one
 * buffer. Its values are made again at each read. */
GVariant *
compact (GVariant *properties)
{
  // Called for its side effect: asking for the data makes GLib serialise the value in place. The
  // instance and the caller's reference stay the same.
  g_variant_get_data (properties);
  return properties;
}

Interfaces::iterator
find_interface (Interfaces &all, GQuark name)
{
  return std::find_if (all.begin (), all.end (),
                       [name] (const Interface &entry) { return entry.name == name; });
}

}  // namespace

// The table owns one reference to each pending signal and to each properties value in objects_ and
// dormant_; the containers alone would not release them.
ObjectTable::~ObjectTable ()
{
  for (GVariant *signal : pending_)
    g_variant_unref (signal);
  for (auto &[path, object] : objects_)
    free_interfaces (object.all);
  for (auto &[path, all] : dormant_)
    free_interfaces (all);
}

void
ObjectTable::keep_every_interface (bool values)
{
  full_ = true;
  values_ = values;
}

// An interface already in @all keeps its entry and its properties, and what @interfaces holds for
// it is ignored. New ones are appended, which keeps the order of appearance.
void
ObjectTable::merge (Interfaces &all, GVariant *interfaces, std::vector<Interface> *joined) const
{
  const gsize n = g_variant_n_children (interfaces);
  for (gsize i = 0; i < n; i++)
    {
      GVariant *entry = g_variant_get_child_value (interfaces, i);
      GVariant *key = g_variant_get_child_value (entry, 0);
      const GQuark name = g_quark_from_string (g_variant_get_string (key, nullptr));
      g_variant_unref (key);
      if (find_interface (all, name) == all.end ())
        {
          GVariant *properties =
              values_ ? compact (g_variant_get_child_value (entry, 1)) : nullptr;
          all.push_back ({name, properties});
          // @joined borrows the pointer without a reference: @all owns the properties, so an event
          // that outlives this must take its own.
          if (joined != nullptr)
            joined->push_back ({name, properties});
        }
      g_variant_unref (entry);
    }
}

// The result points into the table: it holds only until the object is removed, and its entries
// change as interfaces come and go.
const Interfaces *
ObjectTable::interfaces_of (int id) const
{
  const std::string *path = path_of (id);
  // at () does not throw here, because add (), remove () and clear () change objects_ and paths_
  // together.
  return path != nullptr ? &objects_.at (*path).all : nullptr;
}

const std::string *
ObjectTable::path_of (int id) const
{
  const auto found = paths_.find (id);
  return found != paths_.end () ? &found->second : nullptr;
}

// The number is the object's place in the order of additions, taken from a counter that is not
// reset, even by clear (). An id that is not followed gives G_MAXUINT64.
guint64
ObjectTable::serial_of (int id) const
{
  const std::string *path = path_of (id);
  return path != nullptr ? objects_.at (*path).order : G_MAXUINT64;
}

GVariant *
ObjectTable::cached (int id, GQuark interface, const char *property) const
{
  const Interfaces *all = interfaces_of (id);
  if (all == nullptr)
    return nullptr;
  for (const Interface &entry : *all)
    if (entry.name == interface)
      {
        // The interface is there but its values are not kept.
        if (entry.properties == nullptr)
          return nullptr;
        return g_variant_lookup_value (entry.properties, property, nullptr);
      }
  return nullptr;
}

namespace {

/* @properties (a{sv}) with @changed (a{sv}) set and @invalidated (as)
 * dropped; a new reference. */
GVariant *
apply_changes (GVariant *properties, GVariant *changed, GVariant *invalidated)
{
  // A list rather than a map, so properties keep their order. Example: {A: 1, B: 2} with changed
  // {B: 3} and invalidated [A] becomes {B: 3}.
  std::vector<std::pair<std::string, GVariant *>> values;
  GVariantIter iter;
  const gchar *name = nullptr;
  GVariant *value = nullptr;
  // Takes over the reference in @v and releases the one it replaces. A null @v marks the property
  // as dropped; the entry stays in the list and is left out when the dictionary is built.
  const auto set = [&values] (const gchar *key, GVariant *v) {
    for (auto &entry : values)
      if (entry.first == key)
        {
          if (entry.second != nullptr)
            g_variant_unref (entry.second);
          entry.second = v;
          return;
        }
    values.emplace_back (key, v);
  };
  g_variant_iter_init (&iter, properties);
  while (g_variant_iter_next (&iter, "{&sv}", &name, &value))
    set (name, value);
  g_variant_iter_init (&iter, changed);
  while (g_variant_iter_next (&iter, "{&sv}", &name, &value))
    set (name, value);
  // Applied last, so a property named as both changed and invalidated ends up dropped.
  g_variant_iter_init (&iter, invalidated);
  while (g_variant_iter_next (&iter, "&s", &name))
    set (name, nullptr);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE_VARDICT);
  for (auto &[key, v] : values)
    if (v != nullptr)
      {
        g_variant_builder_add (&builder, "{sv}", key.c_str (), v);
        // The builder holds its own reference by now; this releases the one the list was given by
        // the iterator.
        g_variant_unref (v);
      }
  // The builder's result is floating; sinking it makes it the caller's own reference, which the
  // table later releases with a plain unref.
  return compact (g_variant_ref_sink (g_variant_builder_end (&builder)));
}

}  // namespace

// The cache is updated first and @change is then read back from it. @change is written only when
// the result is TRUE.
bool
ObjectTable::properties_changed (const char *path, GVariant *parameters, PropertyChange &change)
{
  // During a sync no object is followed yet, so there is nothing to report. The type check comes
  // before g_variant_get (), whose format string requires exactly this type.
  if (!values_ || syncing_ || !g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sa{sv}as)")))
    return false;
  Interfaces *all = nullptr;
  int id = 0;
  // An object that is not followed has its values updated too, so they are current if it is
  // followed later, but the change is not handed on.
  if (const auto found = objects_.find (path); found != objects_.end ())
    {
      all = &found->second.all;
      id = found->second.id;
    }
  else if (const auto asleep = dormant_.find (path); asleep != dormant_.end ())
    all = &asleep->second;
  if (all == nullptr)
    return false;
  const gchar *interface_name = nullptr;
  GVariant *changed = nullptr;
  GVariant *invalidated = nullptr;
  g_variant_get (parameters, "(&s@a{sv}@as)", &interface_name, &changed, &invalidated);
  // Looks the name up without registering it: a name without a quark can't be in the table, and
  // names arriving from the bus don't add to GLib's permanent quark table.
  const GQuark name = g_quark_try_string (interface_name);
  const auto entry = name != 0 ? find_interface (*all, name) : all->end ();
  const bool followed = entry != all->end () && id != 0;
  if (entry != all->end ())
    {
      GVariant *old = entry->properties;
      // The new dictionary is built from the old one, so the old one is released only afterwards.
      entry->properties = apply_changes (old, changed, invalidated);
      g_variant_unref (old);
      if (followed)
        {
          change.id = id;
          change.interface = name;
          change.clear ();
          GVariantIter iter;
          const gchar *key = nullptr;
          g_variant_iter_init (&iter, changed);
          // Only the keys are gathered here. The values are looked up below in the updated
          // dictionary, so what is handed on is what the cache now holds, and an invalidated key
          // finds nothing and stays NULL.
          while (g_variant_iter_next (&iter, "{&sv}", &key, nullptr))
            change.values.emplace_back (key, nullptr);
          g_variant_iter_init (&iter, invalidated);
          while (g_variant_iter_next (&iter, "&s", &key))
            change.values.emplace_back (key, nullptr);
          for (auto &[key_name, value] : change.values)
            value = g_variant_lookup_value (entry->properties, key_name.c_str (), nullptr);
        }
    }
  g_variant_unref (changed);
  g_variant_unref (invalidated);
  return followed;
}

bool
ObjectTable::set_cached (int id, guint64 serial, GQuark interface, const char *property,
                         GVariant *value)
{
  const std::string *path = path_of (id);
  // Guards against an answer that comes late. If id 5 had serial 8 when the fetch began and has
  // since gone to an object with serial 20, the value belongs to the old object and is refused.
  if (!values_ || path == nullptr || objects_.at (*path).order != serial)
    return false;
  Interfaces &all = objects_.at (*path).all;
  const auto entry = find_interface (all, interface);
  if (entry == all.end ())
    return false;
  GVariantBuilder changed;
  g_variant_builder_init (&changed, G_VARIANT_TYPE_VARDICT);
  // A floating @value is consumed here; otherwise the dictionary takes a reference of its own and
  // the caller keeps theirs.
  g_variant_builder_add (&changed, "{sv}", property, value);
  GVariant *changes = g_variant_ref_sink (g_variant_builder_end (&changed));
  // An empty list of names, since apply_changes () expects an invalidated argument.
  GVariant *none = g_variant_ref_sink (g_variant_new_strv (nullptr, 0));
  GVariant *old = entry->properties;
  entry->properties = apply_changes (old, changes, none);
  g_variant_unref (old);
  g_variant_unref (changes);
  g_variant_unref (none);
  return true;
}

bool
ObjectTable::in_tree (const char *path) const
{
  /* below_ ends with '/', so below /a/b: /a/b/c, not /a/bc nor /a/b (an
   * object path ends with '/' only when it is "/"). Below / everything
   * but / itself. */
  if (any_path_)
    return true;
  return g_str_has_prefix (path, below_.c_str ()) && path[below_.size ()] != '\0';
}

// Notes a refused path at most once an appearance. The first 16 different ones are named; the
// seventeenth sets outside_more_, and later ones leave no trace.
bool
ObjectTable::admit (const char *path)
{
  if (in_tree (path))
    return true;
  if (outside_.size () < kOutsideNamed)
    {
      if (outside_.insert (path).second)
        outside_new_.emplace_back (path);
    }
  else if (!outside_told_more_ && outside_.count (path) == 0)
    {
      outside_more_ = true;
      outside_told_more_ = true;
    }
  return false;
}

// Only the news is handed over and reset. outside_ and outside_told_more_ stay until begin_sync
// (), so a path already taken is not told again in the same appearance.
std::vector<std::string>
ObjectTable::take_outside (bool &more)
{
  more = std::exchange (outside_more_, false);
  return std::exchange (outside_new_, {});
}

bool
ObjectTable::followed (const gchar *interface) const
{
  if (filter_.empty ())
    return true;
  for (const std::string &name : filter_)
    if (name == interface)
      return true;
  return false;
}

// Quarks of the followed interfaces are added to @names without duplicates, whatever @names held
// before; add () relies on this to extend a known object's list. A non-NULL result is a new
// reference in both cases, so the caller releases it the same way.
GVariant *
ObjectTable::filter (GVariant *interfaces, std::vector<GQuark> &names) const
{
  /* By child values, not format strings: this runs for every object of a
   * tree, and a format string is parsed at each call. */
  const gsize n = g_variant_n_children (interfaces);
  std::vector<bool> kept (n);
  gsize n_kept = 0;
  for (gsize i = 0; i < n; i++)
    {
      GVariant *entry = g_variant_get_child_value (interfaces, i);
      GVariant *key = g_variant_get_child_value (entry, 0);
      const gchar *name = g_variant_get_string (key, nullptr);
      if (followed (name))
        {
          kept[i] = true;
          n_kept++;
          const GQuark quark = g_quark_from_string (name);
          if (std::find (names.begin (), names.end (), quark) == names.end ())
            names.push_back (quark);
        }
      g_variant_unref (key);
      g_variant_unref (entry);
    }
  // Also the case of an object announced with no interfaces at all: it is not followed, even when
  // the filter is empty.
  if (n_kept == 0)
    return nullptr;
  if (n_kept == n)
    return g_variant_ref (interfaces);
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sa{sv}}"));
  for (gsize i = 0; i < n; i++)
    if (kept[i])
      add_child (builder, interfaces, i);
  return g_variant_ref_sink (g_variant_builder_end (&builder));
}

void
ObjectTable::add (const char *path, GVariant *interfaces, ObjectEvents &events)
{
  std::vector<GQuark> names;
  const auto found = objects_.find (path);
  if (found != objects_.end ())
    {
      /* Known: the interfaces it gained are recorded, and reported when
       * every interface is kept. */
      GVariant *kept = filter (interfaces, found->second.interfaces);
      if (kept != nullptr)
        g_variant_unref (kept);
      if (full_)
        {
          // Only interfaces that were not recorded before are reported, so a repeated announcement
          // gives no event.
          std::vector<Interface> joined;
          merge (found->second.all, interfaces, &joined);
          for (const Interface &entry : joined)
            events.emplace_back (ObjectEvent::Kind::interface_added, found->second.id, path,
                                 entry.properties != nullptr
                                     ? g_variant_ref (entry.properties)
                                     : g_variant_ref_sink (g_variant_new ("a{sv}", nullptr)),
                                 entry.name);
        }
      return;
    }
  // Nothing is followed at this path so far. Without a followed interface the object is at most
  // remembered in dormant_, and takes no id.
  GVariant *kept = filter (interfaces, names);
  if (kept == nullptr)
    {
      if (full_)
        merge (dormant_[path], interfaces, nullptr);
      return;
    }
  const std::optional<int> id = ids_.take ();
  if (!id)
    {
      // The object is left out and only counted. As it is not in objects_, a later InterfacesAdded
      // for the same path tries again for an id.
      refused_++;
      g_variant_unref (kept);
      return;
    }
  Interfaces all;
  if (full_)
    {
      // What was remembered while the object was not followed goes first, and this announcement is
      // merged behind it. If Y came earlier and the followed X comes now, the object has Y, X,
      // while the event carries only X.
      if (const auto asleep = dormant_.find (path); asleep != dormant_.end ())
        {
          all = std::move (asleep->second);
          // A path is in objects_ or in dormant_, not in both; remove () counts on it when it
          // moves the interfaces back.
          dormant_.erase (asleep);
        }
      merge (all, interfaces, nullptr);
    }
  objects_.emplace (path, Object{*id, std::move (names), next_order_++, std::move (all)});
  paths_.emplace (*id, path);
  // The event takes over the reference in kept.
  events.emplace_back (ObjectEvent::Kind::added, *id, path, kept);
}

// An object that stays gets one event per interface it lost; one that loses its last followed
// interface gets a single "removed" event instead.
void
ObjectTable::remove (const char *path, GVariant *names, ObjectEvents &events)
{
  /* Every interface named in @names goes from @all and, for a followed
   * object, from its @followed ones; @left gets those @all had. */
  const auto drop = [names] (Interfaces &all, std::vector<GQuark> *followed,
                             std::vector<GQuark> *left) {
    const gsize n = g_variant_n_children (names);
    for (gsize i = 0; i < n; i++)
      {
        GVariant *name = g_variant_get_child_value (names, i);
        // A name that was never made a quark can't be recorded, so it is skipped without
        // registering it.
        const GQuark quark = g_quark_try_string (g_variant_get_string (name, nullptr));
        g_variant_unref (name);
        if (quark == 0)
          continue;
        if (followed != nullptr)
          followed->erase (std::remove (followed->begin (), followed->end (), quark),
                           followed->end ());
        // When not every interface is kept, @all is empty: the search finds nothing, @left stays
        // empty and no interface_removed event follows.
        const auto entry = find_interface (all, quark);
        if (entry == all.end ())
          continue;
        if (entry->properties != nullptr)
          g_variant_unref (entry->properties);
        all.erase (entry);
        if (left != nullptr)
          left->push_back (quark);
      }
  };
  const auto found = objects_.find (path);
  if (found == objects_.end ())
    {
      if (const auto asleep = dormant_.find (path); asleep != dormant_.end ())
        {
          drop (asleep->second, nullptr, nullptr);
          if (asleep->second.empty ())
            dormant_.erase (asleep);
        }
      return;
    }
  std::vector<GQuark> &interfaces = found->second.interfaces;
  std::vector<GQuark> left;
  drop (found->second.all, &interfaces, &left);
  if (!interfaces.empty ())
    {
      for (const GQuark name : left)
        events.emplace_back (ObjectEvent::Kind::interface_removed, found->second.id, path,
                             nullptr, name);
      return;
    }
  const int id = found->second.id;
  // With X followed and Y not, losing X reports the object as removed but keeps Y here, for the
  // day X comes back under a newly taken id. Moving the list out hands over its references, so
  // erasing the object below neither leaks nor releases them.
  if (!found->second.all.empty ())
    dormant_.emplace (path, std::move (found->second.all));  /* in the tree still */
  objects_.erase (found);
  paths_.erase (id);
  // From here on the id can be taken again, though take () resumes its round from next_.
  ids_.give_back (id);
  events.emplace_back (ObjectEvent::Kind::removed, id, path, nullptr);
}

void
ObjectTable::begin_sync ()
{
  // Objects left from an earlier appearance would mix with the new reply; in that case GLib logs a
  // critical message and no sync starts.
  g_return_if_fail (objects_.empty ());
  syncing_ = true;
  outside_.clear ();
  outside_new_.clear ();
  outside_more_ = false;
  outside_told_more_ = false;
}

void
ObjectTable::interfaces_added (GVariant *parameters, ObjectEvents &events)
{
  // Must come before split (), which reads a string and a second member without checking that they
  // exist.
  if (!g_variant_is_of_type (parameters, added_type ()))
    return;
  GVariant *interfaces = nullptr;
  const gchar *path = split (parameters, &interfaces);
  if (admit (path))
    {
      // The whole signal is kept, not its parts, because sync_done () tells an addition from a
      // removal by its type. Paths outside the tree were turned away above, so the replay need not
      // check them again.
      if (syncing_)
        pending_.push_back (g_variant_ref (parameters));
      else
        add (path, interfaces, events);
    }
  g_variant_unref (interfaces);
}

void
ObjectTable::interfaces_removed (GVariant *parameters, ObjectEvents &events)
{
  if (!g_variant_is_of_type (parameters, removed_type ()))
    return;
  GVariant *names = nullptr;
  const gchar *path = split (parameters, &names);
  if (admit (path))
    {
      // Held back like an addition, in the same list, so that the two are replayed in the order
      // they arrived.
      if (syncing_)
        pending_.push_back (g_variant_ref (parameters));
      else
        remove (path, names, events);
    }
  g_variant_unref (names);
}

namespace {

/* One object of the reply with the signals that came first replayed over
 * it: interface to its properties, in the order they appeared. */
struct Staged {
  // The entry owns one reference to each properties value: set () takes over the one it is given,
  // unset () and the destructor release it.
  std::string                              path;
  std::vector<std::pair<std::string, GVariant *>> interfaces;

  void set (const gchar *name, GVariant *properties)
  {
    for (auto &entry : interfaces)
      if (entry.first == name)
        {
          // A later announcement replaces the earlier properties but keeps the interface's place
          // in the order.
          g_variant_unref (std::exchange (entry.second, properties));
          return;
        }
    interfaces.emplace_back (name, properties);
  }
  void unset (const gchar *name)
  {
    for (auto entry = interfaces.begin (); entry != interfaces.end (); ++entry)
      if (entry->first == name)
        {
          g_variant_unref (entry->second);
          interfaces.erase (entry);
          return;
        }
  }
  // The dictionary takes references of its own, so the entry still holds and later releases its
  // own.
  GVariant *build () const
  {
    GVariantBuilder builder;
    g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sa{sv}}"));
    for (const auto &[name, properties] : interfaces)
      g_variant_builder_add (&builder, "{s@a{sv}}", name.c_str (), properties);
    return g_variant_ref_sink (g_variant_builder_end (&builder));
  }
  ~Staged ()
  {
    for (auto &entry : interfaces)
      g_variant_unref (entry.second);
  }
  Staged (std::string p) : path (std::move (p)) {}
  // Needed when the vector of staged objects grows: the moved-from list is left empty, so its
  // destructor releases nothing.
  Staged (Staged &&other) noexcept
    : path (std::move (other.path)), interfaces (std::move (other.interfaces)) {}
  Staged (const Staged &) = delete;
};

/* Every interface of @interfaces (a{sa{sv}}) set on @staged. */
void
stage_interfaces (Staged &staged, GVariant *interfaces)
{
  GVariantIter iter;
  const gchar *name = nullptr;
  GVariant *properties = nullptr;
  g_variant_iter_init (&iter, interfaces);
  // Each turn yields a new reference in properties, which set () takes over, so there is no unref
  // here.
  while (g_variant_iter_next (&iter, "{&s@a{sv}}", &name, &properties))
    staged.set (name, properties);
}

}  // namespace

void
ObjectTable::sync_done (GVariant *reply, ObjectEvents &events)
{
  // A reply that comes after clear (), or a second one, is dropped.
  if (!syncing_)
    return;
  // From here on signals are applied at once instead of being queued.
  syncing_ = false;
  // A failed call and a reply of another type are treated alike: tree stays NULL and only the
  // queued signals count.
  const bool reply_ok = reply != nullptr &&
                        g_variant_is_of_type (reply, G_VARIANT_TYPE ("(a{oa{sa{sv}}})"));
  GVariant *tree = reply_ok ? g_variant_get_child_value (reply, 0) : nullptr;

  if (pending_.empty ())
    {
      /* The usual case: the reply alone, its values handed on uncopied. */
      if (tree != nullptr)
        {
          const gsize n = g_variant_n_children (tree);
          for (gsize i = 0; i < n; i++)
            {
              GVariant *entry = g_variant_get_child_value (tree, i);
              GVariant *interfaces = nullptr;
              const gchar *path = split (entry, &interfaces);
              if (admit (path))
                add (path, interfaces, events);
              // path is borrowed from entry, so entry is released only after add () has copied it.
              g_variant_unref (interfaces);
              g_variant_unref (entry);
            }
          g_variant_unref (tree);
        }
      return;
    }

  // Reply and signals are combined here first, and the table sees only the outcome: an object
  // announced twice gives one "added" event.
  std::vector<Staged> staged;
  std::unordered_map<std::string, std::size_t> index;
  // Finds or creates the entry for a path. The reference it returns holds only until the next
  // call, which may make the vector grow and move its elements.
  const auto stage = [&] (const gchar *path) -> Staged & {
    const auto [at, inserted] = index.emplace (path, staged.size ());
    if (inserted)
      staged.emplace_back (path);
    return staged[at->second];
  };
  if (tree != nullptr)
    {
      GVariantIter iter;
      const gchar *path = nullptr;
      GVariant *interfaces = nullptr;
      g_variant_iter_init (&iter, tree);
      while (g_variant_iter_next (&iter, "{&o@a{sa{sv}}}", &path, &interfaces))
        {
          if (admit (path))
            stage_interfaces (stage (path), interfaces);
          g_variant_unref (interfaces);
        }
      g_variant_unref (tree);
    }
  // In order of arrival and on top of the reply, so the signals win: if the reply lists /a/c with
  // X and a queued signal removes X, the entry ends up without interfaces.
  for (GVariant *signal : pending_)
    {
      const gchar *path = nullptr;
      GVariant *value = nullptr;
      if (g_variant_is_of_type (signal, added_type ()))
        {
          g_variant_get (signal, "(&o@a{sa{sv}})", &path, &value);
          stage_interfaces (stage (path), value);
        }
      else
        {
          g_variant_get (signal, "(&o@as)", &path, &value);
          Staged &object = stage (path);
          GVariantIter iter;
          const gchar *name = nullptr;
          g_variant_iter_init (&iter, value);
          while (g_variant_iter_next (&iter, "&s", &name))
            object.unset (name);
        }
      g_variant_unref (value);
      g_variant_unref (signal);
    }
  pending_.clear ();
  for (const Staged &object : staged)
    {
      // Left empty by a removal, or created by one for a path the reply did not have. It is
      // skipped, so it takes no id and gives no event.
      if (object.interfaces.empty ())
        continue;
      GVariant *interfaces = object.build ();
      add (object.path.c_str (), interfaces, events);
      g_variant_unref (interfaces);
    }
}

// Leaves the table empty, as begin_sync () requires. The position in the id range is kept, so the
// next appearance goes on after the last id handed out.
void
ObjectTable::clear (ObjectEvents &events)
{
  // A reply still on its way is then ignored by sync_done ().
  syncing_ = false;
  for (GVariant *signal : pending_)
    g_variant_unref (signal);
  pending_.clear ();
  std::vector<std::pair<guint64, std::string>> order;
  order.reserve (objects_.size ());
  // The map has no order of its own, so the objects are listed by their number of addition. These
  // numbers are unique, so the path does not decide the sorting. The paths are copies, which lets
  // the loop below erase entries while still using them.
  for (const auto &[path, object] : objects_)
    order.emplace_back (object.order, path);
  std::sort (order.begin (), order.end ());
  for (auto &[path, all] : dormant_)
    free_interfaces (all);
  dormant_.clear ();
  for (const auto &[unused, path] : order)
    {
      const auto found = objects_.find (path);
      const int id = found->second.id;
      // Before the erase, since destroying the object would not release its properties.
      free_interfaces (found->second.all);
      objects_.erase (found);
      paths_.erase (id);
      ids_.give_back (id);
      events.emplace_back (ObjectEvent::Kind::removed, id, path, nullptr);
    }
}

// Only followed objects have an id, so a path that is merely remembered in dormant_ gives nullopt
// too.
std::optional<int>
ObjectTable::lookup (const char *path) const
{
  const auto found = objects_.find (path);
  if (found == objects_.end ())
    return std::nullopt;
  return found->second.id;
}

}  // namespace halvix::objects
