/* The kit's temporary directories: each is named after the process that
 * made it (halvix-testkit-PID-PURPOSE-XXXXXX in g_get_tmp_dir()), so that
 * the directories a killed test left behind can be told from those in use.
 * The first directory a process makes removes those of processes that are
 * gone; nothing runs before, so a process that links the kit and never
 * asks for a directory leaves the temporary directory alone.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace halvix::testkit;

namespace {

constexpr char kPrefix[] = "halvix-testkit-";

/* The pid a kit directory's name gives, or 0 for another name. */
pid_t
owner_of (const char *name)
{
  if (!g_str_has_prefix (name, kPrefix))
    return 0;
  const char *digits = name + strlen (kPrefix);
  char *end = nullptr;
  const guint64 pid = g_ascii_strtoull (digits, &end, 10);
  if (end == digits || *end != '-' || pid == 0 || pid > INT_MAX)
    return 0;
  return static_cast<pid_t> (pid);
}

/* Pids are this pid namespace's: processes that share a temporary
 * directory across namespaces should each have a TMPDIR of their own. */
bool
is_gone (pid_t pid)
{
  /* This process has made no directory yet: one named after it is a dead
   * namesake's. EPERM is a live process of another user. */
  return pid == getpid () || (kill (pid, 0) != 0 && errno == ESRCH);
}

/* Removes @path and what it holds, never following a link out of it. */
void
remove_tree (const std::string &path)
{
  struct stat st;
  if (lstat (path.c_str (), &st) != 0 || !S_ISDIR (st.st_mode) || st.st_uid != getuid ())
    return;
  nftw (
      path.c_str (),
      [] (const char *entry, const struct stat *, int, struct FTW *) -> int {
        remove (entry); /* another process may be removing it too */
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void
remove_stale_dirs ()
{
  const std::string tmp = g_get_tmp_dir ();
  GDir *dir = g_dir_open (tmp.c_str (), 0, nullptr);
  if (dir == nullptr)
    return;
  std::vector<std::string> stale;
  while (const char *name = g_dir_read_name (dir))
    {
      const pid_t pid = owner_of (name);
      if (pid != 0 && is_gone (pid))
        stale.push_back (tmp + "/" + name);
    }
  g_dir_close (dir);
  for (const std::string &path : stale)
    remove_tree (path);
}

std::once_flag swept;

}  // namespace

char *
halvix_test_make_temp_dir (const char *purpose, GError **error)
{
  g_return_val_if_fail (purpose != nullptr && purpose[0] != '\0', nullptr);
  std::call_once (swept, remove_stale_dirs);
  CharPtr name (g_strdup_printf ("%s%d-%s-XXXXXX", kPrefix, static_cast<int> (getpid ()), purpose));
  GError *local = nullptr;
  char *dir = g_dir_make_tmp (name.get (), &local);
  if (dir == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "Could not make a temporary directory for %s: %s", purpose, local->message);
      g_error_free (local);
    }
  return dir;
}
