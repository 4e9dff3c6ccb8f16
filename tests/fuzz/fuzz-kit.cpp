/* Fuzz target: the test kit's reading of what its child processes hand
 * it. The first byte picks the reader:
 *  - even: the rest is what a child writes on its standard output pipe
 *    (the bus daemon's address line is read this way): read_line() must
 *    return each line in order and stop at the end, whatever the bytes;
 *  - odd: the rest is a mock's reply (a type string, a NUL, the
 *    serialised value, read as untrusted): a reply that is not a list of
 *    calls is an error, never a critical or a crash.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "fuzz-common.h"

#include "testkit-private.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

void
read_lines (const std::uint8_t *data, std::size_t size)
{
  /* Fits in a pipe without a reader. */
  size = size < 4096 ? size : 4096;
  int fds[2];
  FUZZ_CHECK (pipe (fds) == 0);
  std::size_t written = 0;
  while (written < size)
    {
      const ssize_t n = write (fds[1], data + written, size - written);
      FUZZ_CHECK (n > 0);
      written += static_cast<std::size_t> (n);
    }
  close (fds[1]);
  std::string all, line;
  const gint64 deadline = g_get_monotonic_time () + 5 * G_TIME_SPAN_SECOND;
  while (halvix::testkit::read_line (fds[0], deadline, &line))
    all += line + "\n";
  close (fds[0]);
  /* Every complete line, in order; a last one without its newline is not. */
  const std::string input (reinterpret_cast<const char *> (data), size);
  const std::size_t end = input.rfind ('\n');
  FUZZ_CHECK (all == (end == std::string::npos ? "" : input.substr (0, end + 1)));
}

void
count_calls (const std::uint8_t *data, std::size_t size)
{
  const auto *nul = static_cast<const std::uint8_t *> (std::memchr (data, 0, size));
  if (nul == nullptr)
    return;
  const std::string type (reinterpret_cast<const char *> (data),
                          static_cast<std::size_t> (nul - data));
  if (!g_variant_type_string_is_valid (type.c_str ()) ||
      !g_variant_type_is_definite (G_VARIANT_TYPE (type.c_str ())))
    return;
  GBytes *bytes = g_bytes_new (nul + 1, size - static_cast<std::size_t> (nul + 1 - data));
  GVariant *reply = g_variant_ref_sink (
      g_variant_new_from_bytes (G_VARIANT_TYPE (type.c_str ()), bytes, FALSE));
  g_bytes_unref (bytes);
  GError *error = nullptr;
  const int n = halvix::testkit::count_method_calls (reply, &error);
  const bool list = g_variant_is_of_type (reply, G_VARIANT_TYPE ("(a*)"));
  FUZZ_CHECK ((n >= 0) == list);
  FUZZ_CHECK ((error != nullptr) == !list);
  g_clear_error (&error);
  g_variant_unref (reply);
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  halvix::fuzz::make_criticals_fatal ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size)
{
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0)
    read_lines (data + 1, size - 1);
  else
    count_calls (data + 1, size - 1);
  return 0;
}
