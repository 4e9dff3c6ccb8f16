/* Names shared by the tree benchmarks and their ObjectManager service.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

namespace bench {

inline constexpr const char *kTreeServiceName = "org.halvix.BenchTree";
inline constexpr const char *kTreeControlName = "org.halvix.BenchTreeControl";
inline constexpr const char *kTreeControlPath = "/org/halvix/BenchTreeControl";
inline constexpr const char *kTreeControlInterface = "org.halvix.BenchTreeControl";
/* The ObjectManager's path; objects are kTreeRoot/item<i>. */
inline constexpr const char *kTreeRoot = "/org/halvix/BenchTree";
inline constexpr const char *kTreeInterface = "org.halvix.BenchTree.Item";

}  // namespace bench
