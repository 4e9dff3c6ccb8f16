/* Proxies that cannot be made: on a bus that denies StartServiceByName,
 * which GDBusProxy calls while it initialises, g_dbus_proxy_new_sync fails
 * for real. The plugin logs one warning per record and still runs
 * service_up. Lean proxies, which never ask for a start, are made.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "harness.h"

#include <gmock/gmock.h>

using namespace halvix::test;
using ::testing::ElementsAre;
using ::testing::StartsWith;

HALVIX_TEST_SYSTEM_BUS (kDenyStartBusConfig);

namespace {

/* The error GIO gives this process for the same proxy: the bus's message
 * names the sender, so it is only known from this connection. */
std::string
proxy_error (const std::string &bus_name, const std::string &path)
{
  GDBusConnection *connection = g_bus_get_sync (G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GError *error = nullptr;
  GDBusProxy *proxy = g_dbus_proxy_new_sync (connection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                             bus_name.c_str (), path.c_str (), kMethodInterface,
                                             nullptr, &error);
  g_object_unref (connection);
  EXPECT_EQ (proxy, nullptr) << "the bus policy did not make the proxy fail";
  EXPECT_TRUE (g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED));
  g_clear_object (&proxy);
  std::string message = error != nullptr ? error->message : "";
  g_clear_error (&error);
  return message;
}

struct WarningCase {
  const char *what;
  const char *property_interface;
};

void
PrintTo (const WarningCase &c, std::ostream *os)
{
  *os << c.what;
}

class ProxyWarning : public ::testing::TestWithParam<WarningCase> {
 protected:
  MainContextScope context;
  ServiceProcess   service;
  RecordingPlugin  plugin;
};

TEST_P (ProxyWarning, OneWarningPerRecordAndServiceUpStillRuns)
{
  ASSERT_TRUE (service.start ());
  LogCapture warnings;
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0), kMethodInterface,
                           GetParam ().property_interface));
  ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));

  bool warned_before_up = false;
  plugin.on_up = [&] (RecordingPlugin &) { warned_before_up = warnings.messages ().size () == 2; };
  ASSERT_TRUE (plugin.wait_ups (1));
  EXPECT_TRUE (warned_before_up);

  /* The method proxy failed, so no property proxy was tried. */
  const std::string expected = "Could not setup proxy: " + proxy_error (service.bus_name (),
                                                                         object_path (0));
  EXPECT_THAT (expected, StartsWith ("Could not setup proxy: Error calling StartServiceByName for " +
                                     service.bus_name () + ": Rejected send message"));
  EXPECT_THAT (warnings.messages (), ElementsAre (expected, expected));
  for (int id : {1, 2})
    {
      EXPECT_EQ (plugin.record (id)->method_proxy, nullptr);
      EXPECT_EQ (plugin.record (id)->property_proxy, nullptr);
    }

  /* Nothing to call through or subscribe on. */
  GError *error = nullptr;
  EXPECT_EQ (halvix_plugin_dbus_method_call (plugin.get (), 1, "Nothing", nullptr, &error), nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED));
  g_clear_error (&error);
  EXPECT_TRUE (halvix_plugin_dbus_setup_signal (plugin.get (), 1, "Changed", nullptr));
  ASSERT_TRUE (service.emit (object_path (0), kMethodInterface, "Changed",
                             g_variant_new ("(ss)", "k", "v")));
  ASSERT_TRUE (service.ping ());
  drain_main_context ();
  EXPECT_TRUE (plugin.signals.empty ());

  /* Each appearance tries again, and warns again. */
  warnings.clear ();
  ASSERT_TRUE (service.release_name ());
  ASSERT_TRUE (plugin.wait_downs (1));
  ASSERT_TRUE (service.acquire_name ());
  ASSERT_TRUE (plugin.wait_ups (2));
  EXPECT_EQ (warnings.messages ().size (), 2u);
}

/* Lean proxies never ask the bus to start the service, so the same bus
 * gives them no reason to fail: no warning, and calls and reads work. */
TEST_P (ProxyWarning, LeanProxiesAreMadeWithoutStartServiceByName)
{
  ASSERT_TRUE (service.start ());
  ASSERT_TRUE (halvix_plugin_dbus_set_lean (plugin.get (), TRUE));
  ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0), kMethodInterface,
                           GetParam ().property_interface));
  ASSERT_TRUE (plugin.wait_ups (1));
  ASSERT_NE (plugin.record (1)->method_proxy, nullptr);
  EXPECT_EQ (plugin.record (1)->property_proxy == nullptr,
             GetParam ().property_interface == nullptr);

  GError *error = nullptr;
  VariantPtr reply (halvix_plugin_dbus_method_call (plugin.get (), 1, "Nothing", nullptr, &error));
  ASSERT_NE (reply, nullptr) << error->message;
  if (GetParam ().property_interface != nullptr)
    {
      VariantPtr name (halvix_plugin_dbus_get_property (
          plugin.get (), 1, g_variant_new ("(ss)", kMethodInterface, "Name"), &error));
      ASSERT_NE (name, nullptr) << error->message;
      EXPECT_EQ (print (name.get ()), "(<'Object0'>,)");
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, ProxyWarning,
                          ::testing::Values (WarningCase{"WithPropertyInterface",
                                                         kPropertiesInterface},
                                             WarningCase{"WithoutPropertyInterface", nullptr}),
                          [] (const auto &p) { return std::string (p.param.what); });

}  // namespace
