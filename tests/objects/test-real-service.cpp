/* Following a real service's tree: the network daemon of Debian's
 * network-manager package, on the test's private bus, in network, mount
 * and PID namespaces of its own, with veth pairs made to come and go
 * there. Nothing touches the machine's devices, network or bus: the
 * daemon sees only its fresh network namespace, writes only to tmpfs
 * mounted over its state and configuration directories, and every link is
 * made inside the namespace. Skipped, with the reason, where that cannot
 * run (not root, no namespaces, the package missing).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>
#include <halvix-testkit.h>
#include <halvix-testkit.hpp>

#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char kDaemon[] = "/usr/sbin/NetworkManager";
constexpr char kName[] = "org.freedesktop.NetworkManager";
constexpr char kManager[] = "/org/freedesktop";
constexpr char kDevice[] = "org.freedesktop.NetworkManager.Device";
constexpr char kVeth[] = "org.freedesktop.NetworkManager.Device.Veth";
constexpr char kSettingsPath[] = "/org/freedesktop/NetworkManager/Settings";
constexpr char kSettings[] = "org.freedesktop.NetworkManager.Settings";
constexpr char kConnection[] = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

/* Why the test cannot run here, or "" when it can. */
std::string
cannot_run ()
{
  if (geteuid () != 0)
    return "needs root for its namespaces";
  if (!g_file_test (kDaemon, G_FILE_TEST_IS_EXECUTABLE))
    return std::string (kDaemon) + " is missing (Debian package network-manager)";
  for (const char *tool : {"unshare", "ip"})
    if (gchar *path = g_find_program_in_path (tool); path != nullptr)
      g_free (path);
    else
      return std::string (tool) + " is missing";
  gint status = 1;
  const char *probe[] = {"unshare", "--net", "--mount", "--pid", "--fork", "true", nullptr};
  if (!g_spawn_sync (nullptr, const_cast<char **> (probe), nullptr, G_SPAWN_SEARCH_PATH,
                     nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status (status, nullptr))
    return "cannot make network, mount and PID namespaces here";
  return "";
}

/* The daemon's namespaces, with a shell in them that reads commands from
 * the test ("add NAME", "del NAME", "mtu NAME VALUE") and dies with the
 * test: it is PID 1 of its namespace, so the daemon goes with it. /proc
 * stays the machine's: the daemon looks callers up there by the PIDs the
 * bus gives, and refuses what changes its settings when it cannot. */
constexpr char kScript[] = R"SH(
set -e
for dir in /run /var/lib/NetworkManager /etc/NetworkManager; do
  [ -d "$dir" ] && mount -t tmpfs halvix-test "$dir"
done
mkdir -p /run/NetworkManager
ip link set lo up
"$1" --no-daemon --config="$2" --config-dir=/run/NetworkManager \
  --state-file=/run/NetworkManager/state --pid-file=/run/NetworkManager/pid >"$3" 2>&1 &
while read -r verb name value; do
  case $verb in
    add) ip link add "$name" type veth peer name "${name}p" ;;
    del) ip link del "$name" ;;
    mtu) ip link set "$name" mtu "$value" ;;
  esac
done
)SH";

/* Devices are left unmanaged: the daemon only reports them. */
constexpr char kConfig[] = "[main]\n"
                           "plugins=keyfile\n"
                           "no-auto-default=*\n"
                           "dns=none\n"
                           "rc-manager=unmanaged\n"
                           "[keyfile]\n"
                           "path=/run/NetworkManager/connections\n"
                           "unmanaged-devices=*\n"
                           "[logging]\n"
                           "level=WARN\n";

void
die_with_parent (gpointer)
{
  prctl (PR_SET_PDEATHSIG, SIGKILL);
}

class RealService : public halvix::testkit::Test {
 protected:
  ~RealService () override
  {
    if (plugin_ != nullptr)
      halvix_plugin_dbus_destroy (plugin_);
    if (namespaces_ != nullptr)
      {
        g_subprocess_force_exit (namespaces_);
        g_subprocess_wait (namespaces_, nullptr, nullptr);
        g_object_unref (namespaces_);
      }
    if (!dir_.empty ())
      {
        for (const char *file : {"/nm.conf", "/nm.log"})
          g_remove ((dir_ + file).c_str ());
        g_rmdir (dir_.c_str ());
      }
  }

  void SetUp () override
  {
    const std::string reason = cannot_run ();
    if (!reason.empty ())
      GTEST_SKIP () << "Real-service test skipped: " << reason;
    halvix::testkit::Test::SetUp ();
  }

  /* Starts the daemon in its namespaces; it finds the private bus at
   * DBUS_SYSTEM_BUS_ADDRESS, which the kit set. */
  void start_daemon ()
  {
    char *dir = halvix_test_make_temp_dir ("nm", nullptr);
    ASSERT_NE (dir, nullptr);
    dir_ = dir;
    g_free (dir);
    ASSERT_TRUE (g_file_set_contents ((dir_ + "/nm.conf").c_str (), kConfig, -1, nullptr));
    GSubprocessLauncher *launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDIN_PIPE);
    g_subprocess_launcher_set_child_setup (launcher, die_with_parent, nullptr, nullptr);
    GError *error = nullptr;
    const std::string config = dir_ + "/nm.conf";
    const std::string log_file = dir_ + "/nm.log";
    namespaces_ = g_subprocess_launcher_spawn (
        launcher, &error, "unshare", "--net", "--mount", "--pid", "--fork", "--kill-child", "sh", "-c", kScript, "sh", kDaemon, config.c_str (), log_file.c_str (),
        nullptr);
    g_object_unref (launcher);
    ASSERT_NE (namespaces_, nullptr) << error->message;
  }

  void command (const std::string &line)
  {
    const std::string text = line + "\n";
    GOutputStream *in = g_subprocess_get_stdin_pipe (namespaces_);
    ASSERT_TRUE (g_output_stream_write_all (in, text.data (), text.size (), nullptr, nullptr,
                                            nullptr));
    ASSERT_TRUE (g_output_stream_flush (in, nullptr, nullptr));
  }

  std::string daemon_log () const
  {
    gchar *text = nullptr;
    g_file_get_contents ((dir_ + "/nm.log").c_str (), &text, nullptr, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free (text);
    return out;
  }

  HalvixPluginDbus        *plugin_ = nullptr;

 public:
  GSubprocess             *namespaces_ = nullptr;
  std::string              dir_;
  std::vector<std::string> log;
  std::vector<int>         ids;
  bool                     up = false;
};

TEST_F (RealService, VethPairsThatComeAndGoAreFollowed)
{
  plugin_ = halvix_plugin_dbus_new (producer_ref ());
  plugin_->user_data = this;
  plugin_->service_up = [] (HalvixPluginDbus *p) {
    static_cast<RealService *> (p->user_data)->up = true;
  };
  halvix_plugin_dbus_set_lean (plugin_, TRUE);
  ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 1, kName, kManager, kDevice,
                                                    "org.freedesktop.DBus.Properties"));
  const char *const veth[] = {kVeth, nullptr};
  ASSERT_NE (halvix_plugin_dbus_follow_objects (
                 plugin_, kManager, veth, 1000, 1000,
                 [] (HalvixPluginDbus *, int id, const gchar *path, GVariant *interfaces,
                     gpointer data) {
                   auto *self = static_cast<RealService *> (data);
                   self->ids.push_back (id);
                   self->log.push_back (std::string ("+") + path);
                   GVariant *properties =
                       interfaces != nullptr ? g_variant_lookup_value (interfaces, kVeth, nullptr)
                                             : nullptr;
                   EXPECT_NE (properties, nullptr) << "the Veth interface's properties";
                   if (properties != nullptr)
                     g_variant_unref (properties);
                 },
                 [] (HalvixPluginDbus *, int, const gchar *path, GVariant *, gpointer data) {
                   static_cast<RealService *> (data)->log.push_back (std::string ("-") + path);
                 },
                 this, nullptr), 0u);

  start_daemon ();
  ASSERT_TRUE (wait_until ([&] { return up; }, "the daemon on the bus", 60000))
      << daemon_log ();
  command ("add hx0");
  ASSERT_TRUE (wait_until ([&] { return log.size () >= 2; }, "both ends of the pair", 30000))
      << daemon_log ();

  /* The followed ids are live records: read which link each one is. */
  std::vector<std::string> links;
  for (const int id : ids)
    {
      GError *error = nullptr;
      GVariant *reply = halvix_plugin_dbus_get_property (
          plugin_, id, g_variant_new ("(ss)", kDevice, "Interface"), &error);
      ASSERT_NE (reply, nullptr) << error->message;
      GVariant *value = nullptr;
      g_variant_get (reply, "(v)", &value);
      links.emplace_back (g_variant_get_string (value, nullptr));
      g_variant_unref (value);
      g_variant_unref (reply);
    }
  EXPECT_THAT (links, testing::UnorderedElementsAre ("hx0", "hx0p"));

  command ("del hx0");
  ASSERT_TRUE (wait_until ([&] { return log.size () >= 4; }, "both ends gone", 30000))
      << daemon_log ();
  EXPECT_THAT (std::vector<std::string> (log.begin () + 2, log.end ()),
               testing::UnorderedElementsAre ("-" + log[0].substr (1), "-" + log[1].substr (1)));
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 1u);
}

/* What one follower of the two-kind test reported. */
struct Followed {
  std::map<int, std::string> objects;  /* followed now: id -> path */
  int                        added = 0;
  int                        removed = 0;
  std::vector<std::string>   interface_events;
};

void
followed_added (HalvixPluginDbus *, int id, const gchar *path, GVariant *, gpointer data)
{
  auto *f = static_cast<Followed *> (data);
  f->objects[id] = path;
  f->added++;
}

void
followed_removed (HalvixPluginDbus *, int id, const gchar *, GVariant *, gpointer data)
{
  auto *f = static_cast<Followed *> (data);
  f->objects.erase (id);
  f->removed++;
}

void
followed_interface (HalvixPluginDbus *, int, const gchar *path, const gchar *interface_name,
                    GVariant *properties, gpointer data)
{
  static_cast<Followed *> (data)->interface_events.push_back (
      std::string (properties != nullptr ? "+" : "-") + path + " " + interface_name);
}

/* A cached value as text (strings bare), or "(not cached)". */
std::string
cached (HalvixPluginDbus *plugin, int id, const char *interface_name, const char *property)
{
  GVariant *value =
      halvix_plugin_dbus_object_get_cached_property (plugin, id, interface_name, property);
  if (value == nullptr)
    return "(not cached)";
  std::string text;
  if (g_variant_is_of_type (value, G_VARIANT_TYPE_STRING))
    text = g_variant_get_string (value, nullptr);
  else
    {
      gchar *printed = g_variant_print (value, FALSE);
      text = printed;
      g_free (printed);
    }
  g_variant_unref (value);
  return text;
}

std::vector<std::string>
interfaces_of (HalvixPluginDbus *plugin, int id)
{
  std::vector<std::string> out;
  gchar **names = halvix_plugin_dbus_object_get_interfaces (plugin, id);
  for (gchar **name = names; name != nullptr && *name != nullptr; name++)
    out.emplace_back (*name);
  g_strfreev (names);
  return out;
}

/* A string of an a{sa{sv}} settings reply, "" when it is not there. */
std::string
setting (GVariant *settings, const char *group, const char *key)
{
  std::string out;
  if (GVariant *entries = g_variant_lookup_value (settings, group, G_VARIANT_TYPE_VARDICT))
    {
      const gchar *text = nullptr;
      if (g_variant_lookup (entries, key, "&s", &text))
        out = text;
      g_variant_unref (entries);
    }
  return out;
}

/* One plugin follows devices and connection profiles of the one daemon,
 * in both proxy modes, keeping every interface: calls on any interface
 * the object has, refusals of those it lacks, the property cache and its
 * changes. The daemon announces each object with all its interfaces and
 * removes it with all of them, so no interface joins or leaves an object
 * that stays: none may be reported. */
class RealServiceModes : public RealService, public testing::WithParamInterface<bool> {};

TEST_P (RealServiceModes, DevicesAndConnectionsAreFollowedWithEveryInterface)
{
  plugin_ = halvix_plugin_dbus_new (producer_ref ());
  plugin_->user_data = this;
  plugin_->service_up = [] (HalvixPluginDbus *p) {
    static_cast<RealService *> (p->user_data)->up = true;
  };
  halvix_plugin_dbus_set_lean (plugin_, GetParam ());
  ASSERT_TRUE (
      halvix_plugin_dbus_setup_connection (plugin_, 1, kName, kManager, kDevice, kProperties));
  ASSERT_TRUE (
      halvix_plugin_dbus_setup_connection (plugin_, 2, kName, kSettingsPath, kDevice, kProperties));
  Followed devices, connections;
  const char *const device[] = {kDevice, nullptr};
  const char *const connection[] = {kConnection, nullptr};
  ASSERT_NE (halvix_plugin_dbus_follow_objects_full (
                 plugin_, kManager, device, 1000, 100, HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT,
                 followed_added, followed_removed, followed_interface, followed_interface,
                 &devices, nullptr), 0u);
  ASSERT_NE (halvix_plugin_dbus_follow_objects_full (
                 plugin_, kManager, connection, 2000, 100, HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT,
                 followed_added, followed_removed, followed_interface, followed_interface,
                 &connections, nullptr), 0u);

  start_daemon ();
  ASSERT_TRUE (wait_until ([&] { return up; }, "the daemon on the bus", 60000))
      << daemon_log ();
  command ("add hx0");
  ASSERT_TRUE (wait_until ([&] { return devices.objects.size () >= 3; },
                           "lo and both ends of the pair", 30000))
      << daemon_log ();
  EXPECT_EQ (devices.added, 3);

  /* Each device's link name is cached from the tree (no round trip: a
   * value that is not cached reads as NULL) and is what Get answers. */
  const std::map<std::string, std::vector<std::string>> expected_interfaces = {
      {"lo", {kDevice, "org.freedesktop.NetworkManager.Device.Statistics",
              "org.freedesktop.NetworkManager.Device.Loopback"}},
      {"hx0", {kDevice, "org.freedesktop.NetworkManager.Device.Statistics",
               "org.freedesktop.NetworkManager.Device.Wired", kVeth}},
      {"hx0p", {kDevice, "org.freedesktop.NetworkManager.Device.Statistics",
                "org.freedesktop.NetworkManager.Device.Wired", kVeth}},
  };
  std::map<std::string, int> device_ids;
  for (const auto &[id, path] : devices.objects)
    {
      const std::string link = cached (plugin_, id, kDevice, "Interface");
      device_ids[link] = id;
      GError *error = nullptr;
      GVariant *reply = halvix_plugin_dbus_call_interface (
          plugin_, id, kProperties, "Get", g_variant_new ("(ss)", kDevice, "Interface"), &error);
      ASSERT_NE (reply, nullptr) << path << ": " << error->message;
      GVariant *value = nullptr;
      g_variant_get (reply, "(v)", &value);
      EXPECT_STREQ (g_variant_get_string (value, nullptr), link.c_str ()) << path;
      g_variant_unref (value);
      g_variant_unref (reply);
      const auto want = expected_interfaces.find (link);
      ASSERT_NE (want, expected_interfaces.end ()) << path << " is link " << link;
      EXPECT_THAT (interfaces_of (plugin_, id),
                   testing::UnorderedElementsAreArray (want->second)) << link;
    }
  ASSERT_EQ (device_ids.size (), 3u);
  const int hx0 = device_ids["hx0"];

  /* A profile added through a plain registered id (the service decides
   * there), then followed, read back over its own interface. */
  GError *error = nullptr;
  GVariant *reply = halvix_plugin_dbus_call_interface (
      plugin_, 2, kSettings, "AddConnection2",
      g_variant_new_parsed ("({'connection': {'id': <'hx-test'>, 'type': <'802-3-ethernet'>,"
                            " 'interface-name': <'hx0'>, 'autoconnect': <false>}},"
                            " uint32 1, @a{sv} {})"),
      &error);
  ASSERT_NE (reply, nullptr) << error->message << "\n" << daemon_log ();
  const gchar *profile_path = nullptr;
  g_variant_get (reply, "(&o@a{sv})", &profile_path, nullptr);
  const std::string profile = profile_path;
  g_variant_unref (reply);
  ASSERT_TRUE (wait_until (
      [&] {
        return !connections.objects.empty () && connections.objects.begin ()->second == profile;
      },
      "the new profile followed", 30000));
  EXPECT_EQ (connections.added, 1);
  const int profile_id = connections.objects.begin ()->first;
  EXPECT_EQ (cached (plugin_, profile_id, kConnection, "Filename"),
             "/run/NetworkManager/connections/hx-test.nmconnection");

  struct Call {
    HalvixPluginDbus *plugin;
    GVariant         *reply = nullptr;
    GError           *error = nullptr;
    bool              done = false;
  } call{plugin_};
  halvix_plugin_dbus_call_interface_async (
      plugin_, profile_id, kConnection, "GetSettings", nullptr, nullptr,
      [] (GObject *, GAsyncResult *result, gpointer data) {
        auto *c = static_cast<Call *> (data);
        c->reply = halvix_plugin_dbus_call_interface_finish (c->plugin, result, &c->error);
        c->done = true;
      },
      &call);
  ASSERT_TRUE (wait_until ([&] { return call.done; }, "GetSettings", 30000));
  ASSERT_NE (call.reply, nullptr) << call.error->message;
  GVariant *settings = g_variant_get_child_value (call.reply, 0);
  EXPECT_EQ (setting (settings, "connection", "id"), "hx-test");
  EXPECT_EQ (setting (settings, "connection", "interface-name"), "hx0");
  g_variant_unref (settings);
  g_variant_unref (call.reply);

  /* An interface the object lacks is refused before anything is sent:
   * the service itself would answer otherwise. */
  const struct {
    int         id;
    const char *path;
    const char *interface_name;
    const char *method;
  } refused[] = {
      {profile_id, profile.c_str (), kDevice, "Disconnect"},
      {hx0, devices.objects[hx0].c_str (), kConnection, "Delete"},
  };
  for (const auto &c : refused)
    {
      GError *refusal = nullptr;
      EXPECT_EQ (halvix_plugin_dbus_call_interface (plugin_, c.id, c.interface_name, c.method,
                                                    nullptr, &refusal),
                 nullptr);
      ASSERT_NE (refusal, nullptr) << c.path;
      EXPECT_TRUE (g_error_matches (refusal, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE))
          << refusal->message;
      EXPECT_THAT (refusal->message, testing::HasSubstr (c.interface_name));
      EXPECT_THAT (refusal->message, testing::HasSubstr (c.path));
      g_error_free (refusal);
    }

  /* A change the daemon announces reaches the cache and the route. */
  std::vector<std::string> mtus;
  ASSERT_NE (halvix_plugin_dbus_object_add_property_route (
                 plugin_, hx0, kDevice, "Mtu",
                 [] (HalvixPluginDbus *, int, const gchar *, const gchar *, GVariant *value,
                     gpointer data) {
                   gchar *text = value != nullptr ? g_variant_print (value, FALSE) : nullptr;
                   static_cast<std::vector<std::string> *> (data)->emplace_back (
                       text != nullptr ? text : "(invalidated)");
                   g_free (text);
                 },
                 &mtus, nullptr), 0u);
  command ("mtu hx0 1400");
  ASSERT_TRUE (wait_until ([&] { return !mtus.empty (); }, "the new MTU", 30000));
  EXPECT_THAT (mtus, testing::ElementsAre ("1400"));
  EXPECT_EQ (cached (plugin_, hx0, kDevice, "Mtu"), "1400");

  reply = halvix_plugin_dbus_call_interface (plugin_, profile_id, kConnection, "Delete", nullptr,
                                             &error);
  ASSERT_NE (reply, nullptr) << error->message;
  g_variant_unref (reply);
  command ("del hx0");
  ASSERT_TRUE (wait_until ([&] { return connections.removed == 1 && devices.removed == 2; },
                           "the profile and both ends gone", 30000))
      << daemon_log ();
  EXPECT_TRUE (connections.objects.empty ());
  ASSERT_EQ (devices.objects.size (), 1u);
  EXPECT_EQ (devices.objects.begin ()->first, device_ids["lo"]);
  EXPECT_EQ (halvix_plugin_dbus_object_get_interfaces (plugin_, hx0), nullptr);
  EXPECT_EQ (devices.added, 3);
  EXPECT_EQ (connections.added, 1);
  EXPECT_THAT (devices.interface_events, testing::IsEmpty ());
  EXPECT_THAT (connections.interface_events, testing::IsEmpty ());
  EXPECT_EQ (g_hash_table_size (plugin_->connections), 3u);
}

INSTANTIATE_TEST_SUITE_P (ProxyModes, RealServiceModes, testing::Bool (),
                          [] (const testing::TestParamInfo<bool> &param) {
                            return std::string (param.param ? "Lean" : "Default");
                          });

}  // namespace
