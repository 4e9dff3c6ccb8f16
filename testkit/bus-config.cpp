/* The private bus's files: its configuration (built in or the test's own,
 * with limits and extra policy) and the activation files of its services.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <string>

namespace halvix::testkit {

namespace {

// Builds the text files a bus daemon reads, from the settings held in a HalvixTestBus.
// write_config joins a fixed head, a base policy, the bus's own additions and the closing tag;
// write_service_file turns an argument vector into an activation entry. Both write below the bus's
// directory, which has to exist by then, as does its services subdirectory.
constexpr char kConfigHead[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n";

/* Everything allowed; the address comes from the command line. */
constexpr char kBuiltinConfig[] =
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow own=\"*\"/>\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow receive_sender=\"*\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "  </policy>\n";

std::string
markup_escape (const std::string &text)
{
  CharPtr escaped (g_markup_escape_text (text.c_str (), -1));
  return escaped.get ();
}

}  // namespace

std::string
socket_path (const HalvixTestBus *bus)
{
  return bus->dir + "/bus";
}

bool
write_config (const HalvixTestBus *bus, const std::string &path, GError **error)
{
  std::string xml = kConfigHead;
  // The base comes first because later policy rules win in a bus configuration, so the limit and
  // the extra configuration below can refine it.
  if (bus->config_file.empty ())
    xml += kBuiltinConfig;
  else
    xml += "  <include>" + markup_escape (bus->config_file) + "</include>\n";
  xml += "  <servicedir>" + markup_escape (bus->dir + "/services") + "</servicedir>\n";
  // Zero writes no limit element, which leaves the base configuration's value or the daemon's
  // default in force.
  if (bus->max_match_rules > 0)
    xml += "  <limit name=\"max_match_rules_per_connection\">" +
           std::to_string (bus->max_match_rules) + "</limit>\n";
  // Goes in unescaped, since it is markup itself; paths are escaped.
  xml += bus->extra_config;
  xml += "</busconfig>\n";
  return g_file_set_contents (path.c_str (), xml.c_str (), -1, error);
}

bool
write_service_file (const HalvixTestBus *bus, const char *name, const char *const *argv,
                    GError **error)
{
  std::string exec;
  for (const char *const *arg = argv; *arg != nullptr; arg++)
    {
      // Quoting each argument by itself keeps its spaces inside it: {"my prog", "-v"} becomes 'my
      // prog' '-v'.
      CharPtr quoted (g_shell_quote (*arg));
      if (!exec.empty ())
        exec += ' ';
      exec += quoted.get ();
    }
  const std::string text = "[D-BUS Service]\nName=" + std::string (name) + "\nExec=" + exec + "\n";
  const std::string path = bus->dir + "/services/" + name + ".service";
  return g_file_set_contents (path.c_str (), text.c_str (), -1, error);
}

}  // namespace halvix::testkit
