/* The D-Bus plugin's method calls and property reads on a private bus:
 * replies and D-Bus errors reach the caller unchanged, and calls without a
 * record or proxy are refused with a G_IO_ERROR.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "proxy-mode.h"

#include <gmock/gmock.h>

using namespace halvix::test;
using ::testing::HasSubstr;

// Checks the plugin's blocking method call and property read against the live test service. The
// Calls fixture starts a service with two registered ids and wraps both entry points; the reply
// tests use it directly, and RemoteErrors runs a table of failing requests on top of it. Refused
// does its own preparation, because its cases need different states before the call, and
// afterwards reads the service's call counter through a second plugin. Both fixtures use a
// ModePlugin, so the same expectations hold in either proxy mode.
HALVIX_TEST_SYSTEM_BUS (kBusConfig);

namespace {

/* Id 1 on object 0, id 2 on object 1, with the standard property
 * interface; the service is up. */
class Calls : public ::testing::Test {
 protected:
  // Declaration order matters: members are destroyed in reverse, so the plugin goes first, while
  // the service and the context still exist.
  MainContextScope context;
  ServiceProcess   service;
  ModePlugin       plugin;

  void SetUp () override
  {
    ASSERT_TRUE (service.start ());
    ASSERT_TRUE (plugin.add (1, service.bus_name (), object_path (0)));
    ASSERT_TRUE (plugin.add (2, service.bus_name (), object_path (1)));
    // Calls to a service that is not up are refused with G_IO_ERROR_NOT_CONNECTED, so the tests
    // must not start before this.
    ASSERT_TRUE (plugin.wait_ups (1));
  }

  VariantPtr call (int id, const char *method, GVariant *parameters, GError **error)
  {
    // Owning the result at once keeps it from leaking when a failed ASSERT returns early from the
    // test.
    return VariantPtr (halvix_plugin_dbus_method_call (plugin.get (), id, method, parameters, error));
  }

  VariantPtr get (int id, const char *property, GError **error)
  {
    // The pair is the argument list of the standard Get method: interface first, then property.
    return VariantPtr (halvix_plugin_dbus_get_property (
        plugin.get (), id, g_variant_new ("(ss)", kMethodInterface, property), error));
  }
};

TEST_F (Calls, MethodReplyTupleReachesTheCallerUnchanged)
{
  GError *error = nullptr;
  // Uses id 2, so the path in the reply also proves that the id selected object 1 and not the
  // first one registered.
  VariantPtr reply = call (2, "Echo", g_variant_new ("(si)", "hello", -42), &error);
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_STREQ (g_variant_get_type_string (reply.get ()), "(sio)");
  EXPECT_EQ (print (reply.get ()), "('hello', -42, objectpath '" + object_path (1) + "')");
  // The caller must receive a full reference, one it can unref without sinking it first.
  EXPECT_FALSE (g_variant_is_floating (reply.get ()));

  /* NULL parameters call without arguments; the reply is the empty tuple. */
  VariantPtr empty = call (1, "Nothing", nullptr, &error);
  ASSERT_NE (empty, nullptr) << error->message;
  EXPECT_EQ (print (empty.get ()), "()");

  /* A parameters value the caller still holds is not consumed. */
  GVariant *held = g_variant_ref_sink (g_variant_new ("(si)", "kept", 1));
  VariantPtr again = call (1, "Echo", held, nullptr);
  ASSERT_NE (again, nullptr);
  EXPECT_EQ (print (again.get ()), "('kept', 1, objectpath '" + object_path (0) + "')");
  g_variant_unref (held);
}

TEST_F (Calls, GetReadsThroughThePropertiesInterface)
{
  GError *error = nullptr;
  VariantPtr name = get (2, "Name", &error);
  ASSERT_NE (name, nullptr) << error->message;
  // Get answers with a tuple around a variant, and the expected text shows both layers: the plugin
  // does not unwrap the value.
  EXPECT_EQ (print (name.get ()), "(<'Object1'>,)");

  ASSERT_NE (call (1, "Nothing", nullptr, nullptr), nullptr);
  ASSERT_NE (call (1, "Nothing", nullptr, nullptr), nullptr);
  VariantPtr calls = get (1, "Calls", &error);
  ASSERT_NE (calls, nullptr) << error->message;
  // Exactly the two Nothing calls: property reads are not counted, and the Name read above went to
  // the other object anyway.
  EXPECT_EQ (print (calls.get ()), "(<uint32 2>,)");
}

/* Calls wait as long as GIO's default timeout (25 s), not a second. */
TEST_F (Calls, AReplyAfterOneAndAHalfSecondsStillArrives)
{
  GError *error = nullptr;
  VariantPtr reply = call (1, "Slow", g_variant_new ("(u)", 1500), &error);
  ASSERT_NE (reply, nullptr) << error->message;
  EXPECT_EQ (print (reply.get ()), "()");
}

/* ---- Errors from the service and from GIO --------------------------------- */

struct RemoteError {
  // Becomes the suffix of the test's name, so it must be unique in its table and made of letters
  // and digits.
  const char *what;
  bool        property; /* a Get of @method instead of a method call */
  const char *method;
  // Selects what attempt sends: "(s)" gives one string, anything else an empty tuple. Property
  // rows leave it null, as they return before it is looked at.
  const char *signature; /* of the arguments, "(s)" or "(si)" or "()" */
  const char *remote_name;
  // Only a part is compared, because GIO puts the remote error name in front and words its own
  // messages.
  const char *message_part;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the struct as raw bytes.
void
PrintTo (const RemoteError &e, std::ostream *os)
{
  *os << e.what;
}

// Only the first error comes from the service's own code. GDBus answers the others in the service
// process from the introspection data: Echo with a lone string has signature (s), and the refusal
// names the expected (si).
const RemoteError kRemoteErrors[] = {
    {"ServiceError", false, "Fail", "(s)", kErrorName, "it went wrong"},
    {"UnknownMethod", false, "NoSuchMethod", "()", "org.freedesktop.DBus.Error.UnknownMethod",
     "NoSuchMethod"},
    {"WrongArguments", false, "Echo", "(s)", "org.freedesktop.DBus.Error.InvalidArgs", "(si)"},
    {"UnknownProperty", true, "NoSuchProperty", nullptr,
     "org.freedesktop.DBus.Error.InvalidArgs", "NoSuchProperty"},
};

class RemoteErrors : public Calls, public ::testing::WithParamInterface<RemoteError> {};

TEST_P (RemoteErrors, ReachTheCallerUnchanged)
{
  const RemoteError &e = GetParam ();
  // Builds new arguments on each run, since a call consumes a floating value and the test makes
  // two attempts.
  auto attempt = [&] (GError **error) {
    if (e.property)
      return get (1, e.method, error);
    GVariant *args = g_strcmp0 (e.signature, "(s)") == 0 ? g_variant_new ("(s)", "it went wrong")
                                                         : g_variant_new ("()");
    return call (1, e.method, args, error);
  };

  GError *error = nullptr;
  EXPECT_EQ (attempt (&error), nullptr);
  ASSERT_NE (error, nullptr);
  ErrorPtr owned (error);
  // Tells an error sent by the peer from one raised locally, for which there would be no remote
  // name to compare below.
  ASSERT_TRUE (g_dbus_error_is_remote_error (error)) << error->message;
  gchar *remote = g_dbus_error_get_remote_error (error);
  EXPECT_STREQ (remote, e.remote_name);
  g_free (remote);
  EXPECT_THAT (error->message, HasSubstr (e.message_part));
  if (g_strcmp0 (e.remote_name, kErrorName) == 0)
    {
      // GIO's message starts with "GDBus.Error:" and the remote name. Stripping that must leave
      // just the text that was passed to Fail.
      g_dbus_error_strip_remote_error (error);
      EXPECT_STREQ (error->message, "it went wrong");
    }

  /* Without an error location: NULL all the same, and no leak. */
  EXPECT_EQ (attempt (nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P (Cases, RemoteErrors, ::testing::ValuesIn (kRemoteErrors),
                          [] (const auto &p) { return std::string (p.param.what); });

/* ---- Calls refused before reaching the bus -------------------------------- */

enum class Refusal { NoRecord, ServiceDown, ReRegisteredWhileUp, NoPropertyInterface };

struct RefusedCall {
  const char *what;
  Refusal     refusal;
  bool        property;
  GIOErrorEnum code;
};

void
PrintTo (const RefusedCall &r, std::ostream *os)
{
  *os << r.what;
}

// The missing property interface has only a Get row, since that setting matters for property reads
// alone. Both kinds of call are expected to fail with the same code in the other states.
const RefusedCall kRefusedCalls[] = {
    {"MethodNoRecord", Refusal::NoRecord, false, G_IO_ERROR_NOT_FOUND},
    {"GetNoRecord", Refusal::NoRecord, true, G_IO_ERROR_NOT_FOUND},
    {"MethodServiceDown", Refusal::ServiceDown, false, G_IO_ERROR_NOT_CONNECTED},
    {"GetServiceDown", Refusal::ServiceDown, true, G_IO_ERROR_NOT_CONNECTED},
    {"MethodReRegisteredWhileUp", Refusal::ReRegisteredWhileUp, false, G_IO_ERROR_NOT_CONNECTED},
    {"GetReRegisteredWhileUp", Refusal::ReRegisteredWhileUp, true, G_IO_ERROR_NOT_CONNECTED},
    {"GetNoPropertyInterface", Refusal::NoPropertyInterface, true, G_IO_ERROR_NOT_SUPPORTED},
};

class Refused : public ::testing::TestWithParam<RefusedCall> {
 protected:
  MainContextScope context;
  ServiceProcess   service;
  ModePlugin       plugin;
};

TEST_P (Refused, ReturnsNullWithAGIOErrorNamingTheId)
{
  const RefusedCall &r = GetParam ();
  // Negative, so the message check below also covers the sign.
  constexpr int kId = -31;
  // With NoRecord the plugin still holds a working record under id 5, so the refusal is about the
  // id and not about an empty plugin.
  const int registered = r.refusal == Refusal::NoRecord ? 5 : kId;
  const char *property_interface =
      r.refusal == Refusal::NoPropertyInterface ? nullptr : kPropertiesInterface;

  if (r.refusal != Refusal::ServiceDown)
    {
      ASSERT_TRUE (service.start ());
    }
  ASSERT_TRUE (plugin.add (registered, service.bus_name (), object_path (0), kMethodInterface,
                           property_interface));
  if (r.refusal == Refusal::ServiceDown)
    {
      // The service was never started, so the wait is for the report that it is absent.
      ASSERT_TRUE (plugin.wait_downs (1));
    }
  else
    {
      ASSERT_TRUE (plugin.wait_ups (1));
    }
  if (r.refusal == Refusal::ReRegisteredWhileUp)
    {
      // Registers the same id again, on another object, after the service was seen up. The calls
      // are then expected to fail as not connected although the service is running.
      ASSERT_TRUE (plugin.add (kId, service.bus_name (), object_path (1)));
    }

  auto attempt = [&] (GError **error) {
    /* A floating value is consumed even when the call is refused. */
    GVariant *args = g_variant_new ("(ss)", kMethodInterface, "Name");
    return r.property ? halvix_plugin_dbus_get_property (plugin.get (), kId, args, error)
                      : halvix_plugin_dbus_method_call (plugin.get (), kId, "Echo", args, error);
  };

  GError *error = nullptr;
  EXPECT_EQ (attempt (&error), nullptr);
  ASSERT_NE (error, nullptr);
  ErrorPtr owned (error);
  EXPECT_EQ (error->domain, G_IO_ERROR);
  EXPECT_EQ (error->code, r.code) << error->message;
  EXPECT_THAT (error->message, HasSubstr ("id -31"));

  // A refusal must also cope with a caller that passes no error location.
  EXPECT_EQ (attempt (nullptr), nullptr);
  if (service.running ())
    {
      /* Nothing reached the service. */
      ASSERT_TRUE (service.ping ());
      // The first plugin cannot be asked, as its kId is the one being refused. Reading Calls does
      // not change the counter, so 0 is the expected value.
      ModePlugin reader;
      ASSERT_TRUE (reader.add (1, service.bus_name (), object_path (0)));
      ASSERT_TRUE (reader.wait_ups (1));
      VariantPtr calls (halvix_plugin_dbus_get_property (
          reader.get (), 1, g_variant_new ("(ss)", kMethodInterface, "Calls"), nullptr));
      EXPECT_EQ (print (calls.get ()), "(<uint32 0>,)");
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, Refused, ::testing::ValuesIn (kRefusedCalls),
                          [] (const auto &p) { return std::string (p.param.what); });

}  // namespace
