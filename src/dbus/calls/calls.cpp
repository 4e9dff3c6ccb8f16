/* Method calls and property reads on an id's proxies, refused before GIO
 * sees what it would only answer with a critical; the calls that carry
 * Unix file descriptors, with every handle in their values held against
 * the descriptor list that comes with it.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-follower.h"
#include "objects/objects.h"
#include "record/dbus-private.h"

#include <cstring>

namespace halvix::dbus {

/* A refused call still consumes a floating @parameters, as GIO would. */
G_GNUC_PRINTF (4, 5) GVariant *
refuse_call (GVariant *parameters, GError **error, GIOErrorEnum code, const char *format, ...)
{
  // The ref_sink and unref pair frees a floating value and leaves an owned one as it was: on an
  // owned value ref_sink adds a reference and unref takes that one away. The value may be gone
  // before the message is built below, so no format argument may point into it.
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  va_list args;
  va_start (args, format);
  // With a NULL error, g_propagate_error frees the new error, so callers that ignore errors leak
  // nothing.
  g_propagate_error (error, g_error_new_valist (G_IO_ERROR, code, format, args));
  va_end (args);
  return nullptr;
}

// Tests only, and leaves parameters alone: on false the caller still has to consume a floating
// value, through drop_parameters here or refuse_with in the asynchronous path. NULL parameters
// pass, since GIO takes them as an empty tuple; a bare string "s" is refused where "(s)" passes.
bool
check_method (const gchar *method_name, GVariant *parameters, GError **error)
{
  if (method_name == nullptr || !g_dbus_is_member_name (method_name))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Not a D-Bus method name: %s",
                   method_name ? method_name : "(null)");
      return false;
    }
  if (parameters != nullptr && !g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                           "The parameters of a call must be a tuple");
      return false;
    }
  return true;
}

// For refusals whose error a check has already set: it consumes parameters as refuse_call does but
// touches no error, as setting one over another is a GLib misuse.
GVariant *
drop_parameters (GVariant *parameters)
{
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  return nullptr;
}

// Shared by the synchronous and asynchronous interface calls. The first failing test picks the
// error, so an unknown id with a bad method name gives NOT_FOUND. After true, the id has a record
// and the state has a connection, and both callers use them without testing again. Parameters are
// not consumed on false.
bool
check_interface_call (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
                      const gchar *method_name, GVariant *parameters, GError **error)
{
  if (lookup_connection (plugin, id) == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                   "No object path is registered for id %d", id);
      return false;
    }
  // The call goes out on the state's connection and not through a proxy, so what counts as the
  // service being up is this connection, not the record's method proxy.
  const halvix::objects::State *state = halvix::objects::lookup (plugin);
  if (state == nullptr || state->connection == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                   "No owner of %s: the service is not up", plugin->bus_name);
      return false;
    }
  if (interface_name == nullptr || !g_dbus_is_interface_name (interface_name))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   "Not a D-Bus interface name: %s", interface_name ? interface_name : "(null)");
      return false;
    }
  // The short circuit lets check_interface see only a well-formed method name and tuple
  // parameters, and keeps error from being set twice.
  return check_method (method_name, parameters, error) &&
         halvix::trees::check_interface (plugin, id, interface_name, error);
}

/* ---- Descriptor handles -------------------------------------------------- */

namespace {

// Walks the value depth first and stops at the first handle that is no index into the descriptor
// list. With n_fds 2, handles 0 and 1 are fine, while 2 and -1 are outside. Handles that fit are
// written to *handle too, so it means something only when the result is true.
bool
find_outside (GVariant *value, gint32 n_fds, gint32 *handle)
{
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_HANDLE))
    {
      *handle = g_variant_get_handle (value);
      return *handle < 0 || *handle >= n_fds;
    }
  /* Only the parts whose type holds an 'h' are walked. */
  if (!g_variant_is_container (value) ||
      std::strchr (g_variant_get_type_string (value), 'h') == nullptr)
    return false;
  // An empty array has no children, so it gives false even when its type is "ah".
  const gsize n = g_variant_n_children (value);
  bool found = false;
  for (gsize i = 0; !found && i < n; i++)
    {
      // g_variant_get_child_value returns a new reference, dropped on each turn, the one that ends
      // the loop included.
      GVariant *child = g_variant_get_child_value (value, i);
      found = find_outside (child, n_fds, handle);
      g_variant_unref (child);
    }
  return found;
}

}  // namespace

// A missing list counts as 0 descriptors, so any handle checked against it is outside.
gint32
fd_count (GUnixFDList *fd_list)
{
  return fd_list != nullptr ? g_unix_fd_list_get_length (fd_list) : 0;
}

// A NULL value holds no handles and gives false. This lets take_fd_reply pass the NULL reply of a
// failed call without a second error being set over GIO's.
bool
handle_outside (GVariant *value, GUnixFDList *fd_list, gint32 *handle)
{
  return value != nullptr && find_outside (value, fd_count (fd_list), handle);
}

// Takes over both reply and received, and returns the reply or NULL with error set. *out_fd_list
// is written only on success, so callers set it to NULL beforehand; the asynchronous path empties
// its own variable with std::exchange and then passes its address.
GVariant *
take_fd_reply (GVariant *reply, GUnixFDList *received, GUnixFDList **out_fd_list, GError **error)
{
  gint32 handle = 0;
  if (handle_outside (reply, received, &handle))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "The reply names file descriptor %" G_GINT32_FORMAT " but carries %"
                   G_GINT32_FORMAT, handle, fd_count (received));
      // Clearing reply, not just releasing it, sends the code below into the branch that drops the
      // descriptors, and makes the function return NULL beside the error. The message above has to
      // read the count first.
      g_clear_pointer (&reply, g_variant_unref);
    }
  if (reply != nullptr && out_fd_list != nullptr)
    *out_fd_list = received;
  else if (received != nullptr)
    g_object_unref (received); /* closes what came */
  return reply;
}

/* ---- Calls ---------------------------------------------------------------- */

namespace {

/* GIO answers a bad method name, non-tuple parameters or a descriptor list
 * of another type with a critical and no error, so they are refused here,
 * right before the call; so are parameters whose handles point past the
 * descriptors sent, which GIO would send as they are. @with_fds: a call
 * that carries descriptors, whose reply is checked the same way. */
GVariant *
call_proxy (GDBusProxy *proxy, const gchar *method_name, GVariant *parameters, bool with_fds,
            GUnixFDList *fd_list, GUnixFDList **out_fd_list, GError **error)
{
  // The check leaves its own error, so only the parameters remain to be consumed.
  if (!check_method (method_name, parameters, error))
    return drop_parameters (parameters);
  // Plain calls send no list, and their reply goes back as GIO gives it. The thread blocks until a
  // reply, an error or the proxy's default timeout, which -1 selects.
  if (!with_fds)
    return g_dbus_proxy_call_sync (proxy, method_name, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                                   nullptr, error);
  if (fd_list != nullptr && !G_IS_UNIX_FD_LIST (fd_list))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "The descriptor list of a call must be a GUnixFDList");
  gint32 handle = 0;
  // Handles are indexes from 0, so handle 2 with two descriptors is refused, with a message naming
  // 2 and a count of 2.
  if (handle_outside (parameters, fd_list, &handle))
    return refuse_call (parameters, error, G_IO_ERROR_INVALID_ARGUMENT,
                        "The parameters name file descriptor %" G_GINT32_FORMAT
                        " but the call carries %" G_GINT32_FORMAT, handle, fd_count (fd_list));
  // Stays NULL when the call fails or the reply brings no descriptors; take_fd_reply accepts both.
  GUnixFDList *received = nullptr;
  GVariant *reply = g_dbus_proxy_call_with_unix_fd_list_sync (
      proxy, method_name, parameters, G_DBUS_CALL_FLAGS_NONE, -1, fd_list, &received, nullptr,
      error);
  return take_fd_reply (reply, received, out_fd_list, error);
}

/* The checks and the call of both synchronous method calls. */
GVariant *
method_call (HalvixPluginDbus *plugin, int id, const gchar *method_name, GVariant *parameters,
             bool with_fds, GUnixFDList *fd_list, GUnixFDList **out_fd_list, GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  if (record->method_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No method proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  // Parameters that are no tuple skip the name check, as their type string is no argument
  // signature; call_proxy refuses them just after. NULL is given as "()", the signature of a call
  // without arguments.
  if (parameters == nullptr || g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_METHOD, plugin->interface_name,
                    method_name, parameters != nullptr ? g_variant_get_type_string (parameters) : "()");
  return call_proxy (record->method_proxy, method_name, parameters, with_fds, fd_list,
                     out_fd_list, error);
}

}  // namespace

}  // namespace halvix::dbus

using namespace halvix::dbus;

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call (HalvixPluginDbus *plugin, int id, const gchar *method_name,
                                GVariant *parameters, GError **error)
{
  return method_call (plugin, id, method_name, parameters, false, nullptr, nullptr, error);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call_with_unix_fd_list (HalvixPluginDbus *plugin, int id,
                                                  const gchar *method_name, GVariant *parameters,
                                                  GUnixFDList *fd_list,
                                                  GUnixFDList **out_fd_list, GError **error)
{
  // Cleared before any check, so the caller reads NULL after a refusal or a failed call instead of
  // an old pointer.
  if (out_fd_list != nullptr)
    *out_fd_list = nullptr;
  return method_call (plugin, id, method_name, parameters, true, fd_list, out_fd_list, error);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_get_property (HalvixPluginDbus *plugin, int id, GVariant *parameters,
                                 GError **error)
{
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  if (record == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_FOUND,
                        "No object path is registered for id %d", id);
  // Tested before the proxy so that a plugin without a property interface gets NOT_SUPPORTED, and
  // not an error that speaks of the service being down.
  if (plugin->property_interface_name == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_SUPPORTED,
                        "No property interface is set, so id %d has no property proxy", id);
  if (record->property_proxy == nullptr)
    return refuse_call (parameters, error, G_IO_ERROR_NOT_CONNECTED,
                        "No property proxy for id %d: the service is not up or its proxy "
                        "could not be made", id);
  // Only an "(ss)" pair, such as ('org.example.Iface', 'Volume'), can be split into interface and
  // property names. Other shapes skip the name check and still go on to the call.
  if (parameters != nullptr && g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(ss)")))
    {
      const gchar *interface_name = nullptr;
      const gchar *property_name = nullptr;
      // The & forms borrow the strings from parameters without copying. They are used before
      // call_proxy, which may consume a floating value and the strings with it.
      g_variant_get (parameters, "(&s&s)", &interface_name, &property_name);
      name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_PROPERTY, interface_name,
                      property_name, nullptr);
    }
  return call_proxy (record->property_proxy, "Get", parameters, false, nullptr, nullptr, error);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_call_interface (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
                                   const gchar *method_name, GVariant *parameters,
                                   GError **error)
{
  // A passed check is what lets the record and the state below be used without NULL tests.
  if (!check_interface_call (plugin, id, interface_name, method_name, parameters, error))
    return drop_parameters (parameters);
  const HalvixPluginDbusConnection *record = lookup_connection (plugin, id);
  const halvix::objects::State *state = halvix::objects::lookup (plugin);
  name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_METHOD, interface_name, method_name,
                  parameters != nullptr ? g_variant_get_type_string (parameters) : "()");
  /* The unique name: a call never reaches a later owner. */
  return g_dbus_connection_call_sync (state->connection, state->owner.c_str (),
                                      record->object_path, interface_name, method_name,
                                      parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                                      nullptr, error);
}
