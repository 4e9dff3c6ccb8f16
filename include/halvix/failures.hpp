/* libhalvix — a plugin's failure log, in the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/failures.hpp
 * @brief halvix::Failures: one warning and one count for each operation of
 * a plugin that failed.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_FAILURES
#define HALVIX_HPP_FAILURES

#include <halvix/result.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/**
 * @brief What a plugin reports of its failed operations: each one logs one
 * warning in the plugin's log domain and adds one to count(), which a
 * plugin hands its host when it stops.
 *
 *     halvix::Failures failures{ G_LOG_DOMAIN };
 *     failures.check (dbus.watch (PATH, name, path, iface), "Could not watch %s", name);
 *     // on failure: "Could not watch org.example.Service: <the error's message>"
 *
 * Not thread-safe, like the plugin it belongs to.
 */
class Failures {
 public:
  /** @param log_domain the domain of the warnings, usually G_LOG_DOMAIN;
   *   kept by pointer (a string literal) */
  explicit Failures (const char *log_domain) noexcept : domain_ (log_domain) {}

  /** Logs one warning and counts it.
   * @param format a printf() format, then its arguments */
  G_GNUC_PRINTF (2, 3) void warn (const char *format, ...) noexcept
  {
    va_list args;
    va_start (args, format);
    g_logv (domain_, G_LOG_LEVEL_WARNING, format, args);
    va_end (args);
    count_++;
  }

  /** Nothing when @p result succeeded; otherwise one warning, the
   * formatted text then ": " and the error's message, counted.
   * @param result what an operation returned
   * @param format a printf() format, then its arguments
   * @return whether @p result succeeded */
  template <class T>
  G_GNUC_PRINTF (3, 4) bool check (const Result<T> &result, const char *format, ...) noexcept
  {
    if (result)
      return true;
    va_list args;
    va_start (args, format);
    gchar *what = g_strdup_vprintf (format, args);
    va_end (args);
    g_log (domain_, G_LOG_LEVEL_WARNING, "%s: %s", what, result.error ().message ());
    g_free (what);
    count_++;
    return false;
  }

  /** Nothing when @p ok; otherwise one warning, the formatted text,
   * counted: for the operations that say only yes or no, such as
   * declare().
   * @param ok what an operation returned
   * @param format a printf() format, then its arguments
   * @return @p ok */
  G_GNUC_PRINTF (3, 4) bool check (bool ok, const char *format, ...) noexcept
  {
    if (ok)
      return true;
    va_list args;
    va_start (args, format);
    g_logv (domain_, G_LOG_LEVEL_WARNING, format, args);
    va_end (args);
    count_++;
    return false;
  }

  /** @return the number of failures logged so far */
  guint count () const noexcept { return count_; }

 private:
  const char *domain_;
  guint       count_ = 0;
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix
#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_FAILURES */
