/* Reaches the public types that no exported function of libhalvix mentions
 * (the error codes, the per-path record), so that the ABI check covers them
 * too: abidw describes what exported functions reach, and this module's one
 * function reaches them. Never installed, never loaded.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#include <halvix.h>

__attribute__ ((visibility ("default"))) void
halvix_abi_public_types (HalvixPluginError error, HalvixPluginDbusConnection *connection);

void
halvix_abi_public_types (HalvixPluginError error, HalvixPluginDbusConnection *connection)
{
  (void) error;
  (void) connection;
}
