/* A record whose method proxy cannot be made while its property proxy
 * can: GIO's proxy constructors are interposed in this binary and fail the
 * method interface's proxy on one chosen path, whatever the bus says. The
 * record keeps neither proxy, at an appearance and when registered live,
 * and the other records are left alone.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <dlfcn.h>
#include <gmock/gmock.h>

using namespace halvix::test;
using ::testing::ElementsAre;

HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

/* The path whose method proxy fails; empty: none does. */
std::string failing_path;

// Takes over the caller's reference to proxy: it is either handed back unchanged or released here
// and replaced by null with error set. A proxy that GIO itself failed to make comes in as null and
// goes straight back, so GIO's own error is kept.
GDBusProxy *
refuse_chosen (GDBusProxy *proxy, GError **error)
{
  // The null test has to come first, as the getters need a real proxy. The interface test lets a
  // property proxy on the failing path through, so only the method proxy is refused.
  if (proxy == nullptr || failing_path.empty () ||
      failing_path != g_dbus_proxy_get_object_path (proxy) ||
      g_strcmp0 (g_dbus_proxy_get_interface_name (proxy), kMethodInterface) != 0)
    return proxy;
  // The caller will see null and has nothing to release, so the reference is dropped here.
  g_object_unref (proxy);
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "refused by the test on %s",
               failing_path.c_str ());
  return nullptr;
}

template <class F>
F *
real (const char *name)
{
  // RTLD_NEXT searches the objects loaded after this one, which finds GIO's definition. A plain
  // call by name would come back to the wrapper and recurse without end.
  return reinterpret_cast<F *> (dlsym (RTLD_NEXT, name));
}

}  // namespace

/* The library's calls resolve to these first. */
extern "C" GDBusProxy *
g_dbus_proxy_new_finish (GAsyncResult *result, GError **error)
{
  // Looked up once, on the first call, and kept for later ones.
  static auto *const next = real<GDBusProxy *(GAsyncResult *, GError **)> ("g_dbus_proxy_new_finish");
  return refuse_chosen (next (result, error), error);
}

extern "C" GDBusProxy *
g_dbus_proxy_new_sync (GDBusConnection *connection, GDBusProxyFlags flags,
                       GDBusInterfaceInfo *info, const gchar *name, const gchar *object_path,
                       const gchar *interface_name, GCancellable *cancellable, GError **error)
{
  static auto *const next =
      real<GDBusProxy *(GDBusConnection *, GDBusProxyFlags, GDBusInterfaceInfo *, const gchar *,
                        const gchar *, const gchar *, GCancellable *, GError **)> (
          "g_dbus_proxy_new_sync");
  // The real constructor runs first, so a refusal replaces a proxy that was really made.
  return refuse_chosen (
      next (connection, flags, info, name, object_path, interface_name, cancellable, error),
      error);
}

namespace {

struct FailureCase {
  const char *what;
  bool        live;  /* the failing id registered live while up, else before the appearance */
};

void
PrintTo (const FailureCase &c, std::ostream *os)
{
  *os << c.what;
}

class MethodProxyFails : public ::testing::TestWithParam<FailureCase> {
 protected:
  // The path is a global that outlives the test. TearDown also runs after a failed ASSERT has left
  // the body early, so the next case starts with no path refused.
  void TearDown () override { failing_path.clear (); }
};

TEST_P (MethodProxyFails, TheRecordKeepsNoPropertyProxyAndTheOthersKeepTheirs)
{
  const bool live = GetParam ().live;
  MainContextScope context;
  ServiceProcess service;
  ModePlugin plugin;
  std::vector<std::string> ready;
  ASSERT_TRUE (halvix_plugin_dbus_set_live (plugin.get (), TRUE));
  halvix_plugin_dbus_set_ready_func (
      plugin.get (),
      [] (HalvixPluginDbus *, int id, const GError *error, gpointer data) {
        static_cast<std::vector<std::string> *> (data)->push_back (
            std::to_string (id) + " " + (error != nullptr ? error->message : "ready"));
      },
      &ready, nullptr);
  // Set before any record is added, so no proxy for this path can be made ahead of the refusal.
  failing_path = object_path (0);
  LogCapture warnings;
  ASSERT_TRUE (service.start ());
  // Record 2 is added before the appearance in both cases and uses another path, so it shows
  // whether a refusal spills over.
  ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
  if (!live)
    {
      ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
    }
  ASSERT_TRUE (plugin.wait_ups (1));
  if (live)
    {
      ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
      ASSERT_TRUE (wait_until ([&] { return !ready.empty (); }, "the ready report"));
      // The id leads each entry, so this also proves that record 2 reported nothing.
      EXPECT_THAT (ready, ElementsAre ("1 refused by the test on " + object_path (0)));
      EXPECT_THAT (warnings.messages (), ::testing::IsEmpty ()) << "the ready function was told";
    }
  else
    {
      // Without a live registration the same error arrives as a logged warning and the ready
      // function stays silent.
      EXPECT_THAT (warnings.messages (),
                   ElementsAre ("Could not setup proxy: refused by the test on " + object_path (0)));
      EXPECT_THAT (ready, ::testing::IsEmpty ());
    }
  EXPECT_EQ (plugin.record (1)->method_proxy, nullptr);
  // The interposed constructors never refuse this interface, so null here comes from the record's
  // handling of the failed method proxy.
  EXPECT_EQ (plugin.record (1)->property_proxy, nullptr);
  EXPECT_NE (plugin.record (2)->method_proxy, nullptr);
  EXPECT_NE (plugin.record (2)->property_proxy, nullptr);

  GError *error = nullptr;
  EXPECT_EQ (halvix_plugin_dbus_get_property (plugin.get (), 1,
                                              g_variant_new ("(ss)", kMethodInterface, "Name"),
                                              &error),
             nullptr);
  EXPECT_TRUE (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED))
      << (error != nullptr ? error->message : "a reply");
  // A GError pointer must be null again before it is passed to another call.
  g_clear_error (&error);
  VariantPtr name (halvix_plugin_dbus_get_property (
      plugin.get (), 2, g_variant_new ("(ss)", kMethodInterface, "Name"), &error));
  ASSERT_NE (name, nullptr) << error->message;
  // Record 2 sits on object_path (1), hence Object1.
  EXPECT_EQ (print (name.get ()), "(<'Object1'>,)");
}

INSTANTIATE_TEST_SUITE_P (Cases, MethodProxyFails,
                          ::testing::Values (FailureCase{"AtAnAppearance", false},
                                             FailureCase{"RegisteredLive", true}),
                          [] (const auto &p) { return std::string (p.param.what); });

}  // namespace
