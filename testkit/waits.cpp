/* Bounded waits: iterating the thread-default main context until a
 * condition holds or the time runs out, and draining what it has ready.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

namespace halvix::testkit {

gint64
deadline_after (guint timeout_ms)
{
  return g_get_monotonic_time () + static_cast<gint64> (bound (timeout_ms)) * 1000;
}

}  // namespace halvix::testkit

using halvix::testkit::bound;

gboolean
halvix_test_wait_until (HalvixTestConditionFunc done, gpointer user_data, const char *what,
                        guint timeout_ms, GError **error)
{
  g_return_val_if_fail (done != nullptr, FALSE);

  const guint timeout = bound (timeout_ms);
  GMainContext *context = g_main_context_ref_thread_default ();
  bool timed_out = false;
  GSource *timer = g_timeout_source_new (timeout);
  g_source_set_callback (
      timer,
      [] (gpointer flag) -> gboolean {
        *static_cast<bool *> (flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach (timer, context);

  bool ok;
  while (!(ok = done (user_data) != FALSE) && !timed_out)
    g_main_context_iteration (context, TRUE);

  g_source_destroy (timer);
  g_source_unref (timer);
  g_main_context_unref (context);
  if (!ok)
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timed out after %u ms waiting for %s",
                 timeout, what != nullptr ? what : "a condition");
  return ok;
}

void
halvix_test_drain_main_context (void)
{
  GMainContext *context = g_main_context_ref_thread_default ();
  /* Bounded: a source that is always ready must not hang the test. */
  for (int i = 0; i < 1000000 && g_main_context_iteration (context, FALSE); i++)
    {
    }
  g_main_context_unref (context);
}
