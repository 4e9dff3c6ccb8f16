/* halvix-bench-tree-service: the ObjectManager service of the tree
 * benchmarks, on sd-bus so that the service is never what is measured.
 *
 *   halvix-bench-tree-service
 *
 * Connects to DBUS_SYSTEM_BUS_ADDRESS and owns kTreeControlName. Objects
 * kTreeRoot/item<i> exist for each i in its set; each has kTreeInterface
 * with the read-only properties Index (u) and Name (s). An ObjectManager
 * at kTreeRoot answers GetManagedObjects for them. The watched name
 * kTreeServiceName is owned only between Acquire() and Release().
 *
 * Control (kTreeControlPath, kTreeControlInterface), each answering once
 * its signals are queued, with the monotonic time in microseconds taken
 * right before its first signal (or the name's acquisition):
 *   Acquire () -> x;  Release () -> x;
 *   Add (u first, u count) -> x: the objects, each with InterfacesAdded;
 *   Remove (u first, u count) -> x: each with InterfacesRemoved;
 *   Fill (u count) -> x: objects 0..count-1 with no signal (the name is
 *     not owned then, so nobody follows);
 *   Tick (u first, u count) -> x: one Tick (u index) of kTreeInterface on
 *     each of those objects that exists.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-tree-names.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>

namespace {

using namespace bench;

std::unordered_set<unsigned> items;
sd_bus *bus;

int64_t
now_us ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t> (ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void
fail (const char *what, int r)
{
  std::fprintf (stderr, "tree service: %s: %s\n", what, std::strerror (-r));
  std::exit (1);
}

/* "item<i>" below kTreeRoot, or -1. */
long
index_of (const char *path)
{
  const std::string prefix = std::string (kTreeRoot) + "/item";
  if (std::strncmp (path, prefix.c_str (), prefix.size ()) != 0)
    return -1;
  char *end = nullptr;
  const long index = std::strtol (path + prefix.size (), &end, 10);
  return end != path + prefix.size () && *end == '\0' && index >= 0 ? index : -1;
}

std::string
item_path (unsigned index)
{
  return std::string (kTreeRoot) + "/item" + std::to_string (index);
}

/* ---- The objects ----------------------------------------------------------- */

int
find_item (sd_bus *, const char *path, const char *, void *, void **found, sd_bus_error *)
{
  const long index = index_of (path);
  if (index < 0 || items.count (static_cast<unsigned> (index)) == 0)
    return 0;
  *found = reinterpret_cast<void *> (index);
  return 1;
}

int
enumerate_items (sd_bus *, const char *, void *, char ***nodes, sd_bus_error *)
{
  auto **list = static_cast<char **> (calloc (items.size () + 1, sizeof (char *)));
  size_t n = 0;
  for (const unsigned index : items)
    list[n++] = strdup (item_path (index).c_str ());
  *nodes = list;
  return 0;
}

int
get_index (sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
           void *userdata, sd_bus_error *)
{
  return sd_bus_message_append (reply, "u", static_cast<uint32_t> (reinterpret_cast<long> (userdata)));
}

int
get_name (sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
          void *userdata, sd_bus_error *)
{
  const std::string name = "item" + std::to_string (reinterpret_cast<long> (userdata));
  return sd_bus_message_append (reply, "s", name.c_str ());
}

const sd_bus_vtable item_vtable[] = {
  SD_BUS_VTABLE_START (0),
  SD_BUS_PROPERTY ("Index", "u", get_index, 0, SD_BUS_VTABLE_PROPERTY_CONST),
  SD_BUS_PROPERTY ("Name", "s", get_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
  SD_BUS_SIGNAL ("Tick", "u", 0),
  SD_BUS_VTABLE_END,
};

/* ---- Control --------------------------------------------------------------- */

int
reply_time (sd_bus_message *call, int64_t at)
{
  return sd_bus_reply_method_return (call, "x", at);
}

int
on_acquire (sd_bus_message *call, void *, sd_bus_error *)
{
  const int64_t at = now_us ();
  const int r = sd_bus_request_name (bus, kTreeServiceName, 0);
  if (r < 0)
    fail ("RequestName", r);
  return reply_time (call, at);
}

int
on_release (sd_bus_message *call, void *, sd_bus_error *)
{
  const int64_t at = now_us ();
  sd_bus_release_name (bus, kTreeServiceName);
  return reply_time (call, at);
}

int
on_add (sd_bus_message *call, void *, sd_bus_error *)
{
  uint32_t first = 0, count = 0;
  int r = sd_bus_message_read (call, "uu", &first, &count);
  if (r < 0)
    return r;
  const int64_t at = now_us ();
  for (uint32_t i = first; i < first + count; i++)
    {
      if (!items.insert (i).second)
        continue;
      r = sd_bus_emit_interfaces_added (bus, item_path (i).c_str (), kTreeInterface, nullptr);
      if (r < 0)
        fail ("InterfacesAdded", r);
    }
  return reply_time (call, at);
}

int
on_remove (sd_bus_message *call, void *, sd_bus_error *)
{
  uint32_t first = 0, count = 0;
  int r = sd_bus_message_read (call, "uu", &first, &count);
  if (r < 0)
    return r;
  const int64_t at = now_us ();
  for (uint32_t i = first; i < first + count; i++)
    {
      if (items.count (i) == 0)
        continue;
      /* Emitted while the object still exists: sd-bus checks the path. */
      r = sd_bus_emit_interfaces_removed (bus, item_path (i).c_str (), kTreeInterface, nullptr);
      if (r < 0)
        fail ("InterfacesRemoved", r);
      items.erase (i);
    }
  return reply_time (call, at);
}

int
on_fill (sd_bus_message *call, void *, sd_bus_error *)
{
  uint32_t count = 0;
  const int r = sd_bus_message_read (call, "u", &count);
  if (r < 0)
    return r;
  const int64_t at = now_us ();
  items.clear ();
  for (uint32_t i = 0; i < count; i++)
    items.insert (i);
  return reply_time (call, at);
}

int
on_tick (sd_bus_message *call, void *, sd_bus_error *)
{
  uint32_t first = 0, count = 0;
  int r = sd_bus_message_read (call, "uu", &first, &count);
  if (r < 0)
    return r;
  const int64_t at = now_us ();
  for (uint32_t i = first; i < first + count; i++)
    {
      if (items.count (i) == 0)
        continue;
      r = sd_bus_emit_signal (bus, item_path (i).c_str (), kTreeInterface, "Tick", "u", i);
      if (r < 0)
        fail ("Tick", r);
    }
  return reply_time (call, at);
}

const sd_bus_vtable control_vtable[] = {
  SD_BUS_VTABLE_START (0),
  SD_BUS_METHOD ("Acquire", "", "x", on_acquire, 0),
  SD_BUS_METHOD ("Release", "", "x", on_release, 0),
  SD_BUS_METHOD ("Add", "uu", "x", on_add, 0),
  SD_BUS_METHOD ("Remove", "uu", "x", on_remove, 0),
  SD_BUS_METHOD ("Fill", "u", "x", on_fill, 0),
  SD_BUS_METHOD ("Tick", "uu", "x", on_tick, 0),
  SD_BUS_VTABLE_END,
};

}  // namespace

int
main ()
{
  int r = sd_bus_open_system (&bus);
  if (r < 0)
    fail ("sd_bus_open_system", r);
  if ((r = sd_bus_add_object_manager (bus, nullptr, kTreeRoot)) < 0 ||
      (r = sd_bus_add_fallback_vtable (bus, nullptr, kTreeRoot, kTreeInterface, item_vtable,
                                       find_item, nullptr)) < 0 ||
      (r = sd_bus_add_node_enumerator (bus, nullptr, kTreeRoot, enumerate_items, nullptr)) < 0 ||
      (r = sd_bus_add_object_vtable (bus, nullptr, kTreeControlPath, kTreeControlInterface,
                                     control_vtable, nullptr)) < 0)
    fail ("serving the objects", r);
  if ((r = sd_bus_request_name (bus, kTreeControlName, 0)) < 0)
    fail ("RequestName", r);
  for (;;)
    {
      r = sd_bus_process (bus, nullptr);
      if (r < 0)
        fail ("sd_bus_process", r);
      if (r > 0)
        continue;
      r = sd_bus_wait (bus, UINT64_MAX);
      if (r < 0 && r != -EINTR)
        fail ("sd_bus_wait", r);
    }
}
