/* Method calls and property reads on an id's proxies, refused before GIO
 * sees what it would only answer with a critical.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "record/dbus-private.h"

namespace halvix::dbus {

/* A refused call still consumes a floating @parameters, as GIO would. */
G_GNUC_PRINTF (4, 5) GVariant *
refuse_call (GVariant *parameters, GError **error, GIOErrorEnum code, const char *format, ...)
{
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  va_list args;
  va_start (args, format);
  g_propagate_error (error, g_error_new_valist (G_IO_ERROR, code, format, args));
  va_end (args);
  return nullptr;
}

namespace {

/* GIO answers a bad method name or non-tuple parameters with a critical and
 * no error, so they are refused here, right before the call. */
GVariant *
call_proxy (GDBusProxy *proxy, const gchar *method_name, GVariant *parameters, GError **error)
{
  if (method_name == nullptr || !g_dbus_is_member_name (method_name))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "Not a D-Bus method name: %s", method_name ? method_name : "(null)");
  if (parameters != nullptr && !g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "The parameters of a call must be a tuple");
  return g_dbus_proxy_call_sync (proxy, method_name, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                                 nullptr, error);
}

}  // namespace

}  // namespace halvix::dbus

using namespace halvix::dbus;

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call (HalvixPluginDbus *plugin, int id, const gchar *method_name,
                                GVariant *parameters, GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (record->method_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No method proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  if (parameters == nullptr || g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_METHOD, plugin->interface_name,
                    method_name, parameters != nullptr ? g_variant_get_type_string (parameters) : "()");
  return call_proxy (record->method_proxy, method_name, parameters, error);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_get_property (HalvixPluginDbus *plugin, int id, GVariant *parameters,
                                 GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (plugin->property_interface_name == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_SUPPORTED,
                        "No property interface is set, so id %d has no property proxy", id);
  if (record->property_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No property proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  if (parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ss)")))
    {
      const gchar *interface_name = nullptr;
      const gchar *property_name = nullptr;
      g_variant_get (parameters, "(&s&s)", &interface_name, &property_name);
      name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY, interface_name,
                      property_name, nullptr);
    }
  return call_proxy (record->property_proxy, "Get", parameters, error);
}
