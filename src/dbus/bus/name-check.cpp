/* The opt-in name check: the names a plugin uses (its interface, the
 * signal it filters, the methods it calls, the properties it reads, the
 * members it declares) held against the service's own introspection of
 * each registered path, asked once per path without blocking. One warning
 * per name, for the plugin's life.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-follower.h"
#include "record/dbus-private.h"

#include <atomic>
#include <unordered_set>

namespace halvix::dbus {

/* One use of a name: where, what, and the signature the plugin gives
 * ("" for the name alone). */
struct NameUse {
  std::string            path;
  std::string            interface_name;
  HalvixPluginDbusMember kind;
  std::string            name;
  std::string            signature;
};

/* A member declared with halvix_plugin_dbus_check_member(): by id, since
 * an id's path is known only once it is registered. */
struct DeclaredMember {
  int                    id;
  HalvixPluginDbusMember kind;
  std::string            name;
  std::string            signature;
};

struct NameCheck {
  bool enabled = false;
  /* A path's introspection: asked (pending), answered (node, NULL when the
   * XML did not parse), or neither (absent: asked at the next appearance). */
  struct PathInfo {
    bool           pending = false;
    bool           answered = false;
    bool           followed = false;  /* a followed object's: asked at its first use */
    GDBusNodeInfo *node = nullptr;
  };
  std::unordered_map<std::string, PathInfo> paths;
  std::vector<NameUse>                      waiting;   /* uses of paths not answered yet */
  std::vector<DeclaredMember>               declared;
  std::unordered_set<std::string>           seen;      /* uses already checked or waiting */
  std::unordered_set<std::string>           warned;    /* names warned about */

  ~NameCheck ()
  {
    for (auto &entry : paths)
      if (entry.second.node != nullptr)
        g_dbus_node_info_unref (entry.second.node);
  }
};

namespace {

/* Plugins with the check on, in the whole process: while there are none,
 * the library's calls skip the check with one atomic read. */
std::atomic<int> plugins_checking{0};

const char *
kind_text (HalvixPluginDbusMember kind)
{
  switch (kind)
    {
    case HALVIX_PLUGIN_DBUS_MEMBER_METHOD:
      return "method";
    case HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL:
      return "signal";
    case HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY:
      return "property";
    }
  return "member";
}

NameCheck *
ensure_check (PluginState *state)
{
  if (state->name_check == nullptr)
    state->name_check = new NameCheck;
  return state->name_check;
}

std::string
tuple_of (GDBusArgInfo **args)
{
  std::string signature = "(";
  for (GDBusArgInfo **arg = args; arg != nullptr && *arg != nullptr; arg++)
    signature += (*arg)->signature;
  return signature + ")";
}

/* The member's name and signature in @iface, or false when it has none. */
bool
find_member (const GDBusInterfaceInfo *iface, HalvixPluginDbusMember kind, const char *name,
             std::string &signature)
{
  auto *info = const_cast<GDBusInterfaceInfo *> (iface);
  switch (kind)
    {
    case HALVIX_PLUGIN_DBUS_MEMBER_METHOD:
      if (GDBusMethodInfo *method = g_dbus_interface_info_lookup_method (info, name))
        {
          signature = tuple_of (method->in_args);
          return true;
        }
      return false;
    case HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL:
      if (GDBusSignalInfo *signal = g_dbus_interface_info_lookup_signal (info, name))
        {
          signature = tuple_of (signal->args);
          return true;
        }
      return false;
    case HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY:
      if (GDBusPropertyInfo *property = g_dbus_interface_info_lookup_property (info, name))
        {
          signature = property->signature;
          return true;
        }
      return false;
    }
  return false;
}

G_GNUC_PRINTF (3, 4) void
warn_once (NameCheck *check, const std::string &key, const char *format, ...)
{
  if (!check->warned.insert (key).second)
    return;
  va_list args;
  va_start (args, format);
  g_logv (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, format, args);
  va_end (args);
}

void
check_interface (NameCheck *check, const HalvixPluginDbus *plugin, GDBusNodeInfo *node,
                 const std::string &path, const char *interface_name)
{
  if (interface_name == nullptr || g_dbus_node_info_lookup_interface (node, interface_name))
    return;
  warn_once (check, std::string ("interface\n") + interface_name,
             "Name check: %s has no interface %s on %s", plugin->bus_name, interface_name,
             path.c_str ());
}

void
check_use (NameCheck *check, const HalvixPluginDbus *plugin, GDBusNodeInfo *node,
           const NameUse &use)
{
  const GDBusInterfaceInfo *iface =
      g_dbus_node_info_lookup_interface (node, use.interface_name.c_str ());
  if (iface == nullptr)
    {
      check_interface (check, plugin, node, use.path, use.interface_name.c_str ());
      return;
    }
  const char *kind = kind_text (use.kind);
  const std::string key = std::string (kind) + "\n" + use.interface_name + "\n" + use.name;
  std::string signature;
  if (!find_member (iface, use.kind, use.name.c_str (), signature))
    warn_once (check, key, "Name check: %s has no %s %s in interface %s on %s",
               plugin->bus_name, kind, use.name.c_str (), use.interface_name.c_str (),
               use.path.c_str ());
  else if (!use.signature.empty () && use.signature != signature)
    warn_once (check, key + "\n" + use.signature,
               "Name check: %s %s of %s on %s has the signature %s; the plugin uses %s",
               kind, use.name.c_str (), use.interface_name.c_str (), use.path.c_str (),
               signature.c_str (), use.signature.c_str ());
}

/* Checks @use now when its path is answered, else keeps it for the answer. */
void
note (NameCheck *check, const HalvixPluginDbus *plugin, NameUse use)
{
  std::string key = use.path + "\n" + use.interface_name + "\n" + kind_text (use.kind) + "\n" +
                    use.name + "\n" + use.signature;
  if (!check->seen.insert (std::move (key)).second)
    return;
  auto found = check->paths.find (use.path);
  if (found != check->paths.end () && found->second.answered)
    {
      if (found->second.node != nullptr)
        check_use (check, plugin, found->second.node, use);
      return;
    }
  check->waiting.push_back (std::move (use));
}

void
note_declared (NameCheck *check, const HalvixPluginDbus *plugin, const DeclaredMember &member)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, member.id);
  if (record == nullptr || plugin->interface_name == nullptr)
    return;
  note (check, plugin, NameUse{record->object_path, plugin->interface_name, member.kind,
                               member.name, member.signature});
}

/* Everything known about @path, now that it is answered. */
void
check_path (PluginState *state, const std::string &path)
{
  HalvixPluginDbus *plugin = state->plugin;
  NameCheck *check = state->name_check;
  const NameCheck::PathInfo &info = check->paths[path];
  GDBusNodeInfo *node = info.node;
  if (node == nullptr)
    return;
  /* A followed object has the interfaces the service gave it, which need
   * not include the plugin's; the uses say which it must have. */
  if (!info.followed)
    check_interface (check, plugin, node, path, plugin->interface_name);
  for (const DeclaredMember &member : check->declared)
    note_declared (check, plugin, member);
  std::vector<NameUse> still;
  for (NameUse &use : check->waiting)
    {
      if (use.path == path)
        check_use (check, plugin, node, use);
      else
        still.push_back (std::move (use));
    }
  check->waiting = std::move (still);
}

struct Introspection {
  PluginState *state;
  std::string  path;
};

void
on_introspected (GObject *source, GAsyncResult *result, gpointer data)
{
  std::unique_ptr<Introspection> call (static_cast<Introspection *> (data));
  PluginState *state = call->state;
  ErrorPtr error;
  GVariant *reply =
      g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, ErrorOut (error));
  if (state->plugin != nullptr && state->name_check != nullptr)
    {
      NameCheck::PathInfo &info = state->name_check->paths[call->path];
      info.pending = false;
      if (reply == nullptr)
        g_log (G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "Name check: no introspection of %s: %s",
               call->path.c_str (), error->message);
      else
        {
          const gchar *xml = nullptr;
          g_variant_get (reply, "(&s)", &xml);
          ErrorPtr parse_error;
          info.answered = true;
          info.node = g_dbus_node_info_new_for_xml (xml, ErrorOut (parse_error));
          if (info.node == nullptr)
            g_log (G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
                   "Name check: the introspection of %s does not parse: %s", call->path.c_str (),
                   parse_error->message);
          check_path (state, call->path);
        }
    }
  if (reply != nullptr)
    g_variant_unref (reply);
  state_unref (state);
}

/* Asks @record's path, unless it is asked or answered already. */
void
introspect (PluginState *state, const HalvixPluginDbusConnection *record, bool followed)
{
  HalvixPluginDbus *plugin = state->plugin;
  NameCheck::PathInfo &info = state->name_check->paths[record->object_path];
  info.followed = info.followed || followed;
  if (info.pending || info.answered || state->connection == nullptr ||
      plugin->bus_name == nullptr)
    return;
  if (state->cancellable == nullptr)
    state->cancellable = g_cancellable_new ();
  info.pending = true;
  g_dbus_connection_call (state->connection, plugin->bus_name, record->object_path,
                          "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                          G_VARIANT_TYPE ("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                          state->cancellable, on_introspected,
                          new Introspection{state_ref (state), record->object_path});
}

/* The registered paths; a followed object's only at its first use, so
 * that a large tree costs no introspection per object. */
void
introspect_paths (PluginState *state)
{
  HalvixPluginDbus *plugin = state->plugin;
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init (&iter, plugin->connections);
  while (g_hash_table_iter_next (&iter, nullptr, &value))
    {
      const auto *record = static_cast<const HalvixPluginDbusConnection *> (value);
      if (!halvix::trees::is_followed_id (plugin, record->id))
        introspect (state, record, false);
    }
}

}  // namespace

void
name_check_free (NameCheck *check)
{
  if (check != nullptr && check->enabled)
    plugins_checking--;
  delete check;
}

void
name_check_appeared (PluginState *state)
{
  if (state->name_check != nullptr && state->name_check->enabled)
    introspect_paths (state);
}

/* Methods and signals are named in a message's header, where only member
 * names pass; a property's name is a string in the body, as the C++
 * layer's routes take. */
static bool
member_name_ok (HalvixPluginDbusMember kind, const gchar *name)
{
  if (kind != HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY)
    return name != nullptr && g_dbus_is_member_name (name);
  return is_property_name (name);
}

bool
is_property_name (const gchar *name)
{
  if (name == nullptr || name[0] == '\0')
    return false;
  for (const gchar *c = name; *c != '\0'; c++)
    if (!g_ascii_isalnum (*c) && *c != '_' && *c != '-')
      return false;
  return true;
}

void
name_check_use (HalvixPluginDbus *plugin, int id, HalvixPluginDbusMember kind,
                const gchar *interface_name, const gchar *name, const gchar *signature)
{
  if (plugins_checking.load (std::memory_order_relaxed) == 0)
    return;
  PluginState *state = ensure_state (plugin);
  NameCheck *check = state->name_check;
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (check == nullptr || !check->enabled || record == nullptr || interface_name == nullptr ||
      !member_name_ok (kind, name))
    return;
  note (check, plugin, NameUse{record->object_path, interface_name, kind, name,
                               signature != nullptr ? signature : ""});
  if (halvix::trees::is_followed_id (plugin, id))
    introspect (state, record, true);
}

/* A pending answer of a vanished owner is cancelled with the appearance's
 * cancellable; its path is asked again at the next appearance. */

}  // namespace halvix::dbus

using namespace halvix::dbus;

HALVIX_EXPORT void
halvix_plugin_dbus_set_name_check (HalvixPluginDbus *plugin, gboolean enabled)
{
  g_return_if_fail (plugin != nullptr);
  PluginState *state = ensure_state (plugin);
  NameCheck *check = ensure_check (state);
  const bool on = enabled != FALSE;
  if (check->enabled == on)
    return;
  check->enabled = on;
  if (on)
    {
      plugins_checking++;
      introspect_paths (state);
    }
  else
    plugins_checking--;
}

HALVIX_EXPORT gboolean
halvix_plugin_dbus_check_member (HalvixPluginDbus *plugin, int id, HalvixPluginDbusMember kind,
                                 const gchar *name, const gchar *signature)
{
  g_return_val_if_fail (plugin != nullptr, FALSE);
  if (!member_name_ok (kind, name) ||
      (signature != nullptr && !g_variant_is_signature (signature)) ||
      (kind != HALVIX_PLUGIN_DBUS_MEMBER_METHOD && kind != HALVIX_PLUGIN_DBUS_MEMBER_SIGNAL &&
       kind != HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY))
    return FALSE;
  NameCheck *check = ensure_check (ensure_state (plugin));
  DeclaredMember member{id, kind, name, signature != nullptr ? signature : ""};
  for (const DeclaredMember &known : check->declared)
    if (known.id == id && known.kind == kind && known.name == member.name &&
        known.signature == member.signature)
      return TRUE;
  check->declared.push_back (member);
  if (check->enabled)
    note_declared (check, plugin, check->declared.back ());
  return TRUE;
}
