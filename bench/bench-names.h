/* Names shared by the benchmarks and their emitter service.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

namespace bench {

/* The watched name, owned by the service on Acquire() and dropped on
 * Release(), so that the benchmarks can make it appear at will. */
inline constexpr const char *kServiceName = "org.halvix.BenchService";

/* Held by the service for its whole life: where the control calls go. */
inline constexpr const char *kControlName = "org.halvix.BenchControl";
inline constexpr const char *kControlPath = "/org/halvix/BenchControl";
inline constexpr const char *kControlInterface = "org.halvix.BenchControl";

/* Objects kObjectRoot/0, kObjectRoot/1, ... exist for any index. Each has
 * kInterface: method Echo(s) -> (s), property Value (i), signal Tick(us). */
inline constexpr const char *kObjectRoot = "/org/halvix/Bench/obj";
inline constexpr const char *kInterface = "org.halvix.Bench";
inline constexpr const char *kPropertiesInterface = "org.freedesktop.DBus.Properties";

}  // namespace bench
