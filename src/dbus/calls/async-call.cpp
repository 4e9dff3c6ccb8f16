/* One asynchronous method call on a record's method proxy, bound to the
 * record and to the appearance: it ends cancelled at a vanishing, at the
 * record's removal or replacement and at deinit.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/objects.h"

#include <utility>

namespace halvix::objects {

/* Lives until GIO hands the proxy call back; task is NULL once the
 * outcome was given (a cancellation given early included). */
struct AsyncCall {
  AsyncCall                        *prev = nullptr;
  AsyncCall                        *next = nullptr;
  State                            *state = nullptr;
  const HalvixPluginDbusConnection *record = nullptr;
  GTask                            *task = nullptr;
  GCancellable                     *cancellable = nullptr;  /* the proxy call's */
  GCancellable                     *user_cancellable = nullptr;
  gulong                            user_handler = 0;
};

namespace {

/* The source tag of the calls' tasks. */
gpointer
call_tag ()
{
  static char tag;
  return &tag;
}

void
unlink (AsyncCall *call)
{
  State *state = call->state;
  if (call->prev != nullptr)
    call->prev->next = call->next;
  else if (state->calls == call)
    state->calls = call->next;
  if (call->next != nullptr)
    call->next->prev = call->prev;
  call->prev = call->next = nullptr;
}

/* Takes the task off @call (out of the list, the user's cancellable let
 * go); the caller gives the outcome. */
GTask *
take_task (AsyncCall *call)
{
  unlink (call);
  if (call->user_cancellable != nullptr)
    {
      g_cancellable_disconnect (call->user_cancellable, call->user_handler);
      g_clear_object (&call->user_cancellable);
    }
  return std::exchange (call->task, nullptr);
}

/* The task's cancellable is the proxy call's, already cancelled here, so
 * GTask gives the outcome at a later iteration, never inside the caller. */
void
end_cancelled (AsyncCall *call)
{
  g_cancellable_cancel (call->cancellable);
  GTask *task = take_task (call);
  g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                           "The call was cancelled: the service vanished, the id was "
                           "removed or registered again, or the plugin was deinit'd");
  g_object_unref (task);
}

void
on_user_cancelled (GCancellable *, gpointer data)
{
  g_cancellable_cancel (static_cast<AsyncCall *> (data)->cancellable);
}

void
on_call_done (GObject *source, GAsyncResult *result, gpointer data)
{
  auto *call = static_cast<AsyncCall *> (data);
  GError *error = nullptr;
  GVariant *reply = g_dbus_proxy_call_finish (G_DBUS_PROXY (source), result, &error);
  if (call->task != nullptr)
    {
      GTask *task = take_task (call);
      if (reply != nullptr)
        g_task_return_pointer (task, reply, reinterpret_cast<GDestroyNotify> (g_variant_unref));
      else if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        {
          /* GIO fails the calls of a closed connection before the name
           * watch reports the loss: a lost bus is a vanishing, and ends
           * the call as any other does. */
          g_error_free (error);
          g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                   "The call was cancelled: the bus connection closed");
        }
      else
        g_task_return_error (task, error);
      g_object_unref (task);
    }
  else
    {
      if (reply != nullptr)
        g_variant_unref (reply);
      if (error != nullptr)
        g_error_free (error);
    }
  g_object_unref (call->cancellable);
  unref (call->state);
  delete call;
}

G_GNUC_PRINTF (6, 7) void
refuse (HalvixPluginDbus *plugin, GVariant *parameters, GAsyncReadyCallback callback,
        gpointer user_data, GIOErrorEnum code, const char *format, ...)
{
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  va_list args;
  va_start (args, format);
  GError *error = g_error_new_valist (G_IO_ERROR, code, format, args);
  va_end (args);
  GTask *task = g_task_new (nullptr, nullptr, callback, user_data);
  g_task_set_source_tag (task, call_tag ());
  g_task_set_task_data (task, plugin, nullptr);
  g_task_return_error (task, error);
  g_object_unref (task);
}

void
cancel_matching (State *state, const HalvixPluginDbusConnection *record)
{
  /* Ending one never completes another inside this loop: outcomes wait
   * for a later iteration. */
  AsyncCall *call = state->calls;
  while (call != nullptr)
    {
      AsyncCall *next = call->next;
      if (record == nullptr || call->record == record)
        end_cancelled (call);
      call = next;
    }
}

}  // namespace

void
cancel_calls_of (State *state, const HalvixPluginDbusConnection *record)
{
  cancel_matching (state, record);
}

void
cancel_all_calls (State *state)
{
  cancel_matching (state, nullptr);
}

}  // namespace halvix::objects

using namespace halvix::objects;

HALVIX_EXPORT void
halvix_plugin_dbus_method_call_async (HalvixPluginDbus *plugin, int id, const gchar *method_name,
                                      GVariant *parameters, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data)
{
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
  if (record == nullptr)
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_NOT_FOUND,
                   "No object path is registered for id %d", id);
  if (record->method_proxy == nullptr)
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_NOT_CONNECTED,
                   "No method proxy for id %d: the service is not up or its proxy "
                   "could not be made", id);
  /* GIO answers these with a critical and no error. */
  if (method_name == nullptr || !g_dbus_is_member_name (method_name))
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_INVALID_ARGUMENT,
                   "Not a D-Bus method name: %s", method_name ? method_name : "(null)");
  if (parameters != nullptr && !g_variant_is_of_type (parameters, G_VARIANT_TYPE_TUPLE))
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_INVALID_ARGUMENT,
                   "The parameters of a call must be a tuple");

  halvix::dbus::name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_METHOD,
                                plugin->interface_name, method_name,
                                parameters != nullptr ? g_variant_get_type_string (parameters)
                                                      : "()");
  State *state = ensure (plugin);
  auto *call = new AsyncCall;
  call->state = ref (state);
  call->record = record;
  call->cancellable = g_cancellable_new ();
  call->task = g_task_new (nullptr, call->cancellable, callback, user_data);
  g_task_set_source_tag (call->task, call_tag ());
  g_task_set_task_data (call->task, plugin, nullptr);
  /* The proxy's answer is the outcome, even one that raced a cancellation. */
  g_task_set_check_cancellable (call->task, FALSE);
  call->next = state->calls;
  if (state->calls != nullptr)
    state->calls->prev = call;
  state->calls = call;
  if (cancellable != nullptr)
    {
      /* Runs at once when @cancellable is cancelled already. */
      call->user_cancellable = G_CANCELLABLE (g_object_ref (cancellable));
      call->user_handler = g_cancellable_connect (cancellable, G_CALLBACK (on_user_cancelled),
                                                  call, nullptr);
    }
  g_dbus_proxy_call (record->method_proxy, method_name, parameters, G_DBUS_CALL_FLAGS_NONE, -1,
                     call->cancellable, on_call_done, call);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call_finish (HalvixPluginDbus *plugin, GAsyncResult *result,
                                       GError **error)
{
  if (!g_task_is_valid (result, nullptr) ||
      g_task_get_source_tag (G_TASK (result)) != call_tag () ||
      g_task_get_task_data (G_TASK (result)) != plugin)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                           "Not the result of a call on this plugin");
      return nullptr;
    }
  return static_cast<GVariant *> (g_task_propagate_pointer (G_TASK (result), error));
}
