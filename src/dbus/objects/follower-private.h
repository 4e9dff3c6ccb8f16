/* Private to libhalvix: one object-tree follower, shared by the files of
 * the follower (object-follower.cpp: the tree and its records;
 * followed-objects.cpp: every interface, the property cache and its
 * routes).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "objects/object-follower.h"
#include "objects/object-table.h"
#include "objects/signal-source.h"
#include "record/dbus-private.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace halvix::trees {

struct PropertyRoute;
struct Fetch;

struct Follower {
  gint                       refs = 1;  /* the plugin's, and each callback's in flight */
  bool                       alive = true;
  guint                      number = 0;
  HalvixPluginDbus          *plugin = nullptr;
  std::string                manager_path;
  objects::ObjectTable       table;
  int                        first_id;
  int                        n_ids;
  HalvixPluginDbusObjectFunc added = nullptr;
  HalvixPluginDbusObjectFunc removed = nullptr;
  HalvixPluginDbusInterfaceFunc interface_added = nullptr;   /* kept interfaces only */
  HalvixPluginDbusInterfaceFunc interface_removed = nullptr;
  gpointer                   data = nullptr;
  GDestroyNotify             destroy = nullptr;
  /* Set: the service's own signals and enumeration, not an ObjectManager. */
  std::unique_ptr<SignalSource> source;

  /* The current appearance. */
  GDBusConnection           *connection = nullptr;
  guint                      subscription = 0;
  dbus::RuleHold            *rule = nullptr;         /* the subscription's, answered */
  GCancellable              *cancellable = nullptr;  /* the GetManagedObjects call */
  /* Objects registered whose proxies are being made: "added" is due once
   * they are ready. The open batch collects the additions of one burst
   * (flushed at an idle, after the signals queued with them); each batch
   * sent to be made keeps its ids in order. */
  struct Waiting {
    guint       batch;  /* 0 while in the open batch */
    std::string path;
    GVariant   *interfaces;
    /* Interfaces that joined or left meanwhile: reported after "added". */
    std::vector<objects::ObjectEvent> later;
  };
  std::unordered_map<int, Waiting> waiting;
  std::vector<int>                 open;
  GSource                         *flush = nullptr;
  std::map<guint, std::vector<int>> batches;
  guint                            next_batch = 1;
  /* The events run_events() is running, and the one being reported: the
   * removals after it are out of the table already, so end() removes
   * their records itself. */
  objects::ObjectEvents           *running = nullptr;
  std::size_t                      running_at = 0;

  /* Kept interfaces (followed-objects.cpp): the subscription that carries
   * the objects' signals and property changes for this appearance, the
   * reads in flight (a window of them at a time) and the property routes
   * by id. */
  guint                            objects_subscription = 0;
  dbus::RuleHold                  *objects_rule = nullptr;
  GCancellable                    *fetches_cancellable = nullptr;
  std::deque<Fetch *>              fetches_queued;
  guint                            fetches_in_flight = 0;
  std::unordered_set<std::string>  fetching;        /* queued or in flight */
  std::unordered_set<std::string>  fetches_failed;  /* not read again until sent */
  std::unordered_multimap<int, PropertyRoute *> property_routes;

  Follower (const char *manager, const std::vector<std::string> &interfaces, int first, int n)
    : manager_path (manager), table (manager_path, interfaces, first, n), first_id (first),
      n_ids (n) {}
  ~Follower () { forget_waiting (); }
  Follower (const Follower &) = delete;
  Follower &operator= (const Follower &) = delete;

  /* TRUE when @id was waiting for its proxies; it waits no more. */
  bool stop_waiting (int id)
  {
    const auto found = waiting.find (id);
    if (found == waiting.end ())
      return false;
    if (found->second.interfaces != nullptr)
      g_variant_unref (found->second.interfaces);
    waiting.erase (found);
    return true;
  }
  void forget_waiting ()
  {
    for (auto &[id, entry] : waiting)
      if (entry.interfaces != nullptr)
        g_variant_unref (entry.interfaces);
    waiting.clear ();
    open.clear ();
    batches.clear ();
    if (flush != nullptr)
      {
        g_source_destroy (flush);
        g_clear_pointer (&flush, g_source_unref);
      }
  }
};

/* Shared by the follower's files. */
Follower *follower_ref (Follower *follower);
void      follower_unref (gpointer data);
Trees    *lookup (const HalvixPluginDbus *plugin);
Follower *find (const Trees *trees, guint number);
/* The follower whose range holds @id, or NULL. */
Follower *follower_of (const HalvixPluginDbus *plugin, int id);

/* followed-objects.cpp: the appearance's subscription for the objects'
 * signals, made at start() and ended at stop() of a follower that keeps
 * every interface. */
void subscribe_objects (Follower *follower, const char *owner);
void unsubscribe_objects (Follower *follower);
/* @id's object went (its record is being removed): its property routes end. */
void end_property_routes (Follower *follower, int id);

}  // namespace halvix::trees
