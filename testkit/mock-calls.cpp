/* Control calls to a mock: any method of its control interface, and the
 * kit's wrappers that add objects, methods and properties, change
 * properties, emit signals and count calls.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <string>

using namespace halvix::testkit;

namespace {

// Every control request becomes one synchronous D-Bus call on the mock's control interface, made
// by halvix_test_mock_call. The wrappers check their arguments, pack them into the tuple that the
// dbusmock method expects and hand it over; a null path stands for the mock's main object. Most of
// them only need success or failure and go through mock_call_unit, while counting calls also reads
// the reply. The mock must be running, and what these calls add lives in its process, so it is
// gone after a restart.
const char *
object_path_or_main (const HalvixTestMock *mock, const char *path)
{
  return path != nullptr ? path : mock->path.c_str ();
}

/* A control call that replies nothing. */
bool
mock_call_unit (HalvixTestMock *mock, const char *path, const char *method, GVariant *args,
                GError **error)
{
  GVariant *reply = halvix_test_mock_call (mock, path, method, args, error);
  if (reply == nullptr)
    return false;
  g_variant_unref (reply);
  return true;
}

}  // namespace

GVariant *
halvix_test_mock_call (HalvixTestMock *mock, const char *path, const char *method,
                       GVariant *args, GError **error)
{
  // Ownership is settled before the checks, so that an early return still has an owner for the
  // arguments. The wrappers below keep the same order.
  VariantPtr owned_args = take_variant (args);
  g_return_val_if_fail (mock != nullptr && method != nullptr, nullptr);
  // This also guarantees that mock->service is not null for the calls below, since a mock that was
  // never started has no service and counts as not running.
  if (!halvix_test_mock_is_running (mock))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The mock %s is not running (calling %s)",
                   mock->bus_name.c_str (), method);
      return nullptr;
    }
  /* To the unique name: the mock's own process, even while a replacement
   * takes the well-known name. */
  GError *local = nullptr;
  // The null reply type accepts a reply of any shape, so a caller that reads the value has to
  // check its type first, as count_method_calls does. The call blocks until the reply, an error or
  // the timeout.
  GVariant *reply = g_dbus_connection_call_sync (
      halvix_test_service_get_connection (mock->service),
      halvix_test_service_get_unique_name (mock->service), object_path_or_main (mock, path),
      HALVIX_TEST_MOCK_INTERFACE, method, owned_args.get (), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, HALVIX_TEST_DEFAULT_TIMEOUT_MS, nullptr, &local);
  if (reply == nullptr)
    {
      // This drops the remote error name that GDBus puts in front of the message. Callers get
      // G_IO_ERROR_FAILED whatever went wrong, so only the text tells a timeout from an exception
      // in the mock.
      g_dbus_error_strip_remote_error (local);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Mock call %s on %s failed: %s", method,
                   object_path_or_main (mock, path), local->message);
      g_error_free (local);
    }
  return reply;
}

gboolean
halvix_test_mock_add_object (HalvixTestMock *mock, const char *path, const char *interface,
                             GVariant *properties, GError **error)
{
  VariantPtr owned = take_variant (properties);
  g_return_val_if_fail (mock != nullptr && path != nullptr && interface != nullptr, FALSE);
  // AddObject always takes a dictionary, so null properties become an empty one. A given value
  // must be exactly of type a{sv}, because the @ in the format below accepts no other type.
  GVariant *props = owned != nullptr ? owned.get () : g_variant_new ("a{sv}", nullptr);
  // The call goes to the main object, since the object at path does not exist yet; path travels as
  // an argument. The second empty array is the method list, which halvix_test_mock_add_method can
  // fill later.
  return mock_call_unit (mock, nullptr, "AddObject",
                         g_variant_new ("(ss@a{sv}@a(ssss))", path, interface, props,
                                        g_variant_new ("a(ssss)", nullptr)),
                         error);
}

gboolean
halvix_test_mock_add_method (HalvixTestMock *mock, const char *path, const char *interface,
                             const char *name, const char *in_signature,
                             const char *out_signature, const char *code, GError **error)
{
  g_return_val_if_fail (mock != nullptr && interface != nullptr && name != nullptr, FALSE);
  // D-Bus strings cannot be null, so a missing signature or body is sent as an empty string: no
  // arguments, no return value or no code.
  return mock_call_unit (
      mock, path, "AddMethod",
      g_variant_new ("(sssss)", interface, name, in_signature != nullptr ? in_signature : "",
                     out_signature != nullptr ? out_signature : "",
                     code != nullptr ? code : ""),
      error);
}

gboolean
halvix_test_mock_add_property (HalvixTestMock *mock, const char *path, const char *interface,
                               const char *name, GVariant *value, GError **error)
{
  VariantPtr owned = take_variant (value);
  g_return_val_if_fail (mock != nullptr && interface != nullptr && name != nullptr, FALSE);
  g_return_val_if_fail (owned != nullptr, FALSE);
  return mock_call_unit (mock, path, "AddProperty",
                         g_variant_new ("(ssv)", interface, name, owned.get ()), error);
}

gboolean
halvix_test_mock_set_properties (HalvixTestMock *mock, const char *path, const char *interface,
                                 GVariant *properties, GError **error)
{
  VariantPtr owned = take_variant (properties);
  g_return_val_if_fail (mock != nullptr && interface != nullptr, FALSE);
  // The type is checked here because the @a{sv} format below requires a dictionary of exactly that
  // type; an empty dictionary passes.
  g_return_val_if_fail (owned != nullptr &&
                            g_variant_is_of_type (owned.get (), G_VARIANT_TYPE_VARDICT),
                        FALSE);
  return mock_call_unit (mock, path, "UpdateProperties",
                         g_variant_new ("(s@a{sv})", interface, owned.get ()), error);
}

gboolean
halvix_test_mock_emit_signal (HalvixTestMock *mock, const char *path, const char *interface,
                              const char *name, GVariant *args, GError **error)
{
  VariantPtr owned = take_variant (args);
  g_return_val_if_fail (mock != nullptr && interface != nullptr && name != nullptr, FALSE);
  g_return_val_if_fail (owned == nullptr ||
                            g_variant_is_of_type (owned.get (), G_VARIANT_TYPE_TUPLE),
                        FALSE);

  /* EmitSignal takes the signature and the arguments as variants. */
  std::string signature;
  GVariantBuilder values;
  g_variant_builder_init (&values, G_VARIANT_TYPE ("av"));
  if (owned != nullptr)
    {
      // The tuple is split into one signature and a list of variants. For ('x', uint32 5) the loop
      // builds the signature "su" and the values [<'x'>, <uint32 5>]. Null arguments and an empty
      // tuple both give an empty signature and an empty list.
      const gsize n = g_variant_n_children (owned.get ());
      for (gsize i = 0; i < n; i++)
        {
          GVariant *child = g_variant_get_child_value (owned.get (), i);
          signature += g_variant_get_type_string (child);
          g_variant_builder_add (&values, "v", child);
          // The child came with its own reference and the builder holds another, so this one is
          // dropped.
          g_variant_unref (child);
        }
    }
  // Passing &values for the "av" part ends the builder and consumes its contents, so it needs no
  // clearing afterwards.
  return mock_call_unit (mock, path, "EmitSignal",
                         g_variant_new ("(sssav)", interface, name, signature.c_str (), &values),
                         error);
}

int
halvix_test_mock_count_calls (HalvixTestMock *mock, const char *path, const char *method,
                              GError **error)
{
  g_return_val_if_fail (mock != nullptr && method != nullptr, -1);
  GVariant *reply =
      halvix_test_mock_call (mock, path, "GetMethodCalls", g_variant_new ("(s)", method), error);
  // A count of 0 means that the method was not called, while -1 means that the count is unknown:
  // the call failed here or the reply had the wrong shape.
  if (reply == nullptr)
    return -1;
  const int n = count_method_calls (reply, error);
  g_variant_unref (reply);
  return n;
}
