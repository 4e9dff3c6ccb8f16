// Builds against the installed libhalvix from C++17: the header must compile
// as C++ with C linkage, and its records must keep the pinned layout, which
// is checked here at compile time.
//
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <halvix.h>
#include <evhost.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>

#include "pinned-abi.h"

// Compares offset and size as consumer.c does, but a mismatch stops the build and names the
// member. The asserts carry their own semicolons because the X-macro lists put nothing between
// their entries.
#define PIN_MEMBER(T, P, m)                                                    \
  static_assert (offsetof (T, m) == offsetof (P, m), #T "." #m " moved");      \
  static_assert (sizeof (T::m) == sizeof (P::m), #T "." #m " changed size");
// Standard layout is what makes offsetof well defined for these records in C++, so it is asserted
// along with the size.
#define PIN_RECORD(T, P)                                                       \
  static_assert (std::is_standard_layout_v<T>, #T " is not standard-layout");  \
  static_assert (sizeof (T) == sizeof (P), "size of " #T " changed");

// Expanded at namespace scope, so the layout is settled before any of the program can run.
PINNED_PLUGIN_MEMBERS (PIN_MEMBER)
PINNED_RECORDS (PIN_RECORD)

static_assert (HALVIX_CHECK_VERSION (HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION,
                                     HALVIX_MICRO_VERSION),
               "HALVIX_CHECK_VERSION refuses the header's own version");

namespace {

int failures = 0;

void
check (bool ok, const char *what)
{
  if (!ok)
    {
      std::fprintf (stderr, "consumer (C++): %s\n", what);
      failures++;
    }
}

}  // namespace

int
main ()
{
  const std::string version = std::to_string (HALVIX_MAJOR_VERSION) + "." +
                              std::to_string (HALVIX_MINOR_VERSION) + "." +
                              std::to_string (HALVIX_MICRO_VERSION);
  check (version == HALVIX_PC_VERSION,
         "the header's version macros differ from the version in halvix.pc");

  EvhostProducer *producer = evhost_producer_new ();
  std::string json;
  evhost_producer_set_sink (
      producer,
      [] (const EvhostEvent *event, gpointer user_data) {
        // The text belongs to this callback: the string takes a copy, then the original is freed.
        char *text = evhost_event_to_json (event);
        *static_cast<std::string *> (user_data) = text;
        g_free (text);
      },
      &json);

  HalvixPluginDbus *plugin = halvix_plugin_dbus_new (&producer);
  // The declare and dispatch functions take the base record, which is reached through the member
  // and needs no cast.
  HalvixPlugin *base = &plugin->parent;
  // Writable arrays, because a string literal in C++ does not convert to the non-const pointers
  // that these functions take.
  static char name[] = "consumer-cpp";
  static char key[] = "key";
  static char value[] = "value";

  check (halvix_plugin_declare_event (base, 0, name, nullptr), "declare failed");
  halvix_plugin_dispatch_event (base, 0, key, value);
  check (json == R"({"event":"consumer-cpp","handle":1,"values":{"key":"value"}})",
         "the host did not receive the dispatched pair");

  GError *error = nullptr;
  // Id 42 was never declared. A null list is valid in itself, so the refusal can only be about the
  // id.
  check (!halvix_plugin_dispatch_event_list (base, 42, nullptr, &error) &&
             g_error_matches (error, HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED),
         "an undeclared id was not refused with HALVIX_PLUGIN_ERROR_FAILED");
  g_clear_error (&error);

  // Destroyed while the producer is still alive, since the plugin withdraws its event there;
  // handle 1 is the one from the JSON above.
  halvix_plugin_dbus_destroy (plugin);
  check (!evhost_producer_is_declared (producer, 1), "destroy left the event declared");
  evhost_producer_free (producer);
  return failures == 0 ? 0 : 1;
}
