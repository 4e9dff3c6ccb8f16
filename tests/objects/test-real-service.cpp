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
#include <string>
#include <vector>

namespace {

constexpr char kDaemon[] = "/usr/sbin/NetworkManager";
constexpr char kName[] = "org.freedesktop.NetworkManager";
constexpr char kManager[] = "/org/freedesktop";
constexpr char kDevice[] = "org.freedesktop.NetworkManager.Device";
constexpr char kVeth[] = "org.freedesktop.NetworkManager.Device.Veth";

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
 * the test ("add NAME", "del NAME") and dies with the test: it is PID 1
 * of its namespace, so the daemon goes with it. */
constexpr char kScript[] = R"SH(
set -e
for dir in /run /var/lib/NetworkManager /etc/NetworkManager; do
  [ -d "$dir" ] && mount -t tmpfs halvix-test "$dir"
done
mkdir -p /run/NetworkManager
ip link set lo up
"$1" --no-daemon --config="$2" --config-dir=/run/NetworkManager \
  --state-file=/run/NetworkManager/state --pid-file=/run/NetworkManager/pid >"$3" 2>&1 &
while read -r verb name; do
  case $verb in
    add) ip link add "$name" type veth peer name "${name}p" ;;
    del) ip link del "$name" ;;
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
        launcher, &error, "unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
        "--mount-proc", "sh", "-c", kScript, "sh", kDaemon, config.c_str (), log_file.c_str (),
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

}  // namespace
