/* What the fuzz targets share: a check that stops the run like a crash,
 * and GLib's criticals made fatal (a critical is how GLib reports misuse).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition)                                                          \
  do                                                                                   \
    {                                                                                  \
      if (!(condition))                                                                \
        {                                                                              \
          std::fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,       \
                        #condition);                                                   \
          std::abort ();                                                               \
        }                                                                              \
    }                                                                                  \
  while (0)

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t *data, std::size_t size);
extern "C" int LLVMFuzzerInitialize (int *argc, char ***argv);

namespace halvix::fuzz {

inline void
make_criticals_fatal ()
{
  g_log_set_always_fatal (static_cast<GLogLevelFlags> (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
}

/* Reads the input front to back; past the end every read is 0. */
class Reader {
 public:
  Reader (const std::uint8_t *data, std::size_t size) : data_ (data), size_ (size) {}
  bool        done () const { return pos_ >= size_; }
  std::uint8_t byte () { return pos_ < size_ ? data_[pos_++] : 0; }
  /* Up to @n bytes, as they are. */
  const std::uint8_t *take (std::size_t n, std::size_t *got)
  {
    *got = n < size_ - pos_ ? n : size_ - pos_;
    const std::uint8_t *at = data_ + pos_;
    pos_ += *got;
    return at;
  }

 private:
  const std::uint8_t *data_;
  std::size_t         size_;
  std::size_t         pos_ = 0;
};

}  // namespace halvix::fuzz
