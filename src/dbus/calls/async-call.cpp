/* One asynchronous method call on a record's method proxy, bound to the
 * record and to the appearance: it ends cancelled at a vanishing, at the
 * record's removal or replacement and at deinit. A call may carry Unix
 * file descriptors both ways.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "objects/object-follower.h"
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
  bool                              with_fds = false;  /* its reply's handles are checked */
  bool                              direct = false;    /* on the connection, not the proxy */
};

/* What a call's task returns: the reply and the descriptors that came
 * with it, for either finish. */
struct Reply {
  GVariant    *value = nullptr;
  GUnixFDList *fds = nullptr;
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
free_reply (gpointer data)
{
  auto *reply = static_cast<Reply *> (data);
  if (reply->value != nullptr)
    g_variant_unref (reply->value);
  g_clear_object (&reply->fds);
  delete reply;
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
  GUnixFDList *received = nullptr;
  GVariant *reply =
      call->direct ? g_dbus_connection_call_with_unix_fd_list_finish (G_DBUS_CONNECTION (source),
                                                                     &received, result, &error)
                   : g_dbus_proxy_call_with_unix_fd_list_finish (G_DBUS_PROXY (source), &received,
                                                                 result, &error);
  if (call->with_fds)
    reply = halvix::dbus::take_fd_reply (reply, std::exchange (received, nullptr), &received,
                                         &error);
  else
    g_clear_object (&received);
  if (call->task != nullptr)
    {
      GTask *task = take_task (call);
      if (reply != nullptr)
        g_task_return_pointer (task, new Reply{reply, received}, free_reply);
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
      g_clear_object (&received);
    }
  g_object_unref (call->cancellable);
  unref (call->state);
  delete call;
}

void
refuse_with (HalvixPluginDbus *plugin, GVariant *parameters, GAsyncReadyCallback callback,
             gpointer user_data, GError *error)
{
  if (parameters != nullptr)
    g_variant_unref (g_variant_ref_sink (parameters));
  GTask *task = g_task_new (nullptr, nullptr, callback, user_data);
  g_task_set_source_tag (task, call_tag ());
  g_task_set_task_data (task, plugin, nullptr);
  g_task_return_error (task, error);
  g_object_unref (task);
}

G_GNUC_PRINTF (6, 7) void
refuse (HalvixPluginDbus *plugin, GVariant *parameters, GAsyncReadyCallback callback,
        gpointer user_data, GIOErrorEnum code, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  GError *error = g_error_new_valist (G_IO_ERROR, code, format, args);
  va_end (args);
  refuse_with (plugin, parameters, callback, user_data, error);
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

namespace {

/* The checks and the start of the asynchronous method calls: on the
 * method proxy, or, with @interface_name, on the connection to the owner. */
void
start_call (HalvixPluginDbus *plugin, int id, const gchar *interface_name,
            const gchar *method_name, GVariant *parameters, bool with_fds,
            GUnixFDList *fd_list, GCancellable *cancellable, GAsyncReadyCallback callback,
            gpointer user_data)
{
  GError *refusal = nullptr;
  if (interface_name != nullptr &&
      !halvix::dbus::check_interface_call (plugin, id, interface_name, method_name, parameters,
                                           &refusal))
    return refuse_with (plugin, parameters, callback, user_data, refusal);
  const auto *record = static_cast<const HalvixPluginDbusConnection *> (
      g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
  if (record == nullptr)
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_NOT_FOUND,
                   "No object path is registered for id %d", id);
  if (interface_name == nullptr && record->method_proxy == nullptr)
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_NOT_CONNECTED,
                   "No method proxy for id %d: the service is not up or its proxy "
                   "could not be made", id);
  /* GIO answers these with a critical and no error. */
  if (!halvix::dbus::check_method (method_name, parameters, &refusal))
    return refuse_with (plugin, parameters, callback, user_data, refusal);
  if (fd_list != nullptr && !G_IS_UNIX_FD_LIST (fd_list))
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_INVALID_ARGUMENT,
                   "The descriptor list of a call must be a GUnixFDList");
  /* GIO would send these as they are. */
  gint32 handle = 0;
  if (with_fds && halvix::dbus::handle_outside (parameters, fd_list, &handle))
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_INVALID_ARGUMENT,
                   "The parameters name file descriptor %" G_GINT32_FORMAT
                   " but the call carries %" G_GINT32_FORMAT, handle,
                   halvix::dbus::fd_count (fd_list));

  halvix::dbus::name_check_use (plugin, id, HALVIX_PLUGIN_DBUS_MEMBER_METHOD,
                                interface_name != nullptr ? interface_name
                                                          : plugin->interface_name,
                                method_name,
                                parameters != nullptr ? g_variant_get_type_string (parameters)
                                                      : "()");
  State *state = ensure (plugin);
  auto *call = new AsyncCall;
  call->state = ref (state);
  call->record = record;
  call->with_fds = with_fds;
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
  if (interface_name != nullptr)
    {
      call->direct = true;
      g_dbus_connection_call_with_unix_fd_list (
          state->connection, state->owner.c_str (), record->object_path, interface_name,
          method_name, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, fd_list,
          call->cancellable, on_call_done, call);
      return;
    }
  g_dbus_proxy_call_with_unix_fd_list (record->method_proxy, method_name, parameters,
                                       G_DBUS_CALL_FLAGS_NONE, -1, fd_list, call->cancellable,
                                       on_call_done, call);
}

/* The outcome of either call, @out_fd_list (nullable) given its
 * descriptors. */
GVariant *
finish_call (HalvixPluginDbus *plugin, GUnixFDList **out_fd_list, GAsyncResult *result,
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
  auto *reply = static_cast<Reply *> (g_task_propagate_pointer (G_TASK (result), error));
  if (reply == nullptr)
    return nullptr;
  GVariant *value = std::exchange (reply->value, nullptr);
  if (out_fd_list != nullptr)
    *out_fd_list = std::exchange (reply->fds, nullptr);
  free_reply (reply);
  return value;
}

}  // namespace

HALVIX_EXPORT void
halvix_plugin_dbus_method_call_async (HalvixPluginDbus *plugin, int id, const gchar *method_name,
                                      GVariant *parameters, GCancellable *cancellable,
                                      GAsyncReadyCallback callback, gpointer user_data)
{
  start_call (plugin, id, nullptr, method_name, parameters, false, nullptr, cancellable, callback,
              user_data);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call_finish (HalvixPluginDbus *plugin, GAsyncResult *result,
                                       GError **error)
{
  return finish_call (plugin, nullptr, result, error);
}

HALVIX_EXPORT void
halvix_plugin_dbus_method_call_with_unix_fd_list_async (HalvixPluginDbus *plugin, int id,
                                                        const gchar *method_name,
                                                        GVariant *parameters,
                                                        GUnixFDList *fd_list,
                                                        GCancellable *cancellable,
                                                        GAsyncReadyCallback callback,
                                                        gpointer user_data)
{
  start_call (plugin, id, nullptr, method_name, parameters, true, fd_list, cancellable, callback,
              user_data);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_method_call_with_unix_fd_list_finish (HalvixPluginDbus *plugin,
                                                         GUnixFDList **out_fd_list,
                                                         GAsyncResult *result, GError **error)
{
  if (out_fd_list != nullptr)
    *out_fd_list = nullptr;
  return finish_call (plugin, out_fd_list, result, error);
}

HALVIX_EXPORT void
halvix_plugin_dbus_call_interface_async (HalvixPluginDbus *plugin, int id,
                                         const gchar *interface_name, const gchar *method_name,
                                         GVariant *parameters, GCancellable *cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data)
{
  if (interface_name == nullptr)
    return refuse (plugin, parameters, callback, user_data, G_IO_ERROR_INVALID_ARGUMENT,
                   "Not a D-Bus interface name: (null)");
  start_call (plugin, id, interface_name, method_name, parameters, false, nullptr, cancellable,
              callback, user_data);
}

HALVIX_EXPORT GVariant *
halvix_plugin_dbus_call_interface_finish (HalvixPluginDbus *plugin, GAsyncResult *result,
                                          GError **error)
{
  return finish_call (plugin, nullptr, result, error);
}
