// Builds against the installed halvix.hpp, the header-only C++ layer, from
// C++17 through pkg-config only (check.sh builds it with and without
// exceptions and RTTI), and runs the layer's plain-plugin path against the
// installed stand-in host: declare, dispatch typed pairs, get a refusal back
// as an error value.
//
// SPDX-License-Identifier: LGPL-2.1-or-later
#include <halvix.hpp>
#include <evhost.h>

#include <cstdio>
#include <string>
#include <type_traits>

static_assert (!std::is_copy_constructible_v<halvix::Plugin> &&
                   !std::is_move_constructible_v<halvix::Plugin>,
               "a plugin owns a record the library points into");

namespace {

int failures = 0;

void
check (bool ok, const char *what)
{
  if (!ok)
    {
      std::fprintf (stderr, "consumer (halvix.hpp): %s\n", what);
      failures++;
    }
}

}  // namespace

int
main ()
{
  EvhostProducer *producer = evhost_producer_new ();
  std::string json;
  evhost_producer_set_sink (
      producer,
      [] (const EvhostEvent *event, gpointer user_data) {
        char *text = evhost_event_to_json (event);
        *static_cast<std::string *> (user_data) = text;
        g_free (text);
      },
      &json);

  {
    halvix::Plugin plugin (&producer);
    static char name[] = "consumer-hpp";
    check (static_cast<bool> (plugin.declare (0, name)), "declare failed");

    const std::string owner = ":1.7";
    auto sent = plugin.dispatch (0, halvix::pair ("name", "org.example.A"),
                                 halvix::pair ("new_owner", owner));
    check (static_cast<bool> (sent), "a typed dispatch failed");
    check (json == R"({"event":"consumer-hpp","handle":1,"values":{"name":"org.example.A","new_owner":":1.7"}})",
           "the host did not receive the typed pairs in order");

    auto refused = plugin.dispatch (42, halvix::pair ("key", "value"));
    check (!refused && refused.error ().matches (HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED),
           "an undeclared id was not refused with HALVIX_PLUGIN_ERROR_FAILED");
  }

  // The plugin is gone with its scope: nothing of it stays declared.
  check (!evhost_producer_is_declared (producer, 1), "the plugin's destructor left its event declared");
  evhost_producer_free (producer);
  if (failures == 0)
    std::printf ("consumer (halvix.hpp): ok\n");
  return failures == 0 ? 0 : 1;
}
