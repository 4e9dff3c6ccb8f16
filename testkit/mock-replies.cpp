/* What the kit makes of a mock's replies: they come from another process,
 * so each is checked for its shape before it is read.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include "testkit-private.h"

namespace halvix::testkit {

int
count_method_calls (GVariant *reply, GError **error)
{
  if (reply == nullptr || !g_variant_is_of_type (reply, G_VARIANT_TYPE ("(a*)")))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "The mock answered GetMethodCalls with a value of type %s, not an array",
                   reply != nullptr ? g_variant_get_type_string (reply) : "(none)");
      return -1;
    }
  GVariant *calls = g_variant_get_child_value (reply, 0);
  const gsize n = g_variant_n_children (calls);
  g_variant_unref (calls);
  return n > G_MAXINT ? G_MAXINT : static_cast<int> (n);
}

}  // namespace halvix::testkit
