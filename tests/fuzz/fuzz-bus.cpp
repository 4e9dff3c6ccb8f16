/* Fuzz target: signals and replies as a hostile service sends them, to a
 * halvix::DbusPlugin with signal and property routes of several types.
 *
 * Everything runs over a private dbus-daemon (started once, through the
 * test kit) that is this process's system bus: the plugin watches a name
 * that a connection of this process owns ("the owner"); a second
 * connection owns nothing ("the stranger"). A filter on the owner's
 * connection answers every method call from GDBus's worker thread, with
 * the reply the input asks for, so the plugin's blocking calls need no
 * second thread. HALVIX_FUZZ_PROXY_MODE=lean runs the plugin in lean mode.
 *
 * Each input is a list of messages: signals from the owner or the
 * stranger, broadcast or sent to the plugin alone, on a routed path or
 * another, on the method interface, another one or the property
 * interface, under a routed name or another, carrying a value read from
 * the input (any type, deep or huge), and calls whose reply (a value of
 * any type, or an error) the input gives. A model counts what each route
 * must see: a value of its type from the owner is delivered exactly once,
 * one of another type is counted as a mismatch, and nothing from the
 * stranger arrives; a reply converts if and only if it has the type asked
 * for.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "fuzz-common.h"

#include <evhost.h>
#include <halvix-testkit.h>
#include <halvix.hpp>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using halvix::fuzz::Reader;

constexpr char kName[] = "org.halvix.Fuzz.Service";
constexpr char kInterface[] = "org.halvix.Fuzz.Methods";
constexpr char kOtherInterface[] = "org.halvix.Fuzz.Other";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
const char *const kPaths[] = {"/o/1", "/o/2", "/o/9"};
const char *const kSignalNames[] = {"Changed", "Tick", "Many", "Deep",
                                    "PropertiesChanged", "Name", "Calls", "Other"};

/* The routes the plugin has; the model walks the same table. */
struct RouteEntry {
  int         id;
  bool        property;
  const char *name;
  const char *signature; /* of the signal's tuple, or of the property's value */
};
constexpr RouteEntry kRoutes[] = {
    {1, false, "Changed", "(ss)"},
    {1, false, "Tick", "(u)"},
    {2, false, "Changed", "(ss)"},
    {3, false, "Many", "(asa{sv})"},
    {2, false, "Deep", "(v)"},
    {1, true, "Name", "s"},
    {3, true, "Calls", "u"},
    {2, true, "Name", "v"},
};
constexpr std::size_t kNRoutes = G_N_ELEMENTS (kRoutes);
/* The ids on each path of kPaths. */
const std::vector<int> kIdsOnPath[] = {{1, 3}, {2}, {}};

struct World {
  HalvixTestBus    *bus = nullptr;
  GDBusConnection  *owner = nullptr;
  GDBusConnection  *stranger = nullptr;
  GDBusConnection  *plugin_bus = nullptr; /* GIO's shared system connection */
  EvhostProducer   *producer = nullptr;
  halvix::DbusPlugin<kNRoutes> *plugin = nullptr;
  int               ups = 0;
  guint64           delivered[kNRoutes] = {};

  std::mutex        reply_lock;
  GVariant         *reply = nullptr;   /* the next reply's body, or */
  std::string       error_name;        /* an error, when not empty */
};
World *world = nullptr;
/* What the handlers read, so that every byte they are handed is touched. */
std::size_t touched = 0;

GDBusConnection *
connect_to (const char *address)
{
  GError *error = nullptr;
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync (
      address,
      static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
    g_error ("could not connect to the private bus: %s", error->message);
  return connection;
}

/* Whether the bus daemon would carry @value: it disconnects a sender whose
 * message nests containers more than 32 arrays or 32 structs or 64 in all
 * deep, and GVariant allows more. File descriptors ('h') without any
 * attached are refused too. The check misses what only a type nests (an
 * empty array's element type): a connection the bus closes anyway is made
 * again (see LLVMFuzzerTestOneInput). */
bool
bus_would_carry (GVariant *value, guint arrays = 0, guint structs = 0, guint all = 0)
{
  const GVariantClass kind = g_variant_classify (value);
  if (kind == G_VARIANT_CLASS_HANDLE || kind == G_VARIANT_CLASS_MAYBE)
    return false;
  if (!g_variant_is_container (value))
    return true;
  arrays += kind == G_VARIANT_CLASS_ARRAY;
  structs += kind == G_VARIANT_CLASS_TUPLE || kind == G_VARIANT_CLASS_DICT_ENTRY;
  all++;
  if (arrays > 32 || structs > 32 || all > 62)
    return false;
  const gsize n = g_variant_n_children (value);
  for (gsize i = 0; i < n; i++)
    {
      GVariant *child = g_variant_get_child_value (value, i);
      const bool fits = bus_would_carry (child, arrays, structs, all);
      g_variant_unref (child);
      if (!fits)
        return false;
    }
  return true;
}

/* Runs in GDBus's worker thread: answers every call to the owner. */
GDBusMessage *
answer_calls (GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer)
{
  if (!incoming || g_dbus_message_get_message_type (message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  GDBusMessage *reply;
  if (g_strcmp0 (g_dbus_message_get_member (message), "GetAll") == 0)
    {
      reply = g_dbus_message_new_method_reply (message);
      g_dbus_message_set_body (reply, g_variant_new_parsed ("(@a{sv} {},)"));
    }
  else
    {
      std::lock_guard<std::mutex> hold (world->reply_lock);
      if (!world->error_name.empty ())
        reply = g_dbus_message_new_method_error_literal (message, world->error_name.c_str (),
                                                         "a hostile error");
      else
        {
          reply = g_dbus_message_new_method_reply (message);
          if (world->reply != nullptr && bus_would_carry (world->reply))
            g_dbus_message_set_body (reply, world->reply);
          else if (world->reply != nullptr)
            {
              g_object_unref (reply);
              reply = g_dbus_message_new_method_error_literal (
                  message, "org.halvix.Fuzz.Error.Unsendable", "the bus would refuse the reply");
            }
        }
    }
  GError *error = nullptr;
  if (!g_dbus_connection_send_message (connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                       nullptr, &error))
    {
      /* Too deep or too big to send: answer with an error instead. */
      g_error_free (error);
      GDBusMessage *refusal = g_dbus_message_new_method_error_literal (
          message, "org.halvix.Fuzz.Error.Unsendable", "the reply could not be sent");
      g_dbus_connection_send_message (connection, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                      nullptr, nullptr);
      g_object_unref (refusal);
    }
  g_object_unref (reply);
  g_object_unref (message);
  return nullptr;
}

void
request_name (GDBusConnection *connection)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new ("(su)", kName, 0u), G_VARIANT_TYPE ("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    g_error ("could not own %s: %s", kName, error->message);
  g_variant_unref (reply);
}

/* A round trip to the bus: every message @connection sent before it has
 * been routed by the bus once it returns. */
bool
round_trip (GDBusConnection *connection)
{
  GError *error = nullptr;
  GVariant *reply = g_dbus_connection_call_sync (
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr)
    {
      FUZZ_CHECK (g_dbus_connection_is_closed (connection));
      g_error_free (error);
      return false;
    }
  g_variant_unref (reply);
  return true;
}

void wait_ups (int n);

/* The bus closed the connection of the owner or the stranger for a message
 * it refused: they connect again, and the plugin sees the owner come back. */
void
reconnect ()
{
  const char *address = halvix_test_bus_get_address (world->bus);
  if (g_dbus_connection_is_closed (world->stranger))
    {
      g_object_unref (world->stranger);
      world->stranger = connect_to (address);
    }
  if (g_dbus_connection_is_closed (world->owner))
    {
      const int ups = world->ups;
      g_object_unref (world->owner);
      world->owner = connect_to (address);
      g_dbus_connection_add_filter (world->owner, answer_calls, nullptr, nullptr);
      request_name (world->owner);
      wait_ups (ups + 1);
    }
}

void
drain ()
{
  while (g_main_context_iteration (nullptr, FALSE))
    {
    }
}

template <std::size_t I, class F>
void
add_route (const F &f)
{
  const RouteEntry &entry = kRoutes[I];
  if constexpr (kRoutes[I].property)
    FUZZ_CHECK (world->plugin->on_property_changed (entry.id, entry.name, f));
  else
    FUZZ_CHECK (world->plugin->on_signal (entry.id, entry.name, f));
}

void
make_world ()
{
  world = new World;
  world->bus = halvix_test_bus_new ();
  GError *error = nullptr;
  if (!halvix_test_bus_start (world->bus, &error))
    g_error ("could not start the private bus: %s", error->message);
  halvix_test_bus_use_as_system_bus (world->bus);
  const char *address = halvix_test_bus_get_address (world->bus);
  world->owner = connect_to (address);
  world->stranger = connect_to (address);
  g_dbus_connection_add_filter (world->owner, answer_calls, nullptr, nullptr);
  request_name (world->owner);
  world->plugin_bus = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  FUZZ_CHECK (world->plugin_bus != nullptr);

  world->producer = evhost_producer_new ();
  world->plugin = new halvix::DbusPlugin<kNRoutes> (&world->producer);
  halvix::DbusPlugin<kNRoutes> &plugin = *world->plugin;
  FUZZ_CHECK (plugin.set_lean (g_strcmp0 (g_getenv ("HALVIX_FUZZ_PROXY_MODE"), "lean") == 0));
  guint64 *d = world->delivered;
  add_route<0> ([d] (const char *a, const char *b) {
    d[0]++;
    touched += std::strlen (a) + std::strlen (b);
  });
  add_route<1> ([d] (std::uint32_t) { d[1]++; });
  add_route<2> ([d] (std::string, const std::string &) { d[2]++; });
  add_route<3> ([d] (halvix::StrvView, const std::map<std::string, halvix::Variant> &) { d[3]++; });
  add_route<4> ([d] (halvix::VariantRef v) {
    d[4]++;
    touched += std::strlen (v.type ());
  });
  add_route<5> ([d] (std::string_view) { d[5]++; });
  add_route<6> ([d] (std::uint32_t) { d[6]++; });
  add_route<7> ([d] (const halvix::Variant &) { d[7]++; });
  int *ups = &world->ups;
  plugin.on_service_up ([ups] { (*ups)++; });
  FUZZ_CHECK (plugin.watch (1, kName, kPaths[0], kInterface, kProperties));
  FUZZ_CHECK (plugin.watch (2, kName, kPaths[1], kInterface, kProperties));
  FUZZ_CHECK (plugin.watch (3, kName, kPaths[0], kInterface, kProperties));
  wait_ups (1);
}

void
wait_ups (int n)
{
  const gint64 deadline = g_get_monotonic_time () + 20 * G_TIME_SPAN_SECOND;
  while (world->ups < n && g_get_monotonic_time () < deadline)
    g_main_context_iteration (nullptr, TRUE);
  FUZZ_CHECK (world->ups == n);
}

/* A value read from the input: a type string and serialised data (both
 * length-prefixed), a huge array, or a deep nesting. Returns a normal
 * form, or NULL. */
GVariant *
read_value (Reader &in)
{
  const std::uint8_t kind = in.byte ();
  switch (kind % 4)
    {
    case 0:
    case 1:
      {
        std::size_t got = 0;
        const std::uint8_t *type = in.take (in.byte () % 16, &got);
        const std::string type_string (reinterpret_cast<const char *> (type), got);
        const std::size_t length = static_cast<std::size_t> (in.byte ()) * (kind % 2 ? 16 : 1);
        const std::uint8_t *bytes = in.take (length, &got);
        if (!g_variant_type_string_is_valid (type_string.c_str ()) ||
            !g_variant_type_is_definite (G_VARIANT_TYPE (type_string.c_str ())))
          return nullptr;
        GBytes *data = g_bytes_new (bytes, got);
        GVariant *raw = g_variant_ref_sink (
            g_variant_new_from_bytes (G_VARIANT_TYPE (type_string.c_str ()), data, FALSE));
        g_bytes_unref (data);
        GVariant *value = g_variant_get_normal_form (raw);
        g_variant_unref (raw);
        return value;
      }
    case 2: /* a huge array of strings */
      {
        const guint n = static_cast<guint> (in.byte ()) * 64;
        GVariantBuilder builder;
        g_variant_builder_init (&builder, G_VARIANT_TYPE ("as"));
        for (guint i = 0; i < n; i++)
          g_variant_builder_add (&builder, "s", "element");
        return g_variant_ref_sink (g_variant_builder_end (&builder));
      }
    default: /* variants in variants, as deep as the input says */
      {
        GVariant *value = g_variant_new_uint32 (kind);
        const guint depth = in.byte () % 80;
        for (guint i = 0; i < depth; i++)
          value = g_variant_new_variant (value);
        return g_variant_ref_sink (value);
      }
    }
}

/* @value as a message body (a tuple); takes @value. */
GVariant *
as_body (GVariant *value)
{
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_TUPLE))
    return value;
  GVariant *body = g_variant_ref_sink (g_variant_new_tuple (&value, 1));
  g_variant_unref (value);
  return body;
}

/* What the routes of @path must see of a signal the owner sent. */
void
expect_signal (std::size_t path, const char *interface, const char *name, GVariant *body,
               guint64 *expected, guint64 &mismatches)
{
  for (const int id : kIdsOnPath[path])
    for (std::size_t r = 0; r < kNRoutes; r++)
      {
        const RouteEntry &entry = kRoutes[r];
        if (entry.id != id)
          continue;
        if (!entry.property)
          {
            if (std::strcmp (interface, kInterface) != 0 || std::strcmp (name, entry.name) != 0)
              continue;
            if (g_variant_is_of_type (body, G_VARIANT_TYPE (entry.signature)))
              expected[r]++;
            else
              mismatches++;
            continue;
          }
        if (std::strcmp (interface, kProperties) != 0 ||
            std::strcmp (name, "PropertiesChanged") != 0 ||
            !g_variant_is_of_type (body, G_VARIANT_TYPE ("(sa{sv}as)")))
          continue;
        const gchar *changed_interface = nullptr;
        g_variant_get_child (body, 0, "&s", &changed_interface);
        if (std::strcmp (changed_interface, kInterface) != 0)
          continue;
        GVariant *changed = g_variant_get_child_value (body, 1);
        if (GVariant *value = g_variant_lookup_value (changed, entry.name, nullptr))
          {
            if (g_variant_is_of_type (value, G_VARIANT_TYPE (entry.signature)))
              expected[r]++;
            else
              mismatches++;
            g_variant_unref (value);
          }
        g_variant_unref (changed);
      }
}

/* A PropertiesChanged of the method interface with values of any type. */
GVariant *
properties_changed (Reader &in)
{
  GVariantBuilder changed;
  g_variant_builder_init (&changed, G_VARIANT_TYPE ("a{sv}"));
  const std::uint8_t n = in.byte () % 4;
  for (std::uint8_t i = 0; i < n; i++)
    {
      const char *name = kSignalNames[in.byte () % G_N_ELEMENTS (kSignalNames)];
      GVariant *value = read_value (in);
      if (value == nullptr)
        value = g_variant_ref_sink (g_variant_new_string (name));
      g_variant_builder_add (&changed, "{sv}", name, value);
      g_variant_unref (value);
    }
  const char *interface = in.byte () % 8 == 0 ? kOtherInterface : kInterface;
  return g_variant_ref_sink (g_variant_new ("(sa{sv}as)", interface, &changed, nullptr));
}

template <class T>
void
check_reply (GVariant *body, bool error, bool property)
{
  const bool is_variant = std::is_same_v<T, halvix::Variant>;
  halvix::Result<T> r = property ? world->plugin->get_property<T> (1, kInterface, "Name")
                                 : world->plugin->call_sync<T> (1, "Echo");
  if (error || body == nullptr)
    {
      /* An error, or an empty reply: a value of no type. */
      FUZZ_CHECK (!r);
      return;
    }
  GVariant *value = body;
  bool fits;
  if (property)
    fits = g_variant_is_of_type (body, G_VARIANT_TYPE ("(v)"));
  else if constexpr (halvix::detail::is_tuple<T>::value)
    {
      /* A std::tuple stands for the out arguments themselves. */
      const bool whole = g_variant_is_of_type (body, G_VARIANT_TYPE (halvix::Traits<T>::sig::str));
      FUZZ_CHECK (bool (r) == whole || (!r && g_dbus_error_is_remote_error (r.error ().get ())));
      return;
    }
  else
    fits = g_variant_n_children (body) == 1;
  if (fits)
    {
      value = g_variant_get_child_value (body, 0);
      if (property)
        {
          GVariant *content = g_variant_get_variant (value);
          g_variant_unref (value);
          value = content;
        }
      fits = is_variant || g_variant_is_of_type (value, G_VARIANT_TYPE (halvix::Traits<T>::sig::str));
      g_variant_unref (value);
    }
  /* An unsendable reply comes back as an error. */
  if (!fits)
    FUZZ_CHECK (!r);
  else if (!r)
    FUZZ_CHECK (r.error ().matches (G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                g_dbus_error_is_remote_error (r.error ().get ()));
}

void
call_with_reply (Reader &in)
{
  const std::uint8_t how = in.byte ();
  GVariant *body = nullptr;
  bool error = false;
  {
    std::lock_guard<std::mutex> hold (world->reply_lock);
    world->error_name.clear ();
    if (how % 8 == 0)
      {
        world->error_name = "org.halvix.Fuzz.Error.Hostile";
        error = true;
      }
    else if (GVariant *value = read_value (in))
      body = as_body (value);
    g_clear_pointer (&world->reply, g_variant_unref);
    world->reply = body != nullptr ? g_variant_ref (body) : nullptr;
  }
  const bool property = how % 2 == 1;
  switch (how / 8 % 6)
    {
    case 0: check_reply<std::string> (body, error, property); break;
    case 1: check_reply<std::uint32_t> (body, error, property); break;
    case 2: check_reply<halvix::Variant> (body, error, property); break;
    case 3: check_reply<std::vector<std::string>> (body, error, property); break;
    case 4: check_reply<std::map<std::string, halvix::Variant>> (body, error, property); break;
    default: check_reply<std::tuple<std::string, std::int32_t>> (body, error, property); break;
    }
  if (body != nullptr)
    g_variant_unref (body);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  halvix::fuzz::make_criticals_fatal ();
  make_world ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  Reader in (data, size);
  guint64 expected[kNRoutes];
  std::memcpy (expected, world->delivered, sizeof expected);
  guint64 mismatches = world->plugin->mismatches ();
  const char *plugin_name = g_dbus_connection_get_unique_name (world->plugin_bus);

  for (int message = 0; message < 12 && !in.done (); message++)
    {
      const std::uint8_t what = in.byte ();
      if (what % 16 == 15)
        {
          call_with_reply (in);
          continue;
        }
      const bool from_owner = what % 2 == 0;
      const bool unicast = what / 2 % 2 == 1;
      const std::size_t path = what / 4 % 3;
      const std::uint8_t where = in.byte ();
      const char *interface = where % 3 == 0 ? kInterface
                              : where % 3 == 1 ? kProperties : kOtherInterface;
      const char *name = kSignalNames[where / 3 % G_N_ELEMENTS (kSignalNames)];
      GVariant *value = where / 24 % 2 == 1 ? properties_changed (in) : read_value (in);
      if (value == nullptr)
        continue;
      GVariant *body = as_body (value);
      if (!bus_would_carry (body))
        {
          g_variant_unref (body);
          continue;
        }
      const gboolean sent = g_dbus_connection_emit_signal (
          from_owner ? world->owner : world->stranger, unicast ? plugin_name : nullptr,
          kPaths[path], interface, name, body, nullptr);
      if (sent && from_owner)
        expect_signal (path, interface, name, body, expected, mismatches);
      g_variant_unref (body);
    }

  const bool owner_kept = round_trip (world->owner);
  const bool stranger_kept = round_trip (world->stranger);
  FUZZ_CHECK (round_trip (world->plugin_bus));
  drain ();
  if (!owner_kept || !stranger_kept)
    {
      /* What reached the bus before the refused message is unknown. */
      reconnect ();
      return 0;
    }
  for (std::size_t r = 0; r < kNRoutes; r++)
    FUZZ_CHECK (world->delivered[r] == expected[r]);
  FUZZ_CHECK (world->plugin->mismatches () == mismatches);
  return 0;
}
