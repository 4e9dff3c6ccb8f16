/* The kit's wrappers over a mock's control calls: they add objects,
 * methods and properties, change properties, emit signals and count calls.
 *
 * One-way: each goes through halvix_test_mock_call() in mocks.cpp, which
 * calls nothing here (a mock's start and life need only the plain call).
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

#include <string>

using namespace halvix::testkit;

namespace {

/* A control call that replies nothing. */
bool
mock_call_unit (HalvixTestMock *mock, const char *path, const char *method, GVariant *args,
                GError **error)
{
  // A null path addresses the mock's main object. The value that comes back is dropped; only a
  // null reply counts as failure, and the details are then in error.
  GVariant *reply = halvix_test_mock_call (mock, path, method, args, error);
  if (reply == nullptr)
    return false;
  g_variant_unref (reply);
  return true;
}

}  // namespace

// The new object's path travels as an argument, because the call itself goes to the main object;
// in the other wrappers here path is the object called. Null properties mean none, and the method
// list is sent empty, so methods are added afterwards with halvix_test_mock_add_method().
gboolean
halvix_test_mock_add_object (HalvixTestMock *mock, const char *path, const char *interface,
                             GVariant *properties, GError **error)
{
  VariantPtr owned = take_variant (properties);
  g_return_val_if_fail (mock != nullptr && path != nullptr && interface != nullptr, FALSE);
  // With a null builder g_variant_new() makes an empty, floating a{sv}, which the outer tuple
  // takes over.
  GVariant *props = owned != nullptr ? owned.get () : g_variant_new ("a{sv}", nullptr);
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
  // The s format takes no null, so each optional text that is null is replaced before it is
  // packed.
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
  // The v format needs a value to wrap, so null is refused here, unlike the properties of a new
  // object.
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
  // The type is checked first because g_variant_new() aborts the process when a value given for
  // @a{sv} has another type.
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
  // The builder is set up after the checks, so no early return leaves it half used.
  GVariantBuilder values;
  g_variant_builder_init (&values, G_VARIANT_TYPE ("av"));
  if (owned != nullptr)
    {
      // Splits the tuple into its members. For ('x', uint32 5) the signature becomes "su" and
      // values becomes [<'x'>, <uint32 5>]. Null args skip this, so the signal goes out with no
      // arguments.
      const gsize n = g_variant_n_children (owned.get ());
      for (gsize i = 0; i < n; i++)
        {
          GVariant *child = g_variant_get_child_value (owned.get (), i);
          signature += g_variant_get_type_string (child);
          // The new variant holds its own reference to child, so the one from
          // g_variant_get_child_value() is dropped next.
          g_variant_builder_add (&values, "v", child);
          g_variant_unref (child);
        }
    }
  // Passing the builder for av also ends it and frees what it holds, so it needs no clearing.
  return mock_call_unit (mock, path, "EmitSignal",
                         g_variant_new ("(sssav)", interface, name, signature.c_str (), &values),
                         error);
}

// Returns 0 when the method was not called and -1 when the count could not be had, so callers have
// to tell the two apart.
int
halvix_test_mock_count_calls (HalvixTestMock *mock, const char *path, const char *method,
                              GError **error)
{
  g_return_val_if_fail (mock != nullptr && method != nullptr, -1);
  GVariant *reply =
      halvix_test_mock_call (mock, path, "GetMethodCalls", g_variant_new ("(s)", method), error);
  if (reply == nullptr)
    return -1;
  // This is -1 with error set when the reply has the wrong shape; the reply is released either
  // way.
  const int n = count_method_calls (reply, error);
  g_variant_unref (reply);
  return n;
}
