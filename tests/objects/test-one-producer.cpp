/* Two D-Bus plugins on one producer, on one service: each watches the
 * same name with an interface of its own, uses the same ids as the other
 * (event 1, record 1, the same follower range), and keeps working when
 * the other is deinit'd.
 *
 * Runs in the proxy mode HALVIX_TEST_PROXY_MODE names ("lean", else the
 * default one).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>
#include <halvix-testkit-objects.h>
#include <halvix-testkit.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using halvix::testkit::Error;

constexpr char kBusName[] = "org.example.Pair";
constexpr char kManager[] = "/org/example/Pair";
constexpr char kObject[] = "/org/example/Pair/dev0";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr int kId = 1;          /* each plugin's one record, and its one event */
constexpr int kFirstFollowed = 100;

bool
lean_mode ()
{
  return g_strcmp0 (g_getenv ("HALVIX_TEST_PROXY_MODE"), "lean") == 0;
}

/* One plugin: its record kId on kObject with @interface, its event kId
 * (declared as @event_name, a string the host keeps) sent with ("from",
 * @tag) for each Ping of that interface, and a follower of @interface on
 * the manager. */
struct Side {
  const char       *tag;
  const char       *interface;
  HalvixPluginDbus *plugin = nullptr;
  int               ups = 0;
  int               followed = 0;

  void start (gconstpointer producer_ref, const char *event_name)
  {
    plugin = halvix_plugin_dbus_new (producer_ref);
    plugin->user_data = this;
    plugin->service_up = [] (HalvixPluginDbus *p) {
      EXPECT_TRUE (halvix_plugin_dbus_setup_signal (p, kId, "Ping", nullptr));
      self (p)->ups++;
    };
    plugin->signal_received = [] (HalvixPluginDbus *p, int id, GVariant *) {
      GList *pairs = g_list_append (nullptr, (gpointer) "from");
      pairs = g_list_append (pairs, (gpointer) self (p)->tag);
      GError *error = nullptr;
      EXPECT_TRUE (halvix_plugin_dispatch_event_list (&p->parent, id, pairs, &error));
      g_clear_error (&error);
      g_list_free (pairs);
    };
    if (lean_mode ())
      {
        ASSERT_TRUE (halvix_plugin_dbus_set_lean (plugin, TRUE));
      }
    ASSERT_TRUE (halvix_plugin_declare_event (&plugin->parent, kId,
                                              (gpointer) event_name, nullptr));
    ASSERT_TRUE (halvix_plugin_dbus_setup_connection (plugin, kId, kBusName, kObject, interface,
                                                      kProperties));
    const gchar *const interfaces[] = {interface, nullptr};
    ASSERT_NE (halvix_plugin_dbus_follow_objects (
                   plugin, kManager, interfaces, kFirstFollowed, 10,
                   [] (HalvixPluginDbus *p, int, const gchar *, GVariant *, gpointer) {
                     self (p)->followed++;
                   },
                   nullptr, nullptr, nullptr),
               0u);
  }

  /* Who on the plugin's own interface, through record @id. */
  std::string who (int id) const
  {
    GError *error = nullptr;
    GVariant *reply = halvix_plugin_dbus_method_call (plugin, id, "Who", nullptr, &error);
    if (reply == nullptr)
      {
        std::string message = error->message;
        g_error_free (error);
        return "error: " + message;
      }
    const gchar *answer = nullptr;
    g_variant_get (reply, "(&s)", &answer);
    std::string result = answer;
    g_variant_unref (reply);
    return result;
  }

  int handle () const
  {
    return GPOINTER_TO_INT (g_hash_table_lookup (plugin->parent.events, GINT_TO_POINTER (kId)));
  }

  static Side *self (HalvixPluginDbus *p) { return static_cast<Side *> (p->user_data); }
};

class OneProducer : public halvix::testkit::Test {
 protected:
  ~OneProducer () override
  {
    for (Side *side : {&a, &b})
      if (side->plugin != nullptr)
        halvix_plugin_dbus_destroy (side->plugin);
    halvix_test_mock_free (mock);
  }

  /* The object has both interfaces; Who answers which one was called. */
  void SetUp () override
  {
    halvix::testkit::Test::SetUp ();
    mock = halvix_test_mock_new_object_manager (bus (), kBusName, kManager);
    Error error;
    ASSERT_TRUE (halvix_test_mock_start (mock, error)) << error;
    ASSERT_TRUE (halvix_test_mock_add_managed_object (
        mock, kObject,
        g_variant_new_parsed ("{%s: @a{sv} {}, %s: @a{sv} {}}", a.interface, b.interface), error))
        << error;
    for (const Side *side : {&a, &b})
      {
        const std::string code = std::string ("ret = '") + side->tag + "'";
        ASSERT_TRUE (halvix_test_mock_add_method (mock, kObject, side->interface, "Who", "", "s",
                                                  code.c_str (), error)) << error;
      }
  }

  bool ping (const Side &side)
  {
    Error error;
    const bool ok = halvix_test_mock_emit_signal (mock, kObject, side.interface, "Ping",
                                                  g_variant_new ("()"), error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }

  HalvixTestMock *mock = nullptr;
  Side            a{"a", "org.example.Pair.A"};
  Side            b{"b", "org.example.Pair.B"};
};

TEST_F (OneProducer, EachPluginHasItsOwnInterfaceIdsAndEventsAndOutlivesTheOther)
{
  a.start (producer_ref (), "a-signal");
  b.start (producer_ref (), "b-signal");
  ASSERT_TRUE (wait_until ([&] { return a.ups == 1 && b.ups == 1; }, "both service_up"));
  ASSERT_TRUE (wait_until ([&] { return a.followed == 1 && b.followed == 1; },
                           "both followers' object"));

  /* One host, two declarations: the same id, distinct handles. */
  EXPECT_EQ (halvix_test_host_n_declarations (host ()), 2u);
  EXPECT_NE (a.handle (), b.handle ());

  /* The same ids, each on its plugin's interface: the record and the
   * follower's first id. */
  for (const int id : {kId, kFirstFollowed})
    {
      EXPECT_EQ (a.who (id), "a") << "id " << id;
      EXPECT_EQ (b.who (id), "b") << "id " << id;
    }

  /* A signal of one interface reaches that plugin alone. */
  ASSERT_TRUE (ping (b));
  ASSERT_TRUE (ping (a));
  ASSERT_TRUE (wait_for_events (2));
  drain ();
  ASSERT_EQ (halvix_test_host_n_events (host ()), 2u);
  EXPECT_EQ (event_name (0), "b-signal");
  EXPECT_EQ (event_value (0, "from"), "b");
  EXPECT_EQ (event_name (1), "a-signal");
  EXPECT_EQ (event_value (1, "from"), "a");

  /* Deinit of one withdraws its own event only, and ends its watch,
   * proxies, subscriptions and follower only. */
  const int b_handle = b.handle ();
  halvix_plugin_dbus_destroy (a.plugin);
  a.plugin = nullptr;
  EXPECT_EQ (halvix_test_host_n_withdrawals (host ()), 1u);
  EXPECT_TRUE (halvix_test_host_is_declared (host (), b_handle));

  halvix_test_host_clear_events (host ());
  ASSERT_TRUE (ping (a));
  ASSERT_TRUE (ping (b));
  ASSERT_TRUE (wait_for_events (1));
  drain ();
  ASSERT_EQ (halvix_test_host_n_events (host ()), 1u);
  EXPECT_EQ (event_name (0), "b-signal");
  EXPECT_EQ (b.who (kId), "b");
  EXPECT_EQ (b.who (kFirstFollowed), "b");

  /* And the survivor still follows the service through a vanishing. */
  halvix_test_mock_kill (mock);
  Error error;
  ASSERT_TRUE (halvix_test_mock_restart (mock, error)) << error;
  ASSERT_TRUE (wait_until ([&] { return b.ups == 2; }, "the survivor's second service_up"));
}

}  // namespace
