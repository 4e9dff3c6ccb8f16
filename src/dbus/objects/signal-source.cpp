/* Following a service that announces its objects with signals of its own
 * (see signal-source.h).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/signal-source.h"

#include <gio/gio.h>

#include <utility>

namespace halvix::trees {

namespace {

/* {interface_name: {}}, floating. */
GVariant *
interfaces_of (const std::string &interface_name)
{
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{sa{sv}}"));
  g_variant_builder_add_value (
      &builder, g_variant_new_dict_entry (g_variant_new_string (interface_name.c_str ()),
                                          g_variant_new_array (G_VARIANT_TYPE ("{sv}"), nullptr, 0)));
  return g_variant_builder_end (&builder);
}

/* The object path at @index of the tuple @parameters, or NULL. Borrowed:
 * @parameters keeps it alive. */
const gchar *
path_at (GVariant *parameters, guint index)
{
  if (!g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE) ||
      index >= g_variant_n_children (parameters))
    return nullptr;
  GVariant *child = g_variant_get_child_value (parameters, index);
  const gchar *path = g_variant_is_of_type (child, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string (child, nullptr)
                          : nullptr;
  g_variant_unref (child);
  return path;
}

/* Whether the elements of an array of @element hold an object path at
 * @index: the element itself (@index 0), or a struct's field. */
bool
holds_path (const GVariantType *element, guint index)
{
  if (g_variant_type_equal (element, G_VARIANT_TYPE_OBJECT_PATH))
    return index == 0;
  if (!g_variant_type_is_tuple (element))
    return false;
  const GVariantType *field = g_variant_type_first (element);
  for (guint i = 0; field != nullptr && i < index; i++)
    field = g_variant_type_next (field);
  return field != nullptr && g_variant_type_equal (field, G_VARIANT_TYPE_OBJECT_PATH);
}

}  // namespace

void
SignalSource::signal (objects::ObjectTable &table, const gchar *signal_name,
                      GVariant *parameters, objects::ObjectEvents &events) const
{
  if (added_signal == signal_name)
    {
      if (const gchar *path = path_at (parameters, added_index))
        {
          GVariant *added = g_variant_ref_sink (g_variant_new (
              "(o@a{sa{sv}})", path, interfaces_of (interface_name)));
          table.interfaces_added (added, events);
          g_variant_unref (added);
        }
    }
  else if (removed_signal == signal_name)
    {
      if (const gchar *path = path_at (parameters, removed_index))
        {
          const gchar *names[] = {interface_name.c_str (), nullptr};
          GVariant *removed = g_variant_ref_sink (
              g_variant_new ("(o^as)", path, names));
          table.interfaces_removed (removed, events);
          g_variant_unref (removed);
        }
    }
}

GVariant *
SignalSource::tree (GVariant *reply, GError **error) const
{
  const GVariantType *type = g_variant_get_type (reply);
  if (!g_variant_type_is_tuple (type) || g_variant_n_children (reply) != 1 ||
      !g_variant_type_is_array (g_variant_type_first (type)) ||
      !holds_path (g_variant_type_element (g_variant_type_first (type)), enumerate_index))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "its reply of type %s is not one array whose elements hold an object path "
                   "at %u", g_variant_get_type_string (reply), enumerate_index);
      g_variant_unref (reply);
      return nullptr;
    }
  GVariant *list = g_variant_get_child_value (reply, 0);
  const bool bare = g_variant_type_equal (g_variant_type_element (g_variant_get_type (list)),
                                          G_VARIANT_TYPE_OBJECT_PATH);
  GVariant *interfaces = g_variant_ref_sink (interfaces_of (interface_name));
  GVariantBuilder builder;
  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{oa{sa{sv}}}"));
  const gsize n = g_variant_n_children (list);
  for (gsize i = 0; i < n; i++)
    {
      GVariant *element = g_variant_get_child_value (list, i);
      GVariant *path = bare ? g_variant_ref (element)
                            : g_variant_get_child_value (element, enumerate_index);
      g_variant_builder_add_value (&builder, g_variant_new_dict_entry (path, interfaces));
      g_variant_unref (path);
      g_variant_unref (element);
    }
  g_variant_unref (interfaces);
  g_variant_unref (list);
  g_variant_unref (reply);
  GVariant *members[] = {g_variant_builder_end (&builder)};
  return g_variant_ref_sink (g_variant_new_tuple (members, 1));
}

}  // namespace halvix::trees

using namespace halvix::trees;

HALVIX_EXPORT guint
halvix_plugin_dbus_follow_signals (HalvixPluginDbus *plugin, const gchar *object_path,
                                   const gchar *interface_name, const gchar *added_signal,
                                   guint added_index, const gchar *removed_signal,
                                   guint removed_index, const gchar *enumerate_method,
                                   guint enumerate_index, int first_id, int n_ids,
                                   HalvixPluginDbusObjectFunc added,
                                   HalvixPluginDbusObjectFunc removed, gpointer user_data,
                                   GDestroyNotify destroy)
{
  if (object_path == nullptr || !g_variant_is_object_path (object_path) ||
      interface_name == nullptr || !g_dbus_is_interface_name (interface_name) ||
      added_signal == nullptr || !g_dbus_is_member_name (added_signal) ||
      removed_signal == nullptr || !g_dbus_is_member_name (removed_signal) ||
      g_str_equal (added_signal, removed_signal) ||
      (enumerate_method != nullptr && !g_dbus_is_member_name (enumerate_method)))
    return 0;
  auto source = std::make_unique<SignalSource> ();
  source->interface_name = interface_name;
  source->added_signal = added_signal;
  source->added_index = added_index;
  source->removed_signal = removed_signal;
  source->removed_index = removed_index;
  source->enumerate_method = enumerate_method != nullptr ? enumerate_method : "";
  source->enumerate_index = enumerate_index;
  return follow_source (plugin, object_path, std::move (source), first_id, n_ids, added, removed,
                        user_data, destroy);
}
