/* A plugin following a kit ObjectManager mock's tree, recording what it is
 * told in order: "+ID PATH PROPS" for an added object (PROPS: its
 * followed interfaces and properties as GVariant text), "-ID PATH" for a
 * removed one, "up" and "down" for service_up and service_down.
 *
 * Runs in the proxy mode HALVIX_TEST_PROXY_MODE names ("lean", else the
 * default one).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix.h>
#include <halvix-testkit.h>
#include <halvix-testkit.hpp>
#include <halvix-testkit-objects.h>

#include "follow-common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvix::test {

inline constexpr char kBusName[] = "org.example.Tree";
inline constexpr char kManager[] = "/org/example/Tree";
inline constexpr char kItem[] = "org.example.Item";
inline constexpr char kOther[] = "org.example.Other";
/* The follower's range: apart from the plugin's own id 1 (the manager). */
inline constexpr int kFirstId = 100;
inline constexpr int kIds = 1000;


/* "/org/example/Tree/itemN" */
inline std::string
item (int n)
{
  return std::string (kManager) + "/item" + std::to_string (n);
}

/* {kItem: {'Name': <'itemN'>}} */
inline GVariant *
item_interfaces (int n)
{
  const std::string text = "{'" + std::string (kItem) + "': {'Name': <'item" + std::to_string (n) +
                           "'>}}";
  return g_variant_new_parsed (text.c_str ());
}

class FollowTest : public testkit::Test {
 protected:
  ~FollowTest () override
  {
    if (plugin_ != nullptr)
      halvix_plugin_dbus_destroy (plugin_);
    halvix_test_mock_free (mock_);
  }

  void SetUp () override
  {
    testkit::Test::SetUp ();
    mock_ = halvix_test_mock_new_object_manager (bus (), kBusName, kManager);
    testkit::Error error;
    ASSERT_TRUE (halvix_test_mock_start (mock_, error)) << error;
  }

  /* The plugin: its names fixed by id 1 on the manager path, then one
   * follower of kItem over [kFirstId, kFirstId + ids). With live on, the
   * plugin registers live and its ready function logs "ready ID". */
  void follow (const char *const *interfaces = kItems, bool reconnect = false, int ids = kIds)
  {
    plugin_ = halvix_plugin_dbus_new (producer_ref ());
    plugin_->user_data = this;
    plugin_->service_up = [] (HalvixPluginDbus *p) { self (p)->log.push_back ("up"); };
    plugin_->service_down = [] (HalvixPluginDbus *p) { self (p)->log.push_back ("down"); };
    if (lean_mode ())
      {
        ASSERT_TRUE (halvix_plugin_dbus_set_lean (plugin_, TRUE));
      }
    ASSERT_TRUE (halvix_plugin_dbus_set_reconnect (plugin_, reconnect));
    if (live)
      {
        ASSERT_TRUE (halvix_plugin_dbus_set_live (plugin_, TRUE));
        halvix_plugin_dbus_set_ready_func (
            plugin_,
            [] (HalvixPluginDbus *, int id, const GError *, gpointer data) {
              static_cast<FollowTest *> (data)->log.push_back ("ready " + std::to_string (id));
            },
            this, nullptr);
      }
    if (watch_only)
      {
        GError *error = nullptr;
        ASSERT_TRUE (halvix_plugin_dbus_watch (plugin_, kBusName, kItem,
                                               "org.freedesktop.DBus.Properties", &error))
            << error->message;
      }
    else
      ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin_, 1, kBusName, kManager, kItem,
                                                        "org.freedesktop.DBus.Properties"));
    if (full)
      follower_ = halvix_plugin_dbus_follow_objects_full (
          plugin_, kManager, interfaces, kFirstId, ids, full_flags, on_added, on_removed,
          on_interface_added, on_interface_removed, this, nullptr);
    else
      follower_ = halvix_plugin_dbus_follow_objects (plugin_, kManager, interfaces, kFirstId, ids,
                                                     on_added, on_removed, this, nullptr);
    ASSERT_NE (follower_, 0u);
  }

  /* Waits until the log has @n lines. */
  bool wait_log (size_t n, const char *what = "the follower's reports")
  {
    return wait_until ([&] { return log.size () >= n; }, what);
  }
  /* Lines of the log starting with @prefix ("+", "-"). */
  std::vector<std::string> lines (const char *prefix) const
  {
    std::vector<std::string> out;
    std::copy_if (log.begin (), log.end (), std::back_inserter (out),
                  [&] (const std::string &l) { return l.rfind (prefix, 0) == 0; });
    return out;
  }
  /* The id the log's latest "+" line gave @path, or -1. */
  int id_of (const std::string &path) const
  {
    for (auto line = log.rbegin (); line != log.rend (); ++line)
      if ((*line)[0] == '+' && line->find (" " + path + " ") != std::string::npos)
        return std::stoi (line->substr (1));
    return -1;
  }

  bool add (int n)
  {
    testkit::Error error;
    const bool ok = halvix_test_mock_add_managed_object (mock_, item (n).c_str (),
                                                         item_interfaces (n), error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }
  bool remove (int n)
  {
    testkit::Error error;
    const bool ok = halvix_test_mock_remove_managed_object (mock_, item (n).c_str (), error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }

  /* Waits until the mock holds @n GetManagedObjects
   * (halvix_test_mock_hold_managed_objects()). */
  bool wait_held (gint n)
  {
    return wait_until ([&] { return halvix_test_mock_held_managed_objects (mock_, nullptr) == n; },
                       "the held GetManagedObjects");
  }

  static constexpr const char *kItems[] = {kItem, nullptr};

 public:
  HalvixTestMock          *mock_ = nullptr;
  HalvixPluginDbus        *plugin_ = nullptr;
  guint                    follower_ = 0;
  std::vector<std::string> log;
  /* Set before follow(). */
  bool                     live = false;
  /* halvix_plugin_dbus_follow_objects_full() with full_flags: interface
   * events are logged "+ID IFACE PROPS" and "-ID IFACE" with a space
   * after the sign ("+ 100 org.example.Other {}"). */
  bool                        full = false;
  /* The names fixed by halvix_plugin_dbus_watch(), without id 1. */
  bool                        watch_only = false;
  HalvixPluginDbusFollowFlags full_flags = HALVIX_PLUGIN_DBUS_FOLLOW_DEFAULT;
  /* Ids whose record had no method proxy when added ran for them. */
  std::vector<int>         added_without_proxy;

 private:
  static FollowTest *self (HalvixPluginDbus *plugin)
  {
    return static_cast<FollowTest *> (plugin->user_data);
  }
  static void on_added (HalvixPluginDbus *plugin, int id, const gchar *path, GVariant *interfaces,
                        gpointer data)
  {
    const auto *record = static_cast<const HalvixPluginDbusConnection *> (
        g_hash_table_lookup (plugin->connections, GINT_TO_POINTER (id)));
    if (record == nullptr || record->method_proxy == nullptr)
      static_cast<FollowTest *> (data)->added_without_proxy.push_back (id);
    gchar *text = interfaces != nullptr ? g_variant_print (interfaces, FALSE) : g_strdup ("NULL");
    static_cast<FollowTest *> (data)->log.push_back ("+" + std::to_string (id) + " " + path +
                                                     " " + text);
    g_free (text);
  }
  static void on_interface_added (HalvixPluginDbus *, int id, const gchar *, const gchar *name,
                                  GVariant *properties, gpointer data)
  {
    gchar *text = properties != nullptr ? g_variant_print (properties, FALSE) : g_strdup ("NULL");
    static_cast<FollowTest *> (data)->log.push_back ("+ " + std::to_string (id) + " " + name +
                                                     " " + text);
    g_free (text);
  }
  static void on_interface_removed (HalvixPluginDbus *, int id, const gchar *, const gchar *name,
                                    GVariant *properties, gpointer data)
  {
    EXPECT_EQ (properties, nullptr);
    static_cast<FollowTest *> (data)->log.push_back ("- " + std::to_string (id) + " " + name);
  }
  static void on_removed (HalvixPluginDbus *, int id, const gchar *path, GVariant *interfaces,
                          gpointer data)
  {
    EXPECT_EQ (interfaces, nullptr);
    static_cast<FollowTest *> (data)->log.push_back ("-" + std::to_string (id) + " " + path);
  }
};

}  // namespace halvix::test
