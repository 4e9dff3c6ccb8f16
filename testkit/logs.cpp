/* Logs: the process-wide guard that reports unexpected warnings, and
 * captures that take a domain's messages.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <string>
#include <vector>

using namespace halvix::testkit;

namespace {

// GLib log messages take one of two routes here. A process-wide writer passes errors, criticals
// and warnings to guard_report, or fails the running GLib test when no callback is set, and then
// lets GLib print them. A capture instead sets a handler on one domain and stores what g_log sends
// there, so those messages do not reach the writer. A capture must therefore exist before the code
// that is expected to warn, and freeing it gives the domain back to the guard.
HalvixTestReportFunc guard_report = nullptr;
gpointer             guard_data = nullptr;

GLogWriterOutput
guard_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
    {
      const char *domain = "(default)";
      const char *message = "";
      for (gsize i = 0; i < n_fields; i++)
        {
          // A negative length marks a NUL-terminated string. A field with an explicit length may
          // lack the NUL that the formatting below needs, so it is passed over and the default
          // stays.
          if (g_strcmp0 (fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char *> (fields[i].value);
          else if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
            message = static_cast<const char *> (fields[i].value);
        }
      CharPtr text (g_strdup_printf ("Unexpected log message in %s: %s", domain, message));
      if (guard_report != nullptr)
        guard_report (text.get (), guard_data);
      else if (g_test_initialized ())
        g_test_fail ();
    }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

}  // namespace

void
halvix_test_log_guard_install (HalvixTestReportFunc report, gpointer user_data)
{
  static bool installed = false;
  guard_report = report;
  guard_data = user_data;
  if (!installed)
    {
      installed = true;
      // GLib accepts a writer function only once per process, so later installs just swap the
      // callback and its data.
      g_log_set_writer_func (guard_writer, nullptr, nullptr);
    }
}

struct _HalvixTestLogCapture {
  std::string              domain;
  guint                    handler_id = 0;
  std::vector<std::string> messages;
};

HalvixTestLogCapture *
halvix_test_log_capture_new (const char *domain, GLogLevelFlags levels)
{
  auto *capture = new HalvixTestLogCapture ();
  capture->domain = domain != nullptr ? domain : "";
  GLogFunc handle = [] (const gchar *, GLogLevelFlags, const gchar *message, gpointer self) {
    static_cast<HalvixTestLogCapture *> (self)->messages.emplace_back (message);
  };
  // GLib picks a handler only if its mask holds every bit of the message's level. Without these
  // two flags a warning that has been made fatal would bypass the capture.
  capture->handler_id = g_log_set_handler (
      domain, static_cast<GLogLevelFlags> (levels | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      handle, capture);
  return capture;
}

void
halvix_test_log_capture_free (HalvixTestLogCapture *capture)
{
  if (capture == nullptr)
    return;
  g_log_remove_handler (or_null (capture->domain), capture->handler_id);
  delete capture;
}

guint
halvix_test_log_capture_n_messages (const HalvixTestLogCapture *capture)
{
  g_return_val_if_fail (capture != nullptr, 0);
  return static_cast<guint> (capture->messages.size ());
}

// The string belongs to the capture: a further captured message, a clear or a free can invalidate
// the pointer.
const char *
halvix_test_log_capture_message (const HalvixTestLogCapture *capture, guint index)
{
  g_return_val_if_fail (capture != nullptr && index < capture->messages.size (), nullptr);
  return capture->messages[index].c_str ();
}

void
halvix_test_log_capture_clear (HalvixTestLogCapture *capture)
{
  g_return_if_fail (capture != nullptr);
  capture->messages.clear ();
}
