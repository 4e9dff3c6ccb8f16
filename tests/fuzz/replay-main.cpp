/* The regression runner of a fuzz target: feeds every file of the corpus
 * directories named on the command line to LLVMFuzzerTestOneInput, in
 * name order, once each. Built without the fuzzer runtime, so that the
 * plain, ASan and valgrind passes replay what the fuzzer found.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize (int *argc, char ***argv) __attribute__ ((weak));

int
main (int argc, char **argv)
{
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize (&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++)
    {
      GError *error = nullptr;
      GDir *dir = g_dir_open (argv[i], 0, &error);
      if (dir == nullptr)
        {
          std::fprintf (stderr, "%s\n", error->message);
          g_error_free (error);
          return 1;
        }
      while (const char *name = g_dir_read_name (dir))
        files.push_back (std::string (argv[i]) + "/" + name);
      g_dir_close (dir);
    }
  std::sort (files.begin (), files.end ());
  for (const std::string &file : files)
    {
      gchar *contents = nullptr;
      gsize length = 0;
      if (!g_file_get_contents (file.c_str (), &contents, &length, nullptr))
        {
          std::fprintf (stderr, "could not read %s\n", file.c_str ());
          return 1;
        }
      LLVMFuzzerTestOneInput (reinterpret_cast<const std::uint8_t *> (contents), length);
      g_free (contents);
    }
  std::printf ("replayed %zu inputs\n", files.size ());
  return files.empty () ? 1 : 0;
}
