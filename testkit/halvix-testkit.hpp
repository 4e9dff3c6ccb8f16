/* halvix-testkit.hpp — a GoogleTest fixture over <halvix-testkit.h>.
 *
 *   class MyPlugin : public halvix::testkit::Test {};
 *
 *   TEST_F (MyPlugin, TurnsDevicesIntoEvents)
 *   {
 *     HalvixTestMock *upower = start_template ("upower");
 *     ASSERT_NE (upower, nullptr);
 *     MyPluginRecord *plugin = my_plugin_new (producer_ref ());
 *     ASSERT_TRUE (wait_for_events (1));
 *     ...
 *     my_plugin_free (plugin);
 *   }
 *
 * Each test gets a fresh private bus, exported as the system bus, a fresh
 * thread-default main context, a recording host, and the log guard (an
 * unexpected warning fails the test). Mocks started through the fixture
 * are killed after the test. Everything the fixture made is released in
 * its destructor, after the derived fixture's members, so a plugin kept
 * as a member is freed while the bus, the context and the host are still
 * there.
 *
 * Header only; works from C++17 up, with or without exceptions and RTTI.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix-testkit.h>
#include <halvix.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace halvix::testkit {

/* A GError location for one kit call, printable in a failure message:
 *   Error error;
 *   ASSERT_TRUE (halvix_test_mock_start (mock, error)) << error;        */
class Error {
 public:
  Error () = default;
  ~Error () { g_clear_error (&error_); }
  Error (const Error &) = delete;
  Error &operator= (const Error &) = delete;

  /* Clears the previous error, so one Error serves several calls. */
  operator GError ** ()
  {
    g_clear_error (&error_);
    return &error_;
  }
  const GError *get () const { return error_; }
  const char *message () const { return error_ != nullptr ? error_->message : "no error"; }

 private:
  GError *error_ = nullptr;
};

inline std::ostream &
operator<< (std::ostream &out, const Error &error)
{
  return out << error.message ();
}

class Test : public ::testing::Test {
 protected:
  Test () : context_ (g_main_context_new ()), host_ (halvix_test_host_new ())
  {
    g_main_context_push_thread_default (context_);
  }

  ~Test () override
  {
    generated_.clear ();
    for (HalvixTestMock *mock : mocks_)
      halvix_test_mock_free (mock);
    halvix_test_bus_free (bus_);
    halvix_test_drain_main_context ();
    halvix_test_host_free (host_);
    g_main_context_pop_thread_default (context_);
    g_main_context_unref (context_);
  }

  /* Override to configure the bus (limits, policies, activatable
   * services) before it starts. */
  virtual void configure_bus (HalvixTestBus *bus) { (void) bus; }

  void SetUp () override
  {
    halvix_test_log_guard_install (report_failure, nullptr);
    bus_ = halvix_test_bus_new ();
    configure_bus (bus_);
    Error error;
    ASSERT_TRUE (halvix_test_bus_start (bus_, error)) << error;
    halvix_test_bus_use_as_system_bus (bus_);
  }

  HalvixTestBus  *bus () const { return bus_; }
  HalvixTestHost *host () const { return host_; }
  EvhostProducer *producer () const { return halvix_test_host_get_producer (host_); }
  /* What the plugin's init takes. */
  gconstpointer   producer_ref () const { return halvix_test_host_get_producer_ref (host_); }

  /* Starts a mock from a python-dbusmock template; NULL, with the test
   * failed, when it did not start. The fixture frees it. */
  HalvixTestMock *start_template (const char *template_name, const char *parameters_json = nullptr)
  {
    return adopt (halvix_test_mock_new_template (bus_, template_name, parameters_json));
  }
  /* Starts the mock that halvix-codegen generated for an interface (M is
   * its NAME-mock.hpp's Mock, with typed emit_...() and set_...()
   * helpers); @parameters_json sets first property values. NULL, with the
   * test failed, when it did not start. The fixture frees it. */
  template <class M> M *start_generated (const char *parameters_json = nullptr)
  {
    auto mock = std::make_shared<M> (bus_, parameters_json);
    Error error;
    if (!mock->start (error))
      {
        ADD_FAILURE () << error;
        return nullptr;
      }
    generated_.push_back (mock);
    return mock.get ();
  }
  /* Starts an empty mock owning @bus_name with one object, at @path with
   * @interface. NULL, with the test failed, when it did not start. */
  HalvixTestMock *start_mock (const char *bus_name, const char *path, const char *interface)
  {
    return adopt (halvix_test_mock_new (bus_, bus_name, path, interface));
  }

  /* The bus dies under its clients (SIGKILL), or stops (SIGTERM). The
   * process survives it: exit-on-close is turned off first. */
  void kill_bus (int signal = SIGKILL) { halvix_test_bus_stop (bus_, signal); }
  /* Starts the bus again, on the same socket, still the system bus. */
  bool restart_bus ()
  {
    Error error;
    const bool ok = halvix_test_bus_start (bus_, error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }

  /* Bounded waits on the test's main context (the fixture's, the
   * thread-default one; not g_main_context_default()): @done is checked
   * before each iteration. A timeout of 0 is
   * HALVIX_TEST_DEFAULT_TIMEOUT_MS. wait_until() and wait_for_events()
   * fail the test at a timeout with "Timed out after N ms waiting for
   * WHAT"; use them as ASSERT_TRUE (wait_until (...)). */
  bool wait_until (const std::function<bool ()> &done, const char *what, guint timeout_ms = 0)
  {
    Error error;
    auto *condition = const_cast<std::function<bool ()> *> (&done);
    const bool ok =
        halvix_test_wait_until (call_condition, condition, what, timeout_ms, error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error;
    return ok;
  }
  /* As wait_until(), but a timeout only returns false: it fails nothing,
   * for a condition that may or may not come (a retry, an optional
   * step). */
  bool try_wait_until (const std::function<bool ()> &done, guint timeout_ms = 0)
  {
    auto *condition = const_cast<std::function<bool ()> *> (&done);
    return halvix_test_wait_until (call_condition, condition, nullptr, timeout_ms, nullptr) !=
           FALSE;
  }
  /* Until at least @n events were sent to the host. */
  bool wait_for_events (guint n, guint timeout_ms = 0)
  {
    Error error;
    const bool ok = halvix_test_host_wait_for_events (host_, n, timeout_ms, error) != FALSE;
    if (!ok)
      ADD_FAILURE () << error << "; events: " << ::testing::PrintToString (events ());
    return ok;
  }
  void drain () { halvix_test_drain_main_context (); }

  /* Emits signal @name of @interface from @mock's main object with @args,
   * C++ values converted as the C++ layer converts call arguments
   * (halvix.hpp: "Errors and types"), e.g.
   *   emit_signal (upower, "org.freedesktop.UPower", "DeviceAdded",
   *                halvix::ObjectPath{"/org/freedesktop/UPower/devices/BAT0"});
   * False, with the test failed, when a value has no D-Bus form or the
   * mock refused. */
  template <class... A>
  bool emit_signal (HalvixTestMock *mock, const char *interface, const char *name,
                    const A &...args)
  {
    GVariant *tuple = make_tuple ({halvix::Variant::of (args)...});
    Error error;
    const bool ok = tuple != nullptr &&
                    halvix_test_mock_emit_signal (mock, nullptr, interface, name, tuple, error);
    if (!ok)
      ADD_FAILURE () << "Could not emit " << name << ": "
                     << (tuple == nullptr ? "an argument has no D-Bus value" : error.message ());
    return ok;
  }
  /* Changes the existing property @name of @interface on @mock's main
   * object to @value (a C++ value, as for emit_signal()); the mock emits
   * PropertiesChanged. False, with the test failed, when it did not. */
  template <class T>
  bool set_property (HalvixTestMock *mock, const char *interface, const char *name, const T &value)
  {
    return change_property (mock, interface, name, halvix::Variant::of (value), false);
  }
  /* Adds the property @name of @interface to @mock's main object, with
   * @value (as for set_property()). False, with the test failed, when it
   * exists already or the mock refused. */
  template <class T>
  bool add_property (HalvixTestMock *mock, const char *interface, const char *name, const T &value)
  {
    return change_property (mock, interface, name, halvix::Variant::of (value), true);
  }

  /* The events the host recorded since the start or the last
   * halvix_test_host_clear_events(), in the order sent, each as the JSON
   * line of halvix_test_host_event_json(). */
  std::vector<std::string> events () const
  {
    std::vector<std::string> lines;
    for (guint i = 0; i < halvix_test_host_n_events (host_); i++)
      lines.emplace_back (halvix_test_host_event_json (host_, i));
    return lines;
  }
  /* The value of @key in event @index ("" when absent). */
  std::string event_value (guint index, const char *key) const
  {
    if (index >= halvix_test_host_n_events (host_))
      return "";
    const char *value = halvix_test_host_event_value (host_, index, key);
    return value != nullptr ? value : "";
  }
  std::string event_name (guint index) const
  {
    if (index >= halvix_test_host_n_events (host_))
      return "";
    const char *name = halvix_test_host_event_name (host_, index);
    return name != nullptr ? name : "";
  }

 private:
  /* A floating tuple of @values; NULL when one is empty (no D-Bus value). */
  static GVariant *make_tuple (std::initializer_list<halvix::Variant> values)
  {
    std::vector<GVariant *> children;
    for (const halvix::Variant &value : values)
      {
        if (!value)
          return nullptr;
        children.push_back (value.get ());
      }
    return g_variant_new_tuple (children.data (), children.size ());
  }

  bool change_property (HalvixTestMock *mock, const char *interface, const char *name,
                        const halvix::Variant &value, bool add)
  {
    Error error;
    bool ok = false;
    if (value && add)
      ok = halvix_test_mock_add_property (mock, nullptr, interface, name, value.get (), error);
    else if (value)
      {
        GVariantBuilder changed;
        g_variant_builder_init (&changed, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add (&changed, "{sv}", name, value.get ());
        ok = halvix_test_mock_set_properties (mock, nullptr, interface,
                                              g_variant_builder_end (&changed), error);
      }
    if (!ok)
      ADD_FAILURE () << "Could not " << (add ? "add" : "set") << " property " << name << ": "
                     << (value ? error.message () : "the value has no D-Bus form");
    return ok;
  }

  static void report_failure (const char *message, gpointer) { ADD_FAILURE () << message; }
  static gboolean call_condition (gpointer done)
  {
    return (*static_cast<std::function<bool ()> *> (done)) () ? TRUE : FALSE;
  }

  HalvixTestMock *adopt (HalvixTestMock *mock)
  {
    mocks_.push_back (mock);
    Error error;
    if (!halvix_test_mock_start (mock, error))
      {
        ADD_FAILURE () << error;
        return nullptr;
      }
    return mock;
  }

  GMainContext                *context_;
  HalvixTestHost              *host_;
  HalvixTestBus               *bus_ = nullptr;
  std::vector<HalvixTestMock *> mocks_;
  std::vector<std::shared_ptr<void>> generated_;
};

}  // namespace halvix::testkit
