/* The sd-bus client of the D-Bus benchmarks.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "bench-sdbus.h"

#include "bench-client.h"

#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

/* ---- sd-bus in the default main context --------------------------------- */

struct BusSource {
  // GSource must stay the first member: g_source_new allocates the whole struct, and the callbacks
  // cast the GSource pointer back to BusSource.
  GSource  source;
  sd_bus  *bus;
  GPollFD  poll_fd;
};

gboolean
source_prepare (GSource *source, gint *timeout)
{
  // The events are asked for anew on each pass, since sd-bus wants to write only while it has
  // output queued. A negative answer becomes 0, so an error code never ends up as poll flags.
  auto *self = reinterpret_cast<BusSource *> (source);
  const int events = sd_bus_get_events (self->bus);
  self->poll_fd.events = static_cast<gushort> (events > 0 ? events : 0);
  *timeout = -1;
  /* sd-bus answers 0 when it has read messages that wait for dispatch. */
  uint64_t until_us;
  if (sd_bus_get_timeout (self->bus, &until_us) > 0 && until_us != UINT64_MAX)
    {
      // The deadline is absolute and on the monotonic clock, so it is turned into a wait in
      // milliseconds, rounded up: 1500 us left gives (1500 + 999) / 1000 = 2 ms. Rounding down
      // would wake the loop before the deadline and make it spin.
      const gint64 now_us = g_get_monotonic_time ();
      const auto until = static_cast<gint64> (until_us);
      *timeout = until <= now_us ? 0 : static_cast<gint> ((until - now_us + 999) / 1000);
    }
  return *timeout == 0;
}

gboolean
source_check (GSource *source)
{
  auto *self = reinterpret_cast<BusSource *> (source);
  if (self->poll_fd.revents != 0)
    return TRUE;
  // The poll may have ended for another source, so the deadline is compared with the clock again.
  uint64_t until_us;
  return sd_bus_get_timeout (self->bus, &until_us) > 0 && until_us != UINT64_MAX &&
         static_cast<gint64> (until_us) <= g_get_monotonic_time ();
}

gboolean
source_dispatch (GSource *source, GSourceFunc, gpointer)
{
  auto *self = reinterpret_cast<BusSource *> (source);
  // One call handles at most one message, so this repeats until nothing is left (0) or an error
  // (negative) ends it.
  while (sd_bus_process (self->bus, nullptr) > 0)
    ;
  return G_SOURCE_CONTINUE;
}

GSourceFuncs source_funcs = { source_prepare, source_check, source_dispatch, nullptr, {}, {} };

// Takes the negative errno that sd-bus returns. It does not return, so callers go on without a
// branch of their own.
void
fail (const char *what, int r)
{
  std::fprintf (stderr, "sd-bus client: %s: %s\n", what, g_strerror (-r));
  std::exit (1);
}

}  // namespace

/* ---- The client ---------------------------------------------------------- */

sd_bus *
SdbusClient::bus ()
{
  static sd_bus *connection = [] {
    sd_bus *c = nullptr;
    /* Reads DBUS_SYSTEM_BUS_ADDRESS: the private bus. */
    int r = sd_bus_open_system (&c);
    if (r < 0)
      fail ("sd_bus_open_system", r);
    auto *source = reinterpret_cast<BusSource *> (g_source_new (&source_funcs, sizeof (BusSource)));
    source->bus = c;
    source->poll_fd.fd = sd_bus_get_fd (c);
    g_source_add_poll (&source->source, &source->poll_fd);
    // Attached to the default main context, which keeps its own reference; the one from
    // g_source_new can then go.
    g_source_attach (&source->source, nullptr);
    g_source_unref (&source->source);
    return c;
  }();
  return connection;
}

SdbusClient::SdbusClient (guint32 n_ids)
{
  ticks.assign (n_ids, 0);
  // The address of each record is handed to sd-bus as callback data, so records_ must not grow or
  // move once the constructor has filled it.
  records_.reserve (n_ids);
  for (guint32 i = 0; i < n_ids; i++)
    records_.push_back ({ this, static_cast<int> (i), object_path (i), nullptr });

  const std::string rule = std::string ("type='signal',sender='org.freedesktop.DBus',"
                                        "path='/org/freedesktop/DBus',"
                                        "interface='org.freedesktop.DBus',"
                                        "member='NameOwnerChanged',arg0='") +
                           kServiceName + "'";
  // This match is in place before GetNameOwner is asked, so an owner change between the two calls
  // is still reported. If both report the same owner, appeared() just starts over.
  int r = sd_bus_add_match (bus (), &name_slot_, rule.c_str (), on_owner_changed, this);
  if (r < 0)
    fail ("AddMatch NameOwnerChanged", r);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  r = sd_bus_call_method (bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                          kServiceName);
  if (r >= 0)
    {
      // owner points into reply, so the reply is released only after appeared() has used it.
      const char *owner = nullptr;
      if (sd_bus_message_read (reply, "s", &owner) >= 0)
        appeared (owner);
      sd_bus_message_unref (reply);
    }
  else
    down = true;
  sd_bus_error_free (&error);
}

SdbusClient::~SdbusClient ()
{
  vanished ();
  sd_bus_slot_unref (name_slot_);
  /* Out go the RemoveMatch calls, so that the bus counts no stale rule. */
  sd_bus_flush (bus ());
}

void
SdbusClient::appeared (const char *owner)
{
  // Drops the matches on a former owner before the counters restart, so that they count answers
  // for the new owner alone.
  vanished ();
  installed_ = refused_ = 0;
  down = false;
  const std::string from = std::string ("type='signal',sender='") + owner + "',path='";
  const std::string tail = std::string ("',interface='") + kInterface + "'";
  for (auto &record : records_)
    {
      const std::string rule = from + record.path + tail;
      const int r = sd_bus_add_match_async (bus (), &record.slot, rule.c_str (), on_signal,
                                            on_installed, &record);
      if (r < 0)
        fail ("AddMatch", r);
    }
  // Without paths no AddMatch answer will come, and on_installed() would never set up.
  if (records_.empty ())
    {
      up_at = g_get_monotonic_time ();
      up = true;
    }
}

void
SdbusClient::vanished ()
{
  // The unref returns null, which clears the slot, so calling this twice in a row does no harm to
  // the slots. The tick counts stay.
  for (auto &record : records_)
    record.slot = sd_bus_slot_unref (record.slot);
  up = false;
  down = true;
}

int
SdbusClient::on_owner_changed (sd_bus_message *message, void *user_data, sd_bus_error *)
{
  auto *self = static_cast<SdbusClient *> (user_data);
  const char *name, *old_owner, *new_owner;
  if (sd_bus_message_read (message, "sss", &name, &old_owner, &new_owner) < 0)
    return 0;
  // The bus reports a lost name with an empty new owner.
  if (new_owner[0] != '\0')
    self->appeared (new_owner);
  else
    self->vanished ();
  return 0;
}

int
SdbusClient::on_installed (sd_bus_message *message, void *user_data, sd_bus_error *)
{
  SdbusClient *self = static_cast<Record *> (user_data)->client;
  // Refusals count as answers too: with 3 paths and 1 refused, installed_ reaches 3, refused_ is
  // 1, n_matches() gives 2 and the client is up.
  self->refused_ += sd_bus_message_is_method_error (message, nullptr) != 0;
  if (++self->installed_ == self->records_.size ())
    {
      self->up_at = g_get_monotonic_time ();
      self->up = true;
    }
  /* An error handled here would otherwise drop the match silently too. */
  return 0;
}

int
SdbusClient::on_signal (sd_bus_message *message, void *user_data, sd_bus_error *)
{
  const auto *record = static_cast<Record *> (user_data);
  // The match rule names no member, so other signals of the interface arrive here too and are
  // passed over.
  if (sd_bus_message_is_signal (message, kInterface, "Tick"))
    record->client->ticks[static_cast<size_t> (record->id)]++;
  return 0;
}

void
SdbusClient::drain ()
{
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  const int r = sd_bus_call_method (bus (), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.Peer", "Ping", &error, &reply, "");
  sd_bus_error_free (&error);
  sd_bus_message_unref (reply);
  if (r < 0)
    fail ("Ping", r);
  // The blocking call only queues the signals it reads ahead of its reply; their callbacks run
  // here.
  while (sd_bus_process (bus (), nullptr) > 0)
    ;
}

}  // namespace bench
